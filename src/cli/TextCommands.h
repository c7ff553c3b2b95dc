// The text commands of quenlaris: resolve, parse-url, decode and site. Each
// takes UTF-8 command-line text, runs the component's routines on its UTF-16
// form and writes UTF-8 lines. Main thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace quenlaris::cli {

// Prints ResolveURL(ParseURL(base), ParseURL(link)) for each link, one per
// line; with `json` each as a JSON string. Returns the exit status (0).
int RunResolve(const std::string& base, const std::vector<std::string>& links,
               bool json, std::FILE* out);

// Prints one JSON object per URL with the six fields of URLParts in their
// declaration order. Returns the exit status (0).
int RunParseUrl(const std::vector<std::string>& urls, std::FILE* out);

// Prints DecodeHTMLCharRefs of each text, one per line; with `json` each as
// a JSON string. At the first run-time error prints "error N: description"
// on `err` and returns 1 (the texts before it are printed); otherwise 0.
int RunDecode(const std::vector<std::string>& texts, bool json, std::FILE* out,
              std::FILE* err);

// Prints, per host (a host name with any port, or a URL), one JSON object:
// "host" as given, and the site key of the host under "registrable" (the
// public suffix list's ICANN section) and "registrable-private" (both
// sections), as the --site rules compare them. A bare host is read as the
// host of an http URL. Returns the exit status (0).
int RunSite(const std::vector<std::string>& hosts, std::FILE* out);

}  // namespace quenlaris::cli
