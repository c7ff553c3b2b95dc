// The socket-library layer: start and stop of the library, the blocking
// name-to-IPv4 lookup, the thread's last socket error and the conversion of
// an address to dotted-decimal text. Each thread has its own current
// implementation (the system resolver by default) that tests replace with
// ScopedSocketLibrary. Everything runs on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlaris::platform {

// The socket library's error numbers, as the platform publishes them.
enum SocketError : int32_t {
  kSockErrInterrupted = 10004,          // WSAEINTR
  kSockErrFault = 10014,                // WSAEFAULT
  kSockErrInProgress = 10036,           // WSAEINPROGRESS
  kSockErrNetworkDown = 10050,          // WSAENETDOWN
  kSockErrProcessLimit = 10067,         // WSAEPROCLIM
  kSockErrSystemNotReady = 10091,       // WSASYSNOTREADY
  kSockErrVersionNotSupported = 10092,  // WSAVERNOTSUPPORTED
  kSockErrNotInitialised = 10093,       // WSANOTINITIALISED
  kSockErrHostNotFound = 11001,         // WSAHOST_NOT_FOUND
  kSockErrTryAgain = 11002,             // WSATRY_AGAIN
  kSockErrNoRecovery = 11003,           // WSANO_RECOVERY
  kSockErrNoData = 11004,               // WSANO_DATA
};

// The version word of socket library 1.1 (minor in the high byte).
inline constexpr uint16_t kSocketVersion11 = 0x0101;

// The address family of IPv4 (AF_INET as the socket library numbers it).
inline constexpr int16_t kAddressFamilyInet = 2;

// What a successful name lookup gives: the host record of the resolver.
struct HostEntry {
  int16_t address_type = 0;    // the address family of every entry
  int16_t address_length = 0;  // the byte length the record claims
  // The addresses in the order the resolver gave them, each as raw bytes in
  // network order. A record from the system resolver has at least one.
  std::vector<std::string> addresses;
};

class SocketLibrary {
 public:
  virtual ~SocketLibrary() = default;

  // Starts the library for the calling thread, asking for `version`.
  // Returns 0 on success or a socket error number (kSockErrSystemNotReady,
  // kSockErrVersionNotSupported, ...). Each success must be matched by one
  // Cleanup. May throw RuntimeError when the library cannot be reached.
  virtual int32_t Startup(uint16_t version) = 0;

  // Undoes one successful Startup. Returns 0, or kSockErrNotInitialised
  // when no start is outstanding.
  virtual int32_t Cleanup() = 0;

  // Resolves `name` (UTF-8, no terminator needed) to its IPv4 host record.
  // On failure returns nullopt and sets the thread's last error (LastError).
  // Blocks the calling thread until the resolver answers.
  virtual std::optional<HostEntry> GetHostByName(std::string_view name) = 0;

  // The error number of the calling thread's last failed call. Meaningless
  // after a success.
  [[nodiscard]] virtual int32_t LastError() const = 0;

  // The dotted-decimal text of a 4-byte IPv4 address; empty when the
  // conversion yields no text.
  [[nodiscard]] virtual std::string AddressToText(
      std::span<const uint8_t, 4> address) const = 0;
};

// The calling thread's current implementation: the innermost live
// ScopedSocketLibrary, or the thread's system implementation.
[[nodiscard]] SocketLibrary& CurrentSocketLibrary();

// The calling thread's system implementation, whatever is current.
//
// It resolves with the system resolver through gethostbyname_r, so the hosts
// file and the name-service configuration apply and the addresses keep the
// order of the server's answer. Its starts are counted per thread: a lookup
// while no start is outstanding fails with kSockErrNotInitialised, as the
// platform's library does. Failures map onto the socket library's numbers
// the way the platform maps its own resolver codes:
//   HOST_NOT_FOUND -> 11001, TRY_AGAIN -> 11002, NO_RECOVERY -> 11003,
//   NO_DATA -> 11004 (11000 + the resolver code);
//   a name holding a NUL -> 11001 without asking the resolver;
//   any other failure keeps its own number: the errno the resolver reports
//   (ERANGE once the record would need more than 1 MiB of buffer), or, when
//   it reports none, 11000 + its own code.
[[nodiscard]] SocketLibrary& SystemSocketLibrary();

// Makes `library` the calling thread's current implementation for the scope
// of this object, restoring the previous one on destruction. Scopes nest;
// create and destroy them on the same thread, innermost first. `library`
// must outlive the scope.
class ScopedSocketLibrary {
 public:
  explicit ScopedSocketLibrary(SocketLibrary& library);
  ~ScopedSocketLibrary();
  ScopedSocketLibrary(const ScopedSocketLibrary&) = delete;
  ScopedSocketLibrary& operator=(const ScopedSocketLibrary&) = delete;

 private:
  SocketLibrary* previous_;
};

}  // namespace quenlaris::platform
