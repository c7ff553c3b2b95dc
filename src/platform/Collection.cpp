/*
 * Keeps Variants in insertion order, addressed by 1-based positions, and serves them both to C++
 * callers and through Invoke's name dispatch. Invoke matches Add, Item, Remove and Count in any
 * ASCII case for method calls and property reads, checks each one's argument count, and passes
 * every other name or kind to Object::Invoke.
 */
#include <quenlaris/platform/Collection.h>

#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/RuntimeError.h>

namespace quenlaris::platform {

void Collection::Add(Variant item) { items_.push_back(std::move(item)); }

const Variant& Collection::Item(int32_t position) const {
  // Positions run from 1 to Count: with three items, 0 and 4 throw, and 3 reads index 2.
  if (position < 1 || position > Count()) {
    throw RuntimeError(kErrSubscriptOutOfRange);
  }
  return items_[static_cast<size_t>(position - 1)];
}

void Collection::Remove(int32_t position) {
  if (position < 1 || position > Count()) {
    throw RuntimeError(kErrSubscriptOutOfRange);
  }
  // A deque shifts the shorter side: the front and the back go in O(1).
  items_.erase(items_.begin() + (position - 1));
}

Variant Collection::Invoke(std::u16string_view name, InvokeKind kind,
                           std::span<Variant> args) {
  // Property writes never match these members, so a put to Count falls through to Object::Invoke.
  const bool callable =
      kind == InvokeKind::kMethod || kind == InvokeKind::kPropertyGet;
  if (callable && EqualsIgnoreAsciiCase(name, u"Add")) {
    if (args.size() != 1) throw RuntimeError(kErrWrongArgumentCount);
    Add(args[0]);
    return {};
  }
  if (callable && EqualsIgnoreAsciiCase(name, u"Item")) {
    if (args.size() != 1) throw RuntimeError(kErrWrongArgumentCount);
    return Item(args[0].ToLong());
  }
  if (callable && EqualsIgnoreAsciiCase(name, u"Remove")) {
    if (args.size() != 1) throw RuntimeError(kErrWrongArgumentCount);
    Remove(args[0].ToLong());
    return {};
  }
  if (callable && EqualsIgnoreAsciiCase(name, u"Count")) {
    if (!args.empty()) throw RuntimeError(kErrWrongArgumentCount);
    return Count();
  }
  return Object::Invoke(name, kind, args);
}

}  // namespace quenlaris::platform
