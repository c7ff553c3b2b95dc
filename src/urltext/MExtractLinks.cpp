// MExtractLinks: page-text preparation, string routines, URL parts and
// resolution, scheme/host/domain routines. Stateless and reentrant; any
// thread.
#include <quenlaris/urltext/MExtractLinks.h>

#include <algorithm>
#include <array>

#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/RuntimeError.h>
#include "platform/Runtime.h"
#include "platform/UnitSearch.h"

namespace quenlaris::MExtractLinks {
namespace {

using platform::FindUnit;
using platform::RuntimeError;

// A pass of path cleaning stops after this many searches, leaving any further
// occurrences in the path; results depend on it, so it is part of the rule.
constexpr int kMaxCleaningSearches = 1000;

template <class CharT>
constexpr unsigned Unit(CharT c) {
  if constexpr (sizeof(CharT) == 1) {
    return static_cast<unsigned char>(c);
  } else {
    return static_cast<unsigned>(c);
  }
}

// ASCII-only folding: every marker, set and delimiter the component passes is
// ASCII, and other letters compare exactly.
template <class CharT>
constexpr char32_t Fold(CharT c) {
  return platform::ToUpperAscii(platform::AsciiCaseCode(c));
}

// Any mode other than 0 compares case-insensitively, as the runtime's text
// comparison does for every non-binary mode.
constexpr bool IgnoresCase(int32_t nCompare) { return nCompare != 0; }

template <class CharT>
bool EqualsAt(std::basic_string_view<CharT> text, size_t at,
              std::basic_string_view<CharT> pattern, bool ignore_case) {
  if (at + pattern.size() > text.size()) return false;
  if (!ignore_case) return text.compare(at, pattern.size(), pattern) == 0;
  for (size_t k = 0; k < pattern.size(); ++k) {
    if (Fold(text[at + k]) != Fold(pattern[k])) return false;
  }
  return true;
}

// First 0-based index of `pattern` at or after `from`, or npos. An empty
// pattern is found at `from` when that lies within the text or just behind it.
// Cost is at most the text length times the pattern length; patterns are
// short fixed markers, so this is linear in the text.
template <class CharT>
size_t FindText(std::basic_string_view<CharT> text,
                std::basic_string_view<CharT> pattern, size_t from,
                bool ignore_case) {
  using View = std::basic_string_view<CharT>;
  if (!ignore_case) return text.find(pattern, from);
  if (pattern.empty()) return from <= text.size() ? from : View::npos;
  if (from >= text.size()) return View::npos;
  const char32_t first = Fold(pattern[0]);
  if (!platform::IsAsciiLetter(pattern[0])) {
    // The first unit has one case only: let the exact (memchr-class) search
    // find the candidates.
    for (size_t i = text.find(pattern[0], from); i != View::npos;
         i = text.find(pattern[0], i + 1)) {
      if (EqualsAt(text, i, pattern, true)) return i;
    }
    return View::npos;
  }
  const size_t last = text.size() - std::min(text.size(), pattern.size() - 1);
  for (size_t i = from; i < last; ++i) {
    if (Fold(text[i]) == first && EqualsAt(text, i, pattern, true)) return i;
  }
  return View::npos;
}

// Last 0-based index of `pattern`, or npos.
template <class CharT>
size_t RFindText(std::basic_string_view<CharT> text,
                 std::basic_string_view<CharT> pattern, bool ignore_case) {
  using View = std::basic_string_view<CharT>;
  if (!ignore_case) return text.rfind(pattern);
  if (pattern.size() > text.size()) return View::npos;
  for (size_t i = text.size() - pattern.size() + 1; i-- > 0;) {
    if (EqualsAt(text, i, pattern, true)) return i;
  }
  return View::npos;
}

// Membership in a character set: a 256-entry table for the units below 256
// and a scan of the (short) set for the rest.
template <class CharT>
class CharSetTable {
 public:
  CharSetTable(std::basic_string_view<CharT> set, bool ignore_case)
      : set_(set) {
    for (CharT c : set) {
      const unsigned u = Unit(c);
      if (u < 256) {
        low_[u] = true;
        if (ignore_case && platform::IsAsciiLetter(c)) {
          low_[u ^ platform::kAsciiCaseBit] = true;
        }
      } else {
        has_high_ = true;
      }
    }
  }

  bool Contains(CharT c) const {
    const unsigned u = Unit(c);
    if (u < 256) return low_[u];
    return has_high_ && set_.find(c) != std::basic_string_view<CharT>::npos;
  }

 private:
  std::array<bool, 256> low_{};
  bool has_high_ = false;
  std::basic_string_view<CharT> set_;
};

template <class CharT>
int32_t FindFirstImpl(std::basic_string_view<CharT> sText,
                      std::basic_string_view<CharT> sCharSet, int32_t nStart,
                      int32_t nCompare, bool want_member) {
  // A start before the text has no character to look at: refuse it rather
  // than read outside the text.
  if (nStart < 1) throw RuntimeError(platform::kErrInvalidArgument);
  const size_t from = static_cast<size_t>(nStart) - 1;
  if (want_member && sCharSet.size() == 1 &&
      (!IgnoresCase(nCompare) || !platform::IsAsciiLetter(sCharSet[0]))) {
    // One character with one case: the memchr-class search is fastest and
    // avoids building a table for a short hop such as "next '<'".
    const size_t i = sText.find(sCharSet[0], from);
    return i == std::basic_string_view<CharT>::npos
               ? 0
               : static_cast<int32_t>(i + 1);
  }
  const CharSetTable<CharT> table(sCharSet, IgnoresCase(nCompare));
  const size_t n = sText.size();
  for (size_t i = from; i < n; ++i) {
    if (table.Contains(sText[i]) == want_member) {
      return static_cast<int32_t>(i + 1);
    }
  }
  return 0;
}

template <class CharT>
bool IsUnixTextImpl(std::basic_string_view<CharT> sText) {
  using View = std::basic_string_view<CharT>;
  size_t lf = sText.find(CharT('\n'));
  if (lf == View::npos) return false;
  for (; lf != View::npos; lf = sText.find(CharT('\n'), lf + 1)) {
    if (lf > 0 && sText[lf - 1] == CharT('\r')) return false;
  }
  return true;
}

template <class CharT>
int32_t BlankOutBlocksImpl(std::basic_string<CharT>& sText,
                           std::basic_string_view<CharT> sStartMarker,
                           std::basic_string_view<CharT> sEndMarker,
                           int32_t nCompare) {
  using View = std::basic_string_view<CharT>;
  // An empty start marker would be found everywhere and blank nothing.
  if (sStartMarker.empty()) return 0;
  const bool ignore_case = IgnoresCase(nCompare);
  const View text(sText);
  int32_t count = 0;
  size_t s = FindText(text, sStartMarker, 0, ignore_case);
  while (s != View::npos) {
    ++count;
    const size_t e =
        FindText(text, sEndMarker, s + sStartMarker.size(), ignore_case);
    const size_t w =
        e != View::npos ? e + sEndMarker.size() - s : sText.size() - s;
    std::fill_n(sText.begin() + static_cast<std::ptrdiff_t>(s), w, CharT(' '));
    s = s + w < sText.size() ? FindText(text, sStartMarker, s + w, ignore_case)
                             : View::npos;
  }
  return count;
}

size_t PrefixLength(size_t text_size, int32_t nPos) {
  if (nPos <= 1) return 0;
  return std::min(text_size, static_cast<size_t>(nPos) - 1);
}

// ---- URL helpers ----

// s.find(u"://", 1), by its colons.
size_t FindSchemeEnd(std::u16string_view s) {
  for (size_t c = FindUnit(s, u':', 1); c != std::u16string_view::npos;
       c = FindUnit(s, u':', c + 1)) {
    if (s.size() - c >= 3 && s[c + 1] == u'/' && s[c + 2] == u'/') return c;
  }
  return std::u16string_view::npos;
}

// The parts of a resolution result, borrowed from the two records (or from the
// cleaned path) until assembly.
using PartViews = URLViews;

bool AllEmpty(const PartViews& u) {
  return u.sFragment.empty() && u.sScheme.empty() && u.sNetLoc.empty() &&
         u.sQuery.empty() && u.sParams.empty() && u.sPath.empty();
}

PartViews ViewsOf(const URLParts& u) {
  return {u.sFragment, u.sScheme, u.sNetLoc, u.sQuery, u.sParams, u.sPath};
}

// The URL text of the parts into `out`, replacing what it held.
void Assemble(const PartViews& r, std::u16string& out) {
  out.clear();
  out.reserve(r.sScheme.size() + r.sNetLoc.size() + r.sPath.size() +
              r.sParams.size() + r.sQuery.size() + r.sFragment.size() + 6);
  out.append(r.sScheme);
  out.append(u"://");
  out.append(r.sNetLoc);
  out.append(r.sPath);
  if (!r.sParams.empty()) {
    out.push_back(u';');
    out.append(r.sParams);
  }
  if (!r.sQuery.empty()) {
    out.push_back(u'?');
    out.append(r.sQuery);
  }
  if (!r.sFragment.empty()) {
    out.push_back(u'#');
    out.append(r.sFragment);
  }
}

// Pass A: drops "./" segments. The current path is always `out` (exactly the
// characters in front of the search position) followed by the unread rest of
// `in`, so every search and every drop touches each character once.
std::u16string DropSingleDotSegments(std::u16string_view in) {
  std::u16string out;
  out.reserve(in.size());
  size_t j = 0;
  for (int searches = 0; searches < kMaxCleaningSearches; ++searches) {
    const size_t i = in.find(u"./", j);
    if (i == std::u16string_view::npos) break;
    if (out.empty() && i == j) {  // at the start of the path
      j = i + 2;
      continue;
    }
    out.append(in.substr(j, i - j));
    j = i + 2;
    if (out.back() != u'/') out.append(u"./");  // the end of "..", "x." ...
  }
  out.append(in.substr(j));
  return out;
}

// Pass B: a lone "." goes, and a trailing "/." loses its dot.
void DropTrailingSingleDot(std::u16string& path) {
  if (path == u".") {
    path.clear();
  } else if (path.ends_with(u"/.")) {
    path.pop_back();
  }
}

// Pass C: removes "/../" with the segment in front of it. The current path is
// `out` followed by the unread rest of `in`; `out` holds the characters in
// front of the search position and at most three more (the kept "/" that the
// next search starts on), so a match can straddle the two only there.
std::u16string DropDoubleDotSegments(std::u16string_view in) {
  std::u16string out;
  out.reserve(in.size());
  size_t j = 0;
  size_t pos = 1;  // 1-based search start in the current path
  const auto total = [&] { return out.size() + (in.size() - j); };
  const auto char_at = [&](size_t p) {  // 1-based, p <= total()
    return p <= out.size() ? out[p - 1] : in[j + (p - out.size()) - 1];
  };
  const auto fill_out_to = [&](size_t p) {  // out holds the first p chars
    const size_t need = p - out.size();
    out.append(in.substr(j, need));
    j += need;
  };
  for (int searches = 0; searches < kMaxCleaningSearches; ++searches) {
    size_t f = 0;
    for (size_t c = pos; c <= out.size() && f == 0; ++c) {
      if (c + 3 <= total() && char_at(c) == u'/' && char_at(c + 1) == u'.' &&
          char_at(c + 2) == u'.' && char_at(c + 3) == u'/') {
        f = c;
      }
    }
    if (f == 0) {
      const size_t i = in.find(u"/../", j);
      if (i == std::u16string_view::npos) break;
      f = out.size() + (i - j) + 1;
    }
    fill_out_to(f + 3);  // through the whole "/../"
    if (f == 1) {
      // A ".." above the root is dropped; the "/" behind it stays.
      out.erase(0, 3);
      pos = 1;
      continue;
    }
    const bool parent_is_dot_dot =
        f > 2 && out[f - 3] == u'.' && out[f - 2] == u'.';
    if (parent_is_dot_dot) {
      pos = f + 4;
      continue;
    }
    const size_t slash = std::u16string_view(out).rfind(u'/', f - 2);
    const size_t k = slash == std::u16string_view::npos ? 1 : slash + 1;
    out.resize(k);  // the rest of the path continues at in[j], behind "/../"
    pos = k;
  }
  out.append(in.substr(j));
  return out;
}

// Pass D: a trailing "/.." removes the segment in front of it together with
// the "/" in front of that segment.
void DropTrailingDoubleDot(std::u16string& path) {
  if (!path.ends_with(u"/..") || path.ends_with(u"../..")) return;
  const size_t size = path.size();
  const size_t slash = size > 3
                           ? std::u16string_view(path).rfind(u'/', size - 4)
                           : std::u16string_view::npos;
  path.resize(slash != std::u16string_view::npos ? slash : size - 3);
}

std::u16string_view CutBefore(std::u16string_view text, char16_t c) {
  return text.substr(0, FindUnit(text, c));
}

// True when the longer of the two ends with the shorter, preceded by ".".
bool ExtendsByLabels(std::u16string_view longer, std::u16string_view shorter) {
  const size_t cut = longer.size() - shorter.size();
  return platform::EqualsIgnoreAsciiCase(longer.substr(cut), shorter) &&
         longer[cut - 1] == u'.';
}

// sHost without one leading "WWW." (any case), as a view.
std::u16string_view WithoutWww(std::u16string_view sHost) {
  if (platform::StartsWithIgnoreAsciiCase(sHost, u"WWW.")) {
    return sHost.substr(4);
  }
  return sHost;
}

}  // namespace

// ---- Page text preparation and string routines ----

bool IsUnixText(std::u16string_view sText) { return IsUnixTextImpl(sText); }

int32_t BlankOutBlocks(std::u16string& sText, std::u16string_view sStartMarker,
                       std::u16string_view sEndMarker, int32_t nCompare) {
  return BlankOutBlocksImpl(sText, sStartMarker, sEndMarker, nCompare);
}

int32_t LineNumberAt(std::u16string_view sText, int32_t nPos) {
  const auto prefix = sText.substr(0, PrefixLength(sText.size(), nPos));
  return 1 +
         static_cast<int32_t>(std::count(prefix.begin(), prefix.end(), u'\n'));
}

int32_t FindFirstOf(std::u16string_view sText, std::u16string_view sCharSet,
                    int32_t nStart, int32_t nCompare) {
  return FindFirstImpl(sText, sCharSet, nStart, nCompare, true);
}
int32_t FindFirstNotOf(std::u16string_view sText, std::u16string_view sCharSet,
                       int32_t nStart, int32_t nCompare) {
  return FindFirstImpl(sText, sCharSet, nStart, nCompare, false);
}

std::u16string TrimCharSet(std::u16string_view sText,
                           std::u16string_view sCharSet, bool bRightOnly) {
  std::u16string_view r = sText;
  const auto in_set = [&](char16_t c) {
    return sCharSet.find(c) != std::u16string_view::npos;
  };
  if (!bRightOnly) {
    while (!r.empty() && in_set(r.front())) r.remove_prefix(1);
  }
  while (!r.empty() && in_set(r.back())) r.remove_suffix(1);
  return std::u16string(r);
}

std::u16string TextBefore(std::u16string_view sText,
                          std::u16string_view sDelimiter, int32_t nCompare,
                          bool bFromEnd) {
  const bool ignore_case = IgnoresCase(nCompare);
  const size_t k = bFromEnd ? RFindText(sText, sDelimiter, ignore_case)
                            : FindText(sText, sDelimiter, 0, ignore_case);
  return std::u16string(sText.substr(0, k));
}

std::u16string RemoveSpacesAndControls(std::u16string_view sText) {
  std::u16string result;
  result.reserve(sText.size());
  for (char16_t c : sText) {
    if (c > u' ') result.push_back(c);
  }
  return result;
}

// ---- URL parts and resolution ----

URLParts ParseURL(std::u16string_view sURL) {
  const URLViews v = ParseURLViews(sURL);
  URLParts u;
  u.sFragment = v.sFragment;
  u.sScheme = v.sScheme;
  u.sNetLoc = v.sNetLoc;
  u.sQuery = v.sQuery;
  u.sParams = v.sParams;
  u.sPath = v.sPath;
  return u;
}

URLViews ParseURLViews(std::u16string_view sURL) {
  constexpr auto npos = std::u16string_view::npos;
  URLViews u;
  std::u16string_view s = sURL;

  if (const size_t k = FindUnit(s, u'#'); k != npos) {
    u.sFragment = s.substr(k + 1);
    s = s.substr(0, k);
  }

  // True when what remains after the query and parameters is the network
  // location rather than the path.
  bool rest_is_netloc = false;

  if (s.starts_with(u"//")) {
    // A network-path reference names a host, like "//cdn.example/x.js".
    // Without a "/" behind the host, "//host?x" keeps its query apart.
    if (const size_t d = FindUnit(s, u'/', 2); d != npos) {
      u.sNetLoc = s.substr(2, d - 2);
      s = s.substr(d);
    } else {
      s = s.substr(2);
      rest_is_netloc = true;
    }
  } else if (s.empty() || s.front() != u'/') {
    if (const size_t c = FindSchemeEnd(s);
        c != npos && FindUnit(s.substr(0, c), u'.') == npos) {
      u.sScheme = s.substr(0, c);
      s = s.substr(c + 1);
    }
    if (s.starts_with(u"//")) {
      // Behind a scheme the network location runs to the next "/", a "?" or
      // ";" on the way included.
      if (const size_t d = FindUnit(s, u'/', 2); d != npos) {
        u.sNetLoc = s.substr(2, d - 2);
        s = s.substr(d);
      } else {
        u.sNetLoc = s.substr(2);
        s = {};
      }
    }
  }

  if (const size_t q = FindUnit(s, u'?'); q != npos) {
    u.sQuery = s.substr(q + 1);
    s = s.substr(0, q);
  }
  if (const size_t p = FindUnit(s, u';'); p != npos) {
    u.sParams = s.substr(p + 1);
    s = s.substr(0, p);
  }
  if (rest_is_netloc) {
    u.sNetLoc = s;
  } else {
    u.sPath = s;
  }
  return u;
}

namespace detail {

std::u16string CleanMergedPath(std::u16string_view sPath) {
  std::u16string path = DropSingleDotSegments(sPath);
  DropTrailingSingleDot(path);
  path = DropDoubleDotSegments(path);
  DropTrailingDoubleDot(path);
  return path;
}

}  // namespace detail

std::u16string ResolveURL(const URLParts& uBase, const URLParts& uLink) {
  return ResolveURL(uBase, ViewsOf(uLink));
}

std::u16string ResolveURL(const URLParts& uBase, const URLViews& uLink) {
  std::u16string out;
  ResolveURL(uBase, uLink, out);
  return out;
}

void ResolveURL(const URLParts& uBase, const URLViews& uLink,
                std::u16string& out) {
  if (AllEmpty(ViewsOf(uBase))) return Assemble(uLink, out);
  if (AllEmpty(uLink)) return Assemble(ViewsOf(uBase), out);

  PartViews r = uLink;
  if (!r.sScheme.empty()) return Assemble(r, out);
  r.sScheme = uBase.sScheme;
  if (!r.sNetLoc.empty()) return Assemble(r, out);
  r.sNetLoc = uBase.sNetLoc;
  // A path from the root is used as written, dot segments included.
  if (r.sPath.starts_with(u'/')) return Assemble(r, out);
  if (r.sPath.empty()) {
    r.sPath = uBase.sPath;
    if (!r.sParams.empty()) return Assemble(r, out);
    r.sParams = uBase.sParams;
    if (!r.sQuery.empty()) return Assemble(r, out);
    r.sQuery = uBase.sQuery;
    return Assemble(r, out);
  }

  std::u16string merged;
  const size_t m = uBase.sPath.rfind(u'/');
  if (m != std::u16string::npos) {
    merged.reserve(m + 1 + r.sPath.size());
    merged.append(uBase.sPath, 0, m + 1);
  } else {
    merged.push_back(u'/');
  }
  merged.append(r.sPath);
  const std::u16string cleaned = detail::CleanMergedPath(merged);
  r.sPath = cleaned;
  Assemble(r, out);
}

// ---- Scheme, host and domain routines ----

// The scheme with its colon and the slashes behind it (bWithSlashes), or
// without them; empty when the text has none.
std::u16string_view SchemeView(std::u16string_view sURL, bool bWithSlashes) {
  const size_t colon = FindUnit(sURL, u':');
  if (colon == std::u16string_view::npos) return {};
  // FindFirstOf(scheme, ".=?&#@/\\"), without building its table per link.
  for (size_t i = 0; i < colon; ++i) {
    switch (sURL[i]) {
      case u'.':
      case u'=':
      case u'?':
      case u'&':
      case u'#':
      case u'@':
      case u'/':
      case u'\\':
        return {};
      default:
        break;
    }
  }
  if (!bWithSlashes) return sURL.substr(0, colon);
  size_t end = colon + 1;
  while (end < sURL.size() && sURL[end] == u'/') ++end;
  return sURL.substr(0, end);
}

std::u16string GetScheme(std::u16string_view sURL, bool bWithSlashes) {
  return std::u16string(SchemeView(sURL, bWithSlashes));
}

std::u16string_view SchemeOf(std::u16string_view sURL) {
  return SchemeView(sURL, false);
}

bool IsAbsoluteWebUrl(std::u16string_view sURL) {
  const URLParts parts = ParseURL(sURL);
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

std::u16string StripScheme(std::u16string_view sURL) {
  return std::u16string(sURL.substr(SchemeView(sURL, true).size()));
}

std::u16string_view HostOf(std::u16string_view sURL, bool bStripPort) {
  std::u16string_view host = sURL.substr(SchemeView(sURL, true).size());
  host = CutBefore(host, u'/');
  host = CutBefore(host, u'?');
  host = CutBefore(host, u'#');
  if (bStripPort) host = CutBefore(host, u':');
  return host;
}

std::u16string GetHost(std::u16string_view sURL, bool bStripPort) {
  return std::u16string(HostOf(sURL, bStripPort));
}

std::u16string StripWwwPrefix(std::u16string_view sHost) {
  return std::u16string(WithoutWww(sHost));
}

bool DomainsMatch(std::u16string_view sDomain1, std::u16string_view sDomain2,
                  bool bIgnoreDomainPrefix) {
  const std::u16string_view a = WithoutWww(sDomain1);
  const std::u16string_view b = WithoutWww(sDomain2);
  // Asked once a link, mostly of a page's own host written as the page's
  // URL writes it: one memcmp settles that, before the case-blind compare.
  if (platform::SameUnits(a, b)) return true;
  if (platform::EqualsIgnoreAsciiCase(a, b)) return true;
  if (!bIgnoreDomainPrefix) return false;
  if (b.size() > a.size()) return ExtendsByLabels(b, a);
  if (a.size() > b.size()) return ExtendsByLabels(a, b);
  return false;
}

std::u16string CleanURL(std::u16string_view sURL, bool bAddHttp) {
  std::u16string text =
      TrimCharSet(RemoveSpacesAndControls(sURL), u"'\"", false);
  if (bAddHttp && GetScheme(text, true).empty()) text.insert(0, u"http://");
  return text;
}

}  // namespace quenlaris::MExtractLinks
