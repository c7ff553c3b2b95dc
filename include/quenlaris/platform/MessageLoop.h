// MessageLoop: the per-thread message loop with thread timers, posted tasks,
// watched descriptors and "process pending messages". Everything but Post
// and Quit runs on the owning thread; Post and Quit may be called from any
// thread. A loop waits in poll() on its own eventfd (Post and Quit wake it)
// and on the descriptors it watches; the eventfd is created the first time
// the loop waits, so a thread that never waits costs no descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

struct pollfd;

namespace quenlaris::platform {

class MessageLoop {
 public:
  using TimerCallback = std::function<void(uint32_t timer_id)>;
  using Task = std::function<void()>;
  using WatchCallback = std::function<void()>;

  // The calling thread's loop, created on first use.
  static MessageLoop& Current();

  ~MessageLoop();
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

  // Calls `callback` from this thread's dispatch, like a timer, each turn
  // on which `fd` is readable (or at its end, or in error) until the watch
  // is removed: level-triggered, so a callback that reads nothing is called
  // again on the next turn. The callback may remove its own or any other
  // watch. The loop neither reads nor closes `fd`; the caller keeps it open
  // while watched. Returns the identifier (never 0).
  uint32_t WatchReadable(int fd, WatchCallback callback);
  // The same for writability: `callback` is called each turn on which `fd`
  // can be written without blocking (or is in error). A descriptor may have
  // a readable and a writable watch at once.
  uint32_t WatchWritable(int fd, WatchCallback callback);
  // Removes a watch; false when there is no such watch.
  bool Unwatch(uint32_t watch_id);
  [[nodiscard]] size_t Watches() const { return watches_.size(); }
  // While the loop is busy it looks at its watched descriptors at most this
  // often, so the yield of a long job costs no system call per call.
  static constexpr std::chrono::milliseconds kWatchPollInterval{1};

  // Runs every task posted and every timer due now, and the callbacks of
  // the watched descriptors found readable (looking at them at most every
  // kWatchPollInterval, without waiting), then returns: the yield of long
  // jobs. Nested calls are allowed (a callback may call it again).
  // Re-entrant: runs arbitrary callbacks.
  void ProcessPendingMessages();

  // Work in flight: something started on this loop whose end will come
  // through a watch or a timer (a query sent, waiting for its answer).
  // BeginWork counts one more, EndWork one less (never below zero). Work in
  // flight keeps RunUntilIdle running.
  void BeginWork() { ++in_flight_; }
  void EndWork() {
    if (in_flight_ > 0) --in_flight_;
  }
  [[nodiscard]] size_t InFlight() const { return in_flight_; }

  // Runs until no timer, no task and no work in flight is pending, sleeping
  // until the next timer is due or a watched descriptor is ready. Watched
  // descriptors are served while it runs but are not pending work by
  // themselves (a server's input stays watched while it drains its queued
  // work); the work they carry is counted with BeginWork.
  void RunUntilIdle();

  // Runs, waiting for tasks and timers, until Quit is called (from a task or
  // from another thread).
  void Run();
  void Quit();

  // Runs tasks, timers and watches, waiting for them, until `done()` is true
  // (tested after every round) or Quit is called; returns done(). Nested calls
  // are allowed: this is how a thread waits for an answer while it keeps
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

  struct Watch {
    int fd;
    int16_t events;  // POLLIN or POLLOUT
    WatchCallback callback;
    bool ready = false;  // readable at the last look, callback not yet run
  };

  MessageLoop() = default;
  bool RunPostedTasks();
  bool FireDueTimers();
  // Runs the callbacks of the watches marked ready; first looks at the
  // descriptors (without waiting) when none is marked and the last look is
  // older than kWatchPollInterval.
  bool DispatchWatches();
  uint32_t AddWatch(int fd, int16_t events, WatchCallback callback);
  // Polls the wake eventfd (when `wake` is not null) and every watched
  // descriptor for up to `timeout_ms`, marking the ready watches.
  void PollWatches(int timeout_ms, int wake);
  void Guard(const std::function<void()>& f);
  // Waits until a task is posted, the next timer is due, a watched
  // descriptor is readable, or Quit is called.
  void WaitForNextWork();

  std::map<uint32_t, Timer> timers_;
  uint32_t next_timer_id_ = 1;
  bool fail_set_timer_ = false;
  std::function<void(std::exception_ptr)> uncaught_;

  std::map<uint32_t, Watch> watches_;
  uint32_t next_watch_id_ = 1;
  size_t ready_watches_ = 0;
  // PollWatches' arrays, reused (it runs no callback, so never nested).
  std::vector<pollfd> poll_fds_;
  std::vector<uint32_t> poll_ids_;
  Clock::time_point next_watch_look_{};
  size_t in_flight_ = 0;

  std::mutex mutex_;  // guards posted_, quit_, wake_fd_ and waiting_
  std::deque<Task> posted_;
  std::atomic<bool> has_posted_{false};  // cheap test for the yield
  bool quit_ = false;
  // The eventfd that Post and Quit write to while the owner waits in poll;
  // -1 until the loop first waits (or while it cannot be created).
  int wake_fd_ = -1;
  bool waiting_ = false;
};

}  // namespace quenlaris::platform
