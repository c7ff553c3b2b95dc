// ResourceScan: srcset lists, CSS URLs and the resource tags of a page.
// Pure functions; no shared state.
#include "linkextract/ResourceScan.h"

#include <cstring>

#include <quenlaris/platform/AsciiCase.h>
#include "linkextract/PageScan.h"
#include "platform/Utf8.h"

namespace quenlaris::detail {
namespace {

constexpr size_t kNone = std::string_view::npos;

// The blanks of HTML and CSS: space, tab, line feed, form feed, carriage
// return.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr bool IsHexDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') ||
         (c >= u'A' && c <= u'F');
}

using platform::EqualsIgnoreAsciiCase;
using platform::EqualsIgnoreAsciiCaseAt;
using platform::ToLowerAscii;

// ---------------------------------------------------------------- srcset

// One or more digits.
bool IsNonNegativeInteger(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool AllZeros(std::string_view digits) {
  return digits.find_first_not_of('0') == std::string_view::npos;
}

// A floating-point number as HTML writes one: an optional "-", digits with
// an optional fraction (or a fraction alone), an optional exponent.
// `negative` is set when it is below zero.
bool IsFloatingPointNumber(std::string_view text, bool& negative) {
  size_t i = 0;
  const bool minus = !text.empty() && text[0] == '-';
  if (minus) ++i;
  bool nonzero = false;
  size_t digits = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
    nonzero |= text[i] != '0';
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t fraction = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i, ++fraction) {
      nonzero |= text[i] != '0';
    }
    if (fraction == 0) return false;
    digits += fraction;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    size_t exponent = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) ++exponent;
    if (exponent == 0) return false;
  }
  negative = minus && nonzero;
  return i == text.size();
}

// The descriptors of one candidate, checked as they come: at most one width
// or one density, a height only beside a width, no zero width or height, no
// negative density, nothing else.
class DescriptorCheck {
 public:
  void Add(std::string_view descriptor) {
    if (descriptor.empty()) return;
    const char last = descriptor.back();
    const std::string_view number = descriptor.substr(0, descriptor.size() - 1);
    bool negative = false;
    if (last == 'w' && IsNonNegativeInteger(number)) {
      if (width_ || density_ || AllZeros(number)) error_ = true;
      width_ = true;
    } else if (last == 'x' && IsFloatingPointNumber(number, negative)) {
      if (width_ || density_ || height_ || negative) error_ = true;
      density_ = true;
    } else if (last == 'h' && IsNonNegativeInteger(number)) {
      if (height_ || density_ || AllZeros(number)) error_ = true;
      height_ = true;
    } else {
      error_ = true;
    }
  }
  [[nodiscard]] bool Valid() const { return !error_ && (!height_ || width_); }

 private:
  bool width_ = false;
  bool density_ = false;
  bool height_ = false;
  bool error_ = false;
};

// ------------------------------------------------------------------- CSS

// A byte that continues a CSS name: "url" or "import" behind one is part of
// a longer name.
constexpr bool IsNameByte(char c) {
  return platform::IsAsciiLetter(c) || IsDigit(c) || c == '-' || c == '_' ||
         c == '\\' || static_cast<unsigned char>(c) >= 0x80;
}

// The end of the string whose quote is at `at`: the offset behind its
// closing quote, with `closed`; else where it breaks off (at a line break,
// or the end of the text). Escapes are passed over.
size_t SkipString(std::string_view css, size_t at, bool& closed) {
  const char quote = css[at];
  size_t i = at + 1;
  while (i < css.size()) {
    const char c = css[i];
    if (c == quote) {
      closed = true;
      return i + 1;
    }
    if (c == '\n' || c == '\r' || c == '\f') break;
    i += c == '\\' ? 2 : 1;
  }
  closed = false;
  return std::min(i, css.size());
}

// The offset behind a comment that starts at `at` ("/*"); the end of the
// text when it is not closed.
size_t SkipComment(std::string_view css, size_t at) {
  const size_t end = css.find("*/", at + 2);
  return end == kNone ? css.size() : end + 2;
}

// The offset behind the escape whose backslash is at `at`: one to six hex
// digits and the one blank that may end them, or the one character after
// the backslash.
size_t SkipEscape(std::string_view css, size_t at) {
  size_t i = at + 1;
  size_t digits = 0;
  while (i < css.size() && digits < 6 &&
         IsHexDigit(static_cast<char16_t>(css[i]))) {
    ++i;
    ++digits;
  }
  if (digits == 0) return std::min(i + 1, css.size());
  if (i + 1 < css.size() && css[i] == '\r' && css[i + 1] == '\n') return i + 2;
  if (i < css.size() && IsSpace(css[i])) ++i;
  return i;
}

size_t SkipSpaces(std::string_view css, size_t i) {
  while (i < css.size() && IsSpace(css[i])) ++i;
  return i;
}

// The length of the character reference for a quote at `at` ("&quot;",
// "&#34;", "&#x22;", "&apos;", "&#39;", "&#x27;", ASCII case ignored), or 0.
size_t QuoteReferenceAt(std::string_view css, size_t at) {
  for (const std::string_view reference :
       {"&quot;", "&#34;", "&#x22;", "&apos;", "&#39;", "&#x27;"}) {
    if (EqualsIgnoreAsciiCaseAt(css, at, reference)) return reference.size();
  }
  return 0;
}

// Reads the url( whose content starts at `i`; appends the URL when the
// token is well formed. Returns the offset behind the token. In a style
// attribute a quote may be written as a character reference
// (url(&quot;x.png&quot;)): such a string ends at the same reference before
// the next ")".
size_t ReadUrlToken(std::string_view css, size_t i, bool in_attribute,
                    std::vector<ByteSpan>& urls) {
  i = SkipSpaces(css, i);
  if (const size_t quote = in_attribute ? QuoteReferenceAt(css, i) : 0) {
    size_t close = css.find(')', i);
    if (close == kNone) close = css.size();
    const std::string_view reference = css.substr(i, quote);
    const std::string_view inside = css.substr(i + quote, close - i - quote);
    // The closing reference is the last one before the ")": a URL may hold
    // other references.
    size_t end = inside.size();
    while (
        end >= reference.size() &&
        !EqualsIgnoreAsciiCaseAt(inside, end - reference.size(), reference)) {
      --end;
    }
    if (end >= reference.size() && end - reference.size() > 0 &&
        TrimBlanks(css.substr(i + quote + end, close - i - quote - end))
            .empty()) {
      urls.push_back({i + quote, end - reference.size()});
    }
    return close;
  }
  if (i < css.size() && (css[i] == '"' || css[i] == '\'')) {
    bool closed = false;
    const size_t end = SkipString(css, i, closed);
    const size_t after = SkipSpaces(css, end);
    if (closed && end - i > 2 && (after == css.size() || css[after] == ')')) {
      urls.push_back({i + 1, end - i - 2});
    }
    return end;
  }
  const size_t start = i;
  bool bad = false;
  while (i < css.size() && css[i] != ')') {
    const char c = css[i];
    if (IsSpace(c)) {
      const size_t after = SkipSpaces(css, i);
      if (after < css.size() && css[after] != ')') bad = true;
      break;
    }
    if (c == '"' || c == '\'' || c == '(' ||
        static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      bad = true;
      break;
    }
    if (c == '\\') {
      if (i + 1 < css.size() && css[i + 1] == '\n') {
        bad = true;
        break;
      }
      i = SkipEscape(css, i);
      continue;
    }
    ++i;
  }
  const size_t end = std::min(i, css.size());
  if (!bad) {
    if (end > start) urls.push_back({start, end - start});
    return end;
  }
  // The rest of a bad URL, up to its ")", is passed over whole.
  while (i < css.size() && css[i] != ')') i += css[i] == '\\' ? 2 : 1;
  return std::min(i, css.size());
}

// ------------------------------------------------------------------ tags

// The attribute a tag names a resource by, beside "style".
struct ResourceTag {
  std::string_view tag;  // lower case
  std::string_view attribute;
  ResourceKind kind;
  // When not empty, the tag names the resource only when its type attribute
  // is this (lower case; ASCII case ignored in the page): an input's src is
  // an image a crawler fetches only on an image button.
  std::string_view type = {};
};

constexpr ResourceTag kResourceTags[] = {
    {"script", "src", ResourceKind::kScript},
    {"img", "srcset", ResourceKind::kSrcset},
    {"source", "srcset", ResourceKind::kSrcset},
    {"object", "data", ResourceKind::kObject},
    {"embed", "src", ResourceKind::kEmbed},
    {"video", "poster", ResourceKind::kPoster},
    {"body", "background", ResourceKind::kBackground},
    {"form", "action", ResourceKind::kForm},
    {"input", "src", ResourceKind::kInputImage, "image"},
};

void AddSpans(const std::vector<ByteSpan>& spans, size_t base,
              ResourceKind kind, std::string_view tag,
              std::string_view attribute, std::vector<FoundResource>& found) {
  for (const ByteSpan& span : spans) {
    found.push_back({static_cast<uint32_t>(base + span.offset),
                     static_cast<uint32_t>(span.length), kind, tag, attribute});
  }
}

// The resources named by the attributes of a tag whose inside text (between
// "<" and ">") is `tag_text`, with `name_length` bytes of name.
void ExamineTag(std::string_view page, std::string_view tag_text,
                size_t name_length, std::vector<FoundResource>& found) {
  const std::string_view name = tag_text.substr(0, name_length);
  const ResourceTag* wanted = nullptr;
  for (const ResourceTag& t : kResourceTags) {
    if (EqualsIgnoreAsciiCase(name, t.tag)) wanted = &t;
  }
  if (name_length == tag_text.size()) return;  // no attributes
  // As the link scanner reads a tag: a bare attribute is passed over, and
  // the first non-empty value of a name is the one taken.
  bool wanted_taken = wanted == nullptr;
  bool style_taken = false;
  // A tag that names its resource only for one type: the type is read like
  // any value (the first non-empty one), and the resource, which may come
  // before it, waits at its place among the tag's resources until then.
  bool type_taken = wanted == nullptr || wanted->type.empty();
  bool type_matches = type_taken;
  size_t waiting_at = kNone;
  std::vector<ByteSpan> spans;
  int32_t nPos = static_cast<int32_t>(name_length) + 1;
  int32_t step = 0;
  while (nPos != 0 && !(wanted_taken && style_taken && type_taken)) {
    const std::string_view piece = NextAttribute(tag_text, nPos, step);
    const size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view attribute = TrimBlanks(piece.substr(0, equals));
    const std::string_view value =
        TrimBlanksAndQuotes(piece.substr(equals + 1));
    if (value.empty()) continue;
    const auto base = static_cast<size_t>(value.data() - page.data());
    if (!wanted_taken && EqualsIgnoreAsciiCase(attribute, wanted->attribute)) {
      wanted_taken = true;
      if (wanted->kind == ResourceKind::kSrcset) {
        spans.clear();
        ParseSrcset(value, spans);
        AddSpans(spans, base, wanted->kind, wanted->tag, wanted->attribute,
                 found);
      } else {
        waiting_at = found.size();
        found.push_back({static_cast<uint32_t>(base),
                         static_cast<uint32_t>(value.size()), wanted->kind,
                         wanted->tag, wanted->attribute});
      }
    } else if (!style_taken && EqualsIgnoreAsciiCase(attribute, "style")) {
      style_taken = true;
      spans.clear();
      FindCssUrls(value, true, spans);
      AddSpans(spans, base, ResourceKind::kStyleAttribute, {}, "style", found);
    } else if (!type_taken && EqualsIgnoreAsciiCase(attribute, "type")) {
      type_taken = true;
      type_matches = EqualsIgnoreAsciiCase(value, wanted->type);
    }
  }
  if (!type_matches && waiting_at != kNone) {
    found.erase(found.begin() + static_cast<std::ptrdiff_t>(waiting_at));
  }
}

}  // namespace

void ParseSrcset(std::string_view value, std::vector<ByteSpan>& urls) {
  const size_t n = value.size();
  size_t i = 0;
  while (true) {
    while (i < n && (IsSpace(value[i]) || value[i] == ',')) ++i;
    if (i >= n) return;
    const size_t url_start = i;
    while (i < n && !IsSpace(value[i])) ++i;
    size_t url_end = i;
    DescriptorCheck check;
    if (value[url_end - 1] == ',') {
      // A URL that ends in commas has no descriptors: the commas end it.
      while (url_end > url_start && value[url_end - 1] == ',') --url_end;
    } else {
      enum class State { kInDescriptor, kInParens, kAfterDescriptor };
      State state = State::kInDescriptor;
      size_t descriptor_start = kNone;
      const auto finish = [&](size_t end) {
        if (descriptor_start != kNone) {
          check.Add(value.substr(descriptor_start, end - descriptor_start));
        }
        descriptor_start = kNone;
      };
      bool done = false;
      while (!done) {
        if (i >= n) {
          finish(n);
          break;
        }
        const char c = value[i];
        switch (state) {
          case State::kInDescriptor:
            if (IsSpace(c)) {
              finish(i);
              state = State::kAfterDescriptor;
            } else if (c == ',') {
              finish(i);
              done = true;
            } else {
              if (descriptor_start == kNone) descriptor_start = i;
              if (c == '(') state = State::kInParens;
            }
            break;
          case State::kInParens:
            if (c == ')') state = State::kInDescriptor;
            break;
          case State::kAfterDescriptor:
            if (!IsSpace(c)) {
              state = State::kInDescriptor;
              continue;  // the character starts the next descriptor
            }
            break;
        }
        ++i;
      }
    }
    if (check.Valid()) urls.push_back({url_start, url_end - url_start});
  }
}

void FindCssUrls(std::string_view css, bool in_attribute,
                 std::vector<ByteSpan>& urls) {
  const bool imports = !in_attribute;
  size_t i = 0;
  while (i < css.size()) {
    const char c = css[i];
    if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
      i = SkipComment(css, i);
    } else if (c == '"' || c == '\'') {
      bool closed = false;
      i = SkipString(css, i, closed);
    } else if (c == '\\') {
      i += 2;
    } else if (c == '@' && imports &&
               EqualsIgnoreAsciiCaseAt(css, i + 1, "import") &&
               (i + 7 >= css.size() || !IsNameByte(css[i + 7]))) {
      // @import "x.css": the URL as a string. @import url(x.css) is read
      // by the url( rule below.
      i += 7;
      while (i < css.size()) {
        if (IsSpace(css[i])) {
          ++i;
        } else if (css[i] == '/' && i + 1 < css.size() && css[i + 1] == '*') {
          i = SkipComment(css, i);
        } else {
          break;
        }
      }
      if (i < css.size() && (css[i] == '"' || css[i] == '\'')) {
        bool closed = false;
        const size_t end = SkipString(css, i, closed);
        if (closed && end - i > 2) urls.push_back({i + 1, end - i - 2});
        i = end;
      }
    } else if ((c == 'u' || c == 'U') &&
               EqualsIgnoreAsciiCaseAt(css, i, "url(") &&
               (i == 0 || !IsNameByte(css[i - 1]))) {
      i = ReadUrlToken(css, i + 4, in_attribute, urls);
    } else {
      ++i;
    }
  }
}

std::u16string UnescapeCss(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char16_t c = text[i];
    if (c != u'\\' || i + 1 >= text.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (text[i] == u'\n') {
      ++i;
      continue;
    }
    if (!IsHexDigit(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    uint32_t code = 0;
    for (int k = 0; k < 6 && i < text.size() && IsHexDigit(text[i]); ++k, ++i) {
      const char16_t h = text[i];
      const uint32_t digit = h <= u'9'   ? h - u'0'
                             : h <= u'F' ? h - u'A' + 10
                                         : h - u'a' + 10;
      code = code * 16 + digit;
    }
    if (i < text.size() &&
        (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' ||
         text[i] == u'\r' || text[i] == u'\f')) {
      // "\r\n" after an escape is one blank.
      if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
      ++i;
    }
    if (code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      code = 0xFFFD;
    }
    platform::AppendUtf16(out, static_cast<char32_t>(code));
  }
  return out;
}

std::u16string_view ResourceKindName(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::kScript:
      return u"script";
    case ResourceKind::kCss:
      return u"css";
    case ResourceKind::kStyleAttribute:
      return u"style-attribute";
    case ResourceKind::kSrcset:
      return u"srcset";
    case ResourceKind::kObject:
      return u"object";
    case ResourceKind::kEmbed:
      return u"embed";
    case ResourceKind::kPoster:
      return u"poster";
    case ResourceKind::kBackground:
      return u"background";
    case ResourceKind::kForm:
      return u"form";
    case ResourceKind::kInputImage:
      return u"input-image";
  }
  return u"";
}

size_t ScanResources(std::string_view page, std::string_view original,
                     size_t from, std::vector<FoundResource>& found) {
  const size_t found_before = found.size();
  size_t i = from;
  while (i < page.size()) {
    const void* lt_at = std::memchr(page.data() + i, '<', page.size() - i);
    if (lt_at == nullptr) break;
    const auto lt =
        static_cast<size_t>(static_cast<const char*>(lt_at) - page.data());
    i = lt + 1;
    if (i >= page.size()) break;
    const char first = ToLowerAscii(page[i]);
    if (first < 'a' || first > 'z') continue;  // an end tag, "<!", text
    // Each tag is read whole, once: the scan goes on behind its ">".
    const size_t gt = FindTagClose(page, lt);
    const std::string_view tag_text = gt == kNotFound
                                          ? page.substr(lt + 1)
                                          : page.substr(lt + 1, gt - lt - 1);
    size_t name_length = 0;
    while (name_length < tag_text.size() && !IsBlank(tag_text[name_length])) {
      ++name_length;
    }
    ExamineTag(page, tag_text, name_length, found);
    if (gt == kNotFound) {
      i = page.size();
      break;
    }
    i = gt + 1;
    if (EqualsIgnoreAsciiCase(tag_text.substr(0, name_length), "style")) {
      // The CSS runs to the first "</style"; markup inside it is not read.
      size_t end = FindTagOpen(original, "/style", i);
      if (end == kNotFound) end = original.size();
      std::vector<ByteSpan> spans;
      FindCssUrls(original.substr(i, end - i), false, spans);
      AddSpans(spans, i, ResourceKind::kCss, {}, {}, found);
      i = end;
    }
    if (found.size() > found_before) return i;
  }
  return kNone;
}

}  // namespace quenlaris::detail
