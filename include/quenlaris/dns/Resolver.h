// Resolver: host-name lookups that run on the calling thread's message loop
// without blocking it. A lookup sends its query and returns; the answer (or
// the final failure) comes back through a callback from the loop's dispatch
// on the same thread. Any number of lookups may be out at once: their
// sockets are watched and their timeouts are timers of the loop, and the
// loop counts them as work in flight, so RunUntilIdle does not return while
// one is out.
//
// The outcome carries the first IPv4 address as text, or the error number
// and text a CAsyncDnsClient reports for the same failure through DnsError,
// so hosts that use either see the same numbers and texts.
//
// Answers are cached per thread (every Resolver on a thread shares the
// cache), and a name already being asked is not asked again: the second
// request waits for the first one's answer.
//
// With ResolverKind::kSystem the C library's resolver answers instead
// (blocking the thread for each lookup, one after the other, with its own
// timeouts and name sources, and without the cache).
//
// A Resolver lives on the thread that created it and must be used and
// destroyed there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quenlaris::dns {

enum class ResolverKind {
  kAres,    // non-blocking, on the thread's loop (the default)
  kSystem,  // the C library's blocking resolver
};

struct ResolverSettings {
  // How long one query waits for one server before it is sent again (to
  // the next server, or on the next try). Crawlers meet many dead servers:
  // a short wait with a retry loses less time than the C library's 5 s.
  uint32_t timeout_ms = 2000;
  // Rounds over all servers before the lookup ends with kTimeout. A dead
  // server alone costs about timeout_ms * tries.
  uint32_t tries = 2;
  // Name servers, each "ADDR" or "ADDR:PORT" (IPv6 as "[ADDR]:PORT" when a
  // port is given), asked in this order. Empty: those of /etc/resolv.conf.
  std::vector<std::string> servers;
  // The answer cache: positive answers for their TTL (capped), negative
  // ones (no such name, no address) for a short fixed time.
  bool cache = true;
  size_t cache_size = 10000;  // answers kept; the least recently used go
  ResolverKind kind = ResolverKind::kAres;

  bool operator==(const ResolverSettings&) const = default;
};

// Limits of the settings; values outside them are refused by Validate.
inline constexpr uint32_t kMinTimeoutMs = 1;
inline constexpr uint32_t kMaxTimeoutMs = 600000;
inline constexpr uint32_t kMinTries = 1;
inline constexpr uint32_t kMaxTries = 100;
inline constexpr size_t kMaxCacheSize = 10000000;

// Why a lookup ended. The error number and text of each are in
// LookupResult and in docs/dns.md (one table).
enum class LookupOutcome {
  kAddress,        // an answer: `address` holds its first IPv4 address
  kLiteral,        // the name is an address literal, returned unchanged
  kEmptyName,      // the name is empty (-21001)
  kNotFound,       // the name does not exist (NXDOMAIN; 11001)
  kNoData,         // the name exists but has no IPv4 address (11004)
  kBadName,        // the name cannot be asked: too long, a NUL, a bad label
                   // (11001); spaces only (11003)
  kTimeout,        // no server answered in time (11002)
  kServerFailure,  // every server answered SERVFAIL, REFUSED... (11002)
  kOther,          // anything else: the number and text say what
};

// The short name of an outcome, as the lookup output prints it: "address",
// "literal", "empty-name", "not-found", "no-data", "bad-name", "timeout",
// "server-failure", "other".
[[nodiscard]] std::string_view OutcomeName(LookupOutcome outcome);

struct LookupResult {
  LookupOutcome outcome = LookupOutcome::kOther;
  // The first IPv4 address as dotted-decimal text (kAddress), or the name
  // itself (kLiteral); empty otherwise.
  std::string address;
  // For every outcome but kAddress and kLiteral: the number and the text
  // (UTF-8) that CAsyncDnsClient reports through DnsError.
  int32_t error_number = 0;
  std::string error_text;
  // From the request to the callback.
  std::chrono::microseconds elapsed{0};
  bool from_cache = false;  // answered by the cache, nothing sent
  [[nodiscard]] bool ok() const {
    return outcome == LookupOutcome::kAddress ||
           outcome == LookupOutcome::kLiteral;
  }
};

class Resolver {
 public:
  using Callback = std::function<void(const LookupResult&)>;

  // A resolver on the calling thread's loop. Settings that Validate refuses
  // throw platform::RuntimeError(5, the reason).
  explicit Resolver(ResolverSettings settings = {});
  // Lookups still out end without their callbacks being called.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // A resolver with `settings` shared by every user on this thread (one per
  // distinct settings), created on first use. Throws as the constructor.
  static std::shared_ptr<Resolver> ForThread(const ResolverSettings& settings);

  // Why `settings` cannot be used ("" when they can): a server that is not
  // an address, a timeout, tries or cache size out of range.
  [[nodiscard]] static std::string Validate(const ResolverSettings& settings);

  [[nodiscard]] const ResolverSettings& settings() const;

  // Starts a lookup of `name` (UTF-8) and returns at once. `callback` is
  // called exactly once, later, from this thread's loop (never from inside
  // Lookup), with the outcome. The name is taken as CAsyncDnsClient takes
  // it: the empty name fails at once, an address literal is returned
  // unchanged, other names are looked up with the spaces around them
  // removed. With kSystem the lookup blocks the thread when it runs.
  // Re-entrant: the callback may start further lookups or destroy nothing
  // but what it owns (not this Resolver).
  void Lookup(std::string_view name, Callback callback);

  // The same lookup, waited for: returns when it has ended, at the latest
  // after about timeout_ms * tries * servers. Runs no other work of the
  // loop meanwhile (no tasks, timers or callbacks of other lookups).
  LookupResult LookupNow(std::string_view name);

  // Lookups started whose callback has not yet been called.
  [[nodiscard]] size_t InFlight() const;
  [[nodiscard]] bool Idle() const { return InFlight() == 0; }

  // Queries sent to a server since creation (a query and its retries count
  // once; cache answers and joined requests not at all). For tests and
  // statistics.
  [[nodiscard]] uint64_t QueriesSent() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlaris::dns
