#include "server/Connection.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/Collection.h>
#include <quenlaris/platform/EventSource.h>
#include <quenlaris/platform/RuntimeError.h>
#include <quenlaris/registry/ClassRegistry.h>
#include <quenlaris/startup/MStartAsync.h>
#include "server/ServeLog.h"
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

// After serving a line at least this long, memory the allocator holds free
// is given back to the system.
constexpr size_t kTrimAfterBytes = 1024 * 1024;

std::u16string ToUtf16(const std::string& json_string) {
  return JsonStringToUtf16(json_string);
}

// A message that answers a request of the component.
bool IsAnswer(const Json& message) {
  return message.is_object() && !message.contains("method") &&
         (message.contains("result") || message.contains("error"));
}

// The error member of a response: ,"error":{"code":..,"message":..} and
// its "data" when the error carries a run-time error's number.
void AppendErrorMember(std::string& out, const RequestError& error) {
  out += R"(,"error":{"code":)";
  jsontext::AppendInt(out, static_cast<int64_t>(error.code));
  out += R"(,"message":)";
  jsontext::AppendString(out, std::string_view(error.message),
                         jsontext::Del::kEscaped);
  if (error.number) {
    out += R"(,"data":{"number":)";
    jsontext::AppendInt(out, static_cast<int64_t>(*error.number));
    out.push_back('}');
  }
  out.push_back('}');
}

}  // namespace

Connection::Connection(int input_fd, int output_fd, Options options)
    : output_fd_(output_fd),
      options_(std::move(options)),
      inbox_(input_fd, options_.max_message_bytes, [this] { ServeOne(); }) {
  // The comma, the frame without its id, and the longest error a member can
  // be given in its answer's place: the one for a dropped answer (the fixed
  // errors and the refusal are shorter).
  std::string longest;
  jsontext::AppendString(longest, std::string_view(DroppedAnswer().message),
                         jsontext::Del::kEscaped);
  error_frame_bytes_ =
      1 + std::string_view(R"({"jsonrpc":"2.0","id":)").size() +
      std::string_view(R"(,"error":{"code":-32600,"message":)").size() +
      longest.size() + 2;
}

Connection::~Connection() = default;

void Connection::Log(const std::string& text) const {
  server::Log(options_.verbose, text);
}

void Connection::Begin() {
  loop_ = &MessageLoop::Current();
  loop_->SetUncaughtHandler([this](const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      Log(std::string("uncaught failure: ") + error.what());
    } catch (...) {
      Log("uncaught failure");
    }
  });
  previous_start_handler_ =
      MStartAsync::SetStartFailureHandler([this](const RuntimeError& error) {
        Log("a deferred start failed: " + std::to_string(error.number()) + " " +
            error.description());
      });
  inbox_.Begin(*loop_);
  input_ended_ = output_closed_ = shutdown_ = false;
  serve_depth_ = 0;
  batch_bytes_ = 0;
  batch_reserved_ = 0;
  objects_.Begin();
  next_request_id_ = 1;
  advices_.Begin();
}

void Connection::Run() {
  Begin();
  // The input is read on this thread, as the loop finds it readable: no
  // thread of its own waits on it.
  inbox_.StartReading();

  // The predicate runs after every turn, just before the loop may wait:
  // what the turn wrote goes out then, in one write.
  loop_->RunUntil([this] {
    Flush();
    return HostGone() || shutdown_;
  });
  // Queued work still runs and reports; a sync event now gets no answer and
  // a call to a host object fails, since the host can no longer reply.
  loop_->RunUntilIdle();

  inbox_.StopReading();
  ServeLeftovers(shutdown_ && !HostGone());
  Finish();
}

void Connection::ServeBuffered(std::string_view input) {
  buffered_ = true;
  Begin();
  inbox_.Feed(input.data(), input.size());
  inbox_.EndOfInput();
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
      MStartAsync::StartAsyncTimerProc(nullptr, 0, static_cast<uint32_t>(timer),
                                       0);
      continue;
    }
    if (inbox_.TasksPosted()) continue;
    if (loop_->InFlight() == 0) return;
    // Lookups are out: their answers come through the loop's watches and
    // timers, and their reports belong to this session.
    loop_->RunUntil([this] { return loop_->InFlight() == 0; });
  }
}

void Connection::ServeLeftovers(bool read_available) {
  // Reading has stopped: nothing the host writes from now on is read, so no
  // answer can come any more.
  input_ended_ = true;
  const auto serve_all = [this] {
    while (inbox_.PostForRest()) RunToIdle();
  };
  // Lines taken from the input before reading stopped: every request read
  // gets its answer.
  serve_all();
  if (!read_available) return;
  // After a shutdown, what the host had already written behind it is read
  // and served as well (at most one inbox's worth), so a request pipelined
  // right behind a shutdown is answered whatever the timing.
  inbox_.ReadWhatIsWaiting(serve_all);
}

void Connection::Finish() {
  inbox_.StopServing();

  // Drop everything the host held, before the connection goes.
  advices_.Clear();
  objects_.Clear();
  pending_.clear();
  inbox_.Clear();
  MStartAsync::SetStartFailureHandler(std::move(previous_start_handler_));
  previous_start_handler_ = nullptr;
  loop_->SetUncaughtHandler(nullptr);
  if (!buffered_) {
    // A connection's big messages leave freed memory in the allocator's
    // arenas; give it back to the system when the host goes.
    ReturnFreedMemory();
  }
  Flush();  // the releases of the host's objects, and anything left
  inbox_.ResumeServing();  // a buffered connection may serve again
}

void Connection::ServeOne() {
  const bool at_limit = serve_depth_ >= options_.max_nested_requests;
  // The task for the next item is posted before this one is handled, so a
  // loop nested inside it (a sync event or a host call waiting for its
  // answer) goes on taking the host's messages in their order.
  std::optional<Inbound> next = inbox_.Next(at_limit);
  if (!next) return;
  Inbound& item = *next;
  if (at_limit && item.kind != Inbound::Kind::kEnd) {
    // Too deep to serve a request now: take an answer, hold the rest.
    if (item.kind == Inbound::Kind::kLine) {
      std::string reason;
      bool too_large = false;
      std::optional<Json> message = ParseJson(
          item.text, &reason, options_.max_message_values, &too_large);
      if (message && IsAnswer(*message)) {
        inbox_.Unqueue(item);
        HandleAnswer(*message);
        return;
      }
      if (message && message->is_array() &&
          TakeAnswersOfBatch(*message, item)) {
        return;
      }
    }
    inbox_.Hold(std::move(item));
    return;
  }
  inbox_.Unqueue(item);
  switch (item.kind) {
    case Inbound::Kind::kEnd:
      input_ended_ = true;
      return;
    case Inbound::Kind::kOversized:
      WriteError(nullptr,
                 {kInvalidRequest,
                  "Invalid Request: message longer than " +
                      std::to_string(options_.max_message_bytes) + " bytes",
                  std::nullopt});
      return;
    case Inbound::Kind::kLine: {
      const size_t size = item.text.size();
      ++serve_depth_;
      struct Leave {
        Connection* self;
        ~Leave() {
          if (--self->serve_depth_ == self->options_.max_nested_requests - 1) {
            self->inbox_.ServeHeld();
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
    inbox_.Unqueue(item);
    return true;
  }
  inbox_.ReplaceText(item, DumpJson(OrderedJson(rest)));
  return false;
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
  // Every member that must be answered gets at least an error of bounded
  // length in the batch's one line; when those alone could pass the message
  // limit, the batch is refused whole, like a message over the value budget.
  // The host's answers in it are taken all the same, so no wait is left.
  size_t reserve = 0;
  for (const Json& member : batch) reserve += MemberReserve(member);
  if (reserve > options_.max_message_bytes - 2) {
    for (const Json& member : batch) {
      if (IsAnswer(member)) HandleAnswer(member);
    }
    Json().swap(batch);
    WriteError(nullptr,
               {kInvalidRequest,
                "Invalid Request: the answers to this batch could pass " +
                    std::to_string(options_.max_message_bytes) +
                    " bytes; nothing in it was run",
                std::nullopt});
    return;
  }
  Batch answers;
  answers.reserved = reserve;
  batch_reserved_ += reserve;
  // The bytes this batch holds and keeps leave the counts however it ends.
  struct Held {
    Connection* self;
    Batch* batch;
    ~Held() {
      self->batch_bytes_ -= batch->held;
      self->batch_reserved_ -= batch->reserved;
    }
  } held{this, &answers};
  // Members are served one after the other, each taken out of the batch as
  // it starts, so a member that waits holds no tree of those before it.
  for (Json& member : batch) {
    answers.current = MemberReserve(member);
    Json message;
    message.swap(member);
    HandleMessage(std::move(message), &answers);
    // A member given no answer (a notification) frees its part.
    answers.reserved -= answers.current;
    batch_reserved_ -= answers.current;
    answers.current = 0;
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
    WriteError(
        nullptr,
        {kInvalidRequest, "Invalid Request: not an object", std::nullopt},
        batch);
    return;
  }
  const auto method = message.find("method");
  const auto id = message.find("id");
  const bool has_id = id != message.end();
  if (has_id && !(id->is_string() || id->is_number() || id->is_null())) {
    WriteError(nullptr,
               {kInvalidRequest,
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
    WriteError(reply_id,
               {kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"",
                std::nullopt},
               batch);
    return;
  }
  if (method == message.end() || !method->is_string()) {
    WriteError(reply_id,
               {kInvalidRequest, "Invalid Request: method must be a string",
                std::nullopt},
               batch);
    return;
  }
  Json params = Json::object();
  if (const auto p = message.find("params"); p != message.end()) {
    if (!p->is_object()) {
      if (has_id) {
        WriteError(reply_id,
                   {kInvalidParams, "Invalid params: params must be an object",
                    std::nullopt},
                   batch);
      }
      return;
    }
    params = std::move(*p);
  }
  if (batch != nullptr &&
      batch_bytes_ + batch_reserved_ >= options_.max_message_bytes) {
    // The batches being served already hold, or keep for their members'
    // answers, as many bytes as one message may have: the rest of this
    // batch is refused, not run (the refusal fits in what was kept).
    if (has_id) {
      WriteError(reply_id,
                 {kInvalidRequest,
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
    Log("request failed: " + std::to_string(number) + " " +
        error.description());
    if (has_id) WriteError(reply_id, failure, batch);
  } catch (const std::bad_alloc&) {
    if (has_id) {
      const RuntimeError failure = platform::CurrentRuntimeError();
      WriteError(reply_id,
                 {kRunTimeError, failure.description(), failure.number()},
                 batch);
    }
  } catch (const std::exception& error) {
    Log(std::string("internal error: ") + error.what());
    if (has_id) {
      WriteError(reply_id, {kInternalError, "Internal error", std::nullopt},
                 batch);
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
  throw RequestError{kMethodNotFound, "Method not found: " + method,
                     std::nullopt};
}

std::string Connection::Create(const Json& params) {
  const auto it = params.find("class");
  if (it == params.end() || !it->is_string()) {
    throw RequestError{kInvalidParams, "Invalid params: class must be a string",
                       std::nullopt};
  }
  Ref<Object> object =
      ClassRegistry::CreateObject(ToUtf16(it->get<std::string>()));
  if (!object) {
    throw RequestError{
        kInvalidParams,
        "Invalid params: no creatable class " + it->get<std::string>(),
        std::nullopt};
  }
  std::string result = R"({"$object":)";
  jsontext::AppendInt(result, objects_.NumberOf(object));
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
  if (ref->size() != 1 || number == ref->end() ||
      !number->is_number_integer()) {
    throw RequestError{kInvalidParams,
                       "Invalid params: object must be {\"$object\": N}",
                       std::nullopt};
  }
  Ref<Object> found = objects_.Find(number->get<int64_t>());
  if (!found) {
    throw RequestError{kInvalidParams, "Invalid params: unknown object",
                       std::nullopt};
  }
  return found;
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
  objects_.Forget(number, object.get());
  // The advice must not keep the object alive; it stays connected for the
  // work still to report.
  advices_.Released(object.get());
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
  objects_.AppendValue(text, value, false);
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
  Variant value = objects_.ToVariant(*raw);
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
  InvokeMember(object, name, InvokeKind::kPropertyPut,
               std::span<Variant>(&value, 1));
  return "null";
}

std::string Connection::Call(Json& params) {
  Ref<Object> object = LookUpObject(params);
  const std::u16string name = NameParam(params);
  std::vector<Variant> args;
  if (const auto list = params.find("args"); list != params.end()) {
    if (!list->is_array()) {
      throw RequestError{kInvalidParams,
                         "Invalid params: args must be an array", std::nullopt};
    }
    args.reserve(list->size());
    for (const Json& arg : *list) args.push_back(objects_.ToVariant(arg));
    // The member may run long and nest: the message's tree goes first.
    Json().swap(*list);
  }
  // Re-entrant: the member may raise events and call host objects.
  Variant result = InvokeMember(object, name, InvokeKind::kMethod, args);
  std::string text;
  objects_.AppendValue(text, result, false);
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
    throw RequestError{kInvalidParams,
                       "Invalid params: the object raises no events",
                       std::nullopt};
  }
  // A second advise replaces the first: each event reaches the host once.
  advices_.Advise(object, *events,
                  params.at("object").at("$object").get<int64_t>(), sync);
  return "null";
}

std::string Connection::Unadvise(const Json& params) {
  Ref<Object> object = LookUpObject(params);
  advices_.Unadvise(*object);
  return "null";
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

bool Connection::RefusedByDispatch(const Object& object,
                                   std::u16string_view name, InvokeKind kind,
                                   std::span<const Variant> args,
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
      if (!platform::EqualsIgnoreAsciiCase(candidate.name, name)) continue;
      const bool fits =
          kind == InvokeKind::kMethod || kind == InvokeKind::kPropertyGet
              ? candidate.kind == ClassRegistry::MemberKind::kMethod ||
                    candidate.kind == ClassRegistry::MemberKind::kPropertyGet
              : candidate.kind ==
                    (kind == InvokeKind::kPropertyPut
                         ? ClassRegistry::MemberKind::kPropertyPut
                         : ClassRegistry::MemberKind::kPropertyPutRef);
      if (fits) member = &candidate;
    }
  }
  if (member == nullptr) return true;  // no such member for this request
  if (number == platform::kErrNoSuchMember) return false;
  size_t required = 0;
  for (const auto& parameter : member->parameters)
    required += parameter.optional ? 0 : 1;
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
        if (!arg.IsObject() || dynamic_cast<platform::Collection*>(
                                   arg.object().get()) == nullptr) {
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

template <class WriteMember>
void Connection::WriteAnswer(const OrderedJson& id, Batch* batch,
                             WriteMember write_member) {
  std::string& out = batch != nullptr ? batch->text : out_;
  const size_t start = out.size();
  if (batch != nullptr && batch->answers > 0) out.push_back(',');
  out += R"({"jsonrpc":"2.0","id":)";
  AppendJson(out, id);
  write_member(out);
  if (batch != nullptr) {
    EndBatchMember(*batch, start, id);
  } else {
    EndMessage();
  }
}

void Connection::WriteResponse(const OrderedJson& id, std::string_view result,
                               Batch* batch) {
  WriteAnswer(id, batch, [&](std::string& out) {
    out += R"(,"result":)";
    out += result;
  });
}

void Connection::WriteError(const OrderedJson& id, const RequestError& error,
                            Batch* batch) {
  WriteAnswer(id, batch,
              [&](std::string& out) { AppendErrorMember(out, error); });
}

void Connection::EndBatchMember(Batch& batch, size_t start,
                                const OrderedJson& id) {
  batch.text.push_back('}');
  // The part kept for this answer is now the answer's own.
  batch.reserved -= batch.current;
  batch_reserved_ -= batch.current;
  batch.current = 0;
  // The line is the text, its closing bracket and the bytes still kept.
  if (batch.text.size() + 1 + batch.reserved > options_.max_message_bytes) {
    // Too long for the line (a big result, or an error that echoes a long
    // text): a short error takes its place, which always fits in what was
    // kept for it.
    batch.text.resize(start);
    if (batch.answers > 0) batch.text.push_back(',');
    batch.text += R"({"jsonrpc":"2.0","id":)";
    AppendJson(batch.text, id);
    AppendErrorMember(batch.text, DroppedAnswer());
    batch.text.push_back('}');
  }
  ++batch.answers;
  const size_t added = batch.text.size() - start;
  batch.held += added;
  batch_bytes_ += added;
}

RequestError Connection::DroppedAnswer() const {
  return {kInvalidRequest,
          "Invalid Request: the answer would carry the batch's answers past " +
              std::to_string(options_.max_message_bytes) +
              " bytes; the request was run, its answer dropped",
          std::nullopt};
}

size_t Connection::MemberReserve(const Json& member) const {
  if (IsAnswer(member)) return 0;
  size_t id_bytes = 4;  // null
  if (member.is_object()) {
    const auto id = member.find("id");
    const auto version = member.find("jsonrpc");
    const auto method = member.find("method");
    const bool valid = version != member.end() && *version == "2.0" &&
                       method != member.end() && method->is_string();
    if (id == member.end()) {
      // A notification is answered only when it is not a valid request.
      if (valid) return 0;
    } else if (id->is_string() || id->is_number() || id->is_null()) {
      id_bytes = DumpJson(OrderedJson(*id)).size();
    }
  }
  return error_frame_bytes_ + id_bytes;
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
