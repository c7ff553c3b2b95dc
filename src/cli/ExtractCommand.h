// The extract command: runs CExtractLinks over one page or a manifest of
// pages, exactly as a host does (its own objects, a connected event sink,
// the thread's message loop), and prints the events as jsonl or tsv in input
// order. With several jobs, pages run on worker threads, each with its own
// loop and objects; with one, on the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linkextract/CExtractLinks.h"

namespace quenlaris::cli {

enum class OutputFormat { kJsonl, kTsv };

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

// a:href area:href frame:src iframe:src img:src link:href.
[[nodiscard]] std::vector<LinkTypeSpec> DefaultLinkTypes();

// The settings of an extract run. Strings are UTF-8 as given on the command
// line. The Boolean settings reach Extract as True (-1) or False (0).
struct ExtractOptions {
  std::optional<std::string> page;      // a single PAGE ...
  std::optional<std::string> url;       // ... with its URL
  std::optional<std::string> manifest;  // or a manifest file, "-" for stdin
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

  std::string& Buffer() { return pending_; }
  void MaybeFlush() {
    if (pending_.size() >= kChunk || (waiting_ && Overdue())) Flush();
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

  std::FILE* out_;
  const std::atomic<uint64_t>* turn_;
  uint64_t index_;
  std::string pending_;
  std::string held_;
  bool batch_ = false;
  bool waiting_ = false;  // ended pages' text waits in pending_
  Clock::time_point waiting_since_;
};

// One page to extract. `problem` is set (and the rest unused) when its
// manifest line could not be read as PAGE<TAB>URL. `page` is the name as
// given (bytes); "-" is standard input.
struct PageTask {
  std::string page;
  std::string url;
  std::string problem;
  std::shared_ptr<PageOutput> output;
};

// Reads one manifest line (without its "\n"; a trailing "\r" is dropped):
// PAGE, a tab, URL, and any further columns, which are ignored. Blank lines
// and lines that begin with "#" give nullopt; a line without a tab, with an
// empty PAGE or without an absolute URL gives a task with `problem` set.
// `line_number` is used in that message.
[[nodiscard]] std::optional<PageTask> ParseManifestLine(std::string_view line,
                                                        int64_t line_number);

// How one page ended.
struct PageReport {
  std::shared_ptr<PageOutput> output;  // its standard output
  std::string err;                     // standard error text
  bool ok = false;                     // ended with Done and raised no Error
  int64_t links = 0;
  uint64_t bytes = 0;  // size of the page file, for progress
};

// Extracts one page on the calling thread, with objects of its own, running
// the thread's message loop until the run has reported; its output goes to
// task.output (a held-only one is made when that is null). Never throws.
[[nodiscard]] PageReport ExtractPage(const PageTask& task,
                                     const ExtractOptions& options);

// Runs the whole command: the single page, or every page of the manifest
// (`manifest` is the opened stream then): with one job on the calling
// thread, small pages sharing their writes; with more on options.jobs
// worker threads, printed in input order, each page streaming while it is
// its turn. Stops taking pages
// once a write fails. Returns the exit status: 0 when every page ended with
// Done and raised no Error and every write succeeded, else 1.
int RunExtract(const ExtractOptions& options, std::istream* manifest,
               std::FILE* out, std::FILE* err);

}  // namespace quenlaris::cli
