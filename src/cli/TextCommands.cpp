// resolve, parse-url, decode and site. Main thread.
#include "cli/TextCommands.h"

#include <quenlaris/linkextract/SiteRule.h>
#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/RuntimeError.h>
#include <quenlaris/urltext/MExtractLinks.h>
#include "charrefs/modHTMLCharEncoding.h"
#include "cli/JsonLine.h"
#include "cli/Output.h"
#include "jsontext/JsonText.h"

namespace quenlaris::cli {
namespace {

// Writes `text` as one line: its JSON string with `json`, else plain UTF-8
// (a lone surrogate has no UTF-8 form and becomes U+FFFD there).
void PrintTextLine(std::u16string_view text, bool json, std::FILE* out) {
  std::string line;
  if (json) {
    jsontext::AppendString(line, text);
  } else {
    line = platform::Utf16ToUtf8(text);
  }
  line.push_back('\n');
  WriteOutput(out, line);
}

}  // namespace

int RunResolve(const std::string& base, const std::vector<std::string>& links,
               bool json, std::FILE* out) {
  const MExtractLinks::URLParts uBase =
      MExtractLinks::ParseURL(platform::Utf8ToUtf16(base));
  for (const auto& link : links) {
    const MExtractLinks::URLParts uLink =
        MExtractLinks::ParseURL(platform::Utf8ToUtf16(link));
    PrintTextLine(MExtractLinks::ResolveURL(uBase, uLink), json, out);
  }
  return 0;
}

int RunParseUrl(const std::vector<std::string>& urls, std::FILE* out) {
  for (const auto& url : urls) {
    const MExtractLinks::URLParts parts =
        MExtractLinks::ParseURL(platform::Utf8ToUtf16(url));
    std::string line = JsonLine()
                           .Add("sFragment", parts.sFragment)
                           .Add("sScheme", parts.sScheme)
                           .Add("sNetLoc", parts.sNetLoc)
                           .Add("sQuery", parts.sQuery)
                           .Add("sParams", parts.sParams)
                           .Add("sPath", parts.sPath)
                           .Line();
    WriteOutput(out, line);
  }
  return 0;
}

int RunDecode(const std::vector<std::string>& texts, bool json, std::FILE* out,
              std::FILE* err) {
  for (const auto& text : texts) {
    std::u16string decoded;
    try {
      decoded =
          modHTMLCharEncoding::DecodeHTMLCharRefs(platform::Utf8ToUtf16(text));
    } catch (const platform::RuntimeError& e) {
      // The texts before the error come out first, also when both streams
      // go to one terminal or file.
      FlushOutput(out);
      std::fprintf(err, "error %d: %s\n", e.number(), e.description().c_str());
      return 1;
    }
    PrintTextLine(decoded, json, out);
  }
  return 0;
}

int RunSite(const std::vector<std::string>& hosts, std::FILE* out) {
  for (const auto& host : hosts) {
    const std::u16string text = platform::Utf8ToUtf16(host);
    // A URL gives its host and scheme; a bare host is read as the host of
    // an http URL, as a page's domain is read with the page's scheme.
    const bool is_url = text.find(u"://") != std::u16string::npos;
    const std::u16string_view name =
        is_url ? MExtractLinks::HostOf(text, false) : std::u16string_view(text);
    const std::u16string_view scheme =
        is_url ? MExtractLinks::SchemeOf(text) : std::u16string_view(u"http");
    const std::string icann = SiteKey(name, scheme, false);
    const std::string both = SiteKey(name, scheme, true);
    WriteOutput(out,
                JsonLine()
                    .Add("host", text)
                    .Add("registrable", platform::Utf8ToUtf16(icann))
                    .Add("registrable-private", platform::Utf8ToUtf16(both))
                    .Line());
  }
  return 0;
}

}  // namespace quenlaris::cli
