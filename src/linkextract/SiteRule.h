// SiteRule: how the link filter decides that two hosts are one site. Beside
// the plain comparison of host names, a site can be a registrable domain (a
// public suffix and one label more), read from the system's public suffix
// list. The list is loaded once per process, on first use, from any thread;
// a SiteCache belongs to one run on one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quenlaris {

enum class SiteRule {
  // Host names equal ignoring case and one leading "www." (DomainsMatch),
  // the port part of the name.
  kHost,
  // The same registrable domain under the list's ICANN section.
  kRegistrable,
  // The same registrable domain under its ICANN and private sections, so
  // that each user of a shared hosting domain is a site of their own.
  kRegistrablePrivate,
};

// The rule named "host", "registrable" or "registrable-private" (exactly so,
// as the CLI and the SiteRule setting spell them); nullopt for any other
// text.
[[nodiscard]] std::optional<SiteRule> SiteRuleNamed(std::u16string_view name);
// The name of `rule`, one of the three above.
[[nodiscard]] std::u16string_view SiteRuleName(SiteRule rule);

// The registrable domain of `name`, a host name in lower-case ASCII without
// port or trailing dot; with `bPrivate` the private section counts too.
// nullopt when the name is a public suffix itself (a single label among
// them). Throws nothing; without the list every name is its own suffix's
// domain as the list's fallback rule ("*") gives it.
[[nodiscard]] std::optional<std::string> RegistrableDomain(
    std::string_view name, bool bPrivate);

// The site key of a host as GetHost gives it (a "user@" part and a port
// included): under a registrable rule, equal keys mean the same site. The
// name is taken in lower-case ASCII (an internationalised name in its
// punycode form, a trailing dot dropped), then an IPv4 or IPv6 address, a
// single label and a public suffix are their own site, and any other name
// is its registrable domain. A port other than the default of `sScheme`
// (80 for http, 443 for https, 21 for ftp, any case) is kept behind a ":".
// Throws only std::bad_alloc.
[[nodiscard]] std::string SiteKey(std::u16string_view sHost,
                                  std::u16string_view sScheme, bool bPrivate);

// SiteKey with the sites of the names already seen kept: one per run, on its
// thread.
class SiteCache {
 public:
  explicit SiteCache(bool bPrivate) : bPrivate_(bPrivate) {}

  [[nodiscard]] std::string Key(std::u16string_view sHost,
                                std::u16string_view sScheme);

 private:
  struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::u16string_view text) const {
      return std::hash<std::u16string_view>()(text);
    }
  };
  bool bPrivate_;
  // The site of each name as written (without user and port).
  std::unordered_map<std::u16string, std::string, ViewHash, std::equal_to<>>
      sites_;
};

}  // namespace quenlaris
