/*
 * Keeps two numberings for one connection. Component objects handed to the host are held by
 * reference under increasing numbers, in two maps that NumberOf, Forget and Clear keep in step.
 * Host objects are represented by proxies, held without a reference under the host's numbers, so
 * each host number has one live proxy. ToVariant resolves {"$object":N} and {"$host":N} through
 * these tables, and AppendValue writes values back through ValueWriter, which numbers each object
 * it has not seen before.
 */
#include "server/ObjectTable.h"

#include <limits>
#include <utility>
#include <vector>

#include <quenlaris/platform/Collection.h>
#include "jsontext/JsonText.h"
#include "server/HostProxy.h"
#include "server/RequestError.h"

namespace quenlaris::server {

namespace {

using platform::Object;
using platform::Ref;
using platform::Variant;
using platform::VariantType;

// Deepest nesting of values the component sends. Arrays come from hosts
// (at most kMaxJsonDepth deep), so this only guards the stack.
constexpr int kMaxValueDepth = 4 * kMaxJsonDepth;

}  // namespace

// Keyed by raw pointer, which stays valid while objects_ holds its reference. After Begin, two
// distinct objects get 1 and 2, and passing the first again returns 1.
int64_t ObjectTable::NumberOf(const Ref<Object>& object) {
  if (const auto found = numbers_.find(object.get()); found != numbers_.end()) {
    return found->second;
  }
  const int64_t number = next_number_++;
  objects_[number] = object;
  numbers_[object.get()] = number;
  return number;
}

Ref<Object> ObjectTable::Find(int64_t number) const {
  const auto found = objects_.find(number);
  if (found == objects_.end()) return nullptr;
  return found->second;
}

// objects_ may hold the last reference, so the object can be destroyed by the first erase;
// numbers_ then uses its address only as a key.
void ObjectTable::Forget(int64_t number, const Object* object) {
  objects_.erase(number);
  numbers_.erase(object);
}

// A hit makes a new reference from the stored raw pointer. A miss makes a proxy on this table's
// connection and stores it without a reference.
Ref<Object> ObjectTable::HostObjectFor(int64_t host_number) {
  if (const auto found = host_objects_.find(host_number);
      found != host_objects_.end()) {
    return Ref<Object>(found->second);
  }
  auto proxy = platform::MakeRef<HostObject>(connection_, host_number);
  host_objects_[host_number] = proxy.get();
  return proxy;
}

void ObjectTable::Clear() {
  // References are released only after both maps are empty, so code run by their release finds an
  // empty table. clear() gives the moved-from map a known empty state.
  auto objects = std::move(objects_);
  objects_.clear();
  numbers_.clear();
  objects.clear();
  for (auto& [number, proxy] : host_objects_) proxy->Detach();
  host_objects_.clear();
}

Variant ObjectTable::ToVariant(const Json& value, int depth) {
  // Depth is 0 at the top value and goes up by one for each array level.
  if (depth > kMaxJsonDepth) {
    throw RequestError{kInvalidParams, "Invalid params: value nested too deep",
                       std::nullopt};
  }
  switch (value.type()) {
    case Json::value_t::null:
      return {};
    case Json::value_t::boolean:
      return Variant::FromBool(value.get<bool>());
    case Json::value_t::number_integer: {
      const int64_t n = value.get<int64_t>();
      // 5 becomes int32 5, while 3000000000 exceeds int32 and becomes the double 3e9.
      if (n >= std::numeric_limits<int32_t>::min() &&
          n <= std::numeric_limits<int32_t>::max()) {
        return Variant(static_cast<int32_t>(n));
      }
      return Variant(static_cast<double>(n));
    }
    case Json::value_t::number_unsigned: {
      const uint64_t n = value.get<uint64_t>();
      if (n <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return Variant(static_cast<int32_t>(n));
      }
      return Variant(static_cast<double>(n));
    }
    case Json::value_t::number_float:
      return Variant(value.get<double>());
    case Json::value_t::string:
      return Variant(JsonStringToUtf16(value.get_ref<const std::string&>()));
    case Json::value_t::array: {
      std::vector<Variant> items;
      items.reserve(value.size());
      for (const Json& item : value)
        items.push_back(ToVariant(item, depth + 1));
      return Variant(std::move(items));
    }
    case Json::value_t::object: {
      // Only a one-member object is a value. "$missing" must be exactly true, and an "$object"
      // number must be one this table handed out. An unknown "$host" number simply gets a new
      // proxy.
      if (value.size() == 1) {
        if (const auto m = value.find("$missing");
            m != value.end() && *m == true) {
          return Variant::Missing();
        }
        if (const auto n = value.find("$object");
            n != value.end() && n->is_number_integer()) {
          const auto found = objects_.find(n->get<int64_t>());
          if (found == objects_.end()) {
            throw RequestError{kInvalidParams, "Invalid params: unknown object",
                               std::nullopt};
          }
          return Variant(found->second);
        }
        if (const auto n = value.find("$host");
            n != value.end() && n->is_number_integer()) {
          return Variant(HostObjectFor(n->get<int64_t>()));
        }
      }
      throw RequestError{
          kInvalidParams,
          "Invalid params: an object value must be {\"$object\": "
          "N}, {\"$host\": N} or {\"$missing\": true}",
          std::nullopt};
    }
    default:
      throw RequestError{kInvalidParams, "Invalid params: unsupported value",
                         std::nullopt};
  }
}

// The protocol writes what the command's output leaves null: an error as
// {"$error":N} and an object as a number the host can hand back. Strings
// escape DEL and doubles keep the JSON library's digits, as hosts have
// always read them.
class ObjectTable::ValueWriter final : public jsontext::ValueWriter {
 public:
  ValueWriter(ObjectTable& table, bool collections_as_arrays)
      : jsontext::ValueWriter(jsontext::Del::kEscaped, kMaxValueDepth),
        table_(table),
        collections_as_arrays_(collections_as_arrays) {}

 private:
  void AppendDoubleValue(std::string& out, double value) override {
    AppendJsonDouble(out, value);
  }

  void AppendOther(std::string& out, const Variant& value, int depth) override {
    if (value.type() == VariantType::kError) {
      out += R"({"$error":)";
      jsontext::AppendInt(out, static_cast<int64_t>(value.error_code()));
      out.push_back('}');
      return;
    }
    const Ref<Object>& object = value.object();
    if (!object) {
      out += "null";
      return;
    }
    // A proxy of another connection falls through and is numbered as a component object.
    if (auto* host = dynamic_cast<HostObject*>(object.get());
        host != nullptr && host->connection() == table_.connection_) {
      out += R"({"$host":)";
      jsontext::AppendInt(out, host->number());
      out.push_back('}');
      return;
    }
    // Only the argument itself is opened: a collection among its items
    // stays an object, so a collection that holds itself, or the same one
    // many times, costs no more than its own items.
    if (auto* collection = dynamic_cast<platform::Collection*>(object.get());
        collection != nullptr && collections_as_arrays_ && depth == 0) {
      out.push_back('[');
      bool first = true;
      for (const Variant& item : collection->items()) {
        if (!first) out.push_back(',');
        first = false;
        Append(out, item, depth + 1);
      }
      out.push_back(']');
      return;
    }
    // Everything else, including a collection below the top, gets a number, new on first sight,
    // which keeps the object alive in the table.
    out += R"({"$object":)";
    jsontext::AppendInt(out, table_.NumberOf(object));
    out.push_back('}');
  }

  ObjectTable& table_;
  bool collections_as_arrays_;
};

void ObjectTable::AppendValue(std::string& out, const Variant& value,
                              bool collections_as_arrays, int depth) {
  // The collections flag is fixed per writer, so one writer is built per call.
  ValueWriter(*this, collections_as_arrays).Append(out, value, depth);
}

}  // namespace quenlaris::server
