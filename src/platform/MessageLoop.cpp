#include "platform/MessageLoop.h"

#include <algorithm>
#include <vector>

namespace quenlaris::platform {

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

void MessageLoop::Post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(std::move(task));
    has_posted_.store(true, std::memory_order_release);
  }
  wake_.notify_one();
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
  for (const auto& entry : timers_) any_due = any_due || entry.second.due <= now;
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

void MessageLoop::ProcessPendingMessages() {
  RunPostedTasks();
  FireDueTimers();
}

void MessageLoop::WaitForNextWork() {
  // Until a task is posted, Quit is called, or the next timer is due.
  auto next = Clock::time_point::max();
  for (const auto& [id, timer] : timers_) next = std::min(next, timer.due);
  std::unique_lock<std::mutex> lock(mutex_);
  auto ready = [this] { return !posted_.empty() || quit_; };
  if (timers_.empty()) {
    wake_.wait(lock, ready);
  } else {
    wake_.wait_until(lock, next, ready);
  }
}

void MessageLoop::RunUntilIdle() {
  for (;;) {
    ProcessPendingMessages();
    bool has_tasks = has_posted_.load(std::memory_order_acquire);
    if (timers_.empty() && !has_tasks) return;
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
}

}  // namespace quenlaris::platform
