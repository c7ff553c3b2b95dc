/*
 * Tests follow a page through the extract command. A link-type spec, a manifest header and
 * manifest lines are parsed, ManifestReader turns a stream into PageTask values, and ExtractPage
 * runs one task into a PageReport. PageOutput holds or writes a page's text according to a shared
 * turn counter, and RunExtract drives a whole manifest with one or more jobs. The tests move that
 * counter by hand, then check whether text is held or streamed. Temporary files are read as pages
 * through their /proc/self/fd paths.
 */
#include "cli/ExtractCommand.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quenlaris::cli {
namespace {

// A spec is TAG:ATTRIBUTE with exactly one colon and text on both sides, and the letter case of
// each side is kept as written.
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
    // ASSERT ends the whole test at the first case whose presence differs, so spec is never
    // dereferenced when absent.
    ASSERT_EQ(spec.has_value(), c.ok);
    if (spec) {
      EXPECT_EQ(spec->tag, c.tag);
      EXPECT_EQ(spec->attribute, c.attribute);
    }
  }
}

// Blank lines, lines of white space only and lines starting with # give no task. Any other line
// gives a task, even one that cannot be read; that task carries a problem naming the line number
// passed in (7 here) in place of a page and URL. Only tabs split fields, a trailing CR is dropped,
// columns after the URL are ignored, and the URL must carry a scheme.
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
    // problem is empty exactly when the line was read as PAGE<TAB>URL.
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

// A first line counts as a header only if it names both file and url, in any order and letter
// case, and holds no absolute URL; otherwise it gives no columns and no error, so the reader takes
// it as a page line. An unknown name one slip away from a per-page setting still makes a header
// but sets error to a hint. The slips tested are a swap, a dash for an underscore and an added
// letter; names further off are ignored.
TEST(ParseManifestHeaderTest, Table) {
  struct Case {
    const char* line;
    bool header;
    const char* error;  // "" when none
    const char* why;
  };
  const Case cases[] = {
      {"file\turl\tsource_repository\tsource_path", true, "",
       "the manifest's own columns are ignored"},
      {"url\tfile\r", true, "", "any order, CR LF"},
      {"FILE\tURL\tDepth", true, "", "names in any letter case"},
      {"file\turl\tdepth\tinitial_domain\tcharset", true, "",
       "every per-page setting"},
      {"file\thttp://x/\turl", false, "",
       "a page named file: an absolute URL makes a page line"},
      {"url\thttp://x/", false, "", "no file column"},
      {"file\tlink", false, "", "no url column: a bad page line"},
      {"p.html\thttp://x/", false, "", "a page line"},
      {"# file\turl", false, "", "a comment"},
      {"file\turl\tdepht", true,
       "manifest header: unknown column 'depht' (did you mean 'depth'?)",
       "two letters swapped"},
      {"file\turl\tinitial-domain", true,
       "manifest header: unknown column 'initial-domain' (did you mean "
       "'initial_domain'?)",
       "a dash for the underscore"},
      {"file\turl\tcharsets", true,
       "manifest header: unknown column 'charsets' (did you mean "
       "'charset'?)",
       "one letter added"},
      {"file\turl\tsize\tstatus\tdate", true, "",
       "names two slips away are the manifest's own"},
      {"file\turl\tdepth\tDEPTH", true,
       "manifest header: the column 'depth' is named twice", "twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string error;
    const auto columns = ParseManifestHeader(c.line, error);
    EXPECT_EQ(columns.has_value(), c.header);
    EXPECT_EQ(error, c.error);
  }
  // Fields are numbered from 0 in line order, so x is 0, url 1, charset 2, file 3 and depth 4; a
  // setting with no column stays empty, as initial_domain does here.
  std::string error;
  const auto columns =
      ParseManifestHeader("x\turl\tcharset\tfile\tdepth", error);
  ASSERT_TRUE(columns);
  EXPECT_EQ(columns->file, 3u);
  EXPECT_EQ(columns->url, 1u);
  EXPECT_EQ(columns->charset, 2u);
  EXPECT_EQ(columns->depth, 4u);
  EXPECT_FALSE(columns->initial_domain);
}

// Each page name is joined to the directory given at construction (/m here) to form path, but an
// absolute name or '-' leaves path empty. An empty cell leaves its setting unset, AUTO in any case
// gives code page 0, and a negative depth is accepted. A bad charset or depth, or a row too short
// to hold a file, becomes that task's problem, and the status column is ignored.
TEST(ManifestReaderTest, HeaderColumnsGiveEachPageItsSettings) {
  std::istringstream in(
      "\n# pages of the crawl\n"
      "url\tcharset\tfile\tdepth\tinitial_domain\tstatus\n"
      "http://x/a\t\ta.html\t3\tx.test\t200\n"
      "http://x/b\tAUTO\tsub/b.html\t\t\n"
      "http://x/c\t\t/abs/c.html\t-2\n"
      "http://x/d\tlatin9\td.html\t\n"
      "http://x/e\t\te.html\t1x\n"
      "http://x/f\n"
      "http://x/g\t\t-\n");
  ManifestReader reader(in, "/m");
  EXPECT_EQ(reader.ReadHeader(), "");
  std::vector<PageTask> tasks;
  while (auto task = reader.Next()) tasks.push_back(*task);
  ASSERT_EQ(tasks.size(), 7u);
  EXPECT_EQ(tasks[0].page, "a.html");
  EXPECT_EQ(tasks[0].path, "/m/a.html");
  EXPECT_EQ(tasks[0].url, "http://x/a");
  EXPECT_EQ(tasks[0].depth, 3);
  EXPECT_EQ(tasks[0].initial_domain, "x.test");
  EXPECT_FALSE(tasks[0].code_page);
  EXPECT_EQ(tasks[1].path, "/m/sub/b.html");
  EXPECT_EQ(tasks[1].code_page, 0);
  EXPECT_FALSE(tasks[1].depth);
  EXPECT_FALSE(tasks[1].initial_domain);
  EXPECT_EQ(tasks[2].path, "") << "an absolute name is opened as it is";
  EXPECT_EQ(tasks[2].depth, -2);
  EXPECT_EQ(tasks[3].problem,
            "manifest line 7: charset 'latin9' is not utf-8, windows-1252 or "
            "auto");
  EXPECT_EQ(tasks[4].problem,
            "manifest line 8: depth '1x' is not a 32-bit integer");
  EXPECT_EQ(tasks[5].problem,
            "manifest line 9: expected PAGE<TAB>URL with an absolute URL");
  EXPECT_EQ(tasks[6].page, "-");
  EXPECT_EQ(tasks[6].path, "") << "standard input wherever the manifest is";
}

TEST(ManifestReaderTest, WithoutHeaderTheFirstLineIsAPage) {
  std::istringstream in("a.html\thttp://x/a\tfile\turl\nfile\turl\n");
  ManifestReader reader(in);
  EXPECT_EQ(reader.ReadHeader(), "");
  auto first = reader.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->page, "a.html");
  // With no directory given, path stays empty even for a relative name.
  EXPECT_EQ(first->path, "");
  auto second = reader.Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->problem,
            "manifest line 2: expected PAGE<TAB>URL with an absolute URL")
      << "only a first line can be a header";
  EXPECT_FALSE(reader.Next());
}

// The header's hint comes back from ReadHeader before any page is read, so a caller can stop
// before running pages.
TEST(ManifestReaderTest, UnknownColumnIsAUsageError) {
  std::istringstream in("file\turl\tdpeth\np\thttp://x/\n");
  ManifestReader reader(in);
  EXPECT_EQ(reader.ReadHeader(),
            "manifest header: unknown column 'dpeth' (did you mean 'depth'?)");
}

// The set of lines already seen lives in the object across calls. Each Filter keeps only the first
// copy of a line never seen before, so text made only of seen lines becomes empty.
TEST(UniqueLinesTest, KeepsTheFirstOfEachLineAcrossCalls) {
  UniqueLines lines;
  std::string first = "a\nb\na\nc\n";
  lines.Filter(first);
  EXPECT_EQ(first, "a\nb\nc\n");
  std::string second = "c\nd\nb\nd\n";
  lines.Filter(second);
  EXPECT_EQ(second, "d\n");
  std::string none = "a\n";
  lines.Filter(none);
  EXPECT_EQ(none, "");
}

// auto maps to 0, so callers must tell 0 apart from no value, which is what an unknown name such
// as latin1 gets.
TEST(CharsetCodePageTest, NamesInAnyCase) {
  EXPECT_EQ(CharsetCodePage("UTF-8"), 65001);
  EXPECT_EQ(CharsetCodePage("Windows-1252"), 1252);
  EXPECT_EQ(CharsetCodePage("auto"), 0);
  EXPECT_FALSE(CharsetCodePage("latin1"));
}

// A task carrying a problem fails without reading any page: the problem, prefixed with the program
// name and ended by a newline, becomes the report's error, and no text is produced.
TEST(ExtractPageTest, UnreadableManifestLineFailsWithoutRunning) {
  PageTask task;
  task.problem = "manifest line 3: expected PAGE<TAB>URL";
  PageReport report = ExtractPage(task, ExtractOptions());
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.output->Held(), "");
  EXPECT_EQ(report.err, "quenlaris: manifest line 3: expected PAGE<TAB>URL\n");
}

// Absolute means an http, https or ftp scheme in any case, then // and a non-empty host. A
// bracketed IPv6 host counts. An empty host, even with a port or user info, does not, and neither
// do mailto and file URLs.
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
  // The flush pushes buffered writes into the file before rewinding; reading to the end leaves the
  // position there, so the output's later writes land after the text already read.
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

// Output number 1 may write only while the shared counter is 1. Before its turn, MaybeFlush moves
// a full chunk out of the buffer into held text. On its turn it writes nothing until the buffer
// reaches kChunk, then writes the held text ahead of the buffer, so the file reads chunk, "small",
// chunk.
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

  // Raising the counter to this output's number gives it its turn, as an earlier output finishing
  // would.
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
  // Opening /proc/self/fd/N reaches the same open temporary file by path, so the extractor can
  // read it as a page.
  const std::string name = "/proc/self/fd/" + std::to_string(fileno(page));

  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  std::atomic<uint64_t> turn{0};
  PageTask task;
  task.page = name;
  task.url = "http://e.test/";
  task.output = std::make_shared<PageOutput>(out, &turn, 0);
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

// After BatchPages, PageDone keeps a small finished page in the buffer so later pages share one
// write. The waiting batch is written at the next MaybeFlush or PageDone once it has waited
// kMaxDelay, or as soon as a page fills kChunk, and WriteHeld writes whatever remains.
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

// Output and error text must match byte for byte with one and two jobs, so pages run in parallel
// still print in manifest order. The 50 manifest pages put the big one at k = 20, and a missing
// page follows each k with k % 17 == 3, that is 3, 20 and 37.
TEST(RunExtractTest, OneJobAndTwoJobsPrintTheSame) {
  // Pages of one link and a page of many, some unreadable, in one manifest.
  std::FILE* big = std::tmpfile();
  ASSERT_NE(big, nullptr);
  for (int k = 0; k < 30000; ++k) std::fprintf(big, "<a href=\"b%d\">\n", k);
  std::fflush(big);
  std::FILE* small = std::tmpfile();
  ASSERT_NE(small, nullptr);
  // The href holds a double quote and a numeric character reference, which must come out as the
  // JSON escapes checked in sURL below.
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
    ManifestReader reader(in);
    EXPECT_EQ(reader.ReadHeader(), "");
    ExtractOptions options;
    options.jobs = jobs;
    // The missing pages make the status 1 while the readable pages still print.
    EXPECT_EQ(RunExtract(options, &reader, out, err), 1);  // missing pages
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

TEST(RunExtractTest, PagesOfOneThreadKeepNothingOfEachOther) {
  // A thread's extractor serves page after page: a page's BASE, the links it
  // queued (with Unique) and its charset must not reach the next page, which
  // prints what it prints when it runs alone.
  std::FILE* based = std::tmpfile();
  std::FILE* plain = std::tmpfile();
  ASSERT_NE(based, nullptr);
  ASSERT_NE(plain, nullptr);
  // The non-ASCII byte makes the printed link depend on the charset, so a charset left over from
  // the previous page would change this page's lines.
  std::fputs(
      "<base href='http://other.test/d/'><a href='x'>1</a>"
      "<a href='caf\xe9'>2</a>",
      based);
  std::fputs("<a href='x'>1</a><a href='caf\xe9'>2</a><a href='x'>3</a>",
             plain);
  std::fflush(based);
  std::fflush(plain);
  const std::string names[] = {
      "/proc/self/fd/" + std::to_string(fileno(based)),
      "/proc/self/fd/" + std::to_string(fileno(plain))};
  const char* charsets[] = {"windows-1252", "utf-8", "auto"};
  // Names cycle with k % 2 and charsets with k % 3, so the pairs repeat every 6 lines and the 12
  // lines give each page with each charset twice.
  std::string manifest = "file\turl\tcharset\n";
  std::vector<PageTask> tasks;
  for (int k = 0; k < 12; ++k) {
    const std::string line =
        names[k % 2] + "\thttp://e.test/p/\t" + charsets[k % 3];
    manifest += line + "\n";
    tasks.push_back(
        *ParseManifestLine(line, k + 2, {0, 1, std::nullopt, std::nullopt, 2}));
  }
  ExtractOptions options;
  options.links.unique = true;
  options.links.explain = true;
  std::string alone;
  for (const PageTask& task : tasks) {
    // Each page run by itself gives the text expected of it; RunExtract must print exactly their
    // concatenation.
    alone += ExtractPage(task, options).output->Held();
  }
  ASSERT_NE(alone.find("http://e.test/p/x"), std::string::npos);

  for (int jobs : {1, 2}) {
    SCOPED_TRACE(jobs);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    std::istringstream in(manifest);
    ManifestReader reader(in);
    EXPECT_EQ(reader.ReadHeader(), "");
    options.jobs = jobs;
    EXPECT_EQ(RunExtract(options, &reader, out, err), 0);
    EXPECT_EQ(Contents(out), alone);
    std::fclose(out);
    std::fclose(err);
  }
  std::fclose(based);
  std::fclose(plain);
}

}  // namespace
}  // namespace quenlaris::cli
