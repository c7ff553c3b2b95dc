#include "server/HostProxy.h"

#include <algorithm>
#include <string>

#include <quenlaris/platform/RuntimeError.h>
#include <quenlaris/registry/ClassRegistry.h>
#include "server/Connection.h"
#include "server/RequestError.h"
#include "server/RpcMessage.h"

namespace quenlaris::server {

using platform::InvokeKind;
using platform::Object;
using platform::Ref;
using platform::RuntimeError;
using platform::Variant;

HostObject::~HostObject() {
  if (connection_ == nullptr) return;
  connection_->objects_.ForgetHostObject(number_);
  connection_->WriteNotification("release", [this](std::string& out) {
    out += R"({"object":{"$host":)";
    jsontext::AppendInt(out, number_);
    out += "}}";
  });
}

Variant HostObject::Invoke(std::u16string_view name, InvokeKind kind,
                           std::span<Variant> args) {
  if (connection_ == nullptr || connection_->HostGone()) {
    throw RuntimeError(kErrHostGone, "The host object has disconnected.");
  }
  Connection* connection = connection_;
  const int64_t id = connection->WriteRequest("call", [&](std::string& out) {
    out += R"({"object":{"$host":)";
    jsontext::AppendInt(out, number_);
    out += R"(},"name":)";
    jsontext::AppendString(out, name, jsontext::Del::kEscaped);
    out += R"(,"args":[)";
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) out.push_back(',');
      connection->objects_.AppendValue(out, args[i], false);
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
    return connection_->objects_.ToVariant(answer->result);
  } catch (const RequestError& error) {
    throw RuntimeError(platform::kErrTypeMismatch, error.message);
  }
}

const EventForwarder::EventText& EventForwarder::TextOf(
    std::u16string_view name) {
  for (const EventText& text : texts_) {
    if (text.name == name) return text;
  }
  EventText text;
  text.name = name;
  text.event = ClassRegistry::FindEvent(source_class_, name);
  text.head = R"(},"name":)";
  if (text.event != nullptr) {
    jsontext::AppendString(text.head, std::string_view(text.event->name),
                           jsontext::Del::kEscaped);
    for (const auto& parameter : text.event->parameters) {
      std::string& key = text.keys.emplace_back();
      jsontext::AppendString(key, std::string_view(parameter.name),
                             jsontext::Del::kEscaped);
      key.push_back(':');
    }
  } else {
    jsontext::AppendString(text.head, name, jsontext::Del::kEscaped);
  }
  text.head += R"(,"args":{)";
  return texts_.emplace_back(std::move(text));
}

Variant EventForwarder::Invoke(std::u16string_view name, InvokeKind /*kind*/,
                               std::span<Variant> args) {
  if (connection_ == nullptr) return {};
  Connection* connection = connection_;
  // A sync event to a host that is gone gets no request and no answer.
  if (sync_ && connection->output_closed_) return {};
  const EventText& text = TextOf(name);
  const ClassRegistry::MemberDescription* event = text.event;
  const auto arg_name = [&](size_t i) -> std::string {
    if (event != nullptr && i < event->parameters.size()) {
      return event->parameters[i].name;
    }
    return "arg" + std::to_string(i + 1);
  };
  // Written straight from the arguments: an event is the line the
  // component writes most.
  const auto write_params = [&](std::string& out) {
    out += R"({"object":{"$object":)";
    jsontext::AppendInt(out, source_number_);
    out += text.head;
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
      if (i < text.keys.size()) {
        out += text.keys[i];
      } else {
        out += "\"arg";
        jsontext::AppendInt(out, static_cast<int64_t>(i + 1));
        out += "\":";
      }
      connection->objects_.AppendValue(out, args[i], true);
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
      args[i] = connection->objects_.ToVariant(*value);
    } catch (const RequestError& error) {
      connection->Log("event answer ignored for " + arg_name(i) + ": " +
                      error.message);
    }
  }
  return {};
}

void AdviceTable::Advise(const Ref<Object>& object,
                         platform::EventSource& events, int64_t number,
                         bool sync) {
  if (auto old = advices_.find(object.get()); old != advices_.end()) {
    events.Disconnect(old->second.cookie);
    advices_.erase(old);
  } else {
    DisconnectReleasedAdvice(object.get());
  }
  auto sink = platform::MakeRef<EventForwarder>(
      connection_, number, std::u16string(object->ClassName()), sync);
  const uint32_t cookie = events.Connect(sink);
  advices_[object.get()] = Advice{object, cookie, sink};
}

void AdviceTable::Unadvise(Object& object) {
  if (auto old = advices_.find(&object); old != advices_.end()) {
    if (auto* events = object.Events()) events->Disconnect(old->second.cookie);
    advices_.erase(old);
  } else {
    DisconnectReleasedAdvice(&object);
  }
}

void AdviceTable::Released(Object* object) {
  if (auto advice = advices_.find(object); advice != advices_.end()) {
    released_advices_[object] =
        ReleasedAdvice{advice->second.cookie, std::move(advice->second.sink)};
    advices_.erase(advice);
    SweepReleasedAdvices();
  }
}

void AdviceTable::Clear() {
  for (auto& [object, advice] : advices_) {
    if (auto* events = advice.source->Events())
      events->Disconnect(advice.cookie);
    advice.sink->Detach();
  }
  advices_.clear();
  for (auto& [object, advice] : released_advices_) advice.sink->Detach();
  released_advices_.clear();
}

bool AdviceTable::DisconnectReleasedAdvice(Object* object) {
  const auto found = released_advices_.find(object);
  if (found == released_advices_.end()) return false;
  // A sink held elsewhere is still connected, so `object` is the object it
  // was made for; one held only here outlived its object, whose address
  // `object` now reuses.
  const bool live = found->second.sink->RefCount() > 1;
  if (live) {
    if (auto* events = object->Events())
      events->Disconnect(found->second.cookie);
  }
  found->second.sink->Detach();
  released_advices_.erase(found);
  return live;
}

void AdviceTable::SweepReleasedAdvices() {
  // Amortised: a sweep runs when the map has doubled since the last one, so
  // each release costs constant time on average.
  if (released_advices_.size() < sweep_released_at_) return;
  std::erase_if(released_advices_, [](const auto& entry) {
    return entry.second.sink->RefCount() == 1;
  });
  sweep_released_at_ = std::max<size_t>(64, 2 * released_advices_.size());
}

}  // namespace quenlaris::server
