// UrlNormalizer: the normal form of a table of links, the links the
// libraries refuse, and the shortcut for links already in normal form, which
// must give what the libraries give for every link of a generated set.
#include "linkextract/UrlNormalizer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenlaris/platform/CodePage.h>

namespace quenlaris::detail {
namespace {

// Converts the UTF-8 source literals, some holding non-ASCII characters, to the UTF-16 text that
// the normalizer takes.
std::u16string U(std::string_view utf8) { return platform::Utf8ToUtf16(utf8); }

TEST(UrlNormalizerTest, NormalForms) {
  struct Case {
    const char* url;
    const char* normal;
    const char* why;
  };
  const Case cases[] = {
      {"http://bücher.test/a", "http://xn--bcher-kva.test/a", "IDN host"},
      {"http://BÜCHER.TEST/a", "http://xn--bcher-kva.test/a",
       "upper-case IDN host"},
      {"http://XN--BCHER-KVA.TEST/a", "http://xn--bcher-kva.test/a",
       "punycode in upper case"},
      {"http://faß.test/", "http://xn--fa-hia.test/",
       "a name only the newer mapping keeps"},
      {"http://e.test/café.html", "http://e.test/caf%C3%A9.html",
       "non-ASCII in the path"},
      {"http://e.test/has space.html", "http://e.test/has%20space.html",
       "space in the path"},
      {"http://e.test/a?q=a b&r=é", "http://e.test/a?q=a%20b&r=%C3%A9",
       "space and non-ASCII in the query"},
      {"http://e.test/a#frag x é", "http://e.test/a#frag%20x%20%C3%A9",
       "space and non-ASCII in the fragment"},
      {"http://e.test/x/./y/../z", "http://e.test/x/z", "dot segments"},
      {"http://e.test/a/../../../b", "http://e.test/b",
       "dot segments above the root"},
      {"HTTP://E.TEST:80/p", "http://e.test/p", "case and default port"},
      {"https://e.test:443", "https://e.test/", "https port, empty path"},
      {"ftp://e.test:21/x", "ftp://e.test/x", "ftp default port"},
      {"http://e.test:8080", "http://e.test:8080/", "other ports stay"},
      {"http://e.test/%7e%2f", "http://e.test/%7E%2F", "escapes upper case"},
      {"http://e.test/a?", "http://e.test/a", "empty query"},
      {"http://1234/", "http://0.0.4.210/", "a number as host"},
      {"http://u:P@E.test/", "http://u:P@e.test/", "user info keeps case"},
      {"http://e.test/a", "http://e.test/a", "already normal"},
      {"http://%41.example/", "http://a.example/",
       "an escaped host letter is decoded and folded"},
      {"http://%65%78%41mple%2Etest/p", "http://example.test/p",
       "escaped letters and dot in the host"},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/",
       "escaped digits make an IPv4 address"},
      {"http://%c3%bc.test/", "http://xn--tda.test/",
       "escaped UTF-8 in the host takes the IDNA form"},
      {"http://%41@%41.test:8080/", "http://%41@a.test:8080/",
       "the user name is not the host"},
      {"http://e.test/%41", "http://e.test/%41", "an escape in the path stays"},
  };
  // One normalizer serves every case, so these expectations also require that earlier calls leave
  // later results unchanged.
  UrlNormalizer normalizer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::u16string why;
    const std::optional<std::u16string> normal =
        normalizer.Normalize(U(c.url), why);
    // ASSERT ends the test at the first refused link, because dereferencing an empty optional
    // below would be invalid. The refusal text is printed to show the reason.
    ASSERT_TRUE(normal.has_value()) << platform::Utf16ToUtf8(why);
    EXPECT_EQ(platform::Utf16ToUtf8(*normal), c.normal);
  }
}

// Each refused link must return no value and fill why with text that begins with the given part:
// "url: " for links refused as a whole, and "host: " for the IDNA host check.
TEST(UrlNormalizerTest, RefusedLinksSayWhy) {
  struct Case {
    const char* url;
    const char* part;
    const char* why;
  };
  const Case cases[] = {
      {"http://bad host/", "url: ", "a space in the host"},
      {"http://e.test:99999/", "url: ", "a port beyond 16 bits"},
      {"http://-x.bücher.test/", "host: ", "a hyphen the IDNA rules refuse"},
      {"http://e.test/a\tb", "url: ", "a control character"},
  };
  UrlNormalizer normalizer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::u16string why;
    EXPECT_FALSE(normalizer.Normalize(U(c.url), why).has_value());
    // rfind(part, 0) can only match at position 0, so a result of 0 means why starts with part.
    // Otherwise it returns npos.
    EXPECT_EQ(platform::Utf16ToUtf8(why).rfind(c.part, 0), 0u)
        << platform::Utf16ToUtf8(why);
  }
  std::u16string why;
  // The NUL is pushed after construction because building from a u"" literal would stop at an
  // embedded NUL. Only the refusal is checked here, not the text of why.
  std::u16string with_nul = u"http://e.test/a";
  with_nul.push_back(u'\0');
  EXPECT_FALSE(normalizer.Normalize(with_nul, why).has_value());
}

// Every combination of a few shapes of each part, many of them near the
// shortcut's edges: the shortcut, where it applies, gives what the
// libraries give.
TEST(UrlNormalizerTest, ShortcutAgreesWithTheLibraries) {
  // There are 4 schemes, 14 hosts, 23 paths and 12 tails, so the loops build 4*14*23*12 = 15456
  // links.
  const std::vector<std::string> schemes = {"http://", "https://", "ftp://",
                                            "HTTP://"};
  const std::vector<std::string> hosts = {
      "e.test",     "E.test",   "1234",      "0x7f.1", "e.1",
      "a-b_c.test", "e.test.",  "127.0.0.1", "x.0a",   "[::1]",
      "e.test:80",  "u@e.test", "ex-.test",  "é.test"};
  const std::vector<std::string> paths = {"",
                                          "/",
                                          "/a",
                                          "/a/",
                                          "/./a",
                                          "/a/..",
                                          "/.well-known",
                                          "//x",
                                          "/%7e",
                                          "/%7E",
                                          "/%zz",
                                          "/%",
                                          "/a%2",
                                          "/a b",
                                          "/é",
                                          "/a\\b",
                                          "/a|b",
                                          "/a;b=c",
                                          "/~!$&'()*+,;=:@",
                                          "/a^`{}",
                                          "/%2E%2E/x",
                                          "/a/b/.",
                                          "/\"<>"};
  const std::vector<std::string> tails = {"",     "?",    "#",    "?#",
                                          "?q",   "?q#",  "#f",   "?q#f",
                                          "#f#g", "?a?b", "#f?x", "?%41"};
  UrlNormalizer normalizer;
  int shortcuts = 0;
  for (const auto& scheme : schemes) {
    for (const auto& host : hosts) {
      for (const auto& path : paths) {
        for (const auto& tail : tails) {
          const std::u16string url = U(scheme + host + path + tail);
          // Only links the shortcut accepts are compared. Links it declines are skipped, so this
          // test says nothing about them.
          if (!UrlNormalizer::PlainlyNormal(url)) continue;
          ++shortcuts;
          std::u16string why;
          // NormalizeWithLibraries is the reference. It must accept every link the shortcut
          // accepts and return that link unchanged, since "plainly normal" means already in the
          // libraries' normal form.
          const auto library = normalizer.NormalizeWithLibraries(url, why);
          ASSERT_TRUE(library.has_value()) << platform::Utf16ToUtf8(url);
          EXPECT_EQ(*library, url) << platform::Utf16ToUtf8(url);
        }
      }
    }
  }
  // Guards against a shortcut that accepts almost nothing, which would make the loop above pass
  // without checking anything.
  EXPECT_GT(shortcuts, 100);
}

}  // namespace
}  // namespace quenlaris::detail
