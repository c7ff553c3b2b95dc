// Test harness for CExtractLinks (see ExtractHarness.h).
#include "ExtractHarness.h"

#include <gtest/gtest.h>

#include <sstream>

#include <quenlaris/linkextract/LinkTypes.h>
#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/Collection.h>
#include <quenlaris/platform/MessageLoop.h>

namespace quenlaris::testing {

using platform::Collection;
using platform::MakeRef;
using platform::Ref;
using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;
using platform::Variant;

bool ApplySetting(ExtractSettings& s, const std::string& name,
                  const std::string& value) {
  // Each flag goes through std::stoi and is then cast to int16_t, so "-1" stays -1, and a value
  // that is not a number throws instead of returning false.
  auto flag = [&] { return static_cast<int16_t>(std::stoi(value)); };
  if (name == "url") {
    s.url = value;
  } else if (name == "links") {
    // The list is replaced, not extended: "a:href img:src" gives {a, href}, {img, src}. A word
    // without a colon has colon == npos, and npos + 1 wraps to 0, so "a" gives {a, a}.
    s.links.clear();
    std::istringstream in(value);
    std::string pair;
    while (in >> pair) {
      const size_t colon = pair.find(':');
      s.links.emplace_back(pair.substr(0, colon), pair.substr(colon + 1));
    }
  } else if (name == "codepage") {
    s.nCodePage = std::stoi(value);
  } else if (name == "bStripBookmarks") {
    s.bStripBookmarks = flag();
  } else if (name == "bStripArgs") {
    s.bStripArgs = flag();
  } else if (name == "bIncludeFtp") {
    s.bIncludeFtp = flag();
  } else if (name == "nCurrentDepth") {
    s.nCurrentDepth = std::stoi(value);
  } else if (name == "nExtDomainDepth") {
    s.nExtDomainDepth = std::stoi(value);
  } else if (name == "sCurrentDomain") {
    s.sCurrentDomain = value;
  } else if (name == "sInitialDomain") {
    s.sInitialDomain = value;
  } else if (name == "bIgnoreDomainPrefix") {
    s.bIgnoreDomainPrefix = flag();
  } else if (name == "bSpiderExtDomains") {
    s.bSpiderExtDomains = flag();
  } else if (name == "bLimitDepth") {
    s.bLimitDepth = flag();
  } else if (name == "resources") {
    // Only the exact text "1" turns resources on; "true" or "0" leave the setting false.
    s.bResources = value == "1";
  } else {
    return false;
  }
  return true;
}

Ref<CExtractLinks> StartExtraction(const std::string& path,
                                   const ExtractSettings& s,
                                   Ref<RecordingSink> sink) {
  return StartExtraction(PageSource::File(Utf8ToUtf16(path)), s,
                         std::move(sink));
}

Ref<CExtractLinks> StartExtraction(PageSource source, const ExtractSettings& s,
                                   Ref<RecordingSink> sink) {
  auto extractor = MakeRef<CExtractLinks>();
  // The sink is connected before Extract, so it sees every event of the run.
  extractor->Events()->Connect(sink);
  extractor->SetPageCodePage(s.nCodePage);
  // SetResources is only called to turn resources on; otherwise the extractor keeps its own
  // default.
  if (s.bResources) extractor->SetResources(true);
  // One LinkTypes is built per pair, in the order the pairs were given.
  auto link_types = MakeRef<Collection>();
  for (const auto& [tag, attribute] : s.links) {
    auto link_type = MakeRef<LinkTypes>();
    link_type->set_sTag(Utf8ToUtf16(tag));
    link_type->set_sAttribute(Utf8ToUtf16(attribute));
    link_types->Add(Variant(link_type));
  }
  extractor->Extract(std::move(source), Utf8ToUtf16(s.url), Variant(link_types),
                     s.bStripBookmarks, s.bStripArgs, s.bIncludeFtp,
                     s.nCurrentDepth, s.nExtDomainDepth,
                     Utf8ToUtf16(s.sCurrentDomain),
                     Utf8ToUtf16(s.sInitialDomain), s.bIgnoreDomainPrefix,
                     s.bSpiderExtDomains, s.bLimitDepth);
  // The extractor is returned so a test can call Extract or Start on it again.
  return extractor;
}

// The text is converted to UTF-8 first and escaped byte by byte. Multi-byte sequences pass
// through, because none of their bytes are ASCII. Backslashes are doubled so a literal backslash-t
// in the text (\\t) is not confused with an escaped tab (\t).
std::string Escape(const std::u16string& text) {
  std::string out;
  for (const char c : Utf16ToUtf8(text)) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::vector<std::string> FormatEvents(const RecordingSink& sink) {
  std::vector<std::string> lines;
  for (const auto& call : sink.calls) {
    std::string line = Utf16ToUtf8(call.name);
    // Any other argument count, for any event, falls through to "(unexpected arguments)" rather
    // than failing.
    if (call.name == u"AddLinkToQueue" &&
        (call.args.size() == 7 || call.args.size() == 11)) {
      // With resources: url, rel and note (Empty without their options),
      // then the kind (Empty for a link type's link).
      for (const Variant& arg : call.args) {
        line += '\t';
        // The tab is added before an Empty argument is skipped, so columns stay aligned: an Empty
        // rel shows as two adjacent tabs.
        if (arg.IsEmpty()) continue;
        line += arg.IsString() ? Escape(arg.string())
                               : std::to_string(arg.long_value());
      }
    } else if (call.name == u"Done" && call.args.size() == 2) {
      // If the first argument is not a Collection, the cast yields null and the expectation fails.
      // The line is still formatted and the test continues.
      auto* links = dynamic_cast<Collection*>(call.args[0].object().get());
      EXPECT_TRUE(links != nullptr && links->Count() == 0)
          << "Done must carry a new, empty Links collection";
      // Any value other than kTrue is printed as False.
      line += call.args[1].boolean() == platform::kTrue ? "\tTrue" : "\tFalse";
    } else if (call.name == u"Error" &&
               (call.args.size() == 2 || call.args.size() == 3)) {
      line += '\t' + std::to_string(call.args[0].long_value()) + '\t' +
              std::to_string(call.args[1].long_value());
      // The description is escaped so a multi-line message still fits on one line.
      if (call.args.size() == 3) line += '\t' + Escape(call.args[2].ToString());
    } else {
      line += "\t(unexpected arguments)";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> RunExtraction(const std::string& path,
                                       const ExtractSettings& settings) {
  auto sink = MakeRef<RecordingSink>();
  StartExtraction(path, settings, sink);
  // The sink only holds the whole run once the loop is idle, because Extract returns before any
  // event is raised.
  platform::MessageLoop::Current().RunUntilIdle();
  return FormatEvents(*sink);
}

}  // namespace quenlaris::testing
