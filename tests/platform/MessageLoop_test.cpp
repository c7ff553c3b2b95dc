#include <quenlaris/platform/MessageLoop.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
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

namespace quenlaris::platform {
namespace {

// A pipe closed with the test.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void Send(const char* text) const {
    EXPECT_EQ(write(fds[1], text, std::strlen(text)),
              static_cast<ssize_t>(std::strlen(text)));
  }
};

size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

TEST(MessageLoopWatchTest, ReadableDescriptorWakesTheLoopAndRunsOnItsThread) {
  MessageLoop& loop = MessageLoop::Current();
  Pipe p;
  std::string got;
  std::thread::id ran_on;
  const uint32_t id = loop.WatchReadable(p.fds[0], [&] {
    ran_on = std::this_thread::get_id();
    char buffer[16];
    const ssize_t n = read(p.fds[0], buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
  });
  EXPECT_NE(id, 0u);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.Send("ab");
  });
  // Nothing else is pending: the loop sleeps in poll until the byte comes.
  EXPECT_TRUE(loop.RunUntil([&] { return got == "ab"; }));
  writer.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(loop.Unwatch(id));
  EXPECT_FALSE(loop.Unwatch(id));
  EXPECT_EQ(loop.Watches(), 0u);
}

TEST(MessageLoopWatchTest, LevelTriggeredUntilUnwatchedFromItsOwnCallback) {
  MessageLoop& loop = MessageLoop::Current();
  Pipe p;
  p.Send("x");
  int calls = 0;
  uint32_t id = 0;
  // The byte is never read: the callback is called again on each turn
  // until it removes its own watch.
  id = loop.WatchReadable(p.fds[0], [&] {
    if (++calls == 3) loop.Unwatch(id);
  });
  EXPECT_TRUE(loop.RunUntil([&] { return calls == 3; }));
  EXPECT_EQ(loop.Watches(), 0u);
  std::this_thread::sleep_for(2 * MessageLoop::kWatchPollInterval);
  loop.ProcessPendingMessages();
  EXPECT_EQ(calls, 3);
}

TEST(MessageLoopWatchTest, WatchesAreNotPendingWorkButAreServedWhileWaiting) {
  MessageLoop& loop = MessageLoop::Current();
  Pipe quiet;
  Pipe busy;
  int quiet_calls = 0;
  int busy_calls = 0;
  const uint32_t quiet_id =
      loop.WatchReadable(quiet.fds[0], [&] { ++quiet_calls; });
  // A watch on a silent descriptor does not keep RunUntilIdle running.
  loop.RunUntilIdle();
  EXPECT_EQ(quiet_calls, 0);

  // While RunUntilIdle waits for a timer, a descriptor that becomes
  // readable is served; the timer still fires no earlier than its interval.
  const uint32_t busy_id = loop.WatchReadable(busy.fds[0], [&] {
    char c;
    if (read(busy.fds[0], &c, 1) == 1) ++busy_calls;
  });
  const auto armed = Clock::now();
  Clock::time_point fired_at;
  loop.SetTimer(50, [&](uint32_t timer) {
    fired_at = Clock::now();
    loop.KillTimer(timer);
  });
  std::thread writer([&] { busy.Send("1"); });
  loop.RunUntilIdle();
  writer.join();
  EXPECT_EQ(busy_calls, 1);
  EXPECT_EQ(quiet_calls, 0);
  EXPECT_GE(fired_at - armed, std::chrono::milliseconds(50));
  loop.Unwatch(quiet_id);
  loop.Unwatch(busy_id);
}

TEST(MessageLoopWatchTest, WritableWatchRunsWhileThereIsRoomToWrite) {
  MessageLoop& loop = MessageLoop::Current();
  Pipe p;
  ASSERT_EQ(fcntl(p.fds[0], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(fcntl(p.fds[1], F_SETFL, O_NONBLOCK), 0);
  // Fill the pipe: now writing would block, so the watch must stay quiet.
  const std::string chunk(4096, 'x');
  while (write(p.fds[1], chunk.data(), chunk.size()) > 0) {
  }
  int writable_calls = 0;
  const uint32_t id = loop.WatchWritable(p.fds[1], [&] { ++writable_calls; });
  std::this_thread::sleep_for(2 * MessageLoop::kWatchPollInterval);
  loop.ProcessPendingMessages();
  EXPECT_EQ(writable_calls, 0);

  // A reader on another thread drains it: the sleeping loop wakes for the
  // room, and the readable watch on the other end is served beside it.
  int readable_calls = 0;
  const uint32_t read_id =
      loop.WatchReadable(p.fds[0], [&] { ++readable_calls; });
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char buffer[4096];
    while (read(p.fds[0], buffer, sizeof buffer) > 0) {
    }
  });
  EXPECT_TRUE(loop.RunUntil([&] { return writable_calls > 0; }));
  reader.join();
  EXPECT_TRUE(loop.Unwatch(id));
  EXPECT_TRUE(loop.Unwatch(read_id));
  EXPECT_GT(readable_calls, 0);
}

TEST(MessageLoopWatchTest, WorkInFlightKeepsRunUntilIdleUntilItEnds) {
  MessageLoop& loop = MessageLoop::Current();
  Pipe p;
  // Work begun here ends when its answer arrives on the pipe: with no
  // timer and no task, only the count keeps the loop from returning.
  loop.BeginWork();
  bool ended = false;
  const uint32_t id = loop.WatchReadable(p.fds[0], [&] {
    char c;
    if (read(p.fds[0], &c, 1) == 1) {
      ended = true;
      loop.EndWork();
    }
  });
  EXPECT_EQ(loop.InFlight(), 1u);
  std::thread answer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    p.Send("!");
  });
  loop.RunUntilIdle();
  answer.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(loop.InFlight(), 0u);
  // An extra end does not wrap the count round.
  loop.EndWork();
  EXPECT_EQ(loop.InFlight(), 0u);
  loop.Unwatch(id);
  loop.RunUntilIdle();  // nothing pending, nothing in flight: returns
}

TEST(MessageLoopWatchTest,
     ProcessPendingMessagesServesReadableWatchesWithoutWaiting) {
  MessageLoop& loop = MessageLoop::Current();
  Pipe p;
  int calls = 0;
  const uint32_t id = loop.WatchReadable(p.fds[0], [&] {
    char c;
    if (read(p.fds[0], &c, 1) == 1) ++calls;
  });
  // Nothing readable: returns at once.
  loop.ProcessPendingMessages();
  EXPECT_EQ(calls, 0);
  p.Send("z");
  // A busy loop looks at its descriptors at most every kWatchPollInterval.
  std::this_thread::sleep_for(2 * MessageLoop::kWatchPollInterval);
  loop.ProcessPendingMessages();
  EXPECT_EQ(calls, 1);
  loop.Unwatch(id);
}

TEST(MessageLoopWatchTest, CallbacksAddAndRemoveWatchesWhileTheLoopDispatches) {
  MessageLoop& loop = MessageLoop::Current();
  Pipe first;
  Pipe second;
  Pipe third;
  ASSERT_EQ(fcntl(third.fds[0], F_SETFL, O_NONBLOCK), 0);
  first.Send("a");
  second.Send("b");
  std::string got;
  const auto take = [&](int fd) {
    char c;
    if (read(fd, &c, 1) == 1) got += c;
  };
  int second_calls = 0;
  int third_calls = 0;
  uint32_t first_id = 0;
  uint32_t second_id = 0;
  uint32_t third_id = 0;
  // Both descriptors are ready on the same turn. The first callback removes
  // itself and the second watch, closes the second descriptor and watches a
  // new one that takes its number (as a server that closes one host and
  // accepts the next): the removed watch is not called, and the new one
  // does not inherit its turn.
  first_id = loop.WatchReadable(first.fds[0], [&] {
    take(first.fds[0]);
    EXPECT_TRUE(loop.Unwatch(first_id));
    EXPECT_TRUE(loop.Unwatch(second_id));
    const int old_number = second.fds[0];
    close(second.fds[0]);
    second.fds[0] = dup(third.fds[0]);
    EXPECT_EQ(second.fds[0], old_number);
    third_id = loop.WatchReadable(second.fds[0], [&] {
      ++third_calls;
      take(second.fds[0]);
    });
  });
  second_id = loop.WatchReadable(second.fds[0], [&] {
    ++second_calls;
    take(second.fds[0]);
  });
  EXPECT_TRUE(loop.RunUntil([&] { return got == "a"; }));
  std::this_thread::sleep_for(2 * MessageLoop::kWatchPollInterval);
  loop.ProcessPendingMessages();
  EXPECT_EQ(second_calls, 0);
  EXPECT_EQ(third_calls, 0);
  // The watch added from a callback is served like any other.
  third.Send("c");
  EXPECT_TRUE(loop.RunUntil([&] { return got == "ac"; }));
  EXPECT_EQ(third_calls, 1);
  EXPECT_EQ(second_calls, 0);
  EXPECT_TRUE(loop.Unwatch(third_id));
  EXPECT_EQ(loop.Watches(), 0u);
}

TEST(MessageLoopWatchTest, LoopsCostADescriptorOnlyWhileTheirThreadLives) {
  const size_t before = OpenDescriptors();
  // Threads whose loops never wait make no descriptor; those that wait make
  // one, which goes with the thread.
  for (int i = 0; i < 100; ++i) {
    std::thread([i] {
      MessageLoop& loop = MessageLoop::Current();
      bool done = false;
      loop.Post([&] { done = true; });
      loop.RunUntilIdle();
      if (i % 2 == 0) {
        std::thread poster([&] { loop.Quit(); });
        loop.Run();
        poster.join();
      }
      EXPECT_TRUE(done);
    }).join();
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace quenlaris::platform
