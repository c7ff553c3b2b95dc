// End to end on real saved pages (the shared page corpus, which is not part
// of the project: its pages belong to their publishers): every run ends with
// exactly one Done, and every reported position points at the value in the
// file, on the line where it stands. QUENLARIS_CORPUS_DIR in the environment
// names another copy; without a corpus the test is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/MessageLoop.h>
#include "ExtractHarness.h"

namespace quenlaris::testing {
namespace {

namespace fs = std::filesystem;
using platform::MakeRef;

fs::path CorpusDir() {
  if (const char* dir = std::getenv("QUENLARIS_CORPUS_DIR")) return dir;
  return QUENLARIS_CORPUS_DIR;
}

// A few pages of the corpus: long and short, with and without a BASE tag.
const char* const kPages[] = {"rdb-daringfireball-1.html", "rdb-001.html",
                              "aeb-85439e26c41c7590.html",
                              "aeb-14cc2a0ca59c62a8.html"};

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CExtractLinksCorpusTest, PositionsPointAtTheValuesInTheFile) {
  const fs::path kCorpus = CorpusDir();
  std::ifstream manifest(kCorpus / "manifest.tsv");
  if (!manifest) GTEST_SKIP() << "no page corpus at " << kCorpus;
  std::map<std::string, std::string> urls;
  for (std::string line; std::getline(manifest, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const size_t end = line.find('\t', tab + 1);
    urls[line.substr(0, tab)] = line.substr(tab + 1, end - tab - 1);
  }
  int pages = 0;
  for (const std::string file : kPages) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(urls.count(file)) << "not in the manifest";
    ++pages;
    ExtractSettings s;
    s.url = urls[file];
    s.links = {{"a", "href"},     {"area", "href"}, {"frame", "src"},
               {"iframe", "src"}, {"img", "src"},   {"link", "href"}};
    s.nCodePage = platform::kCodePageUtf8;
    // A page outside the starting site: every link is queued at depth 0.
    s.sCurrentDomain = "page.test";
    s.sInitialDomain = "start.test";
    const std::string bytes = ReadBytes(kCorpus / file);

    auto sink = MakeRef<RecordingSink>();
    StartExtraction((kCorpus / file).string(), s, sink);
    platform::MessageLoop::Current().RunUntilIdle();

    ASSERT_FALSE(sink->calls.empty());
    EXPECT_EQ(sink->calls.back().name, u"Done");
    size_t links = 0;
    for (size_t i = 0; i + 1 < sink->calls.size(); ++i) {
      const auto& call = sink->calls[i];
      ASSERT_EQ(call.name, u"AddLinkToQueue") << "event " << i;
      ++links;
      const int32_t nLinkLine = call.args[3].long_value();
      const int32_t nStartPos = call.args[4].long_value();
      const int32_t nEndPos = call.args[5].long_value();
      ASSERT_GE(nStartPos, 1);
      ASSERT_LE(nEndPos, static_cast<int32_t>(bytes.size()));
      const std::string_view at(bytes.data() + nStartPos - 1,
                                static_cast<size_t>(nEndPos - nStartPos + 1));
      EXPECT_EQ(platform::DecodeBytes(at, s.nCodePage), call.args[6].string())
          << "event " << i << " at " << nStartPos;
      const auto feeds =
          std::count(bytes.begin(), bytes.begin() + nStartPos - 1, '\n');
      EXPECT_EQ(nLinkLine, feeds + 1) << "event " << i;
      EXPECT_EQ(call.args[2].string(), platform::Utf8ToUtf16(s.url));
    }
    EXPECT_GT(links, 10u);
  }
  EXPECT_EQ(pages, 4);
}

}  // namespace
}  // namespace quenlaris::testing
