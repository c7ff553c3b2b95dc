// PageLine: a read-only public record of one place on a page. Hosts can read
// its five properties but can neither create one nor change one; only the
// component's own code, which can make a Key, can. Lives on its creating
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <quenlaris/platform/Object.h>
#include <quenlaris/platform/Variant.h>

namespace quenlaris {

class CExtractLinks;

class PageLine : public platform::Object {
 public:
  // The pass that only the component's own code can make: it guards the
  // constructor.
  class Key {
   private:
    Key() = default;
    friend class CExtractLinks;
    friend struct PageLineKeyForTesting;
  };

  // _PageLine in slot order: nEndPos, nStartPos, sPage, sActualURL, nLine.
  [[nodiscard]] int32_t nEndPos() const { return nEndPos_; }
  [[nodiscard]] int32_t nStartPos() const { return nStartPos_; }
  [[nodiscard]] std::u16string sPage() const { return sPage_; }
  [[nodiscard]] std::u16string sActualURL() const { return sActualURL_; }
  [[nodiscard]] int32_t nLine() const { return nLine_; }

  std::u16string_view ClassName() const override { return u"PageLine"; }
  // The five properties, read only: a write fails with 438 like any member
  // the interface does not offer.
  platform::Variant Invoke(std::u16string_view name, platform::InvokeKind kind,
                           std::span<platform::Variant> args) override;

 protected:
  template <class T, class... Args>
  friend platform::Ref<T> platform::MakeRef(Args&&... args);
  explicit PageLine(Key) {}
  ~PageLine() override = default;

 private:
  std::u16string sPage_;
  int32_t nLine_ = 0;
  int32_t nStartPos_ = 0;
  int32_t nEndPos_ = 0;
  std::u16string sActualURL_;
};

}  // namespace quenlaris
