// The server's lines on standard error, each "quenlaris serve: " and a text:
// the one place that knows their form. Callable from any thread (stdio locks
// the stream for each line).
#pragma once

#include <string>

namespace quenlaris::server {

// Writes the line whatever --verbose says, and flushes the stream: for what
// the operator must learn (why the server did not start, why hosts wait).
void Say(const std::string& text);

// Writes the line only when `verbose` (the --verbose option) is on.
void Log(bool verbose, const std::string& text);

}  // namespace quenlaris::server
