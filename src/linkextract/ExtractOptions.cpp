// CExtractLinks: the crawler options' parts of the run (Explain, Normalize,
// Unique, DocumentOrder, ReportRel, SkipNofollow, Resources and the site
// rule) and their settings by name. On the object's thread, as the run.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quenlaris/linkextract/CExtractLinks.h>
#include <quenlaris/linkextract/LinkEvents.h>
#include <quenlaris/platform/AsciiCase.h>
#include "charrefs/modHTMLCharEncoding.h"
#include "linkextract/ExtractRun.h"
#include "platform/Runtime.h"

namespace quenlaris {

using detail::KindArgument;
using detail::LinkTypesCollection;
using detail::ReadLinkType;
using platform::EqualsIgnoreAsciiCase;
using platform::InvokeKind;
using platform::RuntimeError;
using platform::Variant;

namespace {

// The value of attribute `attribute` (ASCII case ignored, given upper-case)
// in the tag whose "<" is at `lt`, whose name is `name_length` bytes and
// whose ">" is at `gt` (the page's size when it has none), read as the tag
// scanner reads attributes; nullopt when the tag has no such attribute.
std::optional<std::string_view> TagAttribute(std::string_view page, size_t lt,
                                             size_t name_length, size_t gt,
                                             std::string_view attribute) {
  if (gt > page.size() || gt <= lt) return std::nullopt;
  const std::string_view sTagText = page.substr(lt + 1, gt - lt - 1);
  if (name_length >= sTagText.size()) return std::nullopt;
  auto nPos = static_cast<int32_t>(name_length) + 1;
  while (nPos != 0) {
    int32_t nStep = 0;
    const std::string_view text = detail::NextAttribute(sTagText, nPos, nStep);
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    if (platform::EqualsIgnoreAsciiCase(
            detail::TrimBlanks(text.substr(0, equals)), attribute)) {
      return detail::TrimBlanksAndQuotes(text.substr(equals + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

// The link of a resource value as found: an attribute value has its
// character references decoded first; the text of a style element has
// none. CSS escapes come after. Views `sOrigValue` when nothing changes.
std::u16string_view ResourceLink(detail::ResourceKind kind,
                                 const std::u16string& sOrigValue,
                                 std::u16string& sDecoded,
                                 std::u16string& sUnescaped) {
  const bool bInStyleElement = kind == detail::ResourceKind::kCss;
  std::u16string_view sLink =
      bInStyleElement
          ? std::u16string_view(sOrigValue)
          : modHTMLCharEncoding::DecodeHTMLCharRefs(sOrigValue, sDecoded);
  if (bInStyleElement || kind == detail::ResourceKind::kStyleAttribute) {
    sUnescaped = detail::UnescapeCss(sLink);
    sLink = sUnescaped;
  }
  return sLink;
}

}  // namespace detail

std::optional<Variant> CExtractLinks::InvokeOption(std::u16string_view name,
                                                   InvokeKind kind,
                                                   std::span<Variant> args) {
  const bool is_call =
      kind == InvokeKind::kMethod || kind == InvokeKind::kPropertyGet;
  if (EqualsIgnoreAsciiCase(name, u"SiteRule")) {
    if (is_call) {
      if (!args.empty()) throw RuntimeError(platform::kErrWrongArgumentCount);
      return Variant(std::u16string(SiteRuleName(options_.site_rule)));
    }
    if (kind == InvokeKind::kPropertyPut) {
      if (args.size() != 1)
        throw RuntimeError(platform::kErrWrongArgumentCount);
      const std::optional<SiteRule> rule = SiteRuleNamed(args[0].ToString());
      if (!rule) throw RuntimeError(platform::kErrInvalidArgument);
      options_.site_rule = *rule;
      return Variant();
    }
  }
  if (bool* option = OptionNamed(name)) {
    if (is_call) {
      if (!args.empty()) throw RuntimeError(platform::kErrWrongArgumentCount);
      return Variant::FromBool(*option);
    }
    if (kind == InvokeKind::kPropertyPut) {
      if (args.size() != 1)
        throw RuntimeError(platform::kErrWrongArgumentCount);
      *option = args[0].ToBoolean() != 0;
      return Variant();
    }
  }
  return std::nullopt;
}

bool* CExtractLinks::OptionNamed(std::u16string_view name) {
  if (EqualsIgnoreAsciiCase(name, u"Explain")) return &options_.explain;
  if (EqualsIgnoreAsciiCase(name, u"Normalize")) return &options_.normalize;
  if (EqualsIgnoreAsciiCase(name, u"Unique")) return &options_.unique;
  if (EqualsIgnoreAsciiCase(name, u"DocumentOrder"))
    return &options_.document_order;
  if (EqualsIgnoreAsciiCase(name, u"ReportRel")) return &options_.report_rel;
  if (EqualsIgnoreAsciiCase(name, u"SkipNofollow"))
    return &options_.skip_nofollow;
  if (EqualsIgnoreAsciiCase(name, u"Resources")) return &bResources_;
  return nullptr;
}

void CExtractLinks::CollectResources(PageRun& run) {
  // The run's link types as they are now: a resource one of them names is
  // theirs to report.
  std::vector<std::pair<std::u16string, std::u16string>> pairs;
  const int32_t nCount = LinkTypesCollection(run.settings.vLinkTypes)->Count();
  for (int32_t i = 1; i <= nCount; ++i) {
    std::u16string sTag;
    std::u16string sAttribute;
    ReadLinkType(run.settings.vLinkTypes, i, sTag, sAttribute);
    pairs.emplace_back(std::move(sTag), std::move(sAttribute));
  }
  const auto covered = [&](const detail::FoundResource& resource) {
    if (resource.tag.empty()) return false;
    return std::any_of(pairs.begin(), pairs.end(), [&](const auto& pair) {
      return EqualsIgnoreAsciiCase(pair.first, resource.tag) &&
             EqualsIgnoreAsciiCase(pair.second, resource.attribute);
    });
  };
  const std::string_view page = run.sPageText;
  const std::string_view original =
      run.sOriginalText.empty() ? page : std::string_view(run.sOriginalText);
  std::vector<detail::FoundResource> found;
  size_t from = 0;
  while (from != std::string_view::npos) {
    found.clear();
    from = detail::ScanResources(page, original, from, found);
    for (const detail::FoundResource& resource : found) {
      if (covered(resource)) continue;
      // The CSS of a style element is read in the page as read.
      const bool bInStyleElement = resource.kind == detail::ResourceKind::kCss;
      std::u16string decoded =
          run.Decode((bInStyleElement ? original : page)
                         .substr(resource.offset, resource.length));
      // A value that decodes to nothing would end the page's values.
      if (decoded.empty()) continue;
      PageRun::PageValue& value = run.in_page_order.emplace_back();
      value.value = std::move(decoded);
      value.nStartPos = static_cast<int32_t>(resource.offset) + 1;
      value.nEndPos = static_cast<int32_t>(resource.offset + resource.length);
      value.nLinkLine = run.lines.LineAt(page, run.hidden, resource.offset);
      value.resource = resource.kind;
    }
  }
}

void CExtractLinks::RejectLink(PageRun& run, std::u16string_view reason,
                               const std::u16string& sOrigValue,
                               const std::u16string* sURL, const Variant& url,
                               std::u16string_view rule) {
  namespace Arg = LinkEvents::LinkRejected;
  static_assert(Arg::reason == 0 && Arg::sOrigValue == 1 && Arg::sURL == 2 &&
                Arg::nLinkLine == 3 && Arg::nStartPos == 4 &&
                Arg::nEndPos == 5 && Arg::url == 6 && Arg::rel == 7 &&
                Arg::note == 8 && Arg::kind == 9 && Arg::rule == 10 &&
                Arg::kCount == 11);
  Variant args[Arg::kCount] = {
      Variant(std::u16string(reason)),
      Variant(sOrigValue),
      sURL != nullptr ? Variant(*sURL) : Variant(),
      Variant(run.nLinkLine),
      Variant(run.nStartPos),
      Variant(run.nEndPos),
      url,
      run.options.report_rel && run.sRel ? Variant(*run.sRel) : Variant(),
      Variant(),
      KindArgument(run.sKind),
      rule.empty() ? Variant() : Variant(std::u16string(rule))};
  // Re-entrant: sinks are host code and may call into this object.
  events_.Raise(u"LinkRejected", Arg::kDispatchId,
                std::span<Variant>(args, !rule.empty() ? Arg::kCount
                                         : run.bResources || !run.sKind.empty()
                                             ? Arg::kKindCount
                                             : Arg::kBaseCount));
}

void CExtractLinks::CollectInPageOrder(PageRun& run, int32_t nCount) {
  std::u16string sTag;
  std::u16string sAttribute;
  for (int32_t i = 1; i <= nCount; ++i) {
    ResetScanPosition(run);
    ReadLinkType(run.settings.vLinkTypes, i, sTag, sAttribute);
    run.from_scan = ScannedFor(run, i, sTag, sAttribute);
    run.next_found = 0;
    // srcset values come as their candidates, which share their tag's rel.
    for (std::u16string sValue = NextSeriesValue(run, i, sTag, sAttribute);
         !sValue.empty(); sValue = NextSeriesValue(run, i, sTag, sAttribute)) {
      run.in_page_order.push_back({std::move(sValue), run.nLinkLine,
                                   run.nStartPos, run.nEndPos, run.sRel,
                                   std::nullopt});
    }
  }
  run.sRel.reset();
  // The resources, when reported, take their places among the values.
  if (run.bResources) CollectResources(run);
  // Values of different series never share a start, except when two series
  // look for the same pair: those keep the order of their series (and a
  // resource a link type names is left to the link type).
  std::stable_sort(
      run.in_page_order.begin(), run.in_page_order.end(),
      [](const PageRun::PageValue& a, const PageRun::PageValue& b) {
        return a.nStartPos < b.nStartPos;
      });
  run.from_page_order = true;
  run.next_in_order = 0;
}

void CExtractLinks::ReadRel(PageRun& run, std::u16string_view sTag) {
  run.sRel.reset();
  if (run.rel_tag_for != sTag || run.rel_tag.empty()) {
    std::optional<std::string> name =
        detail::EncodeForPage(sTag, run.nCodePage);
    run.rel_tag = name ? std::move(*name) : std::string();
    run.rel_tag_for = sTag;
  }
  const std::string_view name = run.rel_tag;
  const std::string_view page = run.sPageText;
  if (name.empty() || run.nStartPos < 1 ||
      static_cast<size_t>(run.nStartPos) > page.size()) {
    return;
  }
  // The value's own tag is the nearest "<" and tag name before it that is
  // followed by a blank (the value stands behind the name): quoted values
  // earlier in the tag seldom hold such text, and the walk back is no
  // longer than the tag.
  size_t from = static_cast<size_t>(run.nStartPos) - 1;
  size_t lt = std::string_view::npos;
  while (true) {
    lt = page.rfind('<', from);
    if (lt == std::string_view::npos) return;
    const size_t after = lt + 1 + name.size();
    if (after < page.size() && detail::IsBlank(page[after]) &&
        platform::EqualsIgnoreAsciiCase(page.substr(lt + 1, name.size()),
                                        name)) {
      break;
    }
    if (lt == 0) return;
    from = lt - 1;
  }
  // The search stands behind the tag's ">" (0: the tag runs to the end).
  const size_t gt =
      run.nScanPos == 0 ? page.size() : static_cast<size_t>(run.nScanPos) - 2;
  if (const std::optional<std::string_view> value =
          TagAttribute(page, lt, name.size(), gt, "REL")) {
    run.sRel = run.Decode(*value);
  }
}

std::optional<std::u16string> CExtractLinks::ReadRobots(PageRun& run) {
  std::optional<std::u16string> robots;
  std::vector<std::u16string> directives;
  const std::string_view page = run.sPageText;
  ResetScanPosition(run);
  AttributeValue name = GetNextAttributeValue(run, u"META", u"NAME");
  while (!name.value.empty()) {
    if (platform::UpperCase(name.value) == u"ROBOTS") {
      if (!robots) robots.emplace();
      const size_t gt = run.nScanPos == 0
                            ? page.size()
                            : static_cast<size_t>(run.nScanPos) - 2;
      const std::optional<std::string_view> content = TagAttribute(
          page, static_cast<size_t>(name.nTagPos) - 1, 4, gt, "CONTENT");
      const std::u16string text =
          content ? run.Decode(*content) : std::u16string();
      // Directives are separated by commas (and blanks), in any case.
      size_t at = 0;
      while (at < text.size()) {
        size_t end = text.find_first_of(u", \t\r\n", at);
        if (end == std::u16string::npos) end = text.size();
        if (end > at) {
          std::u16string word = text.substr(at, end - at);
          platform::LowerAsciiInPlace(word);
          if (std::find(directives.begin(), directives.end(), word) ==
              directives.end()) {
            if (!robots->empty()) robots->push_back(u',');
            robots->append(word);
            directives.push_back(std::move(word));
          }
        }
        at = end + 1;
      }
    }
    if (run.nScanPos == 0) break;
    name = GetNextAttributeValue(run, u"META", u"NAME");
  }
  return robots;
}

}  // namespace quenlaris
