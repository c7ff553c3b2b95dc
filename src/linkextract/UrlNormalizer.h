// UrlNormalizer: a resolved link written as crawlers compare links, computed
// with the system's URL library (and its IDNA library for host names). One
// belongs to one run on one thread; it keeps the library's URL handle
// between links.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenlaris::detail {

class UrlNormalizer {
 public:
  UrlNormalizer();
  ~UrlNormalizer();
  UrlNormalizer(const UrlNormalizer&) = delete;
  UrlNormalizer& operator=(const UrlNormalizer&) = delete;

  // `url` (an absolute http, https or ftp URL) with the syntax normalisation
  // of RFC 3986: scheme and host in lower case, an internationalised host in
  // its ASCII (punycode) form, dot segments removed, the scheme's default
  // port dropped, an empty path written "/", spaces and non-ASCII characters
  // percent-encoded as UTF-8, and every percent-escape's hex digits in upper
  // case. nullopt when the URL library or the IDNA library refuses the URL;
  // `why` then says why in a few words ("host: ..."). Throws only
  // std::bad_alloc.
  [[nodiscard]] std::optional<std::u16string> Normalize(
      std::u16string_view url, std::u16string& why);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace quenlaris::detail
