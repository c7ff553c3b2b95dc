// Connection: the protocol with one host over a pair of file descriptors.
// Run() serves on the calling thread (the connection thread), which owns the
// connection's message loop, its deferred start queue and every object the
// host creates through it. The loop watches the input descriptor and reads
// it as it becomes readable, so an idle connection costs one thread and no
// more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/MessageLoop.h"
#include "platform/Object.h"
#include "platform/RuntimeError.h"
#include "platform/Variant.h"
#include "server/JsonText.h"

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

class HostObject;
class EventForwarder;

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
  friend class HostObject;
  friend class EventForwarder;

  struct Inbound {
    enum class Kind { kLine, kOversized, kEnd } kind;
    std::string text;
  };
  // What the serving tasks posted to the loop share with the connection
  // (they may outlive it).
  struct Shared {
    std::mutex mutex;
    std::deque<Inbound> inbox;
    Connection* owner = nullptr;  // null once the connection is gone
    // Bytes of the lines in the inbox: the input is not watched while they
    // exceed the limit, so a host that sends faster than it is served (or
    // reads none of the answers) cannot make the component buffer without
    // bound.
    size_t queued_bytes = 0;
    // One task to serve the inbox is posted and has not started yet: each
    // item is served by its own task, which posts the next one.
    bool armed = false;
    // Serving tasks posted to the loop that have not run yet.
    int posted = 0;
  };
  // A line being assembled from the input.
  struct LineSplitter {
    std::string line;
    bool discarding = false;
  };
  void Begin();
  void Finish();
  // Runs the loop until nothing is pending; in buffered mode ticks the
  // deferred start queue itself instead of sleeping for its timer.
  void RunToIdle();
  // Serves what is left in the inbox and held back, the input counted as
  // ended; then, after a shutdown, what the host had already written.
  void ServeLeftovers(bool read_available);
  void Split(const char* data, size_t size);
  void EndOfInput();
  // Reading stops for good: the input is no longer watched.
  void StopReading();
  // Watches the input while reading and the inbox has room, else not.
  void UpdateInputWatch();
  struct Answer {
    bool is_error = false;
    Json result;
    int32_t code = 0;
    std::string message;
  };
  // A request the host made that failed.
  struct RequestError {
    int code;
    std::string message;
    std::optional<int32_t> number;  // the run-time error number, if any
  };

  // Reads what the input holds now (at most one chunk) into the splitter.
  void OnInputReadable();
  void Push(Inbound item);
  void ServeOne();
  // At the nesting bound: takes the answers of the batch `item` (parsed as
  // `batch`) now and leaves the rest of it in `item` to be held; true when
  // nothing is left to hold.
  bool TakeAnswersOfBatch(Json& batch, Inbound& item);
  // The inbox no longer counts `item`'s bytes (it is being served).
  void Unqueue(const Inbound& item);
  void PostServeOne();
  void HandleLine(std::string line);
  // The answers of a batch being served, gathered for its one line.
  struct Batch {
    std::string text = "[";  // "[" and the responses so far, comma-separated
    size_t answers = 0;
    size_t held = 0;  // the bytes of `text` counted in batch_bytes_
  };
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

  // Value mapping (see docs/protocol.md). ToVariant throws RequestError.
  // AppendValue writes the JSON text of `value` to `out`, numbering the
  // objects it meets; with `collections_as_arrays` a Collection that is
  // `value` itself is written as the array of its items (event arguments).
  platform::Variant ToVariant(const Json& value, int depth = 0);
  void AppendValue(std::string& out, const platform::Variant& value,
                   bool collections_as_arrays, int depth = 0);
  platform::Ref<platform::Object> LookUpObject(const Json& params);
  // The member name of get, set and call; throws RequestError.
  static std::u16string NameParam(const Json& params);
  int64_t NumberOf(const platform::Ref<platform::Object>& object);
  platform::Ref<platform::Object> HostObjectFor(int64_t host_number);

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
  // Ends a response written into `batch`.
  void EndBatchMember(Batch& batch, size_t start);
  // Writes what the buffer holds; after the output has closed, drops it.
  void Flush();
  void Log(const std::string& text) const;
  [[nodiscard]] bool HostGone() const { return input_ended_ || output_closed_; }

  int input_fd_;
  int output_fd_;
  Options options_;
  std::shared_ptr<Shared> shared_;
  platform::MessageLoop* loop_ = nullptr;
  bool reading_ = false;
  uint32_t input_watch_ = 0;  // the loop's watch on input_fd_, 0 when none
  bool input_is_socket_ = true;  // until a recv says otherwise
  // One read's worth of input, allocated once and never zero-filled.
  std::unique_ptr<char[]> chunk_;
  bool buffered_ = false;
  LineSplitter splitter_;
  size_t inbox_limit_ = 0;
  // Requests being served, nested; and the requests read while that depth
  // was at kMaxNestedRequests, in their order, still counted in the inbox's
  // bytes so the reader stays bounded.
  int serve_depth_ = 0;
  std::deque<Inbound> held_;
  // Bytes of responses held for batches not yet written, at every nesting
  // level: once they reach the message limit, the requests still to come in
  // a batch are refused instead of run, so a batch of small requests with
  // big answers cannot make the component hold its answers without bound.
  size_t batch_bytes_ = 0;
  std::function<void(const platform::RuntimeError&)> previous_start_handler_;

  std::string out_;  // whole lines not yet written
  bool output_is_socket_ = true;  // until a send says otherwise
  bool input_ended_ = false;
  bool output_closed_ = false;
  bool shutdown_ = false;

  // The host's references: one per number handed out.
  std::map<int64_t, platform::Ref<platform::Object>> objects_;
  std::unordered_map<const platform::Object*, int64_t> numbers_;
  int64_t next_number_ = 1;
  // Event connections made by advise, by the object they watch.
  struct Advice {
    platform::Ref<platform::Object> source;
    uint32_t cookie;
    platform::Ref<EventForwarder> sink;
  };
  std::unordered_map<const platform::Object*, Advice> advices_;
  // Event connections of objects the host has released: their queued or
  // running work still reports to the host, but the connection no longer
  // keeps them alive. An entry whose sink only this map holds is stale (its
  // object is gone) and is dropped by SweepReleasedAdvices.
  struct ReleasedAdvice {
    uint32_t cookie;
    platform::Ref<EventForwarder> sink;
  };
  std::unordered_map<const platform::Object*, ReleasedAdvice> released_advices_;
  size_t sweep_released_at_ = 64;
  void SweepReleasedAdvices();
  // Disconnects the advice of `object` made before the host released it and
  // got it back under a new number; false when there is none.
  bool DisconnectReleasedAdvice(platform::Object* object);
  // Live proxies of host objects, by the host's number (weak: a proxy
  // removes itself when its last reference goes).
  std::unordered_map<int64_t, HostObject*> host_objects_;
  // Requests to the host awaiting their answer, by id.
  std::map<int64_t, std::optional<Answer>> pending_;
  int64_t next_request_id_ = 1;
};

}  // namespace quenlaris::server
