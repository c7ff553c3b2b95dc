#include "server/Inbox.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quenlaris::server {

namespace {

// The most the input is read at once.
constexpr size_t kReadChunkBytes = 64 * 1024;

}  // namespace

Inbox::Inbox(int input_fd, size_t max_message_bytes,
             std::function<void()> serve_one)
    : input_fd_(input_fd),
      max_message_bytes_(max_message_bytes),
      serve_one_(std::move(serve_one)),
      shared_(std::make_shared<Shared>()) {
  shared_->owner = this;
}

Inbox::~Inbox() {
  shared_->owner = nullptr;
  if (input_watch_ != 0) loop_->Unwatch(input_watch_);
}

void Inbox::Begin(platform::MessageLoop& loop) {
  loop_ = &loop;
  // One message may always wait whole in the inbox.
  inbox_limit_ = std::max<size_t>(max_message_bytes_, 1024 * 1024);
  reading_ = false;
  splitter_ = {};
}

void Inbox::StartReading() {
  reading_ = true;
  UpdateInputWatch();
}

void Inbox::StopReading() {
  reading_ = false;
  UpdateInputWatch();
}

void Inbox::ReadWhatIsWaiting(const std::function<void()>& serve) {
  if (!chunk_) chunk_.reset(new char[kReadChunkBytes]);
  for (size_t budget = inbox_limit_; budget > 0;) {
    pollfd fd = {input_fd_, POLLIN, 0};
    if (poll(&fd, 1, 0) != 1) break;
    const ssize_t n =
        read(input_fd_, chunk_.get(), std::min(kReadChunkBytes, budget));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      EndOfInput();
      serve();
      break;
    }
    Feed(chunk_.get(), static_cast<size_t>(n));
    budget -= static_cast<size_t>(n);
    serve();
  }
}

void Inbox::StopServing() { shared_->owner = nullptr; }

void Inbox::ResumeServing() { shared_->owner = this; }

void Inbox::Clear() {
  held_.clear();
  {
    MutexLock lock(shared_->mutex);
    shared_->queue.clear();
    shared_->queued_bytes = 0;
    shared_->armed = false;
  }
  splitter_ = {};
}

void Inbox::UpdateInputWatch() {
  bool want = reading_;
  if (want) {
    // Bytes held for this connection: the inbox and the line being
    // assembled (a line alone may always grow to the message limit).
    MutexLock lock(shared_->mutex);
    want = shared_->queued_bytes == 0 ||
           shared_->queued_bytes + splitter_.line.size() < inbox_limit_;
  }
  if (want && input_watch_ == 0) {
    input_watch_ =
        loop_->WatchReadable(input_fd_, [this] { OnInputReadable(); });
  } else if (!want && input_watch_ != 0) {
    loop_->Unwatch(input_watch_);
    input_watch_ = 0;
  }
}

void Inbox::OnInputReadable() {
  if (!reading_) return;
  if (!chunk_) chunk_.reset(new char[kReadChunkBytes]);
  ssize_t n = -1;
  if (input_is_socket_) {
    // Never waits, and leaves the socket's own flags alone: it is also the
    // output, whose writes block.
    n = recv(input_fd_, chunk_.get(), kReadChunkBytes, MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) input_is_socket_ = false;
  }
  if (!input_is_socket_) {
    // A pipe, a terminal or a file: its flags are shared with every process
    // that holds it, so it stays blocking and is read only once poll says
    // the read will not wait.
    pollfd fd = {input_fd_, POLLIN, 0};
    if (poll(&fd, 1, 0) != 1) return;
    n = read(input_fd_, chunk_.get(), kReadChunkBytes);
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
    return;
  if (n <= 0) {
    // The end of the input, or an input that cannot be read.
    StopReading();
    EndOfInput();
    return;
  }
  Feed(chunk_.get(), static_cast<size_t>(n));
  UpdateInputWatch();
}

void Inbox::Feed(const char* data, size_t size) {
  LineSplitter& s = splitter_;
  while (size > 0) {
    const char* newline =
        static_cast<const char*>(std::memchr(data, '\n', size));
    const size_t take =
        newline != nullptr ? static_cast<size_t>(newline - data) : size;
    if (!s.discarding) {
      if (s.line.size() + take > max_message_bytes_) {
        // Too long: stop keeping it, and skip to the end of the line.
        s.discarding = true;
        std::string().swap(s.line);
      } else {
        s.line.append(data, take);
      }
    }
    if (newline == nullptr) return;
    if (s.discarding) {
      Push({Inbound::Kind::kOversized, {}});
    } else {
      Push({Inbound::Kind::kLine, std::move(s.line)});
    }
    s.line = {};
    s.discarding = false;
    data += take + 1;
    size -= take + 1;
  }
}

void Inbox::EndOfInput() {
  if (splitter_.discarding) {
    Push({Inbound::Kind::kOversized, {}});
  } else if (!splitter_.line.empty()) {
    Push({Inbound::Kind::kLine, std::move(splitter_.line)});
  }
  splitter_ = {};
  Push({Inbound::Kind::kEnd, {}});
}

void Inbox::Push(Inbound item) {
  bool post = false;
  {
    MutexLock lock(shared_->mutex);
    shared_->queued_bytes += item.text.size();
    shared_->queue.push_back(std::move(item));
    post = !std::exchange(shared_->armed, true);
  }
  if (post) PostServeOne();
}

void Inbox::PostServeOne() {
  {
    MutexLock lock(shared_->mutex);
    ++shared_->posted;
  }
  loop_->Post([shared = shared_] {
    {
      MutexLock lock(shared->mutex);
      --shared->posted;
    }
    if (shared->owner != nullptr) shared->owner->serve_one_();
  });
}

std::optional<Inbound> Inbox::Next(bool at_limit) {
  std::optional<Inbound> item;
  bool more = false;
  {
    MutexLock lock(shared_->mutex);
    shared_->armed = false;
    if (!at_limit && !held_.empty()) {
      // Held requests came before anything still in the inbox.
      item = std::move(held_.front());
      held_.pop_front();
    } else if (!shared_->queue.empty()) {
      item = std::move(shared_->queue.front());
      shared_->queue.pop_front();
    } else {
      return std::nullopt;
    }
    more = !shared_->queue.empty() || (!at_limit && !held_.empty());
    shared_->armed = more;
  }
  if (more) PostServeOne();
  return item;
}

void Inbox::Hold(Inbound item) { held_.push_back(std::move(item)); }

void Inbox::Unqueue(const Inbound& item) {
  {
    MutexLock lock(shared_->mutex);
    shared_->queued_bytes -= item.text.size();
  }
  // The inbox may have room again.
  if (reading_ && input_watch_ == 0) UpdateInputWatch();
}

void Inbox::ReplaceText(Inbound& item, std::string text) {
  {
    MutexLock lock(shared_->mutex);
    shared_->queued_bytes =
        shared_->queued_bytes - item.text.size() + text.size();
  }
  item.text = std::move(text);
}

void Inbox::ServeHeld() {
  if (held_.empty()) return;
  bool post = false;
  {
    MutexLock lock(shared_->mutex);
    post = !std::exchange(shared_->armed, true);
  }
  if (post) PostServeOne();
}

bool Inbox::PostForRest() {
  {
    MutexLock lock(shared_->mutex);
    if (shared_->queue.empty() && held_.empty()) return false;
    shared_->armed = true;
  }
  PostServeOne();
  return true;
}

bool Inbox::TasksPosted() const {
  MutexLock lock(shared_->mutex);
  return shared_->posted != 0;
}

}  // namespace quenlaris::server
