/*
 * Exposes a PageLine's five values read-only by name: a property get or method call without
 * arguments returns the matching field, names compared ignoring ASCII case.
 */
#include <quenlaris/linkextract/PageLine.h>

#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/RuntimeError.h>

namespace quenlaris {

using platform::EqualsIgnoreAsciiCase;
using platform::InvokeKind;
using platform::Variant;

Variant PageLine::Invoke(std::u16string_view name, InvokeKind kind,
                         std::span<Variant> args) {
  const bool read =
      (kind == InvokeKind::kPropertyGet || kind == InvokeKind::kMethod) &&
      args.empty();
  if (read) {
    if (EqualsIgnoreAsciiCase(name, u"nEndPos")) return nEndPos_;
    if (EqualsIgnoreAsciiCase(name, u"nStartPos")) return nStartPos_;
    if (EqualsIgnoreAsciiCase(name, u"sPage")) return sPage_;
    if (EqualsIgnoreAsciiCase(name, u"sActualURL")) return sActualURL_;
    if (EqualsIgnoreAsciiCase(name, u"nLine")) return nLine_;
  }
  // Any other name, any put, or a read with arguments goes to Object::Invoke.
  return Object::Invoke(name, kind, args);
}

}  // namespace quenlaris
