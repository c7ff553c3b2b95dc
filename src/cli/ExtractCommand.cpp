// extract: one CExtractLinks per page, its events formatted as they arrive
// straight into the page's output buffer. With one job the pages run on the
// calling thread and share one output; with more, on worker threads that
// run the component and write their page's output while it is the page's
// turn, while the calling thread writes what a page held back, its errors
// and the progress line, and passes the turn on.
#include "cli/ExtractCommand.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/OrderedRun.h"
#include "cli/Output.h"
#include "jsontext/JsonText.h"
#include "linkextract/CExtractLinks.h"
#include "linkextract/LinkTypes.h"
#include "platform/AsciiCase.h"
#include "platform/CodePage.h"
#include "platform/Collection.h"
#include "platform/MessageLoop.h"
#include "platform/Object.h"
#include "platform/PageFile.h"
#include "platform/RuntimeError.h"
#include "platform/Variant.h"
#include "startup/MStartAsync.h"
#include "urltext/MExtractLinks.h"

namespace quenlaris::cli {
namespace {

using platform::InvokeKind;
using platform::Variant;

// The state one page's sink writes into.
struct PageState {
  std::u16string page;  // the PAGE argument as given, for the "page" field
  std::string page_bytes;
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
  bool failed = false;  // a failure outside the events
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

// The crawler options' extra arguments of an event, from position `from`:
// url, rel, note and (with resources) kind, each written only when the
// component gave it.
void AppendExtrasJson(std::string& out, std::span<Variant> args, size_t from,
                      std::u16string& scratch) {
  static constexpr const char* kNames[] = {R"(,"url":)", R"(,"rel":)",
                                           R"(,"note":)", R"(,"kind":)"};
  for (size_t k = 0; k < 4 && from + k < args.size(); ++k) {
    if (args[from + k].IsEmpty()) continue;
    out += kNames[k];
    jsontext::AppendString(out, StringArg(args[from + k], scratch));
  }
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

// ,"nLinkLine":..,"nStartPos":..,"nEndPos":.. of a link event, whose
// arguments 3 to 5 are its line and positions (AddLinkToQueue and
// LinkRejected alike).
void AppendPositionsJson(std::string& out, std::span<Variant> args) {
  out += R"(,"nLinkLine":)";
  jsontext::AppendInt(out, args[3].ToLong());
  out += R"(,"nStartPos":)";
  jsontext::AppendInt(out, args[4].ToLong());
  out += R"(,"nEndPos":)";
  jsontext::AppendInt(out, args[5].ToLong());
}

// The tsv columns of the crawler options, in their documented order: the
// reason (or the note of a queued link), url, rel, kind (empty for a link
// type's link).
void AppendTsvExtras(const PageState& s, std::string& out,
                     const Variant& reason, std::span<Variant> args,
                     size_t from, std::u16string& scratch) {
  const auto arg = [&](size_t k) -> Variant {
    return from + k < args.size() ? args[from + k] : Variant();
  };
  if (s.explain)
    AppendTsvColumn(out, reason.IsEmpty() ? arg(2) : reason, scratch);
  if (s.normalize) AppendTsvColumn(out, arg(0), scratch);
  if (s.report_rel) AppendTsvColumn(out, arg(1), scratch);
  if (s.resources) AppendTsvColumn(out, arg(3), scratch);
}

// The event sink of one extraction: formats AddLinkToQueue, Error and Done
// straight into the page's output buffer.
class ExtractEvents : public platform::Object {
 public:
  std::u16string_view ClassName() const override { return u"ExtractEvents"; }

  Variant Invoke(std::u16string_view name, InvokeKind kind,
                 std::span<Variant> args) override {
    PageState& s = *state_;
    if (platform::NamesEqual(name, u"AddLinkToQueue") && args.size() >= 7) {
      ++s.report.links;
      std::string& out = s.output->Buffer();
      std::u16string scratch;
      if (s.format == OutputFormat::kJsonl) {
        out += s.line_start;
        out += R"("AddLinkToQueue","sURL":)";
        jsontext::AppendString(out, StringArg(args[0], scratch));
        out += R"(,"nDepth":)";
        jsontext::AppendInt(out, args[1].ToLong());
        out += R"(,"sParentURL":)";
        jsontext::AppendString(out, StringArg(args[2], scratch));
        AppendPositionsJson(out, args);
        out += R"(,"sOrigValue":)";
        jsontext::AppendString(out, StringArg(args[6], scratch));
        if (args.size() > 7) AppendExtrasJson(out, args, 7, scratch);
        out += "}\n";
      } else {
        out += s.page_bytes;
        out += '\t';
        jsontext::AppendUtf8(out, StringArg(args[0], scratch));
        for (size_t i : {1u, 3u, 4u, 5u}) {
          out += '\t';
          jsontext::AppendInt(out, args[i].ToLong());
        }
        if (s.explain || s.normalize || s.report_rel || s.resources) {
          AppendTsvExtras(s, out, Variant(), args, 7, scratch);
        }
        out += '\n';
      }
      s.output->MaybeFlush();
      return {};
    }
    if (platform::NamesEqual(name, u"LinkRejected") && args.size() >= 6) {
      std::string& out = s.output->Buffer();
      std::u16string scratch;
      if (s.format == OutputFormat::kJsonl) {
        out += s.line_start;
        out += R"("LinkRejected","reason":)";
        jsontext::AppendString(out, StringArg(args[0], scratch));
        out += R"(,"sOrigValue":)";
        jsontext::AppendString(out, StringArg(args[1], scratch));
        if (!args[2].IsEmpty()) {
          out += R"(,"sURL":)";
          jsontext::AppendString(out, StringArg(args[2], scratch));
        }
        AppendPositionsJson(out, args);
        AppendExtrasJson(out, args, 6, scratch);
        out += "}\n";
      } else {
        // The line of a link, with no depth: it was not queued.
        out += s.page_bytes;
        AppendTsvColumn(out, args[2], scratch);
        out += '\t';
        for (size_t i : {3u, 4u, 5u}) {
          out += '\t';
          jsontext::AppendInt(out, args[i].ToLong());
        }
        AppendTsvExtras(s, out, args[0], args, 6, scratch);
        out += '\n';
      }
      s.output->MaybeFlush();
      return {};
    }
    if (platform::NamesEqual(name, u"Error") && args.size() >= 2) {
      ++s.error_count;
      const int32_t number = args[0].ToLong();
      const int32_t step = args[1].ToLong();
      if (s.format == OutputFormat::kJsonl) {
        std::string& out = s.output->Buffer();
        out += s.line_start;
        out += R"("Error","ErrorNumber":)";
        jsontext::AppendInt(out, number);
        out += R"(,"ErrorLine":)";
        jsontext::AppendInt(out, step);
        out += "}\n";
      } else {
        s.report.err += "quenlaris: " + s.page_bytes + ": error " +
                        std::to_string(number) + " at step " +
                        std::to_string(step) + ": " +
                        platform::DescribeError(number) + "\n";
      }
      return {};
    }
    if (platform::NamesEqual(name, u"Done") && args.size() >= 2) {
      ++s.done_count;
      if (s.format == OutputFormat::kJsonl) {
        std::string& out = s.output->Buffer();
        out += s.line_start;
        out += args[1].ToBoolean() != 0 ? R"("Done","IsUnix":true)"
                                        : R"("Done","IsUnix":false)";
        if (args.size() > 2 && !args[2].IsEmpty()) {
          std::u16string scratch;
          out += R"(,"robots":)";
          jsontext::AppendString(out, StringArg(args[2], scratch));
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
  explicit ExtractEvents(std::shared_ptr<PageState> state)
      : state_(std::move(state)) {}
  ~ExtractEvents() override = default;

 private:
  std::shared_ptr<PageState> state_;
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

void RunPage(const PageTask& task, const ExtractOptions& options,
             const std::shared_ptr<PageState>& state) {
  const std::u16string url = platform::Utf8ToUtf16(task.url);
  // The page's own host, port kept, is its domain unless the caller fixes
  // one; the starting domain is the page's domain unless given.
  const std::u16string domain = options.domain
                                    ? platform::Utf8ToUtf16(*options.domain)
                                    : MExtractLinks::GetHost(url, false);
  const std::u16string initial_domain =
      options.initial_domain ? platform::Utf8ToUtf16(*options.initial_domain)
                             : domain;

  auto& loop = platform::MessageLoop::Current();
  loop.SetUncaughtHandler([state](std::exception_ptr failure) {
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

  auto extractor = platform::MakeRef<CExtractLinks>();
  extractor->PutProperty(u"PageCodePage", Variant(options.code_page));
  extractor->SetOptions(options.links);
  if (options.resources) {
    extractor->PutProperty(u"Resources", Variant::FromBool(true));
  }

  auto link_types = platform::MakeRef<platform::Collection>();
  for (const auto& spec : options.link_types) {
    auto link_type = platform::MakeRef<LinkTypes>();
    link_type->set_sTag(platform::Utf8ToUtf16(spec.tag));
    link_type->set_sAttribute(platform::Utf8ToUtf16(spec.attribute));
    link_types->Add(Variant(link_type));
  }

  platform::EventSource* events = extractor->Events();
  const uint32_t cookie =
      events->Connect(platform::MakeRef<ExtractEvents>(state));

  auto flag = [](bool value) { return Variant::FromBool(value); };
  // "-" is standard input; every other name goes to the system as the
  // bytes it was given.
  std::vector<Variant> args{
      Variant(task.page == "-" ? std::u16string(u"/dev/stdin") : state->page),
      Variant(url),
      Variant(link_types),
      flag(options.strip_bookmarks),
      flag(options.strip_args),
      flag(options.include_ftp),
      Variant(options.depth),
      Variant(options.ext_depth),
      Variant(domain),
      Variant(initial_domain),
      flag(options.ignore_domain_prefix),
      flag(options.spider_ext_domains),
      flag(options.limit_depth),
  };
  extractor->CallMethod(u"Extract", args);
  // Re-entrant: the run and its events happen inside the loop, on the tick
  // of this thread's start queue.
  loop.RunUntilIdle();
  events->Disconnect(cookie);
  loop.SetUncaughtHandler(nullptr);
}

// The progress line on standard error: pages, megabytes, links per second.
class ProgressBar {
 public:
  ProgressBar(std::FILE* err, std::optional<int64_t> total)
      : err_(err), total_(total), start_(Clock::now()) {}

  void Add(const PageReport& report) {
    ++pages_;
    bytes_ += report.bytes;
    links_ += report.links;
    const auto now = Clock::now();
    if (now - last_draw_ >= std::chrono::milliseconds(100)) {
      last_draw_ = now;
      Draw(now);
    }
  }

  void Finish() {
    Draw(Clock::now());
    EndLine();
  }

  // Ends the progress line so that other text on standard error starts on
  // a line of its own; the next draw starts a new progress line.
  void EndLine() {
    if (!drawn_) return;
    std::fputc('\n', err_);
    std::fflush(err_);
    drawn_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Draw(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(links_) / seconds : 0;
    const double megabytes = static_cast<double>(bytes_) / (1024.0 * 1024.0);
    std::string bar;
    if (total_ && *total_ > 0) {
      constexpr int kWidth = 24;
      const int filled = static_cast<int>(
          kWidth * std::min<int64_t>(pages_, *total_) / *total_);
      bar = "[" + std::string(static_cast<size_t>(filled), '#') +
            std::string(static_cast<size_t>(kWidth - filled), '.') + "] " +
            std::to_string(pages_) + "/" + std::to_string(*total_);
    } else {
      bar = std::to_string(pages_);
    }
    std::fprintf(err_, "\r%s pages  %.1f MiB  %.0f links/s   ", bar.c_str(),
                 megabytes, rate);
    std::fflush(err_);
    drawn_ = true;
  }

  std::FILE* err_;
  std::optional<int64_t> total_;
  Clock::time_point start_;
  Clock::time_point last_draw_{};
  int64_t pages_ = 0;
  uint64_t bytes_ = 0;
  int64_t links_ = 0;
  bool drawn_ = false;  // the cursor stands at the end of a progress line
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

void PageOutput::WriteHeld() {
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
  const MExtractLinks::URLParts parts =
      MExtractLinks::ParseURL(platform::Utf8ToUtf16(url));
  std::u16string scheme = parts.sScheme;
  platform::LowerAsciiInPlace(scheme);
  if (scheme != u"http" && scheme != u"https" && scheme != u"ftp") {
    return false;
  }
  // The host: the net location without user information and port.
  std::u16string_view host = parts.sNetLoc;
  const size_t at = host.rfind(u'@');
  if (at != std::u16string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() != u'[') {
    host = host.substr(0, host.find(u':'));
  }
  return !host.empty();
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

std::optional<PageTask> ParseManifestLine(std::string_view line,
                                          int64_t line_number) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos ||
      line.front() == '#') {
    return std::nullopt;
  }
  const size_t tab = line.find('\t');
  PageTask task;
  if (tab != std::string_view::npos && tab != 0) {
    // A URL holds no tab: any columns after it are the manifest's own.
    const std::string_view url =
        line.substr(tab + 1).substr(0, line.substr(tab + 1).find('\t'));
    if (IsAbsoluteUrl(url)) {
      task.page = std::string(line.substr(0, tab));
      task.url = std::string(url);
      return task;
    }
  }
  task.problem = "manifest line " + std::to_string(line_number) +
                 ": expected PAGE<TAB>URL with an absolute URL";
  return task;
}

PageReport ExtractPage(const PageTask& task, const ExtractOptions& options) {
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
  state->line_start += R"(,"event":)";
  if (options.progress) {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(task.page, ignored);
    if (!ignored) state->report.bytes = size;
  }
  try {
    RunPage(task, options, state);
  } catch (const platform::RuntimeError& e) {
    AddFailure(*state, e);
  } catch (const std::exception& e) {
    AddFailure(*state, e.what());
  }
  if (state->done_count == 0 && state->error_count == 0 && !state->failed) {
    AddFailure(*state, "the run ended without reporting");
  }
  state->report.ok =
      state->done_count == 1 && state->error_count == 0 && !state->failed;
  output->PageDone();
  state->output = nullptr;
  return std::move(state->report);
}

int RunExtract(const ExtractOptions& options, std::istream* manifest,
               std::FILE* out, std::FILE* err) {
  if (options.max_page_size) {
    platform::PageFile::SetSizeLimit(*options.max_page_size);
  }
  std::optional<int64_t> total = options.expected_pages;
  std::function<std::optional<PageTask>()> read_task;
  bool single_taken = false;
  int64_t line_number = 0;
  if (manifest != nullptr) {
    read_task = [&]() -> std::optional<PageTask> {
      std::string line;
      while (std::getline(*manifest, line)) {
        ++line_number;
        if (auto task = ParseManifestLine(line, line_number)) return task;
      }
      return std::nullopt;
    };
  } else {
    total = 1;
    read_task = [&]() -> std::optional<PageTask> {
      if (single_taken) return std::nullopt;
      single_taken = true;
      return PageTask{*options.page, options.url.value_or(""), "", nullptr};
    };
  }
  // The index of the page whose turn it is to print; each page's output
  // streams while it holds the turn.
  std::atomic<uint64_t> turn{0};
  uint64_t taken = 0;
  const std::function<std::optional<PageTask>()> next =
      [&]() -> std::optional<PageTask> {
    if (OutputFailed()) return std::nullopt;  // nobody reads any more
    std::optional<PageTask> task = read_task();
    if (task) task->output = std::make_shared<PageOutput>(out, &turn, taken++);
    return task;
  };

  std::optional<ProgressBar> progress;
  if (options.progress) progress.emplace(err, total);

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

  if (options.jobs <= 1 || manifest == nullptr) {
    // One page at a time on this thread: no hand-over between threads, and
    // one output that always has the turn, shared by the pages so that
    // small ones share their writes.
    std::atomic<uint64_t> always{0};
    auto output = std::make_shared<PageOutput>(out, &always, 0);
    output->BatchPages();
    while (!OutputFailed()) {
      // Reading the manifest may wait (a pipe still being written): what
      // the ended pages printed goes out first.
      if (manifest != nullptr && manifest->rdbuf()->in_avail() <= 0) {
        output->Flush();
      }
      std::optional<PageTask> task = read_task();
      if (!task) break;
      task->output = output;
      PageReport report = ExtractPage(*task, options);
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
      [&](PageTask& task) { return ExtractPage(task, options); },
      [&](PageReport& report) {
        report.output->WriteHeld();
        FlushOutput(out);
        finish_page(report);
      });
  if (progress) progress->Finish();
  return all_ok && !OutputFailed() ? 0 : 1;
}

}  // namespace quenlaris::cli
