// Micro-benchmarks of the hot text and URL routines of link extraction: the
// byte forms the scanner runs over whole pages, URL parsing and resolution of
// one link, and path cleaning of pathological merged paths.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "urltext/MExtractLinks.h"

namespace {

namespace el = quenlaris::MExtractLinks;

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

void BM_BlankOutBlocksPage(benchmark::State& state) {
  const std::string page = MakePage(static_cast<size_t>(state.range(0)));
  {
    std::string text = page;
    Check(el::BlankOutBlocks(text, "<!--", "-->", 0) > 0, "comments found");
    Check(el::BlankOutBlocks(text, "<script ", "</script>", 1) > 0,
          "scripts found");
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = page;
    state.ResumeTiming();
    benchmark::DoNotOptimize(el::BlankOutBlocks(text, "<!--", "-->", 0));
    benchmark::DoNotOptimize(
        el::BlankOutBlocks(text, "<script ", "</script>", 1));
    benchmark::DoNotOptimize(
        el::BlankOutBlocks(text, "<script>", "</script>", 1));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 3);
}
BENCHMARK(BM_BlankOutBlocksPage)->Arg(64 << 10)->Arg(1 << 20);

void BM_FindFirstOfPage(benchmark::State& state) {
  const std::string page = MakePage(static_cast<size_t>(state.range(0)));
  Check(el::FindFirstOf(page, "<", 1, 0) == 1, "first '<'");
  for (auto _ : state) {
    // Walk every tag start and every value end, as the scanner does.
    int32_t pos = 1;
    int32_t found = 0;
    while ((pos = el::FindFirstOf(page, "<", pos, 0)) != 0) {
      const int32_t end = el::FindFirstOf(page, "\"'> \t\r\n", pos, 1);
      if (end == 0) break;
      pos = end + 1;
      ++found;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FindFirstOfPage)->Arg(64 << 10)->Arg(1 << 20);

void BM_LineNumberAtPage(benchmark::State& state) {
  const std::string page = MakePage(static_cast<size_t>(state.range(0)));
  const auto end = static_cast<int32_t>(page.size()) + 1;
  Check(el::LineNumberAt(page, 1) == 1, "line 1");
  for (auto _ : state) benchmark::DoNotOptimize(el::LineNumberAt(page, end));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LineNumberAtPage)->Arg(64 << 10)->Arg(1 << 20);

void BM_ParseResolveTypicalLink(benchmark::State& state) {
  const el::URLParts base =
      el::ParseURL(u"http://www.example.com/dir/sub/page.html");
  const std::u16string link = u"../images/photo.jpg?size=large";
  Check(el::ResolveURL(base, el::ParseURL(link)) ==
            u"http://www.example.com/dir/images/photo.jpg?size=large",
        "typical link");
  for (auto _ : state) {
    benchmark::DoNotOptimize(el::ResolveURL(base, el::ParseURL(link)));
  }
}
BENCHMARK(BM_ParseResolveTypicalLink);

std::u16string Repeat(std::u16string_view segment, size_t bytes) {
  std::u16string out = u"/";
  while (out.size() < bytes) out += segment;
  return out;
}

void BM_CleanMergedPathSingleDots(benchmark::State& state) {
  // range(0) is the path length in code units.
  const std::u16string path =
      Repeat(u"./", static_cast<size_t>(state.range(0))) + u"g";
  Check(el::detail::CleanMergedPath(path).size() == path.size() - 2000,
        "1000 single-dot segments removed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(el::detail::CleanMergedPath(path));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(path.size() * 2));
}
BENCHMARK(BM_CleanMergedPathSingleDots)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

void BM_CleanMergedPathDoubleDots(benchmark::State& state) {
  const std::u16string path =
      Repeat(u"x/../", static_cast<size_t>(state.range(0))) + u"g";
  Check(el::detail::CleanMergedPath(path).size() == path.size() - 5000,
        "1000 double-dot segments removed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(el::detail::CleanMergedPath(path));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(path.size() * 2));
}
BENCHMARK(BM_CleanMergedPathDoubleDots)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
