// Names the resolver answers without asking any server: the same outcome,
// number and text whether the lookup is waited for or called back, and the
// callback always from the loop, never inside Lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <quenlaris/dns/Resolver.h>
#include <quenlaris/platform/MessageLoop.h>

namespace quenlaris::dns {
namespace {

using namespace std::string_literals;

struct Case {
  std::string name;
  LookupOutcome outcome;
  std::string address;
  int32_t number;
  const char* text;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"", LookupOutcome::kEmptyName, "", -21001, "No domain name specified."},
      {"10.0.0.1", LookupOutcome::kLiteral, "10.0.0.1", 0, ""},
      // Returned unchanged, spaces and all; any dotted number is a literal.
      {" 10.0.0.1 ", LookupOutcome::kLiteral, " 10.0.0.1 ", 0, ""},
      {"1.2.3.4.5", LookupOutcome::kLiteral, "1.2.3.4.5", 0, ""},
      {"   ", LookupOutcome::kBadName, "", 11003,
       "Nonrecoverable error occurred."},
      {std::string(1100, 'a') + ".test", LookupOutcome::kBadName, "", 11001,
       "Host not found."},
      {"evil\0.example"s, LookupOutcome::kBadName, "", 11001,
       "Host not found."},
  };
  return cases;
}

void Expect(const LookupResult& got, const Case& want) {
  EXPECT_EQ(OutcomeName(got.outcome), OutcomeName(want.outcome));
  EXPECT_EQ(got.address, want.address);
  EXPECT_EQ(got.error_number, want.number);
  EXPECT_EQ(got.error_text, want.text);
  EXPECT_FALSE(got.from_cache);
}

TEST(ResolverNamesTest, AnsweredWithoutAQueryAlikeInBothForms) {
  platform::MessageLoop& loop = platform::MessageLoop::Current();
  for (ResolverKind kind : {ResolverKind::kAres, ResolverKind::kSystem}) {
    ResolverSettings settings;
    settings.kind = kind;
    // Nothing listens there: a query sent by mistake would fail the case.
    settings.servers = {"127.0.0.1:9"};
    Resolver resolver(settings);
    std::vector<LookupResult> called;
    for (const Case& c : Cases()) {
      resolver.Lookup(c.name,
                      [&](const LookupResult& r) { called.push_back(r); });
    }
    EXPECT_TRUE(called.empty());
    EXPECT_EQ(resolver.InFlight(), Cases().size());
    EXPECT_EQ(loop.InFlight(), Cases().size());
    loop.RunUntilIdle();
    EXPECT_EQ(resolver.InFlight(), 0u);
    EXPECT_EQ(loop.InFlight(), 0u);
    ASSERT_EQ(called.size(), Cases().size());
    for (size_t i = 0; i < Cases().size(); ++i) {
      SCOPED_TRACE(Cases()[i].name.substr(0, 20));
      Expect(called[i], Cases()[i]);
      Expect(resolver.LookupNow(Cases()[i].name), Cases()[i]);
    }
    EXPECT_EQ(resolver.QueriesSent(), 0u);
  }
}

TEST(ResolverNamesTest, DestroyedWithLookupsOutEndsTheirWork) {
  platform::MessageLoop& loop = platform::MessageLoop::Current();
  bool called = false;
  {
    Resolver resolver;
    resolver.Lookup("10.0.0.1", [&](const LookupResult&) { called = true; });
    EXPECT_EQ(loop.InFlight(), 1u);
  }
  // The lookup ended with its resolver: the loop does not wait for it, and
  // its callback never runs.
  EXPECT_EQ(loop.InFlight(), 0u);
  loop.RunUntilIdle();
  EXPECT_FALSE(called);
}

TEST(ResolverNamesTest, ALookupEndsWhileAnotherCallbackWaitsInTheLoop) {
  // A host that waits, inside one lookup's report, for another lookup's
  // report (a nested run of the loop, as the server does while it waits
  // for the host) gets it there.
  platform::MessageLoop& loop = platform::MessageLoop::Current();
  Resolver resolver;
  bool inner_done = false;
  bool waited = false;
  resolver.Lookup("10.0.0.1", [&](const LookupResult&) {
    resolver.Lookup("10.0.0.2",
                    [&](const LookupResult&) { inner_done = true; });
    // Bounded: a timer wakes the wait should the report never come.
    bool gave_up = false;
    const uint32_t timer =
        loop.SetTimer(2000, [&](uint32_t) { gave_up = true; });
    loop.RunUntil([&] { return inner_done || gave_up; });
    loop.KillTimer(timer);
    waited = true;
  });
  loop.RunUntilIdle();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(inner_done);
}

}  // namespace
}  // namespace quenlaris::dns
