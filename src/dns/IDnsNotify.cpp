#include <quenlaris/dns/IDnsNotify.h>

#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/RuntimeError.h>

namespace quenlaris {

using platform::InvokeKind;
using platform::RuntimeError;
using platform::Variant;

void IDnsNotify::Finished(const std::u16string& /*sIPAddress*/,
                          const Variant& /*Key*/) {}

Variant IDnsNotify::Invoke(std::u16string_view name, InvokeKind kind,
                           std::span<Variant> args) {
  if (!platform::EqualsIgnoreAsciiCase(name, u"Finished") ||
      kind != InvokeKind::kMethod) {
    return Object::Invoke(name, kind, args);
  }
  if (args.size() != 2) throw RuntimeError(platform::kErrWrongArgumentCount);
  // By value: the callee works on copies, the caller's values stay as given.
  Finished(args[0].ToString(), args[1]);
  return {};
}

}  // namespace quenlaris
