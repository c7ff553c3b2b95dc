/*
 * Funnels property reads, writes, reference writes and method calls into Invoke with the matching
 * kind, so a type answers all four by handling Invoke alone. The base Invoke answers every name
 * with no-such-member. External locks are counted per object, and each one holds one reference.
 */
#include <quenlaris/platform/Object.h>

#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/RuntimeError.h>
#include <quenlaris/platform/Variant.h>

namespace quenlaris::platform {

Variant Object::Invoke(std::u16string_view /*name*/, InvokeKind /*kind*/,
                       std::span<Variant> /*args*/) {
  throw RuntimeError(kErrNoSuchMember);
}

Variant Object::GetProperty(std::u16string_view name) {
  return Invoke(name, InvokeKind::kPropertyGet, {});
}

void Object::PutProperty(std::u16string_view name, Variant value) {
  Invoke(name, InvokeKind::kPropertyPut, std::span<Variant>(&value, 1));
}

void Object::PutPropertyRef(std::u16string_view name, Variant value) {
  Invoke(name, InvokeKind::kPropertyPutRef, std::span<Variant>(&value, 1));
}

Variant Object::CallMethod(std::u16string_view name, std::span<Variant> args) {
  return Invoke(name, InvokeKind::kMethod, args);
}

void CoLockObjectExternal(const Object* object, bool lock,
                          bool /*last_unlock_releases*/) {
  if (object == nullptr) return;
  if (lock) {
    ++object->external_locks_;
    object->AddRef();
    return;
  }
  // An unlock with no lock outstanding does nothing, so Release is never called more often than
  // locks took references.
  if (object->external_locks_ == 0) return;
  --object->external_locks_;
  object->Release();  // may delete the object
}

}  // namespace quenlaris::platform
