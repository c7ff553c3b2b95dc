#include "cli/OrderedRun.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace quenlaris::cli {
namespace {

// Runs `count` tasks whose work takes longer for early tasks, so that later
// ones finish first; records the consumed order and the most tasks ever
// taken but not yet consumed.
struct Probe {
  std::vector<int> consumed;
  int max_outstanding = 0;
  int work_functions = 0;       // calls of make_work
  bool overlapped = false;      // two calls of consume at once
  bool last_said_more = false;  // the last result claimed another follows
};

Probe RunProbe(int jobs, size_t window, int count) {
  Probe probe;
  std::atomic<int> taken{0};
  std::atomic<int> consumed{0};
  std::atomic<int> max_outstanding{0};
  std::atomic<int> work_functions{0};
  std::atomic<bool> in_consume{false};
  int next_value = 0;
  RunOrdered<int, int>(
      jobs, window,
      [&]() -> std::optional<int> {
        if (next_value == count) return std::nullopt;
        const int outstanding = ++taken - consumed.load();
        int seen = max_outstanding.load();
        while (outstanding > seen &&
               !max_outstanding.compare_exchange_weak(seen, outstanding)) {
        }
        return next_value++;
      },
      [&]() -> std::function<int(int&)> {
        ++work_functions;
        return [](int& task) {
          std::this_thread::sleep_for(
              std::chrono::microseconds(task % 3 == 0 ? 3000 : 100));
          return task * 10;
        };
      },
      [&](int& result, bool more) {
        if (in_consume.exchange(true)) probe.overlapped = true;
        probe.consumed.push_back(result);
        probe.last_said_more = more;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        ++consumed;
        in_consume = false;
      });
  probe.max_outstanding = max_outstanding.load();
  probe.work_functions = work_functions.load();
  return probe;
}

TEST(RunOrderedTest, ResultsInInputOrderWhateverTheJobs) {
  for (int jobs : {1, 2, 7}) {
    SCOPED_TRACE(jobs);
    Probe probe = RunProbe(jobs, 4 * static_cast<size_t>(jobs), 50);
    ASSERT_EQ(probe.consumed.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(probe.consumed[i], i * 10);
    // Results are consumed on the workers' threads, one at a time; each
    // thread builds its work once.
    EXPECT_FALSE(probe.overlapped);
    EXPECT_EQ(probe.work_functions, jobs);
    EXPECT_FALSE(probe.last_said_more);
  }
}

TEST(RunOrderedTest, WindowBoundsTasksTakenButNotConsumed) {
  Probe probe = RunProbe(4, 3, 40);
  EXPECT_EQ(probe.consumed.size(), 40u);
  EXPECT_LE(probe.max_outstanding, 3);
}

TEST(RunOrderedTest, EmptyInputAndMoreJobsThanTasks) {
  EXPECT_TRUE(RunProbe(3, 8, 0).consumed.empty());
  EXPECT_EQ(RunProbe(8, 32, 2).consumed, (std::vector<int>{0, 10}));
}

}  // namespace
}  // namespace quenlaris::cli
