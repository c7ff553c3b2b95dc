#include "linkextract/PageLine.h"

#include "platform/RuntimeError.h"

namespace quenlaris {

using platform::InvokeKind;
using platform::NamesEqual;
using platform::Variant;

Variant PageLine::Invoke(std::u16string_view name, InvokeKind kind,
                         std::span<Variant> args) {
  const bool read =
      (kind == InvokeKind::kPropertyGet || kind == InvokeKind::kMethod) &&
      args.empty();
  if (read) {
    if (NamesEqual(name, u"nEndPos")) return nEndPos_;
    if (NamesEqual(name, u"nStartPos")) return nStartPos_;
    if (NamesEqual(name, u"sPage")) return sPage_;
    if (NamesEqual(name, u"sActualURL")) return sActualURL_;
    if (NamesEqual(name, u"nLine")) return nLine_;
  }
  return Object::Invoke(name, kind, args);
}

}  // namespace quenlaris
