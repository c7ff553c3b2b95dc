#include <quenlaris/platform/EventSource.h>

#include <quenlaris/platform/RuntimeError.h>

namespace quenlaris::platform {

uint32_t EventSource::Connect(Ref<Object> sink) {
  uint32_t cookie = next_cookie_++;
  if (next_cookie_ == 0) next_cookie_ = 1;
  sinks_.push_back({cookie, std::move(sink)});
  return cookie;
}

bool EventSource::Disconnect(uint32_t cookie) {
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
    if (it->cookie == cookie) {
      sinks_.erase(it);
      return true;
    }
  }
  return false;
}

void EventSource::Raise(std::u16string_view name, int32_t /*dispatch_id*/,
                        std::span<Variant> args) {
  if (sinks_.empty()) return;
  std::vector<Variant> copy;
  const auto deliver = [&](Object& sink) {
    std::span<Variant> passed = args;
    if (passing_ == Passing::kByValue) {
      copy.assign(args.begin(), args.end());
      passed = copy;
    }
    try {
      // Re-entrant: the sink is host code.
      sink.Invoke(name, InvokeKind::kMethod, passed);
    } catch (const RuntimeError& error) {
      // A sink that does not handle this event is simply not interested.
      if (error.number() != kErrNoSuchMember) throw;
    }
  };
  // A sink may connect or disconnect sinks while it runs; the event goes to
  // the sinks connected when it was raised, each kept alive for its call.
  // One sink, the usual case, is held by a reference of its own rather than
  // in a copied list: an allocation per event less.
  if (sinks_.size() == 1) {
    const Ref<Object> only = sinks_.front().sink;
    deliver(*only);
    return;
  }
  const std::vector<Connection> sinks = sinks_;
  for (const auto& connection : sinks) deliver(*connection.sink);
}

}  // namespace quenlaris::platform
