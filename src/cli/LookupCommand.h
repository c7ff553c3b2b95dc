// The lookup command: resolves host names with CAsyncDnsClient, exactly as
// a host does, and prints every event and notification as a JSON line.
// Runs on the calling thread and its message loop.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quenlaris::cli {

struct LookupOptions {
  std::vector<std::string> names;  // UTF-8, as given
  // Use StartLookup (queued, run from the message loop) instead of the
  // synchronous LookupIPAddress.
  bool deferred = false;
  // With a key, each name goes through StartKeyedLookup with a notification
  // object of the command's own, whose Finished calls are printed.
  std::optional<std::string> key;
};

// Looks every name up, one client object per name, in the order given, and
// prints on `out`:
//   {"name":N,"event":"Finished","sIPAddress":"..."}
//   {"name":N,"event":"DnsError","ErrorNumber":11001,"ErrorString":"..."}
//   {"name":N,"event":"Notify","sIPAddress":"...","Key":"..."}
// A failure that escapes a lookup is printed as "error N: description" on
// `err`. Returns 0 when every name resolved to an address, else 1.
int RunLookup(const LookupOptions& options, std::FILE* out, std::FILE* err);

}  // namespace quenlaris::cli
