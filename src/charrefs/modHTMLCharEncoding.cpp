// modHTMLCharEncoding: character reference decoding for attribute values.
// The entity table and its lookup index are per-thread module state, built on
// a thread's first named lookup and never changed after.
#include "charrefs/modHTMLCharEncoding.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include <quenlaris/platform/RuntimeError.h>
#include "platform/Runtime.h"
#include "platform/UnitSearch.h"
#include "platform/Utf8.h"

namespace quenlaris::modHTMLCharEncoding {
namespace {

// The Latin-1 entity names in code-point order: entry n stands for U+00A0 + n.
constexpr std::array<std::string_view, 96> kLatin1Names = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar",
    "sect",   "uml",    "copy",   "ordf",   "laquo",  "not",    "shy",
    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",
    "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",
    "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",
    "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute",
    "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",
    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",
    "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
    "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",
    "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute",
    "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave", "uacute",
    "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};

constexpr int kEntityCount = 99;

// The last code point: a reference to a code beyond it stands for nothing.
constexpr int32_t kMaxCodePoint = 0x10FFFF;

// The longest reference text in the table ("&frac14;", "&Ntilde;" ...);
// anything longer is not a name of it and needs no lookup.
constexpr size_t kMaxEntityRefLength = 8;

std::u16string Widen(std::string_view ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

std::u16string HexCode(unsigned code) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  return {static_cast<char16_t>(kDigits[(code >> 4) & 0xF]),
          static_cast<char16_t>(kDigits[code & 0xF])};
}

thread_local platform::DynamicArray<EntityEntry> tEntityTable;

// Reference text -> entry number, so that a named lookup does not walk the
// table. The views point into tEntityTable, which is never changed once built.
thread_local std::unordered_map<std::u16string_view, int> tEntityIndex;

// Code units of a character reference's code: one for -32768..65535 (the
// negative codes wrap to U+8000..U+FFFF), the UTF-16 surrogate pair for
// U+10000..U+10FFFF. Any other code throws RuntimeError 5.
std::u16string CharText(int32_t code) {
  if (code > 0xFFFF && code <= kMaxCodePoint) {
    std::u16string pair;
    platform::AppendUtf16(pair, static_cast<char32_t>(code));
    return pair;
  }
  return std::u16string(1, platform::CharOfCode(code));
}

constexpr int HexDigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The number of a hexadecimal reference: blanks, tabs and line feeds are
// passed over wherever they stand (a carriage return is not: it ends the
// number like any other non-digit); then the leading hex digits are the
// number, no digit giving 0. A value of at most FFFF is a signed 16-bit
// number and one above it a signed 32-bit number, so 8000..FFFF and
// 80000000..FFFFFFFF come out negative. Leading zeros do not count towards
// the eight digits; a ninth throws RuntimeError 6.
int32_t ReadRefHexNumber(std::u16string_view digits) {
  uint64_t value = 0;
  int significant = 0;
  for (const char16_t c : digits) {
    if (c == u' ' || c == u'\t' || c == u'\n') continue;
    const int d = HexDigitValue(c);
    if (d < 0) break;
    if (value == 0 && d == 0) continue;
    if (++significant > 8) throw platform::RuntimeError(platform::kErrOverflow);
    value = value * 16 + static_cast<uint64_t>(d);
  }
  if (value <= 0xFFFF) {
    return static_cast<int16_t>(static_cast<uint16_t>(value));
  }
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

std::u16string DecodeNamedRef(std::u16string_view sRef) {
  if (sRef.size() > kMaxEntityRefLength) return {};
  InitEntityTable();
  const auto it = tEntityIndex.find(sRef);
  if (it == tEntityIndex.end()) return {};
  const EntityEntry& entry = (*tEntityTable)[static_cast<size_t>(it->second)];
  const int32_t code = platform::ReadHexNumber(entry.sCode);
  return CharText(code);
}

}  // namespace

platform::DynamicArray<EntityEntry>& EntityTable() { return tEntityTable; }

void InitEntityTable() {
  if (!platform::IsArrayUnallocated(tEntityTable)) return;
  std::vector<EntityEntry> table;
  table.reserve(kEntityCount);
  for (size_t n = 0; n < kLatin1Names.size(); ++n) {
    table.push_back({u"&" + Widen(kLatin1Names[n]) + u";",
                     HexCode(0xA0 + static_cast<unsigned>(n))});
  }
  table.push_back({u"&lt;", u"3C"});
  table.push_back({u"&gt;", u"3E"});
  table.push_back({u"&quot;", u"22"});
  tEntityTable = std::move(table);

  tEntityIndex.clear();
  tEntityIndex.reserve(kEntityCount);
  for (int n = 0; n < kEntityCount; ++n) {
    // emplace keeps the first entry for a name, as an in-order scan would.
    tEntityIndex.emplace((*tEntityTable)[static_cast<size_t>(n)].sRef, n);
  }
}

std::u16string DecodeCharRef(std::u16string_view sRef) {
  // The reference ends with its ";", which neither number includes.
  const auto body = [&](size_t prefix) {
    return sRef.size() > prefix ? sRef.substr(prefix, sRef.size() - prefix - 1)
                                : std::u16string_view();
  };
  if (sRef.starts_with(u"&#x")) {
    const int32_t value = ReadRefHexNumber(body(3));
    // Four-digit values from 8000 on read as negative 16-bit numbers and are
    // not characters here.
    return value > 0 ? CharText(value) : std::u16string();
  }
  if (sRef.starts_with(u"&#")) {
    const std::optional<double> value = platform::ParseNumeric(body(2));
    if (!value) return {};
    return CharText(platform::RoundHalfEven(*value));
  }
  return DecodeNamedRef(sRef);
}

std::u16string DecodeHTMLCharRefs(std::u16string_view sText) {
  std::u16string decoded;
  const std::u16string_view result = DecodeHTMLCharRefs(sText, decoded);
  if (result.data() != decoded.data()) return std::u16string(result);
  return decoded;
}

std::u16string_view DecodeHTMLCharRefs(std::u16string_view sText,
                                       std::u16string& sStorage) {
  constexpr auto npos = std::u16string_view::npos;
  // The result is built once, front to back, and only from the first
  // reference that decodes: text behind the search position is never looked
  // at again, so nothing needs rebuilding per reference.
  bool replaced = false;
  size_t copied = 0;   // sText before this index is in sStorage
  size_t p = 0;        // next unexamined index of sText
  size_t semi = npos;  // the last ";" found; reused while it lies ahead
  bool semi_valid = false;
  while (true) {
    // Most values hold no reference: the search for "&" is all they cost.
    const size_t a = platform::FindUnit(sText, u'&', p);
    if (a == npos) break;
    if (!semi_valid || semi <= a) {
      semi = platform::FindUnit(sText, u';', a + 1);
      semi_valid = true;
    }
    if (semi == npos) break;  // no ";" behind this "&": the rest stays as is
    const std::u16string_view ref = sText.substr(a, semi - a + 1);
    const std::u16string decoded = DecodeCharRef(ref);
    if (decoded.empty()) {
      p = a + 1;
      continue;
    }
    if (!replaced) {
      sStorage.clear();
      sStorage.reserve(sText.size());
      replaced = true;
    }
    sStorage.append(sText.substr(copied, a - copied));
    sStorage.append(decoded);
    p = semi + 1;
    copied = p;
  }
  if (!replaced) return sText;
  sStorage.append(sText.substr(copied));
  return sStorage;
}

}  // namespace quenlaris::modHTMLCharEncoding
