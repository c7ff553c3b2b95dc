// The records of web archives as the pages of an extract run: archive after
// archive in the order given, record after record in file order, one record
// in memory at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quenlaris/warc/WarcReader.h>
#include "cli/ExtractCommand.h"

namespace quenlaris::cli {

// Lives on the thread that reads (one at a time).
class ArchiveReader {
 public:
  // `files`: archive names as bytes, "-" for standard input.
  // `max_body_bytes`: the longest decoded body a page record may have.
  ArchiveReader(std::vector<std::string> files, int64_t max_body_bytes)
      : files_(std::move(files)), max_body_bytes_(max_body_bytes) {}
  ~ArchiveReader() { CloseFile(); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next record as a task (`record` set), or an archive that cannot be
  // opened or read any further (`archive_error` set; the next archive
  // follows); nullopt after the last record of the last archive.
  [[nodiscard]] std::optional<PageTask> Next();

 private:
  void CloseFile();

  std::vector<std::string> files_;
  int64_t max_body_bytes_;
  size_t next_file_ = 0;
  std::string name_;  // the archive being read
  int fd_ = -1;       // its descriptor, when opened here
  std::optional<warc::Reader> reader_;
};

}  // namespace quenlaris::cli
