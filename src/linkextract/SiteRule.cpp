// SiteRule: the site of a host under the registrable rules, through the
// system's public suffix list (libpsl with the list's package data). Any
// thread; the list is shared read-only once loaded.
#include <quenlaris/linkextract/SiteRule.h>

#include <arpa/inet.h>
#include <dlfcn.h>

#include <libpsl.h>
#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/CodePage.h>
#include "linkextract/UrlNormalizer.h"

namespace quenlaris {

namespace {

// The suffix library's calls, bound when a registrable rule first needs
// them: a process that never uses one (the default rule) does not load the
// library and what it links at start-up. Null without the library.
struct SuffixLibrary {
  decltype(&::psl_latest) latest = nullptr;
  decltype(&::psl_builtin) builtin = nullptr;
  decltype(&::psl_is_public_suffix2) is_public_suffix2 = nullptr;
};

template <class F>
bool Bind(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  return function != nullptr;
}

const SuffixLibrary* Suffixes() {
  static const std::optional<SuffixLibrary> library =
      []() -> std::optional<SuffixLibrary> {
    // Loaded for the life of the process, as the list it gives is.
    void* handle = dlopen("libpsl.so.5", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::nullopt;
    SuffixLibrary bound;
    if (!Bind(handle, "psl_latest", bound.latest) ||
        !Bind(handle, "psl_builtin", bound.builtin) ||
        !Bind(handle, "psl_is_public_suffix2", bound.is_public_suffix2)) {
      return std::nullopt;
    }
    return bound;
  }();
  return library ? &*library : nullptr;
}

// The newest list the system has (its package data, or the library's own
// copy when that is newer), loaded once for the whole process and never
// freed: every run of every thread reads it. Null without either, or
// without the library.
const psl_ctx_t* SuffixList() {
  static const psl_ctx_t* const list = []() -> const psl_ctx_t* {
    const SuffixLibrary* library = Suffixes();
    if (library == nullptr) return nullptr;
    if (const psl_ctx_t* latest = library->latest(nullptr)) return latest;
    return library->builtin();
  }();
  return list;
}

// The name and port of a host as GetHost gives it: the "user@" part is
// dropped, an IPv6 address keeps its brackets, and the port is what follows
// the first ":" after the name (empty when there is none).
struct HostParts {
  std::u16string_view name;
  std::u16string_view port;
};

HostParts SplitHost(std::u16string_view host) {
  if (const size_t at = host.rfind(u'@'); at != std::u16string_view::npos) {
    host.remove_prefix(at + 1);
  }
  size_t name_end = 0;
  if (!host.empty() && host.front() == u'[') {
    const size_t close = host.find(u']');
    name_end = close == std::u16string_view::npos ? host.size() : close + 1;
  }
  const size_t colon = host.find(u':', name_end);
  if (colon == std::u16string_view::npos) return {host, {}};
  return {host.substr(0, colon), host.substr(colon + 1)};
}

std::u16string_view DefaultPort(std::u16string_view scheme) {
  if (platform::EqualsIgnoreAsciiCase(scheme, u"http")) return u"80";
  if (platform::EqualsIgnoreAsciiCase(scheme, u"https")) return u"443";
  if (platform::EqualsIgnoreAsciiCase(scheme, u"ftp")) return u"21";
  return {};
}

// The port as the key carries it: none for an empty port or the scheme's
// default, a number without its leading zeros, any other text as written.
std::u16string_view KeyPort(std::u16string_view port,
                            std::u16string_view scheme) {
  if (port.empty()) return {};  // most hosts: no need to read the scheme
  const bool digits =
      !port.empty() && std::all_of(port.begin(), port.end(), [](char16_t c) {
        return c >= u'0' && c <= u'9';
      });
  if (digits) {
    const size_t first = port.find_first_not_of(u'0');
    port = first == std::u16string_view::npos ? u"0" : port.substr(first);
  }
  if (port.empty() || port == DefaultPort(scheme)) return {};
  return port;
}

bool IsIpv4(const std::string& name) {
  in_addr address{};
  return inet_pton(AF_INET, name.c_str(), &address) == 1;
}

// The site of a host name as written, without user and port.
std::string SiteOfWrittenName(std::u16string_view written, bool bPrivate) {
  std::string name = platform::Utf16ToUtf8(written);
  if (!name.empty() && name.back() == '.') name.pop_back();
  platform::LowerAsciiInPlace(name);
  if (!name.empty() && name.front() == '[') {
    // An IPv6 address in its canonical form, so that the ways of writing one
    // address are one site.
    if (name.size() > 2 && name.back() == ']') {
      const std::string inner = name.substr(1, name.size() - 2);
      in6_addr address{};
      char text[INET6_ADDRSTRLEN] = {};
      if (inet_pton(AF_INET6, inner.c_str(), &address) == 1 &&
          inet_ntop(AF_INET6, &address, text, sizeof text) != nullptr) {
        return "[" + std::string(text) + "]";
      }
    }
    return name;
  }
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return (c & 0x80) != 0; })) {
    // A name the IDNA library refuses is compared as written.
    if (std::optional<std::string> ascii =
            detail::UrlNormalizer::AsciiHostName(name)) {
      name = std::move(*ascii);
    }
  }
  if (name.find('.') == std::string::npos || IsIpv4(name)) return name;
  if (std::optional<std::string> domain = RegistrableDomain(name, bPrivate)) {
    return std::move(*domain);
  }
  return name;
}

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::u16string_view text) const {
    return std::hash<std::u16string_view>()(text);
  }
};
using SiteMap =
    std::unordered_map<std::u16string, std::string, ViewHash, std::equal_to<>>;

// The sites of the names this thread has looked up, per choice of sections
// (ICANN alone, both): the list does not change while the process runs.
thread_local SiteMap tSites[2];
constexpr size_t kMaxCachedSites = size_t{1} << 16;

// Whether the host name `name` as written may have the site `site`: false
// only when it cannot, so that the list is not asked about the names of
// other sites. A plain ASCII name's site is always the name itself or one of
// its endings of whole labels, in lower case and without a trailing dot;
// for other names (an IPv6 address, an internationalised name) nothing is
// ruled out.
bool MayEndWithSite(std::u16string_view name, std::string_view site) {
  if (name.empty() || name.front() == u'[') return true;
  if (std::any_of(name.begin(), name.end(),
                  [](char16_t c) { return c >= 0x80; })) {
    return true;
  }
  if (name.back() == u'.') name.remove_suffix(1);
  if (name.size() < site.size()) return false;
  const size_t start = name.size() - site.size();
  if (start > 0 && name[start - 1] != u'.') return false;
  return platform::EqualsIgnoreAsciiCase(name.substr(start), site);
}

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>()(text);
  }
};
// The list's answers for the endings of names this thread has asked about,
// per section choice: the endings ("com", "co.uk") recur in name after name.
thread_local std::unordered_map<std::string, bool, NameHash, std::equal_to<>>
    tSuffixes[2];

// Whether `name` is a public suffix under `type`; `whole`: a whole host name,
// seen once (its site is kept), so not worth keeping.
bool IsPublicSuffix(const psl_ctx_t* list, const char* name, int type,
                    bool whole) {
  const auto is_public_suffix2 = Suffixes()->is_public_suffix2;
  if (whole) return is_public_suffix2(list, name, type) != 0;
  auto& answers = tSuffixes[type == PSL_TYPE_ICANN ? 0 : 1];
  auto found = answers.find(std::string_view(name));
  if (found != answers.end()) return found->second;
  if (answers.size() >= kMaxCachedSites) answers.clear();
  const bool suffix = is_public_suffix2(list, name, type) != 0;
  answers.emplace(name, suffix);
  return suffix;
}

}  // namespace

std::optional<SiteRule> SiteRuleNamed(std::u16string_view name) {
  for (const SiteRule rule : {SiteRule::kHost, SiteRule::kRegistrable,
                              SiteRule::kRegistrablePrivate}) {
    if (name == SiteRuleName(rule)) return rule;
  }
  return std::nullopt;
}

std::u16string_view SiteRuleName(SiteRule rule) {
  switch (rule) {
    case SiteRule::kRegistrable:
      return u"registrable";
    case SiteRule::kRegistrablePrivate:
      return u"registrable-private";
    case SiteRule::kHost:
      break;
  }
  return u"host";
}

bool SuffixListAvailable() { return SuffixList() != nullptr; }

std::optional<std::string> RegistrableDomain(std::string_view name,
                                             bool bPrivate) {
  const std::string text(name);
  const psl_ctx_t* list = SuffixList();
  if (list == nullptr) {
    // The list's fallback rule alone: the last label is the suffix.
    const size_t last = text.rfind('.');
    if (last == std::string::npos) return std::nullopt;
    const size_t before =
        last == 0 ? std::string::npos : text.rfind('.', last - 1);
    return before == std::string::npos ? text : text.substr(before + 1);
  }
  // The library's own answer (psl_registrable_domain) applies both sections
  // at once; the labels are walked here as it walks them, so that the ICANN
  // section can be asked alone: from the left, the registrable domain is the
  // name just before the first public suffix (from the left, so that a
  // suffix below a name that is no suffix, as some list entries are, is
  // still found).
  const int type = bPrivate ? PSL_TYPE_ANY : PSL_TYPE_ICANN;
  const char* domain = text.c_str();
  const char* registrable = nullptr;
  while (!IsPublicSuffix(list, domain, type, domain == text.c_str())) {
    const char* dot = std::strchr(domain, '.');
    if (dot == nullptr) break;
    registrable = domain;
    domain = dot + 1;
  }
  if (registrable == nullptr) return std::nullopt;
  return std::string(registrable);
}

std::string SiteKey(std::u16string_view sHost, std::u16string_view sScheme,
                    bool bPrivate) {
  return SiteCache(bPrivate).Key(sHost, sScheme);
}

const std::string& SiteCache::SiteOfName(std::u16string_view name) {
  SiteMap& sites = tSites[bPrivate_ ? 1 : 0];
  auto found = sites.find(name);
  if (found == sites.end()) {
    // A crawl meets a bounded number of names; past the bound the thread
    // starts afresh rather than grow without end.
    if (sites.size() >= kMaxCachedSites) sites.clear();
    found =
        sites.emplace(std::u16string(name), SiteOfWrittenName(name, bPrivate_))
            .first;
  }
  return found->second;
}

std::string SiteCache::Key(std::u16string_view sHost,
                           std::u16string_view sScheme) {
  const HostParts parts = SplitHost(sHost);
  std::string key = SiteOfName(parts.name);
  if (const std::u16string_view port = KeyPort(parts.port, sScheme);
      !port.empty()) {
    key += ':';
    key += platform::Utf16ToUtf8(port);
  }
  return key;
}

void SiteCache::SetHome(std::u16string_view sHost,
                        std::u16string_view sScheme) {
  const HostParts parts = SplitHost(sHost);
  home_name_ = parts.name;
  home_site_ = SiteOfName(parts.name);
  home_port_ = KeyPort(parts.port, sScheme);
  last_name_.clear();
  last_at_home_ = home_site_.empty();
}

bool SiteCache::AtHome(std::u16string_view sHost, std::u16string_view sScheme) {
  const HostParts parts = SplitHost(sHost);
  if (KeyPort(parts.port, sScheme) != home_port_) return false;
  // Most links name the page's own host, and links to one other host tend
  // to come together: neither needs a look-up.
  if (parts.name == home_name_) return true;
  if (parts.name != last_name_) {
    last_name_ = parts.name;
    last_at_home_ = MayEndWithSite(parts.name, home_site_) &&
                    SiteOfName(parts.name) == home_site_;
  }
  return last_at_home_;
}

}  // namespace quenlaris
