// lookup: one CAsyncDnsClient per name, its events and its notification
// calls printed as they arrive. Main thread.
#include "cli/LookupCommand.h"

#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <fstream>
#include <memory>

#include <quenlaris/dns/CAsyncDnsClient.h>
#include <quenlaris/dns/DnsEvents.h>
#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/MessageLoop.h>
#include <quenlaris/platform/Object.h>
#include <quenlaris/platform/RuntimeError.h>
#include <quenlaris/platform/Variant.h>
#include <quenlaris/startup/MStartAsync.h>
#include "cli/JsonLine.h"
#include "cli/LookupBatch.h"
#include "cli/Output.h"
#include "cli/Progress.h"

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
    if (platform::EqualsIgnoreAsciiCase(name, u"Finished") &&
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
    if (platform::EqualsIgnoreAsciiCase(name, u"DnsError") &&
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
    if (!platform::EqualsIgnoreAsciiCase(name, u"Finished")) {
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

// Progress on standard error: names done (of how many, when known), the
// lookups per second, the failures, the time elapsed and left.
class LookupProgress final : public ProgressLine {
 public:
  LookupProgress(std::FILE* err, std::optional<uint64_t> total, bool terminal)
      : ProgressLine(err, terminal), total_(total) {}

  void Add(bool ok) {
    ++done_;
    if (!ok) ++failed_;
    Tick();
  }

 private:
  static std::string Duration(double seconds) {
    const auto total = static_cast<int64_t>(std::llround(seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, total / 60,
                  total % 60);
    return text;
  }

  std::string Text(double seconds) const override {
    const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
    std::string names = std::to_string(done_);
    std::string times = "elapsed " + Duration(seconds);
    if (total_ && *total_ > 0) {
      names += "/" + std::to_string(*total_);
      if (rate > 0 && *total_ > done_) {
        times +=
            "  left " + Duration(static_cast<double>(*total_ - done_) / rate);
      }
    }
    char figures[128];
    std::snprintf(figures, sizeof figures,
                  "  %.0f lookups/s  %" PRIu64 " failed  ", rate, failed_);
    return "progress: " + names + " names" + figures + times;
  }

  std::optional<uint64_t> total_;
  uint64_t done_ = 0;
  uint64_t failed_ = 0;
};

// Gives the client the settings that differ from its own defaults, through
// its properties, as a host would set them.
void ApplySettings(CAsyncDnsClient& client,
                   const dns::ResolverSettings& settings) {
  const dns::ResolverSettings defaults;
  if (settings.timeout_ms != defaults.timeout_ms) {
    client.PutProperty(u"Timeout",
                       Variant(static_cast<int32_t>(settings.timeout_ms)));
  }
  if (settings.tries != defaults.tries) {
    client.PutProperty(u"Tries", Variant(static_cast<int32_t>(settings.tries)));
  }
  if (settings.servers != defaults.servers) {
    std::string servers;
    for (const auto& server : settings.servers) {
      if (!servers.empty()) servers += ",";
      servers += server;
    }
    client.PutProperty(u"Servers", Variant(platform::Utf8ToUtf16(servers)));
  }
  if (settings.cache != defaults.cache) {
    client.PutProperty(u"Cache", Variant::FromBool(settings.cache));
  }
  if (settings.cache_size != defaults.cache_size) {
    client.PutProperty(u"CacheSize",
                       Variant(static_cast<int32_t>(settings.cache_size)));
  }
  if (settings.kind != defaults.kind) {
    client.PutProperty(u"Resolver", Variant(u"system"));
  }
}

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
    ApplySettings(*client, options.resolver);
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

namespace quenlaris::cli {

std::optional<uint64_t> CountNames(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  NameReader reader(in, {});
  uint64_t count = 0;
  while (reader.Next()) ++count;
  if (reader.bad()) return std::nullopt;
  return count;
}

int RunLookupBatch(const LookupOptions& options, std::istream* input,
                   std::optional<uint64_t> total, std::FILE* out,
                   std::FILE* err) {
  bool input_failed = false;
  std::optional<LookupProgress> progress;
  if (options.progress) {
    progress.emplace(err, total, ::isatty(::fileno(err)) != 0);
  }
  std::optional<NameReader> reader;
  dns::LookupBatch::Next next;
  if (input != nullptr) {
    reader.emplace(*input, [err, &progress](uint64_t line) {
      if (progress) progress->EndLine();
      std::fprintf(err,
                   "quenlaris lookup: line %" PRIu64
                   " is longer than %zu bytes: not a host name, skipped\n",
                   line, NameReader::kMaxLine);
    });
    next = [&] { return reader->Next(); };
  } else {
    next = [&, i = size_t{0}]() mutable -> std::optional<std::string> {
      if (i == options.names.size()) return std::nullopt;
      return options.names[i++];
    };
  }

  // The resolver reads the system's configuration when it is made; a
  // machine without a usable one fails the run here, with its reason.
  std::optional<dns::Resolver> resolver;
  try {
    resolver.emplace(options.resolver);
  } catch (const platform::RuntimeError& e) {
    std::fprintf(err, "quenlaris lookup: error %d: %s\n", e.number(),
                 e.description().c_str());
    return 1;
  }

  // Lines are written to the buffer as they come and flushed at the end
  // or when they have waited a moment, so a long run costs no system call
  // per name and a slow name does not hold the lines before it back.
  auto& loop = platform::MessageLoop::Current();
  bool unflushed = false;
  const uint32_t flush_timer = loop.SetTimer(100, [&](uint32_t) {
    if (unflushed) FlushOutput(out);
    unflushed = false;
  });

  bool all_ok = true;
  dns::LookupBatchSettings settings;
  settings.concurrency = options.concurrency;
  settings.completion_order = options.completion_order;
  dns::LookupBatch batch(
      settings,
      [&resolver](std::string_view name, dns::Resolver::Callback callback) {
        resolver->Lookup(name, std::move(callback));
      },
      next,
      [&](uint64_t, std::string_view name, const dns::LookupResult& result) {
        const bool ok = result.ok();
        if (!ok) all_ok = false;
        WriteOutput(out, LookupLine(name, result));
        unflushed = true;
        if (progress) progress->Add(ok);
      },
      [] { return OutputFailed(); });
  batch.Run();
  if (flush_timer != 0) loop.KillTimer(flush_timer);
  FlushOutput(out);
  if (progress) progress->Finish();

  if (reader) {
    if (reader->bad()) {
      if (progress) progress->EndLine();
      std::fprintf(err,
                   "quenlaris lookup: the names could not be read to their "
                   "end: %" PRIu64 " looked up\n",
                   batch.started());
      input_failed = true;
    }
    if (reader->too_long() > 0) input_failed = true;
  }
  return all_ok && !input_failed ? 0 : 1;
}

}  // namespace quenlaris::cli
