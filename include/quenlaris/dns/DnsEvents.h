// DnsEvents: the events of CAsyncDnsClient and their arguments, described
// once; the client raises them with these positions, and the command, the
// type library and the C API read them from here. Immutable static data.
#pragma once

#include <cstddef>
#include <cstdint>

#include <quenlaris/platform/EventSchema.h>

namespace quenlaris::DnsEvents {

using platform::EventArg;
using platform::EventDescription;
using Type = platform::EventArgType;
using Presence = platform::EventArgPresence;

// Finished: the name's address, dotted (empty on the notification route
// when the lookup failed).
namespace Finished {
enum Arg : size_t { sIPAddress, kCount };
inline constexpr int32_t kDispatchId = 1;
inline constexpr EventArg kArgs[kCount] = {
    {"sIPAddress", sIPAddress, Type::kString, Presence::kAlways, ""},
};
}  // namespace Finished

// DnsError: the lookup failed, with the socket layer's number and text.
namespace DnsError {
enum Arg : size_t { ErrorNumber, ErrorString, kCount };
inline constexpr int32_t kDispatchId = 2;
inline constexpr EventArg kArgs[kCount] = {
    {"ErrorNumber", ErrorNumber, Type::kLong, Presence::kAlways, ""},
    {"ErrorString", ErrorString, Type::kString, Presence::kAlways, ""},
};
}  // namespace DnsError

static_assert(platform::PositionsInOrder(Finished::kArgs));
static_assert(platform::PositionsInOrder(DnsError::kArgs));

inline constexpr EventDescription kEvents[] = {
    {u"Finished", Finished::kDispatchId, Finished::kArgs},
    {u"DnsError", DnsError::kDispatchId, DnsError::kArgs},
};

}  // namespace quenlaris::DnsEvents
