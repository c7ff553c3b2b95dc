// UrlNormalizer: the URL library parses, cleans and writes the URL; the IDNA
// library turns an internationalised host into its ASCII form. What the
// libraries leave as written (the case of an ASCII host, the case of
// existing percent-escapes) is settled here.
//
// Both libraries are loaded when the first normaliser is made, not when the
// process starts: the URL library brings some thirty shared libraries with
// it, whose loading would cost every run of the command-line tool, with or
// without the option, more than a small page's extraction.
#include "linkextract/UrlNormalizer.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include <curl/curl.h>
#include <idn2.h>

#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/CodePage.h>

namespace quenlaris::detail {

namespace {

// The functions of the two libraries that the normaliser calls.
struct Libraries {
  decltype(&::curl_url) curl_url = nullptr;
  decltype(&::curl_url_cleanup) curl_url_cleanup = nullptr;
  decltype(&::curl_url_set) curl_url_set = nullptr;
  decltype(&::curl_url_get) curl_url_get = nullptr;
  decltype(&::curl_url_strerror) curl_url_strerror = nullptr;
  decltype(&::curl_free) curl_free = nullptr;
  decltype(&::idn2_lookup_u8) idn2_lookup_u8 = nullptr;
  decltype(&::idn2_strerror) idn2_strerror = nullptr;
  decltype(&::idn2_free) idn2_free = nullptr;
  bool loaded = false;
  std::string missing;  // the libraries that could not be loaded
};

template <class F>
bool Bind(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  return function != nullptr;
}

Libraries Load() {
  Libraries lib;
  // The libraries' run-time names on the system; they stay loaded for the
  // life of the process.
  void* curl = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  void* idn2 = dlopen("libidn2.so.0", RTLD_NOW | RTLD_LOCAL);
  if (curl == nullptr) lib.missing = "libcurl.so.4";
  if (idn2 == nullptr) {
    lib.missing += lib.missing.empty() ? "libidn2.so.0" : " and libidn2.so.0";
  }
  if (curl == nullptr || idn2 == nullptr) return lib;
  lib.loaded = Bind(curl, "curl_url", lib.curl_url) &&
               Bind(curl, "curl_url_cleanup", lib.curl_url_cleanup) &&
               Bind(curl, "curl_url_set", lib.curl_url_set) &&
               Bind(curl, "curl_url_get", lib.curl_url_get) &&
               Bind(curl, "curl_url_strerror", lib.curl_url_strerror) &&
               Bind(curl, "curl_free", lib.curl_free) &&
               Bind(idn2, "idn2_lookup_u8", lib.idn2_lookup_u8) &&
               Bind(idn2, "idn2_strerror", lib.idn2_strerror) &&
               Bind(idn2, "idn2_free", lib.idn2_free);
  if (!lib.loaded) lib.missing = "libcurl.so.4 or libidn2.so.0 (too old)";
  return lib;
}

// Loaded once for all threads, on first use.
const Libraries& Libs() {
  static const Libraries libraries = Load();
  return libraries;
}

// The IDNA library alone, for host names outside a normalisation: loading
// the URL library as well would cost a process more than all its look-ups.
struct Idna {
  decltype(&::idn2_lookup_u8) idn2_lookup_u8 = nullptr;
  decltype(&::idn2_free) idn2_free = nullptr;
  bool loaded = false;
};

const Idna& IdnaLib() {
  static const Idna idna = [] {
    Idna lib;
    void* idn2 = dlopen("libidn2.so.0", RTLD_NOW | RTLD_LOCAL);
    lib.loaded = idn2 != nullptr &&
                 Bind(idn2, "idn2_lookup_u8", lib.idn2_lookup_u8) &&
                 Bind(idn2, "idn2_free", lib.idn2_free);
    return lib;
  }();
  return idna;
}

// The lookup form of the host name `name`, as resolvers are asked for it,
// into `ascii` (to free with idn2_free); names that only the older mapping
// accepts (upper-case letters, "ß") get that one. The library's code;
// throws std::bad_alloc when it runs out of memory.
int LookupName(decltype(&::idn2_lookup_u8) lookup, const char* name,
               char*& ascii) {
  int idn = lookup(reinterpret_cast<const uint8_t*>(name),
                   reinterpret_cast<uint8_t**>(&ascii),
                   IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (idn != IDN2_OK) {
    idn = lookup(reinterpret_cast<const uint8_t*>(name),
                 reinterpret_cast<uint8_t**>(&ascii),
                 IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
  }
  if (idn == IDN2_MALLOC) throw std::bad_alloc();
  return idn;
}

// Frees text the URL library allocated.
struct CurlText {
  char* text = nullptr;
  ~CurlText() {
    if (text != nullptr) Libs().curl_free(text);
  }
  CurlText() = default;
  CurlText(const CurlText&) = delete;
  CurlText& operator=(const CurlText&) = delete;
};

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// Escapes compare equal whatever the case of their hex digits; the
// normalised form writes them in upper case.
void UpperCaseEscapes(std::string& url) {
  for (size_t i = 0; i + 2 < url.size(); ++i) {
    if (url[i] == '%' && IsHexDigit(url[i + 1]) && IsHexDigit(url[i + 2])) {
      url[i + 1] = platform::ToUpperAscii(url[i + 1]);
      url[i + 2] = platform::ToUpperAscii(url[i + 2]);
      i += 2;
    }
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return platform::ToLowerAscii(c) - 'a' + 10;
}

// The characters RFC 3986 calls unreserved: an escape of one means the
// character itself.
bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

// Decodes, in the host of `url` (an absolute URL), the percent-escapes of
// unreserved characters: "%41.example" names the host "A.example", which
// the case folding then writes "a.example", so it compares equal to the
// same host written plainly. The user name, the port and an IP literal in
// brackets are left as they are; other escapes are left to the URL library.
void DecodeUnreservedInHost(std::string& url) {
  size_t at = url.find("//");
  if (at == std::string::npos) return;
  at += 2;
  const size_t end = std::min(url.find_first_of("/?#\\", at), url.size());
  const size_t user_end = url.rfind('@', end - 1);
  if (user_end != std::string::npos && user_end >= at) at = user_end + 1;
  if (at < end && url[at] == '[') return;
  const size_t host_end = std::min(url.find(':', at), end);
  if (url.find('%', at) >= host_end) return;
  std::string decoded;
  decoded.reserve(url.size());
  decoded.append(url, 0, at);
  for (size_t i = at; i < host_end; ++i) {
    if (url[i] == '%' && i + 2 < host_end && IsHexDigit(url[i + 1]) &&
        IsHexDigit(url[i + 2])) {
      const auto c =
          static_cast<char>(HexValue(url[i + 1]) * 16 + HexValue(url[i + 2]));
      if (IsUnreserved(c)) {
        decoded.push_back(c);
        i += 2;
        continue;
      }
    }
    decoded.push_back(url[i]);
  }
  decoded.append(url, host_end, std::string::npos);
  url.swap(decoded);
}

// Whether the host of `url` (an absolute URL) may need the case folding or
// the IDNA conversion: its authority (from "//" to the path, query or
// fragment) holds an upper-case ASCII letter, a non-ASCII byte or a
// percent-escape (which the library decodes into the host it hands out).
// Without any the library's host is already in its normal form.
bool HostMayChange(std::string_view url) {
  size_t at = url.find("//");
  if (at == std::string_view::npos) return true;
  at += 2;
  const size_t end = std::min(url.find_first_of("/?#\\", at), url.size());
  for (size_t i = at; i < end; ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z') || (c & 0x80) != 0 || c == '%') return true;
  }
  return false;
}

std::u16string Why(std::string_view part, const char* reason) {
  std::string text(part);
  text += ": ";
  text += reason;
  return platform::Utf8ToUtf16(text);
}

}  // namespace

struct UrlNormalizer::Handle {
  CURLU* url = nullptr;
  ~Handle() {
    if (url != nullptr) Libs().curl_url_cleanup(url);
  }
};

UrlNormalizer::UrlNormalizer() : handle_(std::make_unique<Handle>()) {
  if (!Libs().loaded) return;
  handle_->url = Libs().curl_url();
  if (handle_->url == nullptr) throw std::bad_alloc();
}

UrlNormalizer::~UrlNormalizer() = default;

std::string UrlNormalizer::MissingLibraries() { return Libs().missing; }

bool UrlNormalizer::PlainlyNormal(std::u16string_view url) {
  size_t at = 0;
  for (const std::u16string_view scheme :
       {u"http://", u"https://", u"ftp://"}) {
    if (url.starts_with(scheme)) {
      at = scheme.size();
      break;
    }
  }
  if (at == 0) return false;
  // A host name in lower case that cannot be read as an IPv4 address (the
  // library rewrites "1234" or "0x7f.1"): its last label starts with a
  // letter. No user, no port, and a path after it.
  const size_t host = at;
  size_t label = at;
  for (; at < url.size() && url[at] != u'/'; ++at) {
    const char16_t c = url[at];
    if (c == u'.') {
      label = at + 1;
    } else if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
                 c == u'-' || c == u'_')) {
      return false;
    }
  }
  if (at == host || at == url.size() || label >= at || url[label] < u'a' ||
      url[label] > u'z') {
    return false;
  }
  bool in_path = true;
  bool in_fragment = false;
  for (; at < url.size(); ++at) {
    const char16_t c = url[at];
    if (c <= u' ' || c >= 0x7F || c == u'\\') return false;
    if (c == u'%') {
      if (url.size() - at < 3) return false;
      for (size_t k = 1; k <= 2; ++k) {
        const char16_t h = url[at + k];
        if (!((h >= u'0' && h <= u'9') || (h >= u'A' && h <= u'F'))) {
          return false;
        }
      }
    } else if (c == u'.' && in_path && url[at - 1] == u'/') {
      return false;  // perhaps a dot segment
    } else if (c == u'?' || c == u'#') {
      // An empty query or fragment is dropped by the library; a second "#"
      // is left to it too.
      if (at + 1 == url.size() || url[at + 1] == u'#' ||
          (c == u'#' && in_fragment)) {
        return false;
      }
      in_path = false;
      in_fragment = in_fragment || c == u'#';
    }
  }
  return true;
}

std::optional<std::u16string> UrlNormalizer::Normalize(std::u16string_view url,
                                                       std::u16string& why) {
  if (PlainlyNormal(url)) return std::u16string(url);
  return NormalizeWithLibraries(url, why);
}

std::optional<std::u16string> UrlNormalizer::NormalizeWithLibraries(
    std::u16string_view url, std::u16string& why) {
  if (handle_->url == nullptr) {
    why = u"url: the URL library could not be loaded";
    return std::nullopt;
  }
  const Libraries& lib = Libs();
  const auto curl_url_set = lib.curl_url_set;
  const auto curl_url_get = lib.curl_url_get;
  const auto curl_url_strerror = lib.curl_url_strerror;
  std::string text = platform::Utf16ToUtf8(url);
  if (text.find('\0') != std::string::npos) {
    why = u"url: holds a NUL character";
    return std::nullopt;
  }
  // A space anywhere is "%20" (the library would write one in the query as
  // "+", which is another URL, and refuses one in the fragment); the
  // fragment's non-ASCII bytes are escaped here too, since the library
  // encodes only the parts before it.
  const size_t hash = text.find('#');
  bool needs_escapes = text.find(' ') != std::string::npos;
  for (size_t i = hash; i < text.size() && !needs_escapes; ++i) {
    needs_escapes = (text[i] & 0x80) != 0;
  }
  if (needs_escapes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == ' ' || (c >= 0x80 && hash != std::string::npos && i > hash)) {
        escaped.push_back('%');
        escaped.push_back(kHex[c >> 4]);
        escaped.push_back(kHex[c & 0xF]);
      } else {
        escaped.push_back(static_cast<char>(c));
      }
    }
    text.swap(escaped);
  }
  DecodeUnreservedInHost(text);
  CURLU* handle = handle_->url;
  const CURLUcode set =
      curl_url_set(handle, CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  if (set == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (set != CURLUE_OK) {
    why = Why("url", curl_url_strerror(set));
    return std::nullopt;
  }
  if (!HostMayChange(text)) return Written(handle, why);

  CurlText host;
  CURLUcode rc = curl_url_get(handle, CURLUPART_HOST, &host.text, 0);
  if (rc == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (rc != CURLUE_OK) {
    why = Why("host", curl_url_strerror(rc));
    return std::nullopt;
  }
  const std::string_view host_text(host.text);
  const bool non_ascii = std::any_of(host_text.begin(), host_text.end(),
                                     [](char c) { return (c & 0x80) != 0; });
  const bool upper = std::any_of(host_text.begin(), host_text.end(),
                                 [](char c) { return c >= 'A' && c <= 'Z'; });
  if (non_ascii) {
    char* ascii = nullptr;
    const int idn = LookupName(lib.idn2_lookup_u8, host.text, ascii);
    if (idn != IDN2_OK) {
      why = Why("host", lib.idn2_strerror(idn));
      return std::nullopt;
    }
    rc = curl_url_set(handle, CURLUPART_HOST, ascii, 0);
    lib.idn2_free(ascii);
  } else if (upper) {
    std::string lower(host_text);
    platform::LowerAsciiInPlace(lower);
    rc = curl_url_set(handle, CURLUPART_HOST, lower.c_str(), 0);
  }
  if (rc == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (rc != CURLUE_OK) {
    why = Why("host", curl_url_strerror(rc));
    return std::nullopt;
  }
  return Written(handle, why);
}

std::optional<std::string> UrlNormalizer::AsciiHostName(
    const std::string& utf8) {
  const Idna& lib = IdnaLib();
  if (!lib.loaded) return std::nullopt;
  char* ascii = nullptr;
  if (LookupName(lib.idn2_lookup_u8, utf8.c_str(), ascii) != IDN2_OK) {
    return std::nullopt;
  }
  std::string result(ascii);
  lib.idn2_free(ascii);
  return result;
}

std::optional<std::u16string> UrlNormalizer::Written(void* handle,
                                                     std::u16string& why) {
  const Libraries& lib = Libs();
  CurlText written;
  const CURLUcode rc =
      lib.curl_url_get(static_cast<CURLU*>(handle), CURLUPART_URL,
                       &written.text, CURLU_NO_DEFAULT_PORT);
  if (rc == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (rc != CURLUE_OK) {
    why = Why("url", lib.curl_url_strerror(rc));
    return std::nullopt;
  }
  std::string result(written.text);
  UpperCaseEscapes(result);
  return platform::Utf8ToUtf16(result);
}

}  // namespace quenlaris::detail
