// A bench host of the component process: extracts the links of many pages
// through one `quenlaris serve`, the way a crawler written in another language
// would, and writes the events it receives to standard output. One thread;
// standard library and POSIX only, so that it builds without the project.
//
// Usage: serve_bench --quenlaris PATH [--window N] [--link TAG:ATTR]...
//                    [--check] [--no-output] MANIFEST
//
// MANIFEST holds PAGE<TAB>URL lines as `quenlaris extract --manifest` reads
// them (a first line "file<TAB>url..." is a header and skipped). Each page gets
// its own `CExtractLinks` (PageCodePage 65001, events advised asynchronously)
// and one `Extract` call with the arguments the command line gives for
// `--spider-ext-domains`; the pairs (default: a:href img:src link:href
// script:src frame:src iframe:src area:href) form one `LinkTypes` collection
// shared by every call. Up to --window pages (default 32) are in flight: the
// requests of the next page go out as soon as one page has reported Done or
// Error, never waiting for each answer. Each extractor is released once its
// page has reported; the session ends with `shutdown`.
//
// Standard output: every event line of the server as it came (nothing with
// --no-output). Standard error: a summary. With --check, `quenlaris extract
// --manifest` then runs over the same pages with the same pairs and options,
// and its link, Done and Error counts must equal the session's. Exit status 0
// when every page reported Done and none Error; 1 when a page reported Error or
// a manifest line was skipped; 2 when the server failed, refused a request, a
// page never reported or the check found a difference.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "serve_bench: %s\n", message.c_str());
  std::exit(2);
}

// ---- JSON text out ----------------------------------------------------------

// Length of the well-formed UTF-8 sequence at `i`, 0 when the byte there
// does not start one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  const unsigned b0 = byte(i);
  const auto cont = [&](size_t k) { return (byte(k) & 0xC0u) == 0x80u; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned b1 = byte(i + 1);
    const bool ok1 = b0 == 0xE0   ? (b1 >= 0xA0 && b1 <= 0xBF)
                     : b0 == 0xED ? (b1 >= 0x80 && b1 <= 0x9F)
                                  : cont(i + 1);
    return ok1 && cont(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned b1 = byte(i + 1);
    const bool ok1 = b0 == 0xF0   ? (b1 >= 0x90 && b1 <= 0xBF)
                     : b0 == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F)
                                  : cont(i + 1);
    return ok1 && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// What a byte that is not part of well-formed UTF-8 becomes, as the command
// line treats it: a file name keeps the byte (the lone surrogate U+DCxx,
// which the component turns back into that byte when it opens the file),
// any other text reads it as a Windows-1252 character.
enum class StrayByte { kKeepForFileName, kWindows1252 };

// This host writes its own JSON strings instead of using src/jsontext:
// bench/compare.sh builds it alone with `c++ -O2` and none of the project's
// libraries, as any outside host is built.
void AppendJsonString(std::string& out, std::string_view s, StrayByte stray) {
  static constexpr char16_t kWindows1252High[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (const size_t len = Utf8SequenceLength(s, i); len != 0) {
        // U+2028 and U+2029 (E2 80 A8/A9) are escaped, as every writer of
        // JSON lines here escapes them.
        if (len == 3 && c == 0xE2 &&
            static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
          out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        } else {
          out.append(s.substr(i, len));
        }
        i += len;
      } else if (stray == StrayByte::kKeepForFileName) {
        out += "\\udc";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
        ++i;
      } else {
        AppendUtf8(out, c <= 0x9F ? kWindows1252High[c - 0x80] : c);
        ++i;
      }
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
}

// ---- JSON text in -----------------------------------------------------------

// Just enough of a JSON reader for the server's lines: walks one value,
// hands back the raw text of strings (the keys and names the host compares
// carry no escapes) and integers, and skips everything else without
// building it.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  bool ok() const { return ok_; }

  void SkipBlanks() {
    while (p_ < end_ &&
           (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) {
      ++p_;
    }
  }

  bool Consume(char c) {
    SkipBlanks();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  char Peek() {
    SkipBlanks();
    return p_ < end_ ? *p_ : '\0';
  }

  // The raw text between the quotes of the string here.
  std::string_view String() {
    if (!Consume('"')) return Bad();
    const char* start = p_;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ == '\\') ++p_;
      ++p_;
    }
    if (p_ >= end_) return Bad();
    return {start, static_cast<size_t>(p_++ - start)};
  }

  std::optional<int64_t> Integer() {
    SkipBlanks();
    bool negative = false;
    if (p_ < end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') {
      SkipValue();
      return std::nullopt;
    }
    int64_t value = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9' &&
           value < (INT64_MAX / 10 - 9)) {
      value = value * 10 + (*p_++ - '0');
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' ||
                      (*p_ >= '0' && *p_ <= '9'))) {
      SkipValue();
      return std::nullopt;
    }
    return negative ? -value : value;
  }

  void SkipValue() {
    int depth = 0;
    do {
      SkipBlanks();
      if (p_ >= end_) {
        Bad();
        return;
      }
      const char c = *p_;
      if (c == '"') {
        String();
      } else if (c == '{' || c == '[') {
        ++depth;
        ++p_;
      } else if (c == '}' || c == ']') {
        --depth;
        ++p_;
      } else if (c == ',' || c == ':') {
        ++p_;
      } else {
        while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' &&
               *p_ != ' ' && *p_ != '\n') {
          ++p_;
        }
      }
    } while (depth > 0 && ok_);
  }

  // Calls on_member(key) for each member of the object here; on_member
  // reads or skips the value and returns false to stop early.
  template <class OnMember>
  void Members(OnMember on_member) {
    if (!Consume('{')) {
      Bad();
      return;
    }
    if (Consume('}')) return;
    do {
      const std::string_view key = String();
      if (!ok_ || !Consume(':')) {
        Bad();
        return;
      }
      if (!on_member(key)) return;
    } while (ok_ && Consume(','));
    if (ok_ && !Consume('}')) Bad();
  }

 private:
  std::string_view Bad() {
    ok_ = false;
    p_ = end_;
    return {};
  }

  const char* p_;
  const char* end_;
  bool ok_ = true;
};

// What the host needs of one line of the server.
struct Message {
  std::string_view method;    // empty for an answer
  std::optional<int64_t> id;  // an answer's or a request's integer id
  bool has_id = false;
  bool is_error = false;
  std::optional<int64_t> result_object;  // an answer's {"$object": N}
  std::optional<int64_t> event_object;   // an event's source
  std::string_view event_name;
};

std::optional<int64_t> ObjectNumber(JsonCursor& json) {
  if (json.Peek() != '{') {
    json.SkipValue();
    return std::nullopt;
  }
  std::optional<int64_t> number;
  json.Members([&](std::string_view key) {
    if (key == "$object") {
      number = json.Integer();
    } else {
      json.SkipValue();
    }
    return true;
  });
  return number;
}

// `params_anywhere` reads an event's params even when they come before its
// method (a second pass for a server that orders members otherwise).
bool ParseMessage(std::string_view line, Message& m,
                  bool params_anywhere = false) {
  JsonCursor json(line);
  json.Members([&](std::string_view key) {
    if (key == "method") {
      m.method = json.String();
    } else if (key == "id") {
      m.has_id = true;
      m.id = json.Peek() == 'n' ? (json.SkipValue(), std::nullopt)
                                : json.Integer();
    } else if (key == "result") {
      m.result_object = ObjectNumber(json);
    } else if (key == "error") {
      m.is_error = true;
      json.SkipValue();
    } else if (key == "params" && (m.method == "event" || params_anywhere)) {
      // The bulk of an event is its arguments: once the source and the
      // name are known, the rest of the line is not read.
      bool more = true;
      json.Members([&](std::string_view name) {
        if (name == "object") {
          m.event_object = ObjectNumber(json);
        } else if (name == "name") {
          m.event_name = json.String();
        } else {
          json.SkipValue();
        }
        more = !(m.event_object && !m.event_name.empty());
        return more;
      });
      return more;
    } else {
      json.SkipValue();
    }
    return true;
  });
  if (m.method == "event" && !m.event_object && !params_anywhere) {
    m = Message{};
    return ParseMessage(line, m, true);
  }
  return json.ok() ||
         (m.method == "event" && m.event_object && !m.event_name.empty());
}

// ---- the session ------------------------------------------------------------

struct Page {
  std::string file;
  std::string url;
};

// The host of a page URL as the command line takes it for the page's domain:
// behind the scheme and its slashes, up to the first "/", "?" or "#", the
// port kept.
std::string_view HostOf(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon != std::string_view::npos &&
      url.substr(0, colon).find_first_of(".=?&#@/\\") ==
          std::string_view::npos) {
    size_t end = colon + 1;
    while (end < url.size() && url[end] == '/') ++end;
    url.remove_prefix(end);
  }
  return url.substr(0, url.find_first_of("/?#"));
}

enum class RequestKind : uint8_t { kSetup, kCreate, kOther, kShutdown };

struct Request {
  RequestKind kind = RequestKind::kOther;
  bool answered = false;
  int32_t page = -1;
  std::optional<int64_t> result_object;
};

class Session {
 public:
  Session(const std::string& quenlaris, std::vector<Page> pages, size_t window,
          bool write_events)
      : pages_(std::move(pages)),
        window_(window),
        write_events_(write_events),
        state_(pages_.size()) {
    Spawn(quenlaris);
  }

  int Run(const std::vector<std::pair<std::string, std::string>>& pairs) {
    const auto t0 = std::chrono::steady_clock::now();
    link_types_ = SetupLinkTypes(pairs);
    size_t next_page = 0;
    bool shutdown_sent = false;
    while (!eof_) {
      while (next_page < pages_.size() && in_flight_ < window_) {
        SendPage(next_page++);
      }
      if (!shutdown_sent && next_page == pages_.size() && in_flight_ == 0) {
        Send(RequestKind::kShutdown, -1, "shutdown", "{}");
        shutdown_sent = true;
      }
      Pump(shutdown_sent);
    }
    FlushOutput();
    if (to_server_ >= 0) ::close(to_server_);
    int status = 0;
    while (::waitpid(server_pid_, &status, 0) < 0 && errno == EINTR) {
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
            .count();

    int exit_code = 0;
    size_t done = 0, errors = 0, silent = 0;
    for (size_t i = 0; i < pages_.size(); ++i) {
      done += state_[i].done;
      errors += state_[i].error;
      if (!state_[i].done && !state_[i].error) {
        ++silent;
        if (silent <= 5) {
          std::fprintf(stderr, "serve_bench: %s: no Done and no Error\n",
                       pages_[i].file.c_str());
        }
      }
    }
    if (errors > 0) exit_code = 1;
    if (silent > 0 || failures_ > 0 || !shutdown_answered_ ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      exit_code = 2;
    }
    const auto cpu = [](int who) {
      rusage usage{};
      ::getrusage(who, &usage);
      const auto secs = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) +
               static_cast<double>(t.tv_usec) / 1e6;
      };
      return secs(usage.ru_utime) + secs(usage.ru_stime);
    };
    std::fprintf(
        stderr,
        "serve_bench: %zu pages, %zu Done, %zu Error, %zu without either; "
        "%llu links, %llu events; %zu failed requests; server %s %d; "
        "%.3f s wall, CPU %.3f s server, %.3f s host\n",
        pages_.size(), done, errors, silent,
        static_cast<unsigned long long>(links_),
        static_cast<unsigned long long>(events_), failures_,
        WIFEXITED(status) ? "exit" : "signal",
        WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), seconds,
        cpu(RUSAGE_CHILDREN), cpu(RUSAGE_SELF));
    return exit_code;
  }

  const std::vector<Page>& pages() const { return pages_; }
  uint64_t links() const { return links_; }
  uint64_t done_events() const { return done_events_; }
  uint64_t error_events() const { return error_events_; }

 private:
  struct PageState {
    bool sent = false;
    bool done = false;
    bool error = false;
    bool reported = false;  // Done or Error seen: the slot is free
  };

  void Spawn(const std::string& quenlaris) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      Fail(std::string("pipe: ") + std::strerror(errno));
    }
    server_pid_ = ::fork();
    if (server_pid_ < 0) Fail(std::string("fork: ") + std::strerror(errno));
    if (server_pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const char* argv[] = {quenlaris.c_str(), "serve", nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      std::fprintf(stderr, "serve_bench: cannot run %s: %s\n", argv[0],
                   std::strerror(errno));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_server_ = in[1];
    from_server_ = out[0];
    ::fcntl(to_server_, F_SETFL, ::fcntl(to_server_, F_GETFL) | O_NONBLOCK);
  }

  int64_t Send(RequestKind kind, int32_t page, std::string_view method,
               std::string_view params) {
    const auto id = static_cast<int64_t>(requests_.size());
    requests_.push_back({kind, false, page, std::nullopt});
    pending_ += R"({"jsonrpc":"2.0","id":)";
    pending_ += std::to_string(id);
    pending_ += R"(,"method":")";
    pending_ += method;
    pending_ += R"(","params":)";
    pending_ += params;
    pending_ += "}\n";
    return id;
  }

  static std::string Ref(int64_t number) {
    return R"({"$object":)" + std::to_string(number) + "}";
  }

  // Sends one request and serves the connection until its answer; the
  // setup is a handful of requests, so it need not be pipelined.
  std::optional<int64_t> Call(std::string_view method,
                              const std::string& params) {
    const int64_t id = Send(RequestKind::kSetup, -1, method, params);
    while (!requests_[static_cast<size_t>(id)].answered) {
      if (eof_) Fail("the server ended its output during the setup");
      Pump(false);
    }
    if (failures_ > 0) Fail("the setup failed");
    return requests_[static_cast<size_t>(id)].result_object;
  }

  // One `LinkTypes` collection for every page: the extractor reads it by
  // reference at each value, so sharing it costs nothing per page.
  int64_t SetupLinkTypes(
      const std::vector<std::pair<std::string, std::string>>& pairs) {
    const auto collection = Call("create", R"({"class":"Collection"})");
    if (!collection) Fail("create Collection gave no object");
    int64_t last = *collection;
    for (const auto& [tag, attribute] : pairs) {
      const auto link_type = Call("create", R"({"class":"LinkTypes"})");
      if (!link_type) Fail("create LinkTypes gave no object");
      last = *link_type;
      std::string value;
      AppendJsonString(value, tag, StrayByte::kWindows1252);
      Call("set", R"({"object":)" + Ref(last) + R"(,"name":"sTag","value":)" +
                      value + "}");
      value.clear();
      AppendJsonString(value, attribute, StrayByte::kWindows1252);
      Call("set", R"({"object":)" + Ref(last) +
                      R"(,"name":"sAttribute","value":)" + value + "}");
      Call("call", R"({"object":)" + Ref(*collection) +
                       R"(,"name":"Add","args":[)" + Ref(last) + "]}");
      Call("release", R"({"object":)" + Ref(last) + "}");
    }
    // Objects are numbered by the connection in the order it first sees
    // them, so the host knows each extractor's number before the answer to
    // its `create` arrives and can send the whole page at once; every
    // answer is checked against that.
    next_number_ = first_number_ = last + 1;
    return *collection;
  }

  void SendPage(size_t index) {
    const Page& page = pages_[index];
    const int64_t number = next_number_++;
    ++pages_sent_;
    const auto page_id = static_cast<int32_t>(index);
    const std::string ref = Ref(number);
    Send(RequestKind::kCreate, page_id, "create",
         R"({"class":"CExtractLinks"})");
    Send(RequestKind::kOther, page_id, "set",
         R"({"object":)" + ref + R"(,"name":"PageCodePage","value":65001})");
    Send(RequestKind::kOther, page_id, "advise",
         R"({"object":)" + ref + R"(,"mode":"async"})");
    std::string params =
        R"({"object":)" + ref + R"(,"name":"Extract","args":[)";
    AppendJsonString(params, page.file, StrayByte::kKeepForFileName);
    params += ',';
    AppendJsonString(params, page.url, StrayByte::kWindows1252);
    std::string domain;
    AppendJsonString(domain, HostOf(page.url), StrayByte::kWindows1252);
    // bStripBookmarks, bStripArgs, bIncludeFtp, nCurrentDepth,
    // nExtDomainDepth, sCurrentDomain, sInitialDomain, bIgnoreDomainPrefix,
    // bSpiderExtDomains, bLimitDepth: the command line's defaults with
    // --spider-ext-domains.
    params += ',' + Ref(link_types_) + ",false,false,false,1,0," + domain +
              ',' + domain + ",false,true,false]}";
    Send(RequestKind::kOther, page_id, "call", params);
    state_[index].sent = true;
    ++in_flight_;
  }

  void OnReported(int32_t page, bool is_done) {
    PageState& state = state_[static_cast<size_t>(page)];
    (is_done ? state.done : state.error) = true;
    if (state.reported) return;
    // Error does not always end a run (a failing step inside a tag search
    // reports and the run goes on to Done), so the page's events are still
    // counted after it; the slot and the object are given up at the first
    // report, and a released object's run still reports to this host.
    state.reported = true;
    --in_flight_;
    Send(RequestKind::kOther, page, "release",
         R"({"object":)" + Ref(first_number_ + page) + "}");
  }

  void OnLine(std::string_view line) {
    Message m;
    if (!ParseMessage(line, m)) {
      ++failures_;
      std::fprintf(stderr, "serve_bench: not JSON: %.200s\n",
                   std::string(line).c_str());
      return;
    }
    if (m.method == "event") {
      ++events_;
      if (write_events_) {
        output_.append(line);
        output_.push_back('\n');
        if (output_.size() >= (1u << 18)) FlushOutput();
      }
      const int64_t page =
          m.event_object ? *m.event_object - first_number_ : -1;
      if (page < 0 || static_cast<size_t>(page) >= pages_sent_) {
        ++failures_;
        std::fprintf(stderr,
                     "serve_bench: event of an unknown object: %.200s\n",
                     std::string(line).c_str());
        return;
      }
      if (m.event_name == "AddLinkToQueue") {
        ++links_;
      } else if (m.event_name == "Done") {
        ++done_events_;
        OnReported(static_cast<int32_t>(page), true);
      } else if (m.event_name == "Error") {
        ++error_events_;
        OnReported(static_cast<int32_t>(page), false);
      }
      return;
    }
    if (!m.method.empty()) {
      // A request of the server (none is expected with asynchronous
      // events): answer it so that it does not wait for ever.
      if (m.has_id && m.id) {
        pending_ += R"({"jsonrpc":"2.0","id":)" + std::to_string(*m.id) +
                    R"(,"result":null})" + "\n";
      }
      return;
    }
    if (!m.id || *m.id <= 0 || static_cast<size_t>(*m.id) >= requests_.size()) {
      ++failures_;
      std::fprintf(stderr, "serve_bench: unexpected answer: %.200s\n",
                   std::string(line).c_str());
      return;
    }
    Request& request = requests_[static_cast<size_t>(*m.id)];
    request.answered = true;
    request.result_object = m.result_object;
    if (m.is_error) {
      ++failures_;
      std::fprintf(stderr, "serve_bench: request %lld failed: %.300s\n",
                   static_cast<long long>(*m.id), std::string(line).c_str());
      return;
    }
    if (request.kind == RequestKind::kShutdown) shutdown_answered_ = true;
    if (request.kind == RequestKind::kCreate &&
        m.result_object != first_number_ + request.page) {
      Fail("the server numbered page " + std::to_string(request.page + 1) +
           "'s extractor other than expected: " + std::string(line));
    }
  }

  // Writes what is pending to the server and reads what it has written,
  // waiting for either. After shutdown, the end of the server's output
  // ends the session.
  void Pump(bool closing) {
    const bool writing = written_ < pending_.size();
    if (closing && !writing && to_server_ >= 0) {
      ::close(to_server_);  // nothing more to say: end of input
      to_server_ = -1;
    }
    if (!writing) {
      // Only the server's output can bring news: read it straight away,
      // without a poll per line when the server writes a line at a time.
      Read();
      return;
    }
    pollfd fds[2] = {{from_server_, POLLIN, 0},
                     {writing ? to_server_ : -1, POLLOUT, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) return;
      Fail(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) {
      const ssize_t n = ::write(to_server_, pending_.data() + written_,
                                pending_.size() - written_);
      if (n > 0) {
        written_ += static_cast<size_t>(n);
        if (written_ == pending_.size()) {
          pending_.clear();
          written_ = 0;
        } else if (written_ >= (1u << 20)) {
          pending_.erase(0, written_);
          written_ = 0;
        }
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        Fail(std::string("writing to the server: ") + std::strerror(errno));
      }
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) Read();
  }

  void Read() {
    constexpr size_t kChunk = 1 << 20;
    if (input_.size() - filled_ < kChunk) input_.resize(filled_ + kChunk);
    const ssize_t n = ::read(from_server_, input_.data() + filled_, kChunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return;
      Fail(std::string("reading from the server: ") + std::strerror(errno));
    }
    if (n == 0) {
      eof_ = true;
      if (filled_ > 0) OnLine(std::string_view(input_.data(), filled_));
      filled_ = 0;
      return;
    }
    const size_t scanned = filled_;
    filled_ += static_cast<size_t>(n);
    size_t start = 0;
    const char* data = input_.data();
    for (size_t from = scanned;;) {
      const void* nl = std::memchr(data + from, '\n', filled_ - from);
      if (nl == nullptr) break;
      const size_t end =
          static_cast<size_t>(static_cast<const char*>(nl) - data);
      if (end > start) OnLine(std::string_view(data + start, end - start));
      start = from = end + 1;
    }
    if (start > 0) {
      std::memmove(input_.data(), data + start, filled_ - start);
      filled_ -= start;
    }
  }

  void FlushOutput() {
    size_t done = 0;
    while (done < output_.size()) {
      const ssize_t n =
          ::write(1, output_.data() + done, output_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        Fail(std::string("writing the output: ") + std::strerror(errno));
      }
      done += static_cast<size_t>(n);
    }
    output_.clear();
  }

  std::vector<Page> pages_;
  size_t window_;
  bool write_events_;
  std::vector<PageState> state_;
  size_t pages_sent_ = 0;  // page k's extractor is number first_number_ + k
  std::vector<Request> requests_{Request{}};  // by id; id 0 is not used
  pid_t server_pid_ = -1;
  int to_server_ = -1;
  int from_server_ = -1;
  std::string pending_;  // requests not yet written
  size_t written_ = 0;
  std::vector<char> input_;
  size_t filled_ = 0;
  std::string output_;
  bool eof_ = false;
  bool shutdown_answered_ = false;
  int64_t link_types_ = 0;
  int64_t next_number_ = 0;
  int64_t first_number_ = 0;
  size_t in_flight_ = 0;
  size_t failures_ = 0;
  uint64_t links_ = 0;
  uint64_t events_ = 0;
  uint64_t done_events_ = 0;
  uint64_t error_events_ = 0;
};

// Runs `quenlaris extract --manifest` over the same pages with the same
// pairs and options and compares its link, Done and Error counts with those
// of the session. Returns true when they agree.
bool AgreesWithExtract(
    const std::string& quenlaris, const Session& session,
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  char manifest[] = "/tmp/serve_bench.XXXXXX";
  const int fd = ::mkstemp(manifest);
  if (fd < 0) Fail(std::string("mkstemp: ") + std::strerror(errno));
  std::string text;
  for (const Page& page : session.pages())
    text += page.file + '\t' + page.url + '\n';
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0)
      Fail(std::string("writing ") + manifest + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  ::close(fd);

  std::vector<std::string> args = {
      quenlaris,  "extract", "--manifest",          manifest, "--jobs", "1",
      "--format", "jsonl",   "--spider-ext-domains"};
  for (const auto& [tag, attribute] : pairs) {
    args.push_back("--link");
    args.push_back(tag + ':' + attribute);
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    Fail(std::string("pipe: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::dup2(out[1], 1);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  uint64_t links = 0, done = 0, errors = 0;
  std::string buffer, line;
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      const std::string_view l(buffer.data() + start, nl - start);
      links += l.find(R"("event":"AddLinkToQueue")") != std::string_view::npos;
      done += l.find(R"("event":"Done")") != std::string_view::npos;
      errors += l.find(R"("event":"Error")") != std::string_view::npos;
    }
    buffer.erase(0, start);
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::unlink(manifest);
  std::fprintf(
      stderr,
      "serve_bench: check: serve %llu links, %llu Done, %llu Error; "
      "extract --manifest %llu links, %llu Done, %llu Error (exit %d)\n",
      static_cast<unsigned long long>(session.links()),
      static_cast<unsigned long long>(session.done_events()),
      static_cast<unsigned long long>(session.error_events()),
      static_cast<unsigned long long>(links),
      static_cast<unsigned long long>(done),
      static_cast<unsigned long long>(errors),
      WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1 &&
         links == session.links() && done == session.done_events() &&
         errors == session.error_events();
}

std::vector<Page> ReadManifest(const std::string& path, bool& skipped) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read the manifest " + path);
  std::vector<Page> pages;
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // The header of a manifest with named columns.
    if (number == 1 && line.starts_with("file\turl")) continue;
    const size_t tab = line.find('\t');
    const size_t url_end =
        tab == std::string::npos ? tab : line.find('\t', tab + 1);
    if (tab == std::string::npos || tab == 0 || url_end == tab + 1) {
      std::fprintf(stderr,
                   "serve_bench: manifest line %zu: expected PAGE<TAB>URL\n",
                   number);
      skipped = true;
      continue;
    }
    pages.push_back(
        {line.substr(0, tab), line.substr(tab + 1, url_end - tab - 1)});
  }
  return pages;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string quenlaris;
  size_t window = 32;
  bool check = false;
  bool write_events = true;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string manifest;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--quenlaris" && has_value) {
      quenlaris = argv[++i];
    } else if (arg == "--no-output") {
      write_events = false;
    } else if (arg == "--check") {
      check = true;
    } else if (arg == "--window" && has_value) {
      const long value = std::strtol(argv[++i], nullptr, 10);
      if (value < 1 || value > 4096) Fail("--window takes 1 to 4096");
      window = static_cast<size_t>(value);
    } else if (arg == "--link" && has_value) {
      const std::string_view pair = argv[++i];
      const size_t colon = pair.find(':');
      if (colon == 0 || colon == std::string_view::npos ||
          colon + 1 == pair.size() ||
          pair.find(':', colon + 1) != std::string_view::npos) {
        Fail("--link takes TAG:ATTR");
      }
      pairs.emplace_back(pair.substr(0, colon), pair.substr(colon + 1));
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      Fail(
          "usage: serve_bench --quenlaris PATH [--window N] [--link "
          "TAG:ATTR]... "
          "[--check] [--no-output] MANIFEST");
    } else if (manifest.empty()) {
      manifest = arg;
    } else {
      Fail("one MANIFEST only");
    }
  }
  if (quenlaris.empty() || manifest.empty()) {
    Fail(
        "usage: serve_bench --quenlaris PATH [--window N] [--link TAG:ATTR]... "
        "[--check] [--no-output] MANIFEST");
  }
  if (pairs.empty()) {
    pairs = {{"a", "href"},     {"img", "src"},   {"link", "href"},
             {"script", "src"}, {"frame", "src"}, {"iframe", "src"},
             {"area", "href"}};
  }
  bool skipped = false;
  std::vector<Page> pages = ReadManifest(manifest, skipped);
  Session session(quenlaris, std::move(pages), window, write_events);
  int status = session.Run(pairs);
  if (status == 0 && skipped) status = 1;
  if (check && !AgreesWithExtract(quenlaris, session, pairs)) status = 2;
  return status;
}
