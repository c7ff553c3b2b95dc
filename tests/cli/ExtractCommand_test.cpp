#include "cli/ExtractCommand.h"

#include <gtest/gtest.h>

namespace quenlaris::cli {
namespace {

TEST(ParseLinkTypeSpecTest, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* tag;
    const char* attribute;
    const char* why;
  };
  const Case cases[] = {
      {"a:href", true, "a", "href", "plain"},
      {"META:Content", true, "META", "Content", "case kept"},
      {"x:y:z", true, "x", "y:z", "split at the first colon"},
      {"ahref", false, "", "", "no colon"},
      {":href", false, "", "", "no tag"},
      {"a:", false, "", "", "no attribute"},
      {"", false, "", "", "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto spec = ParseLinkTypeSpec(c.text);
    ASSERT_EQ(spec.has_value(), c.ok);
    if (spec) {
      EXPECT_EQ(spec->tag, c.tag);
      EXPECT_EQ(spec->attribute, c.attribute);
    }
  }
}

TEST(ParseManifestLineTest, Table) {
  struct Case {
    const char* line;
    bool present;
    const char* page;
    const char* url;
    bool problem;
    const char* why;
  };
  const Case cases[] = {
      {"p.html\thttp://x/", true, "p.html", "http://x/", false, "plain"},
      {"p.html\thttp://x/\r", true, "p.html", "http://x/", false, "CR LF line"},
      {"my page.html\thttp://x/a b", true, "my page.html", "http://x/a b",
       false, "spaces belong to the fields"},
      {"p\tu\tv", true, "p", "u\tv", false, "the first tab separates"},
      {"", false, "", "", false, "blank line skipped"},
      {" \t \r", false, "", "", false, "white space only skipped"},
      {"p.html http://x/", true, "", "", true, "no tab"},
      {"\thttp://x/", true, "", "", true, "no page"},
      {"p.html\t", true, "", "", true, "no URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto task = ParseManifestLine(c.line, 7);
    ASSERT_EQ(task.has_value(), c.present);
    if (!task) continue;
    EXPECT_EQ(!task->problem.empty(), c.problem);
    if (c.problem) {
      EXPECT_EQ(task->problem, "manifest line 7: expected PAGE<TAB>URL");
    } else {
      EXPECT_EQ(task->page, c.page);
      EXPECT_EQ(task->url, c.url);
    }
  }
}

TEST(ExtractPageTest, UnreadableManifestLineFailsWithoutRunning) {
  PageTask task;
  task.problem = "manifest line 3: expected PAGE<TAB>URL";
  PageReport report = ExtractPage(task, ExtractOptions());
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.out, "");
  EXPECT_EQ(report.err, "quenlaris: manifest line 3: expected PAGE<TAB>URL\n");
}

}  // namespace
}  // namespace quenlaris::cli
