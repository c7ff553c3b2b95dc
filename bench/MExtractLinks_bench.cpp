// Micro-benchmarks of the hot URL routines of link extraction: URL parsing
// and resolution of one link, and path cleaning of pathological merged paths.
// The page-wide byte machinery of a run is measured in PageScan_bench.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include <quenlaris/urltext/MExtractLinks.h>

namespace {

namespace el = quenlaris::MExtractLinks;

// Aborts the whole run when a result check fails, so a benchmark whose routine gives a wrong
// answer prints no timing at all.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::cerr << "benchmark result check failed: " << what << "\n";
    std::abort();
  }
}

void BM_ParseResolveTypicalLink(benchmark::State& state) {
  const el::URLParts base =
      el::ParseURL(u"http://www.example.com/dir/sub/page.html");
  const std::u16string link = u"../images/photo.jpg?size=large";
  // Worked case: the base directory is /dir/sub/, so "../" climbs to /dir/ and the link becomes
  // /dir/images/photo.jpg, with its query carried over unchanged.
  Check(el::ResolveURL(base, el::ParseURL(link)) ==
            u"http://www.example.com/dir/images/photo.jpg?size=large",
        "typical link");
  for (auto _ : state) {
    benchmark::DoNotOptimize(el::ResolveURL(base, el::ParseURL(link)));
  }
}
BENCHMARK(BM_ParseResolveTypicalLink);

// Starts at "/" and appends whole segments until the length reaches `bytes`, so the result can
// overshoot by less than one segment; for "./" and 65536 it holds 1 + 32768 × 2 = 65537 code
// units.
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
  // Each char16_t code unit counts as two bytes.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(path.size() * 2));
}
BENCHMARK(BM_CleanMergedPathSingleDots)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

void BM_CleanMergedPathDoubleDots(benchmark::State& state) {
  // Each "x/../" segment pair names a directory and then leaves it again, so the path is mostly
  // double-dot segments to be removed.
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

// Supplies main, which reads the benchmark flags and runs every benchmark registered above.
BENCHMARK_MAIN();
