// Page fixtures: each tests/linkextract/data/cases/NAME.events names its
// settings ("@name value" lines) and the events its page (NAME.html, or the
// page given by "@page") must produce, in order, one per line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ExtractHarness.h"

namespace quenlaris::testing {
namespace {

namespace fs = std::filesystem;

// Fixture directory under the source tree; LoadCase and CaseNames both read it, so a new
// NAME.events file there becomes a test case without any code change.
const fs::path kCases =
    fs::path(QUENLARIS_SOURCE_DIR) / "tests/linkextract/data/cases";

// One fixture: page defaults to NAME.html beside the events file, settings start from
// ExtractSettings defaults, and events keep file order.
struct PageCase {
  std::string name;
  fs::path page;
  ExtractSettings settings;
  std::vector<std::string> events;
};

// Blank lines and '#' lines are skipped, lines starting with '@' are settings, and every other
// line is an expected event taken verbatim. An unknown setting records a failure but loading goes
// on, so the run still shows its events.
PageCase LoadCase(const fs::path& events_file) {
  PageCase c;
  c.name = events_file.stem().string();
  c.page = kCases / (c.name + ".html");
  std::ifstream in(events_file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != '@') {
      c.events.push_back(line);
      continue;
    }
    const size_t space = line.find(' ');
    // For "@page other.html", space is 5, so key is substr(1, 4) = "page" and value is
    // "other.html". With no space, npos - 1 still takes the rest of the line as key and value is
    // empty.
    const std::string key = line.substr(1, space - 1);
    const std::string value =
        space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "page") {
      c.page = kCases / value;
    } else if (!ApplySetting(c.settings, key, value)) {
      ADD_FAILURE() << events_file << ": unknown setting " << key;
    }
  }
  return c;
}

std::vector<std::string> CaseNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kCases)) {
    if (entry.path().extension() == ".events") {
      names.push_back(entry.path().stem().string());
    }
  }
  // Sorted because directory iteration order is unspecified, and this keeps the test list stable
  // from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

class PageFixtureTest : public ::testing::TestWithParam<std::string> {};

TEST_P(PageFixtureTest, ProducesItsEvents) {
  const PageCase c = LoadCase(kCases / (GetParam() + ".events"));
  const std::vector<std::string> actual =
      RunExtraction(c.page.string(), c.settings);
  std::string listing;
  for (const auto& line : actual) listing += line + "\n";
  EXPECT_EQ(actual, c.events) << "actual events of " << c.name << ":\n"
                              << listing;
}

INSTANTIATE_TEST_SUITE_P(Cases, PageFixtureTest,
                         ::testing::ValuesIn(CaseNames()),
                         [](const ::testing::TestParamInfo<std::string>& test) {
                           std::string name = test.param;
                           // The generated name must be a valid test name, so '-' becomes '_'.
                           // Other characters in a fixture name are passed through unchanged.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace quenlaris::testing
