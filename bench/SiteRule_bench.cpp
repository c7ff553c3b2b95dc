// Micro-benchmarks of the site rules: the registrable domain of a name
// straight from the public suffix list, and a link's site against the page's
// once the thread has seen the name.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include <quenlaris/linkextract/SiteRule.h>

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::cerr << "benchmark result check failed: " << what << "\n";
    std::abort();
  }
}

// Every look-up asks the list, as for a name the thread has not met.
void BM_RegistrableDomainIcann(benchmark::State& state) {
  Check(quenlaris::RegistrableDomain("a.b.shop.example.co.uk", false) ==
            "example.co.uk",
        "ICANN registrable domain");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        quenlaris::RegistrableDomain("a.b.shop.example.co.uk", false));
  }
}
BENCHMARK(BM_RegistrableDomainIcann);

void BM_RegistrableDomainPrivate(benchmark::State& state) {
  Check(quenlaris::RegistrableDomain("www.alice.github.io", true) ==
            "alice.github.io",
        "private registrable domain");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        quenlaris::RegistrableDomain("www.alice.github.io", true));
  }
}
BENCHMARK(BM_RegistrableDomainPrivate);

// What the link filter pays per link under the rule: a host of another
// name than the page's, already seen on this thread.
void BM_AtHomeSeenName(benchmark::State& state) {
  quenlaris::SiteCache sites(false);
  sites.SetHome(u"shop.example.co.uk", u"http");
  Check(sites.AtHome(u"www.example.co.uk:80", u"http"), "same site");
  for (auto _ : state) {
    benchmark::DoNotOptimize(sites.AtHome(u"www.example.co.uk:80", u"http"));
  }
}
BENCHMARK(BM_AtHomeSeenName);

}  // namespace

BENCHMARK_MAIN();
