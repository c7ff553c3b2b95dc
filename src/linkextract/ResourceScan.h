// ResourceScan: what a page needs to be archived or rendered beside its
// links: srcset candidate lists, CSS url() and @import, and the tags whose
// attributes name scripts, objects, posters, backgrounds, form targets and
// image buttons. Pure functions
// over the bytes of one run's page; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlaris::detail {

// A range of bytes within a text: 0-based offset and length.
struct ByteSpan {
  size_t offset = 0;
  size_t length = 0;

  bool operator==(const ByteSpan&) const = default;
};

// The image candidate URLs of a srcset value, read as browsers read it:
// candidates are separated by commas, a URL runs to the next blank (commas
// inside it are kept; its trailing commas end the candidate), and the
// descriptors after it (a width "100w", a density "1.5x", "50h" with a
// width) must parse, or the candidate is dropped as a browser drops it.
// Appends each URL's span within `value`, in order. Linear in the value.
void ParseSrcset(std::string_view value, std::vector<ByteSpan>& urls);

// The URLs of a CSS text: the content of every url(...) token, quoted or
// not, and in a style element (not `in_attribute`) also the string of every
// `@import "x.css"`. Comments and strings hide what they hold; a url( whose
// unquoted URL holds a quote, a parenthesis or an inner blank is a bad URL
// and is passed over, as CSS does. In a style attribute (`in_attribute`) a
// url( may quote its URL with character references (&quot;x.png&quot;).
// Appends spans within `css`, in order. Linear in the text.
void FindCssUrls(std::string_view css, bool in_attribute,
                 std::vector<ByteSpan>& urls);

// `text` (a CSS URL or string, as found) with its CSS escapes resolved: a
// backslash and one to six hex digits (and one blank after them) is that
// character (U+FFFD for 0, a surrogate or a code beyond U+10FFFF); a
// backslash before a line feed is dropped with it; before any other
// character it stands for that character.
[[nodiscard]] std::u16string UnescapeCss(std::u16string_view text);

// Where a resource was found.
enum class ResourceKind : uint8_t {
  kScript,          // script src
  kCss,             // url() and @import in a style element
  kStyleAttribute,  // url() in a style attribute
  kSrcset,          // an img or source srcset candidate
  kObject,          // object data
  kEmbed,           // embed src
  kPoster,          // video poster
  kBackground,      // body background
  kForm,            // form action
  kInputImage,      // input type=image src
};

// The name a resource's kind is reported by: "script", "css",
// "style-attribute", "srcset", "object", "embed", "poster", "background",
// "form", "input-image".
[[nodiscard]] std::u16string_view ResourceKindName(ResourceKind kind);

// One resource: its bytes in the page, its kind, and the tag and attribute
// it came from (ASCII, lower case; both empty for CSS of a style element).
struct FoundResource {
  uint32_t offset = 0;  // 0-based offset of the URL's first byte
  uint32_t length = 0;  // never 0
  ResourceKind kind = ResourceKind::kScript;
  std::string_view tag;        // static text
  std::string_view attribute;  // static text
};

// The resources of the next tag, from offset `from` of `page` (comments and
// script texts blanked, script start tags kept) on, that has any: appended
// to `found` in page order. A style element's CSS is read in `original` (the
// page as read, of the same size), where the comments that old pages wrap
// their CSS in are still there; the element ends at the first "</style".
// Returns the offset to go on from, or std::string_view::npos once the page
// is exhausted. Every byte is examined a bounded number of times over all
// calls.
[[nodiscard]] size_t ScanResources(std::string_view page,
                                   std::string_view original, size_t from,
                                   std::vector<FoundResource>& found);

}  // namespace quenlaris::detail
