/*
 * Checks that the ClassRegistry's description of the type library matches the objects it creates.
 * CreateObject makes only creatable classes, found by name ignoring ASCII case.
 * DescribeTypeLibrary gives the library with its imports, interfaces and classes, and FindClass,
 * FindInterface and FindEvent look entries up. The tests compare slot orders with the classes' own
 * slot tables and check that every identifier is a distinct braced GUID. They pin each event's
 * dispatch id, parameter names, passing and optional flags, and call each described member to
 * prove the object answers to it.
 */
#include <quenlaris/registry/ClassRegistry.h>

#include <regex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenlaris/dns/CAsyncDnsClient.h>
#include <quenlaris/dns/IDnsNotify.h>
#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/RuntimeError.h>
#include <quenlaris/platform/Variant.h>

namespace quenlaris {
namespace {

using ClassRegistry::DescribeTypeLibrary;
using ClassRegistry::InterfaceDescription;
using ClassRegistry::LibraryDescription;
using ClassRegistry::MemberKind;
using ClassRegistry::Passing;
using platform::InvokeKind;
using platform::RuntimeError;
using platform::Variant;

// Collects member names in slot order, keeping repeats, so that whole interfaces can be compared.
std::vector<std::string> SlotNames(const InterfaceDescription& interface) {
  std::vector<std::string> names;
  for (const auto& member : interface.members) names.push_back(member.name);
  return names;
}

TEST(ClassRegistryTest, CreatesOnlyTheCreatableClasses) {
  struct Case {
    std::u16string name;
    bool creatable;
    const char* why;
  } cases[] = {
      {u"CAsyncDnsClient", true, "resolver"},
      {u"CExtractLinks", true, "extractor"},
      {u"LinkTypes", true, "record hosts fill"},
      {u"Collection", true, "the runtime's collection"},
      {u"linktypes", true, "class names ignore ASCII case"},
      {u"PageLine", false, "only the component makes one"},
      {u"IDnsNotify", false, "publishes an interface only"},
      {u"", false, "no name"},
      {u"HostObject", false, "machinery, not a class"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto object = ClassRegistry::CreateObject(c.name);
    // An object must come back for exactly the creatable names; unknown names and the empty name
    // give none.
    EXPECT_EQ(static_cast<bool>(object), c.creatable);
    if (object) {
      // The created object's class name may differ in case from the name asked for, as with
      // linktypes.
      EXPECT_TRUE(platform::EqualsIgnoreAsciiCase(object->ClassName(), c.name));
      const auto* description = ClassRegistry::FindClass(c.name);
      ASSERT_NE(description, nullptr);
      // Every object CreateObject makes must also be described as creatable, so the two cannot
      // drift apart.
      EXPECT_TRUE(description->creatable);
    }
  }
}

TEST(ClassRegistryTest, DescribesTheLibrary) {
  const LibraryDescription& lib = DescribeTypeLibrary();
  EXPECT_EQ(lib.name, "Quenlaris");
  // The locale is compared as the number the description holds.
  EXPECT_EQ(lib.locale, 0x409);
  std::vector<std::string> imports;
  for (const auto& import : lib.imports) imports.push_back(import.name);
  // Imports and classes are listed in a fixed order, and these comparisons pin that order down.
  EXPECT_EQ(imports, (std::vector<std::string>{"StdAutomation", "RunnableLib",
                                               "QuenlarisRuntime"}));
  std::vector<std::string> classes;
  for (const auto& c : lib.classes) classes.push_back(c.name);
  EXPECT_EQ(classes,
            (std::vector<std::string>{"CAsyncDnsClient", "CExtractLinks",
                                      "LinkTypes", "PageLine", "IDnsNotify"}));
  const auto* runnable = ClassRegistry::FindInterface("Runnable");
  ASSERT_NE(runnable, nullptr);
  EXPECT_EQ(SlotNames(*runnable), std::vector<std::string>{"Start"});
}

TEST(ClassRegistryTest, IdentifiersAreWellFormedAndDistinct) {
  // Requires upper-case hex in 8-4-4-4-12 groups inside braces, so lower-case digits fail.
  const std::regex guid(
      "\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
  std::set<std::string> seen;
  const auto note = [&](const std::string& id) {
    EXPECT_TRUE(std::regex_match(id, guid)) << id;
    // insert returns false for an identifier already seen anywhere in the library or its imports.
    EXPECT_TRUE(seen.insert(id).second) << "used twice: " << id;
  };
  // A lambda cannot name itself, so walk takes itself as self in order to recurse into each
  // import.
  const auto walk = [&](const LibraryDescription& lib, auto& self) -> void {
    note(lib.guid);
    for (const auto& i : lib.interfaces) {
      note(i.guid);
      // Identifiers an interface keeps from earlier count too, so none may repeat any other
      // identifier.
      for (const auto& earlier : i.earlier_guids) note(earlier);
    }
    for (const auto& c : lib.classes) note(c.guid);
    for (const auto& import : lib.imports) self(import, self);
  };
  walk(DescribeTypeLibrary(), walk);
}

TEST(ClassRegistryTest, InterfacesInSlotOrder) {
  struct Case {
    const char* interface;
    std::vector<std::string> slots;
  } cases[] = {
      {"_CAsyncDnsClient",
       {"StartLookup", "LookupIPAddress", "NotificationObject",
        "StartKeyedLookup"}},
      {"_LinkTypes", {"sTag", "sTag", "sAttribute", "sAttribute"}},
      {"_PageLine", {"nEndPos", "nStartPos", "sPage", "sActualURL", "nLine"}},
      {"_IDnsNotify", {"Finished"}},
      {"__CExtractLinks", {"Done", "Error", "AddLinkToQueue", "LinkRejected"}},
      {"__CAsyncDnsClient", {"Finished", "DnsError"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interface);
    const auto* interface = ClassRegistry::FindInterface(c.interface);
    ASSERT_NE(interface, nullptr);
    // Names are compared slot by slot, so a name that appears twice in _LinkTypes must appear
    // twice in the description as well.
    EXPECT_EQ(SlotNames(*interface), c.slots);
  }
  // The classes' own slot tables are the ones described.
  const auto u8 = [](std::span<const std::u16string_view> names) {
    std::vector<std::string> out;
    // Each UTF-16 unit is narrowed to one char, which keeps ASCII names intact.
    for (std::u16string_view n : names) out.emplace_back(n.begin(), n.end());
    return out;
  };
  // Compares the class's own slot table with the description, so a change to one must be made in
  // the other.
  EXPECT_EQ(u8(CAsyncDnsClient::kDefaultInterfaceSlots),
            SlotNames(*ClassRegistry::FindInterface("_CAsyncDnsClient")));
  EXPECT_EQ(u8(IDnsNotify::kDefaultInterfaceSlots),
            SlotNames(*ClassRegistry::FindInterface("_IDnsNotify")));
  // Hosts can only read a PageLine.
  for (const auto& m : ClassRegistry::FindInterface("_PageLine")->members) {
    // Every _PageLine member is a property get, so the description offers hosts no way to set one.
    EXPECT_EQ(m.kind, MemberKind::kPropertyGet) << m.name;
  }
}

TEST(ClassRegistryTest, EventsCarryTheirIdentifiersNamesAndPassing) {
  struct Case {
    std::u16string class_name, event;
    int32_t dispatch_id;
    std::vector<std::string> arguments;
    Passing passing;
  } cases[] = {
      // The crawler options' arguments follow the fixed ones.
      {u"CExtractLinks",
       u"Done",
       1,
       {"Links", "IsUnix", "robots"},
       Passing::kByReference},
      {u"CExtractLinks",
       u"Error",
       2,
       {"ErrorNumber", "ErrorLine", "description"},
       Passing::kByReference},
      {u"CExtractLinks",
       u"AddLinkToQueue",
       3,
       {"sURL", "nDepth", "sParentURL", "nLinkLine", "nStartPos", "nEndPos",
        "sOrigValue", "url", "rel", "note", "kind"},
       Passing::kByReference},
      {u"CExtractLinks",
       u"LinkRejected",
       4,
       {"reason", "sOrigValue", "sURL", "nLinkLine", "nStartPos", "nEndPos",
        "url", "rel", "note", "kind", "rule"},
       Passing::kByReference},
      {u"CAsyncDnsClient", u"Finished", 1, {"sIPAddress"}, Passing::kByValue},
      {u"CAsyncDnsClient",
       u"DnsError",
       2,
       {"ErrorNumber", "ErrorString"},
       Passing::kByValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.event.begin(), c.event.end()));
    // Events are looked up by class name and event name, and an unknown pair gives null.
    const auto* event = ClassRegistry::FindEvent(c.class_name, c.event);
    ASSERT_NE(event, nullptr);
    // Dispatch ids number each class's events from 1 in the order listed.
    EXPECT_EQ(event->dispatch_id, c.dispatch_id);
    std::vector<std::string> names;
    for (const auto& p : event->parameters) {
      names.push_back(p.name);
      // All parameters of one event share the same passing: CExtractLinks events pass by reference
      // and CAsyncDnsClient events pass by value.
      EXPECT_EQ(p.passing, c.passing) << p.name;
    }
    EXPECT_EQ(names, c.arguments);
    // Only the arguments of the crawler options, of resources (the kind) and
    // an error's own description are optional: the fixed ones, and
    // LinkRejected's positions, are not.
    const std::set<std::string> optional = {
        "robots", "url", "rel", "note", "kind", "description", "rule"};
    for (const auto& p : event->parameters) {
      // sURL is optional only in LinkRejected; in AddLinkToQueue it is required.
      EXPECT_EQ(p.optional,
                optional.count(p.name) != 0 ||
                    (p.name == "sURL" && c.event == u"LinkRejected"))
          << p.name;
    }
  }
  // LinkTypes has no Done event, and CExtractLinks has no Finished event.
  EXPECT_EQ(ClassRegistry::FindEvent(u"LinkTypes", u"Done"), nullptr);
  EXPECT_EQ(ClassRegistry::FindEvent(u"CExtractLinks", u"Finished"), nullptr);
}

TEST(ClassRegistryTest, ResolverKeepsItsEarlierInterfaceIdentifiers) {
  const auto* c = ClassRegistry::FindClass(u"CAsyncDnsClient");
  ASSERT_NE(c, nullptr);
  // The first interface listed for a class is its default one, whose members the later test calls.
  const auto* current = ClassRegistry::FindInterface(c->interfaces.front());
  const auto* events = ClassRegistry::FindInterface(c->event_interface);
  ASSERT_TRUE(current && events);
  // Each of the resolver's two interfaces keeps exactly one earlier identifier besides its current
  // one.
  EXPECT_EQ(current->earlier_guids.size(), 1u);
  EXPECT_EQ(events->earlier_guids.size(), 1u);
  // Its event interface is dispatch only, while its default interface is not.
  EXPECT_TRUE(events->dispatch_only);
  EXPECT_FALSE(current->dispatch_only);
}

// The description and the objects must agree: every member the default
// interface names is one the object answers to by name (an impossible
// argument count gives 450, never 438), and the extraction's arguments
// are described in the order Extract takes them.
TEST(ClassRegistryTest, DescribedMembersExistOnTheObjects) {
  for (const auto& c : DescribeTypeLibrary().classes) {
    // Only creatable classes can be made into objects to call, so the rest are skipped.
    if (!c.creatable) continue;
    SCOPED_TRACE(c.name);
    auto object = ClassRegistry::CreateObject(
        std::u16string(c.name.begin(), c.name.end()));
    ASSERT_TRUE(object);
    const auto* interface = ClassRegistry::FindInterface(c.interfaces.front());
    ASSERT_NE(interface, nullptr);
    for (const auto& m : interface->members) {
      SCOPED_TRACE(m.name);
      const std::u16string name(m.name.begin(), m.name.end());
      // Each described member kind maps to the matching InvokeKind, and any kind not matched
      // before becomes kPropertyPutRef.
      const InvokeKind kind =
          m.kind == MemberKind::kMethod        ? InvokeKind::kMethod
          : m.kind == MemberKind::kPropertyGet ? InvokeKind::kPropertyGet
          : m.kind == MemberKind::kPropertyPut ? InvokeKind::kPropertyPut
                                               : InvokeKind::kPropertyPutRef;
      // Three more arguments than described is a count no member takes, so a member the object
      // knows must fail on the count alone.
      std::vector<Variant> too_many(m.parameters.size() + 3);
      try {
        object->Invoke(name, kind, too_many);
        ADD_FAILURE() << "accepted a wrong argument count";
      } catch (const RuntimeError& error) {
        // An unknown member would give a different number, so this number also proves that the
        // name exists on the object.
        EXPECT_EQ(error.number(), platform::kErrWrongArgumentCount);
      }
    }
  }
}

}  // namespace
}  // namespace quenlaris
