// UrlNormalizer: a resolved link written as crawlers compare links, computed
// with the system's URL library (and its IDNA library for host names),
// loaded when the first normaliser is made. One belongs to one run on one
// thread; it keeps the library's URL handle between links.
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
  // case. nullopt when the URL library or the IDNA library refuses the URL,
  // or when the libraries cannot be loaded; `why` then says why in a few
  // words ("host: ..."). Throws only std::bad_alloc.
  // A URL that is plainly in that form already (lower-case scheme and host
  // name, a path, printable ASCII only, no dot segment, escapes in upper
  // case, no empty query or fragment) comes back as it is without a trip
  // through the libraries, which would return it unchanged.
  [[nodiscard]] std::optional<std::u16string> Normalize(std::u16string_view url,
                                                        std::u16string& why);

  // Normalize through the libraries always: what the shortcut above must
  // agree with.
  [[nodiscard]] std::optional<std::u16string> NormalizeWithLibraries(
      std::u16string_view url, std::u16string& why);

  // The libraries that cannot be loaded ("libcurl.so.4", "libidn2.so.0", or
  // both joined by " and "); "" when both are there. Loads them if no
  // normaliser has yet. Any thread.
  [[nodiscard]] static std::string MissingLibraries();

  // The ASCII (punycode) form of the host name `utf8`, as Normalize writes
  // an internationalised host; nullopt when the IDNA library refuses the
  // name or cannot be loaded. Loads the IDNA library alone. Any thread.
  // Throws only std::bad_alloc.
  [[nodiscard]] static std::optional<std::string> AsciiHostName(
      const std::string& utf8);

  // Whether `url` is plainly in normal form already (the shortcut's test).
  [[nodiscard]] static bool PlainlyNormal(std::u16string_view url);

 private:
  // The URL the library holds in `handle` (its CURLU), in normal form.
  static std::optional<std::u16string> Written(void* handle,
                                               std::u16string& why);

  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace quenlaris::detail
