// Checked writes of the quenlaris command. The first failed write is
// remembered process-wide, so that a command ends with status 1 and one
// line of reason (none for a closed pipe) however deep the write was.
// Any thread.
#pragma once

#include <cstdio>
#include <string_view>

namespace quenlaris::cli {

// Writes `text` to `file`. False when it fails now or any write failed
// before (nothing more is written then).
bool WriteOutput(std::FILE* file, std::string_view text);

// Flushes `file`. False when it fails or any write failed before.
bool FlushOutput(std::FILE* file);

// True once a write or flush has failed.
[[nodiscard]] bool OutputFailed();

// Flushes `out` and turns a failed output into the command's end: prints
// "quenlaris: cannot write the output: REASON" on `err` (nothing when the
// reader has closed the pipe) and returns 1; otherwise returns `status`.
int FinishOutput(std::FILE* out, std::FILE* err, int status);

// Forgets a failure (for tests that run several commands in one process).
void ResetOutputForTesting();

}  // namespace quenlaris::cli
