// Event connections of an object: the sinks connected to it, raised
// synchronously in connection order. Lives on its object's thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <quenlaris/platform/Object.h>
#include <quenlaris/platform/Variant.h>

namespace quenlaris::platform {

class EventSource {
 public:
  // How the class that owns the source passes its event arguments.
  enum class Passing {
    // Every sink receives the raiser's own variables: an assignment reaches
    // the sinks after it and the raiser.
    kByReference,
    // Every sink receives its own copy: what one sink does with its
    // arguments is seen by nobody else.
    kByValue,
  };

  explicit EventSource(Passing passing = Passing::kByReference)
      : passing_(passing) {}

  // Connects `sink`; its Invoke receives each event as a method call by the
  // event's name. Returns a cookie (never 0) for Disconnect.
  uint32_t Connect(Ref<Object> sink);
  // Disconnects the sink of `cookie`; false when no such connection exists.
  bool Disconnect(uint32_t cookie);

  // Calls every sink connected now, in connection order, with `args` as
  // the source passes them: by reference, a sink that assigns to an argument
  // changes it for the sinks after it and for the raiser; by value, each
  // sink gets a fresh copy and `args` stay as they are. A sink without a
  // member of that name is passed over. Returns when every sink has returned;
  // other failures of a sink propagate to the raiser. Re-entrant: sinks are
  // host code and may call back into the raiser.
  void Raise(std::u16string_view name, int32_t dispatch_id,
             std::span<Variant> args);

 private:
  struct Connection {
    uint32_t cookie;
    Ref<Object> sink;
  };
  std::vector<Connection> sinks_;
  uint32_t next_cookie_ = 1;
  Passing passing_;
};

}  // namespace quenlaris::platform
