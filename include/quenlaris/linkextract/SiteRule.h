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

// Whether the public suffix list can be read (the suffix library loads and
// gives a list); without it the registrable rules fall back to the list's
// default rule, the last label as the suffix. Loads the library. Any thread.
[[nodiscard]] bool SuffixListAvailable();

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

// SiteKey with a home site that hosts are compared with: one per run, on
// its thread. The sites of the names already seen are kept for the thread
// (up to a bound), so that pages of one crawl share their look-ups.
class SiteCache {
 public:
  explicit SiteCache(bool bPrivate) : bPrivate_(bPrivate) {}

  // SiteKey of `sHost` read with `sScheme`.
  [[nodiscard]] std::string Key(std::u16string_view sHost,
                                std::u16string_view sScheme);

  // Makes the site of `sHost` read with `sScheme` the home site.
  void SetHome(std::u16string_view sHost, std::u16string_view sScheme);
  // Whether `sHost` read with `sScheme` is on the home site: what comparing
  // the keys gives, without making one.
  [[nodiscard]] bool AtHome(std::u16string_view sHost,
                            std::u16string_view sScheme);

 private:
  // The site of a host name as written (without user and port); the
  // reference holds until the next call.
  const std::string& SiteOfName(std::u16string_view name);

  bool bPrivate_;
  // The home site: its name as given, its site and its port.
  std::u16string home_name_;
  std::string home_site_;
  std::u16string home_port_;
  // The name AtHome looked up last, and whether its site is the home site
  // (what an empty name gives, for the name not yet set).
  std::u16string last_name_;
  bool last_at_home_ = false;
};

}  // namespace quenlaris
