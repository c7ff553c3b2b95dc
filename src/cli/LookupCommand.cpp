// lookup: one CAsyncDnsClient per name, its events and its notification
// calls printed as they arrive. Main thread.
#include "cli/LookupCommand.h"

#include <memory>

#include "cli/JsonLine.h"
#include "cli/Output.h"
#include "dns/CAsyncDnsClient.h"
#include "dns/DnsEvents.h"
#include "platform/CodePage.h"
#include "platform/MessageLoop.h"
#include "platform/Object.h"
#include "platform/RuntimeError.h"
#include "platform/Variant.h"
#include "startup/MStartAsync.h"

namespace quenlaris::cli {
namespace {

using platform::InvokeKind;
using platform::Variant;

// What one name's lookup has reported so far.
struct NameState {
  std::u16string name;
  bool resolved = false;
  bool failed = false;
};

// Each event is flushed as it comes: lookups can take seconds.
void Print(std::FILE* out, const std::string& line) {
  if (WriteOutput(out, line)) FlushOutput(out);
}

// The event sink of one client: prints Finished and DnsError.
class LookupEvents : public platform::Object {
 public:
  std::u16string_view ClassName() const override { return u"LookupEvents"; }
  Variant Invoke(std::u16string_view name, InvokeKind kind,
                 std::span<Variant> args) override {
    if (platform::NamesEqual(name, u"Finished") &&
        args.size() == DnsEvents::Finished::kCount) {
      std::u16string address = args[DnsEvents::Finished::sIPAddress].ToString();
      if (address.empty()) {
        state_->failed = true;
      } else {
        state_->resolved = true;
      }
      Print(out_, JsonLine()
                      .Add("name", state_->name)
                      .Add("event", u"Finished")
                      .Add("sIPAddress", address)
                      .Line());
      return {};
    }
    if (platform::NamesEqual(name, u"DnsError") &&
        args.size() == DnsEvents::DnsError::kCount) {
      state_->failed = true;
      Print(out_, JsonLine()
                      .Add("name", state_->name)
                      .Add("event", u"DnsError")
                      .Add("ErrorNumber",
                           args[DnsEvents::DnsError::ErrorNumber].ToLong())
                      .Add("ErrorString",
                           args[DnsEvents::DnsError::ErrorString].ToString())
                      .Line());
      return {};
    }
    return Object::Invoke(name, kind, args);
  }

 protected:
  template <class T, class... Args>
  friend platform::Ref<T> platform::MakeRef(Args&&... args);
  LookupEvents(std::shared_ptr<NameState> state, std::FILE* out)
      : state_(std::move(state)), out_(out) {}
  ~LookupEvents() override = default;

 private:
  std::shared_ptr<NameState> state_;
  std::FILE* out_;
};

// The notification object of keyed lookups: prints each Finished call. A
// lookup on this route ends with a call carrying an empty address, so only
// a non-empty address counts as the name resolving.
class LookupNotify : public platform::Object {
 public:
  std::u16string_view ClassName() const override { return u"LookupNotify"; }
  Variant Invoke(std::u16string_view name, InvokeKind kind,
                 std::span<Variant> args) override {
    if (!platform::NamesEqual(name, u"Finished")) {
      return Object::Invoke(name, kind, args);
    }
    if (args.size() != 2)
      throw platform::RuntimeError(platform::kErrWrongArgumentCount);
    std::u16string address = args[0].ToString();
    if (!address.empty()) state_->resolved = true;
    Print(out_, JsonLine()
                    .Add("name", state_->name)
                    .Add("event", u"Notify")
                    .Add("sIPAddress", address)
                    .AddValue("Key", args[1])
                    .Line());
    return {};
  }

 protected:
  template <class T, class... Args>
  friend platform::Ref<T> platform::MakeRef(Args&&... args);
  LookupNotify(std::shared_ptr<NameState> state, std::FILE* out)
      : state_(std::move(state)), out_(out) {}
  ~LookupNotify() override = default;

 private:
  std::shared_ptr<NameState> state_;
  std::FILE* out_;
};

void ReportFailure(std::FILE* err, NameState& state,
                   const platform::RuntimeError& e) {
  state.failed = true;
  std::fprintf(err, "error %d: %s\n", e.number(), e.description().c_str());
}

}  // namespace

int RunLookup(const LookupOptions& options, std::FILE* out, std::FILE* err) {
  auto& loop = platform::MessageLoop::Current();
  std::vector<std::shared_ptr<NameState>> states;
  // A deferred lookup that fails past its own reporting comes back through
  // the start queue's handler; it makes the command fail.
  bool start_failed = false;
  auto previous_handler =
      MStartAsync::SetStartFailureHandler([&](const platform::RuntimeError& e) {
        start_failed = true;
        std::fprintf(err, "error %d: %s\n", e.number(),
                     e.description().c_str());
      });
  std::vector<platform::Ref<CAsyncDnsClient>> clients;

  for (const auto& name_utf8 : options.names) {
    auto state = std::make_shared<NameState>();
    state->name = platform::Utf8ToUtf16(name_utf8);
    states.push_back(state);
    auto client = platform::MakeRef<CAsyncDnsClient>();
    client->Events()->Connect(platform::MakeRef<LookupEvents>(state, out));
    clients.push_back(client);
    // Re-entrant: a synchronous lookup reports to the sinks inside the call.
    try {
      if (options.key) {
        client->PutPropertyRef(
            u"NotificationObject",
            Variant(platform::MakeRef<LookupNotify>(state, out)));
        std::vector<Variant> args{Variant(state->name),
                                  Variant(platform::Utf8ToUtf16(*options.key))};
        client->CallMethod(u"StartKeyedLookup", args);
      } else if (options.deferred) {
        std::vector<Variant> args{Variant(state->name)};
        client->CallMethod(u"StartLookup", args);
      } else {
        std::vector<Variant> args{Variant(state->name)};
        client->CallMethod(u"LookupIPAddress", args);
      }
    } catch (const platform::RuntimeError& e) {
      ReportFailure(err, *state, e);
    }
  }

  // Re-entrant: deferred lookups run from the start queue's tick, in the
  // order queued, and report to the sinks.
  loop.RunUntilIdle();
  MStartAsync::SetStartFailureHandler(std::move(previous_handler));

  bool all_resolved = !start_failed;
  for (const auto& state : states) {
    if (!state->resolved || state->failed) all_resolved = false;
  }
  return all_resolved ? 0 : 1;
}

}  // namespace quenlaris::cli
