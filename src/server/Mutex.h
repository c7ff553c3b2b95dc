// Mutex: a std::mutex that clang's thread-safety analysis can follow (the
// standard library's own carries no annotations), and MutexLock, which
// holds one for a scope. Usable from any thread, like std::mutex.
#pragma once

#include <mutex>

#include "server/ThreadAnnotations.h"

namespace quenlaris::server {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits until the calling thread holds the mutex. Not recursive.
  void Lock() ACQUIRE() { mutex_.lock(); }
  // Lets the mutex go; the calling thread must hold it.
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds `mutex` from its construction to the end of its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.Lock();
  }
  ~MutexLock() RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace quenlaris::server
