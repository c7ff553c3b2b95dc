// Inbox: the input side of a connection. It reads the input descriptor as
// the connection's message loop finds it readable, splits what it reads into
// lines, queues them within a byte bound and posts one serving task per line
// to the loop. Every member is called on the connection thread. The queue
// and its counts are shared with the posted tasks, which may outlive the
// inbox; they sit behind a mutex (checked by clang's -Wthread-safety), so a
// line may be pushed from any thread, though every caller today runs on the
// connection thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <quenlaris/platform/MessageLoop.h>
#include "server/Mutex.h"
#include "server/ThreadAnnotations.h"

namespace quenlaris::server {

// What the inbox hands the connection: a line, a line too long to keep (its
// text dropped), or the end of the input.
struct Inbound {
  enum class Kind { kLine, kOversized, kEnd } kind;
  std::string text;
};

class Inbox {
 public:
  // Reads `input_fd` (not owned); a line longer than `max_message_bytes` is
  // skipped without being held and handed on as kOversized. `serve_one`
  // runs on the loop's thread for every serving task, and takes one item
  // with Next.
  Inbox(int input_fd, size_t max_message_bytes,
        std::function<void()> serve_one);
  // Tasks still posted do nothing once the inbox is gone.
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Starts a session on `loop` (which must outlive it): nothing read yet,
  // not reading.
  void Begin(platform::MessageLoop& loop);
  // Watches the input while the inbox has room, reading it as it becomes
  // readable; at its end, queues kEnd and stops reading.
  void StartReading();
  // Reading stops for good: the input is no longer watched.
  void StopReading();

  // Splits `size` bytes at `data` into lines as if they had been read.
  void Feed(const char* data, size_t size);
  // Queues the unfinished line, if any, then kEnd.
  void EndOfInput();
  // Reads what the input holds without waiting (at most one inbox's worth),
  // calling `serve` after each read; at the input's end, queues kEnd and
  // serves once more.
  // Re-entrant: `serve` runs the serving tasks.
  void ReadWhatIsWaiting(const std::function<void()>& serve)
      QUENLARIS_EXCLUDES(shared_->mutex);

  // Takes the next item to serve: the oldest held one unless `at_limit`,
  // else the oldest queued one; nullopt when there is none. Posts the task
  // for the item after it first, so a loop nested inside the serving of
  // this one goes on taking the host's messages in their order. The item's
  // bytes stay counted until Unqueue.
  std::optional<Inbound> Next(bool at_limit) QUENLARIS_EXCLUDES(shared_->mutex);
  // Keeps `item` back, still counted, until Next is called with `at_limit`
  // false: requests that arrive beyond the nesting bound wait here.
  void Hold(Inbound item);
  // The inbox no longer counts `item`'s bytes (it is being served); the
  // input is watched again if there is room now.
  void Unqueue(const Inbound& item) QUENLARIS_EXCLUDES(shared_->mutex);
  // Gives `item` the shorter `text`, counting its bytes instead.
  void ReplaceText(Inbound& item, std::string text)
      QUENLARIS_EXCLUDES(shared_->mutex);
  // Posts a serving task for the held items, if any and none is posted.
  void ServeHeld() QUENLARIS_EXCLUDES(shared_->mutex);
  // Posts a serving task when anything is queued or held; false when all is
  // served.
  [[nodiscard]] bool PostForRest() QUENLARIS_EXCLUDES(shared_->mutex);
  // Whether serving tasks are posted that have not run yet.
  [[nodiscard]] bool TasksPosted() const QUENLARIS_EXCLUDES(shared_->mutex);

  // While stopped, posted tasks run without serving anything.
  void StopServing();
  void ResumeServing();
  // Drops everything queued, held and half-read.
  void Clear() QUENLARIS_EXCLUDES(shared_->mutex);

 private:
  // What the serving tasks posted to the loop share with the inbox (they
  // may outlive it).
  struct Shared {
    mutable Mutex mutex;
    std::deque<Inbound> queue QUENLARIS_GUARDED_BY(mutex);
    // Bytes of the lines queued or held: the input is not watched while
    // they exceed the limit, so a host that sends faster than it is served
    // (or reads none of the answers) cannot make the component buffer
    // without bound.
    size_t queued_bytes QUENLARIS_GUARDED_BY(mutex) = 0;
    // One task to serve the inbox is posted and has not started yet: each
    // item is served by its own task, which posts the next one.
    bool armed QUENLARIS_GUARDED_BY(mutex) = false;
    // Serving tasks posted to the loop that have not run yet.
    int posted QUENLARIS_GUARDED_BY(mutex) = 0;
    // Null while serving is stopped or once the inbox is gone. Read and
    // written on the connection thread only, where the tasks run.
    Inbox* owner = nullptr;
  };
  // A line being assembled from the input.
  struct LineSplitter {
    std::string line;
    bool discarding = false;
  };

  // Reads what the input holds now (at most one chunk) into the splitter.
  void OnInputReadable();
  // Watches the input while reading and the inbox has room, else not.
  void UpdateInputWatch() QUENLARIS_EXCLUDES(shared_->mutex);
  void Push(Inbound item) QUENLARIS_EXCLUDES(shared_->mutex);
  void PostServeOne() QUENLARIS_EXCLUDES(shared_->mutex);

  int input_fd_;
  size_t max_message_bytes_;
  std::function<void()> serve_one_;
  std::shared_ptr<Shared> shared_;
  platform::MessageLoop* loop_ = nullptr;
  bool reading_ = false;
  uint32_t input_watch_ = 0;     // the loop's watch on input_fd_, 0 when none
  bool input_is_socket_ = true;  // until a recv says otherwise
  // One read's worth of input, allocated once and never zero-filled.
  std::unique_ptr<char[]> chunk_;
  LineSplitter splitter_;
  size_t inbox_limit_ = 0;
  // The requests read while the serving depth was at its bound, in their
  // order, still counted in the inbox's bytes so the reader stays bounded.
  std::deque<Inbound> held_;
};

}  // namespace quenlaris::server
