// The non-blocking resolver against the test DNS server that
// run_real_resolution.sh starts inside a network namespace of its own, and
// against a silent server of the test's own (a UDP socket nobody reads).
// Outside that namespace (QUENLARIS_DNS_NETNS unset) every case skips.
#include <quenlaris/dns/Resolver.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <quenlaris/platform/MessageLoop.h>
#include "SilentServer.h"

namespace quenlaris::dns {
namespace {

using platform::MessageLoop;
using std::chrono::milliseconds;

struct Expected {
  const char* name;
  LookupOutcome outcome;
  const char* address;  // or the error number and text
  int32_t number;
  const char* text;
};

const Expected kCases[] = {
    {"one.test", LookupOutcome::kAddress, "203.0.113.10", 0, ""},
    {"ab.test", LookupOutcome::kAddress, "203.0.113.21", 0, ""},
    {"ba.test", LookupOutcome::kAddress, "203.0.113.22", 0, ""},
    {"alias.test", LookupOutcome::kAddress, "203.0.113.10", 0, ""},
    // 600 addresses: the UDP answer is truncated and asked again over TCP.
    {"many.test", LookupOutcome::kAddress, "203.0.111.0", 0, ""},
    {" one.test ", LookupOutcome::kAddress, "203.0.113.10", 0, ""},
    {"localhost", LookupOutcome::kAddress, "127.0.0.1", 0, ""},
    {"10.0.0.1", LookupOutcome::kLiteral, "10.0.0.1", 0, ""},
    {"", LookupOutcome::kEmptyName, "", -21001, "No domain name specified."},
    {"missing.test", LookupOutcome::kNotFound, "", 11001, "Host not found."},
    {"v6only.test", LookupOutcome::kNoData, "", 11004,
     "Valid name, no data record of requested type."},
    {"down.servfail.test", LookupOutcome::kServerFailure, "", 11002,
     "Host not found or server failed. Retry."},
    {"   ", LookupOutcome::kBadName, "", 11003,
     "Nonrecoverable error occurred."},
};

void ExpectResult(const LookupResult& got, const Expected& want) {
  SCOPED_TRACE(std::string("name \"") + want.name + "\"");
  EXPECT_EQ(OutcomeName(got.outcome), OutcomeName(want.outcome));
  EXPECT_EQ(got.address, want.address);
  EXPECT_EQ(got.error_number, want.number);
  EXPECT_EQ(got.error_text, want.text);
}

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QUENLARIS_DNS_NETNS") == nullptr) {
      GTEST_SKIP()
          << "runs only inside the test namespace (run_real_resolution.sh)";
    }
  }

  // Queries for `name` the test DNS server has logged: waits (at most 2 s)
  // for `expected` of them to appear, then a moment more for any extra.
  static int LoggedQueries(const std::string& name, int expected) {
    const char* log = std::getenv("QUENLARIS_DNS_LOG");
    if (log == nullptr) return -1;
    const std::string needle = "query[A] " + name + " ";
    auto count = [&] {
      int n = 0;
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) ++n;
      }
      return n;
    };
    for (int attempt = 0; attempt < 40 && count() < expected; ++attempt) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    std::this_thread::sleep_for(milliseconds(100));
    return count();
  }
};

TEST_F(ResolverTest, AnswersAndFailuresAtOnceAndWaitedFor) {
  ResolverSettings settings;
  settings.cache = false;
  Resolver resolver(settings);
  // All out together on one thread, each answered on its own.
  std::map<std::string, LookupResult> results;
  for (const Expected& c : kCases) {
    resolver.Lookup(c.name, [&results, name = std::string(c.name)](
                                const LookupResult& r) { results[name] = r; });
  }
  EXPECT_TRUE(results.empty()) << "no callback runs inside Lookup";
  EXPECT_EQ(resolver.InFlight(), std::size(kCases));
  MessageLoop::Current().RunUntilIdle();
  EXPECT_EQ(resolver.InFlight(), 0u);
  ASSERT_EQ(results.size(), std::size(kCases));
  for (const Expected& c : kCases) ExpectResult(results[c.name], c);

  // The waited-for form gives the same, without running the loop.
  bool loop_ran = false;
  MessageLoop::Current().Post([&] { loop_ran = true; });
  for (const Expected& c : kCases) ExpectResult(resolver.LookupNow(c.name), c);
  EXPECT_FALSE(loop_ran);
  MessageLoop::Current().RunUntilIdle();
}

TEST_F(ResolverTest, HundredsInFlightOnOneThread) {
  ResolverSettings settings;
  settings.cache = false;
  Resolver resolver(settings);
  constexpr int kLookups = 500;
  int answered = 0;
  int not_found = 0;
  for (int i = 0; i < kLookups; ++i) {
    const std::string name =
        i % 2 == 0 ? "one.test" : "n" + std::to_string(i) + ".test";
    resolver.Lookup(name, [&, i](const LookupResult& r) {
      ++answered;
      if (i % 2 == 0) {
        EXPECT_EQ(r.address, "203.0.113.10");
      } else if (r.outcome == LookupOutcome::kNotFound) {
        ++not_found;
      }
    });
  }
  EXPECT_EQ(resolver.InFlight(), static_cast<size_t>(kLookups));
  MessageLoop& loop = MessageLoop::Current();
  loop.RunUntil([&] { return answered == kLookups; });
  // Nothing is left armed once every answer is in: a stale timeout would
  // hold RunUntilIdle until it fired.
  EXPECT_EQ(loop.PendingTimers(), 0u);
  loop.RunUntilIdle();
  EXPECT_EQ(answered, kLookups);
  EXPECT_EQ(not_found, kLookups / 2);
  EXPECT_EQ(MessageLoop::Current().InFlight(), 0u);
}

TEST_F(ResolverTest, SilentServerEndsInTimeoutTimesTriesForAllAtOnce) {
  testing::SilentServer silent;
  ResolverSettings settings;
  settings.servers = {silent.Address()};
  settings.timeout_ms = 300;
  settings.tries = 2;
  Resolver resolver(settings);
  const auto budget = milliseconds(settings.timeout_ms * settings.tries);

  // One lookup: a timeout, not "does not exist", after the whole budget.
  const LookupResult one = resolver.LookupNow("nobody.test");
  EXPECT_EQ(one.outcome, LookupOutcome::kTimeout);
  EXPECT_EQ(one.error_number, 11002);
  EXPECT_EQ(one.error_text, "Host not found or server failed. Retry.");
  EXPECT_GE(one.elapsed, budget);

  // A hundred: they wait together, not one after the other (that would
  // take a hundred budgets).
  constexpr int kLookups = 100;
  std::vector<LookupResult> results;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kLookups; ++i) {
    resolver.Lookup("silent" + std::to_string(i) + ".test",
                    [&](const LookupResult& r) { results.push_back(r); });
  }
  MessageLoop::Current().RunUntilIdle();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(results.size(), static_cast<size_t>(kLookups));
  for (const LookupResult& r : results) {
    EXPECT_EQ(r.outcome, LookupOutcome::kTimeout);
    EXPECT_GE(r.elapsed, budget);
  }
  EXPECT_LT(took, 5 * budget);
}

TEST_F(ResolverTest, FailingFirstServerIsPassedForTheNext) {
  // The test responders answer SERVFAIL (5300) and REFUSED (5301) to
  // everything; dnsmasq on 53 knows the name.
  for (const char* first : {"127.0.0.1:5300", "127.0.0.1:5301"}) {
    SCOPED_TRACE(first);
    ResolverSettings settings;
    settings.servers = {first, "127.0.0.1:53"};
    settings.cache = false;
    Resolver resolver(settings);
    const LookupResult r = resolver.LookupNow("one.test");
    EXPECT_EQ(r.outcome, LookupOutcome::kAddress) << r.error_text;
    EXPECT_EQ(r.address, "203.0.113.10");
  }
}

TEST_F(ResolverTest, CacheAnswersWithoutAQueryAndOneQueryServesABurst) {
  if (std::getenv("QUENLARIS_DNS_LOG") == nullptr) {
    GTEST_SKIP() << "needs the test DNS server's query log";
  }
  Resolver resolver;  // the cache is on by default
  MessageLoop& loop = MessageLoop::Current();

  // A name asked twice, one after the other: the second comes from the
  // cache (the record's TTL is 300 s) and sends nothing.
  std::vector<LookupResult> results;
  auto keep = [&](const LookupResult& r) { results.push_back(r); };
  resolver.Lookup("cached.test", keep);
  loop.RunUntilIdle();
  resolver.Lookup("cached.test", keep);
  loop.RunUntilIdle();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].from_cache);
  EXPECT_TRUE(results[1].from_cache);
  EXPECT_EQ(results[1].address, "203.0.113.30");
  EXPECT_EQ(LoggedQueries("cached.test", 1), 1);

  // "Does not exist" is kept too, for a short while.
  EXPECT_FALSE(resolver.LookupNow("gone.test").from_cache);
  const LookupResult again = resolver.LookupNow("gone.test");
  EXPECT_TRUE(again.from_cache);
  EXPECT_EQ(again.error_number, 11001);
  EXPECT_EQ(LoggedQueries("gone.test", 1), 1);

  // A hundred requests for a name at once: one query, a hundred answers.
  const uint64_t sent = resolver.QueriesSent();
  results.clear();
  for (int i = 0; i < 100; ++i) resolver.Lookup("burst.test", keep);
  loop.RunUntilIdle();
  ASSERT_EQ(results.size(), 100u);
  for (const LookupResult& r : results) EXPECT_EQ(r.address, "203.0.113.31");
  EXPECT_EQ(resolver.QueriesSent(), sent + 1);
  EXPECT_EQ(LoggedQueries("burst.test", 1), 1);

  // With the cache off every lookup asks again.
  ResolverSettings uncached;
  uncached.cache = false;
  Resolver fresh(uncached);
  EXPECT_FALSE(fresh.LookupNow("fresh.test").from_cache);
  EXPECT_FALSE(fresh.LookupNow("fresh.test").from_cache);
  EXPECT_EQ(LoggedQueries("fresh.test", 2), 2);
}

TEST_F(ResolverTest, CacheKeepsOnlyTheMostRecentlyUsedAnswers) {
  ResolverSettings settings;
  settings.cache_size = 2;
  Resolver resolver(settings);
  EXPECT_FALSE(resolver.LookupNow("lru1.test").from_cache);
  EXPECT_FALSE(resolver.LookupNow("lru2.test").from_cache);
  EXPECT_TRUE(resolver.LookupNow("lru1.test").from_cache);   // now most recent
  EXPECT_FALSE(resolver.LookupNow("lru3.test").from_cache);  // lru2 goes
  EXPECT_TRUE(resolver.LookupNow("lru1.test").from_cache);
  EXPECT_FALSE(resolver.LookupNow("lru2.test").from_cache);
}

}  // namespace
}  // namespace quenlaris::dns
