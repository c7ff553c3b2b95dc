// SiteRule: the site of hosts under the registrable rules, checked against a
// table and against the public suffix library's own answers; the SiteRule
// setting of CExtractLinks and the links a run keeps under each rule.
#include <quenlaris/linkextract/SiteRule.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libpsl.h>

#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/MessageLoop.h>
#include <quenlaris/platform/RuntimeError.h>
#include "ExtractHarness.h"

namespace quenlaris {
namespace {

using platform::InvokeKind;
using platform::Variant;

// Converts the UTF-8 literals, non-ASCII hosts included, to the UTF-16 strings the site functions
// take.
std::u16string U(std::string_view utf8) { return platform::Utf8ToUtf16(utf8); }

// The third argument of SiteKey is false for the ICANN section alone (the icann column) and true
// for both sections (the both column). Keys are lower case, drop a trailing dot and the user part,
// write internationalised names in punycode and keep an IP literal whole; a port stays only when
// it is not the scheme's default, so :443 drops for https but stays for http, and :0080 counts as
// 80.
TEST(SiteKeyTest, HostsUnderBothSections) {
  struct Case {
    const char* host;
    const char* scheme;
    const char* icann;
    const char* both;
    const char* why;
  };
  const Case cases[] = {
      {"www.example.co.uk", "http", "example.co.uk", "example.co.uk",
       "a two-label ICANN suffix"},
      {"shop.example.co.uk", "http", "example.co.uk", "example.co.uk",
       "another sub-domain, the same site"},
      {"a.b.example.com.au", "https", "example.com.au", "example.com.au",
       "com.au"},
      {"www.city.kawasaki.jp", "http", "city.kawasaki.jp", "city.kawasaki.jp",
       "an exception to a wildcard rule is registrable itself"},
      {"x.shop.kawasaki.jp", "http", "x.shop.kawasaki.jp", "x.shop.kawasaki.jp",
       "under a wildcard rule every label is a suffix"},
      {"alice.github.io", "http", "github.io", "alice.github.io",
       "a private suffix counts only with the private section"},
      {"bob.github.io", "http", "github.io", "bob.github.io",
       "another user of the same private suffix"},
      {"github.io", "http", "github.io", "github.io",
       "a public suffix is its own site"},
      {"co.uk", "http", "co.uk", "co.uk", "an ICANN suffix alone"},
      {"www.bücher.example.de", "http", "example.de", "example.de",
       "an internationalised label below a plain domain"},
      {"www.食狮.公司.cn", "http", "xn--85x722f.xn--55qx5d.cn",
       "xn--85x722f.xn--55qx5d.cn",
       "an internationalised name, compared in its ASCII form"},
      {"xn--85x722f.xn--55qx5d.cn", "http", "xn--85x722f.xn--55qx5d.cn",
       "xn--85x722f.xn--55qx5d.cn", "the same name written in punycode"},
      {"WWW.Example.CO.UK", "http", "example.co.uk", "example.co.uk",
       "upper case"},
      {"www.example.co.uk.", "http", "example.co.uk", "example.co.uk",
       "a trailing dot"},
      {"192.0.2.7", "http", "192.0.2.7", "192.0.2.7",
       "an IPv4 address is its own site, not a name under 7"},
      {"[2001:DB8:0:0::1]", "http", "[2001:db8::1]", "[2001:db8::1]",
       "an IPv6 address, in its canonical form"},
      {"[2001:db8::1]:8080", "http", "[2001:db8::1]:8080", "[2001:db8::1]:8080",
       "an IPv6 address with a port"},
      {"localhost", "http", "localhost", "localhost",
       "a single label is its own site"},
      {"LOCALHOST.", "http", "localhost", "localhost",
       "a single label, upper case, trailing dot"},
      {"www.example.test", "http", "example.test", "example.test",
       "a top-level domain the list does not know"},
      {"www.example.test:80", "http", "example.test", "example.test",
       "http's default port"},
      {"www.example.test:443", "HTTPS", "example.test", "example.test",
       "https's default port, scheme in any case"},
      {"www.example.test:21", "ftp", "example.test", "example.test",
       "ftp's default port"},
      {"www.example.test:0080", "http", "example.test", "example.test",
       "the default port with leading zeros"},
      {"www.example.test:", "http", "example.test", "example.test",
       "an empty port"},
      {"www.example.test:443", "http", "example.test:443", "example.test:443",
       "another scheme's default port is a port"},
      {"www.example.test:8080", "https", "example.test:8080",
       "example.test:8080", "another port is another site"},
      {"user:pw@static.example.test:80", "http", "example.test", "example.test",
       "the user part is not the host"},
      {"", "http", "", "", "no host"},
  };
  // Every host is checked under both sections; in this table they differ only for names under
  // github.io.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(SiteKey(U(c.host), U(c.scheme), false), c.icann) << c.host;
    EXPECT_EQ(SiteKey(U(c.host), U(c.scheme), true), c.both) << c.host;
  }
}

// The library's answers for plain names: with both sections its registrable
// domain (the name itself where it has none); with the ICANN section alone a
// name that is no ICANN suffix, under one that is.
TEST(SiteKeyTest, AgreesWithTheSuffixLibrary) {
  // psl_latest with a null file name loads the newest data the library can find; a null result
  // means none, and the ASSERT ends the test there.
  const psl_ctx_t* list = psl_latest(nullptr);
  ASSERT_NE(list, nullptr) << "the public suffix list's data is missing";
  const char* names[] = {
      "www.example.co.uk",
      "example.co.uk",
      "a.b.c.example.com.au",
      "www.city.kawasaki.jp",
      "city.kawasaki.jp",
      "x.y.kawasaki.jp",
      "alice.github.io",
      "a.b.alice.github.io",
      "github.io",
      "x.blogspot.com",
      "a.b.blogspot.co.uk",
      "www.example.com",
      "example.test",
      "s3.amazonaws.com",
      "shop.example.org.uk",
      "www.xn--85x722f.xn--55qx5d.cn",
      "forgot.his.name",
      "a.forgot.his.name",
      "co.uk",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // psl_registrable_domain returns null for a name with no registrable domain, such as co.uk,
    // and the key is then expected to be the name itself.
    const char* library = psl_registrable_domain(list, name);
    EXPECT_EQ(SiteKey(U(name), u"http", true),
              library != nullptr ? library : name);

    // The ICANN-only key must end the name; the size test comes first so the subtraction cannot
    // wrap.
    const std::string icann = SiteKey(U(name), u"http", false);
    const std::string_view text(name);
    ASSERT_TRUE(text.size() >= icann.size() &&
                text.substr(text.size() - icann.size()) == icann)
        << icann;
    const size_t dot = icann.find('.');
    // A name that is itself an ICANN suffix is its own key; otherwise the key must sit one label
    // above an ICANN suffix, not a suffix itself while the text after its first dot is, as
    // example.com.au over com.au for a.b.c.example.com.au.
    if (psl_is_public_suffix2(list, name, PSL_TYPE_ICANN) != 0) {
      EXPECT_EQ(icann, name) << "a suffix is its own site";
    } else {
      EXPECT_EQ(psl_is_public_suffix2(list, icann.c_str(), PSL_TYPE_ICANN), 0);
      // Asserting the dot first keeps dot + 1 from being computed from npos.
      ASSERT_NE(dot, std::string::npos);
      EXPECT_NE(
          psl_is_public_suffix2(list, icann.c_str() + dot + 1, PSL_TYPE_ICANN),
          0);
    }
  }
  // The list was held as const, so the const is cast away to free it.
  psl_free(const_cast<psl_ctx_t*>(list));
}

// The cache uses the private section; the second round is answered from what the first stored and
// must match it. Port 80 is http's default and drops, 81 stays, and the ftp host has no port to
// drop.
TEST(SiteKeyTest, CacheGivesTheSameKeys) {
  SiteCache cache(true);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(cache.Key(u"alice.github.io:80", u"http"), "alice.github.io");
    EXPECT_EQ(cache.Key(u"alice.github.io:81", u"http"), "alice.github.io:81");
    EXPECT_EQ(cache.Key(u"alice.github.io", u"ftp"), "alice.github.io");
  }
}

// AtHome must agree with comparing keys, whatever shortcut it takes.
TEST(SiteKeyTest, AtHomeAgreesWithTheKeys) {
  // Cases carry no expected answer; it is derived from SiteKey in the loop.
  struct Case {
    const char* home;
    const char* host;
    const char* scheme;
    bool bPrivate;
    const char* why;
  };
  const Case cases[] = {
      {"shop.example.co.uk", "shop.example.co.uk", "http", false, "itself"},
      {"shop.example.co.uk", "EXAMPLE.CO.UK.:80", "http", false,
       "case, trailing dot, default port"},
      {"shop.example.co.uk", "example.co.uk:8080", "http", false,
       "another port"},
      {"shop.example.co.uk", "notexample.co.uk", "http", false,
       "the same ending, not on a label boundary"},
      {"shop.example.co.uk", "co.uk", "http", false, "the suffix alone"},
      {"shop.example.co.uk", "www.bücher.example.co.uk", "https", false,
       "an internationalised label"},
      {"alice.github.io", "bob.github.io", "http", false, "ICANN section"},
      {"alice.github.io", "bob.github.io", "http", true, "private section"},
      {"alice.github.io", "x.alice.github.io", "http", true,
       "below a private registrable domain"},
      {"[2001:db8::1]", "[2001:DB8:0::1]:80", "http", false, "IPv6"},
      {"192.0.2.7", "x.192.0.2.7", "http", false, "a name ending in an IP"},
      {"localhost", "LOCALHOST.", "http", false, "a single label"},
      {"user@example.test:8080", "example.test:8080", "https", false,
       "a port on both"},
      {"", "", "http", false, "no host on both"},
      {"", "x", "http", false, "no home host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A new cache per case, so nothing one case stored answers another; SetHome fixes the home
    // site before any AtHome call.
    SiteCache sites(c.bPrivate);
    sites.SetHome(U(c.home), U(c.scheme));
    // The expected answer is key equality under the same scheme and section, so notexample.co.uk
    // must not match example.co.uk, and two empty hosts both give the empty key and so match.
    const bool expected = SiteKey(U(c.home), U(c.scheme), c.bPrivate) ==
                          SiteKey(U(c.host), U(c.scheme), c.bPrivate);
    // Twice: the second answer comes from what the first remembered.
    EXPECT_EQ(sites.AtHome(U(c.host), U(c.scheme)), expected) << c.host;
    EXPECT_EQ(sites.AtHome(U(c.host), U(c.scheme)), expected) << c.host;
  }
}

// Names are matched exactly, with no other case and no trimming, so "Registrable" and "registrable
// " give nullopt; SiteRuleName and SiteRuleNamed round-trip all three rules.
TEST(SiteRuleNamedTest, Names) {
  EXPECT_EQ(SiteRuleNamed(u"host"), SiteRule::kHost);
  EXPECT_EQ(SiteRuleNamed(u"registrable"), SiteRule::kRegistrable);
  EXPECT_EQ(SiteRuleNamed(u"registrable-private"),
            SiteRule::kRegistrablePrivate);
  for (const char16_t* bad : {u"", u"Registrable", u"site", u"registrable "}) {
    EXPECT_EQ(SiteRuleNamed(bad), std::nullopt);
  }
  for (SiteRule rule : {SiteRule::kHost, SiteRule::kRegistrable,
                        SiteRule::kRegistrablePrivate}) {
    EXPECT_EQ(SiteRuleNamed(SiteRuleName(rule)), rule);
  }
}

TEST(SiteRuleSettingTest, ReadWriteAndRefuse) {
  // A new extractor reports the host rule; the property name matches in any case, since siterule
  // reads back what SiteRule wrote.
  auto extractor = platform::MakeRef<CExtractLinks>();
  EXPECT_EQ(
      extractor->Invoke(u"SiteRule", InvokeKind::kPropertyGet, {}).ToString(),
      u"host");
  Variant value(std::u16string(u"registrable-private"));
  // {&value, 1} passes one argument as a pointer and a count.
  extractor->Invoke(u"SiteRule", InvokeKind::kPropertyPut, {&value, 1});
  EXPECT_EQ(
      extractor->Invoke(u"siterule", InvokeKind::kPropertyGet, {}).ToString(),
      u"registrable-private");
  EXPECT_EQ(extractor->Options().site_rule, SiteRule::kRegistrablePrivate);

  // An unknown rule name is refused with runtime error 5, and the rule set before stays in force.
  Variant bad(std::u16string(u"domain"));
  try {
    extractor->Invoke(u"SiteRule", InvokeKind::kPropertyPut, {&bad, 1});
    ADD_FAILURE() << "an unknown rule is accepted";
  } catch (const platform::RuntimeError& e) {
    EXPECT_EQ(e.number(), 5);
  }
  EXPECT_EQ(extractor->Options().site_rule, SiteRule::kRegistrablePrivate);
}

// A page of shop.example.co.uk, crawled from www.example.co.uk: under the
// host rule the page is off the starting site, so every link costs a level;
// under the registrable rules it is on it, and only its site's links stay.
class SiteRuleRunTest : public ::testing::Test {
 protected:
  // Writes a page of seven links, one per line, in the order of the links table in
  // EachRuleKeepsItsSite; TearDown removes the file.
  void SetUp() override {
    path_ = ::testing::TempDir() + "site_rule_page.html";
    std::ofstream(path_) << "<a href=\"/cart.html\">\n"
                            "<a href=\"http://www.example.co.uk/\">\n"
                            "<a href=\"http://EXAMPLE.CO.UK.:80/a\">\n"
                            "<a href=\"https://example.co.uk:8443/b\">\n"
                            "<a href=\"http://alice.github.io/\">\n"
                            "<a href=\"http://bob.github.io/\">\n"
                            "<a href=\"http://other.co.uk/\">\n";
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // The queued URLs with their depths, and the rule of each domain refusal.
  std::vector<std::string> Run(std::string_view rule, const char* domain,
                               const char* initial) {
    // The page sits at shop.example.co.uk at depth 2; domain and initial fill sCurrentDomain and
    // sInitialDomain, which the cases vary.
    testing::ExtractSettings settings;
    settings.url = "http://shop.example.co.uk/p.html";
    settings.sCurrentDomain = domain;
    settings.sInitialDomain = initial;
    settings.nCurrentDepth = 2;
    auto sink = platform::MakeRef<testing::RecordingSink>();
    auto extractor = testing::StartExtraction(path_, settings, sink);
    Variant name(U(rule));
    // Both properties are set before RunUntilIdle drains the loop, and the recorded calls are read
    // only after it returns; Explain makes refusals arrive as LinkRejected calls.
    extractor->Invoke(u"SiteRule", InvokeKind::kPropertyPut, {&name, 1});
    Variant on = Variant::FromBool(true);
    extractor->Invoke(u"Explain", InvokeKind::kPropertyPut, {&on, 1});
    platform::MessageLoop::Current().RunUntilIdle();
    std::vector<std::string> out;
    for (const auto& call : sink->calls) {
      // A queued link is recorded by its first two arguments, URL and depth.
      if (call.name == u"AddLinkToQueue") {
        out.push_back(platform::Utf16ToUtf8(call.args[0].ToString()) + " " +
                      std::to_string(call.args[1].ToLong()));
      } else if (call.name == u"LinkRejected") {
        // Only domain refusals are expected here; argument 2 is the resolved URL and argument 10
        // names the rule that refused it, host or site.
        EXPECT_EQ(call.args[0].ToString(), u"domain");
        EXPECT_EQ(call.args.size(), 11u);
        out.push_back(platform::Utf16ToUtf8(call.args[2].ToString()) + " " +
                      platform::Utf16ToUtf8(call.args[10].ToString()));
      }
    }
    return out;
  }

  std::string path_;
};

// The page is at depth 2. Under the host rule with another starting host the page is off the
// starting site, so every link is queued one level down, at 1; with the same host every other name
// is refused for host. Under the registrable rules shop and www share example.co.uk, so its links
// stay at 2 and others are refused for site; port 8443 makes another site, and only the private
// section parts alice.github.io from bob.github.io.
TEST_F(SiteRuleRunTest, EachRuleKeepsItsSite) {
  struct Case {
    const char* rule;
    const char* domain;
    const char* initial;
    // Per link, in page order: its depth, or the rule that refused it.
    std::vector<const char*> outcomes;
    const char* why;
  };
  const Case cases[] = {
      {"host",
       "shop.example.co.uk",
       "www.example.co.uk",
       {"1", "1", "1", "1", "1", "1", "1"},
       "host names differ: the page is off the starting site"},
      {"registrable",
       "shop.example.co.uk",
       "www.example.co.uk",
       {"2", "2", "2", "site", "site", "site", "site"},
       "one registrable domain; a default port, case and a trailing dot "
       "do not matter, another port does"},
      {"registrable-private",
       "shop.example.co.uk",
       "www.example.co.uk",
       {"2", "2", "2", "site", "site", "site", "site"},
       "the private section changes nothing for an ICANN domain"},
      {"host",
       "shop.example.co.uk",
       "shop.example.co.uk",
       {"2", "host", "host", "host", "host", "host", "host"},
       "the host rule refuses every other name"},
      {"registrable",
       "alice.github.io",
       "alice.github.io",
       {"site", "site", "site", "site", "2", "2", "site"},
       "without the private section, github.io's users are one site"},
      {"registrable-private",
       "alice.github.io",
       "alice.github.io",
       {"site", "site", "site", "site", "2", "site", "site"},
       "with it, each user is a site"},
  };
  // The URLs as the run reports them: /cart.html resolved against the page URL, the others as
  // written, with case, trailing dot and default port kept.
  const char* links[] = {"http://shop.example.co.uk/cart.html",
                         "http://www.example.co.uk/",
                         "http://EXAMPLE.CO.UK.:80/a",
                         "https://example.co.uk:8443/b",
                         "http://alice.github.io/",
                         "http://bob.github.io/",
                         "http://other.co.uk/"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> expected;
    // Outcomes pair with links by index, so each case lists one outcome per link, in page order.
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      expected.push_back(std::string(links[i]) + " " + c.outcomes[i]);
    }
    EXPECT_EQ(Run(c.rule, c.domain, c.initial), expected);
  }
}

}  // namespace
}  // namespace quenlaris
