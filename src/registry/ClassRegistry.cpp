/*
 * Describes the component's type library in memory and creates its objects by class name.
 * BuildQuenlaris assembles the library from small helpers that fill description structs: its three
 * imports, its interfaces and its classes. DescribeTypeLibrary builds the library once in a
 * static, so the pointers that FindClass, FindInterface and FindEvent return stay valid for the
 * program's run. CreateObject works from a separate fixed factory table, so a class can be
 * described without being creatable. Class, member and event names match in any ASCII case, while
 * interface names must match exactly.
 */
#include <quenlaris/registry/ClassRegistry.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include <quenlaris/dns/CAsyncDnsClient.h>
#include <quenlaris/dns/DnsEvents.h>
#include <quenlaris/linkextract/CExtractLinks.h>
#include <quenlaris/linkextract/LinkEvents.h>
#include <quenlaris/linkextract/LinkTypes.h>
#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/Collection.h>
#include <quenlaris/platform/EventSchema.h>

namespace quenlaris::ClassRegistry {

namespace {

using platform::EqualsIgnoreAsciiCase;
using platform::MakeRef;
using platform::Object;
using platform::Ref;

// Identifiers are fixed for good: hosts built against one build of the
// component must find the same classes and interfaces in every later one.
constexpr char kLibraryGuid[] = "{E33C46CE-EBD1-4363-A3AF-F43761049A6E}";
// The EarlierGuid constants go in the third field of their interface's description, beside that
// interface's current identifier.
constexpr char kStdAutomationGuid[] = "{04D9379F-ED02-450A-A955-43B677A34316}";
constexpr char kRunnableLibGuid[] = "{1CE2C5AD-8FBC-42A3-B7A3-BAFCB73D3D28}";
constexpr char kRunnableGuid[] = "{EDE126F3-3E60-4837-8454-6CE59236FE79}";
constexpr char kRuntimeLibGuid[] = "{BED0AE05-6005-4C67-A84D-802AFBB66421}";
constexpr char kCollectionInterfaceGuid[] =
    "{7697C706-1039-4BC1-B0D3-5ED1E260C155}";
constexpr char kCollectionClassGuid[] =
    "{7104A4A7-B529-477C-8E96-D033C05F656A}";
constexpr char kAsyncDnsClientInterfaceGuid[] =
    "{DA35BDD3-4198-4D34-984A-96D5FA46D60F}";
constexpr char kAsyncDnsClientInterfaceEarlierGuid[] =
    "{D7D3FF1E-4D9B-43F3-B375-DDAD8635460C}";
constexpr char kAsyncDnsClientEventsGuid[] =
    "{E9F1CDA1-13BE-4DDB-9F47-8FD162EFC5EF}";
constexpr char kAsyncDnsClientEventsEarlierGuid[] =
    "{2971D598-E645-4E69-BAF2-C8EABD57D559}";
constexpr char kExtractLinksInterfaceGuid[] =
    "{7A1EE4BC-DC96-4C30-BBC8-3E4B9EE459F6}";
constexpr char kExtractLinksEventsGuid[] =
    "{5E28575E-F8F8-4251-97F0-4C757AFADE7A}";
constexpr char kLinkTypesInterfaceGuid[] =
    "{AC41C84B-5156-4A41-BA3E-C1F2A55151A9}";
constexpr char kPageLineInterfaceGuid[] =
    "{448DA3D2-5BB6-4741-8698-19D2B11BE56E}";
constexpr char kDnsNotifyInterfaceGuid[] =
    "{31C8E3D4-D291-4E4A-AB36-DABD6D85D40E}";
constexpr char kAsyncDnsClientClassGuid[] =
    "{31C1378E-4B34-4C2D-83AE-AAA9EF1C2DB3}";
constexpr char kExtractLinksClassGuid[] =
    "{84BC0741-D1A7-4C76-9B71-76439D7956B5}";
constexpr char kLinkTypesClassGuid[] = "{F7BD2A6E-F857-414D-A5C2-2B4D6BEA965E}";
constexpr char kPageLineClassGuid[] = "{736DECFD-7EC9-442C-A358-31DA250202B7}";
constexpr char kDnsNotifyClassGuid[] = "{ACDC9F62-0ED6-4A70-96A1-76DA05425601}";

constexpr int32_t kUsEnglish = 0x409;

// Parameters built here and by ByRef are never optional. Only Events marks parameters optional.
ParameterDescription ByValue(std::string name, std::string type) {
  return {std::move(name), std::move(type), Passing::kByValue, false};
}
ParameterDescription ByRef(std::string name, std::string type) {
  return {std::move(name), std::move(type), Passing::kByReference, false};
}
// result defaults to empty, as for Start, Add and Remove, which declare no result type.
MemberDescription Method(std::string name, int32_t id,
                         std::vector<ParameterDescription> parameters,
                         std::string result = {}) {
  return {std::move(name), MemberKind::kMethod, id, std::move(parameters),
          std::move(result)};
}
// The events of a class as its event interface describes them: each
// argument from the event's own table, passed as the class raises it; an
// argument that is not always there with a value is optional (left out over
// the protocol when it is Empty).
std::vector<MemberDescription> Events(
    std::span<const platform::EventDescription> events, Passing passing) {
  std::vector<MemberDescription> members;
  for (const platform::EventDescription& event : events) {
    std::vector<ParameterDescription> parameters;
    for (const platform::EventArg& arg : event.args) {
      parameters.push_back(
          {std::string(arg.name),
           std::string(platform::EventArgTypeName(arg.type)), passing,
           arg.presence != platform::EventArgPresence::kAlways});
    }
    // Descriptions hold UTF-8 std::string, so the UTF-16 event name is converted. The dispatch id
    // comes from the event's own table.
    members.push_back(Method(platform::Utf16ToUtf8(event.name),
                             event.dispatch_id, std::move(parameters)));
  }
  return members;
}

// A getter takes no parameters and declares the property's type as its result.
MemberDescription Get(std::string name, int32_t id, std::string type) {
  return {std::move(name), MemberKind::kPropertyGet, id, {}, std::move(type)};
}
// A setter takes one by-value parameter named Value. Giving it the getter's id, as sTag does with
// 1, pairs the two as one property.
MemberDescription Put(std::string name, int32_t id, std::string type) {
  return {std::move(name),
          MemberKind::kPropertyPut,
          id,
          {ByValue("Value", std::move(type))},
          {}};
}

// Only named and versioned, with no locale, interfaces or classes.
LibraryDescription BuildStdAutomation() {
  LibraryDescription lib;
  lib.name = "StdAutomation";
  lib.guid = kStdAutomationGuid;
  lib.version = "2.0";
  lib.help = "The standard automation types: IUnknown, IDispatch, Variant.";
  return lib;
}

LibraryDescription BuildRunnableLib() {
  LibraryDescription lib;
  lib.name = "RunnableLib";
  lib.guid = kRunnableLibGuid;
  lib.version = "1.0";
  lib.locale = kUsEnglish;
  lib.help = "The deferred-start interface of objects whose work is queued.";
  // The fields are the name, identifier, earlier identifiers, base interface, a flag, and the
  // members. The flag is true only for the two event interfaces built from Events.
  lib.interfaces.push_back({"Runnable",
                            kRunnableGuid,
                            {},
                            "IDispatch",
                            false,
                            {Method("Start", 1, {})}});
  return lib;
}

LibraryDescription BuildRuntimeLib() {
  LibraryDescription lib;
  lib.name = "QuenlarisRuntime";
  lib.guid = kRuntimeLibGuid;
  lib.version = "1.0";
  lib.locale = kUsEnglish;
  lib.help = "The runtime's ordered collection with 1-based positions.";
  // Count is described as a method with a Long result, not as a property getter.
  lib.interfaces.push_back(
      {"_Collection",
       kCollectionInterfaceGuid,
       {},
       "IDispatch",
       false,
       {Method("Add", 1, {ByValue("Item", "Variant")}),
        Method("Item", 0, {ByValue("Index", "Variant")}, "Variant"),
        Method("Remove", 2, {ByValue("Index", "Variant")}),
        Method("Count", 3, {}, "Long")}});
  // A class's fields are its name, identifier, a flag, its interfaces, its event interface ({} for
  // none) and extra members. The flag is true exactly for the classes that kFactories can create.
  lib.classes.push_back(
      {"Collection", kCollectionClassGuid, true, {"_Collection"}, {}, {}});
  return lib;
}

LibraryDescription BuildQuenlaris() {
  LibraryDescription lib;
  lib.name = "Quenlaris";
  lib.guid = kLibraryGuid;
  lib.version = "1.0";
  lib.locale = kUsEnglish;
  lib.help =
      "Link extraction from saved pages and host-name resolution for "
      "web crawlers.";
  // The imports are searched after the library's own entries, so FindClass finds Collection here
  // and FindInterface finds Runnable and _Collection here.
  lib.imports = {BuildStdAutomation(), BuildRunnableLib(), BuildRuntimeLib()};

  // Interfaces in the order of the classes that use them.
  lib.interfaces.push_back(
      {"_CAsyncDnsClient",
       kAsyncDnsClientInterfaceGuid,
       {kAsyncDnsClientInterfaceEarlierGuid},
       "IDispatch",
       false,
       {Method("StartLookup", 1, {ByValue("DomainName", "String")}, "Variant"),
        Method("LookupIPAddress", 2, {ByValue("DomainName", "String")},
               "String"),
        {"NotificationObject",
         MemberKind::kPropertyPutRef,
         3,
         {ByRef("Value", "_IDnsNotify")},
         {}},
        Method("StartKeyedLookup", 4,
               {ByValue("DomainName", "String"), ByValue("Key", "Variant")},
               "Variant")}});
  // DNS events describe their arguments as passed by value. The link extractor's events below are
  // passed by reference.
  lib.interfaces.push_back({"__CAsyncDnsClient",
                            kAsyncDnsClientEventsGuid,
                            {kAsyncDnsClientEventsEarlierGuid},
                            "IDispatch",
                            true,
                            Events(DnsEvents::kEvents, Passing::kByValue)});
  // Extract takes two strings by value and eleven arguments by reference. None is optional, so a
  // caller checked against this description must pass all thirteen.
  lib.interfaces.push_back(
      {"_CExtractLinks",
       kExtractLinksInterfaceGuid,
       {},
       "IDispatch",
       false,
       {Method(
           "Extract", 1,
           {ByValue("sFileName", "String"), ByValue("sURL", "String"),
            ByRef("LinkTypesIn", "Collection"),
            ByRef("bStripBookmarks", "Boolean"), ByRef("bStripArgs", "Boolean"),
            ByRef("bIncludeFtp", "Boolean"), ByRef("nCurrentDepth", "Long"),
            ByRef("nExtDomainDepth", "Long"), ByRef("sCurrentDomain", "String"),
            ByRef("sInitialDomain", "String"),
            ByRef("bIgnoreDomainPrefix", "Boolean"),
            ByRef("bSpiderExtDomains", "Boolean"),
            ByRef("bLimitDepth", "Boolean")})}});
  // Passing::kByReference marks each event argument as passed by reference, so the host's handler
  // may assign it.
  lib.interfaces.push_back(
      {"__CExtractLinks",
       kExtractLinksEventsGuid,
       {},
       "IDispatch",
       true,
       Events(LinkEvents::kEvents, Passing::kByReference)});
  // Each of the two properties has a getter and a setter under one shared id: 1 for sTag and 2 for
  // sAttribute.
  lib.interfaces.push_back(
      {"_LinkTypes",
       kLinkTypesInterfaceGuid,
       {},
       "IDispatch",
       false,
       {Get("sTag", 1, "String"), Put("sTag", 1, "String"),
        Get("sAttribute", 2, "String"), Put("sAttribute", 2, "String")}});
  // The component-internal setters of PageLine are not part of the
  // interface: hosts can only read a PageLine.
  lib.interfaces.push_back(
      {"_PageLine",
       kPageLineInterfaceGuid,
       {},
       "IDispatch",
       false,
       {Get("nEndPos", 1, "Long"), Get("nStartPos", 2, "Long"),
        Get("sPage", 3, "String"), Get("sActualURL", 4, "String"),
        Get("nLine", 5, "Long")}});
  // Hosts implement this interface. Finished takes an address string and a Variant key.
  lib.interfaces.push_back(
      {"_IDnsNotify",
       kDnsNotifyInterfaceGuid,
       {},
       "IDispatch",
       false,
       {Method("Finished", 1,
               {ByValue("sIPAddress", "String"), ByValue("Key", "Variant")})}});

  // The DNS client and the link extractor list Runnable beside their main interface, and they name
  // the event interface that FindEvent searches. Their settings are extra members of the class
  // itself, numbered from 5 and from 2, not members of any interface.
  lib.classes = {
      {"CAsyncDnsClient",
       kAsyncDnsClientClassGuid,
       true,
       {"_CAsyncDnsClient", "Runnable"},
       "__CAsyncDnsClient",
       // How names are resolved: the wait per server and try in ms, the
       // rounds over the servers, the servers ("" for /etc/resolv.conf),
       // the answer cache and its size, and "ares" (non-blocking, the
       // default) or "system" (the C library's resolver).
       {Get("Timeout", 5, "Long"), Put("Timeout", 5, "Long"),
        Get("Tries", 6, "Long"), Put("Tries", 6, "Long"),
        Get("Servers", 7, "String"), Put("Servers", 7, "String"),
        Get("Cache", 8, "Boolean"), Put("Cache", 8, "Boolean"),
        Get("CacheSize", 9, "Long"), Put("CacheSize", 9, "Long"),
        Get("Resolver", 10, "String"), Put("Resolver", 10, "String")}},
      {"CExtractLinks",
       kExtractLinksClassGuid,
       true,
       {"_CExtractLinks", "Runnable"},
       "__CExtractLinks",
       // The code page of the page text, a setting beside the request:
       // 1252 (the default), 65001, or 0 for each page's own encoding. Then
       // the crawler options and Resources, Booleans that are False by
       // default, and the site rule.
       {Get("PageCodePage", 2, "Long"), Put("PageCodePage", 2, "Long"),
        Get("Explain", 3, "Boolean"), Put("Explain", 3, "Boolean"),
        Get("Normalize", 4, "Boolean"), Put("Normalize", 4, "Boolean"),
        Get("Unique", 5, "Boolean"), Put("Unique", 5, "Boolean"),
        Get("DocumentOrder", 6, "Boolean"), Put("DocumentOrder", 6, "Boolean"),
        Get("ReportRel", 7, "Boolean"), Put("ReportRel", 7, "Boolean"),
        Get("SkipNofollow", 8, "Boolean"), Put("SkipNofollow", 8, "Boolean"),
        Get("Resources", 9, "Boolean"), Put("Resources", 9, "Boolean"),
        // How "the same site" is decided: "host" (the default),
        // "registrable" or "registrable-private".
        Get("SiteRule", 10, "String"), Put("SiteRule", 10, "String")}},
      {"LinkTypes", kLinkTypesClassGuid, true, {"_LinkTypes"}, {}, {}},
      {"PageLine", kPageLineClassGuid, false, {"_PageLine"}, {}, {}},
      {"IDnsNotify", kDnsNotifyClassGuid, false, {"_IDnsNotify"}, {}, {}},
  };
  return lib;
}

// The name is UTF-16, so it compares directly with the class name a host asks for.
struct Factory {
  std::u16string_view name;
  Ref<Object> (*create)();
};

// Each instantiation is a plain function, so the table below can hold its address in a constexpr
// array.
template <class T>
Ref<Object> Create() {
  return MakeRef<T>();
}

// The creatable classes. PageLine and IDnsNotify are absent on purpose:
// only the component makes a PageLine, and IDnsNotify only publishes an
// interface for hosts to implement.
constexpr Factory kFactories[] = {
    {u"CAsyncDnsClient", &Create<CAsyncDnsClient>},
    {u"CExtractLinks", &Create<CExtractLinks>},
    {u"LinkTypes", &Create<LinkTypes>},
    {u"Collection", &Create<platform::Collection>},
};

}  // namespace

// Static initialization runs BuildQuenlaris once, even under concurrent first calls. Every lookup
// below goes through this one copy.
const LibraryDescription& DescribeTypeLibrary() {
  static const LibraryDescription library = BuildQuenlaris();
  return library;
}

// The first name that matches in any ASCII case wins, so "collection" creates a Collection. An
// unknown name gives nullptr rather than an exception.
Ref<Object> CreateObject(std::u16string_view class_name) {
  for (const Factory& factory : kFactories) {
    if (EqualsIgnoreAsciiCase(factory.name, class_name))
      return factory.create();
  }
  return nullptr;
}

// The library's own classes are searched first, then each import in order: StdAutomation,
// RunnableLib, RuntimeLib.
const ClassDescription* FindClass(std::u16string_view class_name) {
  const LibraryDescription& lib = DescribeTypeLibrary();
  for (const ClassDescription& c : lib.classes) {
    if (EqualsIgnoreAsciiCase(c.name, class_name)) return &c;
  }
  for (const LibraryDescription& import : lib.imports) {
    for (const ClassDescription& c : import.classes) {
      if (EqualsIgnoreAsciiCase(c.name, class_name)) return &c;
    }
  }
  return nullptr;
}

// The comparison is exact and case-sensitive, unlike FindClass. The names come from the interface
// and event_interface strings of the class descriptions.
const InterfaceDescription* FindInterface(std::string_view name) {
  const LibraryDescription& lib = DescribeTypeLibrary();
  for (const InterfaceDescription& i : lib.interfaces) {
    if (i.name == name) return &i;
  }
  for (const LibraryDescription& import : lib.imports) {
    for (const InterfaceDescription& i : import.interfaces) {
      if (i.name == name) return &i;
    }
  }
  return nullptr;
}

// FindEvent(u"cextractlinks", name) finds the CExtractLinks class, follows its event_interface
// "__CExtractLinks", and searches the members built from LinkEvents::kEvents. A class with no
// event interface, such as LinkTypes, stops at the first check.
const MemberDescription* FindEvent(std::u16string_view class_name,
                                   std::u16string_view event_name) {
  const ClassDescription* c = FindClass(class_name);
  if (c == nullptr || c->event_interface.empty()) return nullptr;
  const InterfaceDescription* events = FindInterface(c->event_interface);
  if (events == nullptr) return nullptr;
  for (const MemberDescription& m : events->members) {
    if (EqualsIgnoreAsciiCase(m.name, event_name)) return &m;
  }
  return nullptr;
}

}  // namespace quenlaris::ClassRegistry
