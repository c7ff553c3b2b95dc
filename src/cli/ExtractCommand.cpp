// extract: one CExtractLinks per thread, kept from page to page, its events
// formatted as they arrive straight into the page's output buffer. With one
// job the pages run on the calling thread and share one output; with more,
// on that thread and jobs - 1 others, each formatting into its own page's
// buffer; the thread that ends the page whose turn it is writes it, with
// its errors and the progress line, and the pages after it that are ready.
#include "cli/ExtractCommand.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <quenlaris/linkextract/CExtractLinks.h>
#include <quenlaris/linkextract/LinkEvents.h>
#include <quenlaris/linkextract/LinkTypes.h>
#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/Collection.h>
#include <quenlaris/platform/EventSchema.h>
#include <quenlaris/platform/MessageLoop.h>
#include <quenlaris/platform/Object.h>
#include <quenlaris/platform/PageFile.h>
#include <quenlaris/platform/RuntimeError.h>
#include <quenlaris/platform/Variant.h>
#include <quenlaris/startup/MStartAsync.h>
#include <quenlaris/urltext/MExtractLinks.h>
#include "cli/ArchiveInput.h"
#include "cli/OrderedRun.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "jsontext/JsonText.h"
#include "linkextract/UrlNormalizer.h"
#include "platform/UnitSearch.h"

namespace quenlaris::cli {
namespace {

// Literals appended as views: their length is known when compiled, so the
// per-event writes of the hot path need no strlen whatever gets inlined.
using std::string_view_literals::operator""sv;

using platform::InvokeKind;
using platform::Variant;

// The state one page's sink writes into.
struct PageState {
  std::u16string page;  // the PAGE argument as given, for the "page" field
  // The page as messages name it: the PAGE argument's bytes, or for a
  // record of a web archive the archive and the record's offset.
  std::string page_bytes;
  // The text every tsv line of a link starts with: the PAGE argument's
  // bytes, and for a record of a web archive its offset after a tab.
  std::string tsv_start;
  // The text every jsonl line of the page starts with, up to the event's
  // name: {"page":PAGE,"event":
  std::string line_start;
  OutputFormat format = OutputFormat::kJsonl;
  // The crawler options that add tsv columns.
  bool explain = false;
  bool normalize = false;
  bool report_rel = false;
  bool resources = false;  // and --resources its kind column
  PageOutput* output = nullptr;
  PageReport report;
  int done_count = 0;
  int error_count = 0;
  bool failed = false;   // a failure outside the events
  bool skipped = false;  // a record of a web archive that is not a page
};

void AddFailure(PageState& state, std::string_view what) {
  state.failed = true;
  state.report.err += "quenlaris: " + state.page_bytes + ": ";
  state.report.err += what;
  state.report.err += "\n";
}

void AddFailure(PageState& state, const platform::RuntimeError& e) {
  AddFailure(state,
             "error " + std::to_string(e.number()) + ": " + e.description());
}

// The text of a string argument, without a copy when it holds a string.
std::u16string_view StringArg(const Variant& value, std::u16string& scratch) {
  if (value.type() == platform::VariantType::kString) return value.string();
  scratch = value.ToString();
  return scratch;
}

namespace AddLink = LinkEvents::AddLinkToQueue;
namespace Rejected = LinkEvents::LinkRejected;

// Whether an event's name is `expected`: the component passes the name as
// its table spells it, so the exact compare settles nearly every event and
// the case-blind one is left for other callers.
bool IsEvent(std::u16string_view name, std::u16string_view expected) {
  return platform::SameUnits(name, expected) ||
         platform::EqualsIgnoreAsciiCase(name, expected);
}

// The JSON string of the last page URL a sink wrote: every link of a page
// carries the same one, so it is escaped once a page, not once a link.
class CachedJsonString {
 public:
  // The JSON string of `text`, which json() gives until the next call.
  const std::string& Prepare(std::u16string_view text) {
    if (!valid_ || !platform::SameUnits(text, units_)) {
      valid_ = false;
      units_.assign(text);
      json_.clear();
      jsontext::AppendString(json_, text);
      valid_ = true;
    }
    return json_;
  }
  [[nodiscard]] const std::string& json() const { return json_; }

 private:
  bool valid_ = false;
  std::u16string units_;
  std::string json_;
};

// What the JSON writer of an event's arguments reuses from event to event.
class ArgsJsonState {
 public:
  // An argument's text when it is not a string (a sink may have changed
  // it), one an argument: a line's arguments are all read before it is
  // written.
  std::array<std::u16string,
             std::max<size_t>(AddLink::kCount, Rejected::kCount)>
      scratch;
  CachedJsonString parent_url;

  // Room for `size` bytes of a line, kept from line to line: written there
  // and appended in one piece, a line costs one copy of what it holds rather
  // than clearing the room the longest form of its strings would need.
  char* Room(size_t size) {
    if (size > room_size_) {
      room_size_ = std::max(size, 2 * room_size_);
      room_ = std::make_unique_for_overwrite<char[]>(room_size_);
    }
    return room_.get();
  }

 private:
  std::unique_ptr<char[]> room_;
  size_t room_size_ = 0;
};

// The JSON member name of argument I of an event, ,"name":, made from the
// event's table when compiled: writing it costs what a literal costs.
template <const auto& Spec, size_t I>
inline constexpr auto kJsonKey = [] {
  constexpr std::string_view name = Spec[I].name;
  std::array<char, name.size() + 4> key{};
  key[0] = ',';
  key[1] = '"';
  for (size_t i = 0; i < name.size(); ++i) key[i + 2] = name[i];
  key[name.size() + 2] = '"';
  key[name.size() + 3] = ':';
  return key;
}();

// Argument I of a link event, ready to be written as a JSON member named as
// the event's table names it: an argument that is always there is always
// written; one that may be missing or Empty only when it has a value.
struct JsonArg {
  enum class Kind : uint8_t { kNone, kLong, kString, kPageUrl };
  Kind kind = Kind::kNone;
  int32_t number = 0;
  std::u16string_view text;
};

// Reads argument I into `arg` (every conversion that may fail is made here,
// before anything is written) and returns the most bytes its member takes.
template <const auto& Spec, size_t I>
size_t PrepareArgJson(std::span<Variant> args, ArgsJsonState& state,
                      JsonArg& arg) {
  constexpr platform::EventArg spec = Spec[I];
  if (I >= args.size()) return 0;
  const Variant& value = args[I];
  if constexpr (spec.presence != platform::EventArgPresence::kAlways) {
    if (value.IsEmpty()) return 0;
  }
  constexpr size_t key = kJsonKey<Spec, I>.size();
  if constexpr (spec.type == platform::EventArgType::kLong) {
    arg.kind = JsonArg::Kind::kLong;
    arg.number = value.ToLong();
    return key + jsontext::kMaxIntBytes;
  } else if constexpr (std::string_view(spec.name) == "sParentURL") {
    arg.kind = JsonArg::Kind::kPageUrl;
    return key +
           state.parent_url.Prepare(StringArg(value, state.scratch[I])).size();
  } else {
    arg.kind = JsonArg::Kind::kString;
    arg.text = StringArg(value, state.scratch[I]);
    return key + jsontext::MaxStringBytes(arg.text);
  }
}

template <const auto& Spec, size_t I>
char* PutArgJson(char* p, const JsonArg& arg, const ArgsJsonState& state) {
  if (arg.kind == JsonArg::Kind::kNone) return p;
  constexpr auto& key = kJsonKey<Spec, I>;
  std::memcpy(p, key.data(), key.size());
  p += key.size();
  switch (arg.kind) {
    case JsonArg::Kind::kLong:
      return jsontext::PutInt(p, arg.number);
    case JsonArg::Kind::kPageUrl: {
      const std::string& json = state.parent_url.json();
      return std::copy(json.begin(), json.end(), p);
    }
    default:
      return jsontext::PutString(p, arg.text);
  }
}

// The same appended to `out` piece by piece, for a line too long for the
// room (see AppendArgsJson).
template <const auto& Spec, size_t I>
void AppendPreparedArgJson(std::string& out, const JsonArg& arg,
                           const ArgsJsonState& state) {
  if (arg.kind == JsonArg::Kind::kNone) return;
  constexpr auto& key = kJsonKey<Spec, I>;
  out.append(key.data(), key.size());
  switch (arg.kind) {
    case JsonArg::Kind::kLong:
      jsontext::AppendInt(out, arg.number);
      return;
    case JsonArg::Kind::kPageUrl:
      out += state.parent_url.json();
      return;
    default:
      jsontext::AppendString(out, arg.text);
  }
}

// Every argument of a link event, in the order of its table. The members
// are written through a pointer into room for the longest form of them all,
// and appended at once: appending them piece by piece cost a size check and
// a call for every key, number and string of every link. A line whose room
// would pass kMaxRoom (a value of a hostile page may be a gigabyte, its room
// six times that) is appended piece by piece instead, and the room a thread
// keeps stays small.
template <const auto& Spec, size_t... I>
void AppendArgsJson(std::string& out, std::span<Variant> args,
                    ArgsJsonState& state, std::index_sequence<I...>) {
  constexpr size_t kMaxRoom = size_t{1} << 20;
  std::array<JsonArg, sizeof...(I)> prepared{};
  size_t bound = 0;
  ((bound += PrepareArgJson<Spec, I>(args, state, prepared[I])), ...);
  if (bound > kMaxRoom) {
    (AppendPreparedArgJson<Spec, I>(out, prepared[I], state), ...);
    return;
  }
  char* const start = state.Room(bound);
  char* p = start;
  ((p = PutArgJson<Spec, I>(p, prepared[I], state)), ...);
  out.append(start, static_cast<size_t>(p - start));
}
template <const auto& Spec>
void AppendArgsJson(std::string& out, std::span<Variant> args,
                    ArgsJsonState& state) {
  AppendArgsJson<Spec>(out, args, state,
                       std::make_index_sequence<std::size(Spec)>());
}

// A tsv column: a tab, then the text with its tabs and line breaks as
// spaces, so that the line keeps its columns.
void AppendTsvColumn(std::string& out, const Variant& value,
                     std::u16string& scratch) {
  out += '\t';
  if (value.IsEmpty()) return;
  const size_t start = out.size();
  jsontext::AppendUtf8(out, StringArg(value, scratch));
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\t' || out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

// One line of --format urls: the URL without the tabs and line breaks a
// browser also drops from a URL, so that a line is always one URL.
void AppendUrlLine(std::string& out, std::u16string_view url) {
  const size_t start = out.size();
  jsontext::AppendUtf8(out, url);
  out.erase(std::remove_if(
                out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                [](char c) { return c == '\t' || c == '\r' || c == '\n'; }),
            out.end());
  if (out.size() > start) out += '\n';
}

// The description of the run-time error an Error event reports, the same in
// every format: the failure's own words when the event carries them (what is
// wrong with a gzip page), else the standard description of its number.
std::string ErrorMessage(std::span<Variant> args) {
  namespace Arg = LinkEvents::Error;
  if (args.size() > Arg::description && args[Arg::description].IsString() &&
      !args[Arg::description].string().empty()) {
    return platform::Utf16ToUtf8(args[Arg::description].string());
  }
  return platform::DescribeError(args[Arg::ErrorNumber].ToLong());
}

// Both link events carry url, rel, note and kind side by side, from their
// url on.
static_assert(AddLink::rel == AddLink::url + 1 &&
              AddLink::note == AddLink::url + 2 &&
              AddLink::kind == AddLink::url + 3);
static_assert(Rejected::rel == Rejected::url + 1 &&
              Rejected::note == Rejected::url + 2 &&
              Rejected::kind == Rejected::url + 3);

// The tsv columns of the crawler options, in their documented order: the
// reason (or the note of a queued link), url, rel, kind (empty for a link
// type's link). `url`: the position of the event's url.
void AppendTsvExtras(const PageState& s, std::string& out,
                     const Variant& reason, std::span<Variant> args, size_t url,
                     std::u16string& scratch) {
  const auto arg = [&](size_t k) -> Variant {
    return url + k < args.size() ? args[url + k] : Variant();
  };
  if (s.explain)
    AppendTsvColumn(out, reason.IsEmpty() ? arg(2) : reason, scratch);
  if (s.normalize) AppendTsvColumn(out, arg(0), scratch);
  if (s.report_rel) AppendTsvColumn(out, arg(1), scratch);
  if (s.resources) AppendTsvColumn(out, arg(3), scratch);
}

// The step a record of a web archive that cannot be read fails at: the step
// of a page file that cannot be read.
constexpr int32_t kRecordReadStep = 83;
// Why a page record whose target URI is no URL a page can have is skipped.
constexpr std::string_view kNoPageUrl = "not an http, https or ftp URL";

// ,"record":{...} of every line of a record of a web archive: where it
// starts in its file, what identifies it, and its HTTP status when it has
// one.
void AppendRecordJson(std::string& out, const warc::RecordInfo& record,
                      const std::string& truncated) {
  out += R"(,"record":{"offset":)"sv;
  jsontext::AppendInt(out, record.offset);
  // A field the record does not have (a warcinfo record has no target URI;
  // one that cannot be read may have nothing but its offset) is left out,
  // as the events leave out what they were not given.
  const auto field = [&out](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    out += name;
    jsontext::AppendString(out, platform::Utf8ToUtf16(value));
  };
  field(R"(,"id":)"sv, record.record_id);
  field(R"(,"uri":)"sv, record.target_uri);
  field(R"(,"date":)"sv, record.date);
  if (record.http_status != 0) {
    out += R"(,"status":)"sv;
    jsontext::AppendInt(out, record.http_status);
  }
  // The writer cut the record short: links beyond the cut are missing.
  field(R"(,"truncated":)"sv, truncated);
  out += '}';
}

// A record that is not a page: with --explain, one jsonl line saying why;
// nothing otherwise, and nothing in the other formats, whose lines are
// links.
void AddRecordSkipped(PageState& s, std::string_view reason) {
  s.skipped = true;
  if (!s.explain || s.format != OutputFormat::kJsonl) return;
  std::string& out = s.output->Buffer();
  out += s.line_start;
  out += R"("RecordSkipped","reason":)"sv;
  jsontext::AppendString(out, platform::Utf8ToUtf16(reason));
  out += "}\n"sv;
}

// An Error event: a jsonl line, or in the other formats a line on standard
// error.
void AddErrorEvent(PageState& s, int32_t number, int32_t step,
                   const std::string& message) {
  ++s.error_count;
  if (s.format == OutputFormat::kJsonl) {
    std::string& out = s.output->Buffer();
    out += s.line_start;
    out += R"("Error","ErrorNumber":)";
    jsontext::AppendInt(out, number);
    out += R"(,"ErrorLine":)";
    jsontext::AppendInt(out, step);
    out += R"(,"message":)";
    jsontext::AppendString(out, platform::Utf8ToUtf16(message));
    out += "}\n";
  } else {
    s.report.err += "quenlaris: " + s.page_bytes + ": error " +
                    std::to_string(number) + " at step " +
                    std::to_string(step) + ": " + message + "\n";
  }
}

// The event sink of one extraction: formats AddLinkToQueue, Error and Done
// straight into the page's output buffer.
class ExtractEvents : public platform::Object {
 public:
  std::u16string_view ClassName() const override { return u"ExtractEvents"; }

  // The page whose events come next; null between pages.
  void Attach(PageState* state) { state_ = state; }

  Variant Invoke(std::u16string_view name, InvokeKind kind,
                 std::span<Variant> args) override {
    if (state_ == nullptr) return Object::Invoke(name, kind, args);
    PageState& s = *state_;
    if (IsEvent(name, u"AddLinkToQueue") &&
        args.size() >= AddLink::kBaseCount) {
      ++s.report.links;
      std::string& out = s.output->Buffer();
      std::u16string& scratch = json_.scratch[0];
      if (s.format == OutputFormat::kJsonl) {
        out += s.line_start;
        out += R"("AddLinkToQueue")"sv;
        AppendArgsJson<AddLink::kArgs>(out, args, json_);
        out += "}\n"sv;
      } else if (s.format == OutputFormat::kUrls) {
        // The link as --normalize writes it; a link the URL library
        // refused has no url and goes out as the page resolved it.
        const bool normalized =
            args.size() > AddLink::url && !args[AddLink::url].IsEmpty();
        AppendUrlLine(out,
                      StringArg(args[normalized ? AddLink::url : AddLink::sURL],
                                scratch));
      } else {
        out += s.tsv_start;
        out += '\t';
        jsontext::AppendUtf8(out, StringArg(args[AddLink::sURL], scratch));
        for (size_t i : {AddLink::nDepth, AddLink::nLinkLine,
                         AddLink::nStartPos, AddLink::nEndPos}) {
          out += '\t';
          jsontext::AppendInt(out, args[i].ToLong());
        }
        if (s.explain || s.normalize || s.report_rel || s.resources) {
          AppendTsvExtras(s, out, Variant(), args, AddLink::url, scratch);
        }
        out += '\n';
      }
      s.output->MaybeFlush();
      return {};
    }
    if (IsEvent(name, u"LinkRejected") && args.size() > Rejected::nEndPos) {
      if (s.format == OutputFormat::kUrls) return {};  // queued links only
      std::string& out = s.output->Buffer();
      std::u16string& scratch = json_.scratch[0];
      if (s.format == OutputFormat::kJsonl) {
        out += s.line_start;
        out += R"("LinkRejected")"sv;
        AppendArgsJson<Rejected::kArgs>(out, args, json_);
        out += "}\n";
      } else {
        // The line of a link, with no depth: it was not queued.
        out += s.tsv_start;
        AppendTsvColumn(out, args[Rejected::sURL], scratch);
        out += '\t';
        for (size_t i :
             {Rejected::nLinkLine, Rejected::nStartPos, Rejected::nEndPos}) {
          out += '\t';
          jsontext::AppendInt(out, args[i].ToLong());
        }
        AppendTsvExtras(s, out, args[Rejected::reason], args, Rejected::url,
                        scratch);
        out += '\n';
      }
      s.output->MaybeFlush();
      return {};
    }
    if (IsEvent(name, u"Error") &&
        args.size() >= LinkEvents::Error::kBaseCount) {
      AddErrorEvent(s, args[LinkEvents::Error::ErrorNumber].ToLong(),
                    args[LinkEvents::Error::ErrorLine].ToLong(),
                    ErrorMessage(args));
      return {};
    }
    if (IsEvent(name, u"Done") && args.size() >= LinkEvents::Done::kBaseCount) {
      namespace DoneArg = LinkEvents::Done;
      ++s.done_count;
      if (s.format == OutputFormat::kJsonl) {
        std::string& out = s.output->Buffer();
        out += s.line_start;
        out += args[DoneArg::IsUnix].ToBoolean() != 0
                   ? R"("Done","IsUnix":true)"
                   : R"("Done","IsUnix":false)";
        if (args.size() > DoneArg::robots && !args[DoneArg::robots].IsEmpty()) {
          std::u16string scratch;
          out += R"(,"robots":)";
          jsontext::AppendString(out,
                                 StringArg(args[DoneArg::robots], scratch));
        }
        out += "}\n";
      }
      return {};
    }
    return Object::Invoke(name, kind, args);
  }

 protected:
  template <class T, class... Args>
  friend platform::Ref<T> platform::MakeRef(Args&&... args);
  ExtractEvents() = default;
  ~ExtractEvents() override = default;

 private:
  PageState* state_ = nullptr;
  ArgsJsonState json_;
};

// What a thread keeps from page to page of a run: one extractor with its
// settings and the event sink connected, and the run's link types. Building
// them per page cost more than a small page's whole scan. The thread that
// made it. The objects are built by the first page's run, so that a failure
// to build them is that page's failure, reported as any other.
class PageWorker {
 public:
  explicit PageWorker(const ExtractOptions& options) : options_(options) {}
  ~PageWorker() {
    if (extractor_) extractor_->Events()->Disconnect(cookie_);
  }
  PageWorker(const PageWorker&) = delete;
  PageWorker& operator=(const PageWorker&) = delete;

  // Builds the objects unless built; throws what building them throws.
  void Prepare() {
    if (extractor_) return;
    auto extractor = platform::MakeRef<CExtractLinks>();
    auto sink = platform::MakeRef<ExtractEvents>();
    auto link_types = platform::MakeRef<platform::Collection>();
    extractor->SetOptions(options_.links);
    if (options_.resources) {
      extractor->PutProperty(u"Resources", Variant::FromBool(true));
    }
    for (const auto& spec : options_.link_types) {
      auto link_type = platform::MakeRef<LinkTypes>();
      link_type->set_sTag(platform::Utf8ToUtf16(spec.tag));
      link_type->set_sAttribute(platform::Utf8ToUtf16(spec.attribute));
      link_types->Add(Variant(link_type));
    }
    cookie_ = extractor->Events()->Connect(sink);
    sink_ = std::move(sink);
    link_types_ = std::move(link_types);
    extractor_ = std::move(extractor);
  }

  CExtractLinks& extractor() { return *extractor_; }
  ExtractEvents& sink() { return *sink_; }
  const platform::Ref<platform::Collection>& link_types() const {
    return link_types_;
  }

 private:
  const ExtractOptions& options_;
  platform::Ref<CExtractLinks> extractor_;
  platform::Ref<ExtractEvents> sink_;
  platform::Ref<platform::Collection> link_types_;
  uint32_t cookie_ = 0;
};

// Restores the thread's start-failure handler when the page is done.
class StartFailureScope {
 public:
  explicit StartFailureScope(MStartAsync::StartFailureHandler handler)
      : previous_(MStartAsync::SetStartFailureHandler(std::move(handler))) {}
  ~StartFailureScope() {
    MStartAsync::SetStartFailureHandler(std::move(previous_));
  }
  StartFailureScope(const StartFailureScope&) = delete;
  StartFailureScope& operator=(const StartFailureScope&) = delete;

 private:
  MStartAsync::StartFailureHandler previous_;
};

void CallExtractOnFile(CExtractLinks& extractor, const PageTask& task,
                       const PageState& state, const ExtractOptions& options,
                       const std::u16string& url,
                       const platform::Ref<platform::Collection>& link_types,
                       const std::u16string& domain,
                       const std::u16string& initial_domain);

// Runs the page of `task`: its file or, when `record` is given, that
// record's body, which the run takes over.
void RunPage(const PageTask& task, const ExtractOptions& options,
             const std::shared_ptr<PageState>& state, warc::Page* record,
             PageWorker& worker) {
  const std::u16string url = platform::Utf8ToUtf16(task.url);
  // The page's own host, port kept, is its domain unless the caller fixes
  // one; the starting domain is the page's domain unless given.
  const std::u16string domain = options.domain
                                    ? platform::Utf8ToUtf16(*options.domain)
                                    : MExtractLinks::GetHost(url, false);
  const std::optional<std::string>& given_initial_domain =
      task.initial_domain ? task.initial_domain : options.initial_domain;
  const std::u16string initial_domain =
      given_initial_domain ? platform::Utf8ToUtf16(*given_initial_domain)
                           : domain;

  auto& loop = platform::MessageLoop::Current();
  loop.SetUncaughtHandler([state](const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const platform::RuntimeError& e) {
      AddFailure(*state, e);
    } catch (const std::exception& e) {
      AddFailure(*state, e.what());
    } catch (...) {
      AddFailure(*state, "unknown failure");
    }
  });
  StartFailureScope failure_scope(
      [state](const platform::RuntimeError& e) { AddFailure(*state, e); });

  worker.Prepare();
  CExtractLinks* extractor = &worker.extractor();
  extractor->PutProperty(u"PageCodePage",
                         Variant(task.code_page.value_or(options.code_page)));
  const platform::Ref<platform::Collection>& link_types = worker.link_types();
  worker.sink().Attach(state.get());
  // The sink forgets the page however the run ends.
  struct Detach {
    ExtractEvents& sink;
    ~Detach() { sink.Attach(nullptr); }
  } detach{worker.sink()};

  if (record != nullptr) {
    // The record's body is handed over, not copied; its HTTP charset is
    // what --charset auto reads after a byte-order mark.
    PageSource source = PageSource::Memory(std::move(record->body))
                            .WithTransportCharset(std::move(record->charset));
    if (options.redirects && !record->location.empty()) {
      source = std::move(source).WithRedirect(
          platform::Utf8ToUtf16(record->location));
    }
    extractor->Extract(std::move(source), url, Variant(link_types),
                       options.strip_bookmarks, options.strip_args,
                       options.include_ftp, task.depth.value_or(options.depth),
                       options.ext_depth, domain, initial_domain,
                       options.ignore_domain_prefix, options.spider_ext_domains,
                       options.limit_depth);
  } else {
    CallExtractOnFile(*extractor, task, *state, options, url, link_types,
                      domain, initial_domain);
  }
  // Re-entrant: the run and its events happen inside the loop, on the tick
  // of this thread's start queue.
  loop.RunUntilIdle();
  loop.SetUncaughtHandler(nullptr);
}

// Extract by name, as a host calls it, with the page file of `task`.
void CallExtractOnFile(CExtractLinks& extractor, const PageTask& task,
                       const PageState& state, const ExtractOptions& options,
                       const std::u16string& url,
                       const platform::Ref<platform::Collection>& link_types,
                       const std::u16string& domain,
                       const std::u16string& initial_domain) {
  auto flag = [](bool value) { return Variant::FromBool(value); };
  // "-" is standard input; every other name goes to the system as the
  // bytes it was given.
  std::u16string file_name = state.page;
  if (task.page == "-") {
    file_name = u"/dev/stdin";
  } else if (!task.path.empty()) {
    file_name = platform::FileNameToUtf16(task.path);
  }
  std::vector<Variant> args{
      Variant(std::move(file_name)),
      Variant(url),
      Variant(link_types),
      flag(options.strip_bookmarks),
      flag(options.strip_args),
      flag(options.include_ftp),
      Variant(task.depth.value_or(options.depth)),
      Variant(options.ext_depth),
      Variant(domain),
      Variant(initial_domain),
      flag(options.ignore_domain_prefix),
      flag(options.spider_ext_domains),
      flag(options.limit_depth),
  };
  extractor.CallMethod(u"Extract", args);
}

// "m:ss", or "h:mm:ss" from an hour on.
std::string Duration(double seconds) {
  const auto total = static_cast<int64_t>(std::max(0.0, seconds));
  char text[48];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld",
                  static_cast<long long>(total / 3600),
                  static_cast<long long>(total / 60 % 60),
                  static_cast<long long>(total % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld",
                  static_cast<long long>(total / 60),
                  static_cast<long long>(total % 60));
  }
  return text;
}

// Progress on standard error: pages (of how many, when known), MiB of page
// files, links per second, the time elapsed and, when the number of pages
// is known, the time left; on a terminal with a bar.
class ExtractProgress final : public ProgressLine {
 public:
  ExtractProgress(std::FILE* err, std::optional<int64_t> total, bool terminal)
      : ProgressLine(err, terminal), total_(total) {}

  void Add(const PageReport& report) {
    if (!report.skipped) ++pages_;
    bytes_ += report.bytes;
    links_ += report.links;
    Tick();
  }

 private:
  std::string Text(double seconds) const override {
    const double rate = seconds > 0 ? static_cast<double>(links_) / seconds : 0;
    const double megabytes = static_cast<double>(bytes_) / (1024.0 * 1024.0);
    const bool known = total_ && *total_ > 0;
    std::string pages = std::to_string(pages_);
    if (known) pages += "/" + std::to_string(*total_);
    std::string times = "elapsed " + Duration(seconds);
    // The pages to come at the pace of the pages so far.
    if (known && pages_ > 0) {
      const auto left =
          static_cast<double>(std::max<int64_t>(0, *total_ - pages_));
      times +=
          "  left " + Duration(seconds / static_cast<double>(pages_) * left);
    }
    char figures[96];
    std::snprintf(figures, sizeof figures, "%.1f MiB  %.0f links/s", megabytes,
                  rate);
    const std::string rest = pages + " pages  " + figures + "  " + times;
    if (!terminal()) return "progress: " + rest;
    std::string bar;
    if (known) {
      constexpr int kWidth = 24;
      const int filled = static_cast<int>(
          kWidth * std::min<int64_t>(pages_, *total_) / *total_);
      bar = "[" + std::string(static_cast<size_t>(filled), '#') +
            std::string(static_cast<size_t>(kWidth - filled), '.') + "] ";
    }
    return bar + rest;
  }

  std::optional<int64_t> total_;
  int64_t pages_ = 0;
  uint64_t bytes_ = 0;
  int64_t links_ = 0;
};

void WriteErr(std::FILE* file, const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
}

// Output buffers of ended pages, kept for the next pages: each buffer is
// filled on a page's thread and ends on the printing thread, so they are
// shared under a lock. Bounded: at most kKeep buffers of at most kMaxKept
// bytes wait here.
class OutputBuffers {
 public:
  static constexpr size_t kReserve = PageOutput::kChunk + 64 * 1024;
  static constexpr size_t kMaxKept = 2 * PageOutput::kChunk;
  static constexpr size_t kKeep = 16;

  std::string Take() {
    {
      const std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::string buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
      }
    }
    std::string buffer;
    buffer.reserve(kReserve);
    return buffer;
  }

  void Give(std::string& buffer) {
    if (buffer.capacity() < kReserve || buffer.capacity() > kMaxKept) return;
    buffer.clear();
    const std::lock_guard lock(mutex_);
    if (free_.size() < kKeep) free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> free_;
};

OutputBuffers& SpareOutputBuffers() {
  static OutputBuffers buffers;
  return buffers;
}

}  // namespace

PageOutput::~PageOutput() {
  SpareOutputBuffers().Give(pending_);
  SpareOutputBuffers().Give(held_);
}

void PageOutput::TakeBuffer() {
  if (pending_.capacity() < OutputBuffers::kReserve && pending_.empty()) {
    pending_ = SpareOutputBuffers().Take();
  }
}

void PageOutput::Flush() {
  waiting_ = false;
  if (OutputFailed()) {
    // Nothing more can be printed: hold nothing either.
    std::string().swap(pending_);
    std::string().swap(held_);
    return;
  }
  if (turn_ != nullptr && turn_->load(std::memory_order_acquire) == index_) {
    WriteHeld();
    return;
  }
  if (held_.empty()) {
    held_.swap(pending_);
  } else {
    held_ += pending_;
  }
  pending_.clear();
}

void PageOutput::FlushStreamIfOverdue() {
  if (turn_ == nullptr || turn_->load(std::memory_order_acquire) != index_) {
    return;
  }
  const int64_t since = stream_wait_->load(std::memory_order_relaxed);
  if (since == 0 || Clock::now().time_since_epoch().count() - since <
                        Clock::duration(kMaxDelay).count()) {
    return;
  }
  // Holding the turn, this page's thread is the only one printing.
  FlushOutput(out_);
  stream_wait_->store(0, std::memory_order_relaxed);
}

void PageOutput::PageDone() {
  if (!batch_ || pending_.size() >= kChunk) {
    Flush();
    return;
  }
  if (!waiting_) {
    waiting_ = !pending_.empty();
    waiting_since_ = Clock::now();
  } else if (Overdue()) {
    Flush();
  }
}

void UniqueLines::Filter(std::string& text) {
  const std::lock_guard lock(mutex_);
  size_t kept = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
    if (seen_.emplace(text, start, end - start).second) {
      // Moves the line down over the dropped ones: kept <= start.
      std::copy(text.begin() + static_cast<std::ptrdiff_t>(start),
                text.begin() + static_cast<std::ptrdiff_t>(end),
                text.begin() + static_cast<std::ptrdiff_t>(kept));
      kept += end - start;
    }
    start = end;
  }
  text.resize(kept);
}

void PageOutput::WriteHeld() {
  if (unique_ != nullptr) {
    unique_->Filter(held_);
    unique_->Filter(pending_);
  }
  if (!held_.empty()) {
    WriteOutput(out_, held_);
    SpareOutputBuffers().Give(held_);
    std::string().swap(held_);
  }
  if (!pending_.empty()) {
    WriteOutput(out_, pending_);
    pending_.clear();
    // A batch is written when it should be seen, not left in the stream's
    // own buffer.
    if (batch_) FlushOutput(out_);
  }
  waiting_ = false;
}

bool IsAbsoluteUrl(std::string_view url) {
  return MExtractLinks::IsAbsoluteWebUrl(platform::Utf8ToUtf16(url));
}

std::optional<LinkTypeSpec> ParseLinkTypeSpec(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      colon + 1 == text.size() ||
      text.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return LinkTypeSpec{std::string(text.substr(0, colon)),
                      std::string(text.substr(colon + 1))};
}

std::vector<LinkTypeSpec> DefaultLinkTypes() {
  return {{"a", "href"},     {"area", "href"}, {"frame", "src"},
          {"iframe", "src"}, {"img", "src"},   {"link", "href"}};
}

namespace {

std::vector<std::string_view> SplitCells(std::string_view line) {
  std::vector<std::string_view> cells;
  for (size_t start = 0;;) {
    const size_t tab = line.find('\t', start);
    cells.push_back(line.substr(start, tab - start));
    if (tab == std::string_view::npos) return cells;
    start = tab + 1;
  }
}

std::string_view WithoutCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool IsBlankOrComment(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos ||
         line.front() == '#';
}

// A column name as it is compared: lower case, "-" and " " read as "_".
std::string FoldName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    c = platform::ToLowerAscii(c);
    if (c == '-' || c == ' ') c = '_';
  }
  return folded;
}

// True when `a` becomes `b` by one letter added, dropped or changed, or two
// neighbours swapped: the slips of a hand-written header.
bool OneEditApart(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > 1) return false;
  size_t i = 0;
  while (i < a.size() && a[i] == b[i]) ++i;
  if (a.size() == b.size()) {
    if (i == a.size()) return false;  // equal
    if (a.substr(i + 1) == b.substr(i + 1)) return true;
    return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] &&
           a.substr(i + 2) == b.substr(i + 2);
  }
  return a.substr(i) == b.substr(i + 1);
}

constexpr std::string_view kManifestColumns[] = {"file", "url", "depth",
                                                 "initial_domain", "charset"};

}  // namespace

std::optional<int32_t> CharsetCodePage(std::string_view name) {
  if (platform::EqualsIgnoreAsciiCase(name, "utf-8")) {
    return platform::kCodePageUtf8;
  }
  if (platform::EqualsIgnoreAsciiCase(name, "windows-1252")) {
    return platform::kCodePageWindows1252;
  }
  if (platform::EqualsIgnoreAsciiCase(name, "auto")) {
    return platform::kCodePageAuto;
  }
  return std::nullopt;
}

std::optional<ManifestColumns> ParseManifestHeader(std::string_view line,
                                                   std::string& error) {
  line = WithoutCarriageReturn(line);
  if (IsBlankOrComment(line)) return std::nullopt;
  const std::vector<std::string_view> cells = SplitCells(line);
  bool file = false;
  bool url = false;
  for (std::string_view cell : cells) {
    // A page line's URL column is an absolute URL: such a line is never a
    // header, whatever its other cells say.
    if (IsAbsoluteUrl(cell)) return std::nullopt;
    file = file || platform::EqualsIgnoreAsciiCase(cell, "file");
    url = url || platform::EqualsIgnoreAsciiCase(cell, "url");
  }
  if (!file || !url) return std::nullopt;

  ManifestColumns columns;
  std::optional<size_t>* slots[] = {nullptr, nullptr, &columns.depth,
                                    &columns.initial_domain, &columns.charset};
  bool seen[std::size(kManifestColumns)] = {};
  for (size_t i = 0; i < cells.size(); ++i) {
    const auto known =
        std::find_if(std::begin(kManifestColumns), std::end(kManifestColumns),
                     [&](std::string_view name) {
                       return platform::EqualsIgnoreAsciiCase(cells[i], name);
                     });
    if (known != std::end(kManifestColumns)) {
      const auto k = static_cast<size_t>(known - std::begin(kManifestColumns));
      if (seen[k]) {
        error = "manifest header: the column '" + std::string(*known) +
                "' is named twice";
        return columns;
      }
      seen[k] = true;
      if (k == 0) columns.file = i;
      if (k == 1) columns.url = i;
      if (slots[k] != nullptr) *slots[k] = i;
      continue;
    }
    // A near miss of a known name is a slip, not a column of the manifest's
    // own: ignoring it would run every page with the command's setting.
    const std::string folded = FoldName(cells[i]);
    for (std::string_view name : kManifestColumns) {
      if (folded == name || OneEditApart(folded, name)) {
        error = "manifest header: unknown column '" + std::string(cells[i]) +
                "' (did you mean '" + std::string(name) + "'?)";
        return columns;
      }
    }
  }
  return columns;
}

std::optional<PageTask> ParseManifestLine(std::string_view line,
                                          int64_t line_number,
                                          const ManifestColumns& columns) {
  line = WithoutCarriageReturn(line);
  if (IsBlankOrComment(line)) return std::nullopt;
  const std::vector<std::string_view> cells = SplitCells(line);
  const auto cell = [&](size_t k) {
    return k < cells.size() ? cells[k] : std::string_view();
  };
  PageTask task;
  const std::string_view page = cell(columns.file);
  const std::string_view url = cell(columns.url);
  // Written only for a line that is wrong: most lines are not.
  const auto where = [line_number] {
    return "manifest line " + std::to_string(line_number);
  };
  if (page.empty() || !IsAbsoluteUrl(url)) {
    task.problem = where() + ": expected PAGE<TAB>URL with an absolute URL";
    return task;
  }
  if (columns.depth && !cell(*columns.depth).empty()) {
    const std::string_view text = cell(*columns.depth);
    int32_t depth = 0;
    const auto [end, failure] =
        std::from_chars(text.data(), text.data() + text.size(), depth);
    if (failure != std::errc() || end != text.data() + text.size()) {
      task.problem = where() + ": depth '" + std::string(text) +
                     "' is not a 32-bit integer";
      return task;
    }
    task.depth = depth;
  }
  if (columns.initial_domain && !cell(*columns.initial_domain).empty()) {
    task.initial_domain = std::string(cell(*columns.initial_domain));
  }
  if (columns.charset && !cell(*columns.charset).empty()) {
    task.code_page = CharsetCodePage(cell(*columns.charset));
    if (!task.code_page) {
      task.problem = where() + ": charset '" +
                     std::string(cell(*columns.charset)) +
                     "' is not utf-8, windows-1252 or auto";
      return task;
    }
  }
  task.page = std::string(page);
  task.url = std::string(url);
  return task;
}

std::string ManifestReader::ReadHeader() {
  std::string line;
  while (std::getline(in_, line)) {
    ++line_number_;
    if (IsBlankOrComment(WithoutCarriageReturn(line))) continue;
    std::string error;
    if (std::optional<ManifestColumns> columns =
            ParseManifestHeader(line, error)) {
      columns_ = *columns;
    } else {
      first_ = std::move(line);
    }
    return error;
  }
  return {};
}

std::optional<PageTask> ManifestReader::Next() {
  std::string line;
  for (;;) {
    int64_t number = line_number_;
    if (first_) {
      line = std::move(*first_);
      first_.reset();
    } else if (std::getline(in_, line)) {
      number = ++line_number_;
    } else {
      return std::nullopt;
    }
    std::optional<PageTask> task = ParseManifestLine(line, number, columns_);
    if (!task) continue;
    // "-" is standard input wherever the manifest is; an absolute name
    // needs no folder.
    if (!base_.empty() && task->problem.empty() && task->page != "-" &&
        task->page.front() != '/') {
      task->path = base_ + "/" + task->page;
    }
    return task;
  }
}

int64_t CountManifestPages(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  int64_t count = 0;
  bool first = true;
  while (std::getline(in, line)) {
    if (IsBlankOrComment(WithoutCarriageReturn(line))) continue;
    std::string ignored;
    if (!first || !ParseManifestHeader(line, ignored)) ++count;
    first = false;
  }
  return count;
}

namespace {

// ExtractPage with the extractor and link types of `worker`, which the
// calling thread keeps for its next pages.
PageReport ExtractPageOn(const PageTask& task, const ExtractOptions& options,
                         PageWorker& worker) {
  std::shared_ptr<PageOutput> output =
      task.output ? task.output
                  : std::make_shared<PageOutput>(nullptr, nullptr, 0);
  if (!task.problem.empty()) {
    PageReport report;
    report.output = output;
    report.err = "quenlaris: " + task.problem + "\n";
    return report;
  }
  auto state = std::make_shared<PageState>();
  // File names are bytes: the conversion keeps every one of them.
  state->page = platform::FileNameToUtf16(task.page);
  state->page_bytes = task.page;
  state->tsv_start = task.page;
  state->format = options.format;
  state->explain = options.links.explain;
  state->normalize = options.links.normalize;
  state->report_rel = options.links.report_rel;
  state->resources = options.resources;
  state->output = output.get();
  state->report.output = output;
  output->TakeBuffer();
  // The command's threads read page after page: each keeps its page
  // buffer for the next.
  platform::PageFile::KeepSpareOnThisThread(true);
  state->line_start = R"({"page":)";
  jsontext::AppendString(state->line_start, state->page);
  warc::Page* record_page = nullptr;
  if (task.record) {
    const warc::RecordInfo& record = std::visit(
        [](const auto& item) -> const warc::RecordInfo& { return item.record; },
        *task.record);
    record_page = std::get_if<warc::Page>(task.record.get());
    AppendRecordJson(
        state->line_start, record,
        record_page != nullptr ? record_page->truncated : std::string());
    state->page_bytes += ": record at offset " + std::to_string(record.offset);
    state->tsv_start += '\t';
    jsontext::AppendInt(state->tsv_start, record.offset);
  }
  state->line_start += R"(,"event":)";

  if (task.archive_error != 0) {
    AddErrorEvent(*state, task.archive_error, task.error_step,
                  task.error_description);
  } else if (const auto* failed =
                 task.record ? std::get_if<warc::Failed>(task.record.get())
                             : nullptr) {
    AddErrorEvent(*state, failed->error_number, kRecordReadStep,
                  failed->description);
  } else if (task.record && record_page == nullptr) {
    AddRecordSkipped(*state, std::get<warc::Skipped>(*task.record).reason);
  } else if (record_page != nullptr && !IsAbsoluteUrl(task.url)) {
    AddRecordSkipped(*state, kNoPageUrl);
  } else {
    if (record_page != nullptr) {
      state->report.bytes = record_page->body.size();
    } else if (options.progress) {
      std::error_code ignored;
      const auto size = std::filesystem::file_size(
          task.path.empty() ? task.page : task.path, ignored);
      if (!ignored) state->report.bytes = size;
    }
    try {
      RunPage(task, options, state, record_page, worker);
    } catch (const platform::RuntimeError& e) {
      AddFailure(*state, e);
    } catch (const std::exception& e) {
      AddFailure(*state, e.what());
    }
    if (state->done_count == 0 && state->error_count == 0 && !state->failed) {
      AddFailure(*state, "the run ended without reporting");
    }
  }
  state->report.skipped = state->skipped;
  state->report.ok = (state->done_count == 1 || state->skipped) &&
                     state->error_count == 0 && !state->failed;
  output->PageDone();
  state->output = nullptr;
  return std::move(state->report);
}

}  // namespace

PageReport ExtractPage(const PageTask& task, const ExtractOptions& options) {
  PageWorker worker(options);
  return ExtractPageOn(task, options, worker);
}

void WarnOfMissingUrlLibraries(std::FILE* err) {
  const std::string missing = detail::UrlNormalizer::MissingLibraries();
  if (missing.empty()) return;
  WriteErr(err, "quenlaris: warning: " + missing +
                    " cannot be loaded: with --normalize, links that are not "
                    "in normal form already get no \"url\"\n");
}

int RunExtract(const ExtractOptions& options, ManifestReader* manifest,
               std::FILE* out, std::FILE* err) {
  if (options.max_page_size) {
    platform::PageFile::SetSizeLimit(*options.max_page_size);
  }
  std::optional<int64_t> total = options.expected_pages;
  std::function<std::optional<PageTask>()> read_task;
  bool single_taken = false;
  std::optional<ArchiveReader> archives;
  if (!options.warc.empty()) {
    // The reader holds no body longer than the pages may be.
    archives.emplace(options.warc, platform::PageFile::SizeLimit());
    read_task = [&archives] { return archives->Next(); };
  } else if (manifest != nullptr) {
    read_task = [manifest] { return manifest->Next(); };
  } else {
    total = 1;
    read_task = [&]() -> std::optional<PageTask> {
      if (single_taken) return std::nullopt;
      single_taken = true;
      PageTask task;
      task.page = *options.page;
      task.url = options.url.value_or("");
      return task;
    };
  }
  // The index of the page whose turn it is to print; each page's output
  // streams while it holds the turn.
  std::atomic<uint64_t> turn{0};
  // Since when printed text waits in the stream's buffer (see
  // ShareStreamWait); 0 while none does.
  std::atomic<int64_t> stream_wait{0};
  // Set while a thread reads the manifest and may wait for it. Sequentially
  // consistent with the printing's check: a page printed during the wait is
  // either flushed by the reader before it waits or sees the flag.
  std::atomic<bool> reading_may_wait{false};
  uint64_t taken = 0;
  UniqueLines printed;
  const std::function<std::optional<PageTask>()> next =
      [&]() -> std::optional<PageTask> {
    if (OutputFailed()) return std::nullopt;  // nobody reads any more
    // Reading the manifest may wait (a pipe still being written): what the
    // ended pages printed goes out first, and what a page ends with while
    // this read waits goes out at once (see the printing below).
    const bool may_wait = manifest != nullptr && !manifest->Buffered();
    if (may_wait) {
      reading_may_wait.store(true);
      FlushOutput(out);
      stream_wait.store(0, std::memory_order_relaxed);
    }
    std::optional<PageTask> task = read_task();
    if (may_wait) reading_may_wait.store(false);
    if (task) {
      task->output = std::make_shared<PageOutput>(out, &turn, taken++);
      if (options.unique_run) task->output->PrintOnce(&printed);
      task->output->ShareStreamWait(&stream_wait);
    }
    return task;
  };

  std::optional<ExtractProgress> progress;
  if (options.progress) {
    progress.emplace(err, total, ::isatty(::fileno(err)) != 0);
  }

  bool all_ok = true;
  // The page's errors follow its output; the next page may stream from now
  // on.
  auto finish_page = [&](PageReport& report) {
    if (!report.err.empty()) {
      report.output->WriteHeld();
      FlushOutput(out);
      if (progress) progress->EndLine();
      WriteErr(err, report.err);
    }
    if (!report.ok) all_ok = false;
    if (progress) progress->Add(report);
    turn.fetch_add(1, std::memory_order_release);
  };

  const bool many_pages = manifest != nullptr || archives.has_value();
  if (options.jobs <= 1 || !many_pages) {
    // One page at a time on this thread: no hand-over between threads, and
    // one output that always has the turn, shared by the pages so that
    // small ones share their writes.
    std::atomic<uint64_t> always{0};
    auto output = std::make_shared<PageOutput>(out, &always, 0);
    output->BatchPages();
    PageWorker worker(options);
    if (options.unique_run) output->PrintOnce(&printed);
    while (!OutputFailed()) {
      // Reading the manifest may wait (a pipe still being written): what
      // the ended pages printed goes out first.
      if (manifest != nullptr && !manifest->Buffered()) {
        output->Flush();
      }
      std::optional<PageTask> task = read_task();
      if (!task) break;
      task->output = output;
      PageReport report = ExtractPageOn(*task, options, worker);
      finish_page(report);
    }
    output->WriteHeld();
    FlushOutput(out);
    if (progress) progress->Finish();
    return all_ok && !OutputFailed() ? 0 : 1;
  }

  // Enough pages ahead of the printer to keep every worker busy while a
  // slow page holds the output back, and no more: memory stays bounded.
  const size_t window = static_cast<size_t>(options.jobs) * 4;
  RunOrdered<PageTask, PageReport>(
      options.jobs, window, next,
      [&]() -> std::function<PageReport(PageTask&)> {
        // Each thread's own extractor and link types, for all its pages.
        auto worker = std::make_shared<PageWorker>(options);
        return [worker, &options](PageTask& task) {
          return ExtractPageOn(task, options, *worker);
        };
      },
      [&](PageReport& report, bool more) {
        report.output->WriteHeld();
        // The text of small pages waits in the stream's buffer for the
        // next pages to share its write, as with one job, at most about
        // kMaxDelay: until the next page printed, or the next event of the
        // page holding the turn, after that.
        if (!more && reading_may_wait.load()) {
          FlushOutput(out);
          stream_wait.store(0, std::memory_order_relaxed);
        } else if (!more) {
          const int64_t now =
              std::chrono::steady_clock::now().time_since_epoch().count();
          const int64_t since = stream_wait.load(std::memory_order_relaxed);
          if (since == 0) {
            stream_wait.store(now, std::memory_order_relaxed);
          } else if (now - since >=
                     std::chrono::steady_clock::duration(PageOutput::kMaxDelay)
                         .count()) {
            FlushOutput(out);
            stream_wait.store(0, std::memory_order_relaxed);
          }
        }
        finish_page(report);
      });
  FlushOutput(out);
  if (progress) progress->Finish();
  return all_ok && !OutputFailed() ? 0 : 1;
}

}  // namespace quenlaris::cli
