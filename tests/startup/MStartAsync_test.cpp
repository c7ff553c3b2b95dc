/*
 * Tests the per-thread start queue. StartAsync takes a lock on a runnable object, queues it and
 * arms one loop timer, and each tick of that timer calls Start on the queued entries in order,
 * then kills its timer and releases the locks. The Job runnable records each Start in the
 * fixture's log_ and can run an action inside Start. Tests use that action to queue more entries,
 * throw, or pump the loop so that ticks nest. TearDown drains the loop and clears the failure
 * handler, so no entry or handler carries over into the next test.
 */
#include <quenlaris/startup/MStartAsync.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <quenlaris/platform/MessageLoop.h>

namespace quenlaris {
namespace {

using platform::MakeRef;
using platform::MessageLoop;
using platform::Object;
using platform::Ref;
using platform::RuntimeError;

// A runnable that logs its starts and runs an optional action inside Start.
class Job : public Object, public Runnable {
 public:
  // log is borrowed and must outlive every Start. destroyed may be null; when it is given, the
  // destructor sets it, so a test can see the moment the last reference went away.
  Job(std::string name, std::vector<std::string>* log,
      bool* destroyed = nullptr)
      : name_(std::move(name)), log_(log), destroyed_(destroyed) {}
  ~Job() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  std::u16string_view ClassName() const override { return u"Job"; }
  void Start() override {
    log_->push_back(name_);
    if (action) action();
  }
  // Public so a test can set it after construction; when it is empty, Start only logs.
  std::function<void()> action;

 private:
  std::string name_;
  std::vector<std::string>* log_;
  bool* destroyed_;
};

class MStartAsyncTest : public ::testing::Test {
 protected:
  // Draining first means entries a test left queued are still started, and their locks dropped,
  // while log_ is alive and before the handler is reset.
  void TearDown() override {
    MessageLoop::Current().RunUntilIdle();
    MStartAsync::SetStartFailureHandler(nullptr);
  }
  std::vector<std::string> log_;
};

TEST_F(MStartAsyncTest, ThreeEntriesOneTimerCallingOrder) {
  auto a = MakeRef<Job>("a", &log_);
  auto b = MakeRef<Job>("b", &log_);
  auto c = MakeRef<Job>("c", &log_);
  // Measured as a difference, so the check does not depend on timers already pending on this
  // thread's loop.
  size_t timers_before = MessageLoop::Current().PendingTimers();
  MStartAsync::StartAsync(a);
  MStartAsync::StartAsync(b);
  MStartAsync::StartAsync(c);
  // Three queued entries add exactly one pending timer, and its id stays in nTimerID until the
  // tick ends.
  EXPECT_EQ(MessageLoop::Current().PendingTimers(), timers_before + 1);
  EXPECT_NE(MStartAsync::nTimerID(), 0);
  EXPECT_TRUE(log_.empty()) << "Start must not run inside StartAsync";
  MessageLoop::Current().RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(MStartAsync::nTimerID(), 0);
  EXPECT_EQ(MStartAsync::StartQueue()->Count(), 0);
  EXPECT_EQ(MessageLoop::Current().PendingTimers(), timers_before);
}

TEST_F(MStartAsyncTest, TickRunsOnTheNextTurnWithoutAFixedWait) {
  auto a = MakeRef<Job>("a", &log_);
  MStartAsync::StartAsync(a);
  EXPECT_TRUE(log_.empty());
  // One turn of the loop, taken at once: no timer interval to wait out.
  MessageLoop::Current().ProcessPendingMessages();
  EXPECT_EQ(log_, (std::vector<std::string>{"a"}));
  EXPECT_EQ(MStartAsync::nTimerID(), 0);
}

TEST_F(MStartAsyncTest, SameObjectTwiceStartsTwiceAndLocksTwice) {
  auto a = MakeRef<Job>("a", &log_);
  MStartAsync::StartAsync(a);
  MStartAsync::StartAsync(a);
  // Traced: 1 reference is held by a, 2 locks come from the two StartAsync calls, and 2 more come
  // from the queue entries, giving 5. Once the tick has run both Starts, all four are released and
  // only a's own reference is left.
  EXPECT_EQ(a->RefCount(), 1 + 2 /*locks*/ + 2 /*queue entries*/);
  MessageLoop::Current().RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(a->RefCount(), 1);
}

TEST_F(MStartAsyncTest, ReleasedByHostStillStartsThenGoes) {
  bool destroyed = false;
  {
    auto a = MakeRef<Job>("a", &log_, &destroyed);
    MStartAsync::StartAsync(a);
  }
  // The lock taken by StartAsync keeps the object alive after the host's Ref has gone out of
  // scope; it is destroyed only once the tick has started it.
  EXPECT_FALSE(destroyed);
  MessageLoop::Current().RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(destroyed);
}

TEST_F(MStartAsyncTest, EntryQueuedDuringStartRunsInTheSameTickAfterWaiting) {
  auto a = MakeRef<Job>("a", &log_);
  auto b = MakeRef<Job>("b", &log_);
  int starts_of_a = 0;
  a->action = [&] {
    // The first Start of a queues a again, and the counter stops the second Start from queuing it
    // a third time.
    if (++starts_of_a == 1) MStartAsync::StartAsync(a);
  };
  MStartAsync::StartAsync(a);
  MStartAsync::StartAsync(b);
  // The tick is driven by hand with the id of the armed timer, so afterwards the test can check
  // that this very tick killed it.
  uint32_t timer = static_cast<uint32_t>(MStartAsync::nTimerID());
  // Drive the tick by hand to prove that one tick runs all three starts.
  MStartAsync::StartAsyncTimerProc(nullptr, 0, timer, 0);
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(MStartAsync::nTimerID(), 0);
  // KillTimer returning false shows the timer no longer exists, so the tick killed its own timer.
  EXPECT_FALSE(MessageLoop::Current().KillTimer(timer)) << "timer not killed";
  // Nothing was left for a second tick.
  MessageLoop::Current().RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "b", "a"}));
}

TEST_F(MStartAsyncTest, NestedTickDrainsQueueAndOuterTickOnlyKillsItsTimer) {
  auto a = MakeRef<Job>("a", &log_);
  auto b = MakeRef<Job>("b", &log_);
  auto c = MakeRef<Job>("c", &log_);
  // The sleep lets the tick's timer come due again, so ProcessPendingMessages fires a nested tick
  // while a is still inside Start; that nested tick drains b and c, and the outer tick is left to
  // kill only its own timer.
  a->action = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    MessageLoop::Current().ProcessPendingMessages();  // a nested tick
  };
  MStartAsync::StartAsync(a);
  MStartAsync::StartAsync(b);
  MStartAsync::StartAsync(c);
  MessageLoop::Current().RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(MStartAsync::nTimerID(), 0);
}

// Every Start yields to the loop, which fires the tick again inside it: the
// next queued object starts nested, but never deeper than the bound, and
// every object still starts once, in queue order, entries queued during the
// runs included.
TEST_F(MStartAsyncTest, NestedTicksStopAtTheBound) {
  // 30 jobs are queued up front, and each of the first 10 to run queues one of the 10 extra jobs,
  // numbers 30 to 39, so 40 starts are expected in number order.
  constexpr int kQueued = 30;
  constexpr int kQueuedDuringRuns = 10;
  int active = 0;
  int deepest = 0;
  bool ran_until_idle = false;
  std::vector<Ref<Job>> jobs;
  std::vector<std::string> expected;
  const auto make = [&](int n) {
    auto job = MakeRef<Job>(std::to_string(n), &log_);
    job->action = [&, n] {
      ++active;
      deepest = std::max(deepest, active);
      // Each run nests one tick deeper, so the tick depth follows active until it reaches
      // kMaxNestedTicks.
      EXPECT_EQ(MStartAsync::nTickDepth(),
                std::min(active, MStartAsync::kMaxNestedTicks));
      if (active == MStartAsync::kMaxNestedTicks && !ran_until_idle) {
        // A loop run until idle inside the deepest run comes back: the tick
        // that cannot start anything leaves no timer behind.
        ran_until_idle = true;
        MessageLoop::Current().RunUntilIdle();
      }
      if (n < kQueuedDuringRuns) {
        // Every job is made before any of them runs, so the index kQueued + n always exists in
        // jobs.
        MStartAsync::StartAsync(jobs.at(static_cast<size_t>(kQueued + n)));
      }
      // Three yields per run, each after 1.2 ms, give the loop several chances to fire a nested
      // tick.
      for (int i = 0; i < 3; ++i) {
        // Long enough for the tick's timer to be due again.
        std::this_thread::sleep_for(std::chrono::microseconds(1200));
        MessageLoop::Current().ProcessPendingMessages();  // the yield
      }
      --active;
    };
    jobs.push_back(job);
    expected.push_back(std::to_string(n));
  };
  for (int n = 0; n < kQueued + kQueuedDuringRuns; ++n) make(n);
  const size_t timers_before = MessageLoop::Current().PendingTimers();
  for (int n = 0; n < kQueued; ++n) {
    MStartAsync::StartAsync(jobs.at(static_cast<size_t>(n)));
  }
  MessageLoop::Current().RunUntilIdle();
  EXPECT_EQ(log_, expected);
  // deepest equal to the bound shows that nesting reached it but went no further.
  EXPECT_EQ(deepest, MStartAsync::kMaxNestedTicks);
  EXPECT_TRUE(ran_until_idle);
  EXPECT_EQ(MStartAsync::nTickDepth(), 0);
  EXPECT_EQ(MStartAsync::StartQueue()->Count(), 0);
  EXPECT_EQ(MStartAsync::nTimerID(), 0);
  EXPECT_EQ(MessageLoop::Current().PendingTimers(), timers_before);
}

TEST_F(MStartAsyncTest, FailingStartDoesNotStallTheQueue) {
  bool destroyed = false;
  std::vector<int> failures;
  // The handler gets every failure thrown from a Start as a RuntimeError and records its number.
  MStartAsync::SetStartFailureHandler(
      [&](const RuntimeError& error) { failures.push_back(error.number()); });
  {
    auto bad = MakeRef<Job>("bad", &log_, &destroyed);
    bad->action = [] { throw RuntimeError(91); };
    MStartAsync::StartAsync(bad);
  }
  auto good = MakeRef<Job>("good", &log_);
  MStartAsync::StartAsync(good);
  MessageLoop::Current().RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"bad", "good"}));
  EXPECT_EQ(failures, std::vector<int>{91});
  // The lock is released even when Start throws, so the object goes once the host's reference has
  // left scope.
  EXPECT_TRUE(destroyed) << "the failing object's lock must be released";
  EXPECT_EQ(MStartAsync::nTimerID(), 0);
}

TEST_F(MStartAsyncTest, EachKindOfFailureReachesTheHandler) {
  // Each row maps a thrown value to the RuntimeError the handler gets. A RuntimeError passes
  // through as it is, std::bad_alloc becomes 7 "Out of memory", any other std::exception becomes
  // kErrInternal with its own what() text, and anything else becomes kErrInternal "unknown
  // failure".
  struct Case {
    std::function<void()> fail;
    int32_t number;
    std::string description;
    const char* why;
  } cases[] = {
      {[] { throw RuntimeError(91); }, 91, "Object reference not set",
       "a run-time error as it is"},
      {[] { throw std::bad_alloc(); }, 7, "Out of memory", "out of memory"},
      {[] { throw std::logic_error("host bug"); }, platform::kErrInternal,
       "host bug", "a foreign failure: the internal error with its own text"},
      {[] { throw 42; }, platform::kErrInternal, "unknown failure",
       "not a standard exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<RuntimeError> failures;
    MStartAsync::SetStartFailureHandler(
        [&](const RuntimeError& error) { failures.push_back(error); });
    auto job = MakeRef<Job>("job", &log_);
    job->action = c.fail;
    MStartAsync::StartAsync(job);
    MessageLoop::Current().RunUntilIdle();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].number(), c.number);
    EXPECT_EQ(failures[0].description(), c.description);
  }
}

TEST_F(MStartAsyncTest, FailedSetTimerLeavesEntriesForTheNextStartAsync) {
  auto a = MakeRef<Job>("a", &log_);
  auto b = MakeRef<Job>("b", &log_);
  // While timer failure is switched on, a is queued but no timer is armed, so nTimerID stays 0 and
  // the loop has nothing to run. The next StartAsync arms a timer, and its tick starts both a and
  // b in queue order.
  MessageLoop::Current().SetTimerFailureForTesting(true);
  MStartAsync::StartAsync(a);
  MessageLoop::Current().SetTimerFailureForTesting(false);
  EXPECT_EQ(MStartAsync::nTimerID(), 0);
  MessageLoop::Current().RunUntilIdle();
  EXPECT_TRUE(log_.empty());
  MStartAsync::StartAsync(b);
  MessageLoop::Current().RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "b"}));
}

TEST_F(MStartAsyncTest, TwoThreadsHaveSeparateQueues) {
  std::vector<std::string> other_log;
  // Each thread has its own queue and loop: the other thread sees only its own entry, and a on the
  // main thread waits until the main loop runs.
  std::thread other([&] {
    auto x = MakeRef<Job>("x", &other_log);
    MStartAsync::StartAsync(x);
    EXPECT_EQ(MStartAsync::StartQueue()->Count(), 1);
    MessageLoop::Current().RunUntilIdle();
  });
  auto a = MakeRef<Job>("a", &log_);
  MStartAsync::StartAsync(a);
  other.join();
  EXPECT_EQ(other_log, std::vector<std::string>{"x"});
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(MStartAsync::StartQueue()->Count(), 1);
  MessageLoop::Current().RunUntilIdle();
  EXPECT_EQ(log_, std::vector<std::string>{"a"});
}

TEST_F(MStartAsyncTest, RefusesNullAndNonRunnable) {
  // Both a null object and an Object that is not a Runnable are refused with a RuntimeError.
  EXPECT_THROW(MStartAsync::StartAsync(nullptr), RuntimeError);
  class Plain : public Object {
    std::u16string_view ClassName() const override { return u"Plain"; }
  };
  EXPECT_THROW(MStartAsync::StartAsync(MakeRef<Plain>()), RuntimeError);
}

}  // namespace
}  // namespace quenlaris
