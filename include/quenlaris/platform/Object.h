// The object model: intrusively reference-counted objects with late-bound
// (by-name) members, the smart reference Ref<T>, and the keep-alive lock.
// An object lives on the thread that created it; only its counts are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quenlaris::platform {

class Variant;
class EventSource;

// What a by-name call asks of a member.
enum class InvokeKind {
  kMethod,          // call a method with arguments
  kPropertyGet,     // read a property (arguments index it, usually none)
  kPropertyPut,     // assign a value: the last argument is the value
  kPropertyPutRef,  // assign an object reference: the last argument
};

// Base of every object of the component and of host objects seen through the
// component. The count starts at 0; Ref<T> takes the first reference.
//
// An object ends only in Release, when its last reference goes: one on the
// stack, in a member or in a unique_ptr would be deleted a second time by
// whoever held a reference (the start queue, an event connection). So every
// class of the component derived from Object is made only by MakeRef, which
// returns the first reference: its constructors and its destructor are
// protected, and MakeRef is its one friend. (Protected rather than private:
// hosts derive from IDnsNotify, and tests from a class to watch it go;
// such a subclass is made by MakeRef too.)
//
//   class Widget : public platform::Object {
//    public:
//     ...
//    protected:
//     template <class T, class... Args>
//     friend platform::Ref<T> platform::MakeRef(Args&&... args);
//     Widget() = default;
//     ~Widget() override = default;
//
//    private:
//     ...
//   };
//
// Object's own destructor is protected: no Object is deleted but by Release.
class Object {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  void AddRef() const { count_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // The number of references, keep-alive locks included (for tests).
  [[nodiscard]] int32_t RefCount() const {
    return count_.load(std::memory_order_relaxed);
  }

  // The name of the object's class as hosts know it ("CExtractLinks").
  [[nodiscard]] virtual std::u16string_view ClassName() const = 0;

  // Calls the member `name` (ASCII case ignored, as the object model does).
  // Arguments are passed by reference: a member may assign to them, and the
  // caller sees the change. Throws RuntimeError 438 when the object has no
  // such member, 450 for a wrong argument count, 13 for an argument of the
  // wrong type, or whatever the member itself raises.
  // Re-entrant: host code may run inside (events, host objects).
  virtual Variant Invoke(std::u16string_view name, InvokeKind kind,
                         std::span<Variant> args);

  // The object's event connections, or null when its class raises no
  // events. Hosts connect sinks here (the object model's "advise").
  virtual EventSource* Events() { return nullptr; }

  // Convenience forms of Invoke.
  Variant GetProperty(std::u16string_view name);
  void PutProperty(std::u16string_view name, Variant value);
  void PutPropertyRef(std::u16string_view name, Variant value);
  Variant CallMethod(std::u16string_view name, std::span<Variant> args);

 protected:
  virtual ~Object() = default;

 private:
  friend void CoLockObjectExternal(const Object*, bool, bool);

  mutable std::atomic<int32_t> count_{0};
  mutable int32_t external_locks_ = 0;
};

// A counted reference to an object (or nothing). Copying adds a reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  Ref(const Ref& other) : Ref(other.p_) {}
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U>
  Ref(const Ref<U>& other) : Ref(other.get()) {}  // NOLINT
  template <class U>
  Ref(Ref<U>&& other) noexcept : p_(other.Detach()) {}  // NOLINT
  ~Ref() {
    if (p_) p_->Release();
  }
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  [[nodiscard]] T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const Ref& other) const { return p_ == other.p_; }

  // Gives up the reference without releasing it.
  [[nodiscard]] T* Detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// Creates an object and takes the first reference to it: the one way to make
// an object of the component (see Object).
template <class T, class... Args>
Ref<T> MakeRef(Args&&... args) {
  return Ref<T>(new T(std::forward<Args>(args)...));
}

// The keep-alive lock: with `lock` true takes a strong external reference
// that keeps the object (and so everything it holds) alive whatever its other
// holders do; with `lock` false gives one back. With `last_unlock_releases`
// the object goes when the last lock and the last reference are gone; the
// component always passes true. Unlocking an object that holds no lock does
// nothing. Must run on the object's thread.
void CoLockObjectExternal(const Object* object, bool lock,
                          bool last_unlock_releases);

}  // namespace quenlaris::platform
