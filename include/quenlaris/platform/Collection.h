// Collection: the runtime's ordered collection of values, with 1-based
// positions. Lives on its creating thread.
#pragma once

#include <cstdint>
#include <deque>

#include <quenlaris/platform/Object.h>
#include <quenlaris/platform/Variant.h>

namespace quenlaris::platform {

class Collection : public Object {
 public:
  // Appends `item` at the back.
  void Add(Variant item);
  // The entry at 1-based `position`; throws RuntimeError 9 out of range.
  [[nodiscard]] const Variant& Item(int32_t position) const;
  // Removes the entry at `position` and closes the gap; throws 9 out of range.
  // Removing the first or the last entry costs O(1), so a queue drained from
  // position 1 drains in linear time.
  void Remove(int32_t position);
  [[nodiscard]] int32_t Count() const {
    return static_cast<int32_t>(items_.size());
  }
  [[nodiscard]] const std::deque<Variant>& items() const { return items_; }

  std::u16string_view ClassName() const override { return u"Collection"; }
  // Members Add(item), Item(position), Remove(position), Count.
  Variant Invoke(std::u16string_view name, InvokeKind kind,
                 std::span<Variant> args) override;

 protected:
  template <class T, class... Args>
  friend Ref<T> MakeRef(Args&&... args);
  Collection() = default;
  ~Collection() override = default;

 private:
  std::deque<Variant> items_;
};

}  // namespace quenlaris::platform
