#include "platform/MessageLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace quenlaris::platform {
namespace {

using Clock = std::chrono::steady_clock;

TEST(MessageLoopTest, TimerNeverFiresBeforeItsInterval) {
  MessageLoop& loop = MessageLoop::Current();
  auto armed = Clock::now();
  Clock::time_point fired;
  uint32_t id = loop.SetTimer(5, [&](uint32_t timer) {
    fired = Clock::now();
    loop.KillTimer(timer);
  });
  ASSERT_NE(id, 0u);
  loop.ProcessPendingMessages();  // too early: nothing fires
  EXPECT_EQ(fired, Clock::time_point{});
  loop.RunUntilIdle();
  EXPECT_GE(fired - armed, std::chrono::milliseconds(5));
}

TEST(MessageLoopTest, ZeroTimerFiresOnTheNextTurnThenWaitsBetweenFirings) {
  MessageLoop& loop = MessageLoop::Current();
  const auto armed = Clock::now();
  int fired = 0;
  uint32_t id = loop.SetTimer(0, [&](uint32_t) { ++fired; });
  ASSERT_NE(id, 0u);
  loop.ProcessPendingMessages();  // no wait: due on this very turn
  ASSERT_EQ(fired, 1);
  // Left pending, it must not fire on every turn (a busy loop): repeats come
  // at the minimum interval, so four firings take at least three of them.
  EXPECT_TRUE(loop.RunUntil([&] { return fired >= 4; }));
  EXPECT_GE(Clock::now() - armed, 3 * MessageLoop::kMinRepeat);
  EXPECT_TRUE(loop.KillTimer(id));
  loop.RunUntilIdle();  // returns: nothing is pending any more
}

TEST(MessageLoopTest, ReArmedZeroTimerFiresOncePerTurnAndTasksKeepTheirTurn) {
  MessageLoop& loop = MessageLoop::Current();
  int fired = 0;
  std::vector<int> task_saw;  // timer firings seen by each posted task
  std::function<void(uint32_t)> chain = [&](uint32_t timer) {
    loop.KillTimer(timer);
    ++fired;
    loop.Post([&] { task_saw.push_back(fired); });
    if (fired < 1000) loop.SetTimer(0, chain);
  };
  loop.SetTimer(0, chain);
  loop.ProcessPendingMessages();
  EXPECT_EQ(fired, 1) << "a timer armed by a timer callback waits a turn";
  loop.RunUntilIdle();
  EXPECT_EQ(fired, 1000);
  ASSERT_EQ(task_saw.size(), 1000u);
  for (size_t i = 0; i < task_saw.size(); ++i) {
    ASSERT_EQ(task_saw[i], static_cast<int>(i) + 1)
        << "each task runs on the turn after the firing that posted it";
  }
}

TEST(MessageLoopTest, TimerRepeatsUntilKilledAndIdsAreNotReused) {
  MessageLoop& loop = MessageLoop::Current();
  int ticks = 0;
  uint32_t id = loop.SetTimer(1, [&](uint32_t timer) {
    if (++ticks == 3) {
      EXPECT_TRUE(loop.KillTimer(timer));
    }
  });
  loop.RunUntilIdle();
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(loop.KillTimer(id));
  uint32_t next = loop.SetTimer(1, [](uint32_t) {});
  EXPECT_NE(next, id);
  loop.KillTimer(next);
}

TEST(MessageLoopTest, NestedDispatchCanFireTheSameTimerAgain) {
  MessageLoop& loop = MessageLoop::Current();
  int depth = 0;
  int max_depth = 0;
  int fired = 0;
  loop.SetTimer(1, [&](uint32_t timer) {
    ++fired;
    ++depth;
    max_depth = std::max(max_depth, depth);
    if (fired == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      loop.ProcessPendingMessages();  // the yield: the timer is due again
    } else {
      loop.KillTimer(timer);
    }
    --depth;
  });
  loop.RunUntilIdle();
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(max_depth, 2);
}

TEST(MessageLoopTest, PostFromAnotherThreadRunsOnTheOwner) {
  MessageLoop& loop = MessageLoop::Current();
  std::thread::id ran_on;
  std::thread poster([&] {
    loop.Post([&] {
      ran_on = std::this_thread::get_id();
      loop.Quit();
    });
  });
  loop.Run();
  poster.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(MessageLoopTest, FailureInjectionAndExceptionsStayInside) {
  MessageLoop& loop = MessageLoop::Current();
  loop.SetTimerFailureForTesting(true);
  EXPECT_EQ(loop.SetTimer(1, [](uint32_t) {}), 0u);
  loop.SetTimerFailureForTesting(false);
  bool seen = false;
  loop.SetUncaughtHandler([&](std::exception_ptr) { seen = true; });
  loop.Post([] { throw std::runtime_error("boom"); });
  loop.RunUntilIdle();
  EXPECT_TRUE(seen);
  loop.SetUncaughtHandler(nullptr);
}

}  // namespace
}  // namespace quenlaris::platform

namespace quenlaris::platform {
namespace {

TEST(MessageLoopTest, RunUntilServesTasksWhileWaiting) {
  MessageLoop& loop = MessageLoop::Current();
  bool answered = false;
  int served = 0;
  std::thread peer([&] {
    loop.Post([&] { ++served; });
    loop.Post([&] { answered = true; });
  });
  EXPECT_TRUE(loop.RunUntil([&] { return answered; }));
  peer.join();
  EXPECT_EQ(served, 1);
}

}  // namespace
}  // namespace quenlaris::platform
