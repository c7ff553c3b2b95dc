// The state of one run of CExtractLinks (the settings, page bytes and scan
// state its parts share: the run, the crawler options and page loading) and
// the small helpers they have in common. Private to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <quenlaris/linkextract/CExtractLinks.h>
#include <quenlaris/linkextract/PageLine.h>
#include <quenlaris/linkextract/SiteRule.h>
#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/Collection.h>
#include <quenlaris/platform/PageFile.h>
#include <quenlaris/platform/RuntimeError.h>
#include <quenlaris/urltext/MExtractLinks.h>
#include "linkextract/LinkScan.h"
#include "linkextract/PageScan.h"
#include "linkextract/ResourceScan.h"
#include "linkextract/UrlNormalizer.h"
#include "platform/PageCharset.h"

namespace quenlaris {

// The settings, page bytes and scan state of one run. Each run owns its own,
// so a run of the same object that starts nested inside another (during the
// yield to the message loop) leaves the outer run's page, positions and
// settings alone.
struct CExtractLinks::PageRun {
  Settings settings;
  // The file's bytes, comments and scripts blanked.
  platform::PageBuffer sPageText;
  detail::HiddenLineFeeds hidden;
  detail::LineIndex lines;
  // Where comments, scripts and BASE and META tags may begin.
  detail::TagMarks marks;
  int32_t nCodePage = platform::kCodePageWindows1252;
  // 1-based: where the next search starts; 0 when the page is done. Behind
  // a tag that ends in the last byte of a page of kMaxSizeLimit bytes it is
  // one more than a signed 32-bit number holds.
  int64_t nScanPos = 0;
  int32_t nStartPos = 0;
  int32_t nEndPos = 0;
  int32_t nLinkLine = 0;

  // The one scan for all link types (the pairs it was made for are the
  // memo's scan_pairs), and where the current series stands in it.
  detail::LinkScan scan;
  // The extractor's memo of its link types, borrowed for the run.
  std::shared_ptr<detail::LinkTypeMemo> memo;
  bool from_scan = false;
  size_t next_found = 0;

  // Answers that hold for the whole run: whether a link resolved without a
  // scheme of its own is an FTP link (it takes the base's scheme), and
  // whether the page's domain is the starting one.
  bool bBaseIsFtp = false;
  bool bOnStartingSite = false;
  // The base's scheme as SchemeOf reads it: the scheme of a link resolved
  // without one of its own.
  std::u16string sBaseScheme;
  // Under a registrable site rule: the sites of the names seen, with the
  // page's domain as home.
  std::optional<SiteCache> sites;

  // The page URL as the sParentURL argument of the links' events: moved into
  // each event's arguments and taken back after it, so that a page's links
  // share one string instead of copying it each. Whatever it holds is
  // compared with the run's URL before use (an event a sink failed or
  // changed the URL in leaves it moved from or stale).
  platform::Variant parent_url;

  // The crawler options of this run and what they keep (see LinkOptions).
  LinkOptions options;
  bool read_rel = false;  // report_rel or skip_nofollow
  // The rel of the current value's tag, when it has one.
  std::optional<std::u16string> sRel;
  std::string rel_tag;  // the series tag in the page's bytes, for ReadRel
  std::u16string rel_tag_for;
  std::unique_ptr<detail::UrlNormalizer> normalizer;
  std::unordered_set<std::u16string> queued;  // unique: the links queued
  // document_order: every value with its positions and rel, in page order.
  struct PageValue {
    std::u16string value;
    int32_t nLinkLine = 0;
    int32_t nStartPos = 0;
    int32_t nEndPos = 0;
    std::optional<std::u16string> sRel;
    // With Resources: where a resource was found; nullopt for a link
    // type's value.
    std::optional<detail::ResourceKind> resource;
  };
  std::vector<PageValue> in_page_order;
  bool from_page_order = false;
  size_t next_in_order = 0;
  // The resource kind of the value the page order handed out last.
  std::optional<detail::ResourceKind> value_resource;

  // With PageCodePage auto, a page in a legacy encoding: its decoder (null
  // otherwise, and nCodePage says how values decode).
  std::unique_ptr<platform::LegacyDecoder> legacy;

  // The positions of a value the tag scanner found become the run's own (the
  // search's link outputs); a search that found none leaves them.
  void TakePositions(const AttributeValue& found) {
    if (found.value.empty()) return;
    nLinkLine = found.nLinkLine;
    nStartPos = found.nStartPos;
    nEndPos = found.nEndPos;
  }

  // A value of the page as it leaves it, in UTF-16.
  [[nodiscard]] std::u16string Decode(std::string_view bytes) {
    if (legacy) return legacy->Decode(bytes);
    std::u16string value = std::move(spare_value);
    platform::DecodeBytes(bytes, nCodePage, value);
    return value;
  }

  // Memory of the strings an earlier link's event gave back: its value and
  // its resolved URL serve the next link's, so that a link costs no
  // allocation for either.
  std::u16string spare_value;
  std::u16string spare_url;

  // With PageCodePage auto: takes the encoding of the page, from its
  // byte-order mark, the transport layer's label `transport` (when it names
  // an encoding) or what the page itself declares.
  void TakePageEncoding(std::string_view transport);

  // The srcset candidates of the value being split (0-based offsets in the
  // page) and the next one to hand out.
  std::vector<detail::ByteSpan> candidates;
  size_t next_candidate = 0;

  // With Resources: the setting, the page as read when it has a style
  // element (its CSS is read there, before comments were blanked), and the
  // kind of the link being filtered ("" for a link type's link, which its
  // events carry as Empty).
  bool bResources = false;
  std::string sOriginalText;
  std::u16string_view sKind;
};

namespace detail {

// The kind argument of a link's events: where a resource was found, Empty
// for a link type's link (and unused when the run reports no resources).
inline platform::Variant KindArgument(std::u16string_view kind) {
  return kind.empty() ? platform::Variant()
                      : platform::Variant(std::u16string(kind));
}

// The collection a run reads its link types from: 91 when the host passed no
// reference, 13 when it passed something that is not a collection.
inline platform::Ref<platform::Collection> LinkTypesCollection(
    const platform::Variant& vLinkTypes) {
  platform::Ref<platform::Object> object = vLinkTypes.ToObject();
  if (!object) throw platform::RuntimeError(platform::kErrObjectNotSet);
  auto* collection = dynamic_cast<platform::Collection*>(object.get());
  if (collection == nullptr)
    throw platform::RuntimeError(platform::kErrTypeMismatch);
  return platform::Ref<platform::Collection>(collection);
}

// Item i's sTag and sAttribute, read by name so that any object offering the
// two properties serves, and read anew before every search so that the run
// sees what the host has set since.
// Re-entrant: the properties may belong to a host object.
inline void ReadLinkType(const platform::Variant& vLinkTypes, int32_t i,
                         std::u16string& sTag, std::u16string& sAttribute) {
  platform::Ref<platform::Collection> collection =
      LinkTypesCollection(vLinkTypes);
  platform::Ref<platform::Object> item = collection->Item(i).ToObject();
  if (!item) throw platform::RuntimeError(platform::kErrObjectNotSet);
  sTag = item->GetProperty(u"sTag").ToString();
  sAttribute = item->GetProperty(u"sAttribute").ToString();
}

// What was read last of a link type's position, when the item is one of our
// own LinkTypes records (whose properties are plain reads): the item, its
// revision then and the two strings read. `collection`, the collection it
// came from, is kept only during a run: a memo kept between runs holds no
// host object, whose items might hold the extractor.
struct LinkTypeRead {
  platform::Ref<platform::Collection> collection;
  platform::Ref<platform::Object> item;
  uint64_t revision = 0;
  std::u16string tag;
  std::u16string attribute;
};

// What the runs of one extractor learnt of their link types, kept from page
// to page (a crawl passes the same collection with every page): the last
// read of each position, and the pairs that the scan was made for last. A
// run borrows the memo and gives it back at its end, so that a run nested
// in another (during the yield to the message loop) starts without one.
struct LinkTypeMemo {
  std::vector<LinkTypeRead> reads;  // by position, from 0
  // The scan's pairs as ScanLinkTypes made them: for each position the
  // LinkTypes record read and its revision (null for any other item), the
  // page code page they were encoded for, the pairs and their page forms.
  std::vector<std::pair<platform::Ref<platform::Object>, uint64_t>> scan_items;
  int32_t scan_code_page = 0;
  std::vector<std::optional<std::pair<std::u16string, std::u16string>>>
      scan_pairs;
  std::vector<std::optional<PairNames>> scan_names;
  // The scan itself, whose set-up for the same pairs serves again.
  LinkScan scan;
};

// ReadLinkType, skipped when `last` shows that item i is the same LinkTypes
// record, unchanged since the read that `last` remembers: reading it again
// would give the same two strings, which are given from `last`. Any other
// item is read by name as always.
void ReadLinkTypeAgain(const platform::Variant& vLinkTypes, int32_t i,
                       std::u16string& sTag, std::u16string& sAttribute,
                       LinkTypeRead& last);

// The link of a resource value as found (see CollectResources).
std::u16string_view ResourceLink(ResourceKind kind,
                                 const std::u16string& sOrigValue,
                                 std::u16string& sDecoded,
                                 std::u16string& sUnescaped);

}  // namespace detail
}  // namespace quenlaris
