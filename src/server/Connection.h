// Connection: the protocol with one host over a pair of file descriptors:
// takes the host's messages from its Inbox, dispatches each request to the
// objects of its ObjectTable, takes the host's answers to the component's
// requests, and writes responses, requests and notifications to the output.
// Run() serves on the calling thread (the connection thread), which owns the
// connection's message loop, its deferred start queue and every object the
// host creates through it. The loop watches the input descriptor and reads
// it as it becomes readable, so an idle connection costs one thread and no
// more. Nothing in it is touched by another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <quenlaris/platform/MessageLoop.h>
#include <quenlaris/platform/Object.h>
#include <quenlaris/platform/RuntimeError.h>
#include <quenlaris/platform/Variant.h>
#include "server/HostProxy.h"
#include "server/Inbox.h"
#include "server/ObjectTable.h"
#include "server/RequestError.h"
#include "server/RpcMessage.h"

namespace quenlaris::server {

// Longest message the component reads; a longer line is skipped without
// being held in memory and answered with an invalid-request error.
inline constexpr size_t kMaxMessageBytes = 16u * 1024 * 1024;

// Most JSON values (member names included) one message may hold: the parsed
// message costs memory in proportion to its values, not its bytes, so a
// legal line of `[[],[],...]` is refused here rather than built.
inline constexpr size_t kMaxMessageValues = 262144;

// Deepest nesting of the host's requests: while the component waits for an
// answer it serves the host's next request nested, and that one may wait in
// turn. Beyond this depth requests wait in the inbox until an inner wait
// ends; answers from the host are still taken, so no wait is starved.
inline constexpr int kMaxNestedRequests = 64;

// The run-time error a call to a host object fails with once the host has
// gone (its input ended or its output closed): "object disconnected".
inline constexpr int32_t kErrHostGone = static_cast<int32_t>(0x80010108u);

class Connection {
 public:
  struct Options {
    bool verbose = false;
    size_t max_message_bytes = kMaxMessageBytes;
    // Called on the connection thread when the host asks for shutdown.
    std::function<void()> on_shutdown;
    size_t max_message_values = kMaxMessageValues;
    int max_nested_requests = kMaxNestedRequests;
  };

  // Reads messages from `input_fd` and writes to `output_fd` (they may be
  // the same socket). Does not take ownership of the descriptors.
  Connection(int input_fd, int output_fd, Options options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves until the input ends, the host asks for shutdown or the output
  // closes; then finishes the queued work (its reports are still written),
  // releases every object of the connection and returns. Must be called at
  // most once, on the thread that is to own the objects.
  // Re-entrant: runs component and host code through the message loop.
  void Run();

  // Serves `input` as if the host had written it and then closed its end,
  // all on the calling thread: nothing is read, and the deferred start
  // queue is run as soon as nothing else is pending instead of on its
  // timer. Output goes to `output_fd` as with Run. May be called again for
  // a new session: each call starts from a connection without objects.
  // Re-entrant: runs component and host code through the message loop.
  void ServeBuffered(std::string_view input);

 private:
  // The proxies write to the host, wait for its answers and convert values
  // through the connection and its object table.
  friend class HostObject;
  friend class EventForwarder;

  void Begin();
  void Finish();
  // Runs the loop until nothing is pending; in buffered mode ticks the
  // deferred start queue itself instead of sleeping for its timer.
  void RunToIdle();
  // Serves what is left in the inbox and held back, the input counted as
  // ended; then, after a shutdown, what the host had already written.
  void ServeLeftovers(bool read_available);
  // Its moves are noexcept; the static check cannot see that the JSON
  // value's invariant check inside them never throws.
  struct Answer {  // NOLINT(bugprone-exception-escape)
    bool is_error = false;
    Json result;
    int32_t code = 0;
    std::string message;
  };
  // Serves the next item of the inbox: the body of each serving task.
  void ServeOne();
  // At the nesting bound: takes the answers of the batch `item` (parsed as
  // `batch`) now and leaves the rest of it in `item` to be held; true when
  // nothing is left to hold.
  bool TakeAnswersOfBatch(Json& batch, Inbound& item);
  void HandleLine(std::string line);
  // The answers of a batch being served, gathered for its one line.
  struct Batch {
    std::string text = "[";  // "[" and the responses so far, comma-separated
    size_t answers = 0;
    size_t held = 0;  // the bytes of `text` counted in batch_bytes_
    // Bytes kept free in the line for the shortest answers of the members
    // not yet answered (counted in batch_reserved_ too), and the part of
    // them that is the current member's.
    size_t reserved = 0;
    size_t current = 0;
  };
  // The bytes a batch's line keeps for `member`'s answer before it is
  // served: the comma and the longest error it can be given in place of
  // its answer (0 for a member that is given none).
  [[nodiscard]] size_t MemberReserve(const Json& member) const;
  // The error that replaces an answer too long for its batch's line.
  [[nodiscard]] RequestError DroppedAnswer() const;
  // Serves the members of a batch in their order, then writes their
  // responses as one array (nothing when none asked for one).
  // Re-entrant: a member may wait for the host, serving nested.
  void HandleBatch(Json batch);
  // Serves one message: a request or notification (its response goes out as
  // a line, or into `batch`), or an answer to a request of the component.
  // Re-entrant: runs component and host code through the message loop.
  void HandleMessage(Json message, Batch* batch);
  // Whether a run-time error `number` raised by Invoke is the dispatch
  // refusing the request itself (no such member, arguments it cannot take)
  // rather than an error raised while the member ran.
  static bool RefusedByDispatch(const platform::Object& object,
                                std::u16string_view name,
                                platform::InvokeKind kind,
                                std::span<const platform::Variant> args,
                                int32_t number);
  platform::Variant InvokeMember(const platform::Ref<platform::Object>& object,
                                 std::u16string_view name,
                                 platform::InvokeKind kind,
                                 std::span<platform::Variant> args);
  void HandleAnswer(const Json& message);
  // Each returns the JSON text of its result.
  std::string Dispatch(const std::string& method, Json& params);
  std::string Create(const Json& params);
  std::string Release(const Json& params);
  std::string Get(const Json& params);
  std::string Set(const Json& params);
  std::string Call(Json& params);
  std::string Advise(const Json& params);
  std::string Unadvise(const Json& params);

  // The object that `params` names; throws RequestError.
  platform::Ref<platform::Object> LookUpObject(const Json& params);
  // The member name of get, set and call; throws RequestError.
  static std::u16string NameParam(const Json& params);

  // Output. A message is built straight into the output buffer: its head
  // up to "params":, the params object `write_params(out_)` appends, and
  // the end of the line (a line that fails half-built is taken back).
  // Lines wait in the buffer and go out in large writes: once kFlushBytes
  // wait, after every turn of the serving loop (before it may wait for the
  // host's input), before a request to the host waits for its answer (and
  // after each turn of that nested wait), and when the connection
  // finishes. So every response and event is on the wire before the
  // connection waits for the host.
  static constexpr size_t kFlushBytes = 64 * 1024;
  template <class WriteParams>
  void WriteNotification(std::string_view method, WriteParams write_params);
  // Returns the request's id.
  template <class WriteParams>
  int64_t WriteRequest(std::string_view method, WriteParams write_params);
  void EndMessage();
  // Sends the request WriteRequest wrote, then serves nested until its
  // answer comes; nullopt when the host went away first.
  // Re-entrant: every request of the host that arrives meanwhile is served.
  std::optional<Answer> AwaitAnswer(int64_t id);
  // Each writes a line, or adds the response to `batch`.
  void WriteResponse(const OrderedJson& id, std::string_view result,
                     Batch* batch = nullptr);
  void WriteError(const OrderedJson& id, const RequestError& error,
                  Batch* batch = nullptr);
  // The frame both write: {"jsonrpc":"2.0","id":ID, what `write_member`
  // appends (its "result" or "error" member), and the closing brace, as a
  // line or as the next member of `batch`.
  template <class WriteMember>
  void WriteAnswer(const OrderedJson& id, Batch* batch,
                   WriteMember write_member);
  // Ends a response written into `batch`; one that would carry the line
  // past the limit is replaced with DroppedAnswer.
  void EndBatchMember(Batch& batch, size_t start, const OrderedJson& id);
  // Writes what the buffer holds; after the output has closed, drops it.
  void Flush();
  void Log(const std::string& text) const;
  [[nodiscard]] bool HostGone() const { return input_ended_ || output_closed_; }

  int output_fd_;
  Options options_;
  platform::MessageLoop* loop_ = nullptr;
  bool buffered_ = false;
  // Requests being served, nested; at options_.max_nested_requests, the
  // requests read wait in the inbox (held) until an inner wait ends.
  int serve_depth_ = 0;
  // Bytes of responses held for batches not yet written, at every nesting
  // level: once they reach the message limit, the requests still to come in
  // a batch are refused instead of run, so a batch of small requests with
  // big answers cannot make the component hold its answers without bound.
  size_t batch_bytes_ = 0;
  // Bytes kept in the open batches for answers still to come (see
  // Batch::reserved): a request runs only while the answers held and kept
  // leave room below the message limit.
  size_t batch_reserved_ = 0;
  // What MemberReserve keeps for a member beside its id: fixed by the
  // message limit, so counted once.
  size_t error_frame_bytes_ = 0;
  std::function<void(const platform::RuntimeError&)> previous_start_handler_;

  std::string out_;               // whole lines not yet written
  bool output_is_socket_ = true;  // until a send says otherwise
  bool input_ended_ = false;
  bool output_closed_ = false;
  bool shutdown_ = false;

  // The host's objects and the component's objects handed to the host.
  ObjectTable objects_{this};
  AdviceTable advices_{this};
  // Requests to the host awaiting their answer, by id.
  std::map<int64_t, std::optional<Answer>> pending_;
  int64_t next_request_id_ = 1;
  // Declared last, so it goes first: no serving task runs for a
  // connection being destroyed.
  Inbox inbox_;
};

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
    jsontext::AppendInt(out_, id);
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

}  // namespace quenlaris::server
