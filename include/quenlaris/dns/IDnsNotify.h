// IDnsNotify: the notification interface of keyed lookups. Hosts implement
// its Finished on an object of their own and hand that object to
// CAsyncDnsClient::NotificationObject. Lives on its creating thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <quenlaris/platform/Object.h>
#include <quenlaris/platform/Variant.h>

namespace quenlaris {

class IDnsNotify : public platform::Object {
 public:
  // Slot order of the default interface _IDnsNotify.
  static constexpr std::u16string_view kDefaultInterfaceSlots[] = {u"Finished"};

  // Called with the address text (empty when the lookup gave none) and the
  // key of the request, both as copies. This class's own version does
  // nothing; a C++ host overrides it.
  // Re-entrant: an override is host code and may call back into the client.
  virtual void Finished(const std::u16string& sIPAddress,
                        const platform::Variant& Key);

  std::u16string_view ClassName() const override { return u"IDnsNotify"; }
  // Method Finished(sIPAddress, Key): exactly two arguments (450 otherwise),
  // the first converted to a string (13 when it cannot be). Returns Empty.
  platform::Variant Invoke(std::u16string_view name, platform::InvokeKind kind,
                           std::span<platform::Variant> args) override;

 protected:
  // Hosts derive from this class: theirs too are made by MakeRef.
  template <class T, class... Args>
  friend platform::Ref<T> platform::MakeRef(Args&&... args);
  IDnsNotify() = default;
  ~IDnsNotify() override = default;
};

}  // namespace quenlaris
