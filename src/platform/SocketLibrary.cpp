// The socket-library layer over the system resolver, and the per-thread
// choice of implementation. Everything runs on the calling thread.
#include "platform/SocketLibrary.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace quenlaris::platform {
namespace {

// The record buffer of gethostbyname_r starts here and doubles on ERANGE up
// to the cap; a record that needs more is refused rather than letting a
// hostile answer make the process allocate without bound.
constexpr size_t kInitialBufferSize = 4096;
constexpr size_t kMaxBufferSize = size_t{1} << 20;

// 11000 + the resolver code is the socket library's own numbering of the
// four resolver outcomes.
constexpr int32_t kResolverErrorBase = 11000;

class SystemLibrary final : public SocketLibrary {
 public:
  int32_t Startup(uint16_t version) override {
    // Version 1.1 and anything newer is served; a major version of 0
    // predates the library.
    if ((version & 0xFF) == 0) return kSockErrVersionNotSupported;
    ++starts_;
    return 0;
  }

  int32_t Cleanup() override {
    if (starts_ == 0) return kSockErrNotInitialised;
    --starts_;
    return 0;
  }

  std::optional<HostEntry> GetHostByName(std::string_view name) override {
    if (starts_ == 0) return Fail(kSockErrNotInitialised);
    // The resolver reads a C string: a NUL inside would silently resolve
    // only the part before it.
    if (name.find('\0') != std::string_view::npos) {
      return Fail(kSockErrHostNotFound);
    }
    const std::string c_name(name);

    std::vector<char> buffer(kInitialBufferSize);
    for (;;) {
      hostent record{};
      hostent* result = nullptr;
      int h_error = 0;
      // gethostbyname_r rather than getaddrinfo: it is thread-safe and keeps
      // the order of the server's answer, where getaddrinfo re-sorts the
      // addresses and "the first address" would no longer be the server's.
      const int rc = gethostbyname_r(c_name.c_str(), &record, buffer.data(),
                                     buffer.size(), &result, &h_error);
      if (result != nullptr) return Copy(*result);
      if (rc == ERANGE && h_error == NETDB_INTERNAL) {
        if (buffer.size() >= kMaxBufferSize) return Fail(ERANGE);
        buffer.resize(buffer.size() * 2);
        continue;
      }
      switch (h_error) {
        case HOST_NOT_FOUND:
        case TRY_AGAIN:
        case NO_RECOVERY:
        case NO_DATA:
          return Fail(kResolverErrorBase + h_error);
        default:
          return Fail(rc != 0 ? rc : kResolverErrorBase + h_error);
      }
    }
  }

  int32_t LastError() const override { return last_error_; }

  std::string AddressToText(
      std::span<const uint8_t, 4> address) const override {
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    std::memcpy(&in, address.data(), 4);
    if (inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) return {};
    return text;
  }

 private:
  std::optional<HostEntry> Fail(int32_t error) {
    last_error_ = error;
    return std::nullopt;
  }

  static HostEntry Copy(const hostent& record) {
    HostEntry entry;
    entry.address_type = static_cast<int16_t>(record.h_addrtype);
    entry.address_length = static_cast<int16_t>(record.h_length);
    const size_t length =
        record.h_length > 0 ? static_cast<size_t>(record.h_length) : 0;
    for (char** p = record.h_addr_list; p != nullptr && *p != nullptr; ++p) {
      entry.addresses.emplace_back(*p, length);
    }
    return entry;
  }

  int32_t starts_ = 0;
  int32_t last_error_ = 0;
};

SystemLibrary& ThreadSystemLibrary() {
  thread_local SystemLibrary library;
  return library;
}

thread_local SocketLibrary* current_override = nullptr;

}  // namespace

SocketLibrary& CurrentSocketLibrary() {
  return current_override != nullptr ? *current_override
                                     : ThreadSystemLibrary();
}

SocketLibrary& SystemSocketLibrary() { return ThreadSystemLibrary(); }

ScopedSocketLibrary::ScopedSocketLibrary(SocketLibrary& library)
    : previous_(current_override) {
  current_override = &library;
}

ScopedSocketLibrary::~ScopedSocketLibrary() { current_override = previous_; }

}  // namespace quenlaris::platform
