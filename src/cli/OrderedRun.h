// RunOrdered: runs tasks on worker threads (the calling thread is one of
// them) and hands their results, in input order, to whichever worker finds
// the next one ready, with a bounded number of tasks taken but not yet
// consumed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quenlaris::cli {

// Pulls tasks from `next` (called by one thread at a time, so it may read a
// stream; nullopt ends the input) and runs each on one of `jobs` threads:
// the calling thread and jobs - 1 of its own. Each thread calls `make_work`
// once, first, and runs its tasks through the function it returns, so that
// what a thread builds for its tasks stays its own from task to task.
// `consume` gets the results in the order the tasks came from `next`, one
// call at a time, each on the thread that finished that task or a later one
// (there is no thread that only prints: results never wait for one to
// wake). Its second argument is true when the next result is already
// there and follows at once on the same thread, false when this run of
// results ends (so that what was consumed can go out now). At most
// `window` tasks (at least 1) are taken and not yet consumed at any moment,
// which bounds memory whatever the length of the input. `make_work`, the
// work, `next` and `consume` must not throw.
template <class Task, class Result>
void RunOrdered(int jobs, size_t window,
                const std::function<std::optional<Task>()>& next,
                const std::function<std::function<Result(Task&)>()>& make_work,
                const std::function<void(Result&, bool)>& consume) {
  if (jobs < 1) jobs = 1;
  if (window < 1) window = 1;

  std::mutex mutex;  // guards everything below but the source
  std::condition_variable changed;
  uint64_t reserved = 0;  // slots taken (tasks in work or waiting)
  uint64_t consumed = 0;  // results handed to `consume`
  bool source_done = false;
  bool consuming = false;  // a thread is handing results to `consume`
  // A thread that finds the window full waits until it is half empty, not
  // for each result: one wake-up per half window rather than per task.
  const uint64_t resume_at = window / 2;
  size_t window_waiters = 0;
  std::map<uint64_t, Result> ready;

  std::mutex source_mutex;  // one reader of `next` at a time, in order
  uint64_t next_index = 0;
  bool source_ended = false;  // `next` has returned nullopt

  // With `lock` held: hands the ready results in order to `consume`, unless
  // another thread is doing so already (it then sees the new one before it
  // stops, since it looks again under the lock).
  auto consume_ready = [&](std::unique_lock<std::mutex>& lock) {
    if (consuming) return;
    consuming = true;
    for (auto it = ready.find(consumed); it != ready.end();
         it = ready.find(consumed)) {
      {
        Result result = std::move(it->second);
        ready.erase(it);
        const bool more = ready.count(consumed + 1) != 0;
        lock.unlock();
        consume(result, more);
      }
      lock.lock();
      ++consumed;
      if (window_waiters > 0 && reserved - consumed <= resume_at) {
        changed.notify_all();
      }
    }
    consuming = false;
  };

  auto worker = [&] {
    const std::function<Result(Task&)> work = make_work();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (!source_done && reserved - consumed >= window) {
          ++window_waiters;
          changed.wait(lock, [&] {
            return source_done || reserved - consumed <= resume_at;
          });
          --window_waiters;
        }
        if (source_done) return;
        ++reserved;
      }
      std::optional<Task> task;
      uint64_t index = 0;
      {
        std::lock_guard<std::mutex> source_lock(source_mutex);
        if (!source_ended) task = next();
        if (task) {
          index = next_index++;
        } else {
          source_ended = true;
        }
      }
      if (!task) {
        std::lock_guard<std::mutex> lock(mutex);
        --reserved;
        source_done = true;
        changed.notify_all();
        return;
      }
      Result result = work(*task);
      task.reset();
      std::unique_lock<std::mutex> lock(mutex);
      ready.emplace(index, std::move(result));
      consume_ready(lock);
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(jobs - 1));
  for (int i = 1; i < jobs; ++i) threads.emplace_back(worker);
  worker();
  for (auto& thread : threads) thread.join();
}

}  // namespace quenlaris::cli
