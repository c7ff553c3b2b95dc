// A socket library for tests: answers from a table of host records, fails
// the start or a lookup with any chosen code, can withhold the address text,
// and counts starts, stops and queries. Install it with ScopedSocketLibrary.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <quenlaris/platform/RuntimeError.h>
#include "platform/SocketLibrary.h"

namespace quenlaris::testing {

class FakeSocketLibrary : public platform::SocketLibrary {
 public:
  // A well-formed IPv4 record with `addresses` in the given order.
  static platform::HostEntry Record(
      std::initializer_list<std::array<uint8_t, 4>> addresses) {
    platform::HostEntry entry;
    entry.address_type = platform::kAddressFamilyInet;
    entry.address_length = 4;
    for (const auto& a : addresses) {
      entry.addresses.emplace_back(reinterpret_cast<const char*>(a.data()), 4);
    }
    return entry;
  }

  int32_t Startup(uint16_t version) override {
    requested_version = version;
    if (startup_failure) throw *startup_failure;
    if (startup_result == 0) ++starts;
    return startup_result;
  }

  int32_t Cleanup() override {
    ++stops;
    return 0;
  }

  std::optional<platform::HostEntry> GetHostByName(
      std::string_view name) override {
    queries.emplace_back(name);
    auto it = hosts.find(std::string(name));
    if (it == hosts.end()) {
      last_error = lookup_error;
      return std::nullopt;
    }
    return it->second;
  }

  int32_t LastError() const override { return last_error; }

  std::string AddressToText(
      std::span<const uint8_t, 4> address) const override {
    if (address_text) return *address_text;
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
           std::to_string(address[2]) + "." + std::to_string(address[3]);
  }

  // Set-up.
  int32_t startup_result = 0;  // what Startup returns
  std::optional<platform::RuntimeError> startup_failure;  // thrown by Startup
  std::map<std::string, platform::HostEntry> hosts;       // known names
  int32_t lookup_error = platform::kSockErrHostNotFound;  // for unknown names
  std::optional<std::string> address_text;  // replaces every conversion

  // Observations.
  int starts = 0;  // successful starts
  int stops = 0;   // Cleanup calls
  uint16_t requested_version = 0;
  std::vector<std::string> queries;  // names handed to GetHostByName
  int32_t last_error = 0;
};

}  // namespace quenlaris::testing
