// CExtractLinks: the public class that extracts the links of one saved HTML
// page under a crawler's rules: the request (Extract), the deferred run, its
// tag scanner and its link filter. An object lives on the thread that created
// it; its run and every event it raises happen on that thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <quenlaris/linkextract/SiteRule.h>
#include <quenlaris/platform/Boolean.h>
#include <quenlaris/platform/EventSource.h>
#include <quenlaris/platform/Object.h>
#include <quenlaris/platform/PageFile.h>
#include <quenlaris/platform/Variant.h>
#include <quenlaris/startup/MStartAsync.h>
#include <quenlaris/urltext/MExtractLinks.h>

namespace quenlaris {

namespace detail {
// A value the one-pass link scan found; the scan itself stays behind the
// implementation.
struct FoundValue;
struct LinkTypeMemo;
}  // namespace detail

// Where a run reads its page from: a file, or bytes already in memory (a
// page fetched or unpacked by the host). Every source goes through the same
// run: the same steps, errors and positions, a gzip page inflated and its
// encoding found the same way. Movable only: a memory page is handed over,
// never copied.
class PageSource {
 public:
  // The file at `path`, opened and read when the run starts, exactly as
  // Extract(sFileName, ...) reads it.
  [[nodiscard]] static PageSource File(std::u16string path);
  // The page's bytes as they were fetched (gzip data is inflated as a gzip
  // file is). Failures that belong to opening a file cannot happen; a page
  // over PageFile::SizeLimit() fails at step 83 with error 6, as a file
  // does.
  [[nodiscard]] static PageSource Memory(platform::PageBuffer page);

  // The transport layer's name for the page's encoding (the charset
  // parameter of an HTTP Content-Type), as written. Used only when the page
  // code page is auto, in the order browsers use: a byte-order mark first,
  // then this label when it names an encoding (EncodingForLabel), then the
  // page's own meta declaration. A label that names no encoding is ignored.
  [[nodiscard]] PageSource WithTransportCharset(std::string label) &&;
  // The target of the redirect the page came with (the Location header of
  // a 3xx response), as written. It is one more link of the page, raised
  // first, before any link of the body: resolved against the page URL (not
  // the page's BASE), it goes through the same filter and crawler options
  // as every link (schemes, FTP, domains, strip args and bookmarks,
  // normalize, unique, explain) and, like a META refresh, keeps the page's
  // depth, since the redirect stands for the page itself. It is not in the
  // body: its line and positions are 0 and it has no rel. Its events carry
  // the kind "redirect", whatever Resources says: its AddLinkToQueue has
  // the eleven arguments (url, rel and note Empty unless their options give
  // them), its LinkRejected the ten (eleven with rule); every other event of
  // the run keeps the form it has without a redirect.
  [[nodiscard]] PageSource WithRedirect(std::u16string location) &&;

  [[nodiscard]] bool IsFile() const noexcept { return !memory_; }
  // The file's path; empty for a memory page.
  [[nodiscard]] const std::u16string& Path() const noexcept { return path_; }
  [[nodiscard]] const std::string& TransportCharset() const noexcept {
    return transport_charset_;
  }
  [[nodiscard]] const std::optional<std::u16string>& Redirect() const noexcept {
    return redirect_;
  }

  PageSource(PageSource&&) noexcept = default;
  PageSource& operator=(PageSource&&) noexcept = default;
  PageSource(const PageSource&) = delete;
  PageSource& operator=(const PageSource&) = delete;
  ~PageSource() = default;

 private:
  friend class CExtractLinks;
  PageSource() = default;

  std::u16string path_;
  // The bytes of a memory page until its run takes them.
  std::optional<platform::PageBuffer> memory_;
  std::string transport_charset_;
  std::optional<std::u16string> redirect_;
};

// Events, raised with every argument by reference:
//   Done (dispatch id 1): Links (a new, empty Collection), IsUnix (Boolean).
//   Error (2): ErrorNumber, ErrorLine (the number of the step that failed).
//   AddLinkToQueue (3): sURL, nDepth, sParentURL, nLinkLine, nStartPos,
//     nEndPos, sOrigValue. A sink that assigns to sParentURL changes the
//     page URL reported with the later links; assignments to the three
//     positions go to the run's own position fields.
// With the crawler options below (all off by default; off, nothing changes):
//   LinkRejected (4): reason, sOrigValue, sURL (Empty when the link was not
//     resolved), nLinkLine, nStartPos, nEndPos, url, rel, note, and with
//     Resources a tenth, kind; raised with Explain for every link value the
//     filter does not queue, where its AddLinkToQueue would have been. A
//     link refused for its domain has an eleventh, rule: "host" or "site",
//     the rule that compared it (kind is then Empty without Resources).
//     Assignments are ignored.
//   AddLinkToQueue gets three more arguments, url, rel and note, when
//     Normalize or ReportRel is set (Empty where they do not apply); with
//     Resources set, those three and an eleventh, kind: where the resource
//     was found ("script", "css", ...), Empty for a link type's link.
//   Done gets a third, robots, when ReportRel is set (Empty when the page
//     has no robots meta tag).
// Members by name (Invoke): method Extract (13 arguments) and the settings
// PageCodePage, Explain, Normalize, Unique, DocumentOrder, ReportRel,
// SkipNofollow, Resources and SiteRule (a String: "host", "registrable" or
// "registrable-private"; any other value is error 5) (read and write). Start
// belongs to Runnable, not to the default interface: by name it is unknown
// (438); the queue calls it directly.
class CExtractLinks : public platform::Object, public Runnable {
 public:
  // Stores the request and queues the object on this thread's deferred start
  // queue; the run follows on a later tick, after this call has returned.
  // The arguments go with this call's own start: two calls before the tick
  // give two runs, each with its own page and settings (the object's fields
  // show the last call's).
  // `LinkTypesIn` is held as given (a reference to the host's Collection,
  // not a copy); anything else is accepted now and fails the run at step 202
  // (13, or 91 for a reference that is not set). The flags are Booleans:
  // `true`, 1 or any other non-zero value arrives as True (-1), so every
  // rule treats it as -1. Validates nothing and raises no event; throws only
  // what StartAsync throws.
  void Extract(std::u16string sFileName, std::u16string sURL,
               platform::Variant LinkTypesIn, platform::Boolean bStripBookmarks,
               platform::Boolean bStripArgs, platform::Boolean bIncludeFtp,
               int32_t nCurrentDepth, int32_t nExtDomainDepth,
               std::u16string sCurrentDomain, std::u16string sInitialDomain,
               platform::Boolean bIgnoreDomainPrefix,
               platform::Boolean bSpiderExtDomains,
               platform::Boolean bLimitDepth);

  // Extract with the page read from `source` (see PageSource) rather than
  // from a file named by the host: the same run, settings and events. The
  // object's fields keep the file name of a file source and an empty one
  // for a memory page, whose bytes belong to this call's start alone (a
  // start with no Extract call waiting reads the fields' file name).
  // C++ hosts only: by name, Extract keeps its 13 arguments.
  void Extract(PageSource source, std::u16string sURL,
               platform::Variant LinkTypesIn, platform::Boolean bStripBookmarks,
               platform::Boolean bStripArgs, platform::Boolean bIncludeFtp,
               int32_t nCurrentDepth, int32_t nExtDomainDepth,
               std::u16string sCurrentDomain, std::u16string sInitialDomain,
               platform::Boolean bIgnoreDomainPrefix,
               platform::Boolean bSpiderExtDomains,
               platform::Boolean bLimitDepth);

  // The code page through which values leave the page: 1252 (the default),
  // 65001 (UTF-8), or 0 (auto: each page's own encoding, from its
  // byte-order mark, a memory page's transport charset, or the meta charset
  // in its first 1,024 bytes, else UTF-8; legacy encodings are converted
  // through iconv, and one that iconv does not know reads as UTF-8). A run
  // takes the value in force when it starts.
  [[nodiscard]] int32_t PageCodePage() const { return nPageCodePage_; }
  // Throws RuntimeError 5 for any other value (the setting is unchanged).
  void SetPageCodePage(int32_t nCodePage);

  // The crawler options, settings beside the request like PageCodePage. A
  // run takes those in force when it starts.
  struct LinkOptions {
    // LinkRejected for every value the filter drops, with its reason:
    // scheme, mailto, news, javascript, ftp, domain, depth, empty, nofollow,
    // duplicate.
    bool explain = false;
    // url: the link as crawlers compare links (see UrlNormalizer); a link
    // the URL library refuses gets no url, and with explain a note why.
    bool normalize = false;
    // A link already queued for this page (by url when normalising, else by
    // sURL) is not queued again (reason duplicate).
    bool unique = false;
    // The page's links in the order they stand in the page rather than
    // grouped by link type; the link types are read once, before the first
    // link is reported.
    bool document_order = false;
    // rel: the rel attribute of a link's tag; robots: the directives of the
    // page's robots meta tags.
    bool report_rel = false;
    // Links whose tag's rel holds "nofollow" are not queued (reason
    // nofollow).
    bool skip_nofollow = false;
    // How "the same site" is decided, for the page against the starting
    // domain and for a link against the page's domain. kHost compares host
    // names (DomainsMatch); the registrable rules compare sites (SiteKey of
    // each, the page's domain read with the page URL's scheme), and
    // IgnoreDomainPrefix then changes nothing.
    SiteRule site_rule = SiteRule::kHost;
  };
  [[nodiscard]] const LinkOptions& Options() const { return options_; }
  void SetOptions(const LinkOptions& options) { options_ = options; }

  // Whether a run also reports the resources a page needs to be archived or
  // rendered (off by default): script start tags stay visible to the
  // scanner (their text is still blanked), and after the link types come
  // script src, CSS url() and @import of style elements, url() of style
  // attributes, srcset candidates, object data, embed src, video poster,
  // body background, form action and the src of an image input (with
  // DocumentOrder: among the links, in page order), each with its kind as the
  // eleventh argument of AddLinkToQueue and through the same link filter and
  // crawler options. A resource whose tag and attribute are one of the run's
  // link types is left to that link type. A run takes the value in force when
  // it starts.
  [[nodiscard]] bool Resources() const { return bResources_; }
  void SetResources(bool bResources) { bResources_ = bResources; }

  // The deferred start: runs the extraction now with the arguments of the
  // oldest Extract call whose start has not yet begun (with the fields as
  // they stand when there is none): AddLinkToQueue for each link, then Done,
  // or Error with the step that failed (which ends the run; the scanner also
  // reports failures of its own through Error and goes on). Every failure of
  // the run is reported that way; only a failure escaping the reporting
  // itself (a sink of Error or Done that fails) leaves, as RuntimeError.
  // Re-entrant: raises events, and yields to the message loop once per value.
  void Start() override { Runnable_Start(); }

  std::u16string_view ClassName() const override { return u"CExtractLinks"; }
  platform::Variant Invoke(std::u16string_view name, platform::InvokeKind kind,
                           std::span<platform::Variant> args) override;
  platform::EventSource* Events() override { return &events_; }

 protected:
  template <class T, class... Args>
  friend platform::Ref<T> platform::MakeRef(Args&&... args);
  CExtractLinks() = default;
  ~CExtractLinks() override = default;

 private:
  // The arguments of one Extract call: the object's fields, and what each
  // deferred start runs with.
  struct Settings {
    std::u16string sFileName;
    std::u16string sURL;
    int32_t nCurrentDepth = 0;
    int32_t nExtDomainDepth = 0;
    std::u16string sCurrentDomain;
    std::u16string sInitialDomain;
    platform::Boolean bIgnoreDomainPrefix;  // each flag -1 or 0
    platform::Boolean bSpiderExtDomains;
    platform::Boolean bLimitDepth;
    platform::Variant vLinkTypes;  // colLinkTypes as the host passed it
    platform::Boolean bStripBookmarks;
    platform::Boolean bStripArgs;
    platform::Boolean bIncludeFtp;
  };
  // One Extract call waiting for its start: its settings and its page.
  struct Request {
    Settings settings;
    PageSource source;
  };
  struct PageRun;  // the settings, page bytes and scan state of one run

  void Runnable_Start();
  void ProcessPage(Settings settings, PageSource source);
  // The page of `source`, into the run: read (and closed), inflated, and
  // with PageCodePage auto its encoding taken. Throws with nStep at the step
  // that failed (82 to 84).
  static void LoadPage(PageRun& run, PageSource& source, int32_t& nStep);
  // The redirect target the page came with through the link filter, before
  // the body's links.
  void ProcessRedirect(PageRun& run, std::u16string sLocation);
  void ResetScanPosition(PageRun& run);
  // Raises Error with the failure's number and the step that failed; every
  // failing operation calls it after its catch has ended, so the sinks (host
  // code) run with no exception in flight. `description`: the failure's own
  // description when it says more than its number's standard one (what is wrong
  // with a gzip page), raised as the event's optional third argument; empty
  // leaves it out.
  void RaiseError(int32_t ErrorNumber, int32_t ErrorLine,
                  std::u16string description = {});
  // Runs `body` (which moves nStep along) and returns what it returns; when
  // it fails, raises Error with the failure's number and nStep as it stood,
  // and returns what `on_failure` gives.
  template <typename Body, typename OnFailure>
  auto ReportingFailures(const int32_t& nStep, Body body, OnFailure on_failure)
      -> decltype(body());

  // What one search of the tag scanner found: the first non-empty value of
  // the attribute, from the run's scan position on, and where it stands.
  // The positions hold only with a value: a search that found none (or
  // failed) leaves the value empty.
  struct AttributeValue {
    std::u16string value;
    int32_t nLinkLine = 0;  // the line of the value's first byte
    int32_t nStartPos = 0;  // 1-based, its first byte
    int32_t nEndPos = 0;    // 1-based, its last byte
    int32_t nTagPos = 0;    // 1-based, the "<" of its tag
  };

  // The tag scanner. Each handles its own failures: it raises Error with its
  // own step number and returns what it has. GetNextAttributeValue moves
  // the run's scan position behind the tag it found the value in (0 when
  // the page is done); the run's own positions are the caller's to set.
  AttributeValue GetNextAttributeValue(PageRun& run, std::u16string_view sTag,
                                       std::u16string_view sAttribute);
  std::string_view GetNextAttribute(std::string_view sTagText, int32_t& nPos);
  // The 1-based position of the ">" that closes the tag at the scan
  // position, or 0 when the tag has none.
  int64_t FindTagEnd(PageRun& run);

  // One META refresh search (steps 114 to 145, or 155 to 186): the first
  // META tag, in page order, whose attribute names a refresh and whose
  // CONTENT gives a target. The target goes to sRefreshURL and
  // sRefreshText; the run's positions are those of the word REFRESH. A
  // failure is thrown with nStep at the step that failed.
  struct RefreshSearch;  // the attribute and the steps of one search
  static const RefreshSearch kRefreshByName;
  static const RefreshSearch kRefreshByHttpEquiv;
  void SearchRefresh(PageRun& run, const RefreshSearch& search, int32_t& nStep,
                     std::u16string& sRefreshURL, std::u16string& sRefreshText);

  // The link types' values: one scan of the page for every pair the
  // collection holds now (step 202), handed out per series; a series whose
  // pair the host has changed since goes on by search. Never fails: without
  // the scan every series searches.
  void ScanLinkTypes(PageRun& run, int32_t nCount);
  // Whether series i may take its values from the scan: the pair read afresh
  // is the pair the scan was made for.
  [[nodiscard]] static bool ScannedFor(const PageRun& run, int32_t i,
                                       std::u16string_view sTag,
                                       std::u16string_view sAttribute);
  // The next value of series i, as GetNextAttributeValue would find it with
  // the link outputs.
  std::u16string NextLinkValue(PageRun& run, int32_t i,
                               std::u16string_view sTag,
                               std::u16string_view sAttribute);
  // A value of the scan taken as the search takes one it finds (steps 313 to
  // 320): the value, its positions and line, and the scan position behind
  // its tag. nullopt, with the positions left as they were, when the value
  // decodes to nothing (it is passed over as an empty value is).
  std::optional<std::u16string> TakeFoundValue(PageRun& run,
                                               const detail::FoundValue& found);
  // NextLinkValue, with a srcset value of img or source split into its
  // candidate URLs, each handed out as a value of its own with its own
  // positions (a value without a valid candidate is passed over).
  std::u16string NextSeriesValue(PageRun& run, int32_t i,
                                 std::u16string_view sTag,
                                 std::u16string_view sAttribute);
  // The next srcset candidate of the value being split: its text, positions
  // and line; candidates that decode to nothing are passed over. Empty when
  // none is left.
  std::u16string TakeCandidate(PageRun& run);
  // With Resources: the resources of the page not left to a link type, in
  // page order, with their kind, appended to the run's values in page order
  // (as found; the link is made from them by ResourceLink).
  void CollectResources(PageRun& run);

  // The link filter: cleans, drops, resolves and rates one link, and raises
  // AddLinkToQueue when it is to be crawled. `sLink` may view `sOrigValue`,
  // which is handed to the event (and left empty) after the last use of
  // `sLink`.
  void ProcessLink(PageRun& run, std::u16string_view sLink,
                   std::u16string& sOrigValue,
                   const MExtractLinks::URLParts& uBase,
                   platform::Boolean bIsRefresh);

  // The crawler options' parts of the run (all only when their option is
  // set). RejectLink raises LinkRejected for the current value.
  // Re-entrant: raises an event.
  // `rule`: for a link refused for its domain, the rule that compared it.
  void RejectLink(PageRun& run, std::u16string_view reason,
                  const std::u16string& sOrigValue, const std::u16string* sURL,
                  const platform::Variant& url, std::u16string_view rule = {});
  // The values of every series (srcset values as their candidates) and,
  // with Resources, the resources, in page order, taken before the first
  // link is reported; NextLinkValue then hands them out.
  void CollectInPageOrder(PageRun& run, int32_t nCount);
  // The rel attribute of the tag of the value just found (series tag
  // `sTag`), into the run.
  static void ReadRel(PageRun& run, std::u16string_view sTag);
  // The directives of the page's robots meta tags, comma-separated in lower
  // case; nullopt when there is none. Reports failures through Error.
  std::optional<std::u16string> ReadRobots(PageRun& run);
  // The crawler options by name (Invoke): the result of a get or put of
  // one, or nullopt when `name` is none of them.
  std::optional<platform::Variant> InvokeOption(
      std::u16string_view name, platform::InvokeKind kind,
      std::span<platform::Variant> args);
  // A option setting by name: its field, or null.
  bool* OptionNamed(std::u16string_view name);

  // The cleaned base for a non-empty BASE HREF value on the page `sURL`.
  [[nodiscard]] static std::u16string CleanBase(std::u16string_view sBase,
                                                std::u16string_view sURL);
  // The refresh target of a CONTENT value (after its "URL=", trimmed), or
  // nullopt when the value has no such key.
  [[nodiscard]] static std::optional<std::u16string> RefreshTarget(
      std::u16string_view sContent);

  // The fields: the last Extract call's arguments.
  Settings fields_;
  // The arguments of each queued start that has not begun, oldest first; the
  // queue starts this object once per entry, in the same order.
  std::deque<Request> pending_;
  int32_t nPageCodePage_ = 1252;
  LinkOptions options_;
  // What the runs learnt of the link types, kept from page to page; a run
  // borrows it (null while one does).
  std::shared_ptr<detail::LinkTypeMemo> link_type_memo_;
  bool bResources_ = false;

  platform::EventSource events_;
};

}  // namespace quenlaris
