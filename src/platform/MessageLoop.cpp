#include <quenlaris/platform/MessageLoop.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace quenlaris::platform {

namespace {

// Sleeps of a loop that has no eventfd (the process is out of descriptors)
// last at most this long, so that posted tasks and Quit are still seen.
constexpr int kWaitWithoutWakeMs = 10;

void Signal(int wake_fd) {
  const uint64_t one = 1;
  // A full counter (never in practice) already wakes the waiter.
  (void)!write(wake_fd, &one, sizeof one);
}

}  // namespace

MessageLoop::~MessageLoop() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

MessageLoop& MessageLoop::Current() {
  // One loop per thread; it lives as long as the thread.
  thread_local MessageLoop loop;
  return loop;
}

uint32_t MessageLoop::SetTimer(uint32_t interval_ms, TimerCallback callback) {
  if (fail_set_timer_ || !callback) return 0;
  uint32_t id = next_timer_id_++;
  if (next_timer_id_ == 0) next_timer_id_ = 1;
  const auto first = std::chrono::milliseconds(interval_ms);
  const auto interval = std::max(first, kMinRepeat);
  timers_[id] = Timer{interval, Clock::now() + first, std::move(callback)};
  return id;
}

bool MessageLoop::KillTimer(uint32_t timer_id) {
  return timers_.erase(timer_id) > 0;
}

uint32_t MessageLoop::WatchReadable(int fd, WatchCallback callback) {
  return AddWatch(fd, POLLIN, std::move(callback));
}

uint32_t MessageLoop::WatchWritable(int fd, WatchCallback callback) {
  return AddWatch(fd, POLLOUT, std::move(callback));
}

uint32_t MessageLoop::AddWatch(int fd, int16_t events, WatchCallback callback) {
  uint32_t id = next_watch_id_++;
  if (next_watch_id_ == 0) next_watch_id_ = 1;
  watches_[id] = Watch{fd, events, std::move(callback), false};
  return id;
}

bool MessageLoop::Unwatch(uint32_t watch_id) {
  const auto it = watches_.find(watch_id);
  if (it == watches_.end()) return false;
  if (it->second.ready) --ready_watches_;
  watches_.erase(it);
  return true;
}

void MessageLoop::Post(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  posted_.push_back(std::move(task));
  has_posted_.store(true, std::memory_order_release);
  // Only a loop asleep in poll needs the write; one is enough per sleep.
  if (waiting_) {
    waiting_ = false;
    Signal(wake_fd_);
  }
}

void MessageLoop::Guard(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    // Nothing escapes dispatch: the loop must go on serving.
    if (uncaught_) {
      try {
        uncaught_(std::current_exception());
      } catch (...) {
      }
    }
  }
}

bool MessageLoop::RunPostedTasks() {
  if (!has_posted_.load(std::memory_order_acquire)) return false;
  // Only the tasks pending now run; tasks they post wait for the next round.
  std::deque<Task> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(posted_);
    has_posted_.store(false, std::memory_order_release);
  }
  for (auto& task : batch) Guard(task);  // Re-entrant: arbitrary work.
  return !batch.empty();
}

bool MessageLoop::FireDueTimers() {
  if (timers_.empty()) return false;
  const auto now = Clock::now();
  // The yield of a long run calls this once per link: nothing is allocated
  // unless a timer is due.
  bool any_due = false;
  for (const auto& entry : timers_)
    any_due = any_due || entry.second.due <= now;
  if (!any_due) return false;
  // Only the timers due now: one armed by a callback below waits for the
  // next turn.
  std::vector<uint32_t> due;
  for (const auto& [id, timer] : timers_) {
    if (timer.due <= now) due.push_back(id);
  }
  for (uint32_t id : due) {
    auto it = timers_.find(id);
    // A callback that ran before may have killed it, or a nested dispatch
    // may have fired it again already.
    if (it == timers_.end() || it->second.due > now) continue;
    it->second.due = Clock::now() + it->second.interval;
    TimerCallback callback = it->second.callback;  // survives KillTimer
    Guard([&] { callback(id); });  // Re-entrant: arbitrary work.
  }
  return !due.empty();
}

void MessageLoop::PollWatches(int timeout_ms, int wake) {
  // Kept from call to call: a loop watching hundreds of descriptors would
  // otherwise allocate and free two arrays of them on every wake.
  std::vector<pollfd>& fds = poll_fds_;
  std::vector<uint32_t>& ids = poll_ids_;
  fds.clear();
  ids.clear();
  if (wake >= 0) fds.push_back({wake, POLLIN, 0});
  for (const auto& [id, watch] : watches_) {
    fds.push_back({watch.fd, watch.events, 0});
    ids.push_back(id);
  }
  // With nothing to watch (no eventfd could be made) this only sleeps.
  const int polled = poll(fds.data(), fds.size(), timeout_ms);
  // The look is as fresh as poll's return, not its start: a loop woken from
  // a long wait must not look at every descriptor again at once.
  next_watch_look_ = Clock::now() + kWatchPollInterval;
  if (polled <= 0) return;  // none, or EINTR
  size_t i = 0;
  if (wake >= 0) {
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      (void)!read(wake, &count, sizeof count);
    }
    i = 1;
  }
  for (size_t k = 0; k < ids.size(); ++k, ++i) {
    if (fds[i].revents == 0) continue;
    auto it = watches_.find(ids[k]);
    if (it == watches_.end() || it->second.ready) continue;
    it->second.ready = true;
    ++ready_watches_;
  }
}

bool MessageLoop::DispatchWatches() {
  if (watches_.empty()) return false;
  if (ready_watches_ == 0) {
    // Busy: a look at the descriptors at most every kWatchPollInterval.
    if (Clock::now() < next_watch_look_) return false;
    PollWatches(0, -1);
    if (ready_watches_ == 0) return false;
  }
  std::vector<uint32_t> ready;
  for (const auto& [id, watch] : watches_) {
    if (watch.ready) ready.push_back(id);
  }
  for (uint32_t id : ready) {
    auto it = watches_.find(id);
    // An earlier callback may have removed it, or a nested dispatch may
    // have run it already.
    if (it == watches_.end() || !it->second.ready) continue;
    it->second.ready = false;
    --ready_watches_;
    WatchCallback callback = it->second.callback;  // survives Unwatch
    Guard(callback);  // Re-entrant: arbitrary work.
  }
  return true;
}

void MessageLoop::ProcessPendingMessages() {
  RunPostedTasks();
  FireDueTimers();
  DispatchWatches();
}

void MessageLoop::WaitForNextWork() {
  // Until a task is posted, Quit is called, the next timer is due or a
  // watched descriptor is readable.
  int timeout_ms = -1;
  if (!timers_.empty()) {
    auto next = Clock::time_point::max();
    for (const auto& [id, timer] : timers_) next = std::min(next, timer.due);
    const auto left = next - Clock::now();
    // Rounded up: waking before the timer is due would only spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    timeout_ms = static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
  }
  if (ready_watches_ > 0) timeout_ms = 0;
  int wake = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!posted_.empty() || quit_) return;
    if (wake_fd_ < 0) wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wake = wake_fd_;
    waiting_ = wake >= 0;
  }
  if (wake < 0 && (timeout_ms < 0 || timeout_ms > kWaitWithoutWakeMs)) {
    timeout_ms = kWaitWithoutWakeMs;
  }
  PollWatches(timeout_ms, wake);
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_ = false;
}

void MessageLoop::RunUntilIdle() {
  for (;;) {
    ProcessPendingMessages();
    bool has_tasks = has_posted_.load(std::memory_order_acquire);
    if (timers_.empty() && !has_tasks && in_flight_ == 0) return;
    if (has_tasks) continue;
    WaitForNextWork();
  }
}

void MessageLoop::Run() {
  RunUntil([] { return false; });
  std::lock_guard<std::mutex> lock(mutex_);
  quit_ = false;
}

bool MessageLoop::RunUntil(const std::function<bool()>& done) {
  for (;;) {
    if (done()) return true;
    ProcessPendingMessages();
    if (done()) return true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (quit_) return false;
    }
    if (has_posted_.load(std::memory_order_acquire)) continue;
    WaitForNextWork();
  }
}

void MessageLoop::Quit() {
  std::lock_guard<std::mutex> lock(mutex_);
  quit_ = true;
  if (waiting_) {
    waiting_ = false;
    Signal(wake_fd_);
  }
}

}  // namespace quenlaris::platform
