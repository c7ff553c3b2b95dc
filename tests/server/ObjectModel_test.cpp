// The classes as a host sees them by name and through `describe`: which
// members each interface carries, what by-name calls reach, and how event
// arguments travel to several sinks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/Collection.h>
#include <quenlaris/platform/EventSource.h>
#include <quenlaris/platform/MessageLoop.h>
#include <quenlaris/platform/RuntimeError.h>
#include <quenlaris/registry/ClassRegistry.h>
#include "server/ObjectTable.h"
#include "server/TypeLibraryJson.h"
#include "testing/TestObjects.h"

namespace quenlaris::server {
namespace {

using platform::Collection;
using platform::MakeRef;
using platform::MessageLoop;
using platform::Object;
using platform::Ref;
using platform::RuntimeError;
using platform::Variant;
using platform::VariantType;
using testing::RecordingSink;

// A collection holding one link type made by name: a:href.
Ref<Collection> AnchorLinkTypes() {
  auto link_types = MakeRef<Collection>();
  Ref<Object> pair = ClassRegistry::CreateObject(u"LinkTypes");
  pair->PutProperty(u"sTag", Variant(u"a"));
  pair->PutProperty(u"sAttribute", Variant(u"href"));
  link_types->Add(Variant(pair));
  return link_types;
}

std::vector<std::string> Names(const OrderedJson& members) {
  std::vector<std::string> names;
  for (const auto& m : members)
    names.push_back(m.at("name").get<std::string>());
  return names;
}

TEST(ObjectModelTest, DescribeKeepsPageCodePageBesideTheDefaultInterface) {
  const OrderedJson library = DescribeTypeLibraryTree();
  const OrderedJson* extract_interface = nullptr;
  for (const auto& i : library.at("interfaces")) {
    if (i.at("name") == "_CExtractLinks") extract_interface = &i;
  }
  ASSERT_NE(extract_interface, nullptr);
  EXPECT_EQ(Names(extract_interface->at("members")),
            std::vector<std::string>{"Extract"});

  std::vector<std::string> settings;
  for (const auto& c : library.at("classes")) {
    if (c.at("name") == "CExtractLinks") {
      EXPECT_EQ(c.at("defaultInterface"), "_CExtractLinks");
      settings = Names(c.at("settings"));
      // PageCodePage 2, the crawler options 3 to 8, Resources 9, SiteRule
      // 10.
      constexpr int kFirst = 2;
      for (size_t k = 0; k < c.at("settings").size(); ++k) {
        EXPECT_EQ(c.at("settings")[k].at("dispid"),
                  kFirst + static_cast<int>(k / 2))
            << c.at("settings")[k].at("name");
      }
    } else if (c.at("name") == "CAsyncDnsClient") {
      // The resolver settings, Timeout 5 to Resolver 10, each read and
      // written.
      EXPECT_EQ(Names(c.at("settings")),
                (std::vector<std::string>{
                    "Timeout", "Timeout", "Tries", "Tries", "Servers",
                    "Servers", "Cache", "Cache", "CacheSize", "CacheSize",
                    "Resolver", "Resolver"}));
      for (size_t k = 0; k < c.at("settings").size(); ++k) {
        EXPECT_EQ(c.at("settings")[k].at("dispid"),
                  5 + static_cast<int>(k / 2));
      }
    } else {
      EXPECT_TRUE(c.at("settings").empty()) << c.at("name");
    }
  }
  // Then the crawler options, Resources and SiteRule, each read and
  // written.
  EXPECT_EQ(settings, (std::vector<std::string>{
                          "PageCodePage", "PageCodePage", "Explain", "Explain",
                          "Normalize", "Normalize", "Unique", "Unique",
                          "DocumentOrder", "DocumentOrder", "ReportRel",
                          "ReportRel", "SkipNofollow", "SkipNofollow",
                          "Resources", "Resources", "SiteRule", "SiteRule"}));
  // The default interfaces do not carry Runnable's Start either.
  for (const auto& i : library.at("interfaces")) {
    for (const auto& name :
         Names(i.contains("members") ? i.at("members") : i.at("events"))) {
      EXPECT_NE(name, "Start") << i.at("name");
    }
  }
}

int NumberOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const RuntimeError& error) {
    return error.number();
  }
  return 0;
}

// Start belongs to Runnable: by name it is unknown on both classes, while
// the deferred start queue still runs the work it was given.
TEST(ObjectModelTest, StartByNameIsUnknownYetQueuedWorkStillRuns) {
  const std::string page =
      (std::filesystem::temp_directory_path() / "object_model_page.html")
          .string();
  std::ofstream(page) << "<a href=\"b.html\">";
  Ref<Object> extractor = ClassRegistry::CreateObject(u"CExtractLinks");
  Ref<Object> resolver = ClassRegistry::CreateObject(u"CAsyncDnsClient");
  auto extract_sink = MakeRef<RecordingSink>();
  auto lookup_sink = MakeRef<RecordingSink>();
  extractor->Events()->Connect(extract_sink);
  resolver->Events()->Connect(lookup_sink);

  EXPECT_EQ(NumberOf([&] { extractor->CallMethod(u"Start", {}); }), 438);
  EXPECT_EQ(NumberOf([&] { resolver->CallMethod(u"start", {}); }), 438);
  EXPECT_TRUE(extract_sink->calls.empty());
  EXPECT_EQ(extractor->GetProperty(u"PageCodePage").long_value(), 1252);

  Ref<Collection> link_types = AnchorLinkTypes();
  std::vector<Variant> args = {Variant(platform::Utf8ToUtf16(page)),
                               Variant(u"http://example.test/a.html"),
                               Variant(Ref<Object>(link_types)),
                               Variant::Boolean(0),
                               Variant::Boolean(0),
                               Variant::Boolean(0),
                               Variant(1),
                               Variant(0),
                               Variant(u"example.test"),
                               Variant(u"example.test"),
                               Variant::Boolean(0),
                               Variant::Boolean(0),
                               Variant::Boolean(0)};
  extractor->CallMethod(u"Extract", args);
  std::vector<Variant> name = {Variant(u"")};
  resolver->CallMethod(u"StartLookup", name);
  MessageLoop::Current().RunUntilIdle();

  ASSERT_EQ(extract_sink->calls.size(), 2u);
  EXPECT_EQ(extract_sink->calls[0].name, u"AddLinkToQueue");
  EXPECT_EQ(extract_sink->calls[1].name, u"Done");
  ASSERT_EQ(lookup_sink->calls.size(), 1u);
  EXPECT_EQ(lookup_sink->calls[0].name, u"DnsError");
  std::remove(page.c_str());
}

// A resolver's sinks each get their own copy of Finished's and DnsError's
// arguments; an extractor's sinks share theirs, as by-reference arguments.
TEST(ObjectModelTest, EachSinkOfAResolverGetsItsOwnArguments) {
  struct Case {
    const char* name;
    const char16_t* lookup;
    size_t argument_count;
  } cases[] = {{"DnsError", u"", 2}, {"Finished", u"10.0.0.1", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<Object> resolver = ClassRegistry::CreateObject(u"CAsyncDnsClient");
    auto first = MakeRef<RecordingSink>();
    auto second = MakeRef<RecordingSink>();
    first->reaction = [](std::u16string_view, std::span<Variant> args) {
      for (Variant& arg : args) arg = Variant(u"CHANGED");
    };
    resolver->Events()->Connect(first);
    resolver->Events()->Connect(second);
    std::vector<Variant> name = {Variant(std::u16string(c.lookup))};
    resolver->CallMethod(u"LookupIPAddress", name);
    ASSERT_EQ(second->calls.size(), 1u);
    ASSERT_EQ(second->calls[0].args.size(), c.argument_count);
    if (c.argument_count == 2) {
      EXPECT_EQ(second->calls[0].args[0].type(), VariantType::kLong);
      EXPECT_EQ(second->calls[0].args[1].string(),
                u"No domain name specified.");
    } else {
      EXPECT_EQ(second->calls[0].args[0].string(), u"10.0.0.1");
    }
  }
}

// A flag of Extract is a Boolean whichever way the host passes it: by name
// through the registry's object, or over serve as the JSON value the object
// table converts (true, 1, -1 and any other non-zero number are True). The
// FTP rule, which compares with True, shows it.
TEST(ObjectModelTest, BooleanParametersTakeAnyNonZeroValueAsTrue) {
  const std::string page =
      (std::filesystem::temp_directory_path() / "object_model_flags.html")
          .string();
  std::ofstream(page) << "<a href=\"ftp://example.test/f.zip\">";
  struct Case {
    const char* json;
    bool queued;
  } cases[] = {{"true", true},   {"1", true},     {"-1", true},
               {"65536", true},  {"0.5", true},   {"\"1\"", true},
               {"false", false}, {"0", false},    {"null", false},
               {"0.0", false},   {"\"0\"", false}};
  ObjectTable table(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Ref<Object> extractor = ClassRegistry::CreateObject(u"CExtractLinks");
    auto sink = MakeRef<RecordingSink>();
    extractor->Events()->Connect(sink);
    Ref<Collection> link_types = AnchorLinkTypes();
    std::vector<Variant> args = {Variant(platform::Utf8ToUtf16(page)),
                                 Variant(u"http://example.test/a.html"),
                                 Variant(Ref<Object>(link_types)),
                                 Variant::Boolean(0),
                                 Variant::Boolean(0),
                                 table.ToVariant(Json::parse(c.json)),
                                 Variant(1),
                                 Variant(0),
                                 Variant(u"example.test"),
                                 Variant(u"example.test"),
                                 Variant::Boolean(0),
                                 Variant::Boolean(0),
                                 Variant::Boolean(0)};
    extractor->CallMethod(u"Extract", args);
    MessageLoop::Current().RunUntilIdle();
    ASSERT_FALSE(sink->calls.empty());
    EXPECT_EQ(sink->calls.front().name, c.queued ? u"AddLinkToQueue" : u"Done");
    // Sent back to the host, a Boolean is true or false.
    std::string out;
    table.AppendValue(out, Variant::Boolean(args[5].ToBoolean()), false);
    EXPECT_EQ(out, c.queued ? "true" : "false");
  }
  std::remove(page.c_str());
}

}  // namespace
}  // namespace quenlaris::server
