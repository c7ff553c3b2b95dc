// The extract command: runs CExtractLinks over one page or a manifest of
// pages, exactly as a host does (its own objects, a connected event sink,
// the thread's message loop), and prints the events as jsonl or tsv in input
// order. Pages run on worker threads, each with its own loop and objects.
#pragma once

#include <cstdint>
#include <cstdio>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlaris::cli {

enum class OutputFormat { kJsonl, kTsv };

// One link type: a tag name and one of its attributes (UTF-8).
struct LinkTypeSpec {
  std::string tag;
  std::string attribute;
};

// "TAG:ATTR" split at its first colon; nullopt when either side is empty.
[[nodiscard]] std::optional<LinkTypeSpec> ParseLinkTypeSpec(
    std::string_view text);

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
  int32_t code_page = 65001;  // PageCodePage: 65001 (UTF-8) or 1252
  OutputFormat format = OutputFormat::kJsonl;
  int jobs = 1;
  bool progress = false;
  // The number of pages, when known beforehand, for the progress bar.
  std::optional<int64_t> expected_pages;
};

// One page to extract. `problem` is set (and the rest unused) when its
// manifest line could not be read as PAGE<TAB>URL.
struct PageTask {
  std::string page;
  std::string url;
  std::string problem;
};

// Reads one manifest line (without its "\n"; a trailing "\r" is dropped):
// PAGE, a tab, URL. Blank lines give nullopt; a line without a tab or with
// an empty PAGE or URL gives a task with `problem` set. `line_number` is
// used in that message.
[[nodiscard]] std::optional<PageTask> ParseManifestLine(std::string_view line,
                                                        int64_t line_number);

// What one page printed and how it ended.
struct PageReport {
  std::string out;  // standard output text (events, or tsv link lines)
  std::string err;  // standard error text
  bool ok = false;  // ended with Done and raised no Error
  int64_t links = 0;
  uint64_t bytes = 0;  // size of the page file, for progress
};

// Extracts one page on the calling thread, with objects of its own, running
// the thread's message loop until the run has reported. Never throws.
[[nodiscard]] PageReport ExtractPage(const PageTask& task,
                                     const ExtractOptions& options);

// Runs the whole command: the single page, or every page of the manifest
// (`manifest` is the opened stream then) on options.jobs threads; prints in
// input order, each page as soon as it and all before it are done. Returns
// the exit status: 0 when every page ended with Done and raised no Error,
// else 1.
int RunExtract(const ExtractOptions& options, std::istream* manifest,
               std::FILE* out, std::FILE* err);

}  // namespace quenlaris::cli
