// MessageLoop: the per-thread message loop with thread timers, posted tasks
// and "process pending messages". Everything but Post runs on the owning
// thread; Post may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace quenlaris::platform {

class MessageLoop {
 public:
  using TimerCallback = std::function<void(uint32_t timer_id)>;
  using Task = std::function<void()>;

  // The calling thread's loop, created on first use.
  static MessageLoop& Current();

  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // Arms a timer that calls `callback` with its identifier every
  // `interval_ms` milliseconds until killed, never earlier than its interval
  // after arming or after its last firing, and only from this thread's
  // dispatch. Interval 0 asks for the loop's next turn: the first firing is
  // due at once, later ones every kMinRepeat, so a 0 timer that is never
  // killed waits like any other instead of keeping the loop busy. Each turn
  // runs the posted tasks first, then fires every timer due, each at most
  // once; a timer armed by a timer callback fires on a later turn, so a
  // callback that keeps re-arming a 0 timer cannot starve posted tasks.
  // Returns the identifier (never 0), or 0 on failure.
  uint32_t SetTimer(uint32_t interval_ms, TimerCallback callback);
  static constexpr std::chrono::milliseconds kMinRepeat{1};
  // Kills a timer; false when no such timer is pending.
  bool KillTimer(uint32_t timer_id);
  [[nodiscard]] size_t PendingTimers() const { return timers_.size(); }

  // Queues a task for this loop's thread. Thread-safe.
  void Post(Task task);

  // Runs every task posted and every timer due now, then returns: the yield
  // of long jobs. Nested calls are allowed (a callback may call it again).
  // Re-entrant: runs arbitrary callbacks.
  void ProcessPendingMessages();

  // Runs until neither a timer nor a task is pending, sleeping until the
  // next timer is due.
  void RunUntilIdle();

  // Runs, waiting for tasks and timers, until Quit is called (from a task or
  // from another thread).
  void Run();
  void Quit();

  // Runs tasks and timers, waiting for them, until `done()` is true (tested
  // after every round) or Quit is called; returns done(). Nested calls are
  // allowed: this is how a thread waits for an answer while it keeps
  // serving the requests that arrive meanwhile.
  // Re-entrant: runs arbitrary callbacks.
  bool RunUntil(const std::function<bool()>& done);

  // Makes every later SetTimer fail (return 0) while `fail` holds. For tests.
  void SetTimerFailureForTesting(bool fail) { fail_set_timer_ = fail; }

  // Exceptions escaping a task or timer callback are handed here (default:
  // dropped), so nothing escapes dispatch.
  void SetUncaughtHandler(std::function<void(std::exception_ptr)> handler) {
    uncaught_ = std::move(handler);
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    std::chrono::milliseconds interval;  // between firings, at least kMinRepeat
    Clock::time_point due;
    TimerCallback callback;
  };

  MessageLoop() = default;
  bool RunPostedTasks();
  bool FireDueTimers();
  void Guard(const std::function<void()>& f);
  // Waits until a task is posted, the next timer is due, or Quit is called.
  void WaitForNextWork();

  std::map<uint32_t, Timer> timers_;
  uint32_t next_timer_id_ = 1;
  bool fail_set_timer_ = false;
  std::function<void(std::exception_ptr)> uncaught_;

  std::mutex mutex_;  // guards posted_ and quit_
  std::condition_variable wake_;
  std::deque<Task> posted_;
  std::atomic<bool> has_posted_{false};  // cheap test for the yield
  bool quit_ = false;
};

}  // namespace quenlaris::platform
