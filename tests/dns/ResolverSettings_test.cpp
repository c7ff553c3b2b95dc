// The resolver's settings: what Validate refuses (and that what it accepts
// starts a resolver), and the settings of
// CAsyncDnsClient that hosts read and write by name.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include <quenlaris/dns/CAsyncDnsClient.h>
#include <quenlaris/dns/Resolver.h>
#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/RuntimeError.h>

namespace quenlaris::dns {
namespace {

using platform::InvokeKind;
using platform::Variant;

TEST(ResolverSettingsTest, ValidateRefusesWhatCannotWork) {
  struct Case {
    ResolverSettings settings;
    bool ok;
  };
  // with builds a default ResolverSettings and applies one change to it, so each case differs from
  // the defaults only in the field it sets.
  auto with = [](auto change) {
    ResolverSettings s;
    change(s);
    return s;
  };
  // Ports 0 and 65536 fall just outside the valid range. A host name is refused, and so is a
  // comma-joined list in a single entry, because each entry must be one address. A bracketed IPv6
  // address without a port is accepted.
  const Case cases[] = {
      {ResolverSettings{}, true},
      {with([](auto& s) {
         s.servers = {"192.0.2.1", "192.0.2.2:5353"};
       }),
       true},
      {with([](auto& s) {
         s.servers = {"::1", "[2001:db8::1]:53"};
       }),
       true},
      {with([](auto& s) {
         s.servers = {"[::1]", "127.0.0.1"};
       }),
       true},
      {with([](auto& s) { s.servers = {"dns.example"}; }), false},
      {with([](auto& s) { s.servers = {"192.0.2.1:0"}; }), false},
      {with([](auto& s) { s.servers = {"192.0.2.1:65536"}; }), false},
      {with([](auto& s) { s.servers = {"[::1"}; }), false},
      {with([](auto& s) { s.servers = {"1.2.3.4,5.6.7.8"}; }), false},
      {with([](auto& s) { s.timeout_ms = 0; }), false},
      {with([](auto& s) { s.tries = 0; }), false},
      {with([](auto& s) { s.tries = kMaxTries + 1; }), false},
  };
  for (const Case& c : cases) {
    // The trace labels a failure with the first server, or with empty text for cases that keep the
    // default empty list.
    SCOPED_TRACE(c.settings.servers.empty() ? "" : c.settings.servers.front());
    EXPECT_EQ(Resolver::Validate(c.settings).empty(), c.ok);
    // The resolver library has its own reading of the servers: whatever
    // passes here must pass there too.
    if (c.ok && !c.settings.servers.empty()) {
      // Only accepted cases that name servers are built. A RuntimeError from the constructor
      // becomes a recorded failure instead of ending the test, so the remaining cases still run.
      try {
        Resolver resolver(c.settings);
      } catch (const platform::RuntimeError& e) {
        ADD_FAILURE() << "accepted but cannot start: " << e.description();
      }
    }
  }
}

TEST(ResolverSettingsTest, ClientSettingsReadAndWriteByName) {
  auto client = platform::MakeRef<CAsyncDnsClient>();
  // get and put reach the client through Invoke by property name, as a host does. put wraps its
  // value in the single-element argument array a write takes.
  auto get = [&](const char16_t* name) {
    return client->Invoke(name, InvokeKind::kPropertyGet, {});
  };
  auto put = [&](const char16_t* name, Variant value) {
    std::array<Variant, 1> args = {std::move(value)};
    client->Invoke(name, InvokeKind::kPropertyPut, args);
  };
  // Expectations come from a default-constructed ResolverSettings, so this test follows any change
  // to the defaults. The Cache read is only checked for being nonzero.
  const ResolverSettings defaults;
  EXPECT_EQ(get(u"Timeout").ToLong(),
            static_cast<int32_t>(defaults.timeout_ms));
  EXPECT_EQ(get(u"Tries").ToLong(), static_cast<int32_t>(defaults.tries));
  EXPECT_EQ(get(u"Servers").ToString(), u"");
  EXPECT_NE(get(u"Cache").ToBoolean(), 0);
  EXPECT_EQ(get(u"Resolver").ToString(), u"ares");

  put(u"timeout", Variant(int32_t{750}));  // names in any case
  // The stored values are normalised. The space after the comma is dropped on read-back, and
  // "SYSTEM" reads back lower-case.
  put(u"Servers", Variant(std::u16string(u"192.0.2.1, [2001:db8::1]:53")));
  put(u"Resolver", Variant(std::u16string(u"SYSTEM")));
  EXPECT_EQ(get(u"Timeout").ToLong(), 750);
  EXPECT_EQ(get(u"Servers").ToString(), u"192.0.2.1,[2001:db8::1]:53");
  EXPECT_EQ(get(u"Resolver").ToString(), u"system");

  // A bad value says why and changes nothing.
  struct Bad {
    const char16_t* name;
    Variant value;
  };
  // Each bad write must throw RuntimeError with kErrInvalidArgument and a non-empty description.
  // The reads after the loop then confirm that the earlier good values survived all five attempts.
  const Bad bad[] = {
      {u"Timeout", Variant(int32_t{0})},
      {u"Timeout", Variant(int32_t{-5})},
      {u"Tries", Variant(int32_t{0})},
      {u"Servers", Variant(std::u16string(u"dns.example"))},
      {u"Resolver", Variant(std::u16string(u"fast"))},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(platform::Utf16ToUtf8(b.name));
    try {
      put(b.name, b.value);
      ADD_FAILURE() << "accepted";
    } catch (const platform::RuntimeError& e) {
      EXPECT_EQ(e.number(), platform::kErrInvalidArgument);
      EXPECT_FALSE(e.description().empty());
    }
  }
  EXPECT_EQ(get(u"Timeout").ToLong(), 750);
  EXPECT_EQ(get(u"Servers").ToString(), u"192.0.2.1,[2001:db8::1]:53");
  EXPECT_EQ(get(u"Resolver").ToString(), u"system");
  // Reads take no argument and writes exactly one.
  std::array<Variant, 1> one = {Variant(int32_t{1})};
  // A property read given one argument must throw rather than ignore it.
  EXPECT_THROW(client->Invoke(u"Tries", InvokeKind::kPropertyGet, one),
               platform::RuntimeError);
}

}  // namespace
}  // namespace quenlaris::dns
