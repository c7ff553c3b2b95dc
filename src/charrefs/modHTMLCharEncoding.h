// modHTMLCharEncoding: decoding of numeric and named character references in
// attribute values. The named-entity table is per-thread module state, built
// on the first named lookup of a thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <quenlaris/platform/DynamicArray.h>

namespace quenlaris::modHTMLCharEncoding {

// One entry of the named-entity table: the whole reference text ("&lt;") and
// its character's code as two upper-case hexadecimal digits ("3C").
struct EntityEntry {
  std::u16string sRef;
  std::u16string sCode;
};

// This thread's table of 99 named references; no storage until
// InitEntityTable has run on this thread.
platform::DynamicArray<EntityEntry>& EntityTable();

// Builds this thread's EntityTable when it has no storage yet.
void InitEntityTable();

// The text that the whole reference sRef ("&" .. first ";") stands for, or
// "" when it is not recognised: one code unit, or the surrogate pair of a
// code from U+10000 to U+10FFFF. Throws RuntimeError 5 for a numeric code
// below -32768 or beyond U+10FFFF, 6 for a decimal value outside the 32-bit
// range or a hexadecimal number of more than eight significant digits.
[[nodiscard]] std::u16string DecodeCharRef(std::u16string_view sRef);

// sText with every recognised reference replaced by its character; linear in
// the text. Throws what DecodeCharRef throws (the caller's text is untouched).
[[nodiscard]] std::u16string DecodeHTMLCharRefs(std::u16string_view sText);

// The same decoding without a copy when nothing is replaced: the result is
// sText itself then; otherwise `sStorage` receives the decoded text and the
// result views it (valid until sStorage changes). Throws what DecodeCharRef
// throws.
[[nodiscard]] std::u16string_view DecodeHTMLCharRefs(std::u16string_view sText,
                                                     std::u16string& sStorage);

}  // namespace quenlaris::modHTMLCharEncoding
