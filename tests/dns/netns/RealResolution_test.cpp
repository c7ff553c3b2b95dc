// Lookups through the system resolver against the test DNS server that
// run_real_resolution.sh starts inside a network namespace of its own. Run
// outside that namespace (QUENLARIS_DNS_NETNS unset) every case skips, so the
// binary never queries a real network.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <quenlaris/dns/CAsyncDnsClient.h>
#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/MessageLoop.h>
#include "SilentServer.h"
#include "platform/SocketLibrary.h"
#include "testing/TestObjects.h"

namespace quenlaris {
namespace {

using platform::InvokeKind;
using platform::MakeRef;
using platform::Object;
using platform::Ref;
using platform::Variant;

// A sink that records events and notification calls as text, in order.
Ref<testing::RecordingSink> LoggingSink(std::vector<std::string>* log) {
  auto sink = MakeRef<testing::RecordingSink>();
  sink->log = [log](std::u16string_view name, std::span<Variant> args) {
    std::string line = platform::Utf16ToUtf8(name);
    for (const Variant& arg : args) {
      line += " " + (arg.IsString() ? platform::Utf16ToUtf8(arg.string())
                                    : std::to_string(arg.long_value()));
    }
    log->push_back(line);
  };
  return sink;
}

class RealResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QUENLARIS_DNS_NETNS") == nullptr) {
      GTEST_SKIP()
          << "runs only inside the test namespace (run_real_resolution.sh)";
    }
    client_->Events()->Connect(LoggingSink(&log_));
  }

  std::vector<std::string> log_;
  Ref<CAsyncDnsClient> client_ = MakeRef<CAsyncDnsClient>();
};

TEST_F(RealResolutionTest, LookupsGiveTheServersAnswer) {
  struct Case {
    const char16_t* name;
    const char* expected;  // the address, or the DnsError line
    const char* why;
  };
  const Case cases[] = {
      {u"one.test", "203.0.113.10", "one A record"},
      {u"ab.test", "203.0.113.21", "first of two, as the server ordered them"},
      {u"ba.test", "203.0.113.22", "the same two in the opposite order"},
      {u"alias.test", "203.0.113.10", "a CNAME gives its target's address"},
      {u"many.test", "203.0.111.0",
       "600 addresses: more than the first buffer holds"},
      {u" one.test ", "203.0.113.10", "spaces around the name are trimmed"},
      {u"localhost", "127.0.0.1", "the hosts file applies"},
      {u"v6only.test",
       "DnsError 11004 Valid name, no data record of requested type.",
       "only an AAAA record"},
      {u"missing.test", "DnsError 11001 Host not found.", "NXDOMAIN"},
      {u"down.servfail.test",
       "DnsError 11002 Host not found or server failed. Retry.", "SERVFAIL"},
      {u"   ", "DnsError 11003 Nonrecoverable error occurred.",
       "spaces only: the resolver refuses the empty name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    log_.clear();
    const std::string result =
        platform::Utf16ToUtf8(client_->LookupIPAddress(c.name));
    const std::string expected = c.expected;
    if (expected.starts_with("DnsError")) {
      EXPECT_EQ(result, "");
      EXPECT_EQ(log_, std::vector<std::string>{expected});
    } else {
      EXPECT_EQ(result, expected);
      EXPECT_EQ(log_, std::vector<std::string>{"Finished " + expected});
    }
  }
  // Every lookup stopped what it started: no start is left outstanding.
  EXPECT_EQ(platform::SystemSocketLibrary().Cleanup(),
            platform::kSockErrNotInitialised);
}

TEST_F(RealResolutionTest, DeferredKeyedLookupsReportEachInOrder) {
  // Each lookup reports when its own answer comes, so only the reports of
  // one lookup have an order to keep.
  std::vector<std::string> second_log;
  client_->NotificationObject(LoggingSink(&log_));
  auto second = MakeRef<CAsyncDnsClient>();
  second->NotificationObject(LoggingSink(&second_log));
  second->Events()->Connect(LoggingSink(&second_log));
  client_->StartKeyedLookup(u"ba.test", Variant(1));
  second->StartKeyedLookup(u"missing.test", Variant(2));
  EXPECT_TRUE(log_.empty());
  platform::MessageLoop::Current().RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"Finished 203.0.113.22 1",
                                            "Finished  1"}));
  EXPECT_EQ(second_log, (std::vector<std::string>{
                            "DnsError 11001 Host not found.", "Finished  2"}));
}

TEST_F(RealResolutionTest, DeferredLookupsToASilentServerWaitTogether) {
  // Each client its own object, as a crawler has them; all of them wait on
  // the thread's loop at once, and each ends with the timeout's report.
  testing::SilentServer silent;
  constexpr int kClients = 100;
  constexpr int32_t kTimeoutMs = 300;
  constexpr int32_t kTries = 2;
  std::vector<std::vector<std::string>> logs(kClients);
  std::vector<Ref<CAsyncDnsClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto client = MakeRef<CAsyncDnsClient>();
    auto recorder = LoggingSink(&logs[i]);
    client->Events()->Connect(recorder);
    client->NotificationObject(recorder);
    std::array<Variant, 1> value = {
        Variant(platform::Utf8ToUtf16(silent.Address()))};
    client->Invoke(u"Servers", InvokeKind::kPropertyPut, value);
    value[0] = Variant(kTimeoutMs);
    client->Invoke(u"Timeout", InvokeKind::kPropertyPut, value);
    value[0] = Variant(kTries);
    client->Invoke(u"Tries", InvokeKind::kPropertyPut, value);
    client->StartKeyedLookup(
        u"silent" + platform::Utf8ToUtf16(std::to_string(i)) + u".test",
        Variant(i));
    clients.push_back(client);
  }
  const auto started = std::chrono::steady_clock::now();
  platform::MessageLoop::Current().RunUntilIdle();
  const auto took = std::chrono::steady_clock::now() - started;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(logs[i], (std::vector<std::string>{
                           "DnsError 11002 Host not found or server failed. "
                           "Retry.",
                           "Finished  " + std::to_string(i)}));
  }
  const auto budget = std::chrono::milliseconds(kTimeoutMs * kTries);
  EXPECT_GE(took, budget);
  EXPECT_LT(took, 5 * budget) << "one after the other would take 100 budgets";
}

}  // namespace
}  // namespace quenlaris
