/*
 * Holds the host-name checks run before a lookup and the texts of its failures. Socket-library
 * error numbers map to fixed UTF-16 texts. A name that is dotted and numeric counts as an address
 * literal. Names are trimmed of spaces, and any name with a NUL or over kMaxNameBytes is refused.
 */
#include "dns/HostName.h"

#include <string>

#include "platform/Runtime.h"
#include "platform/SocketLibrary.h"

namespace quenlaris::dns {

// 10036 and 10014 read differently here and when starting the library: the
// same codes mean different things there.
const char16_t* ResolutionErrorText(int32_t code) {
  switch (code) {
    case platform::kSockErrNotInitialised:
      return u"WSA is not initialised.";
    case platform::kSockErrNetworkDown:
      return u"The network subsystem has failed.";
    case platform::kSockErrHostNotFound:
      return u"Host not found.";
    case platform::kSockErrTryAgain:
      return u"Host not found or server failed. Retry.";
    case platform::kSockErrNoRecovery:
      return u"Nonrecoverable error occurred.";
    case platform::kSockErrNoData:
      return u"Valid name, no data record of requested type.";
    case platform::kSockErrInProgress:
      return u"A blocking Windows Sockets 1.1 call is in progress, or the "
             u"service provider is still processing a callback function.";
    case platform::kSockErrFault:
      return u"The name parameter is not a valid part of the user address "
             u"space.";
    case platform::kSockErrInterrupted:
      return u"A blocking Windows Socket 1.1 call was canceled through "
             u"WSACancelBlockingCall.";
    default:
      return u"Unkown error.";  // sic: hosts match this text byte for byte
  }
}

bool IsAddressLiteral(std::u16string_view name) {
  // A name without any dot is never a literal, even when all digits: "12345" still goes to the
  // resolver.
  if (name.find(u'.') == std::u16string_view::npos) return false;
  std::u16string without_dots;
  without_dots.reserve(name.size());
  for (char16_t c : name) {
    if (c != u'.') without_dots.push_back(c);
  }
  return platform::IsNumeric(without_dots);
}

std::u16string_view TrimSpaces(std::u16string_view text) {
  const size_t first = text.find_first_not_of(u' ');
  // Empty or all-space text gives an empty view.
  if (first == std::u16string_view::npos) return {};
  const size_t last = text.find_last_not_of(u' ');
  // For "  ab " first is 2 and last is 3, so substr(2, 2) gives "ab".
  return text.substr(first, last - first + 1);
}

bool IsUnaskableName(std::string_view name) {
  // The size counts UTF-8 bytes, not characters, so a name of multibyte characters reaches the
  // limit sooner.
  return name.find('\0') != std::string_view::npos ||
         name.size() > kMaxNameBytes;
}

}  // namespace quenlaris::dns
