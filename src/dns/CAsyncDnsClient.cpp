#include <quenlaris/dns/CAsyncDnsClient.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/CodePage.h>
#include "dns/HostName.h"
#include "platform/Runtime.h"
#include "platform/SocketLibrary.h"

namespace quenlaris {

using platform::EqualsIgnoreAsciiCase;
using platform::InvokeKind;
using platform::Object;
using platform::Ref;
using platform::RuntimeError;
using platform::Variant;

namespace {

using dns::IsAddressLiteral;
using dns::kErrAddressLength;
using dns::kErrAddressType;
using dns::kErrNoDomainName;
using dns::kErrNullValue;
using dns::ResolutionErrorText;
using dns::TrimSpaces;

// The texts of start failures; null for a code that is reported nowhere.
const char16_t* StartupErrorText(int32_t code) {
  switch (code) {
    case platform::kSockErrSystemNotReady:
      return u"The underlying network subsystem is not ready for network "
             u"communication.";
    case platform::kSockErrVersionNotSupported:
      return u"The version of Windows Sockets support requested is not "
             u"provided by this particular Windows Sockets implementation.";
    case platform::kSockErrInProgress:
      return u"A blocking Windows Sockets 1.1 operation is in progress.";
    case platform::kSockErrProcessLimit:
      return u"Limit on the number of tasks supported by the Windows Sockets "
             u"implementation has been reached.";
    case platform::kSockErrFault:
      return u"The lpWSAData is not a valid pointer.";
    default:
      return nullptr;
  }
}

void CheckArgumentCount(std::span<Variant> args, size_t count) {
  if (args.size() != count)
    throw RuntimeError(platform::kErrWrongArgumentCount);
}

}  // namespace

std::u16string CAsyncDnsClient::LookupIPAddress(
    const std::u16string& DomainName) {
  return RunLookupIPAddress(DomainName, nullptr);
}

std::u16string CAsyncDnsClient::RunLookupIPAddress(
    const std::u16string& DomainName, const Variant* vOwnKey) {
  Lookup lookup;
  lookup.vOwnKey = vOwnKey;
  // The trap: whatever a step raises ends that step and is carried, with
  // its number and description, to the closing step.
  std::optional<RuntimeError> pending;
  try {
    RunLookup(DomainName, lookup, nullptr);
  } catch (const std::exception&) {
    // Something other than a run-time failure is trapped like one (the
    // internal error, described by its own text), so that no standard
    // exception leaves the lookup unreported.
    pending = platform::CurrentRuntimeError();
  }
  CloseLookup(lookup, std::move(pending));
  return std::move(lookup.sIPAddress);
}

struct CAsyncDnsClient::Deferred {
  Request request;
  Lookup lookup;
};

bool CAsyncDnsClient::UsesResolver() const {
  // A socket library installed in place of the thread's own answers every
  // lookup itself, as it always has.
  return resolver_settings_.kind == dns::ResolverKind::kAres &&
         &platform::CurrentSocketLibrary() == &platform::SystemSocketLibrary();
}

void CAsyncDnsClient::RunLookup(const std::u16string& DomainName,
                                Lookup& lookup,
                                const std::shared_ptr<Deferred>& deferred) {
  if (DomainName.empty()) {
    RaiseDnsError(kErrNoDomainName, u"No domain name specified.");
    return;
  }
  if (IsAddressLiteral(DomainName)) {
    // Unchanged, spaces and all: the host gets back exactly what it gave.
    lookup.sIPAddress = DomainName;
    ReportSuccess(lookup);
    return;
  }
  if (!StartWinsock()) return;
  lookup.bWinsockStarted = true;
  platform::SocketLibrary& library = platform::CurrentSocketLibrary();

  const std::string name = platform::Utf16ToUtf8(TrimSpaces(DomainName));
  if (dns::IsUnaskableName(name)) {
    RaiseDnsError(platform::kSockErrHostNotFound,
                  ResolutionErrorText(platform::kSockErrHostNotFound));
    return;
  }

  if (UsesResolver()) {
    if (name.empty()) {
      // A name of spaces: what the C library answers for the empty name.
      RaiseDnsError(platform::kSockErrNoRecovery,
                    ResolutionErrorText(platform::kSockErrNoRecovery));
      return;
    }
    std::shared_ptr<dns::Resolver> resolver =
        dns::Resolver::ForThread(resolver_settings_);
    if (deferred) {
      // The answer comes from the loop; this object stays alive until it
      // has been reported, as it does while queued.
      resolver->Lookup(name, [self = Ref<CAsyncDnsClient>(this),
                              deferred](const dns::LookupResult& result) {
        self->FinishDeferred(*deferred, result);
      });
      lookup.waiting = true;
      return;
    }
    if (TakeResolved(resolver->LookupNow(name), lookup)) ReportSuccess(lookup);
    return;
  }

  const std::optional<platform::HostEntry> host = library.GetHostByName(name);
  if (!host) {
    const int32_t code = library.LastError();
    RaiseDnsError(code, ResolutionErrorText(code));
    return;
  }
  if (host->address_type != platform::kAddressFamilyInet) {
    RaiseDnsError(kErrAddressType, u"Host.AddressType is not valid.");
    return;
  }
  if (host->address_length != 4) {
    RaiseDnsError(kErrAddressLength, u"Host.Length is not valid.");
    return;
  }
  // Only the first address counts. A record without one, or with a first
  // entry shorter than it claims, has no address to convert.
  std::string text;
  if (!host->addresses.empty() && host->addresses.front().size() >= 4) {
    std::array<uint8_t, 4> bytes{};
    for (size_t i = 0; i < 4; ++i) {
      bytes[i] = static_cast<uint8_t>(host->addresses.front()[i]);
    }
    text = library.AddressToText(bytes);
  }
  if (text.empty()) {
    RaiseDnsError(kErrNullValue, u"Null value returned.");
    return;
  }
  lookup.sIPAddress = platform::Utf8ToUtf16(text);
  ReportSuccess(lookup);
}

bool CAsyncDnsClient::TakeResolved(const dns::LookupResult& result,
                                   Lookup& lookup) {
  if (result.ok() && !result.address.empty()) {
    lookup.sIPAddress = platform::Utf8ToUtf16(result.address);
    return true;
  }
  RaiseDnsError(result.error_number, platform::Utf8ToUtf16(result.error_text));
  return false;
}

void CAsyncDnsClient::ReportSuccess(Lookup& lookup) {
  if (NotificationRoute(lookup)) {
    Notify(lookup.sIPAddress, lookup);
  } else {
    RaiseFinished(lookup.sIPAddress);
  }
}

void CAsyncDnsClient::FinishDeferred(Deferred& deferred,
                                     const dns::LookupResult& result) {
  Lookup& lookup = deferred.lookup;
  lookup.waiting = false;
  std::optional<RuntimeError> pending;
  try {
    if (TakeResolved(result, lookup)) ReportSuccess(lookup);
  } catch (const std::exception&) {
    pending = platform::CurrentRuntimeError();
  }
  try {
    CloseLookup(lookup, std::move(pending));
  } catch (const std::exception&) {
    // The Start that began this lookup has long returned: its failure goes
    // where a failing Start's goes.
    MStartAsync::ReportStartFailure(platform::CurrentRuntimeError());
  }
}

void CAsyncDnsClient::CloseLookup(Lookup& lookup,
                                  std::optional<RuntimeError> pending) {
  // Every start is undone, also when the closing report below fails and
  // its failure leaves the lookup: a host object that throws must not leave
  // the socket library started.
  struct StopOnExit {
    CAsyncDnsClient* self;
    bool started;
    ~StopOnExit() {
      if (started) self->StopWinsock();
    }
  } stop{this, lookup.bWinsockStarted};

  // The route is decided afresh: the host may have changed it while it was
  // being notified.
  if (NotificationRoute(lookup)) {
    // The empty address ends every lookup on this route and is the only
    // failure notice the notification object gets.
    Notify(u"", lookup);
  } else if (pending) {
    RaiseDnsError(pending->number(),
                  platform::Utf8ToUtf16(pending->description()));
  }
}

bool CAsyncDnsClient::StartWinsock() {
  try {
    const int32_t result =
        platform::CurrentSocketLibrary().Startup(platform::kSocketVersion11);
    if (result == 0) return true;
    if (const char16_t* text = StartupErrorText(result)) {
      RaiseDnsError(result, text);
    }
    return false;
  } catch (const RuntimeError& error) {
    RaiseDnsError(error.number(), platform::Utf8ToUtf16(error.description()));
    return false;
  }
}

void CAsyncDnsClient::StopWinsock() {
  try {
    (void)platform::CurrentSocketLibrary().Cleanup();
  } catch (...) {
    // Stopping is best effort: nothing can be done about a failure here.
  }
}

bool CAsyncDnsClient::NotificationRoute(const Lookup& lookup) const {
  return oNotificationObject && !lookup.Key(*this).IsMissing();
}

void CAsyncDnsClient::Notify(const std::u16string& sIPAddress,
                             const Lookup& lookup) {
  // Held for the call: the host may replace the object while it runs.
  Ref<Object> target = oNotificationObject;
  // By value: fresh copies, whatever the callee does with them.
  std::array<Variant, 2> args = {Variant(sIPAddress), lookup.Key(*this)};
  // Re-entrant: the notification object is host code.
  target->Invoke(u"Finished", InvokeKind::kMethod, args);
}

void CAsyncDnsClient::RaiseFinished(const std::u16string& sIPAddress) {
  std::array<Variant, DnsEvents::Finished::kCount> args;
  args[DnsEvents::Finished::sIPAddress] = Variant(sIPAddress);
  // Re-entrant: event sinks are host code.
  events_.Raise(u"Finished", kFinishedDispatchId, args);
}

void CAsyncDnsClient::RaiseDnsError(int32_t ErrorNumber,
                                    std::u16string_view ErrorString) {
  std::array<Variant, DnsEvents::DnsError::kCount> args;
  args[DnsEvents::DnsError::ErrorNumber] = Variant(ErrorNumber);
  args[DnsEvents::DnsError::ErrorString] = Variant(ErrorString);
  // Re-entrant: event sinks are host code.
  events_.Raise(u"DnsError", kDnsErrorDispatchId, args);
}

void CAsyncDnsClient::NotificationObject(Ref<Object> object) {
  oNotificationObject = std::move(object);
  if (!oNotificationObject) {
    // The key goes with the object, also for the requests still queued: a
    // notification object set before their lookups gets Empty.
    vKey = Variant();
    for (Request& request : pending_) request.vKey = Variant();
  }
}

Variant CAsyncDnsClient::StartLookup(std::u16string DomainName) {
  vKey = Variant();
  sDomainName = std::move(DomainName);
  QueueRequest();
  return {};
}

Variant CAsyncDnsClient::StartKeyedLookup(std::u16string DomainName,
                                          Variant Key) {
  // A copy of a variant holding an object copies the reference: the
  // notification object later receives that same object.
  vKey = std::move(Key);
  sDomainName = std::move(DomainName);
  QueueRequest();
  return {};
}

void CAsyncDnsClient::QueueRequest() {
  // This request's name and key wait for its own start: a later request
  // before the tick must not replace them (StartAsync never starts anything
  // itself).
  pending_.push_back({sDomainName, vKey});
  try {
    MStartAsync::StartAsync(Ref<Object>(this));
  } catch (...) {
    pending_.pop_back();
    throw;
  }
}

void CAsyncDnsClient::Runnable_Start() {
  Request request;
  if (!pending_.empty()) {
    request = std::move(pending_.front());
    pending_.pop_front();
  } else {
    request = {sDomainName, vKey};
  }
  if (!UsesResolver()) {
    (void)RunLookupIPAddress(request.sDomainName, &request.vKey);
    return;
  }
  // The same steps, but the query only leaves here: its answer is reported
  // from the loop when it comes (FinishDeferred).
  auto deferred = std::make_shared<Deferred>();
  deferred->request = std::move(request);
  deferred->lookup.vOwnKey = &deferred->request.vKey;
  std::optional<RuntimeError> pending;
  try {
    RunLookup(deferred->request.sDomainName, deferred->lookup, deferred);
  } catch (const std::exception&) {
    pending = platform::CurrentRuntimeError();
  }
  if (deferred->lookup.waiting) return;
  CloseLookup(deferred->lookup, std::move(pending));
}

Variant CAsyncDnsClient::Invoke(std::u16string_view name, InvokeKind kind,
                                std::span<Variant> args) {
  const bool call =
      kind == InvokeKind::kMethod || kind == InvokeKind::kPropertyGet;
  if (call && EqualsIgnoreAsciiCase(name, u"StartLookup")) {
    CheckArgumentCount(args, 1);
    return StartLookup(args[0].ToString());
  }
  if (call && EqualsIgnoreAsciiCase(name, u"LookupIPAddress")) {
    CheckArgumentCount(args, 1);
    return Variant(LookupIPAddress(args[0].ToString()));
  }
  if (call && EqualsIgnoreAsciiCase(name, u"StartKeyedLookup")) {
    CheckArgumentCount(args, 2);
    return StartKeyedLookup(args[0].ToString(), args[1]);
  }
  Variant setting;
  if (InvokeSetting(name, kind, args, setting)) return setting;
  if ((kind == InvokeKind::kPropertyPut ||
       kind == InvokeKind::kPropertyPutRef) &&
      EqualsIgnoreAsciiCase(name, u"NotificationObject")) {
    CheckArgumentCount(args, 1);
    // Empty and a reference not set both mean none; anything but an object
    // is a type mismatch (ToObject throws 13).
    NotificationObject(args[0].ToObject());
    return {};
  }
  return Object::Invoke(name, kind, args);
}

namespace {

std::vector<std::string> SplitServers(std::u16string_view text) {
  std::vector<std::string> servers;
  std::string item;
  for (char16_t c : text) {
    if (c == u',' || c == u' ' || c == u'\t') {
      if (!item.empty()) servers.push_back(std::move(item));
      item.clear();
    } else {
      item += platform::Utf16ToUtf8(std::u16string_view(&c, 1));
    }
  }
  if (!item.empty()) servers.push_back(std::move(item));
  return servers;
}

std::u16string JoinServers(const std::vector<std::string>& servers) {
  std::string joined;
  for (const std::string& server : servers) {
    if (!joined.empty()) joined += ',';
    joined += server;
  }
  return platform::Utf8ToUtf16(joined);
}

}  // namespace

bool CAsyncDnsClient::InvokeSetting(std::u16string_view name, InvokeKind kind,
                                    std::span<Variant> args, Variant& result) {
  const bool get =
      kind == InvokeKind::kMethod || kind == InvokeKind::kPropertyGet;
  const bool put = kind == InvokeKind::kPropertyPut;
  if (!get && !put) return false;
  static constexpr std::u16string_view kSettings[] = {
      u"Timeout", u"Tries", u"Servers", u"Cache", u"CacheSize", u"Resolver"};
  if (std::none_of(std::begin(kSettings), std::end(kSettings),
                   [&](std::u16string_view s) {
                     return EqualsIgnoreAsciiCase(name, s);
                   }))
    return false;
  CheckArgumentCount(args, get ? 0 : 1);
  dns::ResolverSettings& settings = resolver_settings_;
  auto to_count = [](const Variant& value) {
    const int32_t n = value.ToLong();
    if (n < 0) {
      throw RuntimeError(platform::kErrInvalidArgument,
                         "The value must not be negative.");
    }
    return static_cast<uint32_t>(n);
  };
  dns::ResolverSettings changed = settings;
  if (EqualsIgnoreAsciiCase(name, u"Timeout")) {
    if (get) result = Variant(static_cast<int32_t>(settings.timeout_ms));
    if (put) changed.timeout_ms = to_count(args[0]);
  } else if (EqualsIgnoreAsciiCase(name, u"Tries")) {
    if (get) result = Variant(static_cast<int32_t>(settings.tries));
    if (put) changed.tries = to_count(args[0]);
  } else if (EqualsIgnoreAsciiCase(name, u"Servers")) {
    if (get) result = Variant(JoinServers(settings.servers));
    if (put) changed.servers = SplitServers(args[0].ToString());
  } else if (EqualsIgnoreAsciiCase(name, u"Cache")) {
    if (get) result = Variant::FromBool(settings.cache);
    if (put) changed.cache = args[0].ToBoolean() != 0;
  } else if (EqualsIgnoreAsciiCase(name, u"CacheSize")) {
    if (get) result = Variant(static_cast<int32_t>(settings.cache_size));
    if (put) changed.cache_size = to_count(args[0]);
  } else if (EqualsIgnoreAsciiCase(name, u"Resolver")) {
    if (get) {
      result = Variant(std::u16string(
          settings.kind == dns::ResolverKind::kSystem ? u"system" : u"ares"));
    }
    if (put) {
      const std::u16string value = args[0].ToString();
      if (EqualsIgnoreAsciiCase(value, u"ares")) {
        changed.kind = dns::ResolverKind::kAres;
      } else if (EqualsIgnoreAsciiCase(value, u"system")) {
        changed.kind = dns::ResolverKind::kSystem;
      } else {
        throw RuntimeError(platform::kErrInvalidArgument,
                           "The resolver must be \"ares\" or \"system\".");
      }
    }
  }
  if (put) {
    const std::string problem = dns::Resolver::Validate(changed);
    if (!problem.empty()) {
      throw RuntimeError(platform::kErrInvalidArgument, problem);
    }
    settings = std::move(changed);
  }
  return true;
}

}  // namespace quenlaris
