// HostProxy: the host's side of the object model as the component sees it.
// HostObject stands for an object of the host (each call becomes a request
// to the host, answered before it returns); EventForwarder is the event
// sink advise connects, which forwards each event to the host; AdviceTable
// keeps the event connections advise made. All live on the connection
// thread; a proxy or sink outliving its connection is detached and calls
// no more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <quenlaris/platform/EventSource.h>
#include <quenlaris/platform/Object.h>
#include <quenlaris/platform/Variant.h>
#include <quenlaris/registry/ClassRegistry.h>

namespace quenlaris::server {

class Connection;

// A host object seen by the component: every by-name call becomes a `call`
// request to the host, answered before Invoke returns. Tells the host when
// its last reference goes.
class HostObject : public platform::Object {
 protected:
  template <class T, class... Args>
  friend platform::Ref<T> platform::MakeRef(Args&&... args);
  HostObject(Connection* connection, int64_t number)
      : connection_(connection), number_(number) {}
  ~HostObject() override;

 public:
  std::u16string_view ClassName() const override { return u"HostObject"; }

  // Throws RuntimeError kErrHostGone once the host has gone, the run-time
  // error the host answered with, or kErrTypeMismatch for a result it
  // cannot take.
  // Re-entrant: the host's requests are served while its answer is due.
  platform::Variant Invoke(std::u16string_view name, platform::InvokeKind kind,
                           std::span<platform::Variant> args) override;

  // The host's number of the object.
  int64_t number() const { return number_; }
  // The connection it calls through; null once detached.
  const Connection* connection() const { return connection_; }
  // Calls fail from now on, and the host is not told of the release.
  void Detach() { connection_ = nullptr; }

 private:
  Connection* connection_;
  int64_t number_;
};

// The sink that advise connects: forwards each event to the host, as a
// notification (async) or as a request whose answer may change the
// by-reference arguments (sync).
class EventForwarder : public platform::Object {
 protected:
  template <class T, class... Args>
  friend platform::Ref<T> platform::MakeRef(Args&&... args);
  EventForwarder(Connection* connection, int64_t source_number,
                 std::u16string source_class, bool sync)
      : connection_(connection),
        source_number_(source_number),
        source_class_(std::move(source_class)),
        sync_(sync) {}
  ~EventForwarder() override = default;

 public:
  std::u16string_view ClassName() const override { return u"EventForwarder"; }

  // Forwards the event `name`; returns Empty. A handler's failure is only
  // logged, as with any sink.
  // Re-entrant: for a sync event, the host's requests are served while its
  // answer is due.
  platform::Variant Invoke(std::u16string_view name, platform::InvokeKind kind,
                           std::span<platform::Variant> args) override;

  // Events are dropped from now on.
  void Detach() { connection_ = nullptr; }

 private:
  // What every raise of one event writes alike, made at its first raise:
  // its description, its name and the keys of its arguments in JSON.
  struct EventText {
    std::u16string name;  // as raised
    const ClassRegistry::MemberDescription* event = nullptr;
    std::string head;               // ,"name":"...","args":{
    std::vector<std::string> keys;  // "parameter": for each parameter
  };
  const EventText& TextOf(std::u16string_view name);

  Connection* connection_;
  int64_t source_number_;
  std::u16string source_class_;
  bool sync_;
  // A source raises few kinds of event: looked through in order. A deque,
  // so that a text stays where it is while a nested raise adds another.
  std::deque<EventText> texts_;
};

// The event connections made by advise, by the object they watch.
class AdviceTable {
 public:
  // Sinks forward through `connection`, which detaches them with Clear.
  explicit AdviceTable(Connection* connection) : connection_(connection) {}
  AdviceTable(const AdviceTable&) = delete;
  AdviceTable& operator=(const AdviceTable&) = delete;

  void Begin() { sweep_released_at_ = 64; }
  // Connects a sink forwarding the events of `object` (numbered `number`,
  // raising through `events`) to the host, in place of any earlier advice:
  // each event reaches the host once. The advice holds `object`.
  void Advise(const platform::Ref<platform::Object>& object,
              platform::EventSource& events, int64_t number, bool sync);
  // Disconnects the advice of `object`, if any.
  void Unadvise(platform::Object& object);
  // The host released `object`: its advice must not keep the object alive
  // (a host that advises and releases object after object would otherwise
  // hold them all until it disconnects); it stays connected for the work
  // still to report.
  void Released(platform::Object* object);
  // Disconnects every advice and detaches every sink.
  void Clear();

 private:
  struct Advice {
    platform::Ref<platform::Object> source;
    uint32_t cookie;
    platform::Ref<EventForwarder> sink;
  };
  // Event connections of objects the host has released: their queued or
  // running work still reports to the host, but the connection no longer
  // keeps them alive. An entry whose sink only this map holds is stale (its
  // object is gone) and is dropped by SweepReleasedAdvices.
  struct ReleasedAdvice {
    uint32_t cookie;
    platform::Ref<EventForwarder> sink;
  };
  void SweepReleasedAdvices();
  // Disconnects the advice of `object` made before the host released it and
  // got it back under a new number; false when there is none.
  bool DisconnectReleasedAdvice(platform::Object* object);

  Connection* connection_;
  std::unordered_map<const platform::Object*, Advice> advices_;
  std::unordered_map<const platform::Object*, ReleasedAdvice> released_advices_;
  size_t sweep_released_at_ = 64;
};

}  // namespace quenlaris::server
