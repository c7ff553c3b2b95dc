// How a host name is taken before it is looked up, and the texts of the
// resolution failures: shared by CAsyncDnsClient and Resolver so that both
// report the same numbers and texts for the same name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quenlaris::dns {

// Failures the lookup detects itself, beside the socket library's numbers.
inline constexpr int32_t kErrNoDomainName = -21001;
inline constexpr int32_t kErrAddressType = -21002;
inline constexpr int32_t kErrAddressLength = -21003;
inline constexpr int32_t kErrNullValue = -21004;
inline constexpr char16_t kNoDomainNameText[] = u"No domain name specified.";

// The longest name handed to the resolver; a longer one cannot be a host
// name and is refused without a query.
inline constexpr size_t kMaxNameBytes = 1024;

// The text of a resolution failure with the socket library's number `code`
// ("Unkown error." for a code without a text of its own).
[[nodiscard]] const char16_t* ResolutionErrorText(int32_t code);

// A name written as an address is passed back without a query. The test:
// the name holds a "." and what is left without the dots is numeric in the
// runtime's sense. So "10.0.0.1", " 10.0.0.1 ", "10.0.0" and "1.2.3.4.5"
// pass, and so do texts that read as one signed or exponent number once the
// dots are gone ("-1.2", "+1.2", "1e5.3", "1.2e+3" and tab, CR or LF around
// the digits). "12.example.com", "localhost" and "..." do not.
[[nodiscard]] bool IsAddressLiteral(std::u16string_view name);

// `text` without the space characters (U+0020 only) around it.
[[nodiscard]] std::u16string_view TrimSpaces(std::u16string_view text);

// True when the UTF-8 `name` cannot be handed to a resolver: it holds a NUL
// (a C string would cut it short and resolve some other host) or is longer
// than kMaxNameBytes. Such names are unknown hosts.
[[nodiscard]] bool IsUnaskableName(std::string_view name);

}  // namespace quenlaris::dns
