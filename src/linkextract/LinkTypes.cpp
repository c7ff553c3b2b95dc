/*
 * Lets a host read and set a LinkTypes record's sTag and sAttribute by name, ignoring ASCII case,
 * through Invoke; every put raises the record's revision, which LinkTypeRead remembers.
 */
#include <quenlaris/linkextract/LinkTypes.h>

#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/RuntimeError.h>

namespace quenlaris {

using platform::EqualsIgnoreAsciiCase;
using platform::InvokeKind;
using platform::RuntimeError;
using platform::Variant;

Variant LinkTypes::Invoke(std::u16string_view name, InvokeKind kind,
                          std::span<Variant> args) {
  std::u16string* field = nullptr;
  if (EqualsIgnoreAsciiCase(name, u"sTag")) field = &sTag_;
  if (EqualsIgnoreAsciiCase(name, u"sAttribute")) field = &sAttribute_;
  if (field == nullptr) return Object::Invoke(name, kind, args);
  switch (kind) {
    case InvokeKind::kPropertyGet:
    case InvokeKind::kMethod:
      if (!args.empty()) throw RuntimeError(platform::kErrWrongArgumentCount);
      return Variant(*field);
    case InvokeKind::kPropertyPut:
      if (args.size() != 1)
        throw RuntimeError(platform::kErrWrongArgumentCount);
      *field = args[0].ToString();
      // Raised on each put, even of unchanged text, so any differing revision means the strings
      // must be read again.
      ++revision_;
      return {};
    // Put-by-reference falls through to Object::Invoke, like any unknown name.
    case InvokeKind::kPropertyPutRef:
      break;
  }
  return Object::Invoke(name, kind, args);
}

}  // namespace quenlaris
