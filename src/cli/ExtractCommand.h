// The extract command: runs CExtractLinks over one page, a manifest of
// pages or the page records of web archives, exactly as a host does (its own
// objects, a connected event sink, the thread's message loop), and prints the
// events as jsonl or tsv in input order. With several jobs, pages run on worker
// threads, each with its own loop and objects; with one, on the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <quenlaris/linkextract/CExtractLinks.h>
#include <quenlaris/warc/WarcReader.h>

namespace quenlaris::cli {

// jsonl: one JSON line per event; tsv: one line per link; urls: one queued
// URL a line and nothing else.
enum class OutputFormat { kJsonl, kTsv, kUrls };

// One link type: a tag name and one of its attributes (UTF-8).
struct LinkTypeSpec {
  std::string tag;
  std::string attribute;
};

// "TAG:ATTR" split at its colon; nullopt unless there is exactly one colon
// with a name on either side.
[[nodiscard]] std::optional<LinkTypeSpec> ParseLinkTypeSpec(
    std::string_view text);

// True for an absolute http, https or ftp URL (any letter case) with a
// non-empty host.
[[nodiscard]] bool IsAbsoluteUrl(std::string_view url);

// PageCodePage for a --charset value or a manifest's charset cell, in any
// letter case: utf-8 65001, windows-1252 1252, auto 0; nullopt otherwise.
[[nodiscard]] std::optional<int32_t> CharsetCodePage(std::string_view name);

// a:href area:href frame:src iframe:src img:src link:href.
[[nodiscard]] std::vector<LinkTypeSpec> DefaultLinkTypes();

// The settings of an extract run. Strings are UTF-8 as given on the command
// line. The Boolean settings reach Extract as True (-1) or False (0).
struct ExtractOptions {
  std::optional<std::string> page;      // a single PAGE ...
  std::optional<std::string> url;       // ... with its URL
  std::optional<std::string> manifest;  // or a manifest file, "-" for stdin
  // or web archives, in order ("-": standard input): each page record is a
  // page whose URL is its target URI.
  std::vector<std::string> warc;
  // With warc: a 3xx response's Location is a link of its page.
  bool redirects = false;
  std::vector<LinkTypeSpec> link_types = DefaultLinkTypes();
  int32_t depth = 1;
  int32_t ext_depth = 0;
  std::optional<std::string> domain;          // default: host of each URL
  std::optional<std::string> initial_domain;  // default: the domain
  bool ignore_domain_prefix = false;
  bool spider_ext_domains = false;
  bool limit_depth = false;
  bool strip_bookmarks = false;
  bool strip_args = false;
  bool include_ftp = false;
  int32_t code_page = 65001;  // PageCodePage: 65001 (UTF-8), 1252 or 0 (auto)
  OutputFormat format = OutputFormat::kJsonl;
  int jobs = 1;
  bool progress = false;
  // With --format urls: a URL printed once in the whole run (the first
  // time, in output order), not once per page.
  bool unique_run = false;
  // The most bytes a page may have (PageFile's process-wide limit); unset
  // keeps the component's own limit.
  std::optional<int64_t> max_page_size;
  // The number of pages, when known beforehand, for the progress bar.
  std::optional<int64_t> expected_pages;
  // The crawler options, handed to the extractor as they are; all off by
  // default.
  CExtractLinks::LinkOptions links;
  // Also the resources a page needs to be archived or rendered, each with
  // its "kind" (the extractor's Resources setting).
  bool resources = false;
};

// The lines a run has printed, so that each is printed once in the whole
// run (--unique=run). Text is filtered as it is written, page after page in
// output order, so the first page to print a line keeps it whatever the
// jobs. Holds each distinct line (about 100 bytes beside its text). Any
// thread.
class UniqueLines {
 public:
  // Drops from `text`, whole lines, each line that was printed before (in
  // `text` or an earlier call).
  void Filter(std::string& text);

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> seen_;
};

// Where one page's standard output goes. The page's thread formats events
// into Buffer() and calls MaybeFlush; the text goes out in large writes
// while it is this page's turn to print (every earlier page printed), and is
// held until then otherwise. After a failed write it is dropped.
//
// With BatchPages, one PageOutput serves page after page on one thread
// (always its turn): a page's end writes nothing unless a chunk is full or
// the text has waited kMaxDelay, so that small pages share their writes;
// the waiting text goes out at the next event or page end after that.
class PageOutput {
 public:
  // Flushes once the buffer holds this much.
  static constexpr size_t kChunk = 256 * 1024;
  // The longest a batch of finished pages waits for more pages to join it.
  static constexpr std::chrono::milliseconds kMaxDelay{2};

  // `turn` holds the index of the page whose turn it is; null: never (all
  // text is held, for tests).
  PageOutput(std::FILE* out, const std::atomic<uint64_t>* turn, uint64_t index)
      : out_(out), turn_(turn), index_(index) {}
  // Hands the buffers back for later pages (see TakeBuffer).
  ~PageOutput();
  PageOutput(const PageOutput&) = delete;
  PageOutput& operator=(const PageOutput&) = delete;

  // Gives Buffer() the memory of an ended page's buffer, or room for a
  // chunk, when it has none: a page's text then grows without reallocating
  // and touches no fresh memory. The page's thread, before its events.
  void TakeBuffer();

  // Lets the text of ended pages wait for the next pages (see above).
  void BatchPages() { batch_ = true; }

  // Prints each line once in the run: `lines` filters every write. It must
  // outlive this output.
  void PrintOnce(UniqueLines* lines) { unique_ = lines; }

  // With several jobs, ended pages' text may wait in the stream's own
  // buffer for the next pages to join it: `since` holds when it began to
  // wait (Clock ticks, 0 while nothing waits), shared by the run's outputs.
  // While this page holds the turn its events flush the stream once that
  // text has waited kMaxDelay. It must outlive this output.
  void ShareStreamWait(std::atomic<int64_t>* since) { stream_wait_ = since; }

  std::string& Buffer() { return pending_; }
  void MaybeFlush() {
    if (pending_.size() >= kChunk || (waiting_ && Overdue())) {
      Flush();
    } else if (stream_wait_ != nullptr &&
               stream_wait_->load(std::memory_order_relaxed) != 0) {
      FlushStreamIfOverdue();
    }
  }
  // Writes or holds what the buffer has. The page's thread.
  void Flush();
  // The page has ended: Flush, or with BatchPages let a small batch wait.
  void PageDone();
  // Writes the held text, then what the buffer still has. The printer, once
  // the page has ended and its turn has come.
  void WriteHeld();
  // The text held so far (for tests).
  [[nodiscard]] const std::string& Held() const { return held_; }

 private:
  using Clock = std::chrono::steady_clock;
  [[nodiscard]] bool Overdue() const {
    return Clock::now() - waiting_since_ >= kMaxDelay;
  }
  void FlushStreamIfOverdue();

  std::FILE* out_;
  const std::atomic<uint64_t>* turn_;
  uint64_t index_;
  std::string pending_;
  std::string held_;
  UniqueLines* unique_ = nullptr;
  bool batch_ = false;
  bool waiting_ = false;  // ended pages' text waits in pending_
  Clock::time_point waiting_since_;
  std::atomic<int64_t>* stream_wait_ = nullptr;
};

// One page to extract. `problem` is set (and the rest unused) when its
// manifest line could not be read. `page` is the name as given (bytes);
// "-" is standard input. The optional settings come from a manifest's
// columns and override the command's for this page.
struct PageTask {
  std::string page;
  std::string url;
  std::string problem;
  std::shared_ptr<PageOutput> output;
  std::string path;  // the file opened, when it is not `page` as written
  std::optional<int32_t> depth;               // nCurrentDepth
  std::optional<std::string> initial_domain;  // sInitialDomain (UTF-8)
  std::optional<int32_t> code_page;           // PageCodePage
  // A record of a web archive: its page, or why it is none; `page` is then
  // the archive as named and `url` the record's target URI. Shared so that
  // the run can take the page's body over.
  std::shared_ptr<warc::Item> record;
  // An archive that could not be opened or read: the number of the error a
  // page file ends with for the same failure, at `error_step`, with its
  // description.
  int32_t archive_error = 0;
  int32_t error_step = 0;
  std::string error_description;
};

// Where a manifest's columns stand. Without a header, PAGE is the first
// column and URL the second, and there are no per-page settings.
struct ManifestColumns {
  size_t file = 0;
  size_t url = 1;
  std::optional<size_t> depth;
  std::optional<size_t> initial_domain;
  std::optional<size_t> charset;
};

// Reads a manifest's first line (not blank, not a comment) as a header. It
// is one when its tab-separated cells include "file" and "url" (any letter
// case) and none of them is an absolute URL, which a page line always has
// in its second column. nullopt when it is no header. A header's columns
// (names in any letter case): file, url, and optionally depth,
// initial_domain and charset. A name one slip away from a known one ("-" or
// " " for "_", one letter added, dropped or changed, two neighbours
// swapped) or a known name given twice sets `error` (a usage error); any
// other name is a column of the manifest's own and is ignored.
[[nodiscard]] std::optional<ManifestColumns> ParseManifestHeader(
    std::string_view line, std::string& error);

// Reads one manifest line (without its "\n"; a trailing "\r" is dropped):
// the cells of `columns`, and any further columns, which are ignored. Blank
// lines and lines that begin with "#" give nullopt; a line without PAGE, or
// without an absolute URL, or with a per-page setting that does not parse
// gives a task with `problem` set. `line_number` is used in that message.
[[nodiscard]] std::optional<PageTask> ParseManifestLine(
    std::string_view line, int64_t line_number,
    const ManifestColumns& columns = {});

// The pages of a manifest, line after line. Lives on the thread that reads.
class ManifestReader {
 public:
  // `base`: the folder relative page names are opened in; empty, the
  // current directory.
  explicit ManifestReader(std::istream& in, std::string base = {})
      : in_(in), base_(std::move(base)) {}

  // Reads up to the first line that is not blank or a comment, and takes it
  // as the header when it is one (see ParseManifestHeader). Returns the
  // reason of a usage error, or "" when there is none. Call once, first.
  [[nodiscard]] std::string ReadHeader();

  // The next page line, nullopt at the end of the manifest.
  [[nodiscard]] std::optional<PageTask> Next();

  // Whether the next line can be read without waiting.
  [[nodiscard]] bool Buffered() const { return in_.rdbuf()->in_avail() > 0; }

 private:
  std::istream& in_;
  std::string base_;
  ManifestColumns columns_;
  int64_t line_number_ = 0;
  std::optional<std::string> first_;  // a first line that was no header
};

// The pages of a manifest file: its lines that are neither blank nor
// comments, less its header. For the progress line; 0 when unreadable.
[[nodiscard]] int64_t CountManifestPages(const std::string& path);

// How one page ended.
struct PageReport {
  std::shared_ptr<PageOutput> output;  // its standard output
  std::string err;                     // standard error text
  bool ok = false;                     // ended with Done and raised no Error
  bool skipped = false;  // a record of a web archive that is no page
  int64_t links = 0;
  uint64_t bytes = 0;  // size of the page file, for progress
};

// Extracts one page on the calling thread, with objects of its own, running
// the thread's message loop until the run has reported; its output goes to
// task.output (a held-only one is made when that is null). Never throws.
[[nodiscard]] PageReport ExtractPage(const PageTask& task,
                                     const ExtractOptions& options);

// With --normalize: when the URL library or its IDNA library cannot be
// loaded, says once on `err` which one, since links that are not in normal
// form already then get no "url".
void WarnOfMissingUrlLibraries(std::FILE* err);

// Runs the whole command: the single page, or every page of the manifest
// (`manifest` reads it then, its header read): with one job on the calling
// thread, small pages sharing their writes; with more on options.jobs
// threads (this one among them), printed in input order, each page
// streaming while it is its turn. Each thread builds its extractor and link
// types once. Stops taking pages
// once a write fails. Returns the exit status: 0 when every page ended with
// Done and raised no Error and every write succeeded, else 1.
int RunExtract(const ExtractOptions& options, ManifestReader* manifest,
               std::FILE* out, std::FILE* err);

}  // namespace quenlaris::cli
