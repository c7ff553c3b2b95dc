// The C interface (quenlaris.h) over CExtractLinks and CAsyncDnsClient:
// plain structs and UTF-8 in and out, every failure a status and a message.
// Nothing thrown inside may leave a function here: each entry point catches
// everything and turns it into a status.
#include "quenlaris/quenlaris.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <quenlaris/dns/CAsyncDnsClient.h>
#include <quenlaris/dns/DnsEvents.h>
#include <quenlaris/dns/Resolver.h>
#include <quenlaris/linkextract/CExtractLinks.h>
#include <quenlaris/linkextract/LinkEvents.h>
#include <quenlaris/linkextract/LinkTypes.h>
#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/Collection.h>
#include <quenlaris/platform/MessageLoop.h>
#include <quenlaris/platform/Object.h>
#include <quenlaris/platform/PageFile.h>
#include <quenlaris/platform/RuntimeError.h>
#include <quenlaris/platform/Variant.h>
#include <quenlaris/startup/MStartAsync.h>
#include <quenlaris/urltext/MExtractLinks.h>
#include "dns/LookupBatch.h"
#include "jsontext/JsonText.h"

namespace quenlaris::capi {
namespace {

using platform::Variant;
namespace AddLink = LinkEvents::AddLinkToQueue;
namespace Rejected = LinkEvents::LinkRejected;

// Each thread keeps its own last failure message. Fail overwrites it and quenlaris_last_error
// returns a pointer into it, which stays valid until the thread's next failure replaces the text.
// Successful calls leave the previous message as it was.
thread_local std::string t_last_error;
// As the command line's lookup: DNS query identifiers are 16 bits, and far
// fewer lookups out than that keeps a fresh identifier quick to find.
constexpr int32_t kMaxLookupConcurrency = 16384;

// Pages being run on this thread: a call that runs the thread's loop for
// other work is refused while one is, as its events would come from
// inside that work.
thread_local int t_pages_running = 0;

// Stores the message for quenlaris_last_error and hands the status back unchanged, so an entry
// point can record and return a failure in one statement.
quenlaris_status Fail(quenlaris_status status, std::string message) {
  t_last_error = std::move(message);
  return status;
}

// The status of the failure being handled, for the catch-all of an entry
// point.
quenlaris_status FailCurrent() {
  // Rethrows the exception now being handled so the catch clauses below can sort it. It must
  // therefore be called only from inside a catch block. The clauses are tried in order, so the
  // specific kinds are matched before the generic std::exception and catch-all clauses.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return Fail(QUENLARIS_OUT_OF_MEMORY, "out of memory");
  } catch (const platform::RuntimeError& e) {
    // A RuntimeError carrying the platform's out-of-memory number gets the same status and text as
    // std::bad_alloc. A caller then sees one out-of-memory status whichever way the shortage was
    // raised.
    if (e.number() == platform::kErrOutOfMemory) {
      return Fail(QUENLARIS_OUT_OF_MEMORY, "out of memory");
    }
    // The message joins the runtime error's number and description, for example number 5 gives
    // "error 5: " followed by its description.
    return Fail(QUENLARIS_INTERNAL_ERROR,
                "error " + std::to_string(e.number()) + ": " + e.description());
  } catch (const std::exception& e) {
    return Fail(QUENLARIS_INTERNAL_ERROR, e.what());
  } catch (...) {
    return Fail(QUENLARIS_INTERNAL_ERROR, "unknown failure");
  }
}

// The text of a string argument, without a copy when it holds a string.
std::u16string_view StringArg(const Variant& value, std::u16string& scratch) {
  // A string Variant is viewed in place. Any other kind is converted into `scratch` and the view
  // points there, so the view lasts only until `scratch` is assigned again.
  if (value.type() == platform::VariantType::kString) return value.string();
  scratch = value.ToString();
  return scratch;
}

// The links of one page as the events report them: their strings appended
// to one buffer (each followed by a NUL), so a page's links cost one growing
// allocation rather than one per string. The strings' places are offsets
// until the page is done, when Finish points them into the buffer.
class LinkCollector {
 public:
  // One link's strings: offsets of url, original, normalized, rel, kind,
  // reason, note, rule into the text.
  static constexpr size_t kFields = 8;

  // Empties the text, links and offsets but keeps their storage, so the single-link collector
  // reused for every callback does not reallocate per event.
  void Clear() {
    text_.clear();
    links_.clear();
    offsets_.clear();
  }

  // Appends the link of an AddLinkToQueue or LinkRejected event.
  void Add(bool queued, std::span<Variant> args) {
    // The link record starts zeroed, so numeric fields an event does not carry (depth for a
    // rejected link) stay 0.
    quenlaris_link link{};
    std::array<Span, kFields> at{};
    // Records the string's offset before appending, appends its UTF-8, takes the growth as its
    // size, then adds a NUL that the size does not count. Example: with text_ "ab\0" (3 bytes),
    // putting "xyz" gives offset 3, size 3, and text_ "ab\0xyz\0". A missing or empty value gives
    // size 0 at a lone NUL. Offsets are kept rather than pointers because text_ may move as it
    // grows.
    const auto put = [&](size_t field, const Variant* value) {
      at[field].offset = text_.size();
      if (value != nullptr && !value->IsEmpty()) {
        jsontext::AppendUtf8(text_, StringArg(*value, scratch_));
      }
      at[field].size = text_.size() - at[field].offset;
      text_ += '\0';
    };
    // A position past the end of the event's arguments yields null, and put then stores an empty
    // string instead of reading beyond the span.
    const auto arg = [&](size_t position) -> const Variant* {
      return position < args.size() ? &args[position] : nullptr;
    };
    // A queued link has no reason or rule, but fields 5 and 7 are still put as empty strings, so
    // every link has all eight offsets and each of its strings ends at a NUL.
    if (queued) {
      link.event = QUENLARIS_LINK_QUEUED;
      put(0, arg(AddLink::sURL));
      put(1, arg(AddLink::sOrigValue));
      put(2, arg(AddLink::url));
      put(3, arg(AddLink::rel));
      put(4, arg(AddLink::kind));
      put(5, nullptr);
      put(6, arg(AddLink::note));
      put(7, nullptr);
      // Only the queued event carries a depth. A rejected link keeps the zero it was initialised
      // with.
      link.depth = args[AddLink::nDepth].ToLong();
      link.line = args[AddLink::nLinkLine].ToLong();
      link.start = args[AddLink::nStartPos].ToLong();
      link.end = args[AddLink::nEndPos].ToLong();
    } else {
      link.event = QUENLARIS_LINK_REJECTED;
      put(0, arg(Rejected::sURL));
      put(1, arg(Rejected::sOrigValue));
      put(2, arg(Rejected::url));
      put(3, arg(Rejected::rel));
      put(4, arg(Rejected::kind));
      put(5, arg(Rejected::reason));
      put(6, arg(Rejected::note));
      put(7, arg(Rejected::rule));
      link.line = args[Rejected::nLinkLine].ToLong();
      link.start = args[Rejected::nStartPos].ToLong();
      link.end = args[Rejected::nEndPos].ToLong();
    }
    // links_ and offsets_ grow in step: entry i of offsets_ belongs to links_[i], which Finish
    // relies on.
    links_.push_back(link);
    offsets_.push_back(at);
  }

  // The strings of every link pointed into the text, which grows no more.
  void Finish() {
    // Turns every stored offset into a pointer plus size. It must run after the last Add of the
    // page, because any later append may move text_'s buffer and leave the pointers dangling.
    for (size_t i = 0; i < links_.size(); ++i) {
      // The field order here matches the indices put uses: url 0, original 1, normalized 2, rel 3,
      // kind 4, reason 5, note 6, rule 7.
      quenlaris_string* fields[kFields] = {
          &links_[i].url,  &links_[i].original, &links_[i].normalized,
          &links_[i].rel,  &links_[i].kind,     &links_[i].reason,
          &links_[i].note, &links_[i].rule};
      for (size_t k = 0; k < kFields; ++k) {
        *fields[k] = {text_.data() + offsets_[i][k].offset,
                      offsets_[i][k].size};
      }
    }
  }

  // The string pointers in these records are usable only after Finish and only while the collector
  // lives unchanged.
  [[nodiscard]] const std::vector<quenlaris_link>& links() const {
    return links_;
  }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  // A string's place in text_: its first byte's offset and its length without the terminating NUL.
  struct Span {
    size_t offset = 0;
    size_t size = 0;
  };
  // Every string of every link, each followed by a NUL.
  std::string text_;
  std::vector<quenlaris_link> links_;
  std::vector<std::array<Span, kFields>> offsets_;
  // Conversion buffer for non-string arguments, reused by every Add call.
  std::u16string scratch_;
};

// How the run of one page ended, with the strings the outcome points to.
struct Outcome {
  // Set by the Done event. A run that never raises Done is reported by RunPage as a page error.
  bool done = false;
  bool is_unix = false;
  std::string robots;
  int32_t error_number = 0;
  int32_t error_step = 0;
  std::string error_text;
  // Counts the Error events. error_number, error_step and error_text hold only the most recent
  // one.
  size_t error_count = 0;

  // Builds a view whose strings point into robots and error_text; c_str keeps them NUL-terminated.
  // The view is valid only while this Outcome lives unchanged, which is why quenlaris_result and
  // the extractor each keep the Outcome their view points into.
  [[nodiscard]] quenlaris_outcome View() const {
    return {done,         is_unix,    {robots.c_str(), robots.size()},
            error_number, error_step, {error_text.c_str(), error_text.size()},
            error_count};
  }
};

// Where the events of one page go: into a collector, or to the caller's
// callback one by one.
struct PageTarget {
  // When collector is non-null the events go into it; otherwise callback is called once per link
  // with context.
  LinkCollector* collector = nullptr;
  quenlaris_link_callback callback = nullptr;
  void* context = nullptr;
  Outcome outcome;
};

// The event sink of an extractor: hands each event to the page being run.
class ExtractorSink : public platform::Object {
 public:
  std::u16string_view ClassName() const override { return u"ExtractorSink"; }

  // The target is set only while a page runs, by PageScope, and is null between pages.
  void SetTarget(PageTarget* target) { target_ = target; }

  // With no page running, every event falls through to Object::Invoke as one this sink does not
  // take.
  Variant Invoke(std::u16string_view name, platform::InvokeKind kind,
                 std::span<Variant> args) override {
    if (target_ == nullptr) return Object::Invoke(name, kind, args);
    PageTarget& t = *target_;
    // AddLinkToQueue is taken only with at least its base argument count, and LinkRejected only
    // when its arguments reach nEndPos. Shorter events fall through to the base Invoke.
    const bool queued =
        platform::EqualsIgnoreAsciiCase(name, u"AddLinkToQueue") &&
        args.size() >= AddLink::kBaseCount;
    // The `!queued` test skips the second name comparison once the first has matched.
    const bool rejected =
        !queued && platform::EqualsIgnoreAsciiCase(name, u"LinkRejected") &&
        args.size() > Rejected::nEndPos;
    if (queued || rejected) {
      if (t.collector != nullptr) {
        t.collector->Add(queued, args);
      } else {
        // In the callback mode single_ holds just this link, finished at once. The record handed
        // to the callback therefore points into single_ and is valid only during the callback,
        // because the next event clears it.
        single_.Clear();
        single_.Add(queued, args);
        single_.Finish();
        t.callback(t.context, &single_.links().front());
      }
      return {};
    }
    if (platform::EqualsIgnoreAsciiCase(name, u"Error") &&
        args.size() >= LinkEvents::Error::kBaseCount) {
      namespace Arg = LinkEvents::Error;
      // Each Error event is counted and overwrites the previous error's number, step and text.
      ++t.outcome.error_count;
      t.outcome.error_number = args[Arg::ErrorNumber].ToLong();
      // The Error event's ErrorLine argument is what the outcome reports as the step.
      t.outcome.error_step = args[Arg::ErrorLine].ToLong();
      // A non-empty string description is used as given. Otherwise the text is the platform's
      // standard description of the error number.
      if (args.size() > Arg::description && args[Arg::description].IsString() &&
          !args[Arg::description].string().empty()) {
        t.outcome.error_text =
            platform::Utf16ToUtf8(args[Arg::description].string());
      } else {
        t.outcome.error_text = platform::DescribeError(t.outcome.error_number);
      }
      return {};
    }
    if (platform::EqualsIgnoreAsciiCase(name, u"Done") &&
        args.size() >= LinkEvents::Done::kBaseCount) {
      namespace Arg = LinkEvents::Done;
      t.outcome.done = true;
      // Any non-zero boolean counts as true.
      t.outcome.is_unix = args[Arg::IsUnix].ToBoolean() != 0;
      // robots stays empty when the event omits it or passes an empty value.
      if (args.size() > Arg::robots && !args[Arg::robots].IsEmpty()) {
        t.outcome.robots = platform::Utf16ToUtf8(args[Arg::robots].ToString());
      }
      return {};
    }
    // Events other than the four this sink takes are handed to Object::Invoke.
    return Object::Invoke(name, kind, args);
  }

 protected:
  // The constructor is protected and MakeRef is a friend, so a sink can only be made through
  // MakeRef and is held through counted references.
  template <class T, class... Args>
  friend platform::Ref<T> platform::MakeRef(Args&&... args);
  ExtractorSink() = default;
  ~ExtractorSink() override = default;

 private:
  PageTarget* target_ = nullptr;
  LinkCollector single_;  // the one link handed to a callback
};

}  // namespace
}  // namespace quenlaris::capi

using quenlaris::capi::ExtractorSink;
using quenlaris::capi::Fail;
using quenlaris::capi::FailCurrent;
using quenlaris::capi::LinkCollector;
using quenlaris::capi::Outcome;
using quenlaris::capi::PageTarget;

// The handle a C caller holds. It is created by quenlaris_extractor_new and is usable only on the
// thread that created it.
struct quenlaris_extractor {
  // The creating thread, which CheckUse compares with the calling thread on every use.
  std::thread::id owner;
  // True while a page runs (see PageScope). A call reaching the extractor from its own callback is
  // refused with QUENLARIS_BUSY.
  bool busy = false;
  quenlaris::platform::Ref<quenlaris::CExtractLinks> object;
  quenlaris::platform::Ref<quenlaris::platform::Collection> link_types;
  quenlaris::platform::Ref<ExtractorSink> sink;
  // The connection identifier returned by Connect, passed to Disconnect when the extractor is
  // freed.
  uint32_t cookie = 0;
  int32_t depth = 1;
  int32_t ext_depth = 0;
  // When absent, each page's host, with its port, is used as the domain.
  std::optional<std::u16string> domain;
  std::optional<std::u16string> initial_domain;
  bool ignore_domain_prefix = false;
  bool spider_ext_domains = false;
  bool limit_depth = false;
  bool strip_bookmarks = false;
  bool strip_args = false;
  bool include_ftp = false;
  // The outcome of the last quenlaris_extract_each, which its strings
  // point into.
  Outcome last_outcome;
};

// The result of quenlaris_extract. view points into outcome, so it is built only after outcome has
// been moved into place.
struct quenlaris_result {
  LinkCollector links;
  Outcome outcome;
  quenlaris_outcome view{};
};

namespace quenlaris::capi {
namespace {

// Catches what a task of the thread's loop lets escape during one call, as
// a message in `failure`; the handler goes when the call ends, however it
// ends, since it refers to the call's own string.
class UncaughtFailureScope {
 public:
  // The handler captures `failure` by reference. It must therefore be removed before that string
  // dies, which the destructor does; callers declare the string before the scope so it outlives
  // it. Each escaping exception overwrites the message, so only the last is kept.
  explicit UncaughtFailureScope(std::string& failure)
      : loop_(platform::MessageLoop::Current()) {
    loop_.SetUncaughtHandler([&failure](const std::exception_ptr& error) {
      try {
        std::rethrow_exception(error);
      } catch (const platform::RuntimeError& e) {
        failure =
            "error " + std::to_string(e.number()) + ": " + e.description();
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown failure";
      }
    });
  }
  // When the call ends, however it ends, the loop is left with no uncaught handler.
  ~UncaughtFailureScope() { loop_.SetUncaughtHandler(nullptr); }
  UncaughtFailureScope(const UncaughtFailureScope&) = delete;
  UncaughtFailureScope& operator=(const UncaughtFailureScope&) = delete;

 private:
  platform::MessageLoop& loop_;
};

// Restores the thread's start-failure handler when the page is done.
class StartFailureScope {
 public:
  // Installs the page's handler and keeps the one it replaces. The destructor puts that one back,
  // so scopes nest.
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

// Marks the extractor busy for one page and hands its events to `target`
// until the page is done.
class PageScope {
 public:
  // Raises t_pages_running so quenlaris_lookup_many refuses to run while a page is running. The
  // destructor undoes the three steps in reverse order, even when Extract throws.
  PageScope(quenlaris_extractor& extractor, PageTarget& target)
      : extractor_(extractor) {
    extractor_.busy = true;
    extractor_.sink->SetTarget(&target);
    ++t_pages_running;
  }
  ~PageScope() {
    --t_pages_running;
    extractor_.sink->SetTarget(nullptr);
    extractor_.busy = false;
  }
  PageScope(const PageScope&) = delete;
  PageScope& operator=(const PageScope&) = delete;

 private:
  quenlaris_extractor& extractor_;
};

// The checks every use of an extractor begins with.
quenlaris_status CheckUse(const quenlaris_extractor* extractor) {
  // The checks run in this order: null handle, then owning thread, then busy. A busy flag is
  // therefore judged only on the thread that owns it.
  if (extractor == nullptr) {
    return Fail(QUENLARIS_INVALID_ARGUMENT, "extractor is NULL");
  }
  if (extractor->owner != std::this_thread::get_id()) {
    return Fail(QUENLARIS_WRONG_THREAD,
                "the extractor belongs to another thread");
  }
  if (extractor->busy) {
    return Fail(QUENLARIS_BUSY,
                "the extractor is running a page: called from its callback");
  }
  return QUENLARIS_OK;
}

// The page's source and URL, checked.
quenlaris_status ReadPage(const quenlaris_page* page,
                          std::optional<PageSource>& source,
                          std::u16string& url) {
  // Exactly one of path and bytes may be given. With neither, and a size of 0, the page is empty
  // text in memory.
  if (page == nullptr) return Fail(QUENLARIS_INVALID_ARGUMENT, "page is NULL");
  if (page->url == nullptr) {
    return Fail(QUENLARIS_INVALID_ARGUMENT, "page url is NULL");
  }
  // The URL is read as url_size bytes rather than up to a NUL.
  url = platform::Utf8ToUtf16(std::string_view(page->url, page->url_size));
  if (!MExtractLinks::IsAbsoluteWebUrl(url)) {
    return Fail(QUENLARIS_INVALID_ARGUMENT,
                "page url is not an absolute http, https or ftp URL with a "
                "host");
  }
  if (page->path != nullptr && page->bytes != nullptr) {
    return Fail(QUENLARIS_INVALID_ARGUMENT,
                "page has both a path and bytes: give one");
  }
  if (page->path != nullptr) {
    // The path is a NUL-terminated string, and an empty one is refused.
    if (*page->path == '\0') {
      return Fail(QUENLARIS_INVALID_ARGUMENT, "page path is empty");
    }
    // File names are bytes: the conversion keeps every one of them.
    source.emplace(PageSource::File(platform::FileNameToUtf16(page->path)));
  } else {
    if (page->bytes == nullptr && page->size != 0) {
      return Fail(QUENLARIS_INVALID_ARGUMENT,
                  "page bytes are NULL with a non-zero size");
    }
    // The run owns its page: the caller's bytes are copied once.
    std::string bytes;
    // With size 0 nothing is read, so bytes may be NULL.
    if (page->size != 0) {
      bytes.assign(static_cast<const char*>(page->bytes), page->size);
    }
    source.emplace(
        PageSource::Memory(platform::PageBuffer::Adopt(std::move(bytes))));
  }
  // The transport charset wraps whichever source was built, file or memory.
  if (page->transport_charset != nullptr) {
    source.emplace(std::move(*source).WithTransportCharset(
        std::string(page->transport_charset)));
  }
  return QUENLARIS_OK;
}

// Runs one page on the calling thread's loop until it is done.
quenlaris_status RunPage(quenlaris_extractor& extractor,
                         const quenlaris_page* page, PageTarget& target) {
  std::optional<PageSource> source;
  std::u16string url;
  if (const quenlaris_status status = ReadPage(page, source, url);
      status != QUENLARIS_OK) {
    return status;
  }
  const std::u16string domain =
      extractor.domain ? *extractor.domain : MExtractLinks::GetHost(url, false);
  const std::u16string initial =
      extractor.initial_domain ? *extractor.initial_domain : domain;

  // Gathers failures that escape the loop's tasks and failures that Start reports. It is declared
  // before both scopes so it outlives their handlers.
  std::string failure;
  const UncaughtFailureScope uncaught_scope(failure);
  StartFailureScope failure_scope([&failure](const platform::RuntimeError& e) {
    failure = "error " + std::to_string(e.number()) + ": " + e.description();
  });
  {
    // The inner block ends the PageScope before the outcome is judged, so the extractor is no
    // longer busy and the sink is detached on every return path.
    PageScope scope(extractor, target);
    using platform::Boolean;
    // The source and the URL are moved into the run and are not used afterwards.
    extractor.object->Extract(
        std::move(*source), std::move(url), Variant(extractor.link_types),
        Boolean(extractor.strip_bookmarks), Boolean(extractor.strip_args),
        Boolean(extractor.include_ftp), extractor.depth, extractor.ext_depth,
        domain, initial, Boolean(extractor.ignore_domain_prefix),
        Boolean(extractor.spider_ext_domains), Boolean(extractor.limit_depth));
    // Re-entrant: the run and its events happen inside the loop, on the
    // tick of this thread's start queue.
    platform::MessageLoop::Current().RunUntilIdle();
  }
  // A failure caught from the loop or from a Start outweighs the page's own outcome.
  if (!failure.empty()) return Fail(QUENLARIS_INTERNAL_ERROR, failure);
  // A run that raised an Error event, or never reached Done, is a page error carrying the last
  // error. For example, number 6 at step 2 gives "error 6 at step 2: " plus its text. Without Done
  // and without errors the message is "error 0 at step 0: ".
  if (!target.outcome.done || target.outcome.error_count != 0) {
    return Fail(QUENLARIS_PAGE_ERROR,
                "error " + std::to_string(target.outcome.error_number) +
                    " at step " + std::to_string(target.outcome.error_step) +
                    ": " + target.outcome.error_text);
  }
  return QUENLARIS_OK;
}

// Copies `text` into a fixed field, NUL-terminated, cut short if it must be
// at a character's start so the field stays UTF-8.
template <size_t N>
void CopyText(char (&field)[N], std::string_view text) {
  // Keeps at most N-1 bytes, leaving room for the NUL. When the text is cut, the cut moves back
  // over UTF-8 continuation bytes (10xxxxxx) to a character's first byte. Example: with N=3 and
  // "a", 0xC3, 0xA9, "b", the size starts at 2, text[2] is the continuation byte 0xA9, so the size
  // drops to 1 and only "a" is copied.
  size_t size = std::min(text.size(), N - 1);
  if (size < text.size()) {
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80)
      --size;
  }
  std::memcpy(field, text.data(), size);
  field[size] = '\0';
}

// One name's result, as quenlaris_lookup gives it: an address that does not
// fit the field (a long literal of digits and dots) is no IPv4 address.
void PutLookupResult(const dns::LookupResult& result,
                     quenlaris_lookup_result& out) {
  // The output is reset first, so whichever branch runs, the unused fields are zero.
  out = quenlaris_lookup_result{};
  // The address must be shorter than the field so that its NUL fits.
  if (result.ok() && result.address.size() < sizeof out.address) {
    CopyText(out.address, result.address);
    return;
  }
  // An address too long for the field, or a failure without a number, becomes error 11001 with the
  // text "Host not found.".
  if (result.ok() || result.error_number == 0) {
    out.error_number = 11001;
    CopyText(out.error_text, "Host not found.");
    return;
  }
  out.error_number = result.error_number;
  CopyText(out.error_text, result.error_text);
}

// The resolver settings of lookup options, or the reason they are refused.
std::string LookupSettings(const quenlaris_lookup_options& options,
                           dns::ResolverSettings& settings) {
  // Returns an empty string when every option is accepted, otherwise the reason. All ranges are
  // inclusive.
  if (options.concurrency < 1 || options.concurrency > kMaxLookupConcurrency) {
    return "options.concurrency must be from 1 to " +
           std::to_string(kMaxLookupConcurrency);
  }
  if (options.timeout_ms < static_cast<int32_t>(dns::kMinTimeoutMs) ||
      options.timeout_ms > static_cast<int32_t>(dns::kMaxTimeoutMs)) {
    return "options.timeout_ms must be from " +
           std::to_string(dns::kMinTimeoutMs) + " to " +
           std::to_string(dns::kMaxTimeoutMs);
  }
  if (options.tries < static_cast<int32_t>(dns::kMinTries) ||
      options.tries > static_cast<int32_t>(dns::kMaxTries)) {
    return "options.tries must be from " + std::to_string(dns::kMinTries) +
           " to " + std::to_string(dns::kMaxTries);
  }
  settings.timeout_ms = static_cast<uint32_t>(options.timeout_ms);
  settings.tries = static_cast<uint32_t>(options.tries);
  if (options.servers != nullptr) {
    const std::string_view list(options.servers);
    size_t begin = 0;
    for (;;) {
      const size_t comma = std::min(list.find(',', begin), list.size());
      // A leading comma, two commas in a row, a trailing comma, or an empty string all make an
      // empty entry. For example, "a," stores "a", then finds the end at position 2, which equals
      // begin, and refuses.
      if (comma == begin) {
        return "options.servers has an empty entry: give \"ip[:port],...\" "
               "or NULL for the system's";
      }
      settings.servers.emplace_back(list.substr(begin, comma - begin));
      if (comma == list.size()) break;
      begin = comma + 1;
    }
  }
  // The resolver checks the collected settings, including each server entry. A non-empty answer is
  // its reason for refusing.
  if (std::string reason = dns::Resolver::Validate(settings); !reason.empty()) {
    return "options: " + reason;
  }
  return {};
}

}  // namespace
}  // namespace quenlaris::capi

using namespace quenlaris;  // NOLINT(google-build-using-namespace)
using platform::Variant;

extern "C" {

// The message of this thread's last failure. It is empty when the thread has not failed yet.
const char* quenlaris_last_error(void) { return capi::t_last_error.c_str(); }

const char* quenlaris_version(void) { return QUENLARIS_VERSION; }

// Every field is zeroed first, so options that are not set here are off or NULL.
void quenlaris_options_init(quenlaris_options* options) {
  if (options == nullptr) return;
  *options = quenlaris_options{};
  options->struct_size = sizeof(quenlaris_options);
  options->depth = 1;
  options->site_rule = QUENLARIS_SITE_HOST;
  options->charset = QUENLARIS_CHARSET_UTF8;
}

quenlaris_status quenlaris_extractor_new(const quenlaris_options* options,
                                         quenlaris_extractor** out) {
  // out is cleared before the other checks, so every failure leaves it NULL.
  if (out == nullptr) return Fail(QUENLARIS_INVALID_ARGUMENT, "out is NULL");
  *out = nullptr;
  if (options == nullptr) {
    return Fail(QUENLARIS_INVALID_ARGUMENT, "options is NULL");
  }
  // The caller's struct size must match exactly; a mismatch is refused.
  if (options->struct_size != sizeof(quenlaris_options)) {
    return Fail(QUENLARIS_INVALID_ARGUMENT,
                "options.struct_size is not sizeof(quenlaris_options): "
                "initialise the options with quenlaris_options_init");
  }
  if (options->link_types == nullptr && options->link_type_count != 0) {
    return Fail(QUENLARIS_INVALID_ARGUMENT,
                "options.link_types is NULL with a non-zero count");
  }
  // Each given link type needs a non-empty tag and attribute, and the message names the first one
  // that lacks them.
  for (size_t i = 0; i < options->link_type_count; ++i) {
    const quenlaris_link_type& type = options->link_types[i];
    if (type.tag == nullptr || *type.tag == '\0' || type.attribute == nullptr ||
        *type.attribute == '\0') {
      return Fail(QUENLARIS_INVALID_ARGUMENT,
                  "options.link_types[" + std::to_string(i) +
                      "] needs a non-empty tag and attribute");
    }
  }
  if (options->domain != nullptr && *options->domain == '\0') {
    return Fail(QUENLARIS_INVALID_ARGUMENT, "options.domain is empty");
  }
  if (options->initial_domain != nullptr && *options->initial_domain == '\0') {
    return Fail(QUENLARIS_INVALID_ARGUMENT, "options.initial_domain is empty");
  }
  int32_t code_page = 0;
  switch (options->charset) {
    case QUENLARIS_CHARSET_UTF8:
      code_page = platform::kCodePageUtf8;
      break;
    case QUENLARIS_CHARSET_WINDOWS_1252:
      code_page = platform::kCodePageWindows1252;
      break;
    case QUENLARIS_CHARSET_AUTO:
      code_page = platform::kCodePageAuto;
      break;
    default:
      return Fail(QUENLARIS_INVALID_ARGUMENT,
                  "options.charset is not a quenlaris_charset");
  }
  SiteRule site_rule = SiteRule::kHost;
  switch (options->site_rule) {
    case QUENLARIS_SITE_HOST:
      break;
    case QUENLARIS_SITE_REGISTRABLE:
      site_rule = SiteRule::kRegistrable;
      break;
    case QUENLARIS_SITE_REGISTRABLE_PRIVATE:
      site_rule = SiteRule::kRegistrablePrivate;
      break;
    default:
      return Fail(QUENLARIS_INVALID_ARGUMENT,
                  "options.site_rule is not a quenlaris_site_rule");
  }
  // Everything that allocates runs in the try block. The unique_ptr frees a half-built extractor
  // if anything throws.
  try {
    auto extractor = std::make_unique<quenlaris_extractor>();
    extractor->owner = std::this_thread::get_id();
    extractor->object = platform::MakeRef<CExtractLinks>();
    extractor->object->SetPageCodePage(code_page);
    CExtractLinks::LinkOptions link_options;
    link_options.explain = options->explain;
    link_options.normalize = options->normalize;
    link_options.unique = options->unique;
    link_options.document_order = options->document_order;
    link_options.report_rel = options->rel;
    link_options.skip_nofollow = options->skip_nofollow;
    link_options.site_rule = site_rule;
    extractor->object->SetOptions(link_options);
    extractor->object->SetResources(options->resources);

    extractor->link_types = platform::MakeRef<platform::Collection>();
    // These six types are used only when link_types is NULL, which the earlier check allows only
    // with a count of 0. A non-NULL array with a count of 0 gives an empty span and so no link
    // types at all.
    static constexpr quenlaris_link_type kDefaultTypes[] = {
        {"a", "href"},     {"area", "href"}, {"frame", "src"},
        {"iframe", "src"}, {"img", "src"},   {"link", "href"}};
    const std::span<const quenlaris_link_type> types =
        options->link_types != nullptr
            ? std::span(options->link_types, options->link_type_count)
            : std::span<const quenlaris_link_type>(kDefaultTypes);
    for (const quenlaris_link_type& type : types) {
      auto link_type = platform::MakeRef<LinkTypes>();
      link_type->set_sTag(platform::Utf8ToUtf16(type.tag));
      link_type->set_sAttribute(platform::Utf8ToUtf16(type.attribute));
      extractor->link_types->Add(Variant(link_type));
    }
    extractor->sink = platform::MakeRef<ExtractorSink>();
    // The sink receives the extractor's events from now on. The returned cookie is what
    // quenlaris_extractor_free disconnects.
    extractor->cookie = extractor->object->Events()->Connect(extractor->sink);
    extractor->depth = options->depth;
    extractor->ext_depth = options->ext_depth;
    if (options->domain != nullptr) {
      extractor->domain = platform::Utf8ToUtf16(options->domain);
    }
    if (options->initial_domain != nullptr) {
      extractor->initial_domain =
          platform::Utf8ToUtf16(options->initial_domain);
    }
    extractor->ignore_domain_prefix = options->ignore_domain_prefix;
    extractor->spider_ext_domains = options->spider_ext_domains;
    extractor->limit_depth = options->limit_depth;
    extractor->strip_bookmarks = options->strip_bookmarks;
    extractor->strip_args = options->strip_args;
    extractor->include_ftp = options->include_ftp;
    // An extractor reads page after page: its thread keeps one page's
    // memory for the next.
    platform::PageFile::KeepSpareOnThisThread(true);
    *out = extractor.release();
    return QUENLARIS_OK;
  } catch (...) {
    return FailCurrent();
  }
}

quenlaris_status quenlaris_extractor_free(quenlaris_extractor* extractor) {
  // Freeing NULL does nothing and succeeds. Otherwise the same checks apply as for a page, so an
  // extractor cannot be freed from another thread or from its own callback.
  if (extractor == nullptr) return QUENLARIS_OK;
  if (const quenlaris_status status = capi::CheckUse(extractor);
      status != QUENLARIS_OK) {
    return status;
  }
  try {
    // The sink is disconnected before the extractor, and the references it holds, are deleted.
    extractor->object->Events()->Disconnect(extractor->cookie);
    delete extractor;
    return QUENLARIS_OK;
  } catch (...) {
    return FailCurrent();
  }
}

quenlaris_status quenlaris_extract(quenlaris_extractor* extractor,
                                   const quenlaris_page* page,
                                   quenlaris_result** out) {
  if (out == nullptr) return Fail(QUENLARIS_INVALID_ARGUMENT, "out is NULL");
  *out = nullptr;
  if (const quenlaris_status status = capi::CheckUse(extractor);
      status != QUENLARIS_OK) {
    return status;
  }
  try {
    auto result = std::make_unique<quenlaris_result>();
    PageTarget target;
    target.collector = &result->links;
    const quenlaris_status status = capi::RunPage(*extractor, page, target);
    // A page error still yields a result holding the links collected and the outcome. Any other
    // failure yields none, and *out stays NULL.
    if (status != QUENLARIS_OK && status != QUENLARIS_PAGE_ERROR) {
      return status;
    }
    // Runs after the page is done, when the collector's text grows no more.
    result->links.Finish();
    result->outcome = std::move(target.outcome);
    // The view is built from the moved outcome, so it points into the result's own strings.
    result->view = result->outcome.View();
    *out = result.release();
    return status;
  } catch (...) {
    return FailCurrent();
  }
}

// Every link string lies in this one buffer, each followed by a NUL. The size reported includes
// those NULs.
const char* quenlaris_result_text(const quenlaris_result* result,
                                  size_t* size) {
  if (result == nullptr) {
    if (size != nullptr) *size = 0;
    return nullptr;
  }
  if (size != nullptr) *size = result->links.text().size();
  return result->links.text().data();
}

const quenlaris_link* quenlaris_result_links(const quenlaris_result* result,
                                             size_t* count) {
  if (result == nullptr) {
    if (count != nullptr) *count = 0;
    return nullptr;
  }
  if (count != nullptr) *count = result->links.links().size();
  return result->links.links().data();
}

const quenlaris_outcome* quenlaris_result_outcome(
    const quenlaris_result* result) {
  return result == nullptr ? nullptr : &result->view;
}

// Deleting NULL does nothing.
void quenlaris_result_free(quenlaris_result* result) { delete result; }

quenlaris_status quenlaris_extract_each(quenlaris_extractor* extractor,
                                        const quenlaris_page* page,
                                        quenlaris_link_callback callback,
                                        void* context,
                                        quenlaris_outcome* outcome) {
  if (const quenlaris_status status = capi::CheckUse(extractor);
      status != QUENLARIS_OK) {
    return status;
  }
  // The callback is checked after the extractor, so a bad extractor is reported first.
  if (callback == nullptr) {
    return Fail(QUENLARIS_INVALID_ARGUMENT, "callback is NULL");
  }
  try {
    PageTarget target;
    target.callback = callback;
    target.context = context;
    const quenlaris_status status = capi::RunPage(*extractor, page, target);
    if (status != QUENLARIS_OK && status != QUENLARIS_PAGE_ERROR) {
      return status;
    }
    // The outcome is kept in the extractor. The strings copied into *outcome stay valid until the
    // next quenlaris_extract_each on it, or until it is freed.
    extractor->last_outcome = std::move(target.outcome);
    if (outcome != nullptr) *outcome = extractor->last_outcome.View();
    return status;
  } catch (...) {
    return FailCurrent();
  }
}

// Looks up one name with a client of its own, connected only for this call.
quenlaris_status quenlaris_lookup(const char* name,
                                  quenlaris_lookup_result* out) {
  if (out == nullptr) return Fail(QUENLARIS_INVALID_ARGUMENT, "out is NULL");
  *out = quenlaris_lookup_result{};
  if (name == nullptr) return Fail(QUENLARIS_INVALID_ARGUMENT, "name is NULL");
  try {
    auto client = platform::MakeRef<CAsyncDnsClient>();
    // The failure's number and text come with DnsError; the address is the
    // call's own result.
    struct ErrorSink : platform::Object {
      std::u16string_view ClassName() const override { return u"LookupSink"; }
      Variant Invoke(std::u16string_view event, platform::InvokeKind kind,
                     std::span<Variant> args) override {
        if (platform::EqualsIgnoreAsciiCase(event, u"DnsError") &&
            args.size() == DnsEvents::DnsError::kCount) {
          number = args[DnsEvents::DnsError::ErrorNumber].ToLong();
          text = platform::Utf16ToUtf8(
              args[DnsEvents::DnsError::ErrorString].ToString());
          return {};
        }
        if (platform::EqualsIgnoreAsciiCase(event, u"Finished")) return {};
        return Object::Invoke(event, kind, args);
      }
      int32_t number = 0;
      std::string text;
    };
    auto sink = platform::MakeRef<ErrorSink>();
    const uint32_t cookie = client->Events()->Connect(sink);
    const std::string address = platform::Utf16ToUtf8(client->LookupIPAddress(
        platform::Utf8ToUtf16(std::string_view(name, std::strlen(name)))));
    client->Events()->Disconnect(cookie);
    // The address counts only when it is non-empty and shorter than the field, so the zeroed byte
    // after it ends the string.
    if (!address.empty() && address.size() < sizeof out->address) {
      std::memcpy(out->address, address.data(), address.size());
      return QUENLARIS_OK;
    }
    // Without a DnsError event the failure defaults to 11001 with the text "Host not found.".
    out->error_number = sink->number != 0 ? sink->number : 11001;
    const std::string text =
        sink->text.empty() ? "Host not found." : sink->text;
    const size_t size = std::min(text.size(), sizeof out->error_text - 1);
    std::memcpy(out->error_text, text.data(), size);
    return Fail(QUENLARIS_LOOKUP_FAILED, std::string(name) + ": error " +
                                             std::to_string(out->error_number) +
                                             ": " + text);
  } catch (...) {
    return FailCurrent();
  }
}

void quenlaris_lookup_options_init(quenlaris_lookup_options* options) {
  if (options == nullptr) return;
  const dns::ResolverSettings defaults;
  *options = quenlaris_lookup_options{};
  // concurrency defaults to 256 lookups at once. timeout and tries take the resolver's own
  // defaults, and NULL servers means the system's.
  options->concurrency = 256;
  options->timeout_ms = static_cast<int32_t>(defaults.timeout_ms);
  options->tries = static_cast<int32_t>(defaults.tries);
  options->servers = nullptr;
}

quenlaris_status quenlaris_lookup_many(const char* const* names, size_t count,
                                       const quenlaris_lookup_options* options,
                                       quenlaris_lookup_result* results) {
  // A count of zero succeeds before the pointers are checked, so they may then be NULL.
  if (count == 0) return QUENLARIS_OK;
  if (names == nullptr) {
    return Fail(QUENLARIS_INVALID_ARGUMENT, "names is NULL");
  }
  if (results == nullptr) {
    return Fail(QUENLARIS_INVALID_ARGUMENT, "results is NULL");
  }
  for (size_t i = 0; i < count; ++i) {
    if (names[i] == nullptr) {
      return Fail(QUENLARIS_INVALID_ARGUMENT,
                  "names[" + std::to_string(i) + "] is NULL");
    }
  }
  // The batch runs this thread's loop, which would deliver events from inside the running page.
  if (capi::t_pages_running > 0) {
    return Fail(QUENLARIS_BUSY,
                "a page is being run on this thread: called from an "
                "extractor's callback");
  }
  try {
    // NULL options stand for the defaults of quenlaris_lookup_options_init.
    quenlaris_lookup_options defaults;
    quenlaris_lookup_options_init(&defaults);
    const quenlaris_lookup_options& given =
        options != nullptr ? *options : defaults;
    dns::ResolverSettings settings;
    if (std::string reason = capi::LookupSettings(given, settings);
        !reason.empty()) {
      return Fail(QUENLARIS_INVALID_ARGUMENT, std::move(reason));
    }
    // Every result is cleared before the first lookup, so an entry never written stays all zero.
    std::fill(results, results + count, quenlaris_lookup_result{});

    // A resolver of this call's own, made before the batch and so ended
    // after it: lookups still out if the call fails midway end with it,
    // and never call into a batch that is gone. Answers are still kept
    // between calls: the cache belongs to the thread.
    std::optional<dns::Resolver> resolver;
    try {
      resolver.emplace(settings);
    } catch (const platform::RuntimeError& e) {
      // Running out of memory is rethrown to the outer catch-all, which reports
      // QUENLARIS_OUT_OF_MEMORY.
      if (e.number() == platform::kErrOutOfMemory) throw;
      // No resolver (no usable system configuration): every name fails
      // with the reason.
      dns::LookupResult failed;
      failed.error_number = e.number();
      failed.error_text = e.description();
      // Every name gets the same failure: the resolver's error number and description.
      for (size_t i = 0; i < count; ++i) {
        capi::PutLookupResult(failed, results[i]);
      }
      return Fail(QUENLARIS_LOOKUP_FAILED, "the resolver cannot start: error " +
                                               std::to_string(e.number()) +
                                               ": " + e.description());
    }

    std::string failure;
    const capi::UncaughtFailureScope uncaught_scope(failure);

    dns::LookupBatchSettings batch_settings;
    batch_settings.concurrency = static_cast<size_t>(given.concurrency);
    // Each result has its own place: no need to wait for earlier names.
    batch_settings.completion_order = true;
    // Index of the next name to hand out. The supplier returns nullopt once all `count` names have
    // been given.
    size_t next = 0;
    dns::LookupBatch batch(
        batch_settings,
        [&resolver](std::string_view name, dns::Resolver::Callback callback) {
          resolver->Lookup(name, std::move(callback));
        },
        [&]() -> std::optional<std::string> {
          if (next == count) return std::nullopt;
          return std::string(names[next++]);
        },
        [results](uint64_t index, std::string_view,
                  const dns::LookupResult& result) {
          // Each answer is written to results at the index the batch passes, so answers may arrive
          // in any order.
          capi::PutLookupResult(result, results[index]);
        },
        [&failure] { return !failure.empty(); });
    batch.Run();
    // A failure that escaped the loop makes the whole call fail, even though some results were
    // already written.
    if (!failure.empty()) return Fail(QUENLARIS_INTERNAL_ERROR, failure);
    return QUENLARIS_OK;
  } catch (...) {
    return FailCurrent();
  }
}

}  // extern "C"
