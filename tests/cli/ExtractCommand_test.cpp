#include "cli/ExtractCommand.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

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
      {"x:y:z", false, "", "", "a second colon"},
      {"a:href:", false, "", "", "a trailing colon"},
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
      {"p\tHTTPS://x/\t200\t1234", true, "p", "HTTPS://x/", false,
       "columns after the URL ignored"},
      {"p\tftp://x/f\t", true, "p", "ftp://x/f", false, "an empty column"},
      {"", false, "", "", false, "blank line skipped"},
      {" \t \r", false, "", "", false, "white space only skipped"},
      {"#p.html\thttp://x/", false, "", "", false, "comment skipped"},
      {"p.html http://x/", true, "", "", true, "no tab"},
      {"\thttp://x/", true, "", "", true, "no page"},
      {"p.html\t", true, "", "", true, "no URL"},
      {"p.html\t\thttp://x/", true, "", "", true, "the URL column empty"},
      {"p.html\twww.x.test/a.html", true, "", "", true, "no scheme"},
      {"p.html\t/a.html", true, "", "", true, "relative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto task = ParseManifestLine(c.line, 7);
    ASSERT_EQ(task.has_value(), c.present);
    if (!task) continue;
    EXPECT_EQ(!task->problem.empty(), c.problem);
    if (c.problem) {
      EXPECT_EQ(task->problem,
                "manifest line 7: expected PAGE<TAB>URL with an absolute URL");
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
  EXPECT_EQ(report.output->Held(), "");
  EXPECT_EQ(report.err, "quenlaris: manifest line 3: expected PAGE<TAB>URL\n");
}

TEST(IsAbsoluteUrlTest, Table) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"http://e.test/", true},
      {"HTTPS://e.test:8080/a", true},
      {"ftp://u@e.test/f", true},
      {"http://[::1]/", true},
      {"", false},
      {"not a url", false},
      {"/relative", false},
      {"www.example.test/a.html", false},
      {"http://", false},
      {"http:///a", false},
      {"http://:80/", false},
      {"http://u@/", false},
      {"mailto:a@e.test", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsAbsoluteUrl(c.url), c.ok);
  }
}

// Reads back what was written to a temporary file.
std::string Contents(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, n);
  }
  return text;
}

TEST(PageOutputTest, StreamsInChunksOnItsTurnAndHoldsBefore) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::atomic<uint64_t> turn{0};
  PageOutput later(file, &turn, 1);
  const std::string chunk(PageOutput::kChunk, 'x');
  later.Buffer() += chunk;
  later.MaybeFlush();  // not its turn: held
  EXPECT_EQ(later.Held().size(), chunk.size());
  EXPECT_EQ(Contents(file), "");

  turn = 1;
  later.Buffer() += "small";
  later.MaybeFlush();  // below a chunk: stays in the buffer
  EXPECT_EQ(Contents(file), "");
  later.Buffer() += chunk;
  later.MaybeFlush();  // its turn: the held text first, then the buffer
  EXPECT_EQ(later.Held(), "");
  EXPECT_EQ(Contents(file), chunk + "small" + chunk);
  std::fclose(file);
}

TEST(ExtractPageTest, PageOnItsTurnIsWrittenWhileItRuns) {
  // Enough links for several chunks of output.
  std::FILE* page = std::tmpfile();
  ASSERT_NE(page, nullptr);
  for (int k = 0; k < 20000; ++k) std::fprintf(page, "<a href=\"x%d\">\n", k);
  std::fflush(page);
  const std::string name = "/proc/self/fd/" + std::to_string(fileno(page));

  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  std::atomic<uint64_t> turn{0};
  PageTask task{name, "http://e.test/", "",
                std::make_shared<PageOutput>(out, &turn, 0)};
  ExtractOptions options;
  options.format = OutputFormat::kTsv;
  PageReport report = ExtractPage(task, options);
  EXPECT_TRUE(report.ok) << report.err;
  EXPECT_EQ(report.links, 20000);
  EXPECT_EQ(report.output->Held(), "");
  const std::string text = Contents(out);
  EXPECT_NE(text.find(name + "\thttp://e.test/x19999\t1\t20000\t"),
            std::string::npos);
  std::fclose(out);
  std::fclose(page);
}

TEST(PageOutputTest, BatchedPagesShareWritesUntilAChunkOrTheDelay) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::atomic<uint64_t> turn{0};
  PageOutput output(file, &turn, 0);
  output.BatchPages();
  output.Buffer() += "page 1\n";
  output.PageDone();  // small: waits for the next pages
  output.Buffer() += "page 2\n";
  output.PageDone();
  EXPECT_EQ(Contents(file), "");
  EXPECT_EQ(output.Held(), "");

  // A waiting batch goes out at the next event once it has waited enough.
  std::this_thread::sleep_for(PageOutput::kMaxDelay * 2);
  output.Buffer() += "page 3 link\n";
  output.MaybeFlush();
  EXPECT_EQ(Contents(file), "page 1\npage 2\npage 3 link\n");

  // A page that fills a chunk is written at its end; WriteHeld writes the
  // rest.
  output.Buffer() += "page 3 end\n";
  output.PageDone();  // no batch waiting before it: this one waits now
  EXPECT_EQ(Contents(file), "page 1\npage 2\npage 3 link\n");
  const std::string big(PageOutput::kChunk, 'x');
  output.Buffer() += big;
  output.PageDone();
  EXPECT_EQ(Contents(file), "page 1\npage 2\npage 3 link\npage 3 end\n" + big);
  output.Buffer() += "last\n";
  output.PageDone();
  output.WriteHeld();
  EXPECT_EQ(Contents(file),
            "page 1\npage 2\npage 3 link\npage 3 end\n" + big + "last\n");
  std::fclose(file);
}

TEST(RunExtractTest, OneJobAndTwoJobsPrintTheSame) {
  // Pages of one link and a page of many, some unreadable, in one manifest.
  std::FILE* big = std::tmpfile();
  ASSERT_NE(big, nullptr);
  for (int k = 0; k < 30000; ++k) std::fprintf(big, "<a href=\"b%d\">\n", k);
  std::fflush(big);
  std::FILE* small = std::tmpfile();
  ASSERT_NE(small, nullptr);
  std::fputs("<p><a href='/s?x=\"&#1;'>s</a>", small);
  std::fflush(small);
  const std::string big_name = "/proc/self/fd/" + std::to_string(fileno(big));
  const std::string small_name =
      "/proc/self/fd/" + std::to_string(fileno(small));
  std::string manifest;
  for (int k = 0; k < 50; ++k) {
    manifest += (k == 20 ? big_name : small_name) + "\thttp://e.test/\n";
    if (k % 17 == 3) manifest += "/nonexistent/page\thttp://e.test/\n";
  }

  std::string printed[2];
  std::string errors[2];
  for (int jobs : {1, 2}) {
    SCOPED_TRACE(jobs);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    std::istringstream in(manifest);
    ExtractOptions options;
    options.jobs = jobs;
    EXPECT_EQ(RunExtract(options, &in, out, err), 1);  // the missing pages
    printed[jobs - 1] = Contents(out);
    errors[jobs - 1] = Contents(err);
    std::fclose(out);
    std::fclose(err);
  }
  EXPECT_EQ(printed[0], printed[1]);
  EXPECT_EQ(errors[0], errors[1]);
  EXPECT_NE(printed[0].find(R"("sURL":"http://e.test/s?x=\"\u0001")"),
            std::string::npos);
  EXPECT_NE(printed[0].find("http://e.test/b29999"), std::string::npos);
  std::fclose(big);
  std::fclose(small);
}

}  // namespace
}  // namespace quenlaris::cli
