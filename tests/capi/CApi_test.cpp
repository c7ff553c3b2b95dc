// The C interface through libquenlaris.so and its C++ layer: the links the
// command reports, pages from files and from memory, failures as codes and
// messages, one extractor per thread, and what the library exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quenlaris/quenlaris.h"
#include "quenlaris/quenlaris.hpp"

namespace {

// Built from a path the build passes in; the trailing slash lets page names be appended directly,
// as in kSite + "index.html".
const std::string kSite = std::string(QUENLARIS_SOURCE_DIR) + "/examples/site/";
// The saved pages of the corpus; QUENLARIS_CORPUS_DIR in the environment
// names another place.
const std::string kCorpus = std::getenv("QUENLARIS_CORPUS_DIR") != nullptr
                                ? std::getenv("QUENLARIS_CORPUS_DIR")
                                : QUENLARIS_CORPUS_DIR;

// Reads the file in binary mode so that every byte, CR included, is the same as what the library
// reads from the path; the comparison of ExtractBytes with ExtractFile depends on that.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The command's output for one page, as JSON lines.
std::vector<nlohmann::json> CommandEvents(const std::string& page,
                                          const std::string& url,
                                          const std::string& flags) {
  // Page and URL are wrapped in single quotes so the shell neither splits nor expands them; flags
  // are appended unquoted so that each flag becomes its own argument.
  const std::string command = std::string(QUENLARIS_BINARY) + " extract '" +
                              page + "' --url '" + url + "' " + flags;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  // EXPECT rather than ASSERT: gtest's ASSERT macros return from the enclosing function and can
  // only be used in one that returns void.
  EXPECT_NE(pipe, nullptr);
  std::string out;
  // Output is read in 64 KiB pieces until fread returns 0, at the end of the output or on a read
  // error.
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    out.append(buffer, n);
  }
  ::pclose(pipe);
  std::vector<nlohmann::json> events;
  std::istringstream lines(out);
  // Each output line is parsed as its own JSON document; a line that is not JSON makes
  // nlohmann::json::parse throw, and that fails the test.
  for (std::string line; std::getline(lines, line);) {
    events.push_back(nlohmann::json::parse(line));
  }
  return events;
}

// A link as the command writes it, from the API's record.
nlohmann::json AsCommandWrites(const quenlaris::Link& link) {
  // Rebuilds a link in the command's JSON shape so the two vectors can be compared with ==.
  // Optional strings are written only when non-empty, so an empty field and an absent key count as
  // the same. nlohmann::json objects are std::map based, so key order does not affect the
  // comparison.
  nlohmann::json j;
  const auto put = [&](const char* name, const std::string& value) {
    if (!value.empty()) j[name] = value;
  };
  // A queued link always carries sURL and nDepth. A rejected one carries a reason, and its sURL
  // only when it has one.
  if (link.queued) {
    j["event"] = "AddLinkToQueue";
    j["sURL"] = link.url;
    j["nDepth"] = link.depth;
    j["sOrigValue"] = link.original;
  } else {
    j["event"] = "LinkRejected";
    j["reason"] = link.reason;
    j["sOrigValue"] = link.original;
    put("sURL", link.url);
    put("rule", link.rule);
  }
  // Line and positions are written for both kinds of link, zero included.
  j["nLinkLine"] = link.line;
  j["nStartPos"] = link.start;
  j["nEndPos"] = link.end;
  put("url", link.normalized);
  put("rel", link.rel);
  put("note", link.note);
  put("kind", link.kind);
  return j;
}

// One command-line flag string paired with the Options value that should mean the same thing; the
// comparison test fails if the two drift apart.
struct OptionsCase {
  const char* name;
  const char* flags;
  quenlaris::Options options;
};

std::vector<OptionsCase> OptionCases() {
  quenlaris::Options all;
  // Each field set here has a matching flag in the "crawler options" string below; the two link
  // types correspond to "--link a:href --link img:src".
  all.explain = all.normalize = all.rel = all.resources = true;
  all.spider_ext_domains = true;
  all.link_types = {{"a", "href"}, {"img", "src"}};
  quenlaris::Options ordered;
  ordered.document_order = ordered.unique = ordered.skip_nofollow = true;
  ordered.explain = true;
  ordered.strip_args = ordered.strip_bookmarks = true;
  ordered.depth = 3;
  ordered.limit_depth = true;
  // The "defaults" case has no flags and value-initialised Options. A new option needs both its
  // flag and its field added here to be covered.
  return {
      {"defaults", "", {}},
      {"crawler options",
       "--explain --normalize --rel --resources --spider-ext-domains "
       "--link a:href --link img:src",
       all},
      {"order and filters",
       "--order document --unique --skip-nofollow --explain --strip-args "
       "--strip-bookmarks --depth 3 --limit-depth",
       ordered},
  };
}

// The pages compared with the command: the sample site and a few saved
// pages of the corpus (skipped when the corpus is not there).
std::vector<std::pair<std::string, std::string>> Pages() {
  // The two pages of the sample site are always present; at most four more come from the corpus
  // manifest.
  std::vector<std::pair<std::string, std::string>> pages = {
      {kSite + "index.html", "http://www.example.test/index.html"},
      {kSite + "news/index.html", "http://www.example.test/news/index.html"}};
  // When the manifest is missing, the first getline fails and only the site pages are returned.
  std::ifstream manifest(kCorpus + "/manifest.tsv");
  std::string line;
  // `taken` grows only for accepted lines, so blank or comment lines do not use up the four slots.
  for (int taken = 0; taken < 4 && std::getline(manifest, line);) {
    const size_t tab = line.find('\t');
    // Blank lines, comments and the header line are no pages.
    if (line.empty() || line[0] == '#' || tab == std::string::npos ||
        line.compare(tab + 1, 4, "http") != 0) {
      continue;
    }
    pages.emplace_back(
        kCorpus + "/" + line.substr(0, tab),
        line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1));
    ++taken;
  }
  return pages;
}

TEST(CApiTest, LinksAreTheCommandsWithOptionsOnAndOff) {
  // One extractor per options case is reused across every page, so leftovers from one page would
  // show up on the next.
  for (const OptionsCase& c : OptionCases()) {
    quenlaris::Extractor extractor(c.options);
    for (const auto& [page, url] : Pages()) {
      SCOPED_TRACE(std::string(c.name) + ": " + page);
      std::vector<nlohmann::json> expected;
      for (nlohmann::json& event : CommandEvents(page, url, c.flags)) {
        // Done and Error are per-page summaries, not links; the API's result holds only links.
        if (event["event"] == "Done" || event["event"] == "Error") continue;
        // The API's Link has no fields for the page and the parent URL, so they are removed before
        // comparing.
        event.erase("page");
        event.erase("sParentURL");
        expected.push_back(std::move(event));
      }
      std::vector<nlohmann::json> got;
      for (const quenlaris::Link& link : extractor.ExtractFile(page, url)) {
        got.push_back(AsCommandWrites(link));
      }
      // Guards against a command that printed nothing; otherwise two empty vectors would pass as
      // equal.
      EXPECT_FALSE(expected.empty());
      EXPECT_EQ(got, expected);
    }
  }
}

TEST(CApiTest, BytesInMemoryGiveTheLinksOfTheFile) {
  quenlaris::Options options;
  options.resources = options.normalize = true;
  quenlaris::Extractor extractor(options);
  for (const auto& [page, url] : Pages()) {
    SCOPED_TRACE(page);
    const std::vector<quenlaris::Link> from_file =
        extractor.ExtractFile(page, url);
    std::vector<quenlaris::Link> from_bytes =
        extractor.ExtractBytes(ReadFile(page), url);
    // ASSERT, not EXPECT, so the index loop below never reads past from_bytes.
    ASSERT_EQ(from_bytes.size(), from_file.size());
    for (size_t i = 0; i < from_file.size(); ++i) {
      EXPECT_EQ(from_bytes[i].url, from_file[i].url);
      EXPECT_EQ(from_bytes[i].normalized, from_file[i].normalized);
      EXPECT_EQ(from_bytes[i].start, from_file[i].start);
      EXPECT_EQ(from_bytes[i].line, from_file[i].line);
      EXPECT_EQ(from_bytes[i].kind, from_file[i].kind);
    }
  }
}

TEST(CApiTest, PagesFromMemoryOneAfterAnotherKeepToTheirOwnBytes) {
  // One extractor reuses the memory a page is copied into: a short page
  // after a long one must see none of the long one's bytes, and the
  // caller's bytes stay as they were (the run blanks comments out in its
  // copy).
  quenlaris::Extractor extractor;
  const std::string url = "http://www.example.test/";
  // A link hidden inside an HTML comment, 100000 blanks, then one real link. Only "long-end" may
  // be reported, and the comment in the extractor's copy must not reach the caller's string.
  const std::string long_page = "<!-- <a href=hidden> -->" +
                                std::string(100000, ' ') + "<a href=long-end>";
  const struct {
    std::string page;
    std::vector<std::string> urls;
  } pages[] = {
      {long_page, {url + "long-end"}},
      {"<a href=short>", {url + "short"}},
      {"", {}},
      {"<a href=", {}},
      {long_page + long_page, {url + "long-end", url + "long-end"}},
      {"<a href=short>", {url + "short"}},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(c.page.substr(0, 40));
    // A copy taken before the run, so any write into the caller's bytes shows up as a difference.
    const std::string before = c.page;
    std::vector<std::string> urls;
    for (const quenlaris::Link& l : extractor.ExtractBytes(c.page, url)) {
      urls.push_back(l.url);
    }
    EXPECT_EQ(urls, c.urls);
    EXPECT_EQ(c.page, before);
  }
}

TEST(CApiTest, TheTextBlockHoldsEveryStringOfTheLinksInOrder) {
  // Queued and rejected links, with every optional string, a value with a
  // NUL of its own, and non-ASCII text.
  const std::string page(
      "<a href=\"a.html\" rel=\"next\">x</a>"
      "<img src=\"b\xc3\xa9.png\">"
      "<a href=\"mailto:x@example.test\">m</a>"
      "<a href=\"c\0d.html\">n</a>"
      "<a href=\"http://other.test/\">o</a>",
      147);
  // The explicit size 147 keeps the embedded NUL and everything after it, since the pointer-only
  // constructor stops at the first NUL. Checking that the last byte is '>' confirms the size
  // reaches the end of the literal.
  ASSERT_EQ(page.back(), '>');
  quenlaris_options options;
  // Fills the struct with its defaults; a struct left uninitialised is refused, as the struct_size
  // case further on shows.
  quenlaris_options_init(&options);
  options.explain = options.normalize = options.rel = options.resources = true;
  quenlaris_extractor* extractor = nullptr;
  ASSERT_EQ(quenlaris_extractor_new(&options, &extractor), QUENLARIS_OK);
  const std::string url = "http://www.example.test/dir/";
  // Bytes and URL are given with no path; the last field is left null.
  const quenlaris_page bytes{nullptr,     page.data(), page.size(),
                             url.c_str(), url.size(),  nullptr};
  quenlaris_result* result = nullptr;
  ASSERT_EQ(quenlaris_extract(extractor, &bytes, &result), QUENLARIS_OK);
  size_t count = 0;
  const quenlaris_link* links = quenlaris_result_links(result, &count);
  size_t size = 0;
  const char* text = quenlaris_result_text(result, &size);
  // The page holds five links, mailto and external ones included, each reported queued or
  // rejected.
  ASSERT_GE(count, 5u);
  // Walks the single text block. For each link, its eight strings must start exactly where the
  // previous one ended plus one NUL, in this fixed order. Every string, even an empty one, takes
  // size + 1 bytes: a url "x" at text puts its NUL at text + 1 and the next string at text + 2.
  const char* at = text;
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    for (const quenlaris_string& s :
         {links[i].url, links[i].original, links[i].normalized, links[i].rel,
          links[i].kind, links[i].reason, links[i].note, links[i].rule}) {
      ASSERT_EQ(s.data, at);
      at += s.size;
      // Every string is NUL-terminated, while its size still counts any NUL inside it, such as the
      // one from "c\0d.html".
      ASSERT_EQ(*at, '\0');
      ++at;
    }
  }
  // The walk must end exactly at text + size, so the block has no padding and no strings beyond
  // the links'.
  EXPECT_EQ(at, text + size);
  // The result is freed before the extractor that made it.
  quenlaris_result_free(result);
  EXPECT_EQ(quenlaris_extractor_free(extractor), QUENLARIS_OK);
}

TEST(CApiTest, CallbackSeesEachLinkAndOutcomeAsTheResultDoes) {
  quenlaris::Options options;
  options.rel = true;
  quenlaris::Extractor extractor(options);
  const std::string page = kSite + "index.html";
  const std::string url = "http://www.example.test/index.html";
  std::vector<std::string> seen;
  // The callback form must report the same URLs in the same order as the returned vector.
  extractor.ExtractFile(page, url, [&](const quenlaris_link& link) {
    seen.emplace_back(link.url.data, link.url.size);
    // The bytes at data[size] are NUL, so each callback string can also be used as a C string.
    EXPECT_EQ(link.url.data[link.url.size], '\0');
  });
  std::vector<std::string> expected;
  for (const quenlaris::Link& link : extractor.ExtractFile(page, url)) {
    expected.push_back(link.url);
  }
  EXPECT_EQ(seen, expected);

  // The outcome of the C call: Done, with the page's line ends.
  quenlaris_outcome outcome{};
  // Value-initialised, so bytes stay null with size 0 and the page is read from its path.
  quenlaris_page p{};
  p.path = page.c_str();
  p.url = url.c_str();
  p.url_size = url.size();
  // A capture-less lambda converts to the C function pointer; a null context is allowed.
  ASSERT_EQ(quenlaris_extract_each(
                extractor.handle(), &p, [](void*, const quenlaris_link*) {},
                nullptr, &outcome),
            QUENLARIS_OK);
  EXPECT_TRUE(outcome.done);
  EXPECT_EQ(outcome.error_count, 0u);
  // The robots string in the outcome is set on success.
  EXPECT_NE(outcome.robots.data, nullptr);

  // A failure the callback throws comes back once the page is done.
  EXPECT_THROW(extractor.ExtractFile(page, url,
                                     [](const quenlaris_link&) {
                                       // The exception must reach the caller from ExtractFile, and
                                       // the next call must still return links.
                                       throw std::runtime_error("stop");
                                     }),
               std::runtime_error);
  EXPECT_FALSE(extractor.ExtractFile(page, url).empty());
}

// The number and the step of a failed page are both kept, and what() embeds them in the form
// "error N at step M".
TEST(CApiTest, PageErrorsKeepTheirNumberStepAndLinks) {
  quenlaris::Extractor extractor;
  const std::string url = "http://www.example.test/";
  try {
    (void)extractor.ExtractFile(kSite + "no-such-page.html", url);
    ADD_FAILURE() << "no error";
  } catch (const quenlaris::PageError& e) {
    EXPECT_EQ(e.number(), 53);
    EXPECT_EQ(e.step(), 82);
    EXPECT_NE(std::string(e.what()).find("error 53 at step 82"),
              std::string::npos);
  }
  // A directory is not a page.
  EXPECT_THROW((void)extractor.ExtractFile(kSite, url), quenlaris::PageError);
  // The extractor goes on after a failed page.
  EXPECT_FALSE(extractor.ExtractFile(kSite + "index.html", url).empty());
  // An empty page is a page without links.
  EXPECT_TRUE(extractor.ExtractBytes("", url).empty());
}

TEST(CApiTest, BadArgumentsAreRefusedWithAMessage) {
  quenlaris_options options;
  quenlaris_options_init(&options);
  quenlaris_extractor* extractor = nullptr;
  ASSERT_EQ(quenlaris_extractor_new(&options, &extractor), QUENLARIS_OK);
  const std::string url = "http://www.example.test/";
  const char page_bytes[] = "<a href=x>";

  struct PageCase {
    const char* name;
    quenlaris_page page;
    const char* message;
  };
  // Each case breaks one rule of quenlaris_page; the message only has to contain the given
  // fragment.
  const PageCase pages[] = {
      {"no url", {nullptr, page_bytes, 10, nullptr, 0, nullptr}, "url is NULL"},
      {"relative url",
       {nullptr, page_bytes, 10, "a.html", 6, nullptr},
       "absolute"},
      {"mailto url",
       {nullptr, page_bytes, 10, "mailto:x@y", 10, nullptr},
       "absolute"},
      {"path and bytes",
       {"a.html", page_bytes, 10, url.c_str(), url.size(), nullptr},
       "give one"},
      {"null bytes with a size",
       {nullptr, nullptr, 10, url.c_str(), url.size(), nullptr},
       "NULL"},
      {"empty path",
       {"", nullptr, 0, url.c_str(), url.size(), nullptr},
       "empty"},
  };
  for (const PageCase& c : pages) {
    SCOPED_TRACE(c.name);
    // A non-null value that is never dereferenced: seeing it turn into nullptr shows the refusal
    // writes the out-pointer.
    quenlaris_result* result = reinterpret_cast<quenlaris_result*>(1);
    EXPECT_EQ(quenlaris_extract(extractor, &c.page, &result),
              QUENLARIS_INVALID_ARGUMENT);
    EXPECT_EQ(result, nullptr);
    EXPECT_NE(std::string(quenlaris_last_error()).find(c.message),
              std::string::npos)
        << quenlaris_last_error();
  }

  quenlaris_page good{nullptr,     page_bytes, 10,
                      url.c_str(), url.size(), nullptr};
  quenlaris_result* result = nullptr;
  EXPECT_EQ(quenlaris_extract(nullptr, &good, &result),
            QUENLARIS_INVALID_ARGUMENT);
  EXPECT_EQ(quenlaris_extract(extractor, nullptr, &result),
            QUENLARIS_INVALID_ARGUMENT);
  EXPECT_EQ(quenlaris_extract(extractor, &good, nullptr),
            QUENLARIS_INVALID_ARGUMENT);
  // extract_each without a callback is refused.
  EXPECT_EQ(quenlaris_extract_each(extractor, &good, nullptr, nullptr, nullptr),
            QUENLARIS_INVALID_ARGUMENT);
  // Preset to 7 so the check shows that a null result sets the count to 0.
  size_t count = 7;
  EXPECT_EQ(quenlaris_result_links(nullptr, &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(quenlaris_result_outcome(nullptr), nullptr);
  size_t text_size = 7;
  EXPECT_EQ(quenlaris_result_text(nullptr, &text_size), nullptr);
  EXPECT_EQ(text_size, 0u);
  // Null handles passed to the free and init functions are accepted and do nothing.
  quenlaris_result_free(nullptr);
  quenlaris_options_init(nullptr);
  EXPECT_EQ(quenlaris_extractor_free(nullptr), QUENLARIS_OK);
  EXPECT_EQ(quenlaris_extractor_free(extractor), QUENLARIS_OK);

  // Options that cannot make an extractor.
  const quenlaris_link_type empty_tag[] = {{"", "href"}};
  const quenlaris_link_type null_attribute[] = {{"a", nullptr}};
  struct BadOptions {
    const char* name;
    void (*change)(quenlaris_options&, const quenlaris_link_type*,
                   const quenlaris_link_type*);
  };
  const BadOptions bad[] = {
      {"not initialised",
       [](quenlaris_options& o, auto, auto) { o.struct_size = 0; }},
      {"empty tag",
       [](quenlaris_options& o, const quenlaris_link_type* t, auto) {
         o.link_types = t;
         o.link_type_count = 1;
       }},
      {"no attribute",
       [](quenlaris_options& o, auto, const quenlaris_link_type* t) {
         o.link_types = t;
         o.link_type_count = 1;
       }},
      {"types NULL with a count",
       [](quenlaris_options& o, auto, auto) { o.link_type_count = 2; }},
      {"empty domain", [](quenlaris_options& o, auto, auto) { o.domain = ""; }},
      {"empty initial domain",
       [](quenlaris_options& o, auto, auto) { o.initial_domain = ""; }},
      {"charset", [](quenlaris_options& o, auto, auto) { o.charset = 9; }},
      {"site rule", [](quenlaris_options& o, auto, auto) { o.site_rule = -1; }},
  };
  for (const BadOptions& c : bad) {
    SCOPED_TRACE(c.name);
    quenlaris_options o;
    quenlaris_options_init(&o);
    c.change(o, empty_tag, null_attribute);
    // The same sentinel trick: the refusal must write nullptr into `made`.
    quenlaris_extractor* made = reinterpret_cast<quenlaris_extractor*>(1);
    EXPECT_EQ(quenlaris_extractor_new(&o, &made), QUENLARIS_INVALID_ARGUMENT);
    EXPECT_EQ(made, nullptr);
    EXPECT_STRNE(quenlaris_last_error(), "");
  }
  // Null options or a null out-pointer are refused as well.
  EXPECT_EQ(quenlaris_extractor_new(nullptr, &extractor),
            QUENLARIS_INVALID_ARGUMENT);
  EXPECT_EQ(quenlaris_extractor_new(&options, nullptr),
            QUENLARIS_INVALID_ARGUMENT);
}

TEST(CApiTest, AnExtractorRefusesOtherThreadsAndItsOwnCallback) {
  quenlaris::Extractor extractor;
  const std::string url = "http://www.example.test/";
  const std::string page = "<a href=a.html>a</a>";
  quenlaris_page p{nullptr,     page.data(), page.size(),
                   url.c_str(), url.size(),  nullptr};
  // The extractor was made on this test's thread, so every call from another thread gets
  // WRONG_THREAD, free included. join() keeps the extractor alive until the thread ends.
  std::thread([&] {
    quenlaris_result* result = nullptr;
    EXPECT_EQ(quenlaris_extract(extractor.handle(), &p, &result),
              QUENLARIS_WRONG_THREAD);
    EXPECT_NE(std::string(quenlaris_last_error()).find("another thread"),
              std::string::npos);
    EXPECT_EQ(quenlaris_extract_each(
                  extractor.handle(), &p, [](void*, const quenlaris_link*) {},
                  nullptr, nullptr),
              QUENLARIS_WRONG_THREAD);
    // Because the free is refused, the extractor still exists and its destructor runs on its own
    // thread.
    EXPECT_EQ(quenlaris_extractor_free(extractor.handle()),
              QUENLARIS_WRONG_THREAD);
  }).join();

  // From inside its own callback: refused, and the page goes on.
  struct Context {
    quenlaris_extractor* extractor;
    quenlaris_page* page;
    int links = 0;
    quenlaris_status nested = QUENLARIS_OK;
    quenlaris_status nested_free = QUENLARIS_OK;
  } context{extractor.handle(), &p};
  ASSERT_EQ(quenlaris_extract_each(
                extractor.handle(), &p,
                [](void* c, const quenlaris_link*) {
                  auto& ctx = *static_cast<Context*>(c);
                  ++ctx.links;
                  quenlaris_result* r = nullptr;
                  // Both a nested extract and a free from inside the callback return BUSY, and the
                  // outer call still completes with its single link.
                  ctx.nested = quenlaris_extract(ctx.extractor, ctx.page, &r);
                  ctx.nested_free = quenlaris_extractor_free(ctx.extractor);
                },
                &context, nullptr),
            QUENLARIS_OK);
  EXPECT_EQ(context.links, 1);
  EXPECT_EQ(context.nested, QUENLARIS_BUSY);
  EXPECT_EQ(context.nested_free, QUENLARIS_BUSY);
  // Still whole on its own thread.
  EXPECT_EQ(extractor.ExtractBytes(page, url).size(), 1u);
}

TEST(CApiTest, ThreadsEachWithTheirOwnExtractorAgree) {
  const std::vector<std::pair<std::string, std::string>> pages = Pages();
  quenlaris::Options options;
  options.normalize = options.explain = true;
  std::vector<std::vector<std::string>> expected;
  {
    quenlaris::Extractor extractor(options);
    for (const auto& [page, url] : pages) {
      std::vector<std::string> urls;
      for (const quenlaris::Link& l : extractor.ExtractFile(page, url)) {
        urls.push_back(l.url + " " + l.normalized + " " + l.reason);
      }
      expected.push_back(std::move(urls));
    }
  }
  constexpr int kThreads = 6;
  // got[t] is written only by thread t and read only after every join, so it needs no lock.
  std::vector<std::vector<std::vector<std::string>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value since the loop variable changes; everything else is shared by
    // reference and only read.
    threads.emplace_back([&, t] {
      quenlaris::Extractor extractor(options);
      // Five rounds reuse each extractor's memory; only round 0 is recorded.
      for (int round = 0; round < 5; ++round) {
        for (const auto& [page, url] : pages) {
          std::vector<std::string> urls;
          const std::string bytes = ReadFile(page);
          for (const quenlaris::Link& l : extractor.ExtractBytes(bytes, url)) {
            urls.push_back(l.url + " " + l.normalized + " " + l.reason);
          }
          if (round == 0) got[t].push_back(std::move(urls));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], expected) << t;
}

TEST(CApiTest, LookupsGiveAnAddressOrANumberAndText) {
  // An IPv4 literal comes back unchanged.
  EXPECT_EQ(quenlaris::Lookup("10.0.0.1"), "10.0.0.1");
  quenlaris_lookup_result result;
  // A name longer than any host name fails before any query.
  EXPECT_EQ(quenlaris_lookup(std::string(1100, 'a').c_str(), &result),
            QUENLARIS_LOOKUP_FAILED);
  // A failure leaves address empty and fills in both the number and the text.
  EXPECT_EQ(result.error_number, 11001);
  EXPECT_STREQ(result.error_text, "Host not found.");
  EXPECT_STREQ(result.address, "");
  EXPECT_EQ(quenlaris_lookup(nullptr, &result), QUENLARIS_INVALID_ARGUMENT);
  EXPECT_EQ(quenlaris_lookup("x", nullptr), QUENLARIS_INVALID_ARGUMENT);
}

TEST(CApiTest, LookupManyRefusesBadArgumentsAndDoesNothing) {
  const char* names[] = {"10.0.0.1", nullptr, "10.0.0.3"};
  quenlaris_lookup_result results[3];
  // Fills every result with 'x' bytes, so a result left unwritten shows 'x' in address[0].
  const auto untouched = [&] {
    for (auto& r : results) std::memset(&r, 'x', sizeof r);
  };
  untouched();
  EXPECT_EQ(quenlaris_lookup_many(names, 3, nullptr, results),
            QUENLARIS_INVALID_ARGUMENT);
  // The message names the index of the null entry in names.
  EXPECT_STREQ(quenlaris_last_error(), "names[1] is NULL");
  EXPECT_EQ(results[0].address[0], 'x');
  EXPECT_EQ(quenlaris_lookup_many(nullptr, 1, nullptr, results),
            QUENLARIS_INVALID_ARGUMENT);
  EXPECT_EQ(quenlaris_lookup_many(names, 1, nullptr, nullptr),
            QUENLARIS_INVALID_ARGUMENT);
  // Nothing to look up needs no arrays.
  EXPECT_EQ(quenlaris_lookup_many(nullptr, 0, nullptr, nullptr), QUENLARIS_OK);

  struct Case {
    const char* what;
    void (*change)(quenlaris_lookup_options&);
    const char* message;
  };
  // Each case changes a single field of the defaults so that its message can be checked on its
  // own.
  const Case cases[] = {
      {"no concurrency", [](auto& o) { o.concurrency = 0; }, "concurrency"},
      {"too much concurrency", [](auto& o) { o.concurrency = 16385; },
       "concurrency"},
      {"negative timeout", [](auto& o) { o.timeout_ms = -1; }, "timeout_ms"},
      {"timeout too long", [](auto& o) { o.timeout_ms = 600001; },
       "timeout_ms"},
      {"no tries", [](auto& o) { o.tries = 0; }, "tries"},
      {"too many tries", [](auto& o) { o.tries = 101; }, "tries"},
      {"empty servers", [](auto& o) { o.servers = ""; }, "empty entry"},
      {"empty server between",
       [](auto& o) { o.servers = "127.0.0.1,,10.0.0.1"; }, "empty entry"},
      {"trailing comma", [](auto& o) { o.servers = "127.0.0.1,"; },
       "empty entry"},
      {"a name as server", [](auto& o) { o.servers = "dns.example.test"; },
       "Not a name server address"},
      {"port out of range", [](auto& o) { o.servers = "127.0.0.1:70000"; },
       "Not a name server address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quenlaris_lookup_options options;
    quenlaris_lookup_options_init(&options);
    c.change(options);
    untouched();
    // names + 2 is the one non-null name, so only the options can be at fault.
    EXPECT_EQ(quenlaris_lookup_many(names + 2, 1, &options, results),
              QUENLARIS_INVALID_ARGUMENT);
    EXPECT_NE(std::string(quenlaris_last_error()).find(c.message),
              std::string::npos)
        << quenlaris_last_error();
    EXPECT_EQ(results[0].address[0], 'x');
  }

  // Names that need no server: literals, and names refused before a query.
  const std::string long_literal = "1.2.3.4.5.6.7.8.9.10";
  const std::string too_long(300, 'a');
  const std::string_view many[] = {"10.0.0.1", "", long_literal, too_long,
                                   "192.0.2.7"};
  const std::vector<quenlaris::LookupResult> got = quenlaris::LookupMany(many);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].address, "10.0.0.1");
  // The empty name gets its own number, distinct from "not found".
  EXPECT_EQ(got[1].error_number, -21001);
  // A literal too long for an IPv4 address is not found, as with
  // quenlaris_lookup.
  EXPECT_FALSE(got[2].ok());
  EXPECT_EQ(got[2].error_number, 11001);
  EXPECT_EQ(got[3].error_number, 11001);
  EXPECT_EQ(got[3].error_text, "Host not found.");
  EXPECT_EQ(got[4].address, "192.0.2.7");
  const std::string with_nul("a\0b", 3);
  const std::string_view bad[] = {with_nul};
  // A name with an embedded NUL cannot be passed to the C call, and the C++ layer throws
  // quenlaris::Error.
  EXPECT_THROW((void)quenlaris::LookupMany(bad), quenlaris::Error);
}

TEST(CApiTest, LookupManyFromInsideAPageIsRefused) {
  quenlaris::Extractor extractor;
  const std::string url = "http://www.example.test/";
  const std::string page = "<a href=a.html>a</a>";
  quenlaris_page p{nullptr,     page.data(), page.size(),
                   url.c_str(), url.size(),  nullptr};
  quenlaris_status nested = QUENLARIS_OK;
  // The context is the status variable itself; lookup_many called from inside a page's callback
  // returns BUSY.
  ASSERT_EQ(quenlaris_extract_each(
                extractor.handle(), &p,
                [](void* c, const quenlaris_link*) {
                  const char* names[] = {"10.0.0.1"};
                  quenlaris_lookup_result r;
                  *static_cast<quenlaris_status*>(c) =
                      quenlaris_lookup_many(names, 1, nullptr, &r);
                },
                &nested, nullptr),
            QUENLARIS_OK);
  EXPECT_EQ(nested, QUENLARIS_BUSY);
  // And afterwards it runs, from any range of strings.
  const std::vector<std::string> names = {"10.0.0.1", "10.0.0.2"};
  EXPECT_EQ(quenlaris::LookupMany(names).at(1).address, "10.0.0.2");
  EXPECT_EQ(quenlaris::LookupMany({"10.0.0.3"}).at(0).address, "10.0.0.3");
}

// Against name servers of the test's own, started by lookup_many_test.py:
// QUENLARIS_TEST_DNS answers n<i>.test with 10.<i/65536>.<i/256%256>.<i%256>,
// one.test and two.test, and "not found" for every other name;
// QUENLARIS_TEST_SILENT_DNS answers nothing.
class LookupManyDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dns = std::getenv("QUENLARIS_TEST_DNS");
    const char* silent = std::getenv("QUENLARIS_TEST_SILENT_DNS");
    // Without both servers' addresses in the environment, every test of this fixture is skipped.
    if (dns == nullptr || silent == nullptr) {
      GTEST_SKIP() << "no test name servers (run by lookup_many_test.py)";
    }
    dns_ = dns;
    silent_ = silent;
  }
  static std::string Numbered(size_t i) {
    return "10." + std::to_string(i >> 16) + "." +
           std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
  }
  std::string dns_;
  std::string silent_;
};

TEST_F(LookupManyDnsTest, AnswersInTheNamesOrder) {
  quenlaris::LookupOptions options;
  options.servers = dns_;
  // Results follow input order; "TWO.test" is answered like "two.test"; the literal is returned
  // unchanged and the empty name gets its own error.
  const std::string_view names[] = {"two.test", "nope.test", "10.9.8.7",
                                    "one.test", "TWO.test",  ""};
  const auto got = quenlaris::LookupMany(names, options);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].address, "203.0.113.2");
  EXPECT_EQ(got[1].address, "");
  EXPECT_EQ(got[1].error_number, 11001);
  EXPECT_EQ(got[1].error_text, "Host not found.");
  EXPECT_EQ(got[2].address, "10.9.8.7");
  EXPECT_EQ(got[3].address, "203.0.113.1");
  EXPECT_EQ(got[4].address, "203.0.113.2");
  EXPECT_EQ(got[5].error_number, -21001);
}

TEST_F(LookupManyDnsTest, ASilentServerTimesOutEachNameAndLiteralsStillAnswer) {
  quenlaris_lookup_options options;
  quenlaris_lookup_options_init(&options);
  options.servers = silent_.c_str();
  // A 100 ms timeout with a single try keeps the silent case short; the literal is answered
  // without any server.
  options.timeout_ms = 100;
  options.tries = 1;
  const char* names[] = {"one.test", "10.1.1.1", "slow.test"};
  quenlaris_lookup_result results[3];
  ASSERT_EQ(quenlaris_lookup_many(names, 3, &options, results), QUENLARIS_OK);
  EXPECT_EQ(results[0].error_number, 11002);
  EXPECT_STREQ(results[0].address, "");
  EXPECT_STREQ(results[1].address, "10.1.1.1");
  EXPECT_EQ(results[1].error_number, 0);
  EXPECT_EQ(results[2].error_number, 11002);
  EXPECT_STRNE(results[2].error_text, "");
  // The silent server first, the answering one next: each name gets its
  // answer from the second.
  const std::string both = silent_ + "," + dns_;
  options.servers = both.c_str();
  // With the silent server listed first, each name still gets the answering server's reply, and an
  // unknown name becomes "not found" rather than a timeout.
  ASSERT_EQ(quenlaris_lookup_many(names, 3, &options, results), QUENLARIS_OK);
  EXPECT_STREQ(results[0].address, "203.0.113.1");
  EXPECT_EQ(results[2].error_number, 11001);
}

TEST_F(LookupManyDnsTest, TenThousandNamesEachInItsPlace) {
  constexpr size_t kNames = 10000;
  std::vector<std::string> owned;
  for (size_t i = 0; i < kNames; ++i)
    owned.push_back("n" + std::to_string(i) + ".test");
  std::vector<const char*> names;
  for (const auto& name : owned) names.push_back(name.c_str());
  // Run once with a wide window and once with a window of three, so the results must land in their
  // own slots however the answers interleave.
  for (int32_t concurrency : {256, 3}) {
    SCOPED_TRACE(concurrency);
    quenlaris_lookup_options options;
    quenlaris_lookup_options_init(&options);
    options.servers = dns_.c_str();
    options.concurrency = concurrency;
    // The server gives its records no time to live, so the second round
    // asks again, through a window of three.
    std::vector<quenlaris_lookup_result> results(kNames);
    ASSERT_EQ(quenlaris_lookup_many(names.data(), names.size(), &options,
                                    results.data()),
              QUENLARIS_OK)
        << quenlaris_last_error();
    size_t wrong = 0;
    for (size_t i = 0; i < kNames; ++i) {
      if (results[i].address != Numbered(i)) {
        // Only the first four mismatches are reported, to keep output short; the count below still
        // covers all of them.
        if (++wrong < 5) {
          ADD_FAILURE() << owned[i] << ": " << results[i].address << " "
                        << results[i].error_number << " "
                        << results[i].error_text;
        }
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(CApiTest, TheSharedLibraryLoadsAndExportsTheInterfaceAlone) {
  // RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here;
  // RTLD_LOCAL keeps the library's symbols out of later lookups.
  void* library = ::dlopen(QUENLARIS_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  using Version = const char* (*)();
  auto version =
      reinterpret_cast<Version>(::dlsym(library, "quenlaris_version"));
  ASSERT_NE(version, nullptr);
  // The loaded library must report the same version as the one this program links against.
  EXPECT_STREQ(version(), quenlaris_version());
  for (const char* name :
       {"quenlaris_lookup_many", "quenlaris_lookup_options_init",
        "quenlaris_extract_each"}) {
    EXPECT_NE(::dlsym(library, name), nullptr) << name;
  }
  ::dlclose(library);

  // nm -D --defined-only lists dynamic symbols defined in the library, one line each as address,
  // type and name.
  const std::string command =
      std::string("nm -D --defined-only ") + QUENLARIS_SHARED_LIBRARY;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[4096];
  int exported = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    if (type == "A") continue;  // the version node
    ++exported;
    // rfind(prefix, 0) == 0 means the name starts with "quenlaris_"; any other defined symbol
    // fails.
    EXPECT_EQ(name.rfind("quenlaris_", 0), 0u) << name;
  }
  // pclose returns nm's exit status, so 0 shows nm ran and succeeded.
  EXPECT_EQ(::pclose(pipe), 0);
  // An empty listing would otherwise pass the loop without any check.
  EXPECT_GT(exported, 0);
}

}  // namespace
