#include "dns/CAsyncDnsClient.h"

#include <array>
#include <new>
#include <utility>

#include "platform/CodePage.h"
#include "platform/Runtime.h"
#include "platform/SocketLibrary.h"

namespace quenlaris {

using platform::InvokeKind;
using platform::NamesEqual;
using platform::Object;
using platform::Ref;
using platform::RuntimeError;
using platform::Variant;

namespace {

// Failures the lookup detects itself, beside the socket library's numbers.
constexpr int32_t kErrNoDomainName = -21001;
constexpr int32_t kErrAddressType = -21002;
constexpr int32_t kErrAddressLength = -21003;
constexpr int32_t kErrNullValue = -21004;

// The longest name handed to the resolver; a longer one cannot be a host
// name and is refused without a query.
constexpr size_t kMaxNameBytes = 1024;

// The texts of resolver failures. 10036 and 10014 read differently here and
// when starting the library: the same codes mean different things there.
const char16_t* ResolutionErrorText(int32_t code) {
  switch (code) {
    case platform::kSockErrNotInitialised:
      return u"WSA is not initialised.";
    case platform::kSockErrNetworkDown:
      return u"The network subsystem has failed.";
    case platform::kSockErrHostNotFound:
      return u"Host not found.";
    case platform::kSockErrTryAgain:
      return u"Host not found or server failed. Retry.";
    case platform::kSockErrNoRecovery:
      return u"Nonrecoverable error occurred.";
    case platform::kSockErrNoData:
      return u"Valid name, no data record of requested type.";
    case platform::kSockErrInProgress:
      return u"A blocking Windows Sockets 1.1 call is in progress, or the "
             u"service provider is still processing a callback function.";
    case platform::kSockErrFault:
      return u"The name parameter is not a valid part of the user address "
             u"space.";
    case platform::kSockErrInterrupted:
      return u"A blocking Windows Socket 1.1 call was canceled through "
             u"WSACancelBlockingCall.";
    default:
      return u"Unkown error.";  // sic: hosts match this text byte for byte
  }
}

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

// A name written as an address is passed back without a query. The test:
// the name holds a "." and what is left without the dots is numeric in the
// runtime's sense. So "10.0.0.1", " 10.0.0.1 ", "10.0.0" and "1.2.3.4.5"
// pass, and so do texts that read as one signed or exponent number once the
// dots are gone ("-1.2", "+1.2", "1e5.3", "1.2e+3" and tab, CR or LF around
// the digits). "12.example.com", "localhost" and "..." do not.
bool IsAddressLiteral(std::u16string_view name) {
  if (name.find(u'.') == std::u16string_view::npos) return false;
  std::u16string without_dots;
  without_dots.reserve(name.size());
  for (char16_t c : name) {
    if (c != u'.') without_dots.push_back(c);
  }
  return platform::IsNumeric(without_dots);
}

std::u16string_view TrimSpaces(std::u16string_view text) {
  const size_t first = text.find_first_not_of(u' ');
  if (first == std::u16string_view::npos) return {};
  const size_t last = text.find_last_not_of(u' ');
  return text.substr(first, last - first + 1);
}

void CheckArgumentCount(std::span<Variant> args, size_t count) {
  if (args.size() != count)
    throw RuntimeError(platform::kErrWrongArgumentCount);
}

}  // namespace

std::u16string CAsyncDnsClient::LookupIPAddress(std::u16string DomainName) {
  return RunLookupIPAddress(std::move(DomainName), nullptr);
}

std::u16string CAsyncDnsClient::RunLookupIPAddress(std::u16string DomainName,
                                                   const Variant* vOwnKey) {
  Lookup lookup;
  lookup.vOwnKey = vOwnKey;
  // The trap: whatever a step raises ends that step and is carried, with
  // its number and description, to the closing step.
  std::optional<RuntimeError> pending;
  try {
    RunLookup(DomainName, lookup);
  } catch (const std::exception&) {
    // Something other than a run-time failure is trapped like one (the
    // internal error, described by its own text), so that no standard
    // exception leaves the lookup unreported.
    pending = platform::CurrentRuntimeError();
  }
  CloseLookup(lookup, std::move(pending));
  return std::move(lookup.sIPAddress);
}

void CAsyncDnsClient::RunLookup(const std::u16string& DomainName,
                                Lookup& lookup) {
  if (DomainName.empty()) {
    RaiseDnsError(kErrNoDomainName, u"No domain name specified.");
    return;
  }
  if (IsAddressLiteral(DomainName)) {
    // Unchanged, spaces and all: the host gets back exactly what it gave.
    lookup.sIPAddress = DomainName;
  } else {
    if (!StartWinsock()) return;
    lookup.bWinsockStarted = true;
    platform::SocketLibrary& library = platform::CurrentSocketLibrary();

    const std::string name = platform::Utf16ToUtf8(TrimSpaces(DomainName));
    // The resolver reads a C string, so a NUL would cut the name short and
    // resolve some other host; an overlong name cannot exist. Both are
    // unknown hosts.
    if (name.find('\0') != std::string::npos || name.size() > kMaxNameBytes) {
      RaiseDnsError(platform::kSockErrHostNotFound,
                    ResolutionErrorText(platform::kSockErrHostNotFound));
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
  }

  // The success report.
  if (NotificationRoute(lookup)) {
    Notify(lookup.sIPAddress, lookup);
  } else {
    RaiseFinished(lookup.sIPAddress);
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
  (void)RunLookupIPAddress(std::move(request.sDomainName), &request.vKey);
}

Variant CAsyncDnsClient::Invoke(std::u16string_view name, InvokeKind kind,
                                std::span<Variant> args) {
  const bool call =
      kind == InvokeKind::kMethod || kind == InvokeKind::kPropertyGet;
  if (call && NamesEqual(name, u"StartLookup")) {
    CheckArgumentCount(args, 1);
    return StartLookup(args[0].ToString());
  }
  if (call && NamesEqual(name, u"LookupIPAddress")) {
    CheckArgumentCount(args, 1);
    return Variant(LookupIPAddress(args[0].ToString()));
  }
  if (call && NamesEqual(name, u"StartKeyedLookup")) {
    CheckArgumentCount(args, 2);
    return StartKeyedLookup(args[0].ToString(), args[1]);
  }
  if ((kind == InvokeKind::kPropertyPut ||
       kind == InvokeKind::kPropertyPutRef) &&
      NamesEqual(name, u"NotificationObject")) {
    CheckArgumentCount(args, 1);
    // Empty and a reference not set both mean none; anything but an object
    // is a type mismatch (ToObject throws 13).
    NotificationObject(args[0].ToObject());
    return {};
  }
  return Object::Invoke(name, kind, args);
}

}  // namespace quenlaris
