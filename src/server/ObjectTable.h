// ObjectTable: the component's objects a connection has handed its host, by
// the numbers the host knows them by; the proxies of the host's own
// objects, by the host's numbers; and the mapping of values between JSON
// and Variant that uses both (see docs/protocol.md). Lives on the
// connection thread, like the objects it holds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include <quenlaris/platform/Object.h>
#include <quenlaris/platform/Variant.h>
#include "server/RpcMessage.h"

namespace quenlaris::server {

class Connection;
class HostObject;

class ObjectTable {
 public:
  // The proxies it makes for the host's objects call the host through
  // `connection`, which must outlive them or detach them with Clear.
  explicit ObjectTable(Connection* connection) : connection_(connection) {}
  ObjectTable(const ObjectTable&) = delete;
  ObjectTable& operator=(const ObjectTable&) = delete;

  // Numbers start again from 1.
  void Begin() { next_number_ = 1; }
  // The number the host knows `object` by; on first sight the object gets
  // the next number and the table holds a reference to it (the host's).
  int64_t NumberOf(const platform::Ref<platform::Object>& object);
  // The object numbered `number`, or null when the host holds none so.
  [[nodiscard]] platform::Ref<platform::Object> Find(int64_t number) const;
  // Drops the host's reference to `object`, numbered `number`.
  void Forget(int64_t number, const platform::Object* object);

  // The proxy of the host's object `host_number`: one per host object while
  // it lives, so the component hands the host back exactly the number it
  // was given.
  platform::Ref<platform::Object> HostObjectFor(int64_t host_number);
  // Called by a proxy whose last reference goes.
  void ForgetHostObject(int64_t host_number) {
    host_objects_.erase(host_number);
  }

  // The Variant of the JSON `value`; throws RequestError (invalid params)
  // for a value it cannot take: too deep, an unknown object number, an
  // object value of another form.
  platform::Variant ToVariant(const Json& value, int depth = 0);
  // Appends the JSON text of `value` to `out`, numbering the objects it
  // meets; with `collections_as_arrays` a Collection that is `value` itself
  // is written as the array of its items (event arguments).
  void AppendValue(std::string& out, const platform::Variant& value,
                   bool collections_as_arrays, int depth = 0);

  // Releases the host's references and detaches every proxy: calls through
  // a proxy still held elsewhere fail from then on.
  void Clear();

 private:
  // The protocol's writer of values: numbered objects, proxies, errors.
  class ValueWriter;

  Connection* connection_;
  // The host's references: one per number handed out.
  std::map<int64_t, platform::Ref<platform::Object>> objects_;
  std::unordered_map<const platform::Object*, int64_t> numbers_;
  int64_t next_number_ = 1;
  // Live proxies of host objects, by the host's number (weak: a proxy
  // removes itself when its last reference goes).
  std::unordered_map<int64_t, HostObject*> host_objects_;
};

}  // namespace quenlaris::server
