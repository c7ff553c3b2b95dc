// Many lookups at once on the calling thread's message loop: the names
// come from a function as they are needed, at most a given number are out
// at once, and each name's result is reported in input order or as the
// lookups end. The `lookup` command prints a line per result; the C
// interface fills an array. Main thread (the thread of the loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <quenlaris/dns/Resolver.h>

namespace quenlaris::dns {

// How LookupBatch runs.
struct LookupBatchSettings {
  // Lookups out at once (at least 1).
  size_t concurrency = 256;
  // Report each result when its lookup ends, not in input order.
  bool completion_order = false;
  // In input order, the most results that may wait for an earlier name
  // before no further name is started: what bounds memory when one early
  // name takes long (a dead server) while the names after it keep ending.
  size_t reorder_limit = 65536;
};

// Runs the lookups of the names `next` gives (nullopt ends them) through
// `start`, at most `concurrency` at once, and calls `report` with each
// name's index (its place in the input, from 0), the name and its result,
// in the order chosen, on the calling thread, as soon as it may be
// reported. `start` must call its callback exactly once, later, from the
// thread's message loop, as Resolver::Lookup does. Run drives the loop
// until every name has been looked up and reported, or `stop` returns true
// (checked before each start: nothing wants the results any more).
class LookupBatch {
 public:
  using Start = std::function<void(std::string_view, Resolver::Callback)>;
  using Next = std::function<std::optional<std::string>()>;
  // Re-entrant: the reporter may be slow; nothing is started meanwhile.
  using Report = std::function<void(uint64_t index, std::string_view name,
                                    const LookupResult& result)>;

  LookupBatch(LookupBatchSettings settings, Start start, Next next,
              Report report, std::function<bool()> stop = {});
  LookupBatch(const LookupBatch&) = delete;
  LookupBatch& operator=(const LookupBatch&) = delete;

  // Re-entrant: runs the thread's message loop.
  void Run();

  // Names taken, and results reported, so far.
  [[nodiscard]] uint64_t started() const { return next_index_; }
  [[nodiscard]] uint64_t reported() const { return reported_; }
  // The most names taken and not yet reported at any moment (for tests).
  [[nodiscard]] size_t peak_window() const { return peak_window_; }

 private:
  // A name taken and not yet reported, in input order: its result, once
  // its lookup has ended.
  struct Waiting {
    std::string name;
    std::optional<LookupResult> result;
  };

  // Starts lookups while there is room and input.
  void Fill();
  void Ended(uint64_t index, std::string_view name, const LookupResult& result);

  LookupBatchSettings settings_;
  Start start_;
  Next next_;
  Report report_;
  std::function<bool()> stop_;
  bool input_ended_ = false;
  bool filling_ = false;
  size_t in_flight_ = 0;
  uint64_t next_index_ = 0;
  uint64_t reported_ = 0;
  size_t peak_window_ = 0;
  // Input order: window_[0] is the name of index reported_.
  std::deque<Waiting> window_;
};

}  // namespace quenlaris::dns
