// Test harness for CExtractLinks: runs one extraction on the calling thread's
// message loop and returns its events as text lines, one per event, with the
// arguments tab-separated (tabs, line breaks and backslashes escaped).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <quenlaris/linkextract/CExtractLinks.h>
#include "testing/TestObjects.h"

namespace quenlaris::testing {

// The arguments of Extract, with the defaults the fixtures start from.
struct ExtractSettings {
  std::string url = "http://example.com/dir/page.html";
  std::vector<std::pair<std::string, std::string>> links = {{"a", "href"}};
  int16_t bStripBookmarks = 0;
  int16_t bStripArgs = 0;
  int16_t bIncludeFtp = 0;
  int32_t nCurrentDepth = 1;
  int32_t nExtDomainDepth = 0;
  std::string sCurrentDomain = "example.com";
  std::string sInitialDomain = "example.com";
  int16_t bIgnoreDomainPrefix = 0;
  int16_t bSpiderExtDomains = 0;
  int16_t bLimitDepth = 0;
  int32_t nCodePage = 1252;
  bool bResources = false;  // the Resources setting
};

// Sets one setting by its contract name ("bStripArgs", "nCurrentDepth",
// "sCurrentDomain", "url", "links", "codepage", "resources" 0 or 1); false
// for an unknown name.
bool ApplySetting(ExtractSettings& settings, const std::string& name,
                  const std::string& value);

// Creates a CExtractLinks connected to `sink` and calls Extract with
// `settings` (a new Collection of LinkTypes). The run follows when the
// caller runs the message loop.
platform::Ref<CExtractLinks> StartExtraction(const std::string& path,
                                             const ExtractSettings& settings,
                                             platform::Ref<RecordingSink> sink);

// StartExtraction with the page read from `source`.
platform::Ref<CExtractLinks> StartExtraction(PageSource source,
                                             const ExtractSettings& settings,
                                             platform::Ref<RecordingSink> sink);

// One line per recorded event: "AddLinkToQueue\tsURL\tnDepth\tsParentURL\t
// nLinkLine\tnStartPos\tnEndPos\tsOrigValue" (and "\turl\trel\tnote\tkind"
// when the run reports resources, Empty ones as nothing), "Done\tTrue|False",
// "Error\tnumber\tstep" ("\tdescription" after it when the event carries
// one). Fails the current test when Done's Links is not a
// new, empty collection.
std::vector<std::string> FormatEvents(const RecordingSink& sink);

// StartExtraction, run to idle, FormatEvents.
std::vector<std::string> RunExtraction(const std::string& path,
                                       const ExtractSettings& settings);

// Escapes tab, CR, LF and backslash so an event fits on one line.
std::string Escape(const std::u16string& text);

}  // namespace quenlaris::testing
