// UrlNormalizer: the URL library parses, cleans and writes the URL; the IDNA
// library turns an internationalised host into its ASCII form. What the
// libraries leave as written (the case of an ASCII host, the case of
// existing percent-escapes) is settled here.
#include "linkextract/UrlNormalizer.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include <curl/curl.h>
#include <idn2.h>

#include "platform/CodePage.h"

namespace quenlaris::detail {

namespace {

// Frees text the URL library allocated.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
  CurlText() = default;
  CurlText(const CurlText&) = delete;
  CurlText& operator=(const CurlText&) = delete;
};

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Escapes compare equal whatever the case of their hex digits; the
// normalised form writes them in upper case.
void UpperCaseEscapes(std::string& url) {
  for (size_t i = 0; i + 2 < url.size(); ++i) {
    if (url[i] == '%' && IsHexDigit(url[i + 1]) && IsHexDigit(url[i + 2])) {
      url[i + 1] = UpperAscii(url[i + 1]);
      url[i + 2] = UpperAscii(url[i + 2]);
      i += 2;
    }
  }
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
  ~Handle() { curl_url_cleanup(url); }
};

UrlNormalizer::UrlNormalizer() : handle_(std::make_unique<Handle>()) {
  handle_->url = curl_url();
  if (handle_->url == nullptr) throw std::bad_alloc();
}

UrlNormalizer::~UrlNormalizer() = default;

std::optional<std::u16string> UrlNormalizer::Normalize(std::u16string_view url,
                                                       std::u16string& why) {
  std::string text = platform::Utf16ToUtf8(url);
  if (text.find('\0') != std::string::npos) {
    why = u"url: holds a NUL character";
    return std::nullopt;
  }
  // The fragment is handed over on its own: the library encodes a fragment
  // only when it is set as a part.
  std::string fragment;
  bool has_fragment = false;
  if (const size_t hash = text.find('#'); hash != std::string::npos) {
    fragment = text.substr(hash + 1);
    text.resize(hash);
    has_fragment = true;
  }
  // A space anywhere before the fragment is "%20": the library would write
  // one in the query as "+", which is another URL.
  if (text.find(' ') != std::string::npos) {
    std::string spaced;
    spaced.reserve(text.size() + 8);
    for (const char c : text) {
      if (c == ' ') {
        spaced += "%20";
      } else {
        spaced.push_back(c);
      }
    }
    text.swap(spaced);
  }
  CURLU* handle = handle_->url;
  CURLUcode rc = curl_url_set(handle, CURLUPART_URL, text.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  if (rc == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (rc != CURLUE_OK) {
    why = Why("url", curl_url_strerror(rc));
    return std::nullopt;
  }
  rc = curl_url_set(handle, CURLUPART_FRAGMENT,
                    has_fragment ? fragment.c_str() : nullptr,
                    CURLU_URLENCODE);
  if (rc == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (rc != CURLUE_OK) {
    why = Why("fragment", curl_url_strerror(rc));
    return std::nullopt;
  }

  CurlText host;
  rc = curl_url_get(handle, CURLUPART_HOST, &host.text, 0);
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
    // The lookup form of the name, as resolvers are asked for it; names that
    // only the older mapping accepts (upper-case letters, "ß") get that one.
    char* ascii = nullptr;
    int idn = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.text),
                             reinterpret_cast<uint8_t**>(&ascii),
                             IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (idn != IDN2_OK) {
      idn = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.text),
                           reinterpret_cast<uint8_t**>(&ascii),
                           IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
    }
    if (idn == IDN2_MALLOC) throw std::bad_alloc();
    if (idn != IDN2_OK) {
      why = Why("host", idn2_strerror(idn));
      return std::nullopt;
    }
    rc = curl_url_set(handle, CURLUPART_HOST, ascii, 0);
    idn2_free(ascii);
  } else if (upper) {
    std::string lower(host_text);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    rc = curl_url_set(handle, CURLUPART_HOST, lower.c_str(), 0);
  }
  if (rc == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (rc != CURLUE_OK) {
    why = Why("host", curl_url_strerror(rc));
    return std::nullopt;
  }

  CurlText written;
  rc = curl_url_get(handle, CURLUPART_URL, &written.text,
                    CURLU_NO_DEFAULT_PORT);
  if (rc == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (rc != CURLUE_OK) {
    why = Why("url", curl_url_strerror(rc));
    return std::nullopt;
  }
  std::string result(written.text);
  UpperCaseEscapes(result);
  return platform::Utf8ToUtf16(result);
}

}  // namespace quenlaris::detail
