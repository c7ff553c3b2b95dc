#include "server/Connection.h"

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "host/ClassRegistry.h"
#include "host/MStartAsync.h"
#include "platform/Collection.h"
#include "platform/EventSource.h"
#include "platform/RuntimeError.h"
#include "server/TypeLibraryJson.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUENLARIS_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUENLARIS_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace quenlaris::server {

namespace {

// Gives the memory freed by big messages back to the system. Under
// AddressSanitizer malloc is the sanitizer's own and the C library's arenas
// were never set up: trimming them faults, and there is nothing to give back.
void ReturnFreedMemory() {
#ifndef QUENLARIS_SANITIZED_ALLOCATOR
  malloc_trim(0);
#endif
}

using platform::InvokeKind;
using platform::MessageLoop;
using platform::Object;
using platform::Ref;
using platform::RuntimeError;
using platform::Variant;
using platform::VariantType;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kRunTimeError = -32000;

// Deepest nesting of values the component sends. Arrays come from hosts
// (at most kMaxJsonDepth deep), so this only guards the stack.
constexpr int kMaxValueDepth = 4 * kMaxJsonDepth;

// After serving a line at least this long, memory the allocator holds free
// is given back to the system.
constexpr size_t kTrimAfterBytes = 1024 * 1024;

// The most the input is read at once.
constexpr size_t kReadChunkBytes = 64 * 1024;

std::u16string ToUtf16(const std::string& json_string) {
  return JsonStringToUtf16(json_string);
}

// A message that answers a request of the component.
bool IsAnswer(const Json& message) {
  return message.is_object() && !message.contains("method") &&
         (message.contains("result") || message.contains("error"));
}

bool NameMatchesAscii(std::string_view ascii, std::u16string_view name) {
  if (ascii.size() != name.size()) return false;
  for (size_t i = 0; i < ascii.size(); ++i) {
    const auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(static_cast<unsigned char>(ascii[i])) != lower(name[i])) return false;
  }
  return true;
}

}  // namespace

template <class WriteParams>
void Connection::WriteNotification(std::string_view method,
                                   WriteParams write_params) {
  const size_t start = out_.size();
  try {
    out_ += R"({"jsonrpc":"2.0","method":")";
    out_ += method;
    out_ += R"(","params":)";
    write_params(out_);
  } catch (...) {
    out_.resize(start);
    throw;
  }
  EndMessage();
}

template <class WriteParams>
int64_t Connection::WriteRequest(std::string_view method,
                                 WriteParams write_params) {
  const size_t start = out_.size();
  const int64_t id = next_request_id_++;
  try {
    out_ += R"({"jsonrpc":"2.0","id":)";
    AppendJsonNumber(out_, id);
    out_ += R"(,"method":")";
    out_ += method;
    out_ += R"(","params":)";
    write_params(out_);
  } catch (...) {
    out_.resize(start);
    throw;
  }
  EndMessage();
  return id;
}

// A host object seen by the component: every by-name call becomes a `call`
// request to the host, answered before Invoke returns. Lives on the
// connection thread; tells the host when its last reference goes.
class HostObject : public Object {
 protected:
  template <class T, class... Args>
  friend Ref<T> platform::MakeRef(Args&&... args);
  HostObject(Connection* connection, int64_t number)
      : connection_(connection), number_(number) {}
  ~HostObject() override {
    if (connection_ == nullptr) return;
    connection_->host_objects_.erase(number_);
    connection_->WriteNotification("release", [this](std::string& out) {
      out += R"({"object":{"$host":)";
      AppendJsonNumber(out, number_);
      out += "}}";
    });
  }

 public:
  std::u16string_view ClassName() const override { return u"HostObject"; }

  Variant Invoke(std::u16string_view name, InvokeKind kind,
                 std::span<Variant> args) override {
    if (connection_ == nullptr || connection_->HostGone()) {
      throw RuntimeError(kErrHostGone, "The host object has disconnected.");
    }
    Connection* connection = connection_;
    const int64_t id = connection->WriteRequest("call", [&](std::string& out) {
      out += R"({"object":{"$host":)";
      AppendJsonNumber(out, number_);
      out += R"(},"name":)";
      AppendJsonString(out, name);
      out += R"(,"args":[)";
      for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out.push_back(',');
        connection->AppendValue(out, args[i], false);
      }
      out.push_back(']');
      // A host tells property access from a call only when it needs to.
      if (kind == InvokeKind::kPropertyGet) out += R"(,"kind":"get")";
      if (kind == InvokeKind::kPropertyPut) out += R"(,"kind":"put")";
      if (kind == InvokeKind::kPropertyPutRef) out += R"(,"kind":"putref")";
      out.push_back('}');
    });
    // Keep this proxy alive while the host may release everything nested.
    Ref<Object> self(this);
    // Re-entrant: the host's requests are served while its answer is due.
    auto answer = connection->AwaitAnswer(id);
    if (!answer) {
      throw RuntimeError(kErrHostGone, "The host object has disconnected.");
    }
    if (answer->is_error) throw RuntimeError(answer->code, answer->message);
    if (connection_ == nullptr) return {};
    try {
      return connection_->ToVariant(answer->result);
    } catch (const Connection::RequestError& error) {
      throw RuntimeError(platform::kErrTypeMismatch, error.message);
    }
  }

  int64_t number() const { return number_; }
  const Connection* connection() const { return connection_; }
  void Detach() { connection_ = nullptr; }

 private:
  Connection* connection_;
  int64_t number_;
};

// The sink that advise connects: forwards each event to the host, as a
// notification (async) or as a request whose answer may change the
// by-reference arguments (sync).
class EventForwarder : public Object {
 protected:
  template <class T, class... Args>
  friend Ref<T> platform::MakeRef(Args&&... args);
  EventForwarder(Connection* connection, int64_t source_number,
                 std::u16string source_class, bool sync)
      : connection_(connection),
        source_number_(source_number),
        source_class_(std::move(source_class)),
        sync_(sync) {}
  ~EventForwarder() override = default;

 public:
  std::u16string_view ClassName() const override { return u"EventForwarder"; }

  Variant Invoke(std::u16string_view name, InvokeKind /*kind*/,
                 std::span<Variant> args) override {
    if (connection_ == nullptr) return {};
    Connection* connection = connection_;
    const ClassRegistry::MemberDescription* event =
        ClassRegistry::FindEvent(source_class_, name);
    const auto arg_name = [&](size_t i) -> std::string {
      if (event != nullptr && i < event->parameters.size()) {
        return event->parameters[i].name;
      }
      return "arg" + std::to_string(i + 1);
    };
    // A sync event to a host that is gone gets no request and no answer.
    if (sync_ && connection->output_closed_) return {};
    // Written straight from the arguments: an event is the line the
    // component writes most.
    const auto write_params = [&](std::string& out) {
      out += R"({"object":{"$object":)";
      AppendJsonNumber(out, source_number_);
      out += R"(},"name":)";
      if (event != nullptr) {
        AppendJsonString(out, std::string_view(event->name));
      } else {
        AppendJsonString(out, name);
      }
      out += R"(,"args":{)";
      bool first = true;
      for (size_t i = 0; i < args.size(); ++i) {
        // An argument that only a crawler option fills is left out where it
        // does not apply.
        if (event != nullptr && i < event->parameters.size() &&
            event->parameters[i].optional && args[i].IsEmpty()) {
          continue;
        }
        if (!first) out.push_back(',');
        first = false;
        if (event != nullptr && i < event->parameters.size()) {
          AppendJsonString(out, std::string_view(event->parameters[i].name));
        } else {
          out += "\"arg";
          AppendJsonNumber(out, static_cast<int64_t>(i + 1));
          out.push_back('"');
        }
        out.push_back(':');
        connection->AppendValue(out, args[i], true);
      }
      out += "}}";
    };
    if (!sync_) {
      connection->WriteNotification("event", write_params);
      return {};
    }
    const int64_t id = connection->WriteRequest("event", write_params);
    Ref<Object> self(this);
    // Re-entrant: the host's requests are served while its answer is due.
    auto answer = connection->AwaitAnswer(id);
    if (!answer || connection_ == nullptr) return {};
    if (answer->is_error) {
      // A failing handler does not stop the raiser, as with any sink.
      connection->Log("event handler failed: " + answer->message);
      return {};
    }
    if (!answer->result.is_object()) return {};
    const auto changed = answer->result.find("args");
    if (changed == answer->result.end() || !changed->is_object()) return {};
    for (size_t i = 0; i < args.size(); ++i) {
      if (event != nullptr && i < event->parameters.size() &&
          event->parameters[i].passing != ClassRegistry::Passing::kByReference) {
        continue;  // a by-value argument cannot be changed by the host
      }
      const auto value = changed->find(arg_name(i));
      if (value == changed->end()) continue;
      try {
        args[i] = connection->ToVariant(*value);
      } catch (const Connection::RequestError& error) {
        connection->Log("event answer ignored for " + arg_name(i) + ": " +
                        error.message);
      }
    }
    return {};
  }

  void Detach() { connection_ = nullptr; }

 private:
  Connection* connection_;
  int64_t source_number_;
  std::u16string source_class_;
  bool sync_;
};

Connection::Connection(int input_fd, int output_fd, Options options)
    : input_fd_(input_fd),
      output_fd_(output_fd),
      options_(std::move(options)),
      shared_(std::make_shared<Shared>()) {
  shared_->owner = this;
}

Connection::~Connection() {
  shared_->owner = nullptr;
  if (input_watch_ != 0) loop_->Unwatch(input_watch_);
}

void Connection::Log(const std::string& text) const {
  if (options_.verbose) std::fprintf(stderr, "quenlaris serve: %s\n", text.c_str());
}

void Connection::Begin() {
  loop_ = &MessageLoop::Current();
  loop_->SetUncaughtHandler([this](std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      Log(std::string("uncaught failure: ") + error.what());
    } catch (...) {
      Log("uncaught failure");
    }
  });
  previous_start_handler_ = MStartAsync::SetStartFailureHandler(
      [this](const RuntimeError& error) {
        Log("a deferred start failed: " + std::to_string(error.number()) + " " +
            error.description());
      });
  // One message may always wait whole in the inbox.
  inbox_limit_ = std::max<size_t>(options_.max_message_bytes, 1024 * 1024);
  input_ended_ = output_closed_ = shutdown_ = false;
  reading_ = false;
  splitter_ = {};
  serve_depth_ = 0;
  batch_bytes_ = 0;
  next_number_ = 1;
  next_request_id_ = 1;
  sweep_released_at_ = 64;
}

void Connection::Run() {
  static std::once_flag allocator_tuned;
  std::call_once(allocator_tuned, [] {
    // Big buffers (a long message, its tree's arrays) are mapped on their
    // own and so go back to the system as soon as they are freed; left to
    // itself the allocator raises this threshold after the first big free
    // and keeps later ones in the connection thread's arena.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  });
  Begin();
  // The input is read on this thread, as the loop finds it readable: no
  // thread of its own waits on it.
  reading_ = true;
  UpdateInputWatch();

  // The predicate runs after every turn, just before the loop may wait:
  // what the turn wrote goes out then, in one write.
  loop_->RunUntil([this] {
    Flush();
    return HostGone() || shutdown_;
  });
  // Queued work still runs and reports; a sync event now gets no answer and
  // a call to a host object fails, since the host can no longer reply.
  loop_->RunUntilIdle();

  StopReading();
  ServeLeftovers(shutdown_ && !HostGone());
  Finish();
}

void Connection::ServeBuffered(std::string_view input) {
  buffered_ = true;
  Begin();
  Split(input.data(), input.size());
  EndOfInput();
  loop_->RunUntil([this] { return HostGone() || shutdown_; });
  RunToIdle();
  ServeLeftovers(false);
  Finish();
}

void Connection::RunToIdle() {
  if (!buffered_) {
    loop_->RunUntilIdle();
    return;
  }
  for (;;) {
    loop_->ProcessPendingMessages();
    if (const int32_t timer = MStartAsync::nTimerID(); timer != 0) {
      MStartAsync::StartAsyncTimerProc(nullptr, 0, static_cast<uint32_t>(timer), 0);
      continue;
    }
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->posted == 0) return;
  }
}

void Connection::ServeLeftovers(bool read_available) {
  // Reading has stopped: nothing the host writes from now on is read, so no
  // answer can come any more.
  input_ended_ = true;
  const auto serve_all = [this] {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->inbox.empty() && held_.empty()) return;
        shared_->armed = true;
      }
      PostServeOne();
      RunToIdle();
    }
  };
  // Lines taken from the input before reading stopped: every request read
  // gets its answer.
  serve_all();
  if (!read_available) return;
  // After a shutdown, what the host had already written behind it is read
  // and served as well (at most one inbox's worth), so a request pipelined
  // right behind a shutdown is answered whatever the timing.
  if (!chunk_) chunk_.reset(new char[kReadChunkBytes]);
  for (size_t budget = inbox_limit_; budget > 0;) {
    pollfd fd = {input_fd_, POLLIN, 0};
    if (poll(&fd, 1, 0) != 1) break;
    const ssize_t n =
        read(input_fd_, chunk_.get(), std::min(kReadChunkBytes, budget));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      EndOfInput();
      serve_all();
      break;
    }
    Split(chunk_.get(), static_cast<size_t>(n));
    budget -= static_cast<size_t>(n);
    serve_all();
  }
}

void Connection::Finish() {
  shared_->owner = nullptr;

  // Drop everything the host held, before the connection goes.
  for (auto& [object, advice] : advices_) {
    if (auto* events = advice.source->Events()) events->Disconnect(advice.cookie);
    advice.sink->Detach();
  }
  advices_.clear();
  for (auto& [object, advice] : released_advices_) advice.sink->Detach();
  released_advices_.clear();
  auto objects = std::move(objects_);
  objects_.clear();
  numbers_.clear();
  objects.clear();
  for (auto& [number, proxy] : host_objects_) proxy->Detach();
  host_objects_.clear();
  pending_.clear();
  held_.clear();
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->inbox.clear();
    shared_->queued_bytes = 0;
    shared_->armed = false;
  }
  splitter_ = {};
  MStartAsync::SetStartFailureHandler(std::move(previous_start_handler_));
  previous_start_handler_ = nullptr;
  loop_->SetUncaughtHandler(nullptr);
  if (!buffered_) {
    // A connection's big messages leave freed memory in the allocator's
    // arenas; give it back to the system when the host goes.
    ReturnFreedMemory();
  }
  Flush();  // the releases of the host's objects, and anything left
  shared_->owner = this;  // a buffered connection may serve again
}

void Connection::StopReading() {
  reading_ = false;
  UpdateInputWatch();
}

void Connection::UpdateInputWatch() {
  bool want = reading_;
  if (want) {
    // Bytes held for this connection: the inbox and the line being
    // assembled (a line alone may always grow to the message limit).
    std::lock_guard<std::mutex> lock(shared_->mutex);
    want = shared_->queued_bytes == 0 ||
           shared_->queued_bytes + splitter_.line.size() < inbox_limit_;
  }
  if (want && input_watch_ == 0) {
    input_watch_ = loop_->WatchReadable(input_fd_, [this] { OnInputReadable(); });
  } else if (!want && input_watch_ != 0) {
    loop_->Unwatch(input_watch_);
    input_watch_ = 0;
  }
}

void Connection::OnInputReadable() {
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
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    // The end of the input, or an input that cannot be read.
    StopReading();
    EndOfInput();
    return;
  }
  Split(chunk_.get(), static_cast<size_t>(n));
  UpdateInputWatch();
}

void Connection::Split(const char* data, size_t size) {
  LineSplitter& s = splitter_;
  while (size > 0) {
    const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
    const size_t take = newline != nullptr ? static_cast<size_t>(newline - data) : size;
    if (!s.discarding) {
      if (s.line.size() + take > options_.max_message_bytes) {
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

void Connection::EndOfInput() {
  if (splitter_.discarding) {
    Push({Inbound::Kind::kOversized, {}});
  } else if (!splitter_.line.empty()) {
    Push({Inbound::Kind::kLine, std::move(splitter_.line)});
  }
  splitter_ = {};
  Push({Inbound::Kind::kEnd, {}});
}

void Connection::Push(Inbound item) {
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->queued_bytes += item.text.size();
    shared_->inbox.push_back(std::move(item));
    post = !std::exchange(shared_->armed, true);
  }
  if (post) PostServeOne();
}

void Connection::PostServeOne() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++shared_->posted;
  }
  loop_->Post([shared = shared_] {
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      --shared->posted;
    }
    if (shared->owner != nullptr) shared->owner->ServeOne();
  });
}

void Connection::ServeOne() {
  Inbound item;
  bool more = false;
  const bool at_limit = serve_depth_ >= options_.max_nested_requests;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->armed = false;
    if (!at_limit && !held_.empty()) {
      // Held requests came before anything still in the inbox.
      item = std::move(held_.front());
      held_.pop_front();
    } else if (!shared_->inbox.empty()) {
      item = std::move(shared_->inbox.front());
      shared_->inbox.pop_front();
    } else {
      return;
    }
    more = !shared_->inbox.empty() || (!at_limit && !held_.empty());
    shared_->armed = more;
  }
  // The task for the next item is posted before this one is handled, so a
  // loop nested inside it (a sync event or a host call waiting for its
  // answer) goes on taking the host's messages in their order.
  if (more) PostServeOne();
  if (at_limit && item.kind != Inbound::Kind::kEnd) {
    // Too deep to serve a request now: take an answer, hold the rest.
    if (item.kind == Inbound::Kind::kLine) {
      std::string reason;
      bool too_large = false;
      std::optional<Json> message =
          ParseJson(item.text, &reason, options_.max_message_values, &too_large);
      if (message && IsAnswer(*message)) {
        Unqueue(item);
        HandleAnswer(*message);
        return;
      }
      if (message && message->is_array() && TakeAnswersOfBatch(*message, item)) {
        return;
      }
    }
    held_.push_back(std::move(item));
    return;
  }
  Unqueue(item);
  switch (item.kind) {
    case Inbound::Kind::kEnd:
      input_ended_ = true;
      return;
    case Inbound::Kind::kOversized:
      WriteError(nullptr, {kInvalidRequest,
                           "Invalid Request: message longer than " +
                               std::to_string(options_.max_message_bytes) +
                               " bytes",
                           std::nullopt});
      return;
    case Inbound::Kind::kLine: {
      const size_t size = item.text.size();
      ++serve_depth_;
      struct Leave {
        Connection* self;
        ~Leave() {
          if (--self->serve_depth_ == self->options_.max_nested_requests - 1 &&
              !self->held_.empty()) {
            bool post = false;
            {
              std::lock_guard<std::mutex> lock(self->shared_->mutex);
              post = !std::exchange(self->shared_->armed, true);
            }
            if (post) self->PostServeOne();
          }
        }
      } leave{this};
      HandleLine(std::move(item.text));
      if (size >= kTrimAfterBytes && !buffered_) ReturnFreedMemory();
      return;
    }
  }
}

bool Connection::TakeAnswersOfBatch(Json& batch, Inbound& item) {
  // Answers a host sends in a batch are taken at once, like answers sent
  // alone; the requests beside them wait, in the batch's order.
  Json rest = Json::array();
  bool took = false;
  for (Json& member : batch) {
    if (IsAnswer(member)) {
      HandleAnswer(member);
      took = true;
    } else {
      rest.push_back(std::move(member));
    }
  }
  if (!took) return false;
  if (rest.empty()) {
    Unqueue(item);
    return true;
  }
  std::string text = DumpJson(OrderedJson(rest));
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->queued_bytes = shared_->queued_bytes - item.text.size() + text.size();
  }
  item.text = std::move(text);
  return false;
}

void Connection::Unqueue(const Inbound& item) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->queued_bytes -= item.text.size();
  }
  // The inbox may have room again.
  if (reading_ && input_watch_ == 0) UpdateInputWatch();
}

void Connection::HandleLine(std::string line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  std::string reason;
  bool too_large = false;
  std::optional<Json> message =
      ParseJson(line, &reason, options_.max_message_values, &too_large);
  // The text is no longer needed: only the tree is held while serving.
  std::string().swap(line);
  if (too_large) {
    WriteError(nullptr, {kInvalidRequest,
                         "Invalid Request: more than " +
                             std::to_string(options_.max_message_values) +
                             " values in one message",
                         std::nullopt});
    return;
  }
  if (!message) {
    WriteError(nullptr, {kParseError, "Parse error: " + reason, std::nullopt});
    return;
  }
  if (message->is_array()) {
    HandleBatch(std::move(*message));
    return;
  }
  HandleMessage(std::move(*message), nullptr);
}

void Connection::HandleBatch(Json batch) {
  if (batch.empty()) {
    WriteError(nullptr, {kInvalidRequest, "Invalid Request: an empty batch",
                         std::nullopt});
    return;
  }
  Batch answers;
  // The bytes this batch holds leave the count however it ends.
  struct Held {
    Connection* self;
    Batch* batch;
    ~Held() { self->batch_bytes_ -= batch->held; }
  } held{this, &answers};
  // Members are served one after the other, each taken out of the batch as
  // it starts, so a member that waits holds no tree of those before it.
  for (Json& member : batch) {
    Json message;
    message.swap(member);
    HandleMessage(std::move(message), &answers);
  }
  Json().swap(batch);
  if (answers.answers == 0) return;  // notifications only: no answer at all
  answers.text += "]\n";
  const size_t size = answers.text.size();
  // Usually nothing waits in the buffer: the array becomes it, uncopied.
  if (out_.empty()) {
    out_.swap(answers.text);
  } else {
    out_ += answers.text;
  }
  std::string().swap(answers.text);
  if (out_.size() >= kFlushBytes) Flush();
  if (size >= kTrimAfterBytes && !buffered_) ReturnFreedMemory();
}

void Connection::HandleMessage(Json message, Batch* batch) {
  if (!message.is_object()) {
    WriteError(nullptr, {kInvalidRequest, "Invalid Request: not an object",
                         std::nullopt},
               batch);
    return;
  }
  const auto method = message.find("method");
  const auto id = message.find("id");
  const bool has_id = id != message.end();
  if (has_id && !(id->is_string() || id->is_number() || id->is_null())) {
    WriteError(nullptr, {kInvalidRequest,
                         "Invalid Request: id must be a string, a number or null",
                         std::nullopt},
               batch);
    return;
  }
  const OrderedJson reply_id = has_id ? OrderedJson(*id) : OrderedJson(nullptr);
  if (method == message.end() &&
      (message.contains("result") || message.contains("error"))) {
    HandleAnswer(message);
    return;
  }
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") {
    WriteError(reply_id, {kInvalidRequest,
                          "Invalid Request: jsonrpc must be \"2.0\"", std::nullopt},
               batch);
    return;
  }
  if (method == message.end() || !method->is_string()) {
    WriteError(reply_id, {kInvalidRequest,
                          "Invalid Request: method must be a string", std::nullopt},
               batch);
    return;
  }
  Json params = Json::object();
  if (const auto p = message.find("params"); p != message.end()) {
    if (!p->is_object()) {
      if (has_id) {
        WriteError(reply_id, {kInvalidParams,
                              "Invalid params: params must be an object",
                              std::nullopt},
                   batch);
      }
      return;
    }
    params = std::move(*p);
  }
  if (batch != nullptr && batch_bytes_ >= options_.max_message_bytes) {
    // The batches being served already hold as many answer bytes as one
    // message may have: the rest of this batch is refused, not run.
    if (has_id) {
      WriteError(reply_id, {kInvalidRequest,
                            "Invalid Request: the batch's answers passed " +
                                std::to_string(options_.max_message_bytes) +
                                " bytes; this request was not run",
                            std::nullopt},
                 batch);
    }
    return;
  }
  try {
    const std::string result = Dispatch(method->get<std::string>(), params);
    if (has_id) WriteResponse(reply_id, result, batch);
  } catch (const RequestError& error) {
    if (has_id) WriteError(reply_id, error, batch);
  } catch (const RuntimeError& error) {
    // Raised while the member ran: its own number and description.
    const int32_t number = error.number();
    const RequestError failure{kRunTimeError, error.description(), number};
    Log("request failed: " + std::to_string(number) + " " + error.description());
    if (has_id) WriteError(reply_id, failure, batch);
  } catch (const std::bad_alloc&) {
    if (has_id) {
      WriteError(reply_id, {kRunTimeError, platform::DescribeError(platform::kErrOutOfMemory),
                            platform::kErrOutOfMemory},
                 batch);
    }
  } catch (const std::exception& error) {
    Log(std::string("internal error: ") + error.what());
    if (has_id) {
      WriteError(reply_id, {kInternalError, "Internal error", std::nullopt}, batch);
    }
  }
}

void Connection::HandleAnswer(const Json& message) {
  const auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) {
    Log("an answer without a known id was ignored");
    return;
  }
  const auto pending = pending_.find(id->get<int64_t>());
  if (pending == pending_.end() || pending->second.has_value()) {
    Log("an answer to no waiting request was ignored");
    return;
  }
  Answer answer;
  if (const auto error = message.find("error"); error != message.end()) {
    answer.is_error = true;
    answer.code = kRunTimeError;
    answer.message = "The host reported an error.";
    if (error->is_object()) {
      const auto code = error->find("code");
      if (code != error->end() && code->is_number_integer()) {
        const int64_t value = code->get<int64_t>();
        if (value >= std::numeric_limits<int32_t>::min() &&
            value <= std::numeric_limits<int32_t>::max()) {
          answer.code = static_cast<int32_t>(value);
        }
      }
      const auto text = error->find("message");
      if (text != error->end() && text->is_string()) {
        answer.message = text->get<std::string>();
      }
    }
  } else {
    answer.result = message["result"];
  }
  pending->second = std::move(answer);
}

std::string Connection::Dispatch(const std::string& method, Json& params) {
  if (method == "create") return Create(params);
  if (method == "release") return Release(params);
  if (method == "get") return Get(params);
  if (method == "set") return Set(params);
  if (method == "call") return Call(params);
  if (method == "advise") return Advise(params);
  if (method == "unadvise") return Unadvise(params);
  if (method == "describe") return DescribeTypeLibraryText();
  if (method == "shutdown") {
    shutdown_ = true;
    if (options_.on_shutdown) options_.on_shutdown();
    return "null";
  }
  throw RequestError{kMethodNotFound, "Method not found: " + method, std::nullopt};
}

std::string Connection::Create(const Json& params) {
  const auto it = params.find("class");
  if (it == params.end() || !it->is_string()) {
    throw RequestError{kInvalidParams, "Invalid params: class must be a string",
                       std::nullopt};
  }
  Ref<Object> object = ClassRegistry::CreateObject(ToUtf16(it->get<std::string>()));
  if (!object) {
    throw RequestError{kInvalidParams,
                       "Invalid params: no creatable class " + it->get<std::string>(),
                       std::nullopt};
  }
  std::string result = R"({"$object":)";
  AppendJsonNumber(result, NumberOf(object));
  result.push_back('}');
  return result;
}

Ref<Object> Connection::LookUpObject(const Json& params) {
  const auto ref = params.find("object");
  if (ref == params.end() || !ref->is_object()) {
    throw RequestError{kInvalidParams,
                       "Invalid params: object must be {\"$object\": N}",
                       std::nullopt};
  }
  const auto number = ref->find("$object");
  if (ref->size() != 1 || number == ref->end() || !number->is_number_integer()) {
    throw RequestError{kInvalidParams,
                       "Invalid params: object must be {\"$object\": N}",
                       std::nullopt};
  }
  const auto found = objects_.find(number->get<int64_t>());
  if (found == objects_.end()) {
    throw RequestError{kInvalidParams, "Invalid params: unknown object",
                       std::nullopt};
  }
  return found->second;
}

std::u16string Connection::NameParam(const Json& params) {
  const auto it = params.find("name");
  if (it == params.end() || !it->is_string()) {
    throw RequestError{kInvalidParams, "Invalid params: name must be a string",
                       std::nullopt};
  }
  return JsonStringToUtf16(it->get_ref<const std::string&>());
}

std::string Connection::Release(const Json& params) {
  Ref<Object> object = LookUpObject(params);
  const int64_t number = params.at("object").at("$object").get<int64_t>();
  objects_.erase(number);
  numbers_.erase(object.get());
  // The advice must not keep the object alive (a host that advises and
  // releases object after object would otherwise hold them all until it
  // disconnects); it stays connected for the work still to report.
  if (auto advice = advices_.find(object.get()); advice != advices_.end()) {
    released_advices_[object.get()] =
        ReleasedAdvice{advice->second.cookie, std::move(advice->second.sink)};
    advices_.erase(advice);
    SweepReleasedAdvices();
  }
  // A queued or running object keeps itself alive until its run ends.
  object = nullptr;
  return "null";
}

std::string Connection::Get(const Json& params) {
  Ref<Object> object = LookUpObject(params);
  const std::u16string name = NameParam(params);
  // Re-entrant: the member may run host code.
  Variant value = InvokeMember(object, name, InvokeKind::kPropertyGet, {});
  std::string text;
  AppendValue(text, value, false);
  return text;
}

std::string Connection::Set(const Json& params) {
  Ref<Object> object = LookUpObject(params);
  const std::u16string name = NameParam(params);
  const auto raw = params.find("value");
  if (raw == params.end()) {
    throw RequestError{kInvalidParams, "Invalid params: value is missing",
                       std::nullopt};
  }
  Variant value = ToVariant(*raw);
  // An object (or null, "no object") is assigned by reference where the
  // property takes references, by value otherwise.
  if (value.IsObject() || value.IsEmpty()) {
    Variant reference = value.IsEmpty() ? Variant::Nothing() : value;
    try {
      // Re-entrant: the member may run host code.
      InvokeMember(object, name, InvokeKind::kPropertyPutRef,
                   std::span<Variant>(&reference, 1));
      return "null";
    } catch (const RequestError& error) {
      // No property of that name takes a reference: assign by value.
      if (error.number != platform::kErrNoSuchMember) throw;
    }
  }
  // Re-entrant: the member may run host code.
  InvokeMember(object, name, InvokeKind::kPropertyPut, std::span<Variant>(&value, 1));
  return "null";
}

std::string Connection::Call(Json& params) {
  Ref<Object> object = LookUpObject(params);
  const std::u16string name = NameParam(params);
  std::vector<Variant> args;
  if (const auto list = params.find("args"); list != params.end()) {
    if (!list->is_array()) {
      throw RequestError{kInvalidParams, "Invalid params: args must be an array",
                         std::nullopt};
    }
    args.reserve(list->size());
    for (const Json& arg : *list) args.push_back(ToVariant(arg));
    // The member may run long and nest: the message's tree goes first.
    Json().swap(*list);
  }
  // Re-entrant: the member may raise events and call host objects.
  Variant result = InvokeMember(object, name, InvokeKind::kMethod, args);
  std::string text;
  AppendValue(text, result, false);
  return text;
}

std::string Connection::Advise(const Json& params) {
  Ref<Object> object = LookUpObject(params);
  const auto mode = params.find("mode");
  bool sync = false;
  if (mode != params.end() && *mode == "sync") {
    sync = true;
  } else if (mode != params.end() && *mode != "async") {
    throw RequestError{kInvalidParams,
                       "Invalid params: mode must be \"async\" or \"sync\"",
                       std::nullopt};
  }
  platform::EventSource* events = object->Events();
  if (events == nullptr) {
    throw RequestError{kInvalidParams, "Invalid params: the object raises no events",
                       std::nullopt};
  }
  // A second advise replaces the first: each event reaches the host once.
  if (auto old = advices_.find(object.get()); old != advices_.end()) {
    events->Disconnect(old->second.cookie);
    advices_.erase(old);
  } else {
    DisconnectReleasedAdvice(object.get());
  }
  auto sink = platform::MakeRef<EventForwarder>(
      this, params.at("object").at("$object").get<int64_t>(),
      std::u16string(object->ClassName()), sync);
  const uint32_t cookie = events->Connect(sink);
  advices_[object.get()] = Advice{object, cookie, sink};
  return "null";
}

std::string Connection::Unadvise(const Json& params) {
  Ref<Object> object = LookUpObject(params);
  if (auto old = advices_.find(object.get()); old != advices_.end()) {
    if (auto* events = object->Events()) events->Disconnect(old->second.cookie);
    advices_.erase(old);
  } else {
    DisconnectReleasedAdvice(object.get());
  }
  return "null";
}

bool Connection::DisconnectReleasedAdvice(Object* object) {
  const auto found = released_advices_.find(object);
  if (found == released_advices_.end()) return false;
  // A sink held elsewhere is still connected, so `object` is the object it
  // was made for; one held only here outlived its object, whose address
  // `object` now reuses.
  const bool live = found->second.sink->RefCount() > 1;
  if (live) {
    if (auto* events = object->Events()) events->Disconnect(found->second.cookie);
  }
  found->second.sink->Detach();
  released_advices_.erase(found);
  return live;
}

void Connection::SweepReleasedAdvices() {
  // Amortised: a sweep runs when the map has doubled since the last one, so
  // each release costs constant time on average.
  if (released_advices_.size() < sweep_released_at_) return;
  std::erase_if(released_advices_, [](const auto& entry) {
    return entry.second.sink->RefCount() == 1;
  });
  sweep_released_at_ = std::max<size_t>(64, 2 * released_advices_.size());
}

Variant Connection::InvokeMember(const Ref<Object>& object,
                                 std::u16string_view name, InvokeKind kind,
                                 std::span<Variant> args) {
  try {
    // Re-entrant: the member may raise events and call host objects.
    return object->Invoke(name, kind, args);
  } catch (const RuntimeError& error) {
    const int32_t number = error.number();
    if (!RefusedByDispatch(*object, name, kind, args, number)) throw;
    const char* what = number == platform::kErrNoSuchMember
                           ? "Invalid params: no such member"
                       : number == platform::kErrWrongArgumentCount
                           ? "Invalid params: wrong number of arguments"
                           : "Invalid params: type mismatch";
    throw RequestError{kInvalidParams, what, number};
  }
}

bool Connection::RefusedByDispatch(const Object& object, std::u16string_view name,
                                   InvokeKind kind, std::span<const Variant> args,
                                   int32_t number) {
  if (number != platform::kErrNoSuchMember &&
      number != platform::kErrWrongArgumentCount &&
      number != platform::kErrTypeMismatch) {
    return false;
  }
  const ClassRegistry::ClassDescription* description =
      ClassRegistry::FindClass(object.ClassName());
  if (description == nullptr) return true;  // nothing to tell them apart by
  // The members a host reaches by name: those of the class's interfaces,
  // save the deferred-start interface, which only the start queue calls.
  const ClassRegistry::MemberDescription* member = nullptr;
  for (const std::string& interface_name : description->interfaces) {
    if (interface_name == "Runnable") continue;
    const auto* interface = ClassRegistry::FindInterface(interface_name);
    if (interface == nullptr) continue;
    for (const auto& candidate : interface->members) {
      if (!NameMatchesAscii(candidate.name, name)) continue;
      const bool fits =
          kind == InvokeKind::kMethod || kind == InvokeKind::kPropertyGet
              ? candidate.kind == ClassRegistry::MemberKind::kMethod ||
                    candidate.kind == ClassRegistry::MemberKind::kPropertyGet
              : candidate.kind == (kind == InvokeKind::kPropertyPut
                                       ? ClassRegistry::MemberKind::kPropertyPut
                                       : ClassRegistry::MemberKind::kPropertyPutRef);
      if (fits) member = &candidate;
    }
  }
  if (member == nullptr) return true;  // no such member for this request
  if (number == platform::kErrNoSuchMember) return false;
  size_t required = 0;
  for (const auto& parameter : member->parameters) required += parameter.optional ? 0 : 1;
  if (args.size() < required || args.size() > member->parameters.size()) {
    return true;
  }
  if (number == platform::kErrWrongArgumentCount) return false;
  // A type mismatch is the dispatch's when an argument cannot take the
  // parameter's type.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& type = member->parameters[i].type;
    const Variant& arg = args[i];
    // The missing-argument marker fits an optional parameter only.
    if (arg.IsMissing()) {
      if (member->parameters[i].optional) continue;
      return true;
    }
    try {
      if (type == "String") {
        if (arg.type() != platform::VariantType::kString) (void)arg.ToString();
      } else if (type == "Long") {
        (void)arg.ToLong();
      } else if (type == "Boolean") {
        (void)arg.ToBoolean();
      } else if (type == "Double") {
        (void)arg.ToDouble();
      } else if (type == "Collection") {
        if (!arg.IsObject() ||
            dynamic_cast<platform::Collection*>(arg.object().get()) == nullptr) {
          return true;
        }
      } else if (type != "Variant") {
        // An object type: anything but an object (or Nothing) is refused.
        if (!arg.IsObject()) return true;
      }
    } catch (const RuntimeError&) {
      return true;
    }
  }
  return false;
}

Variant Connection::ToVariant(const Json& value, int depth) {
  if (depth > kMaxJsonDepth) {
    throw RequestError{kInvalidParams, "Invalid params: value nested too deep",
                       std::nullopt};
  }
  switch (value.type()) {
    case Json::value_t::null:
      return {};
    case Json::value_t::boolean:
      return Variant::FromBool(value.get<bool>());
    case Json::value_t::number_integer: {
      const int64_t n = value.get<int64_t>();
      if (n >= std::numeric_limits<int32_t>::min() &&
          n <= std::numeric_limits<int32_t>::max()) {
        return Variant(static_cast<int32_t>(n));
      }
      return Variant(static_cast<double>(n));
    }
    case Json::value_t::number_unsigned: {
      const uint64_t n = value.get<uint64_t>();
      if (n <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return Variant(static_cast<int32_t>(n));
      }
      return Variant(static_cast<double>(n));
    }
    case Json::value_t::number_float:
      return Variant(value.get<double>());
    case Json::value_t::string:
      return Variant(ToUtf16(value.get_ref<const std::string&>()));
    case Json::value_t::array: {
      std::vector<Variant> items;
      items.reserve(value.size());
      for (const Json& item : value) items.push_back(ToVariant(item, depth + 1));
      return Variant(std::move(items));
    }
    case Json::value_t::object: {
      if (value.size() == 1) {
        if (const auto m = value.find("$missing"); m != value.end() && *m == true) {
          return Variant::Missing();
        }
        if (const auto n = value.find("$object");
            n != value.end() && n->is_number_integer()) {
          const auto found = objects_.find(n->get<int64_t>());
          if (found == objects_.end()) {
            throw RequestError{kInvalidParams, "Invalid params: unknown object",
                               std::nullopt};
          }
          return Variant(found->second);
        }
        if (const auto n = value.find("$host");
            n != value.end() && n->is_number_integer()) {
          return Variant(HostObjectFor(n->get<int64_t>()));
        }
      }
      throw RequestError{kInvalidParams,
                         "Invalid params: an object value must be {\"$object\": "
                         "N}, {\"$host\": N} or {\"$missing\": true}",
                         std::nullopt};
    }
    default:
      throw RequestError{kInvalidParams, "Invalid params: unsupported value",
                         std::nullopt};
  }
}

void Connection::AppendValue(std::string& out, const Variant& value,
                             bool collections_as_arrays, int depth) {
  switch (value.type()) {
    case VariantType::kEmpty:
      out += "null";
      return;
    case VariantType::kError:
      if (value.IsMissing()) {
        out += R"({"$missing":true})";
        return;
      }
      out += R"({"$error":)";
      AppendJsonNumber(out, static_cast<int64_t>(value.error_code()));
      out.push_back('}');
      return;
    case VariantType::kBoolean:
      // A Boolean other than True or False keeps its number.
      if (value.boolean() == platform::kTrue) {
        out += "true";
      } else if (value.boolean() == platform::kFalse) {
        out += "false";
      } else {
        AppendJsonNumber(out, static_cast<int64_t>(value.boolean()));
      }
      return;
    case VariantType::kLong:
      AppendJsonNumber(out, static_cast<int64_t>(value.long_value()));
      return;
    case VariantType::kDouble:
      AppendJsonNumber(out, value.double_value());
      return;
    case VariantType::kString:
      AppendJsonString(out, std::u16string_view(value.string()));
      return;
    case VariantType::kArray: {
      out.push_back('[');
      if (depth < kMaxValueDepth) {
        bool first = true;
        for (const Variant& item : value.array()) {
          if (!first) out.push_back(',');
          first = false;
          AppendValue(out, item, false, depth + 1);
        }
      }
      out.push_back(']');
      return;
    }
    case VariantType::kObject: {
      const Ref<Object>& object = value.object();
      if (!object) {
        out += "null";
        return;
      }
      if (auto* host = dynamic_cast<HostObject*>(object.get());
          host != nullptr && host->connection() == this) {
        out += R"({"$host":)";
        AppendJsonNumber(out, host->number());
        out.push_back('}');
        return;
      }
      // Only the argument itself is opened: a collection among its items
      // stays an object, so a collection that holds itself, or the same
      // one many times, costs no more than its own items.
      if (auto* collection = dynamic_cast<platform::Collection*>(object.get());
          collection != nullptr && collections_as_arrays && depth == 0) {
        out.push_back('[');
        bool first = true;
        for (const Variant& item : collection->items()) {
          if (!first) out.push_back(',');
          first = false;
          AppendValue(out, item, false, depth + 1);
        }
        out.push_back(']');
        return;
      }
      out += R"({"$object":)";
      AppendJsonNumber(out, NumberOf(object));
      out.push_back('}');
      return;
    }
  }
  out += "null";
}

int64_t Connection::NumberOf(const Ref<Object>& object) {
  if (const auto found = numbers_.find(object.get()); found != numbers_.end()) {
    return found->second;
  }
  const int64_t number = next_number_++;
  objects_[number] = object;
  numbers_[object.get()] = number;
  return number;
}

Ref<Object> Connection::HostObjectFor(int64_t host_number) {
  // One proxy per host object while it lives, so the component hands the
  // host back exactly the number it was given.
  if (const auto found = host_objects_.find(host_number);
      found != host_objects_.end()) {
    return Ref<Object>(found->second);
  }
  auto proxy = platform::MakeRef<HostObject>(this, host_number);
  host_objects_[host_number] = proxy.get();
  return proxy;
}

void Connection::EndMessage() {
  out_ += "}\n";
  if (out_.size() >= kFlushBytes) Flush();
}

std::optional<Connection::Answer> Connection::AwaitAnswer(int64_t id) {
  // Written even after the input has ended, so the host still sees every
  // report; but no answer can come any more. The host answers only what it
  // has read, so the request goes out now.
  Flush();
  if (HostGone()) return std::nullopt;
  pending_.emplace(id, std::nullopt);
  // Re-entrant: serves the host's requests, nested, until the answer comes;
  // what they write goes out before each wait, as at the top.
  loop_->RunUntil([this, id] {
    Flush();
    const auto it = pending_.find(id);
    return HostGone() || (it != pending_.end() && it->second.has_value());
  });
  std::optional<Answer> answer;
  if (auto it = pending_.find(id); it != pending_.end()) {
    answer = std::move(it->second);
    pending_.erase(it);
  }
  return answer;
}

void Connection::WriteResponse(const OrderedJson& id, std::string_view result,
                               Batch* batch) {
  std::string& out = batch != nullptr ? batch->text : out_;
  const size_t start = out.size();
  if (batch != nullptr && batch->answers > 0) out.push_back(',');
  out += R"({"jsonrpc":"2.0","id":)";
  AppendJson(out, id);
  out += R"(,"result":)";
  out += result;
  if (batch != nullptr) {
    EndBatchMember(*batch, start);
  } else {
    EndMessage();
  }
}

void Connection::WriteError(const OrderedJson& id, const RequestError& error,
                            Batch* batch) {
  std::string& out = batch != nullptr ? batch->text : out_;
  const size_t start = out.size();
  if (batch != nullptr && batch->answers > 0) out.push_back(',');
  out += R"({"jsonrpc":"2.0","id":)";
  AppendJson(out, id);
  out += R"(,"error":{"code":)";
  AppendJsonNumber(out, static_cast<int64_t>(error.code));
  out += R"(,"message":)";
  AppendJsonString(out, std::string_view(error.message));
  if (error.number) {
    out += R"(,"data":{"number":)";
    AppendJsonNumber(out, static_cast<int64_t>(*error.number));
    out.push_back('}');
  }
  out.push_back('}');
  if (batch != nullptr) {
    EndBatchMember(*batch, start);
  } else {
    EndMessage();
  }
}

void Connection::EndBatchMember(Batch& batch, size_t start) {
  batch.text.push_back('}');
  ++batch.answers;
  const size_t added = batch.text.size() - start;
  batch.held += added;
  batch_bytes_ += added;
}

void Connection::Flush() {
  if (output_closed_) {
    out_.clear();
    return;
  }
  size_t written = 0;
  while (written < out_.size()) {
    ssize_t n = -1;
    if (output_is_socket_) {
      // No SIGPIPE from a socket whose host has gone, whatever the process
      // does with the signal.
      n = send(output_fd_, out_.data() + written, out_.size() - written,
               MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        output_is_socket_ = false;
        continue;
      }
    } else {
      n = write(output_fd_, out_.data() + written, out_.size() - written);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The host closed its end: it is gone.
      output_closed_ = true;
      Log("the output closed; the host is gone");
      break;
    }
    written += static_cast<size_t>(n);
  }
  out_.clear();
  // A burst of big lines leaves no big buffer behind.
  if (out_.capacity() > 4 * kFlushBytes) std::string().swap(out_);
}

}  // namespace quenlaris::server
