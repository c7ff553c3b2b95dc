// CAsyncDnsClient: resolves a host name to the dotted-decimal text of its
// first IPv4 address, at once (LookupIPAddress) or deferred to the thread's
// start queue (StartLookup, StartKeyedLookup), and reports through its events
// or through the host's notification object. Lives on its creating thread.
//
// With the thread's own socket library (no test library installed) and the
// Resolver setting "ares" (the default), names are resolved by dns::Resolver:
// a deferred lookup sends its query in the tick and reports when the answer
// comes, from the thread's loop, so any number are out at once; the direct
// call waits for its answer, at most about Timeout * Tries per server. With
// "system" every lookup asks the C library's resolver, blocking the thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <quenlaris/dns/DnsEvents.h>
#include <quenlaris/dns/Resolver.h>
#include <quenlaris/platform/EventSource.h>
#include <quenlaris/platform/Object.h>
#include <quenlaris/platform/RuntimeError.h>
#include <quenlaris/platform/Variant.h>
#include <quenlaris/startup/MStartAsync.h>

namespace quenlaris {

class CAsyncDnsClient : public platform::Object, public Runnable {
 public:
  // Slot order of the default interface _CAsyncDnsClient.
  static constexpr std::u16string_view kDefaultInterfaceSlots[] = {
      u"StartLookup", u"LookupIPAddress", u"NotificationObject",
      u"StartKeyedLookup"};
  // Dispatch identifiers of the events of __CAsyncDnsClient (their
  // arguments: DnsEvents.h).
  static constexpr int32_t kFinishedDispatchId =
      DnsEvents::Finished::kDispatchId;
  static constexpr int32_t kDnsErrorDispatchId =
      DnsEvents::DnsError::kDispatchId;

  // Looks `DomainName` up with the calling thread's socket library and
  // returns the first IPv4 address as text, `DomainName` itself when it is
  // an address literal, or "" when no address was found. The outcome is
  // reported before returning: on the notification route (a notification
  // object is set and vKey is not the missing-argument marker) as
  // Finished(address, vKey) and then Finished("", vKey) on that object,
  // otherwise as the event Finished; failures as the event DnsError. Every
  // failure up to the report is handled here; only a failure of the closing
  // report (Finished("", vKey), or DnsError of a trapped failure) is thrown,
  // after the socket library has been stopped.
  // Re-entrant: events and notification calls run host code.
  std::u16string LookupIPAddress(const std::u16string& DomainName);

  // Sets the notification object; null also empties vKey and the key of
  // every request still queued. Held until replaced.
  void NotificationObject(platform::Ref<platform::Object> object);

  // Stores the name, empties the key and queues this object; the lookup
  // runs on a later tick with this call's name and key (Empty), whatever
  // later calls store: two calls before the tick give two lookups. Throws
  // only what StartAsync throws (nothing is queued then).
  platform::Variant StartLookup(std::u16string DomainName);

  // Stores the name and a copy of `Key` (an object key keeps the same
  // object) and queues this object; the lookup runs on a later tick with
  // this call's name and key. Throws only what StartAsync throws.
  platform::Variant StartKeyedLookup(std::u16string DomainName,
                                     platform::Variant Key);

  // The deferred lookup: LookupIPAddress with the name and key of the oldest
  // request whose lookup has not yet begun (the fields when there is none),
  // its result discarded; the route is that request's key with the
  // notification object in force at each report. Throws what
  // LookupIPAddress throws.
  // Re-entrant: see LookupIPAddress.
  void Runnable_Start();
  void Start() override { Runnable_Start(); }

  std::u16string_view ClassName() const override { return u"CAsyncDnsClient"; }
  // The members of _CAsyncDnsClient by name: StartLookup(name),
  // LookupIPAddress(name), StartKeyedLookup(name, key) as methods, and
  // NotificationObject as a write-only property (put or putref) taking an
  // object reference, or Empty or a reference not set for none; any other
  // value throws 13. Argument counts are exact (450 otherwise).
  // The resolver settings, properties read and written by name (a value out
  // of range throws 5 with the reason): Timeout (Long, ms per server and
  // try), Tries (Long), Servers (String, addresses separated by commas or
  // spaces; "" for those of /etc/resolv.conf), Cache (Boolean), CacheSize
  // (Long) and Resolver (String, "ares" or "system"). They apply to lookups
  // that begin after the change.
  platform::Variant Invoke(std::u16string_view name, platform::InvokeKind kind,
                           std::span<platform::Variant> args) override;
  platform::EventSource* Events() override { return &events_; }

 protected:
  template <class T, class... Args>
  friend platform::Ref<T> platform::MakeRef(Args&&... args);
  CAsyncDnsClient() = default;
  ~CAsyncDnsClient() override = default;

 private:
  // The name and key of one request.
  struct Request {
    std::u16string sDomainName;
    platform::Variant vKey;
  };

  // State of one call of LookupIPAddress.
  struct Lookup {
    std::u16string sIPAddress;
    bool bWinsockStarted = false;
    // The request's own key for a deferred lookup; null for a direct call,
    // which reports with vKey as it stands at each report.
    const platform::Variant* vOwnKey = nullptr;
    // The query of a deferred lookup is out: its end comes later.
    bool waiting = false;
    [[nodiscard]] const platform::Variant& Key(
        const CAsyncDnsClient& client) const {
      return vOwnKey != nullptr ? *vOwnKey : client.vKey;
    }
  };

  // A deferred lookup whose answer is awaited: its request and its state,
  // kept until the answer has been reported.
  struct Deferred;

  std::u16string RunLookupIPAddress(const std::u16string& DomainName,
                                    const platform::Variant* vOwnKey);
  // True when names go to dns::Resolver rather than to the socket library's
  // blocking lookup.
  [[nodiscard]] bool UsesResolver() const;
  // The rest of a deferred lookup once its answer has come: the report and
  // the closing step. A failure of the closing step goes to the start
  // queue's failure handler, as a failing Start would.
  void FinishDeferred(Deferred& deferred, const dns::LookupResult& result);
  // Reports a resolver failure, or takes its address; true on an address.
  bool TakeResolved(const dns::LookupResult& result, Lookup& lookup);
  // The success report of step 8.
  void ReportSuccess(Lookup& lookup);
  // Reads or writes one resolver setting; false when `name` is none.
  bool InvokeSetting(std::u16string_view name, platform::InvokeKind kind,
                     std::span<platform::Variant> args,
                     platform::Variant& result);
  // Appends the fields as a request and queues this object.
  void QueueRequest();

  // Steps up to the success report; failures the lookup detects are
  // reported here, anything raised is thrown to the caller's trap.
  // With `deferred` set and the resolver in use, the query is sent and
  // lookup.waiting set: the lookup goes on in FinishDeferred.
  void RunLookup(const std::u16string& DomainName, Lookup& lookup,
                 const std::shared_ptr<Deferred>& deferred);
  // The closing step: the final report and the stop of the socket library.
  void CloseLookup(Lookup& lookup,
                   std::optional<platform::RuntimeError> pending);

  bool StartWinsock();
  void StopWinsock();

  [[nodiscard]] bool NotificationRoute(const Lookup& lookup) const;
  // Re-entrant: each runs host code.
  void Notify(const std::u16string& sIPAddress, const Lookup& lookup);
  void RaiseFinished(const std::u16string& sIPAddress);
  void RaiseDnsError(int32_t ErrorNumber, std::u16string_view ErrorString);

  std::u16string sDomainName;
  platform::Variant vKey;
  platform::Ref<platform::Object> oNotificationObject;
  // The requests queued and not yet begun, oldest first; the queue starts
  // this object once per entry, in the same order.
  std::deque<Request> pending_;
  dns::ResolverSettings resolver_settings_;
  // Finished and DnsError pass their arguments by value.
  platform::EventSource events_{platform::EventSource::Passing::kByValue};
};

}  // namespace quenlaris
