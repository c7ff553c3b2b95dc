/*
 * Tests the asynchronous DNS client against a fake socket library. A direct LookupIPAddress call
 * returns the first address and reports at once, while StartLookup and StartKeyedLookup queue work
 * that runs only when the message loop ticks. The fixture installs the fake, connects a logging
 * event sink and keeps a second logging sink ready as notification object, so one shared log
 * records the order of events and notification calls. Cases cover start and resolution error
 * numbers and texts, unusable records, name handling, address literals, routing by object and key,
 * failing host callbacks and calls by member name.
 */
#include <quenlaris/dns/CAsyncDnsClient.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <quenlaris/dns/IDnsNotify.h>
#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/MessageLoop.h>
#include "FakeSocketLibrary.h"
#include "testing/TestObjects.h"

namespace quenlaris {
namespace {

using platform::InvokeKind;
using platform::MakeRef;
using platform::MessageLoop;
using platform::Object;
using platform::Ref;
using platform::RuntimeError;
using platform::ScopedSocketLibrary;
using platform::Variant;
using testing::FakeSocketLibrary;
using testing::RecordingSink;

// Made only by MakeRef, ended only by Release (see platform::Object).
static_assert(!std::is_default_constructible_v<CAsyncDnsClient>);
static_assert(!std::is_destructible_v<CAsyncDnsClient>);
// IDnsNotify follows the same rules, so the test that uses it as a notification object creates it
// with MakeRef.
static_assert(!std::is_default_constructible_v<IDnsNotify>);
static_assert(!std::is_destructible_v<IDnsNotify>);

// Gives the text a Variant takes inside a log entry. A string shows as UTF-8, so an empty address
// leaves nothing before the comma, as in "notify:Finished(,7)"; a long shows as its decimal
// digits.
std::string Show(const Variant& v) {
  if (v.IsEmpty()) return "Empty";
  if (v.IsMissing()) return "Missing";
  if (v.IsString()) return platform::Utf16ToUtf8(v.string());
  if (v.type() == platform::VariantType::kLong)
    return std::to_string(v.long_value());
  if (v.IsObject()) return "object";
  return "?";
}

using Log = std::vector<std::string>;

// A sink that logs every call it receives, as "Name(arg,arg)" after `label`,
// into a log shared with the other sinks of a test, so the order across
// event sink and notification object shows. Its reaction runs after logging.
Ref<RecordingSink> LoggingSink(std::string label, Log* log) {
  auto sink = MakeRef<RecordingSink>();
  // The label is moved into the lambda, but the log is held by raw pointer, so it must outlive
  // every call. The fixture declares log_ before both sinks, so it is destroyed after them.
  sink->log = [label = std::move(label), log](std::u16string_view name,
                                              std::span<Variant> args) {
    std::string line = label + platform::Utf16ToUtf8(name) + "(";
    for (size_t i = 0; i < args.size(); ++i) {
      // Arguments are joined by commas with no spaces, which keeps the expected lines in the tests
      // exact.
      line += (i ? "," : "") + Show(args[i]);
    }
    log->push_back(line + ")");
  };
  return sink;
}

// A client on the fake socket library, with an event sink connected and a
// notification object at hand. Events log as "Finished(..)"/"DnsError(..)",
// notification calls as "notify:Finished(..)".
class DnsClientTest : public ::testing::Test {
 protected:
  DnsClientTest() {
    fake_.hosts["one.test"] = FakeSocketLibrary::Record({{203, 0, 113, 10}});
    // The first listed address, .21, is larger than the second, so a result of .21 shows that the
    // client takes the first address, not the smallest.
    fake_.hosts["two.test"] =
        FakeSocketLibrary::Record({{203, 0, 113, 21}, {203, 0, 113, 20}});
    // Only the event sink is connected here; the notification object stays unset until a test
    // calls UseNotification.
    client_->Events()->Connect(sink_);
  }
  void TearDown() override {
    // Drains queued lookups first, so deferred work has started and stopped the library before the
    // balance check.
    MessageLoop::Current().RunUntilIdle();
    // The start-failure handler is static, so a handler one test sets would otherwise remain for
    // the next test.
    MStartAsync::SetStartFailureHandler(nullptr);
    EXPECT_EQ(fake_.starts, fake_.stops) << "every start is matched by a stop";
  }
  void UseNotification() { client_->NotificationObject(notify_); }
  void Tick() { MessageLoop::Current().RunUntilIdle(); }

  FakeSocketLibrary fake_;
  // Declared after fake_ and before client_, so the fake is installed before the client exists.
  // Members are destroyed in reverse order, so the fake is uninstalled before it is destroyed.
  ScopedSocketLibrary scope_{fake_};
  Log log_;
  Ref<CAsyncDnsClient> client_ = MakeRef<CAsyncDnsClient>();
  Ref<RecordingSink> sink_ = LoggingSink("", &log_);
  Ref<RecordingSink> notify_ = LoggingSink("notify:", &log_);
};

TEST_F(DnsClientTest, ResolutionFailuresReportTheirNumberAndText) {
  struct Case {
    int32_t code;
    const char* text;
    const char* why;
  };
  // Codes 10036 and 10014 also appear among the start failures with other texts, so the text
  // depends on the step that failed. Any code outside these rows keeps its own number.
  const Case cases[] = {
      {10093, "WSA is not initialised.", "library not started"},
      {10050, "The network subsystem has failed.", "network down"},
      {11001, "Host not found.", "NXDOMAIN"},
      {11002, "Host not found or server failed. Retry.", "SERVFAIL"},
      {11003, "Nonrecoverable error occurred.", "FORMERR"},
      {11004, "Valid name, no data record of requested type.", "no A record"},
      {10036,
       "A blocking Windows Sockets 1.1 call is in progress, or the service "
       "provider is still processing a callback function.",
       "in progress: the resolution text, not the start text"},
      {10014,
       "The name parameter is not a valid part of the user address space.",
       "fault: the resolution text, not the start text"},
      {10004,
       "A blocking Windows Socket 1.1 call was canceled through "
       "WSACancelBlockingCall.",
       "interrupted"},
      {34, "Unkown error.", "another code keeps its number"},
      {11000, "Unkown error.", "next to the table is still outside it"},
      {-5, "Unkown error.", "negative codes too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    log_.clear();
    // Used only for names missing from the fake's hosts table, so nowhere.test always fails with
    // this code.
    fake_.lookup_error = c.code;
    EXPECT_EQ(client_->LookupIPAddress(u"nowhere.test"), u"");
    EXPECT_EQ(log_,
              Log{"DnsError(" + std::to_string(c.code) + "," + c.text + ")"});
  }
  // Twelve cases give twelve starts and twelve stops: a failed resolution still stops the library.
  EXPECT_EQ(fake_.starts, 12);
  EXPECT_EQ(fake_.stops, 12);
}

TEST_F(DnsClientTest, StartFailuresReportTheirStartTextAndNeverStop) {
  struct Case {
    int32_t code;
    const char* text;  // null: nothing reported
    const char* why;
  };
  // Only these start codes are reported. 10093, which has a text as a resolution failure, gives no
  // report when Startup returns it.
  const Case cases[] = {
      {10091,
       "The underlying network subsystem is not ready for network "
       "communication.",
       "not ready"},
      {10092,
       "The version of Windows Sockets support requested is not provided by "
       "this particular Windows Sockets implementation.",
       "version"},
      {10036, "A blocking Windows Sockets 1.1 operation is in progress.",
       "in progress: the start text"},
      {10067,
       "Limit on the number of tasks supported by the Windows Sockets "
       "implementation has been reached.",
       "process limit"},
      {10014, "The lpWSAData is not a valid pointer.", "fault: the start text"},
      {10093, nullptr, "a code outside the start rows is not reported"},
      {1, nullptr, "neither is any other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    log_.clear();
    // A nonzero result is not counted as a start by the fake, so the client must not stop the
    // library after it.
    fake_.startup_result = c.code;
    EXPECT_EQ(client_->LookupIPAddress(u"one.test"), u"");
    Log expected;
    if (c.text)
      expected.push_back("DnsError(" + std::to_string(c.code) + "," + c.text +
                         ")");
    EXPECT_EQ(log_, expected);
  }
  EXPECT_TRUE(fake_.queries.empty());
  EXPECT_EQ(fake_.stops, 0);
  EXPECT_EQ(fake_.requested_version, 0x0101);
}

TEST_F(DnsClientTest, StartThatRaisesReportsTheFailureItself) {
  // Startup throws instead of returning a code; the client reports the error's own number and
  // message as one DnsError.
  fake_.startup_failure = RuntimeError(53, "library missing");
  EXPECT_EQ(client_->LookupIPAddress(u"one.test"), u"");
  EXPECT_EQ(log_, Log{"DnsError(53,library missing)"});
  EXPECT_EQ(fake_.stops, 0);
}

TEST_F(DnsClientTest, UnusableRecordsAreReported) {
  struct Case {
    std::function<void(platform::HostEntry&)> spoil;
    const char* report;
  };
  // Each case spoils one field of a well-formed record: a wrong address type, a 16-byte length, no
  // addresses, or a first address cut to 2 bytes.
  const Case cases[] = {
      {[](auto& e) { e.address_type = 23; },
       "DnsError(-21002,Host.AddressType is not valid.)"},
      {[](auto& e) { e.address_length = 16; },
       "DnsError(-21003,Host.Length is not valid.)"},
      {[](auto& e) { e.addresses.clear(); },
       "DnsError(-21004,Null value returned.)"},
      {[](auto& e) { e.addresses[0].resize(2); },
       "DnsError(-21004,Null value returned.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    log_.clear();
    // A fresh well-formed record is made for each case, so each spoil is tested alone.
    platform::HostEntry entry = FakeSocketLibrary::Record({{1, 2, 3, 4}});
    c.spoil(entry);
    fake_.hosts["spoilt.test"] = entry;
    EXPECT_EQ(client_->LookupIPAddress(u"spoilt.test"), u"");
    EXPECT_EQ(log_, Log{c.report});
  }
  log_.clear();
  // An empty address text from the conversion counts as no value and gets the same report as a
  // missing address.
  fake_.address_text = "";
  EXPECT_EQ(client_->LookupIPAddress(u"one.test"), u"");
  EXPECT_EQ(log_, Log{"DnsError(-21004,Null value returned.)"});
  // Four spoilt records and one empty text make five lookups; each one started and stopped the
  // library.
  EXPECT_EQ(fake_.stops, 5);
}

TEST_F(DnsClientTest, SuccessGivesTheFirstAddressAsOneEvent) {
  EXPECT_EQ(client_->LookupIPAddress(u"two.test"), u"203.0.113.21");
  EXPECT_EQ(log_, Log{"Finished(203.0.113.21)"});
  EXPECT_EQ(fake_.starts, 1);
  EXPECT_EQ(fake_.stops, 1);
}

TEST_F(DnsClientTest, NameIsTrimmedOfSpacesAndSentAsUtf8) {
  client_->LookupIPAddress(u"  h\u00f6st.test  ");
  // The leading tab stays, and so does the non-ASCII letter, which reaches the resolver as the two
  // UTF-8 bytes C3 B6.
  client_->LookupIPAddress(u"\tone.test");  // only spaces are trimmed
  EXPECT_EQ(fake_.queries,
            (std::vector<std::string>{"h\xc3\xb6st.test", "\tone.test"}));
}

TEST_F(DnsClientTest, EmptyNameIsReportedWithoutStarting) {
  // The emptiness check runs before the library starts, so no start is counted.
  EXPECT_EQ(client_->LookupIPAddress(u""), u"");
  EXPECT_EQ(log_, Log{"DnsError(-21001,No domain name specified.)"});
  EXPECT_EQ(fake_.starts, 0);
}

TEST_F(DnsClientTest, SpacesOnlyNameIsLookedUpEmpty) {
  // The name is not empty before trimming, so it passes the empty check, is trimmed to nothing and
  // is queried as the empty string.
  client_->LookupIPAddress(u"   ");
  EXPECT_EQ(fake_.queries, std::vector<std::string>{""});
  EXPECT_EQ(log_, Log{"DnsError(11001,Host not found.)"});
}

TEST_F(DnsClientTest, AddressLiteralsComeBackUnchangedWithoutStarting) {
  struct Case {
    std::u16string name;
    bool literal;
    const char* why;
  };
  // As these cases show, digits and dots with at least one of each count as a literal. Neither the
  // number of parts nor their range is checked, and a letter, a missing dot or a missing digit
  // leads to a real lookup.
  const Case cases[] = {
      {u" 10.0.0.1 ", true, "spaces kept, not trimmed"},
      {u"10.0.0", true, "three parts"},
      {u"1.2.3.4.5", true, "five parts, not validated"},
      {u"999.1.1.1", true, "out-of-range parts are not validated"},
      {u"localhost", false, "no dot"},
      {u"12.example.com", false, "letters"},
      {u"1234", false, "digits without a dot"},
      {u"...", false, "dots alone leave no number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    log_.clear();
    fake_.queries.clear();
    const std::u16string result = client_->LookupIPAddress(c.name);
    if (c.literal) {
      EXPECT_EQ(result, c.name);
      EXPECT_EQ(log_, Log{"Finished(" + platform::Utf16ToUtf8(c.name) + ")"});
      EXPECT_TRUE(fake_.queries.empty());
    } else {
      EXPECT_EQ(fake_.queries.size(), 1u);
    }
  }
  // Only the four non-literal names start the library; literals are answered without it.
  EXPECT_EQ(fake_.starts, 4);
}

TEST_F(DnsClientTest, UnusableNamesFailWithoutReachingTheResolver) {
  // The name is 14 code units long, with a NUL after "one.test". A query cut at the NUL would find
  // a known host, so the empty result shows that the name never reached the resolver.
  const std::u16string with_nul(u"one.test\0.evil", 14);
  EXPECT_EQ(client_->LookupIPAddress(with_nul), u"");
  EXPECT_EQ(client_->LookupIPAddress(std::u16string(1025, u'a')), u"");
  // Counted in UTF-8 bytes: 513 two-byte characters are too long.
  EXPECT_EQ(client_->LookupIPAddress(std::u16string(513, u'\u00e9')), u"");
  // All three unusable names get the host-not-found report, like an unknown name.
  EXPECT_EQ(log_, Log(3, "DnsError(11001,Host not found.)"));
  EXPECT_TRUE(fake_.queries.empty());
  // The library was still started and stopped for each name, although no query was sent.
  EXPECT_EQ(fake_.stops, 3);

  client_->LookupIPAddress(std::u16string(1024, u'a'));
  EXPECT_EQ(fake_.queries.size(), 1u) << "1,024 bytes still reach the resolver";
}

// Where the outcome goes, by notification object and key.
TEST_F(DnsClientTest, RoutesFollowNotificationObjectAndKey) {
  struct Case {
    bool notification;
    Variant key;
    const char* name;
    Log expected;
  };
  // No notification object gives events. An object with a key gives an address call and a closing
  // call with an empty address; a failure also gives a DnsError event first. A Missing key behaves
  // as if no object were set.
  const Case cases[] = {
      {false, Variant(7), "one.test", {"Finished(203.0.113.10)"}},
      {false, Variant(7), "nowhere.test", {"DnsError(11001,Host not found.)"}},
      {true,
       Variant(),
       "one.test",
       {"notify:Finished(203.0.113.10,Empty)", "notify:Finished(,Empty)"}},
      {true,
       Variant(u"k"),
       "one.test",
       {"notify:Finished(203.0.113.10,k)", "notify:Finished(,k)"}},
      {true,
       Variant(7),
       "nowhere.test",
       {"DnsError(11001,Host not found.)", "notify:Finished(,7)"}},
      {true,
       Variant(7),
       "",
       {"DnsError(-21001,No domain name specified.)", "notify:Finished(,7)"}},
      {true, Variant::Missing(), "one.test", {"Finished(203.0.113.10)"}},
      {true,
       Variant::Missing(),
       "nowhere.test",
       {"DnsError(11001,Host not found.)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " notification=" +
                 std::to_string(c.notification) + " key=" + Show(c.key));
    log_.clear();
    client_->NotificationObject(c.notification ? Ref<Object>(notify_)
                                               : nullptr);
    client_->StartKeyedLookup(platform::Utf8ToUtf16(c.name), c.key);
    // StartKeyedLookup only queues; every report waits for the loop.
    EXPECT_TRUE(log_.empty()) << "nothing before the tick";
    Tick();
    EXPECT_EQ(log_, c.expected);
  }
}

TEST_F(DnsClientTest,
       StartLookupAnswersThroughTheNotificationObjectWithEmptyKey) {
  UseNotification();
  client_->StartKeyedLookup(u"one.test", Variant(5));
  // StartLookup returns Empty, and its report carries the key Empty, after the keyed request
  // queued before it.
  EXPECT_TRUE(client_->StartLookup(u"one.test").IsEmpty());
  Tick();
  EXPECT_EQ(log_, (Log{"notify:Finished(203.0.113.10,5)", "notify:Finished(,5)",
                       "notify:Finished(203.0.113.10,Empty)",
                       "notify:Finished(,Empty)"}));
}

TEST_F(DnsClientTest, DirectCallUsesTheKeyTheLastRequestLeft) {
  UseNotification();
  // The key is stored as soon as this request is made, although its lookup waits for the tick, so
  // the direct call below reports with key 9.
  client_->StartKeyedLookup(u"", Variant(9));
  EXPECT_EQ(client_->LookupIPAddress(u"one.test"), u"203.0.113.10");
  EXPECT_EQ(log_,
            (Log{"notify:Finished(203.0.113.10,9)", "notify:Finished(,9)"}));
}

// Each request before the tick runs with its own name and key, in queue
// order; the fields show the last request's.
TEST_F(DnsClientTest, EachRequestBeforeTheTickRunsWithItsOwnNameAndKey) {
  // Makes localhost a real lookup, since it is not a literal, so the pair tests both paths in one
  // tick.
  fake_.hosts["localhost"] = FakeSocketLibrary::Record({{127, 0, 0, 1}});
  client_->StartLookup(u"localhost");
  client_->StartLookup(u"10.0.0.1");
  Tick();
  EXPECT_EQ(log_, (Log{"Finished(127.0.0.1)", "Finished(10.0.0.1)"}));

  log_.clear();
  fake_.queries.clear();
  UseNotification();
  // A second client's request sits between the first client's requests, and the log shows that one
  // queue serves both in request order.
  auto other = MakeRef<CAsyncDnsClient>();
  other->Events()->Connect(LoggingSink("other:", &log_));
  client_->StartKeyedLookup(u"nowhere.test", Variant(1));
  other->StartLookup(u"two.test");
  client_->StartKeyedLookup(u"one.test", Variant(2));
  client_->StartLookup(u"two.test");
  Tick();
  EXPECT_EQ(log_, (Log{"DnsError(11001,Host not found.)", "notify:Finished(,1)",
                       "other:Finished(203.0.113.21)",
                       "notify:Finished(203.0.113.10,2)", "notify:Finished(,2)",
                       "notify:Finished(203.0.113.21,Empty)",
                       "notify:Finished(,Empty)"}))
      << "queue order within one tick";
  EXPECT_EQ(fake_.queries, (std::vector<std::string>{"nowhere.test", "two.test",
                                                     "one.test", "two.test"}));
  // The fields are the last request's: a direct call reports with its key.
  client_->StartKeyedLookup(u"", Variant(3));
  log_.clear();
  client_->LookupIPAddress(u"one.test");
  EXPECT_EQ(log_,
            (Log{"notify:Finished(203.0.113.10,3)", "notify:Finished(,3)"}));
}

TEST_F(DnsClientTest, ClearingTheNotificationObjectBeforeTheTickGivesEvents) {
  UseNotification();
  client_->StartKeyedLookup(u"one.test", Variant(3));
  // Clearing the object before the tick sends the queued report to the event sink.
  client_->NotificationObject(nullptr);
  Tick();
  EXPECT_EQ(log_, Log{"Finished(203.0.113.10)"});
  // The queued request's key went with the object too.
  log_.clear();
  client_->StartKeyedLookup(u"one.test", Variant(4));
  // Clearing drops the stored key 4 too, so the object set again afterwards gets Empty.
  client_->NotificationObject(nullptr);
  UseNotification();
  Tick();
  EXPECT_EQ(log_, (Log{"notify:Finished(203.0.113.10,Empty)",
                       "notify:Finished(,Empty)"}));
  log_.clear();
  client_->NotificationObject(nullptr);
  // The key went with the object: a new object alone answers with Empty.
  UseNotification();
  client_->LookupIPAddress(u"one.test");
  EXPECT_EQ(log_.back(), "notify:Finished(,Empty)");
}

TEST_F(DnsClientTest, ObjectKeyArrivesAsTheSameObject) {
  UseNotification();
  bool destroyed = false;
  auto key = MakeRef<testing::Tracked>(&destroyed);
  std::vector<Object*> received;
  notify_->reaction = [&](std::u16string_view, std::span<Variant> args) {
    received.push_back(args[1].object().get());
  };
  client_->StartKeyedLookup(u"one.test", Variant(key));
  Tick();
  // The key reaches both calls as the same object, compared by pointer, not as a copy.
  EXPECT_EQ(received, (std::vector<Object*>{key.get(), key.get()}));
}

// A request made while the notification object handles the first Finished
// of a lookup: a deferred lookup closes with its own request's key; a direct
// call reports with the key as it stands, so its closing call carries the
// new one.
TEST_F(DnsClientTest, RequestInsideFinishedLeavesADeferredLookupItsKey) {
  UseNotification();
  bool asked = false;
  notify_->reaction = [&](std::u16string_view, std::span<Variant> args) {
    if (!asked && !args[0].string().empty()) {
      asked = true;
      // Runs only on the first address call, so the nested request is made exactly once per round.
      client_->StartKeyedLookup(u"two.test", Variant(2));
    }
  };
  client_->StartKeyedLookup(u"one.test", Variant(1));
  Tick();
  EXPECT_EQ(log_,
            (Log{"notify:Finished(203.0.113.10,1)", "notify:Finished(,1)",
                 "notify:Finished(203.0.113.21,2)", "notify:Finished(,2)"}));

  log_.clear();
  asked = false;
  client_->StartKeyedLookup(u"", Variant(1));
  // The reaction changes the stored key to 2 before this call closes, so the closing call carries
  // 2 while the address call carried 1.
  client_->LookupIPAddress(u"one.test");
  EXPECT_EQ(log_,
            (Log{"notify:Finished(203.0.113.10,1)", "notify:Finished(,2)"}));
  log_.clear();
  // The tick then runs the queued empty-name request with its own key 1, followed by two.test with
  // key 2.
  Tick();
  EXPECT_EQ(log_, (Log{"DnsError(-21001,No domain name specified.)",
                       "notify:Finished(,1)", "notify:Finished(203.0.113.21,2)",
                       "notify:Finished(,2)"}));
}

TEST_F(DnsClientTest, ReleasedRightAfterStartLookupStillReports) {
  bool destroyed = false;
  class Watched : public CAsyncDnsClient {
   public:
    explicit Watched(bool* d) : d_(d) {}
    ~Watched() override { *d_ = true; }
    bool* d_;
  };
  // The subclass sets the flag from its destructor, so the test can see when the client is
  // destroyed.
  Ref<CAsyncDnsClient> client = MakeRef<Watched>(&destroyed);
  client->Events()->Connect(sink_);
  client->StartLookup(u"one.test");
  client = nullptr;
  // The queued request still holds the client after the test's reference is dropped; the client is
  // destroyed only after its lookup has reported.
  EXPECT_FALSE(destroyed);
  Tick();
  EXPECT_EQ(log_, Log{"Finished(203.0.113.10)"});
  EXPECT_TRUE(destroyed);
}

TEST_F(DnsClientTest, ArgumentsArePassedAsCopies) {
  UseNotification();
  notify_->reaction = [](std::u16string_view, std::span<Variant> args) {
    // The handler writes into its arguments. The log and the return value stay the same, so each
    // call got its own copies.
    args[0] = Variant(u"changed");
    args[1] = Variant(99);
  };
  client_->StartKeyedLookup(u"one.test", Variant(4));
  Tick();
  EXPECT_EQ(log_,
            (Log{"notify:Finished(203.0.113.10,4)", "notify:Finished(,4)"}));

  client_->NotificationObject(nullptr);
  sink_->reaction = [](std::u16string_view, std::span<Variant> args) {
    args[0] = Variant(u"changed");
  };
  EXPECT_EQ(client_->LookupIPAddress(u"one.test"), u"203.0.113.10");
}

// A failing host object: in the success report it is trapped; in the closing
// step it ends the lookup, after the library has been stopped.
TEST_F(DnsClientTest, FailingSuccessReportIsTrapped) {
  sink_->reaction = [](std::u16string_view name, std::span<Variant>) {
    if (name == u"Finished") throw RuntimeError(1234, "sink broke");
  };
  // The exception from the Finished event is caught and reported as DnsError with its number and
  // text, and the address is still returned.
  EXPECT_EQ(client_->LookupIPAddress(u"one.test"), u"203.0.113.10");
  EXPECT_EQ(log_, (Log{"Finished(203.0.113.10)", "DnsError(1234,sink broke)"}));

  log_.clear();
  UseNotification();
  notify_->reaction = [](std::u16string_view, std::span<Variant> args) {
    if (!args[0].string().empty()) throw RuntimeError(1234, "notify broke");
  };
  EXPECT_EQ(client_->LookupIPAddress(u"one.test"), u"203.0.113.10");
  // On this route no DnsError event follows the failure; only the closing call with the empty
  // address is seen.
  EXPECT_EQ(log_, (Log{"notify:Finished(203.0.113.10,Empty)",
                       "notify:Finished(,Empty)"}))
      << "the empty-address call is the only notice on this route";
  EXPECT_EQ(fake_.stops, 2);
}

TEST_F(DnsClientTest, FailingClosingCallStopsTheLibraryAndReachesTheCaller) {
  UseNotification();
  notify_->reaction = [](std::u16string_view, std::span<Variant> args) {
    if (args[0].string().empty()) throw RuntimeError(4321, "closing broke");
  };
  try {
    client_->LookupIPAddress(u"one.test");
    ADD_FAILURE() << "the closing failure must reach the caller";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.number(), 4321);
  }
  EXPECT_EQ(fake_.starts, 1);
  EXPECT_EQ(fake_.stops, 1);

  // Deferred: the queue's Start reports it.
  std::vector<int32_t> failures;
  // For a deferred lookup, the same failure goes to the queue's start-failure handler, which
  // records its number.
  MStartAsync::SetStartFailureHandler(
      [&](const RuntimeError& error) { failures.push_back(error.number()); });
  client_->StartKeyedLookup(u"nowhere.test", Variant(1));
  Tick();
  EXPECT_EQ(failures, std::vector<int32_t>{4321});
  EXPECT_EQ(fake_.stops, 2);
}

TEST_F(DnsClientTest, FailingDnsErrorOfATrappedFailureReachesTheCaller) {
  sink_->reaction = [](std::u16string_view name, std::span<Variant>) {
    throw RuntimeError(name == u"Finished" ? 1 : 2, "sink broke");
  };
  // The DnsError that reports the trapped failure throws again; that second error is not trapped
  // and reaches the caller.
  EXPECT_THROW(client_->LookupIPAddress(u"one.test"), RuntimeError);
  EXPECT_EQ(log_, (Log{"Finished(203.0.113.10)", "DnsError(1,sink broke)"}));
  EXPECT_EQ(fake_.stops, 1);
}

TEST_F(DnsClientTest, NestedLookupFromASinkKeepsStartsBalanced) {
  bool nested = false;
  sink_->reaction = [&](std::u16string_view, std::span<Variant>) {
    if (nested) return;
    nested = true;
    // Inside the first report the library is started once more than it is stopped, so reports run
    // before the stop.
    EXPECT_EQ(fake_.starts - fake_.stops, 1);
    client_->LookupIPAddress(u"two.test");
  };
  client_->LookupIPAddress(u"one.test");
  EXPECT_EQ(log_, (Log{"Finished(203.0.113.10)", "Finished(203.0.113.21)"}));
  // The nested lookup made its own start, and TearDown checks that every start got a stop.
  EXPECT_EQ(fake_.starts, 2);
}

TEST_F(DnsClientTest, MembersByName) {
  std::array<Variant, 1> name{Variant(u"one.test")};
  // The member name is written in lower case, yet the call finds LookupIPAddress.
  EXPECT_EQ(client_->CallMethod(u"lookupipaddress", name),
            Variant(u"203.0.113.10"));

  std::array<Variant, 2> keyed{Variant(u"one.test"), Variant(6)};
  client_->PutPropertyRef(u"NotificationObject", Variant(Ref<Object>(notify_)));
  EXPECT_TRUE(client_->CallMethod(u"StartKeyedLookup", keyed).IsEmpty());
  EXPECT_TRUE(client_->CallMethod(u"StartLookup", name).IsEmpty());
  Tick();
  // One entry comes from the direct lookup's event, and four from the keyed and plain deferred
  // lookups through the object.
  EXPECT_EQ(log_.size(), 1u + 4u);

  // None: Empty or a reference not set, by put or putref; it empties the key.
  client_->StartKeyedLookup(u"one.test", Variant(6));
  // An Empty value put into the property clears the object, so the queued key-6 request reports by
  // event.
  client_->PutProperty(u"NotificationObject", Variant());
  Tick();
  EXPECT_EQ(log_.back(), "Finished(203.0.113.10)");
  client_->PutProperty(u"NotificationObject", Variant(Ref<Object>(notify_)));
  // Nothing put by reference clears the object as well.
  client_->PutPropertyRef(u"NotificationObject", Variant::Nothing());
  client_->LookupIPAddress(u"one.test");
  EXPECT_EQ(log_.back(), "Finished(203.0.113.10)");

  // Returns the number of a thrown RuntimeError, or 0 when the call does not throw.
  auto number = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const RuntimeError& e) {
      return e.number();
    }
    return 0;
  };
  // Each misuse is checked by its error number: putting a non-object, reading the property,
  // calling StartKeyedLookup with one argument, and calling an unknown member.
  EXPECT_EQ(
      number([&] { client_->PutProperty(u"NotificationObject", Variant(1)); }),
      13);
  EXPECT_EQ(number([&] { client_->GetProperty(u"NotificationObject"); }), 438);
  EXPECT_EQ(number([&] { client_->CallMethod(u"StartKeyedLookup", name); }),
            450);
  EXPECT_EQ(number([&] { client_->CallMethod(u"Start", {}); }), 438);
}

TEST_F(DnsClientTest, IDnsNotifyAsNotificationObjectDoesNothing) {
  auto notify = MakeRef<IDnsNotify>();
  // A bare IDnsNotify used as notification object takes the calls without logging anything.
  client_->NotificationObject(notify);
  client_->StartKeyedLookup(u"one.test", Variant(1));
  Tick();
  EXPECT_TRUE(log_.empty());

  std::array<Variant, 1> one{Variant(u"x")};
  // Calling its Finished directly by name raises a RuntimeError.
  EXPECT_THROW(notify->CallMethod(u"Finished", one), RuntimeError);
  EXPECT_EQ(notify->ClassName(), u"IDnsNotify");
}

}  // namespace
}  // namespace quenlaris
