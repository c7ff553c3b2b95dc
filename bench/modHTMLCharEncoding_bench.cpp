// Micro-benchmarks of character reference decoding: attribute values with
// many references, and long texts whose "&" never find a ";".
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "charrefs/modHTMLCharEncoding.h"

namespace {

namespace hce = quenlaris::modHTMLCharEncoding;

// Aborts before any timing starts, so a benchmark never measures a decoder whose output fails its
// expectation.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::cerr << "benchmark result check failed: " << what << "\n";
    std::abort();
  }
}

// Appends whole copies until the length reaches units, so it can overshoot: a 3-unit piece with
// units 1024 gives 342 copies, 1026 units.
std::u16string Repeat(std::u16string_view piece, size_t units) {
  std::u16string out;
  while (out.size() < units) out += piece;
  return out;
}

void BM_DecodeHTMLCharRefsTypicalValue(benchmark::State& state) {
  const std::u16string value =
      u"page.asp?a=1&amp;b=&quot;x&quot;&#38;c=&eacute;";
  Check(hce::DecodeHTMLCharRefs(value) == u"page.asp?a=1&amp;b=\"x\"&c=\u00e9",
        "typical value");
  for (auto _ : state) benchmark::DoNotOptimize(hce::DecodeHTMLCharRefs(value));
  // Throughput counts each UTF-16 unit as two bytes.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(value.size() * 2));
}
BENCHMARK(BM_DecodeHTMLCharRefsTypicalValue);

void BM_DecodeHTMLCharRefsDense(benchmark::State& state) {
  const std::u16string text =
      Repeat(u"&lt;x&#65;&#x42;&unknown;", static_cast<size_t>(state.range(0)));
  // Only requires the result to be shorter than the input.
  Check(hce::DecodeHTMLCharRefs(text).size() < text.size(), "decoded");
  for (auto _ : state) benchmark::DoNotOptimize(hce::DecodeHTMLCharRefs(text));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(text.size() * 2));
}
// Each argument is the minimum text length in UTF-16 units handed to Repeat.
BENCHMARK(BM_DecodeHTMLCharRefsDense)->Arg(1 << 10)->Arg(1 << 20);

void BM_DecodeHTMLCharRefsAmpersandsBeforeOneSemicolon(
    benchmark::State& state) {
  // Each "&#1" opens a candidate reference, but only the final ";" could close one, and the check
  // demands the text come back unchanged, so no replacement is timed.
  const std::u16string text =
      Repeat(u"&#1", static_cast<size_t>(state.range(0))) + u"x;";
  Check(hce::DecodeHTMLCharRefs(text) == text, "nothing recognised");
  for (auto _ : state) benchmark::DoNotOptimize(hce::DecodeHTMLCharRefs(text));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(text.size() * 2));
}
BENCHMARK(BM_DecodeHTMLCharRefsAmpersandsBeforeOneSemicolon)
    ->Arg(1 << 10)
    ->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
