// LinkEvents: the events of CExtractLinks and their arguments, described
// once. The run raises them with these positions and counts; the command's
// writers, the type library and the C API read them from here. Immutable
// static data, readable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include <quenlaris/platform/EventSchema.h>

namespace quenlaris::LinkEvents {

using platform::EventArg;
using platform::EventDescription;
using Type = platform::EventArgType;
using Presence = platform::EventArgPresence;

// Done: the page's run ended without a failure.
namespace Done {
enum Arg : size_t { Links, IsUnix, robots, kCount };
inline constexpr int32_t kDispatchId = 1;
inline constexpr size_t kBaseCount = 2;  // without ReportRel
inline constexpr EventArg kArgs[kCount] = {
    {"Links", Links, Type::kCollection, Presence::kAlways, ""},
    {"IsUnix", IsUnix, Type::kBoolean, Presence::kAlways, ""},
    {"robots", robots, Type::kString, Presence::kWithOption, "ReportRel"},
};
}  // namespace Done

// Error: the run failed at a step (or the scanner reports a failure of its
// own and goes on).
namespace Error {
enum Arg : size_t { ErrorNumber, ErrorLine, description, kCount };
inline constexpr int32_t kDispatchId = 2;
inline constexpr size_t kBaseCount = 2;  // without a description
inline constexpr EventArg kArgs[kCount] = {
    {"ErrorNumber", ErrorNumber, Type::kLong, Presence::kAlways, ""},
    {"ErrorLine", ErrorLine, Type::kLong, Presence::kAlways, ""},
    // Only when the failure says more than its number does.
    {"description", description, Type::kString, Presence::kWithOption,
     "a failure with its own words"},
};
}  // namespace Error

// AddLinkToQueue: a link to crawl.
namespace AddLinkToQueue {
enum Arg : size_t {
  sURL,
  nDepth,
  sParentURL,
  nLinkLine,
  nStartPos,
  nEndPos,
  sOrigValue,
  url,
  rel,
  note,
  kind,
  kCount
};
inline constexpr int32_t kDispatchId = 3;
inline constexpr size_t kBaseCount = 7;     // no crawler option
inline constexpr size_t kExtrasCount = 10;  // Normalize or ReportRel
inline constexpr EventArg kArgs[kCount] = {
    {"sURL", sURL, Type::kString, Presence::kAlways, ""},
    {"nDepth", nDepth, Type::kLong, Presence::kAlways, ""},
    {"sParentURL", sParentURL, Type::kString, Presence::kAlways, ""},
    {"nLinkLine", nLinkLine, Type::kLong, Presence::kAlways, ""},
    {"nStartPos", nStartPos, Type::kLong, Presence::kAlways, ""},
    {"nEndPos", nEndPos, Type::kLong, Presence::kAlways, ""},
    {"sOrigValue", sOrigValue, Type::kString, Presence::kAlways, ""},
    {"url", url, Type::kString, Presence::kWithOption,
     "Normalize or ReportRel"},
    {"rel", rel, Type::kString, Presence::kWithOption,
     "Normalize or ReportRel"},
    {"note", note, Type::kString, Presence::kWithOption,
     "Normalize or ReportRel"},
    // Where the link was found: only in runs with Resources (or a redirect).
    {"kind", kind, Type::kString, Presence::kWithOption, "Resources"},
};
}  // namespace AddLinkToQueue

// LinkRejected: a link value the filter does not queue (Explain only).
namespace LinkRejected {
enum Arg : size_t {
  reason,
  sOrigValue,
  sURL,
  nLinkLine,
  nStartPos,
  nEndPos,
  url,
  rel,
  note,
  kind,
  rule,
  kCount
};
inline constexpr int32_t kDispatchId = 4;
inline constexpr size_t kBaseCount = 9;  // without Resources and rule
inline constexpr size_t kKindCount = 10;
inline constexpr EventArg kArgs[kCount] = {
    {"reason", reason, Type::kString, Presence::kAlways, ""},
    {"sOrigValue", sOrigValue, Type::kString, Presence::kAlways, ""},
    // Empty when the link was not resolved.
    {"sURL", sURL, Type::kString, Presence::kMayBeEmpty, ""},
    {"nLinkLine", nLinkLine, Type::kLong, Presence::kAlways, ""},
    {"nStartPos", nStartPos, Type::kLong, Presence::kAlways, ""},
    {"nEndPos", nEndPos, Type::kLong, Presence::kAlways, ""},
    {"url", url, Type::kString, Presence::kMayBeEmpty, ""},
    {"rel", rel, Type::kString, Presence::kMayBeEmpty, ""},
    {"note", note, Type::kString, Presence::kMayBeEmpty, ""},
    {"kind", kind, Type::kString, Presence::kWithOption, "Resources"},
    // Only for a link refused for its domain: "host" or "site".
    {"rule", rule, Type::kString, Presence::kWithOption,
     "a link refused for its domain"},
};
}  // namespace LinkRejected

static_assert(platform::PositionsInOrder(Done::kArgs));
static_assert(platform::PositionsInOrder(Error::kArgs));
static_assert(platform::PositionsInOrder(AddLinkToQueue::kArgs));
static_assert(platform::PositionsInOrder(LinkRejected::kArgs));

// The events in dispatch-identifier order.
inline constexpr EventDescription kEvents[] = {
    {u"Done", Done::kDispatchId, Done::kArgs},
    {u"Error", Error::kDispatchId, Error::kArgs},
    {u"AddLinkToQueue", AddLinkToQueue::kDispatchId, AddLinkToQueue::kArgs},
    {u"LinkRejected", LinkRejected::kDispatchId, LinkRejected::kArgs},
};

}  // namespace quenlaris::LinkEvents
