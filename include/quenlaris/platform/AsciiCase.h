// ASCII case folding: the one definition behind every case-insensitive
// comparison of names, markers, tags and directives. Only the 26 ASCII
// letters have a case here; every other unit (non-ASCII letters included)
// compares exactly. Constexpr and stateless; callable from any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <string_view>

namespace quenlaris::platform {

// The code unit types the folding applies to.
template <class T>
concept AsciiCaseUnit =
    std::same_as<T, char> || std::same_as<T, unsigned char> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;

// The bit that tells the two cases of an ASCII letter apart (set in the
// lower case): or-ing it in folds a letter to lower case, which a search
// can do to many bytes at once.
inline constexpr unsigned char kAsciiCaseBit = 0x20;

// The value of a unit as a code: a char counts as the byte it holds, so that
// a byte and a wider unit compare as Latin-1 would.
template <AsciiCaseUnit T>
[[nodiscard]] constexpr char32_t AsciiCaseCode(T c) {
  if constexpr (std::same_as<T, char>) {
    return static_cast<unsigned char>(c);
  } else {
    return c;
  }
}

// True for the 52 ASCII letters.
template <AsciiCaseUnit T>
[[nodiscard]] constexpr bool IsAsciiLetter(T c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// `c` with an ASCII lower-case letter made upper case; any other unit as it
// is.
template <AsciiCaseUnit T>
[[nodiscard]] constexpr T ToUpperAscii(T c) {
  return (c >= 'a' && c <= 'z') ? static_cast<T>(c - kAsciiCaseBit) : c;
}

// `c` with an ASCII upper-case letter made lower case; any other unit as it
// is.
template <AsciiCaseUnit T>
[[nodiscard]] constexpr T ToLowerAscii(T c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<T>(c + kAsciiCaseBit) : c;
}

// Whether `a` and `b` are equal with ASCII case ignored. The two may be of
// different unit types; units then compare by code (see AsciiCaseCode).
template <AsciiCaseUnit A, AsciiCaseUnit B>
[[nodiscard]] constexpr bool EqualsIgnoreAsciiCase(
    std::basic_string_view<A> a, std::basic_string_view<B> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToUpperAscii(AsciiCaseCode(a[i])) !=
        ToUpperAscii(AsciiCaseCode(b[i]))) {
      return false;
    }
  }
  return true;
}

// The same for the usual pairs of text types, so that string literals and
// strings convert to the view.
[[nodiscard]] constexpr bool EqualsIgnoreAsciiCase(std::string_view a,
                                                   std::string_view b) {
  return EqualsIgnoreAsciiCase<char, char>(a, b);
}
[[nodiscard]] constexpr bool EqualsIgnoreAsciiCase(std::u16string_view a,
                                                   std::u16string_view b) {
  return EqualsIgnoreAsciiCase<char16_t, char16_t>(a, b);
}
[[nodiscard]] constexpr bool EqualsIgnoreAsciiCase(std::u16string_view a,
                                                   std::string_view b) {
  return EqualsIgnoreAsciiCase<char16_t, char>(a, b);
}
[[nodiscard]] constexpr bool EqualsIgnoreAsciiCase(std::string_view a,
                                                   std::u16string_view b) {
  return EqualsIgnoreAsciiCase<char, char16_t>(a, b);
}

// Whether `text` begins with `prefix`, ASCII case ignored.
[[nodiscard]] constexpr bool StartsWithIgnoreAsciiCase(
    std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}
[[nodiscard]] constexpr bool StartsWithIgnoreAsciiCase(
    std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

// Whether `text` holds `word` from index `at` on, ASCII case ignored; false
// when `at` lies past the end.
[[nodiscard]] constexpr bool EqualsIgnoreAsciiCaseAt(std::string_view text,
                                                     size_t at,
                                                     std::string_view word) {
  return at <= text.size() && StartsWithIgnoreAsciiCase(text.substr(at), word);
}

// `text` with its ASCII letters made upper case (or lower case) in place.
template <class String>
void UpperAsciiInPlace(String& text) {
  for (auto& c : text) c = ToUpperAscii(c);
}
template <class String>
void LowerAsciiInPlace(String& text) {
  for (auto& c : text) c = ToLowerAscii(c);
}

}  // namespace quenlaris::platform
