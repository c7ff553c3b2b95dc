// LinkTypes: a public record naming one place where links are found, a tag
// and one of its attributes. Created and filled by hosts; read by name by the
// extraction run. Lives on its creating thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <quenlaris/platform/Object.h>
#include <quenlaris/platform/Variant.h>

namespace quenlaris {

class LinkTypes : public platform::Object {
 public:
  // Slot order of _LinkTypes: sTag read, sTag write, sAttribute read,
  // sAttribute write. Strings are stored and returned as copies, unchanged.
  [[nodiscard]] std::u16string sTag() const { return sTag_; }
  void set_sTag(std::u16string value) {
    sTag_ = std::move(value);
    ++revision_;
  }
  [[nodiscard]] std::u16string sAttribute() const { return sAttribute_; }
  void set_sAttribute(std::u16string value) {
    sAttribute_ = std::move(value);
    ++revision_;
  }
  // Changes with every write of either property, so that a reader can tell
  // that what it read last still holds without reading it again.
  [[nodiscard]] uint64_t revision() const { return revision_; }

  std::u16string_view ClassName() const override { return u"LinkTypes"; }
  // Properties sTag and sAttribute, read and write. A written value is
  // converted to a string (13 when it cannot be).
  platform::Variant Invoke(std::u16string_view name, platform::InvokeKind kind,
                           std::span<platform::Variant> args) override;

 protected:
  template <class T, class... Args>
  friend platform::Ref<T> platform::MakeRef(Args&&... args);
  LinkTypes() = default;
  ~LinkTypes() override = default;

 private:
  std::u16string sTag_;
  std::u16string sAttribute_;
  uint64_t revision_ = 0;
};

}  // namespace quenlaris
