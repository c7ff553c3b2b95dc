// The component's JSON-RPC server: one connection per host, over standard
// input/output or over a Unix socket, and the type library as JSON.
#pragma once

#include <string>

namespace quenlaris::server {

struct ServeOptions {
  // Diagnostics go to standard error only when this is set; standard output
  // carries nothing but protocol.
  bool verbose = false;
};

// Serves the protocol on standard input/output until end of input or
// shutdown; returns the exit status.
int ServeStdio(const ServeOptions& options);

// Accepts hosts on the Unix socket PATH, each connection on its own thread;
// returns the exit status.
int ServeUnix(const std::string& path, const ServeOptions& options);

// The type library as the JSON text that `describe` answers (one line, no
// trailing newline).
std::string DescribeTypeLibraryJson();

}  // namespace quenlaris::server
