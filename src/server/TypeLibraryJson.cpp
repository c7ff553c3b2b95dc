/*
 * Converts the registry's library description into an ordered JSON tree, one helper per level:
 * library, then imports (recursively), interfaces with their members and parameters, and classes
 * with their settings. Keys are inserted in a fixed order, so the dumped text keeps that order.
 * The text form is dumped once and then reused.
 */
#include "server/TypeLibraryJson.h"

#include <cstdio>

#include <quenlaris/registry/ClassRegistry.h>

namespace quenlaris::server {

namespace {

using namespace quenlaris::ClassRegistry;

// Maps each member kind to its protocol word. A value outside the four cases falls out of the
// switch and is reported as "method".
const char* KindName(MemberKind kind) {
  switch (kind) {
    case MemberKind::kMethod:
      return "method";
    case MemberKind::kPropertyGet:
      return "get";
    case MemberKind::kPropertyPut:
      return "put";
    case MemberKind::kPropertyPutRef:
      return "putref";
  }
  return "method";
}

// Parameters keep registry order. "optional" appears only when true. An empty result type gives
// "returns": null rather than an empty string.
OrderedJson MemberTree(const MemberDescription& member) {
  OrderedJson params = OrderedJson::array();
  for (const ParameterDescription& p : member.parameters) {
    OrderedJson param;
    param["name"] = p.name;
    param["type"] = p.type;
    param["passing"] = p.passing == Passing::kByReference ? "byref" : "byval";
    if (p.optional) param["optional"] = true;
    params.push_back(std::move(param));
  }
  OrderedJson tree;
  tree["name"] = member.name;
  tree["kind"] = KindName(member.kind);
  tree["dispid"] = member.dispatch_id;
  tree["params"] = std::move(params);
  tree["returns"] = member.result_type.empty()
                        ? OrderedJson(nullptr)
                        : OrderedJson(member.result_type);
  return tree;
}

OrderedJson InterfaceTree(const InterfaceDescription& interface) {
  OrderedJson tree;
  tree["name"] = interface.name;
  tree["guid"] = interface.guid;
  tree["earlierGuids"] = interface.earlier_guids;
  tree["base"] = interface.base;
  tree["dispatchOnly"] = interface.dispatch_only;
  OrderedJson members = OrderedJson::array();
  for (const MemberDescription& m : interface.members)
    members.push_back(MemberTree(m));
  // Exactly one of "events" or "members" is written, chosen by dispatch_only, so readers must
  // check which key is present.
  tree[interface.dispatch_only ? "events" : "members"] = std::move(members);
  return tree;
}

OrderedJson ClassTree(const ClassDescription& c) {
  OrderedJson tree;
  tree["name"] = c.name;
  tree["guid"] = c.guid;
  tree["creatable"] = c.creatable;
  tree["interfaces"] = c.interfaces;
  // The default interface is the first one listed, or null when the class lists none.
  tree["defaultInterface"] = c.interfaces.empty()
                                 ? OrderedJson(nullptr)
                                 : OrderedJson(c.interfaces.front());
  tree["eventInterface"] = c.event_interface.empty()
                               ? OrderedJson(nullptr)
                               : OrderedJson(c.event_interface);
  OrderedJson settings = OrderedJson::array();
  for (const MemberDescription& m : c.settings)
    settings.push_back(MemberTree(m));
  tree["settings"] = std::move(settings);
  return tree;
}

OrderedJson LibraryTree(const LibraryDescription& lib) {
  OrderedJson tree;
  tree["name"] = lib.name;
  tree["guid"] = lib.guid;
  tree["version"] = lib.version;
  // The locale is also written as hex text, for example 1033 becomes "0x409". Sixteen bytes fit
  // "0x", eight hex digits and the terminator. "lcid" keeps the number itself.
  char locale[16];
  std::snprintf(locale, sizeof locale, "0x%x",
                static_cast<unsigned>(lib.locale));
  tree["lcid"] = lib.locale;
  tree["locale"] = locale;
  tree["help"] = lib.help;
  OrderedJson imports = OrderedJson::array();
  for (const LibraryDescription& import : lib.imports)
    imports.push_back(LibraryTree(import));
  tree["imports"] = std::move(imports);
  OrderedJson interfaces = OrderedJson::array();
  for (const InterfaceDescription& i : lib.interfaces)
    interfaces.push_back(InterfaceTree(i));
  tree["interfaces"] = std::move(interfaces);
  OrderedJson classes = OrderedJson::array();
  for (const ClassDescription& c : lib.classes) classes.push_back(ClassTree(c));
  tree["classes"] = std::move(classes);
  return tree;
}

}  // namespace

OrderedJson DescribeTypeLibraryTree() {
  return LibraryTree(DescribeTypeLibrary());
}

const std::string& DescribeTypeLibraryText() {
  // The function-local static is initialised once even under concurrent first calls. Every later
  // call returns the same string.
  static const std::string text = DumpJson(DescribeTypeLibraryTree());
  return text;
}

}  // namespace quenlaris::server
