// The lookup command: resolves host names with CAsyncDnsClient, exactly as
// a host does, and prints every event and notification as a JSON line.
// Runs on the calling thread and its message loop.
#pragma once

#include <cstddef>
#include <cstdio>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include <quenlaris/dns/Resolver.h>

namespace quenlaris::cli {

struct LookupOptions {
  std::vector<std::string> names;  // UTF-8, as given
  // Use StartLookup (queued, run from the message loop) instead of the
  // synchronous LookupIPAddress.
  bool deferred = false;
  // With a key, each name goes through StartKeyedLookup with a notification
  // object of the command's own, whose Finished calls are printed.
  std::optional<std::string> key;

  // The many-names form (RunLookupBatch).
  size_t concurrency = 256;       // lookups out at once
  bool completion_order = false;  // print as lookups end, not input order
  bool progress = false;          // a progress line on standard error
  // How names are looked up, in every form.
  dns::ResolverSettings resolver;
};

// Looks every name up, one client object per name, in the order given, and
// prints on `out`:
//   {"name":N,"event":"Finished","sIPAddress":"..."}
//   {"name":N,"event":"DnsError","ErrorNumber":11001,"ErrorString":"..."}
//   {"name":N,"event":"Notify","sIPAddress":"...","Key":"..."}
// A failure that escapes a lookup is printed as "error N: description" on
// `err`. Returns 0 when every name resolved to an address, else 1.
int RunLookup(const LookupOptions& options, std::FILE* out, std::FILE* err);

// Looks up the names of `input` (one a line, read as they are needed; see
// NameReader), or options.names when `input` is null, at most
// options.concurrency at once, and prints one line per name (LookupLine) on
// `out`, in input order unless options.completion_order. `total`, when
// known, is the number of names for the progress line. Problems with the
// input are reported on `err`, each once. Returns 0 when every name was
// read and resolved to an address, else 1.
// Re-entrant: runs the thread's message loop.
int RunLookupBatch(const LookupOptions& options, std::istream* input,
                   std::optional<uint64_t> total, std::FILE* out,
                   std::FILE* err);

// The number of names in the file at `path` as NameReader counts them, for
// the progress line; nullopt when it cannot be read.
std::optional<uint64_t> CountNames(const std::string& path);

}  // namespace quenlaris::cli
