// Micro-benchmarks of the byte-level page machinery that every extraction run
// goes through over the whole page: blanking of comments and scripts, the
// search for tags and their ends, and the line index.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <span>
#include <string>

#include "linkextract/PageScan.h"

namespace {

namespace detail = quenlaris::detail;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::cerr << "benchmark result check failed: " << what << "\n";
    std::abort();
  }
}

// A page of `size` bytes: markup lines with links, comments and scripts.
std::string MakePage(size_t size) {
  const std::string chunk =
      "<p class=\"x\">Some text <a href=\"dir/page.htm?x=1\">link</a></p>\n"
      "<!-- a comment\n with two lines -->\n"
      "<SCRIPT type=\"text/javascript\">var a = '<a href=x>';</script>\n"
      "<img src='img/pic.gif' alt=\"\">\r\n";
  std::string page;
  page.reserve(size + chunk.size());
  while (page.size() < size) page += chunk;
  page.resize(size);
  return page;
}

// The blanking of a run: comments, then both script start markers in one
// pass.
void BM_BlankOutCommentsAndScriptsPage(benchmark::State& state) {
  const std::string page = MakePage(static_cast<size_t>(state.range(0)));
  {
    std::string text = page;
    detail::HiddenLineFeeds hidden(text.size());
    Check(detail::BlankOutBlocks(text, "<!--", "-->", false, hidden) > 0,
          "comments found");
    Check(detail::BlankOutScripts(text, hidden) > 0, "scripts found");
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = page;
    state.ResumeTiming();
    detail::HiddenLineFeeds hidden(text.size());
    benchmark::DoNotOptimize(
        detail::BlankOutBlocks(text, "<!--", "-->", false, hidden));
    benchmark::DoNotOptimize(detail::BlankOutScripts(text, hidden));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_BlankOutCommentsAndScriptsPage)->Arg(64 << 10)->Arg(1 << 20);

// Every "<a" tag of the page and the ">" that closes it, as the attribute
// reader walks one tag name.
void BM_FindTagOpenAndClosePage(benchmark::State& state) {
  const std::string page = MakePage(static_cast<size_t>(state.range(0)));
  Check(detail::FindTagOpen(page, "a", 0) != detail::kNotFound, "first '<a'");
  for (auto _ : state) {
    size_t pos = 0;
    int32_t found = 0;
    for (size_t lt;
         (lt = detail::FindTagOpen(page, "a", pos)) != detail::kNotFound;) {
      const size_t gt = detail::FindTagClose(page, lt);
      if (gt == detail::kNotFound) break;
      pos = gt + 1;
      ++found;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FindTagOpenAndClosePage)->Arg(64 << 10)->Arg(1 << 20);

// The line index of a run: built once over the page as read, then asked for
// the line of the last byte.
void BM_LineIndexPage(benchmark::State& state) {
  const std::string page = MakePage(static_cast<size_t>(state.range(0)));
  const detail::HiddenLineFeeds hidden(page.size());
  {
    detail::LineIndex index;
    index.Build(page);
    Check(index.LineAt(page, hidden, 0) == 1, "line 1");
  }
  for (auto _ : state) {
    detail::LineIndex index;
    index.Build(page);
    benchmark::DoNotOptimize(index.LineAt(page, hidden, page.size()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LineIndexPage)->Arg(64 << 10)->Arg(1 << 20);

// A run's preparation of its page: the line index, the blanking, and the
// search for BASE and (twice) META, either each a search of the whole page
// (range 1 = 0) or at the places the line index's pass noted (range 1 = 1).
void BM_PreparePage(benchmark::State& state) {
  const std::string page = MakePage(static_cast<size_t>(state.range(0)));
  const bool marked = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = page;
    state.ResumeTiming();
    detail::LineIndex index;
    detail::TagMarks marks;
    detail::HiddenLineFeeds hidden(text.size());
    size_t found = 0;
    if (marked) {
      index.Build(text, &marks);
      detail::BlankOutComments(text, marks, hidden);
      detail::BlankOutScripts(text, hidden, &marks);
      found += detail::FindMarked(marks.Of(detail::TagMarks::kBase), text,
                                  "<BASE", 0, true);
      for (int i = 0; i < 2; ++i) {
        found += detail::FindMarked(marks.Of(detail::TagMarks::kMeta), text,
                                    "<META", 0, true);
      }
    } else {
      index.Build(text);
      detail::BlankOutBlocks(text, "<!--", "-->", false, hidden);
      detail::BlankOutScripts(text, hidden);
      found += detail::FindTagOpen(text, "BASE", 0);
      for (int i = 0; i < 2; ++i) found += detail::FindTagOpen(text, "META", 0);
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PreparePage)->ArgsProduct({{64 << 10, 1 << 20}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
