// MExtractLinks: the stateless text and URL routines of link extraction:
// page-text preparation, character-set searches, trimming, URL parts,
// resolution, and scheme/host/domain questions. Positions are 1-based, a
// search that finds nothing gives 0. Every routine is reentrant and keeps no
// state; callable from any thread.
//
// nCompare: 0 compares code unit by code unit, 1 ignores ASCII letter case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <quenlaris/platform/DynamicArray.h>

namespace quenlaris::MExtractLinks {

// ---- Page text preparation and string routines ----

// True exactly when the text holds a line feed and no CR LF pair.
[[nodiscard]] bool IsUnixText(std::u16string_view sText);

// Replaces every block from sStartMarker through the next sEndMarker (searched
// only behind the whole start marker; to the end of the text when there is
// none) by spaces of the same length. Returns the number of blocks blanked.
int32_t BlankOutBlocks(std::u16string& sText, std::u16string_view sStartMarker,
                       std::u16string_view sEndMarker, int32_t nCompare);

// 1 plus the number of line feeds strictly before position nPos.
[[nodiscard]] int32_t LineNumberAt(std::u16string_view sText, int32_t nPos);

// First position at or after nStart whose character is (FindFirstOf) or is
// not (FindFirstNotOf) in sCharSet; 0 when none, and for nStart beyond the end.
// Throws RuntimeError 5 for an nStart below 1.
[[nodiscard]] int32_t FindFirstOf(std::u16string_view sText,
                                  std::u16string_view sCharSet, int32_t nStart,
                                  int32_t nCompare);
[[nodiscard]] int32_t FindFirstNotOf(std::u16string_view sText,
                                     std::u16string_view sCharSet,
                                     int32_t nStart, int32_t nCompare);

// sText with characters of sCharSet removed from the right end, and from the
// left end too unless bRightOnly. Exact comparison.
[[nodiscard]] std::u16string TrimCharSet(std::u16string_view sText,
                                         std::u16string_view sCharSet,
                                         bool bRightOnly);

// The text before the first (or, with bFromEnd, the last) sDelimiter; the
// whole text when the delimiter does not occur.
[[nodiscard]] std::u16string TextBefore(std::u16string_view sText,
                                        std::u16string_view sDelimiter,
                                        int32_t nCompare, bool bFromEnd);

// sText without every character whose code is U+0020 or lower. Any length.
[[nodiscard]] std::u16string RemoveSpacesAndControls(std::u16string_view sText);

// A runtime array that may exist without storage, and the test for its
// storage; they live in platform so that the character reference decoder
// shares them without depending on these routines.
using platform::DynamicArray;
using platform::IsArrayUnallocated;

// ---- URL parts and resolution ----

// A parsed URL: six strings, declared in this order. Absent parts are empty.
struct URLParts {
  std::u16string sFragment;
  std::u16string sScheme;
  std::u16string sNetLoc;
  std::u16string sQuery;
  std::u16string sParams;
  std::u16string sPath;

  bool operator==(const URLParts&) const = default;
};

// The same six parts as views into the text they were read from, for a
// caller that resolves a link while its text lives: no part is copied.
struct URLViews {
  std::u16string_view sFragment;
  std::u16string_view sScheme;
  std::u16string_view sNetLoc;
  std::u16string_view sQuery;
  std::u16string_view sParams;
  std::u16string_view sPath;
};

// Splits any text into its six parts. Never fails. A text that begins with
// "//" is a network-path reference (network location, then path).
[[nodiscard]] URLParts ParseURL(std::u16string_view sURL);

// ParseURL as views into sURL.
[[nodiscard]] URLViews ParseURLViews(std::u16string_view sURL);

// The absolute URL text of uLink resolved against uBase. Never fails; linear
// in the length of the paths.
[[nodiscard]] std::u16string ResolveURL(const URLParts& uBase,
                                        const URLParts& uLink);
[[nodiscard]] std::u16string ResolveURL(const URLParts& uBase,
                                        const URLViews& uLink);
// The same into `out`, replacing what it held (neither record may view into
// it): a caller that resolves link after link keeps one string's memory.
void ResolveURL(const URLParts& uBase, const URLViews& uLink,
                std::u16string& out);

namespace detail {

// Removes "." and ".." segments from a merged relative path the way
// ResolveURL does: pass by pass, each pass stopping after 1000 searches, in
// time linear in the path. Exposed for tests and benchmarks.
[[nodiscard]] std::u16string CleanMergedPath(std::u16string_view sPath);

}  // namespace detail

// ---- Scheme, host and domain routines ----

// The scheme in front of the first ":" when it holds none of ".=?&#@/\";
// with bWithSlashes, the scheme with its colon and the slashes right after it.
// Empty when there is none.
[[nodiscard]] std::u16string GetScheme(std::u16string_view sURL,
                                       bool bWithSlashes);

// GetScheme(sURL, false) without a copy: a view into sURL.
[[nodiscard]] std::u16string_view SchemeOf(std::u16string_view sURL);

// Whether sURL is an absolute http, https or ftp URL with a host: what a run
// needs to resolve a page's links against.
[[nodiscard]] bool IsAbsoluteWebUrl(std::u16string_view sURL);

// sURL without its scheme, colon and the slashes after it.
[[nodiscard]] std::u16string StripScheme(std::u16string_view sURL);

// The host part of sURL (user part and, unless bStripPort, port kept).
[[nodiscard]] std::u16string GetHost(std::u16string_view sURL, bool bStripPort);

// GetHost without a copy: a view into sURL.
[[nodiscard]] std::u16string_view HostOf(std::u16string_view sURL,
                                         bool bStripPort);

// sHost without one leading "WWW." (any case).
[[nodiscard]] std::u16string StripWwwPrefix(std::u16string_view sHost);

// Whether two domains denote the same site; with bIgnoreDomainPrefix, a domain
// also matches one that extends it by whole labels in front. Symmetric.
[[nodiscard]] bool DomainsMatch(std::u16string_view sDomain1,
                                std::u16string_view sDomain2,
                                bool bIgnoreDomainPrefix);

// Removes every character up to U+0020, trims apostrophes and double quotes
// from both ends, and with bAddHttp puts "http://" in front of a text without
// a scheme. Any length.
[[nodiscard]] std::u16string CleanURL(std::u16string_view sURL, bool bAddHttp);

}  // namespace quenlaris::MExtractLinks
