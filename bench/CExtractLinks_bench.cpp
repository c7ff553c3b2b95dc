// Whole extraction runs (file read to Done) with the six usual link types:
// over the saved-page corpus, over synthetic link-dense pages of two sizes
// (linear growth), and over hostile pages. `--peak-rss=FILE` instead runs
// one extraction of FILE and prints its peak memory beside the file size;
// `--write-dense-page=FILE` writes the 50 MB link-dense page for it.
// Pages above 32 MB: glibc maps fresh memory from the kernel for every run's
// page buffer while it recycles smaller ones, so the 50 MB case also pays
// for page faults that the 5 MB case does not. To compare the run alone, run
// with MALLOC_MMAP_THRESHOLD_=200000000 in the environment.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <quenlaris/linkextract/CExtractLinks.h>
#include <quenlaris/linkextract/LinkTypes.h>
#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/Collection.h>
#include <quenlaris/platform/MessageLoop.h>

namespace quenlaris {
namespace {

namespace fs = std::filesystem;
using platform::MakeRef;
using platform::Ref;
using platform::Variant;

class CountingSink : public platform::Object {
 public:
  std::u16string_view ClassName() const override { return u"CountingSink"; }
  Variant Invoke(std::u16string_view name, platform::InvokeKind,
                 std::span<Variant>) override {
    if (name == u"AddLinkToQueue") ++links;
    if (name == u"Done") ++done;
    if (name == u"Error") ++errors;
    return {};
  }
  size_t links = 0, done = 0, errors = 0;
};

Ref<platform::Collection> SixLinkTypes() {
  auto types = MakeRef<platform::Collection>();
  const std::pair<const char16_t*, const char16_t*> kPairs[] = {
      {u"a", u"href"},     {u"area", u"href"}, {u"frame", u"src"},
      {u"iframe", u"src"}, {u"img", u"src"},   {u"link", u"href"}};
  for (const auto& [tag, attribute] : kPairs) {
    auto type = MakeRef<LinkTypes>();
    type->set_sTag(tag);
    type->set_sAttribute(attribute);
    types->Add(Variant(type));
  }
  return types;
}

// An extractor set up for `path`, its request stored; Start runs it again.
struct Prepared {
  Ref<CExtractLinks> extractor;
  Ref<CountingSink> sink;
  size_t bytes = 0;
};

Prepared Prepare(const std::string& path, const std::string& url) {
  Prepared p{MakeRef<CExtractLinks>(), MakeRef<CountingSink>(),
             static_cast<size_t>(fs::file_size(path))};
  p.extractor->Events()->Connect(p.sink);
  p.extractor->SetPageCodePage(platform::kCodePageUtf8);
  p.extractor->Extract(platform::Utf8ToUtf16(path), platform::Utf8ToUtf16(url),
                       Variant(SixLinkTypes()), 0, 0, 0, 1, 0, u"page.test",
                       u"start.test", 0, 0, 0);
  // The queued run happens here, untimed; the benchmarks call Start.
  platform::MessageLoop::Current().RunUntilIdle();
  return p;
}

fs::path CorpusDir() {
  if (const char* dir = std::getenv("QUENLARIS_CORPUS_DIR")) return dir;
  return QUENLARIS_CORPUS_DIR;
}

void BM_ExtractCorpus(benchmark::State& state) {
  std::vector<Prepared> pages;
  std::ifstream manifest(CorpusDir() / "manifest.tsv");
  std::string line;
  while (std::getline(manifest, line)) {
    const size_t tab = line.find('\t');
    const size_t tab2 = line.find('\t', tab + 1);
    if (tab == std::string::npos || line.rfind("file\t", 0) == 0) continue;
    pages.push_back(Prepare((CorpusDir() / line.substr(0, tab)).string(),
                            line.substr(tab + 1, tab2 - tab - 1)));
  }
  if (pages.empty()) {
    state.SkipWithError("no corpus (set QUENLARIS_CORPUS_DIR)");
    return;
  }
  size_t bytes = 0;
  size_t links = 0;
  for (const auto& p : pages) {
    if (p.sink->done != 1 || p.sink->errors != 0) {
      state.SkipWithError("a corpus page did not end with Done");
      return;
    }
    bytes += p.bytes;
    links += p.sink->links;
  }
  for (auto _ : state) {
    for (auto& p : pages) p.extractor->Start();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["pages"] = static_cast<double>(pages.size());
  state.counters["links_per_pass"] = static_cast<double>(links);
}
BENCHMARK(BM_ExtractCorpus)->Unit(benchmark::kMillisecond);

// A page file written once per size and kind, removed at exit.
class TempPage {
 public:
  TempPage(const std::string& name, const std::string& bytes)
      : path_(fs::temp_directory_path() /
              (name + "-" + std::to_string(::getpid()) + ".html")) {
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TempPage() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  [[nodiscard]] std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

// About 50 bytes per link: a million links in 50 MB.
std::string LinkDensePage(size_t megabytes) {
  std::string page;
  page.reserve(megabytes << 20);
  for (size_t i = 0; page.size() < (megabytes << 20); ++i) {
    page +=
        "<p><a href=\"/p/" + std::to_string(i) + ".html\">item</a> ok</p>\n";
  }
  return page;
}

void RunPage(benchmark::State& state, const std::string& name,
             const std::string& bytes, size_t want_links) {
  TempPage page(name, bytes);
  Prepared p = Prepare(page.path(), "http://page.test/dir/index.html");
  if (p.sink->done != 1 ||
      (want_links != SIZE_MAX && p.sink->links != want_links)) {
    state.SkipWithError("unexpected result");
    return;
  }
  for (auto _ : state) p.extractor->Start();
  state.SetBytesProcessed(static_cast<int64_t>(p.bytes * state.iterations()));
  state.counters["links"] =
      static_cast<double>(p.sink->links / (state.iterations() + 1));
}

void BM_ExtractLinkDensePage(benchmark::State& state) {
  const auto mb = static_cast<size_t>(state.range(0));
  RunPage(state, "dense" + std::to_string(mb), LinkDensePage(mb), SIZE_MAX);
}
BENCHMARK(BM_ExtractLinkDensePage)
    ->Arg(5)
    ->Arg(25)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond);

void BM_ExtractHostileUnclosedTags(benchmark::State& state) {
  std::string page;
  page.reserve(50u << 20);
  while (page.size() < (50u << 20)) page += "<a";
  RunPage(state, "unclosed", page, 0);
}
BENCHMARK(BM_ExtractHostileUnclosedTags)->Unit(benchmark::kMillisecond);

void BM_ExtractHostileQuotesInOneTag(benchmark::State& state) {
  RunPage(state, "quotes", "<a href=x.htm " + std::string(10u << 20, '"') + ">",
          1);
}
BENCHMARK(BM_ExtractHostileQuotesInOneTag)->Unit(benchmark::kMillisecond);

void BM_ExtractHostileValueThenQuotes(benchmark::State& state) {
  RunPage(state, "valuequotes",
          "<a href=" + std::string(5u << 20, 'v') + std::string(5u << 20, '"') +
              ">",
          1);
}
BENCHMARK(BM_ExtractHostileValueThenQuotes)->Unit(benchmark::kMillisecond);

void BM_ExtractHostileOneLine(benchmark::State& state) {
  std::string page = LinkDensePage(20);
  for (char& c : page) {
    if (c == '\n') c = ' ';
  }
  RunPage(state, "oneline", page, SIZE_MAX);
}
BENCHMARK(BM_ExtractHostileOneLine)->Unit(benchmark::kMillisecond);

// Peak resident memory of one extraction of `path`, in a fresh process.
int PeakRss(const char* path) {
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  Prepared p = Prepare(path, "http://page.test/");
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const double mb = 1024.0 * 1024.0;
  const double size = static_cast<double>(p.bytes) / mb;
  const double peak = static_cast<double>(after.ru_maxrss) * 1024.0 / mb;
  const double base = static_cast<double>(before.ru_maxrss) * 1024.0 / mb;
  std::printf(
      "file %.1f MB, links %zu, done %zu; peak RSS %.1f MB (%.1f MB before the "
      "run, growth %.1f MB); budget 1.2 x file + 16 MB = %.1f MB\n",
      size, p.sink->links, p.sink->done, peak, base, peak - base,
      1.2 * size + 16.0);
  return 0;
}

}  // namespace
}  // namespace quenlaris

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--peak-rss=", 11) == 0) {
      return quenlaris::PeakRss(argv[i] + 11);
    }
    if (std::strncmp(argv[i], "--write-dense-page=", 19) == 0) {
      std::ofstream(argv[i] + 19, std::ios::binary)
          << quenlaris::LinkDensePage(50);
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
