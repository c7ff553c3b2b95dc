// The component's JSON-RPC server: one connection per host, over standard
// input/output or over a Unix socket, and the type library as JSON.
#pragma once

#include <cstddef>
#include <string>

namespace quenlaris::server {

// Hosts served at once on a Unix socket unless --max-connections says
// otherwise. Each connection that has spoken holds a descriptor pair of its
// own beside its socket, so this stays well inside the usual limit of 1,024
// open descriptors.
inline constexpr size_t kDefaultMaxConnections = 256;

// The JSON-RPC error code of the one line a host gets when the server is
// full: an implementation-defined server error.
inline constexpr int kServerBusy = -32001;

struct ServeOptions {
  // Diagnostics go to standard error only when this is set; standard output
  // carries nothing but protocol. Start-up failures and running out of
  // descriptors are said on standard error whatever this says.
  bool verbose = false;
  // With a Unix socket: connections open at once; the next host gets one
  // kServerBusy error line and is closed.
  size_t max_connections = kDefaultMaxConnections;
};

// Serves the protocol on standard input/output until end of input or
// shutdown; returns the exit status.
int ServeStdio(const ServeOptions& options);

// Accepts hosts on the Unix socket PATH until a host asks for shutdown or
// SIGTERM or SIGINT arrives; returns the exit status. A host costs no thread
// until it sends its first byte; then its connection runs on its own thread.
int ServeUnix(const std::string& path, const ServeOptions& options);

// The type library as the JSON text that `describe` answers (one line, no
// trailing newline).
std::string DescribeTypeLibraryJson();

}  // namespace quenlaris::server
