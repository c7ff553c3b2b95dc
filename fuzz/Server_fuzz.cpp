// Fuzz target for the component process's protocol: the input, split into
// lines, is what a host sends to one Connection. Properties: the connection
// ends once the input ends (no hang), every request gets exactly one answer
// (its id echoed; one null-id error for each line, or member of a batch,
// that cannot be answered by id, or for a batch whose answers could not fit
// in one message), a shutdown included, every line written is a JSON-RPC
// message or a non-empty array of responses no longer than a message, a request
// sent after the input always gets its answer, every deferred start has run and
// every lookup that started the socket library stopped it again.
//
// One connection serves every input, on the fuzzer's own thread, reset
// between inputs: no thread is started and no timer waited for per input.
//
// The harness keeps each run fast and harmless: lookups go to a fake socket
// library that never leaves the process, and every Extract call is pointed at
// one small page in a directory of the harness's own, so no file named by
// the input is ever opened.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/Collection.h>
#include <quenlaris/platform/Object.h>
#include <quenlaris/startup/MStartAsync.h>
#include "FuzzText.h"
#include "platform/SocketLibrary.h"
#include "server/Connection.h"
#include "server/RpcMessage.h"

// A host can make objects hold each other (a Collection that holds itself),
// and counted references never free such a cycle: that memory stays until the
// process ends, as in the object model the component is built on. Leak
// checking would report every such input, so it is off here; the soak run
// under valgrind and the tests that count memory cover real leaks.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

// Every input makes and frees many small trees. A smaller quarantine and
// shorter allocation stacks keep a run cheap; a use after free is still
// caught while the freed block is among the last 32 MiB freed.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=32:malloc_context_size=8";
}

namespace {

using quenlaris::fuzz::Fail;
using quenlaris::server::Json;
using quenlaris::server::OrderedJson;

// Lines longer than this are skipped by the connection, so inputs of a
// kilobyte reach that path too.
constexpr size_t kMaxMessage = 512;
// Likewise the value budget and the bound on nested requests, so that short
// inputs reach them.
constexpr size_t kMaxValues = 100;
constexpr int kMaxNested = 4;

// Resolves two names without leaving the process; counts starts and stops.
class FakeSocketLibrary : public quenlaris::platform::SocketLibrary {
 public:
  int32_t Startup(uint16_t) override {
    ++started;
    return 0;
  }
  int32_t Cleanup() override {
    if (started == 0) return quenlaris::platform::kSockErrNotInitialised;
    --started;
    return 0;
  }
  std::optional<quenlaris::platform::HostEntry> GetHostByName(
      std::string_view name) override {
    if (name == "example.test" || name == "www.example.test") {
      quenlaris::platform::HostEntry entry;
      entry.address_type = quenlaris::platform::kAddressFamilyInet;
      entry.address_length = 4;
      entry.addresses = {std::string("\x0a\x00\x00\x01", 4),
                         std::string("\x0a\x00\x00\x02", 4)};
      return entry;
    }
    last_error_ = quenlaris::platform::kSockErrHostNotFound;
    return std::nullopt;
  }
  int32_t LastError() const override { return last_error_; }
  std::string AddressToText(std::span<const uint8_t, 4> a) const override {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
           std::to_string(a[2]) + "." + std::to_string(a[3]);
  }

  int started = 0;

 private:
  int32_t last_error_ = 0;
};

// The one page every Extract reads, in a directory the harness made.
const std::string& PagePath() {
  static const std::string path = [] {
    char dir[] = "/tmp/quenlaris-server-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    std::string page = std::string(dir) + "/page.html";
    const std::string_view text =
        "<html><head><base href=\"http://example.test/d/\"></head>\n"
        "<a href=\"one.html\">1</a> <a href='//example.test/two#x'>2</a>\n"
        "<img src=\"ftp://example.test/f.png\"><frame "
        "src=\"three.html?a=b\">\n";
    const int fd = open(page.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) !=
                      static_cast<ssize_t>(text.size())) {
      std::abort();
    }
    close(fd);
    static std::string dir_path = dir;
    static std::string page_path = page;
    std::atexit([] {
      unlink(page_path.c_str());
      rmdir(dir_path.c_str());
    });
    return page;
  }();
  return path;
}

bool IsExtract(const Json& name) {
  if (!name.is_string()) return false;
  return quenlaris::platform::EqualsIgnoreAsciiCase(
      quenlaris::server::JsonStringToUtf16(name.get_ref<const std::string&>()),
      u"Extract");
}

// What a batch's line keeps for a member answered with id `key`: the comma
// and the longest error that may take its answer's place.
size_t AnswerReserve(const std::string& key) {
  const std::string dropped =
      "\"Invalid Request: the answer would carry the batch's answers past " +
      std::to_string(kMaxMessage) +
      " bytes; the request was run, its answer dropped\"";
  return 1 + std::string_view(R"({"jsonrpc":"2.0","id":)").size() + key.size() +
         std::string_view(R"(,"error":{"code":-32600,"message":)").size() +
         dropped.size() + 2;
}

// How the connection treats one line, as far as its answers go.
struct Line {
  std::string text;               // as sent (an Extract call rewritten)
  std::vector<std::string> keys;  // the ids its answers carry, as JSON text
};

std::string KeyOf(const Json& id) {
  return quenlaris::server::DumpJson(OrderedJson(id));
}

const std::string kNullKey = "null";

// The id the answer to one message (a line, or a member of a batch) carries,
// if it gets one. An Extract call is pointed at our page (*rewritten).
std::optional<std::string> ClassifyMessage(Json& message, bool* rewritten) {
  if (!message.is_object()) return kNullKey;
  const auto id = message.find("id");
  const bool has_id = id != message.end();
  if (has_id && !(id->is_string() || id->is_number() || id->is_null())) {
    return kNullKey;
  }
  const auto method = message.find("method");
  if (method == message.end() &&
      (message.contains("result") || message.contains("error"))) {
    return std::nullopt;  // an answer to the component: never answered
  }
  const auto version = message.find("jsonrpc");
  const bool valid = version != message.end() && *version == "2.0" &&
                     method != message.end() && method->is_string();
  if (!valid) return has_id ? KeyOf(*id) : kNullKey;
  std::optional<std::string> key;
  if (has_id) key = KeyOf(*id);
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return key;
  // No file named by the input is opened: every Extract reads our page.
  const auto name = params->find("name");
  const auto args = params->find("args");
  if (name != params->end() && IsExtract(*name) && args != params->end() &&
      args->is_array() && !args->empty()) {
    (*args)[0] = PagePath();
    *rewritten = true;
  }
  return key;
}

Line Classify(std::string_view raw) {
  Line line{std::string(raw), {}};
  if (raw.size() > kMaxMessage) {
    line.keys = {kNullKey};
    return line;
  }
  if (raw.find_first_not_of(" \t\r") == std::string_view::npos) return line;
  std::string reason;
  bool too_large = false;
  std::optional<Json> message =
      quenlaris::server::ParseJson(raw, &reason, kMaxValues, &too_large);
  // Not JSON, over the budget, or an empty batch: one error.
  if (!message || (message->is_array() && message->empty())) {
    line.keys = {kNullKey};
    return line;
  }
  bool rewritten = false;
  if (message->is_array()) {
    // A batch: an answer for each member that asks for one, unless the
    // shortest answers the members may get could not fit in one line: then
    // one error for the whole batch.
    size_t reserve = 0;
    for (Json& member : *message) {
      if (auto key = ClassifyMessage(member, &rewritten)) {
        line.keys.push_back(*key);
        reserve += AnswerReserve(*key);
      }
    }
    if (reserve > kMaxMessage - 2) line.keys = {kNullKey};
  } else if (auto key = ClassifyMessage(*message, &rewritten)) {
    line.keys.push_back(*key);
  }
  if (rewritten) {
    line.text = quenlaris::server::DumpJson(OrderedJson(*message));
    if (line.text.size() > kMaxMessage) line.keys = {kNullKey};
  }
  return line;
}

// Reads the component's output to its end, checking each message and
// counting the answers by id.
struct Output {
  std::map<std::string, int> answers;
  std::string bad;  // the first message that is not a JSON-RPC message

  void Take(std::string_view text) {
    std::string reason;
    std::optional<Json> message = quenlaris::server::ParseJson(text, &reason);
    if (!message) {
      Bad(text);
    } else if (message->is_array()) {
      // The answers to a batch: responses only, at least one, in one line
      // no longer than a message may be.
      if (message->empty() || text.size() > kMaxMessage) Bad(text);
      for (const Json& member : *message) {
        if (member.is_object() && member.contains("method")) Bad(text);
        Count(member, text);
      }
    } else if (!message->is_object() || !message->contains("method")) {
      Count(*message, text);
    } else if (!message->contains("jsonrpc") ||
               (*message)["jsonrpc"] != "2.0") {
      Bad(text);  // a request or notification of the component's own
    }
  }

  // A response to the host.
  void Count(const Json& message, std::string_view text) {
    if (!message.is_object() || !message.contains("jsonrpc") ||
        message["jsonrpc"] != "2.0") {
      Bad(text);
      return;
    }
    const bool result = message.contains("result");
    const bool error = message.contains("error");
    if (!message.contains("id") || result == error) {
      Bad(text);
      return;
    }
    ++answers[KeyOf(message["id"])];
  }

  void Bad(std::string_view text) {
    if (bad.empty()) bad = std::string(text.substr(0, 200));
  }

  void TakeAll(std::string_view text) {
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string_view::npos;
         start = end + 1) {
      Take(text.substr(start, end - start));
    }
    if (start != text.size() && bad.empty()) bad = "an unterminated line";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FakeSocketLibrary sockets;
  quenlaris::platform::ScopedSocketLibrary scoped_sockets(sockets);

  // Lines as the connection will see them. Every one is read, and so
  // answered, a shutdown or not: the input is all there before serving.
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::vector<Line> lines;
  for (size_t start = 0; start <= all.size();) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    if (end > start || end < all.size()) {
      lines.push_back(Classify(all.substr(start, end - start)));
    }
    start = end + 1;
  }
  const std::string probe_id = "probe-\x01-end";
  lines.push_back(
      Classify(R"({"jsonrpc":"2.0","id":"probe-\u0001-end",)"
               R"("method":"create","params":{"class":"LinkTypes"}})"));
  std::map<std::string, int> expected;
  std::string input;
  for (const Line& line : lines) {
    for (const std::string& key : line.keys) ++expected[key];
    input += line.text;
    input += '\n';
  }

  // What the connection writes goes to a file in memory, read back after.
  static const int out = [] {
    const int fd = memfd_create("component-output", 0);
    if (fd < 0) std::abort();
    return fd;
  }();
  static quenlaris::server::Connection connection = [] {
    quenlaris::server::Connection::Options options;
    options.max_message_bytes = kMaxMessage;
    options.max_message_values = kMaxValues;
    options.max_nested_requests = kMaxNested;
    return quenlaris::server::Connection(-1, out, options);
  }();
  // Each run writes from the start; only what this run wrote is read back,
  // so the file is never truncated (that would free and fault its pages
  // again on every run).
  if (lseek(out, 0, SEEK_SET) != 0) std::abort();
  connection.ServeBuffered(input);

  Output output;
  {
    std::string written(static_cast<size_t>(lseek(out, 0, SEEK_CUR)), '\0');
    if (pread(out, written.data(), written.size(), 0) !=
        static_cast<ssize_t>(written.size())) {
      std::abort();
    }
    output.TakeAll(written);
  }

  if (!output.bad.empty())
    Fail(("not a JSON-RPC message: " + output.bad).c_str(), data, size);
  for (const auto& [key, count] : expected) {
    const auto got = output.answers.find(key);
    const int answered = got == output.answers.end() ? 0 : got->second;
    if (answered != count) {
      const std::string what = "id " + key + " asked " + std::to_string(count) +
                               " answers, got " + std::to_string(answered);
      Fail(what.c_str(), data, size);
    }
  }
  for (const auto& [key, count] : output.answers) {
    if (!expected.contains(key)) {
      Fail(("an answer nobody asked for: id " + key).c_str(), data, size);
    }
  }
  if (!output.answers.contains(KeyOf(Json(probe_id)))) {
    Fail("the request after the input was not answered", data, size);
  }
  if (auto* queue = quenlaris::MStartAsync::StartQueue();
      queue != nullptr && queue->Count() != 0) {
    Fail("a deferred start was left in the queue", data, size);
  }
  if (sockets.started != 0) {
    Fail("a lookup left the socket library started", data, size);
  }
  return 0;
}
