// Mutex: a std::mutex that clang's thread-safety analysis can follow (the
// standard library's own carries no annotations), and MutexLock, which
// holds one for a scope. Usable from any thread, like std::mutex.
#pragma once

#include <mutex>

#include "server/ThreadAnnotations.h"

namespace quenlaris::server {

class QUENLARIS_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits until the calling thread holds the mutex. Not recursive.
  void Lock() QUENLARIS_ACQUIRE() { mutex_.lock(); }
  // Lets the mutex go; the calling thread must hold it.
  void Unlock() QUENLARIS_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds `mutex` from its construction to the end of its scope.
class QUENLARIS_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QUENLARIS_ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.Lock();
  }
  ~MutexLock() QUENLARIS_RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace quenlaris::server
