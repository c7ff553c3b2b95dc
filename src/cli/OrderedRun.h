// RunOrdered: runs tasks on worker threads and hands their results to the
// calling thread in input order, as soon as each one's predecessors are done,
// with a bounded number of tasks taken but not yet consumed.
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
// stream; nullopt ends the input), runs `work` on each on one of `jobs`
// worker threads, and calls `consume` on the calling thread with the
// results in the order the tasks came from `next`. At most `window` tasks
// (at least 1) are taken and not yet consumed at any moment, which bounds
// memory whatever the length of the input. `work` and `next` must not throw.
template <class Task, class Result>
void RunOrdered(int jobs, size_t window,
                const std::function<std::optional<Task>()>& next,
                const std::function<Result(Task&)>& work,
                const std::function<void(Result&)>& consume) {
  if (jobs < 1) jobs = 1;
  if (window < 1) window = 1;

  std::mutex mutex;  // guards everything below but the source
  std::condition_variable changed;
  uint64_t reserved = 0;  // slots taken (tasks in work or waiting)
  uint64_t consumed = 0;  // results handed to `consume`
  bool source_done = false;
  uint64_t total = 0;  // tasks read; final once source_done
  std::map<uint64_t, Result> ready;

  std::mutex source_mutex;  // one reader of `next` at a time, in order
  uint64_t next_index = 0;
  bool source_ended = false;  // `next` has returned nullopt

  auto worker = [&] {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(
            lock, [&] { return source_done || reserved - consumed < window; });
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
        std::lock_guard<std::mutex> lock(mutex);
        if (!task) {
          --reserved;
          if (!source_done) {
            source_done = true;
            total = next_index;
          }
          changed.notify_all();
          return;
        }
      }
      Result result = work(*task);
      {
        std::lock_guard<std::mutex> lock(mutex);
        ready.emplace(index, std::move(result));
      }
      changed.notify_all();
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(jobs));
  for (int i = 0; i < jobs; ++i) threads.emplace_back(worker);

  for (;;) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] {
      return ready.count(consumed) != 0 || (source_done && consumed == total);
    });
    auto it = ready.find(consumed);
    if (it == ready.end()) break;
    Result result = std::move(it->second);
    ready.erase(it);
    lock.unlock();
    consume(result);
    lock.lock();
    ++consumed;
    changed.notify_all();
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace quenlaris::cli
