// Reading web archives: the corpus pages as response records (each after
// its request record, as crawlers write them) in a plain .warc, a .warc.gz
// with one member per record, and a .warc.gz that is one gzip stream; read
// from a file as the command line does, next to `zcat FILE >/dev/null` over
// the same .warc.gz in the same run. Bytes/s count the inflated archive.
//
// `--peak-rss=FILE` instead reads FILE once and prints its records, its
// largest page and the process's peak memory; `--write-big=FILE MB` writes
// a .warc.gz holding one HTML page of MB megabytes among small ones, for it.
// The corpus is QUENLARIS_CORPUS_DIR (compiled in, or from the environment).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <quenlaris/warc/WarcReader.h>

namespace quenlaris::warc {
namespace {

namespace fs = std::filesystem;

std::string GzipMember(std::string_view text) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Record(std::string_view type, std::string_view uri,
                   std::string_view content_type, std::string_view block) {
  std::string r = "WARC/1.1\r\nWARC-Type: ";
  r += type;
  r += "\r\nWARC-Record-ID: <urn:uuid:bench-";
  r += std::to_string(std::hash<std::string_view>{}(uri) ^ block.size());
  r += ">\r\nWARC-Target-URI: ";
  r += uri;
  r += "\r\nWARC-Date: 2024-01-01T00:00:00Z\r\nContent-Type: ";
  r += content_type;
  r += "\r\nContent-Length: " + std::to_string(block.size()) + "\r\n\r\n";
  r += block;
  r += "\r\n\r\n";
  return r;
}

// The corpus pages as records: warcinfo, then request and response per
// page. Empty when the corpus is not there.
std::vector<std::string> CorpusRecords() {
  std::vector<std::string> records;
  // QUENLARIS_CORPUS_DIR in the environment points elsewhere (a checkout
  // that is not beside the shared corpus).
  const char* env = std::getenv("QUENLARIS_CORPUS_DIR");
  const fs::path dir = env != nullptr ? env : QUENLARIS_CORPUS_DIR;
  std::ifstream manifest(dir / "manifest.tsv");
  if (!manifest) return records;
  records.push_back(
      Record("warcinfo", "", "application/warc-fields", "software: bench\r\n"));
  std::string line;
  std::getline(manifest, line);  // the header row
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    std::string file;
    std::string url;
    std::getline(fields, file, '\t');
    std::getline(fields, url, '\t');
    std::ifstream in(dir / file, std::ios::binary);
    const std::string page((std::istreambuf_iterator<char>(in)), {});
    const std::string host = url.substr(0, url.find('/', 8));
    records.push_back(Record("request", url,
                             "application/http; msgtype=request",
                             "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    records.push_back(
        Record("response", url, "application/http; msgtype=response",
               "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
               "Content-Length: " +
                   std::to_string(page.size()) + "\r\n\r\n" + page));
  }
  return records;
}

struct Archives {
  std::string plain;
  std::string per_record;
  std::string one_stream;
  size_t records = 0;
  fs::path per_record_file;
};

const Archives& Corpus() {
  static const Archives archives = [] {
    Archives a;
    const std::vector<std::string> records = CorpusRecords();
    a.records = records.size();
    for (const std::string& r : records) {
      a.plain += r;
      a.per_record += GzipMember(r);
    }
    a.one_stream = GzipMember(a.plain);
    a.per_record_file =
        fs::temp_directory_path() /
        ("quenlaris-bench-" + std::to_string(::getpid()) + ".warc.gz");
    std::ofstream(a.per_record_file, std::ios::binary) << a.per_record;
    return a;
  }();
  return archives;
}

struct FileRemover {
  ~FileRemover() {
    if (!Corpus().per_record_file.empty()) {
      std::error_code ignored;
      fs::remove(Corpus().per_record_file, ignored);
    }
  }
};

// Reads every record; returns the pages' bytes (checked before timing).
size_t ReadArchive(std::unique_ptr<Source> source, size_t* pages) {
  Reader reader(std::move(source), INT32_MAX);
  size_t bytes = 0;
  *pages = 0;
  while (auto item = reader.Next()) {
    if (const auto* page = std::get_if<Page>(&*item)) {
      bytes += page->body.size();
      ++*pages;
    }
  }
  return bytes;
}

void RunInMemory(benchmark::State& state, const std::string& archive) {
  const Archives& a = Corpus();
  if (a.records == 0) {
    state.SkipWithError("corpus not found");
    return;
  }
  size_t pages = 0;
  ReadArchive(MemorySource(archive), &pages);
  if (pages * 2 + 1 != a.records) {
    state.SkipWithError("not every page was read");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(ReadArchive(MemorySource(archive), &pages));
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * a.plain.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * a.records));
}

void BM_WarcReaderPlain(benchmark::State& state) {
  RunInMemory(state, Corpus().plain);
}
void BM_WarcReaderGzipPerRecord(benchmark::State& state) {
  RunInMemory(state, Corpus().per_record);
}
void BM_WarcReaderOneGzipStream(benchmark::State& state) {
  RunInMemory(state, Corpus().one_stream);
}

// The .warc.gz read from its file, as `extract --warc` reads it.
void BM_WarcReaderGzipFile(benchmark::State& state) {
  const Archives& a = Corpus();
  if (a.records == 0) {
    state.SkipWithError("corpus not found");
    return;
  }
  for (auto _ : state) {
    const int fd = ::open(a.per_record_file.c_str(), O_RDONLY | O_CLOEXEC);
    size_t pages = 0;
    benchmark::DoNotOptimize(ReadArchive(DescriptorSource(fd), &pages));
    ::close(fd);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * a.plain.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * a.records));
}

// The floor: zcat inflating the same file, a whole process per iteration.
void BM_ZcatSameFile(benchmark::State& state) {
  const Archives& a = Corpus();
  if (a.records == 0) {
    state.SkipWithError("corpus not found");
    return;
  }
  const std::string command =
      "zcat '" + a.per_record_file.string() + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("zcat failed");
      return;
    }
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * a.plain.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * a.records));
}

BENCHMARK(BM_WarcReaderPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarcReaderGzipPerRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarcReaderOneGzipStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarcReaderGzipFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZcatSameFile)->Unit(benchmark::kMillisecond)->UseRealTime();

int PeakRss(const char* path) {
  const int fd = std::strcmp(path, "-") == 0 ? 0 : ::open(path, O_RDONLY);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  Reader reader(DescriptorSource(fd), INT32_MAX);
  size_t records = 0;
  size_t largest = 0;
  while (auto item = reader.Next()) {
    ++records;
    if (const auto* page = std::get_if<Page>(&*item)) {
      largest = std::max(largest, page->body.size());
    }
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "records %zu largest_page_bytes %zu peak_rss_kb %ld "
      "bound_kb %zu\n",
      records, largest, usage.ru_maxrss,
      (largest + largest / 5) / 1024 + 16 * 1024);
  return 0;
}

int WriteBig(const char* path, long megabytes) {
  std::ofstream out(path, std::ios::binary);
  const std::string small = GzipMember(
      Record("response", "http://small/", "application/http; msgtype=response",
             "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>small"));
  for (int i = 0; i < 1000; ++i) out << small;
  std::string page = "<!DOCTYPE html>";
  const std::string row = "<p><a href=\"/row\">a row of links</a></p>\n";
  while (page.size() < static_cast<size_t>(megabytes) << 20) page += row;
  out << GzipMember(
      Record("response", "http://big/", "application/http; msgtype=response",
             "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + page));
  for (int i = 0; i < 1000; ++i) out << small;
  return out ? 0 : 1;
}

}  // namespace
}  // namespace quenlaris::warc

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--peak-rss=", 11) == 0) {
      return quenlaris::warc::PeakRss(argv[i] + 11);
    }
    if (std::strncmp(argv[i], "--write-big=", 12) == 0 && i + 1 < argc) {
      return quenlaris::warc::WriteBig(argv[i] + 12, std::atol(argv[i + 1]));
    }
  }
  quenlaris::warc::FileRemover remover;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
