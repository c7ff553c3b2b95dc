// EventSchema: how an event's arguments are described, once per event, so
// that the class raising it, every writer of its output and every binding
// read the same positions, types and presence. Immutable static data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quenlaris::platform {

// What an argument holds when it has a value.
enum class EventArgType : uint8_t { kString, kLong, kBoolean, kCollection };

// When an argument is there.
enum class EventArgPresence : uint8_t {
  // Always passed, always with a value.
  kAlways,
  // Always passed; Empty where it does not apply (a link that was not
  // resolved has no sURL).
  kMayBeEmpty,
  // Passed only when an option of the run gives it (the event's argument
  // count grows to take it), and Empty where it does not apply.
  kWithOption,
};

struct EventArg {
  std::string_view name;
  size_t position;  // 0-based, in the order the event passes them
  EventArgType type;
  EventArgPresence presence;
  // For kWithOption: the option (or condition) that gives it.
  std::string_view when;
};

struct EventDescription {
  std::u16string_view name;
  int32_t dispatch_id;
  std::span<const EventArg> args;
};

// The type's name in the type library ("String", "Long", ...).
constexpr std::string_view EventArgTypeName(EventArgType type) {
  switch (type) {
    case EventArgType::kString:
      return "String";
    case EventArgType::kLong:
      return "Long";
    case EventArgType::kBoolean:
      return "Boolean";
    case EventArgType::kCollection:
      return "Collection";
  }
  return "Variant";
}

// True when every argument of `args` stands at its own position: what each
// table checks when compiled.
constexpr bool PositionsInOrder(std::span<const EventArg> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].position != i) return false;
  }
  return true;
}

}  // namespace quenlaris::platform
