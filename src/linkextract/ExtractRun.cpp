// CExtractLinks: the run over one page (steps 81 to 237), the tag scanner
// and the link filter. Everything runs on the object's thread; the run
// yields to that thread's message loop once per value it finds.
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <quenlaris/linkextract/CExtractLinks.h>
#include <quenlaris/linkextract/LinkEvents.h>
#include <quenlaris/linkextract/LinkTypes.h>
#include <quenlaris/platform/MessageLoop.h>
#include "charrefs/modHTMLCharEncoding.h"
#include "linkextract/ExtractRun.h"
#include "platform/Runtime.h"
#include "platform/UnitSearch.h"

namespace quenlaris {

using detail::KindArgument;
using detail::LinkTypesCollection;
using detail::ReadLinkType;
using detail::ReadLinkTypeAgain;
using detail::ResourceLink;
using MExtractLinks::URLParts;
using platform::Collection;
using platform::CurrentErrorNumber;
using platform::EqualsIgnoreAsciiCase;
using platform::Object;
using platform::Ref;
using platform::RuntimeError;
using platform::StartsWithIgnoreAsciiCase;
using platform::Variant;

namespace {

// The description of the run-time error being handled when it says more
// than its number's standard description (a gzip page's "truncated gzip
// data"); empty otherwise, and for any other failure. Call only inside a
// catch handler.
std::u16string OwnDescription() noexcept {
  try {
    throw;
  } catch (const RuntimeError& e) {
    try {
      std::string text = e.description();
      if (text != platform::DescribeError(e.number())) {
        return platform::Utf8ToUtf16(text);
      }
    } catch (...) {
      // Memory ran out: the number alone is reported.
    }
  } catch (...) {
  }
  return {};
}

// Removes every carriage return, line feed and tab: a link broken over lines
// in the page is one link.
std::u16string RemoveLineBreaksAndTabs(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (const char16_t c : text) {
    if (c != u'\r' && c != u'\n' && c != u'\t') out.push_back(c);
  }
  return out;
}

// Replaces every "&amp;" (any case) by "&", left to right, never looking at
// replaced text again.
std::u16string ReplaceAmpEntities(std::u16string_view text) {
  constexpr std::u16string_view kAmp = u"&AMP;";
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == u'&' && StartsWithIgnoreAsciiCase(text.substr(i), kAmp)) {
      out.push_back(u'&');
      i += kAmp.size();
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

// What the two cleanings of a link look for in it.
struct CleaningNeeds {
  bool line_break = false;  // a carriage return, line feed or tab
  bool amp = false;         // an "&"
};

// One look at each unit for both cleanings (most links need neither): eight
// units at a time where SSE2 is there. Links often hold "%", "#" or " ",
// which sort near "&", so the four units are compared for exactly.
CleaningNeeds FindCleaningNeeds(std::u16string_view text) {
  CleaningNeeds needs;
  const auto note = [&needs](char16_t c) {
    needs.line_break =
        needs.line_break || c == u'\r' || c == u'\n' || c == u'\t';
    needs.amp = needs.amp || c == u'&';
  };
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i amp = _mm_set1_epi16(u'&');
  const __m128i tab = _mm_set1_epi16(u'\t');
  const __m128i lf = _mm_set1_epi16(u'\n');
  const __m128i cr = _mm_set1_epi16(u'\r');
  __m128i breaks = _mm_setzero_si128();
  __m128i amps = _mm_setzero_si128();
  for (; i + 8 <= text.size(); i += 8) {
    const __m128i units =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    breaks = _mm_or_si128(
        breaks, _mm_or_si128(_mm_cmpeq_epi16(units, tab),
                             _mm_or_si128(_mm_cmpeq_epi16(units, lf),
                                          _mm_cmpeq_epi16(units, cr))));
    amps = _mm_or_si128(amps, _mm_cmpeq_epi16(units, amp));
  }
  needs.line_break = _mm_movemask_epi8(breaks) != 0;
  needs.amp = _mm_movemask_epi8(amps) != 0;
#endif
  for (; i < text.size(); ++i) note(text[i]);
  return needs;
}

// The crawler options' helpers.

// The reason a link with a scheme the crawler cannot fetch is dropped: the
// schemes crawlers meet most have their own.
std::u16string_view SchemeReason(std::u16string_view scheme) {
  if (EqualsIgnoreAsciiCase(scheme, u"MAILTO")) return u"mailto";
  if (EqualsIgnoreAsciiCase(scheme, u"NEWS")) return u"news";
  if (EqualsIgnoreAsciiCase(scheme, u"JAVASCRIPT")) return u"javascript";
  return u"scheme";
}

// Whether a rel value holds the word "nofollow" (ASCII case ignored).
bool HasNofollow(std::u16string_view rel) {
  constexpr std::u16string_view kWord = u"NOFOLLOW";
  size_t at = 0;
  while (at < rel.size()) {
    const size_t end =
        std::min(rel.find_first_of(u" \t\r\n\f", at), rel.size());
    if (EqualsIgnoreAsciiCase(rel.substr(at, end - at), kWord)) return true;
    at = end + 1;
  }
  return false;
}

// Whether a link type's values are srcset candidate lists: the attribute
// holds image candidates only on img and source.
bool IsSrcsetPair(std::u16string_view sTag, std::u16string_view sAttribute) {
  constexpr std::u16string_view kSrcset = u"SRCSET";
  constexpr std::u16string_view kImg = u"IMG";
  constexpr std::u16string_view kSource = u"SOURCE";
  // Asked once per value: most attributes differ in length already.
  return sAttribute.size() == kSrcset.size() &&
         EqualsIgnoreAsciiCase(sAttribute, kSrcset) &&
         (EqualsIgnoreAsciiCase(sTag, kImg) ||
          EqualsIgnoreAsciiCase(sTag, kSource));
}

}  // namespace

namespace detail {

void ReadLinkTypeAgain(const Variant& vLinkTypes, int32_t i,
                       std::u16string& sTag, std::u16string& sAttribute,
                       LinkTypeRead& last) {
  Object* object = vLinkTypes.IsObject() ? vLinkTypes.object().get() : nullptr;
  if (object != nullptr && last.item) {
    // The same record at position i reads the same, whichever collection
    // holds it; the collection of the last read needs no type check.
    Collection* collection = object == last.collection.get()
                                 ? last.collection.get()
                                 : dynamic_cast<Collection*>(object);
    if (collection != nullptr) {
      // Item throws for a position that is gone, as the full read would.
      const Variant& item = collection->Item(i);
      if (item.IsObject() && item.object().get() == last.item.get() &&
          static_cast<const LinkTypes&>(*last.item).revision() ==
              last.revision) {
        if (object != last.collection.get()) {
          last.collection = Ref<Collection>(collection);
        }
        sTag = last.tag;
        sAttribute = last.attribute;
        return;
      }
    }
  }
  last = {};
  ReadLinkType(vLinkTypes, i, sTag, sAttribute);
  // A host's item may have changed the collection while it was read.
  Ref<Collection> collection = LinkTypesCollection(vLinkTypes);
  if (i < 1 || i > collection->Count()) return;
  const Variant& item = collection->Item(i);
  if (!item.IsObject() || !item.object()) return;
  const Object& read = *item.object();
  if (typeid(read) != typeid(LinkTypes)) return;
  last.revision = static_cast<const LinkTypes&>(read).revision();
  last.item = item.object();
  last.collection = std::move(collection);
  last.tag = sTag;
  last.attribute = sAttribute;
}

}  // namespace detail

void CExtractLinks::ResetScanPosition(PageRun& run) { run.nScanPos = 1; }

void CExtractLinks::ScanLinkTypes(PageRun& run, int32_t nCount) {
  try {
    // The items are looked at without calling into them: only our own
    // LinkTypes records, whose properties are plain reads, are scanned for;
    // a host's own objects are read when the series asks, as always.
    Ref<Collection> collection = LinkTypesCollection(run.settings.vLinkTypes);
    const auto count = static_cast<size_t>(std::max(nCount, 0));
    detail::LinkTypeMemo& memo = *run.memo;
    // The pairs of the last page serve while every position holds the
    // same record, unchanged, and the page is in the same code page.
    bool same =
        memo.scan_items.size() == count && memo.scan_code_page == run.nCodePage;
    for (size_t at = 0; same && at < count; ++at) {
      const Variant& item = collection->Item(static_cast<int32_t>(at) + 1);
      const Object* object = item.IsObject() ? item.object().get() : nullptr;
      const auto& [known, revision] = memo.scan_items[at];
      same = object != nullptr && typeid(*object) == typeid(LinkTypes)
                 ? object == known.get() &&
                       static_cast<const LinkTypes&>(*object).revision() ==
                           revision
                 : !known;
    }
    if (!same) {
      memo.scan_items.assign(count, {});
      memo.scan_pairs.assign(count, std::nullopt);
      memo.scan_names.assign(count, std::nullopt);
      memo.scan_code_page = run.nCodePage;
      for (size_t at = 0; at < count; ++at) {
        const Variant& item = collection->Item(static_cast<int32_t>(at) + 1);
        if (!item.IsObject() || !item.object()) continue;
        const Object& object = *item.object();
        if (typeid(object) != typeid(LinkTypes)) continue;
        const auto& type = static_cast<const LinkTypes&>(object);
        memo.scan_items[at] = {item.object(), type.revision()};
        memo.scan_pairs[at].emplace(type.sTag(), type.sAttribute());
        memo.scan_names[at] = detail::PairNames{
            detail::EncodeForPage(type.sTag(), run.nCodePage),
            detail::EncodeForPage(type.sAttribute(), run.nCodePage)};
      }
    }
    run.scan.Run(run.sPageText, memo.scan_names);
  } catch (...) {
    // Out of memory, or a collection that does not hold what it counted:
    // every series searches, and reports what it meets itself.
    run.scan.Clear();
    run.memo->scan_items.clear();
    run.memo->scan_pairs.clear();
  }
}

bool CExtractLinks::ScannedFor(const PageRun& run, int32_t i,
                               std::u16string_view sTag,
                               std::u16string_view sAttribute) {
  const auto at = static_cast<size_t>(i) - 1;
  const auto& pairs = run.memo->scan_pairs;
  if (i < 1 || at >= pairs.size() || !pairs[at]) {
    return false;
  }
  const auto& [scanned_tag, scanned_attribute] = *pairs[at];
  return scanned_tag == sTag && scanned_attribute == sAttribute &&
         run.scan.Scanned(at);
}

std::u16string CExtractLinks::NextLinkValue(PageRun& run, int32_t i,
                                            std::u16string_view sTag,
                                            std::u16string_view sAttribute) {
  if (run.from_page_order) {
    // Every value was taken beforehand: the first series hands them all out
    // in page order, the others find nothing more.
    if (run.next_in_order >= run.in_page_order.size()) return {};
    PageRun::PageValue& taken = run.in_page_order[run.next_in_order++];
    run.nLinkLine = taken.nLinkLine;
    run.nStartPos = taken.nStartPos;
    run.nEndPos = taken.nEndPos;
    run.sRel = std::move(taken.sRel);
    run.value_resource = taken.resource;
    return std::move(taken.value);
  }
  if (run.from_scan) {
    const auto at = static_cast<size_t>(i) - 1;
    const std::span<const detail::FoundValue> values = run.scan.Values(at);
    while (run.next_found < values.size()) {
      std::optional<std::u16string> value =
          TakeFoundValue(run, values[run.next_found++]);
      // A value that decodes to nothing is passed over as an empty one is.
      if (!value) continue;
      if (run.read_rel && !value->empty()) ReadRel(run, sTag);
      return std::move(*value);
    }
    // Past the scan's last value for this pair: the page is exhausted, or the
    // scan stopped early (its memory bound) and the search goes on from
    // where it stopped.
    run.from_scan = false;
    run.nScanPos = run.scan.ResumeAfterValues(at);
    if (run.nScanPos == 0) return {};
  }
  AttributeValue found = GetNextAttributeValue(run, sTag, sAttribute);
  run.TakePositions(found);
  if (run.read_rel && !found.value.empty()) ReadRel(run, sTag);
  return std::move(found.value);
}

// The scanner's failure handling, one for all its searches: `body` moves
// nStep along as it goes; a failure ends the catch first, so that the sinks
// (host code) run with no exception in flight, and the caller gets what
// `on_failure` gives, the partial result of the search.
template <typename Body, typename OnFailure>
auto CExtractLinks::ReportingFailures(const int32_t& nStep, Body body,
                                      OnFailure on_failure)
    -> decltype(body()) {
  std::optional<int32_t> failure;
  try {
    return body();
  } catch (...) {
    failure = CurrentErrorNumber();
  }
  // Re-entrant: the Error event's sinks are host code.
  RaiseError(*failure, nStep);
  return on_failure();
}

std::optional<std::u16string> CExtractLinks::TakeFoundValue(
    PageRun& run, const detail::FoundValue& found) {
  int32_t nStep = 313;
  std::u16string result;
  return ReportingFailures(
      nStep,
      [&]() -> std::optional<std::u16string> {
        const std::string_view page = run.sPageText;
        // The search stands behind the value's tag, as after finding it.
        run.nScanPos = found.scan_after;
        result = run.Decode(page.substr(found.offset, found.length));
        if (result.empty()) return std::nullopt;
        nStep = 316;
        run.nStartPos = static_cast<int32_t>(found.offset) + 1;
        nStep = 318;
        run.nEndPos = static_cast<int32_t>(found.offset + found.length);
        nStep = 320;
        run.nLinkLine = run.lines.LineAt(page, run.hidden, found.offset);
        return std::move(result);
      },
      [&] { return std::move(result); });
}

std::u16string CExtractLinks::NextSeriesValue(PageRun& run, int32_t i,
                                              std::u16string_view sTag,
                                              std::u16string_view sAttribute) {
  if (std::u16string candidate = TakeCandidate(run); !candidate.empty()) {
    return candidate;
  }
  // Any other link type's value is handed on as it is, without a copy; so
  // are the values taken in page order, candidates already.
  if (run.from_page_order || !IsSrcsetPair(sTag, sAttribute)) {
    return NextLinkValue(run, i, sTag, sAttribute);
  }
  run.candidates.clear();
  run.next_candidate = 0;
  std::u16string sValue = NextLinkValue(run, i, sTag, sAttribute);
  while (!sValue.empty()) {
    // The value's bytes are where the search left its positions.
    const std::string_view page = run.sPageText;
    if (run.nStartPos < 1 || run.nEndPos < run.nStartPos ||
        static_cast<size_t>(run.nEndPos) > page.size()) {
      return sValue;
    }
    const auto offset = static_cast<size_t>(run.nStartPos) - 1;
    detail::ParseSrcset(
        page.substr(offset, static_cast<size_t>(run.nEndPos) - offset),
        run.candidates);
    for (detail::ByteSpan& candidate : run.candidates) {
      candidate.offset += offset;
    }
    if (std::u16string candidate = TakeCandidate(run); !candidate.empty()) {
      return candidate;
    }
    sValue = NextLinkValue(run, i, sTag, sAttribute);
  }
  return sValue;
}

std::u16string CExtractLinks::TakeCandidate(PageRun& run) {
  const std::string_view page = run.sPageText;
  while (run.next_candidate < run.candidates.size()) {
    const detail::ByteSpan candidate = run.candidates[run.next_candidate++];
    std::u16string value =
        run.Decode(page.substr(candidate.offset, candidate.length));
    if (value.empty()) continue;
    run.nStartPos = static_cast<int32_t>(candidate.offset) + 1;
    run.nEndPos = static_cast<int32_t>(candidate.offset + candidate.length);
    run.nLinkLine = run.lines.LineAt(page, run.hidden, candidate.offset);
    return value;
  }
  return {};
}

// The two refresh searches have one shape. They differ in the META attribute
// whose value must be "REFRESH", in their step numbers, and in the test of
// their loop: the NAME search goes on while the scan position is not 0, the
// HTTP-EQUIV search while the value found is not empty. The two tests part
// where a value and the scan position disagree: a META tag without ">" at
// the end of the page gives a value with the scan over (the NAME search
// passes it over, the HTTP-EQUIV search takes it), and a search that failed
// inside the scanner gives no value with the scan going on (the NAME search
// goes on to the next tag, the HTTP-EQUIV search ends).
struct CExtractLinks::RefreshSearch {
  std::u16string_view sAttribute;
  bool bWhileValue;  // the loop's test: the value (else the scan position)
  // The steps, in the order they run.
  int32_t reset;      // the scan starts afresh
  int32_t first;      // the first search for sAttribute
  int32_t loop;       // the loop's test
  int32_t compare;    // whether the value is REFRESH
  int32_t rewind;     // the scan goes back to the value's tag
  int32_t content;    // the search for CONTENT
  int32_t target;     // the target read from the CONTENT value
  int32_t if_target;  // whether there is one
  int32_t url;        // sRefreshURL = the target
  int32_t text;       // the refresh text as found = sRefreshURL
  int32_t next;       // the next search for sAttribute
};

const CExtractLinks::RefreshSearch CExtractLinks::kRefreshByName{
    u"NAME", false, 114, 117, 118, 121, 125, 126, 132, 135, 138, 139, 145};
const CExtractLinks::RefreshSearch CExtractLinks::kRefreshByHttpEquiv{
    u"HTTP-EQUIV", true, 155, 158, 159, 162, 166, 167, 173, 176, 179, 180, 186};

void CExtractLinks::SearchRefresh(PageRun& run, const RefreshSearch& search,
                                  int32_t& nStep, std::u16string& sRefreshURL,
                                  std::u16string& sRefreshText) {
  nStep = search.reset;
  ResetScanPosition(run);
  nStep = search.first;
  AttributeValue found = GetNextAttributeValue(run, u"META", search.sAttribute);
  run.TakePositions(found);
  nStep = search.loop;
  while (search.bWhileValue ? !found.value.empty() : run.nScanPos != 0) {
    nStep = search.compare;
    if (platform::UpperCase(found.value) == u"REFRESH") {
      nStep = search.rewind;
      run.nScanPos = found.nTagPos;
      nStep = search.content;
      // The CONTENT search's positions are thrown away: the run's stay
      // those of the word REFRESH, which the refresh link is reported with.
      const std::u16string sContent =
          GetNextAttributeValue(run, u"META", u"CONTENT").value;
      nStep = search.target;
      std::optional<std::u16string> target = RefreshTarget(sContent);
      nStep = search.if_target;
      if (target) {
        nStep = search.url;
        sRefreshURL = std::move(*target);
        nStep = search.text;
        sRefreshText = sRefreshURL;
        return;
      }
    }
    nStep = search.next;
    found = GetNextAttributeValue(run, u"META", search.sAttribute);
    run.TakePositions(found);
  }
}

void CExtractLinks::RaiseError(int32_t ErrorNumber, int32_t ErrorLine,
                               std::u16string description) {
  namespace Arg = LinkEvents::Error;
  const bool bDescribed = !description.empty();
  static_assert(Arg::ErrorNumber == 0 && Arg::ErrorLine == 1 &&
                Arg::description == 2 && Arg::kCount == 3);
  Variant args[Arg::kCount] = {
      Variant(ErrorNumber), Variant(ErrorLine),
      bDescribed ? Variant(std::move(description)) : Variant()};
  // Re-entrant: sinks are host code and may call into this object.
  events_.Raise(
      u"Error", Arg::kDispatchId,
      std::span<Variant>(args, bDescribed ? Arg::kCount : Arg::kBaseCount));
}

void CExtractLinks::ProcessPage(Settings settings, PageSource source) {
  PageRun run;
  run.settings = std::move(settings);
  run.memo = std::move(link_type_memo_);
  if (!run.memo) run.memo = std::make_shared<detail::LinkTypeMemo>();
  run.scan = std::exchange(run.memo->scan, detail::LinkScan());
  run.nCodePage = nPageCodePage_;
  run.options = options_;
  run.read_rel = run.options.report_rel || run.options.skip_nofollow;
  std::optional<std::u16string> robots;
  run.bResources = bResources_;
  bool IsUnix = false;
  int32_t nStep = 81;
  std::optional<int32_t> failure;
  std::u16string description;
  try {
    LoadPage(run, source, nStep);

    nStep = 87;
    run.lines.Build(run.sPageText, &run.marks);
    IsUnix = run.lines.UnixText();
    run.hidden = detail::HiddenLineFeeds(run.sPageText.size());
    if (run.bResources &&
        detail::FindTagOpen(run.sPageText, "style", 0) != detail::kNotFound) {
      run.sOriginalText = run.sPageText;
    }
    nStep = 91;
    detail::BlankOutComments(run.sPageText.span(), run.marks, run.hidden);
    // Both script start markers in one pass: a script that writes
    // "<script " must not let that text end its own block.
    nStep = 92;
    if (run.bResources) {
      detail::BlankOutScriptTexts(run.sPageText.span(), run.hidden, &run.marks);
    } else {
      detail::BlankOutScripts(run.sPageText.span(), run.hidden, &run.marks);
    }

    nStep = 96;
    ResetScanPosition(run);
    nStep = 97;
    // The BASE search's positions are thrown away: the run's stay as they
    // are.
    std::u16string sBase = GetNextAttributeValue(run, u"BASE", u"HREF").value;
    nStep = 98;
    if (!sBase.empty()) {
      nStep = 100;
      sBase = CleanBase(sBase, run.settings.sURL);
    } else {
      nStep = 103;
      sBase = run.settings.sURL;
    }
    nStep = 108;
    const URLParts uBase = MExtractLinks::ParseURL(sBase);
    // A resolved URL is written scheme, "://", rest: when the link has no
    // scheme of its own, the base's decides (see ProcessLink).
    run.sBaseScheme = MExtractLinks::SchemeOf(uBase.sScheme + u":");
    run.bBaseIsFtp = EqualsIgnoreAsciiCase(run.sBaseScheme, u"FTP");
    if (run.options.site_rule == SiteRule::kHost) {
      run.bOnStartingSite = MExtractLinks::DomainsMatch(
          run.settings.sCurrentDomain, run.settings.sInitialDomain,
          run.settings.bIgnoreDomainPrefix != 0);
    } else {
      // The domains carry no scheme: a default port is the page's.
      run.sites.emplace(run.options.site_rule == SiteRule::kRegistrablePrivate);
      const std::u16string_view sPageScheme =
          MExtractLinks::SchemeOf(run.settings.sURL);
      run.sites->SetHome(run.settings.sCurrentDomain, sPageScheme);
      run.bOnStartingSite =
          run.sites->AtHome(run.settings.sInitialDomain, sPageScheme);
    }

    if (source.redirect_) ProcessRedirect(run, std::move(*source.redirect_));

    std::u16string sRefreshURL;
    std::u16string sRefreshText;
    SearchRefresh(run, kRefreshByName, nStep, sRefreshURL, sRefreshText);
    nStep = 152;
    if (sRefreshURL.empty()) {
      SearchRefresh(run, kRefreshByHttpEquiv, nStep, sRefreshURL, sRefreshText);
    }

    nStep = 191;
    if (!sRefreshURL.empty()) {
      nStep = 194;
      sRefreshURL = modHTMLCharEncoding::DecodeHTMLCharRefs(sRefreshURL);
      nStep = 195;
      const URLParts uRefresh = MExtractLinks::ParseURL(sRefreshURL);
      nStep = 196;
      sRefreshURL = MExtractLinks::ResolveURL(uBase, uRefresh);
      nStep = 199;
      ProcessLink(run, sRefreshURL, sRefreshText, uBase, platform::kTrue);
    }

    nStep = 202;
    const int32_t nCount =
        LinkTypesCollection(run.settings.vLinkTypes)->Count();
    ScanLinkTypes(run, nCount);
    if (run.options.document_order) CollectInPageOrder(run, nCount);
    std::u16string sTag;
    std::u16string sAttribute;
    std::u16string sValue;
    std::u16string sOrigValue;
    std::u16string sDecoded;
    std::u16string sUnescaped;
    // One value of a series, or a resource, through the link filter.
    const auto take_value = [&](std::u16string& sFound) {
      nStep = 209;
      // Re-entrant: host calls, further ticks of the start queue and other
      // runs (of this object too) may run here; this run's page and
      // positions are its own, the link types are read afresh below.
      platform::MessageLoop::Current().ProcessPendingMessages();
      nStep = 210;
      sOrigValue = std::move(sFound);
      nStep = 212;
      // A value without references is used as it is, not copied.
      std::u16string_view sLink;
      if (run.value_resource) {
        run.sKind = detail::ResourceKindName(*run.value_resource);
        sLink =
            ResourceLink(*run.value_resource, sOrigValue, sDecoded, sUnescaped);
      } else {
        run.sKind = {};
        sLink = modHTMLCharEncoding::DecodeHTMLCharRefs(sOrigValue, sDecoded);
      }
      nStep = 215;
      if (run.settings.bStripArgs != 0) {
        nStep = 216;
        sLink = sLink.substr(0, sLink.find(u'?'));
      }
      nStep = 220;
      if (run.settings.bStripBookmarks != 0) {
        nStep = 221;
        sLink = sLink.substr(0, sLink.find(u'#'));
      }
      nStep = 225;
      if (!sLink.empty()) {
        nStep = 228;
        ProcessLink(run, sLink, sOrigValue, uBase, platform::kFalse);
      } else if (run.options.explain) {
        RejectLink(run, u"empty", sOrigValue, nullptr, Variant());
      }
    };
    // Each position's last read, from an earlier page too: a record
    // unchanged since reads the same.
    std::vector<detail::LinkTypeRead>& reads = run.memo->reads;
    if (reads.size() != static_cast<size_t>(std::max(nCount, 0))) {
      reads.assign(static_cast<size_t>(std::max(nCount, 0)), {});
    }
    for (int32_t i = 1; i <= nCount; ++i) {
      nStep = 204;
      ResetScanPosition(run);
      nStep = 205;
      detail::LinkTypeRead& last_read = reads[static_cast<size_t>(i) - 1];
      ReadLinkTypeAgain(run.settings.vLinkTypes, i, sTag, sAttribute,
                        last_read);
      run.from_scan = ScannedFor(run, i, sTag, sAttribute);
      run.next_found = 0;
      sValue = NextSeriesValue(run, i, sTag, sAttribute);
      nStep = 208;
      while (!sValue.empty()) {
        take_value(sValue);
        nStep = 232;
        ReadLinkTypeAgain(run.settings.vLinkTypes, i, sTag, sAttribute,
                          last_read);
        // A pair the host changed during this series: the series goes on
        // from the tag it stands behind, searching for the pair as it is now.
        if (run.from_scan && !ScannedFor(run, i, sTag, sAttribute)) {
          run.from_scan = false;
        }
        sValue = NextSeriesValue(run, i, sTag, sAttribute);
      }
      nStep = 234;
    }
    if (run.bResources) {
      nStep = 234;
      // The resources come after the link types; in document order they
      // were taken among the values, and are left here only when there was
      // no link type to hand them out.
      if (!run.options.document_order) {
        run.in_page_order.clear();
        CollectResources(run);
        run.from_page_order = true;
        run.next_in_order = 0;
      }
      for (sValue = NextLinkValue(run, 0, sTag, sAttribute); !sValue.empty();
           sValue = NextLinkValue(run, 0, sTag, sAttribute)) {
        take_value(sValue);
      }
    }
    if (run.options.report_rel) robots = ReadRobots(run);
    nStep = 237;
  } catch (...) {
    failure = CurrentErrorNumber();
    description = OwnDescription();
  }
  // The page is read no more: its memory serves the thread's next page.
  platform::PageFile::Recycle(std::move(run.sPageText));
  // The memo serves the next page, without the run's collection; a run
  // nested in this one may have given back its own first.
  if (run.memo && !link_type_memo_) {
    for (detail::LinkTypeRead& read : run.memo->reads) read.collection = {};
    run.memo->scan = std::move(run.scan);
    link_type_memo_ = std::move(run.memo);
  }
  if (failure) {
    RaiseError(*failure, nStep, std::move(description));
    return;
  }
  // Done is raised outside the run's failure handling: a sink that fails on
  // it must not turn a completed run into an Error as well.
  namespace Arg = LinkEvents::Done;
  static_assert(Arg::Links == 0 && Arg::IsUnix == 1 && Arg::robots == 2 &&
                Arg::kCount == 3);
  Variant args[Arg::kCount] = {
      Variant(platform::MakeRef<Collection>()), Variant::FromBool(IsUnix),
      robots ? Variant(std::move(*robots)) : Variant()};
  // Re-entrant: sinks are host code and may call into this object.
  events_.Raise(
      u"Done", Arg::kDispatchId,
      std::span<Variant>(
          args, run.options.report_rel ? Arg::kCount : Arg::kBaseCount));
}

void CExtractLinks::ProcessRedirect(PageRun& run, std::u16string sLocation) {
  // A header, not HTML: no character references to decode. Otherwise the
  // link is taken as a value of the body is.
  std::u16string_view sLink = sLocation;
  if (run.settings.bStripArgs != 0) sLink = sLink.substr(0, sLink.find(u'?'));
  if (run.settings.bStripBookmarks != 0) {
    sLink = sLink.substr(0, sLink.find(u'#'));
  }
  run.sKind = u"redirect";
  run.sRel.reset();
  if (!sLink.empty()) {
    // Resolved against the page URL: the body's BASE does not apply to the
    // response's headers. A link without a scheme of its own takes the page
    // URL's, for the FTP rule and the site rule alike.
    const URLParts uPage = MExtractLinks::ParseURL(run.settings.sURL);
    const bool bBaseIsFtp = run.bBaseIsFtp;
    std::u16string sBaseScheme = std::move(run.sBaseScheme);
    run.sBaseScheme = MExtractLinks::SchemeOf(uPage.sScheme + u":");
    run.bBaseIsFtp = EqualsIgnoreAsciiCase(run.sBaseScheme, u"FTP");
    ProcessLink(run, sLink, sLocation, uPage, platform::kTrue);
    run.sBaseScheme = std::move(sBaseScheme);
    run.bBaseIsFtp = bBaseIsFtp;
  } else if (run.options.explain) {
    RejectLink(run, u"empty", sLocation, nullptr, Variant());
  }
  run.sKind = {};
  // Whatever a sink made of the positions, the body starts from none.
  run.nLinkLine = 0;
  run.nStartPos = 0;
  run.nEndPos = 0;
}

std::u16string CExtractLinks::CleanBase(std::u16string_view sBase,
                                        std::u16string_view sURL) {
  std::u16string sClean = MExtractLinks::CleanURL(sBase, false);
  // A base written as a path ("/shop/", "//host/x", ".", "./", "../rel/")
  // belongs to the page's own site: it is resolved against the page URL
  // rather than becoming "http:///shop/" or "http://./". Any other base
  // without a scheme may be a host name and gets "http://".
  if (!sClean.empty() && (sClean.front() == u'/' || sClean.front() == u'.')) {
    return MExtractLinks::ResolveURL(MExtractLinks::ParseURL(sURL),
                                     MExtractLinks::ParseURL(sClean));
  }
  if (MExtractLinks::GetScheme(sClean, true).empty()) {
    sClean.insert(0, u"http://");
  }
  return sClean;
}

std::optional<std::u16string> CExtractLinks::RefreshTarget(
    std::u16string_view sContent) {
  constexpr std::u16string_view kKey = u"URL=";
  // Pages write the key in any case ("url=", "Url="); a blank before the "="
  // is not accepted.
  for (size_t at = 0; at + kKey.size() <= sContent.size(); ++at) {
    if (!EqualsIgnoreAsciiCase(sContent.substr(at, kKey.size()), kKey)) {
      continue;
    }
    // The target may be quoted inside the CONTENT value ("0; url='x.html'");
    // the scanner has already taken the closing quote with the value's own.
    std::u16string_view target = sContent.substr(at + kKey.size());
    auto trimmed = [](char16_t c) {
      return c == u' ' || c == u'\'' || c == u'"';
    };
    while (!target.empty() && trimmed(target.front())) target.remove_prefix(1);
    while (!target.empty() && trimmed(target.back())) target.remove_suffix(1);
    return std::u16string(target);
  }
  return std::nullopt;
}

CExtractLinks::AttributeValue CExtractLinks::GetNextAttributeValue(
    PageRun& run, std::u16string_view sTag, std::u16string_view sAttribute) {
  int32_t nStep = 258;
  AttributeValue result;
  return ReportingFailures(
      nStep,
      [&]() -> AttributeValue {
        const std::string_view page = run.sPageText;
        // Names are compared with the page's bytes in the page's own encoding.
        const std::optional<std::string> tag =
            detail::EncodeForPage(sTag, run.nCodePage);
        const std::optional<std::string> attribute =
            detail::EncodeForPage(sAttribute, run.nCodePage);
        const bool tag_has_blank =
            tag && std::any_of(tag->begin(), tag->end(), detail::IsBlank);
        // BASE and META tags can only begin where the page's marks say.
        std::optional<detail::TagMarks::Kind> marked;
        if (tag && EqualsIgnoreAsciiCase(*tag, "BASE")) {
          marked = detail::TagMarks::kBase;
        } else if (tag && EqualsIgnoreAsciiCase(*tag, "META")) {
          marked = detail::TagMarks::kMeta;
        }
        std::string open;
        if (marked) open = "<" + *tag;
        nStep = 267;
        while (run.nScanPos != 0) {
          nStep = 269;
          const auto from = static_cast<size_t>(run.nScanPos) - 1;
          const size_t lt = !tag ? detail::kNotFound
                            : marked
                                ? detail::FindMarked(run.marks.Of(*marked),
                                                     page, open, from, true)
                                : detail::FindTagOpen(page, *tag, from);
          run.nScanPos =
              lt == detail::kNotFound ? 0 : static_cast<int64_t>(lt) + 1;
          nStep = 271;
          if (run.nScanPos == 0) continue;
          // A tag's "<" is a byte of the page: its position fits in 32 bits.
          const auto nTagStart = static_cast<int32_t>(run.nScanPos);
          nStep = 273;
          result.nStartPos = nTagStart;
          nStep = 274;
          result.nTagPos = nTagStart;
          nStep = 275;
          run.nScanPos = FindTagEnd(run);
          nStep = 276;
          std::string_view sTagText;
          const auto tag_offset = static_cast<size_t>(nTagStart);
          if (run.nScanPos != 0) {
            nStep = 277;
            sTagText = page.substr(
                tag_offset, static_cast<size_t>(run.nScanPos) - 1 - tag_offset);
            nStep = 278;
            run.nScanPos += 1;
          } else {
            nStep = 280;
            sTagText = page.substr(tag_offset);
          }
          nStep = 283;
          if (sTagText.empty()) continue;
          nStep = 286;
          int32_t nPos = 0;
          if (tag_has_blank) {
            // The name (the text before the first blank) never holds a blank.
            continue;
          }
          // The search matched "<" and the name ignoring case, and the name has
          // no blank, so the tag's name is the wanted one exactly when a blank
          // or the end of the tag follows it (ABBR is not A). This spares
          // scanning a long tag for its first blank only to reject it.
          const size_t name_length = tag->size();
          nStep = 293;
          if (name_length > sTagText.size()) continue;
          if (name_length < sTagText.size()) {
            if (!detail::IsBlank(sTagText[name_length])) continue;
            nPos = static_cast<int32_t>(name_length) + 1;
          }
          nStep = 295;
          while (nPos != 0) {
            nStep = 297;
            const std::string_view sAttributeText =
                GetNextAttribute(sTagText, nPos);
            nStep = 298;
            if (sAttributeText.empty()) continue;
            nStep = 300;
            const size_t equals = sAttributeText.find('=');
            nStep = 301;
            // A bare attribute (nowrap, download, ismap) is passed over so that
            // boolean attributes do not hide the link after them.
            if (equals == std::string_view::npos) continue;
            nStep = 306;
            const std::string_view sName =
                detail::TrimBlanks(sAttributeText.substr(0, equals));
            nStep = 308;
            if (!attribute || !EqualsIgnoreAsciiCase(sName, *attribute)) {
              continue;
            }
            nStep = 310;
            const std::string_view value =
                detail::TrimBlanksAndQuotes(sAttributeText.substr(equals + 1));
            nStep = 311;
            if (value.empty()) continue;
            nStep = 313;
            result.value = run.Decode(value);
            // Bytes that decode to nothing (a shift sequence alone) are passed
            // over as an empty value is: the search goes on.
            if (result.value.empty()) continue;
            nStep = 316;
            // The last occurrence of the value that ends at or before the end
            // of its attribute text is the value where it stands: the value was
            // cut out of that text, and what follows it there is only blanks
            // and quotes, which the value (trimmed of them) cannot end with. So
            // its position is read off directly instead of searched for
            // backwards, which could take quadratic time on hostile pages.
            const auto offset = static_cast<size_t>(value.data() - page.data());
            result.nStartPos = static_cast<int32_t>(offset) + 1;
            nStep = 318;
            // The 1-based position of the value's last byte, counted without
            // passing through one past it (which a 32-bit number need not
            // hold).
            result.nEndPos = static_cast<int32_t>(offset + value.size());
            nStep = 320;
            result.nLinkLine = run.lines.LineAt(
                page, run.hidden, static_cast<size_t>(result.nStartPos) - 1);
            return result;
          }
        }
        return result;
      },
      [&] { return std::move(result); });
}

std::string_view CExtractLinks::GetNextAttribute(std::string_view sTagText,
                                                 int32_t& nPos) {
  int32_t nStep = 348;
  return ReportingFailures(
      nStep,
      [&]() -> std::string_view {
        return detail::NextAttribute(sTagText, nPos, nStep);
      },
      [&] { return std::string_view(); });
}

int64_t CExtractLinks::FindTagEnd(PageRun& run) {
  int32_t nStep = 431;
  return ReportingFailures(
      nStep,
      [&]() -> int64_t {
        nStep = 439;
        const auto lt = static_cast<size_t>(run.nScanPos) - 1;
        // Steps 441 to 454: the first ">" after the "<" that no quoted value
        // hides, found with byte searches.
        nStep = 443;
        const size_t gt = detail::FindTagClose(run.sPageText, lt);
        nStep = 450;
        return gt == detail::kNotFound ? 0 : static_cast<int64_t>(gt) + 1;
      },
      [&] { return int64_t{0}; });
}

void CExtractLinks::ProcessLink(PageRun& run, std::u16string_view sLink,
                                std::u16string& sOrigValue,
                                const URLParts& uBase,
                                platform::Boolean bIsRefresh) {
  std::u16string sCleaned;  // holds the link only when cleaning changes it
  const CleaningNeeds needs = FindCleaningNeeds(sLink);
  if (needs.line_break) {
    sCleaned = RemoveLineBreaksAndTabs(sLink);
    sLink = sCleaned;
  }
  // Removing line breaks and tabs neither adds nor removes an "&".
  if (needs.amp) {
    sCleaned = ReplaceAmpEntities(sLink);
    sLink = sCleaned;
  }

  // Only links the crawler can fetch go on: no scheme (relative), HTTP,
  // HTTPS or FTP. Anything else (mailto:, tel:, data:, ...) would otherwise
  // resolve into a bogus relative URL on the page's site.
  const std::u16string_view sScheme = MExtractLinks::SchemeOf(sLink);
  const bool bFtpLink = EqualsIgnoreAsciiCase(sScheme, u"FTP");
  if (!sScheme.empty() && !bFtpLink &&
      !EqualsIgnoreAsciiCase(sScheme, u"HTTP") &&
      !EqualsIgnoreAsciiCase(sScheme, u"HTTPS")) {
    if (run.options.explain) {
      RejectLink(run, SchemeReason(sScheme), sOrigValue, nullptr, Variant());
    }
    return;
  }

  const MExtractLinks::URLViews uLink = MExtractLinks::ParseURLViews(sLink);
  std::u16string sURL = std::move(run.spare_url);
  MExtractLinks::ResolveURL(uBase, uLink, sURL);

  // The resolved URL begins with the scheme of the link when the link has
  // one (the link begins with that scheme and "://" too, so its scheme as
  // read above is the resolved URL's), else with the base's: the scheme is
  // not read again from the resolved text.
  const bool bFtp = uLink.sScheme.empty() ? run.bBaseIsFtp : bFtpLink;
  // Only True (-1) admits FTP links; as a Boolean the flag cannot hold any
  // other non-zero value, so a host's `true` or 1 admits them too.
  Settings& settings = run.settings;
  if (bFtp && settings.bIncludeFtp != platform::kTrue) {
    if (run.options.explain) {
      RejectLink(run, u"ftp", sOrigValue, &sURL, Variant());
    }
    return;
  }

  int32_t nDepth = 0;
  if (bIsRefresh != 0) {
    nDepth = settings.nCurrentDepth;
  } else {
    if (settings.nCurrentDepth == std::numeric_limits<int32_t>::min()) {
      throw RuntimeError(platform::kErrOverflow);
    }
    nDepth = settings.nCurrentDepth - 1;
  }

  const bool bIgnorePrefix = settings.bIgnoreDomainPrefix != 0;
  bool bOffSite = false;  // dropped for its domain, not for its depth
  if (run.bOnStartingSite) {
    const bool bSameSite =
        run.sites ? run.sites->AtHome(
                        MExtractLinks::HostOf(sURL, false),
                        uLink.sScheme.empty() ? run.sBaseScheme : sScheme)
                  : MExtractLinks::DomainsMatch(
                        settings.sCurrentDomain,
                        MExtractLinks::HostOf(sURL, false), bIgnorePrefix);
    if (!bSameSite) {
      bOffSite = settings.bSpiderExtDomains == 0;
      nDepth = settings.bSpiderExtDomains != 0 ? settings.nExtDomainDepth : -1;
    } else if (settings.bLimitDepth == 0) {
      nDepth = settings.nCurrentDepth;
    }
  }
  if (nDepth < 0) {
    if (run.options.explain) {
      if (bOffSite) {
        RejectLink(run, u"domain", sOrigValue, &sURL, Variant(),
                   run.sites ? u"site" : u"host");
      } else {
        RejectLink(run, u"depth", sOrigValue, &sURL, Variant());
      }
    }
    return;
  }

  // The crawler options decide after the crawl rules: a link they drop is
  // one the rules would have queued.
  Variant url;
  Variant rel;
  Variant note;
  const bool bExtras = run.options.normalize || run.options.report_rel;
  if (run.read_rel || run.options.normalize || run.options.unique) {
    if (run.options.report_rel && run.sRel) rel = Variant(*run.sRel);
    if (run.options.skip_nofollow && run.sRel && HasNofollow(*run.sRel)) {
      if (run.options.explain) {
        RejectLink(run, u"nofollow", sOrigValue, &sURL, Variant());
      }
      return;
    }
    if (run.options.normalize) {
      if (!run.normalizer) {
        run.normalizer = std::make_unique<detail::UrlNormalizer>();
      }
      std::u16string why;
      if (std::optional<std::u16string> normal =
              run.normalizer->Normalize(sURL, why)) {
        url = Variant(std::move(*normal));
      } else if (run.options.explain) {
        note = Variant(std::move(why));
      }
    }
    if (run.options.unique &&
        !run.queued.insert(url.IsString() ? url.string() : sURL).second) {
      if (run.options.explain) {
        RejectLink(run, u"duplicate", sOrigValue, &sURL, url);
      }
      return;
    }
  }

  // The strings go to the event as they are: the link text is no longer
  // used, so the value found is handed over rather than copied.
  namespace Arg = LinkEvents::AddLinkToQueue;
  // Built in place, in the order of the event's table.
  static_assert(Arg::sURL == 0 && Arg::nDepth == 1 && Arg::sParentURL == 2 &&
                Arg::nLinkLine == 3 && Arg::nStartPos == 4 &&
                Arg::nEndPos == 5 && Arg::sOrigValue == 6 && Arg::url == 7 &&
                Arg::rel == 8 && Arg::note == 9 && Arg::kind == 10 &&
                Arg::kCount == 11);
  // The shared page URL is checked against the run's, which a sink may have
  // changed through an earlier event: one compare, where a copy would cost
  // an allocation a link.
  if (!run.parent_url.IsString() ||
      !platform::SameUnits(run.parent_url.string(), settings.sURL)) {
    run.parent_url = Variant(settings.sURL);
  }
  Variant args[Arg::kCount] = {Variant(std::move(sURL)),
                               Variant(nDepth),
                               std::move(run.parent_url),
                               Variant(run.nLinkLine),
                               Variant(run.nStartPos),
                               Variant(run.nEndPos),
                               Variant(std::move(sOrigValue)),
                               std::move(url),
                               std::move(rel),
                               std::move(note),
                               KindArgument(run.sKind)};
  // Re-entrant: sinks are host code; they may call Extract on this object.
  events_.Raise(u"AddLinkToQueue", Arg::kDispatchId,
                std::span<Variant>(args, run.bResources || !run.sKind.empty()
                                             ? Arg::kCount
                                         : bExtras ? Arg::kExtrasCount
                                                   : Arg::kBaseCount));
  // sParentURL is the run's page URL itself: a change reaches the later
  // links of this run (copied only when the sink made one).
  Variant& parent = args[Arg::sParentURL];
  if (!(parent.IsString() &&
        platform::SameUnits(parent.string(), settings.sURL))) {
    settings.sURL = parent.ToString();
  } else {
    run.parent_url = std::move(parent);
  }
  // The strings' memory serves the next link (whatever a sink left there).
  if (args[Arg::sURL].IsString()) {
    run.spare_url = args[Arg::sURL].TakeString();
  }
  if (args[Arg::sOrigValue].IsString()) {
    run.spare_value = args[Arg::sOrigValue].TakeString();
  }
  run.nLinkLine = args[Arg::nLinkLine].ToLong();
  run.nStartPos = args[Arg::nStartPos].ToLong();
  run.nEndPos = args[Arg::nEndPos].ToLong();
}

}  // namespace quenlaris
