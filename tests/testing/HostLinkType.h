// Link types written by the host itself, and the changes a host makes to its
// link types while a run goes on: for comparing a run that reads LinkTypes
// records with one that reads the same pairs from host objects. Test thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quenlaris/linkextract/LinkTypes.h>
#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/Collection.h>
#include <quenlaris/platform/MessageLoop.h>
#include <quenlaris/platform/Object.h>
#include <quenlaris/platform/Variant.h>
#include "testing/TestObjects.h"

namespace quenlaris::testing {

// A link type the run can only read through its properties sTag and
// sAttribute (read and written by name, in any case), so it cannot look into
// it beforehand and searches every series of it.
class HostLinkType : public platform::Object {
 public:
  HostLinkType(std::u16string tag, std::u16string attribute)
      : tag_(std::move(tag)), attribute_(std::move(attribute)) {}
  std::u16string_view ClassName() const override { return u"HostLinkType"; }
  platform::Variant Invoke(std::u16string_view name, platform::InvokeKind kind,
                           std::span<platform::Variant> args) override {
    std::u16string* field =
        platform::EqualsIgnoreAsciiCase(name, u"sTag")         ? &tag_
        : platform::EqualsIgnoreAsciiCase(name, u"sAttribute") ? &attribute_
                                                               : nullptr;
    if (field == nullptr) return Object::Invoke(name, kind, args);
    if (kind == platform::InvokeKind::kPropertyPut) {
      *field = args[0].ToString();
      return {};
    }
    return platform::Variant(*field);
  }

 private:
  std::u16string tag_;
  std::u16string attribute_;
};

struct LinkPair {
  std::u16string tag;
  std::u16string attribute;
};

// A link type for `pair`: a HostLinkType with `host`, else a LinkTypes
// record.
inline platform::Variant NewLinkType(const LinkPair& pair, bool host) {
  if (host) {
    return platform::Variant(
        platform::MakeRef<HostLinkType>(pair.tag, pair.attribute));
  }
  auto type = platform::MakeRef<LinkTypes>();
  type->set_sTag(pair.tag);
  type->set_sAttribute(pair.attribute);
  return platform::Variant(type);
}

// A new collection of link types for `pairs` (see NewLinkType).
inline platform::Ref<platform::Collection> LinkTypesOf(
    const std::vector<LinkPair>& pairs, bool host) {
  auto types = platform::MakeRef<platform::Collection>();
  for (const LinkPair& pair : pairs) types->Add(NewLinkType(pair, host));
  return types;
}

// A change the host makes to its link types while a run goes on: after the
// `after`-th link event, at once from the sink or on the run's next yield.
// `item` is 1-based; a change to an item the collection no longer has is
// none. kAdd adds `text` as the tag of a new pair reading "src"; kSame writes
// a property back with the value it has.
struct LinkTypeChange {
  int after = 0;
  enum Kind { kTag, kAttribute, kRemove, kAdd, kSame } kind = kTag;
  int32_t item = 1;
  std::u16string text;
  bool on_yield = false;
};

// Makes `change` to `types`, whose items are host objects with `host`.
inline void Apply(platform::Collection& types, const LinkTypeChange& change,
                  bool host) {
  if (change.item > types.Count()) return;
  switch (change.kind) {
    case LinkTypeChange::kRemove:
      types.Remove(change.item);
      return;
    case LinkTypeChange::kAdd:
      types.Add(NewLinkType({change.text, u"src"}, host));
      return;
    default:
      break;
  }
  platform::Ref<platform::Object> item = types.Item(change.item).ToObject();
  const std::u16string property =
      change.kind == LinkTypeChange::kAttribute ? u"sAttribute" : u"sTag";
  const std::u16string value = change.kind == LinkTypeChange::kSame
                                   ? item->GetProperty(property).ToString()
                                   : change.text;
  item->PutProperty(property, platform::Variant(value));
}

// A sink reaction that makes `changes` to `types` as the run's
// AddLinkToQueue events come.
inline RecordingSink::Reaction ChangingLinkTypes(
    platform::Ref<platform::Collection> types,
    std::vector<LinkTypeChange> changes, bool host) {
  return
      [types = std::move(types), changes = std::move(changes), host, links = 0](
          std::u16string_view name, std::span<platform::Variant>) mutable {
        if (name != u"AddLinkToQueue") return;
        ++links;
        for (const LinkTypeChange& change : changes) {
          if (change.after != links) continue;
          if (change.on_yield) {
            platform::MessageLoop::Current().Post(
                [types, change, host] { Apply(*types, change, host); });
          } else {
            Apply(*types, change, host);
          }
        }
      };
}

}  // namespace quenlaris::testing
