// ClassRegistry: the component's classes by name and the type library that
// describes them (classes, interfaces, members in slot order, events with
// their dispatch identifiers, the library and its imports). Creation runs on
// the calling thread, which then owns the object; the description is
// immutable static data, readable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <quenlaris/platform/Object.h>

namespace quenlaris::ClassRegistry {

// How a member is reached through the dispatch interface.
enum class MemberKind {
  kMethod,
  kPropertyGet,
  kPropertyPut,
  kPropertyPutRef,
};

// How an argument travels: by value (a copy) or by reference (the callee
// may assign to the caller's variable).
enum class Passing { kByValue, kByReference };

struct ParameterDescription {
  std::string name;
  std::string
      type;  // "String", "Long", "Boolean", "Variant", "Collection", ...
  Passing passing = Passing::kByValue;
  bool optional = false;
};

struct MemberDescription {
  std::string name;
  MemberKind kind = MemberKind::kMethod;
  // A property's read and write share one identifier; events carry the
  // identifiers they are raised with.
  int32_t dispatch_id = 0;
  std::vector<ParameterDescription> parameters;
  std::string result_type;  // empty: no result
};

struct InterfaceDescription {
  std::string name;  // may begin with underscores: a name, not a C++ type
  std::string guid;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
  // Identifiers of earlier versions of this interface that objects still
  // answer to (binary compatibility with hosts built against them).
  std::vector<std::string> earlier_guids;
  std::string base;  // "IDispatch"
  // Dispatch-only (event interfaces): callable by name and identifier only.
  bool dispatch_only = false;
  std::vector<MemberDescription> members;  // slot order
};

struct ClassDescription {
  std::string name;
  std::string guid;
  bool creatable = false;
  // Implemented interfaces, the default first.
  std::vector<std::string> interfaces;
  std::string event_interface;  // empty: the class raises no events
  // Properties the object answers to by name beside its interfaces: its
  // settings, which the fixed default interface does not carry.
  std::vector<MemberDescription> settings;
};

// A type library: its own interfaces and classes, or an imported one.
struct LibraryDescription {
  std::string name;
  std::string guid;
  std::string version;  // "major.minor"
  int32_t locale = 0;   // 0x409: US English
  std::string help;     // a one-line account of the library
  std::vector<LibraryDescription> imports;
  std::vector<InterfaceDescription> interfaces;
  std::vector<ClassDescription> classes;
};

// The type library `Quenlaris`, with the libraries it imports (the standard
// automation library, `RunnableLib` with the `Runnable` interface, and the
// runtime library that provides `Collection`). Built once; the reference
// stays valid for the life of the process.
[[nodiscard]] const LibraryDescription& DescribeTypeLibrary();

// A new object of the creatable class `class_name` (ASCII case ignored):
// CAsyncDnsClient, CExtractLinks, LinkTypes or the runtime's Collection.
// The calling thread owns it. Returns null for a class that does not exist
// or that hosts may not create (PageLine, IDnsNotify).
[[nodiscard]] platform::Ref<platform::Object> CreateObject(
    std::u16string_view class_name);

// The description of the class `class_name` (ASCII case ignored), creatable
// or not, searched in the library and its imports; null when there is none.
// Points into DescribeTypeLibrary().
[[nodiscard]] const ClassDescription* FindClass(std::u16string_view class_name);

// The interface named `name` (exact) in the library or its imports; null
// when there is none. Points into DescribeTypeLibrary().
[[nodiscard]] const InterfaceDescription* FindInterface(std::string_view name);

// The event `event_name` (ASCII case ignored) of the class `class_name`;
// null when the class raises no such event.
[[nodiscard]] const MemberDescription* FindEvent(
    std::u16string_view class_name, std::u16string_view event_name);

}  // namespace quenlaris::ClassRegistry
