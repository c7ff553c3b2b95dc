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
};

Probe RunProbe(int jobs, size_t window, int count) {
  Probe probe;
  std::atomic<int> taken{0};
  std::atomic<int> consumed{0};
  std::atomic<int> max_outstanding{0};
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
      [&](int& task) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(task % 3 == 0 ? 3000 : 100));
        return task * 10;
      },
      [&](int& result) {
        probe.consumed.push_back(result);
        ++consumed;
      });
  probe.max_outstanding = max_outstanding.load();
  return probe;
}

TEST(RunOrderedTest, ResultsInInputOrderWhateverTheJobs) {
  for (int jobs : {1, 2, 7}) {
    SCOPED_TRACE(jobs);
    Probe probe = RunProbe(jobs, 4 * static_cast<size_t>(jobs), 50);
    ASSERT_EQ(probe.consumed.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(probe.consumed[i], i * 10);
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
