#include <quenlaris/dns/Resolver.h>

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <climits>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/MessageLoop.h>
#include <quenlaris/platform/RuntimeError.h>
#include "dns/AresLibrary.h"
#include "dns/HostName.h"
#include "platform/SocketLibrary.h"

namespace quenlaris::dns {

namespace {

using Clock = std::chrono::steady_clock;
using platform::MessageLoop;

// Positive answers are kept for their TTL, but no longer than this: a host
// that moves is found again within the hour whatever its records claim.
constexpr std::chrono::seconds kMaxPositiveTtl{3600};
// "No such name" and "no address" are kept this long: long enough to spare
// the server a crawler's burst of links to a dead host, short enough that a
// name registered meanwhile is soon found.
constexpr std::chrono::seconds kNegativeTtl{30};

// A query's timeout is noticed at most this late (see ArmTimer).
constexpr int64_t kTimerSlackMs = 5;

// Threads keep at most this many resolvers with distinct settings per
// thread; one not in use is dropped first.
constexpr size_t kMaxThreadResolvers = 16;

LookupResult Failure(LookupOutcome outcome, int32_t number) {
  LookupResult result;
  result.outcome = outcome;
  result.error_number = number;
  result.error_text = platform::Utf16ToUtf8(ResolutionErrorText(number));
  return result;
}

// The one table from the resolver library's status to the outcome and to
// the socket library's number, whose text then follows from the number as
// for the system resolver. The choices follow what the C library's resolver
// reports for the same answer, so both resolvers give the same number:
// no answer and server failures are "try again" (a crawler retries them),
// a name that does not exist is "host not found" (a crawler drops it).
LookupResult FromAresStatus(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
      return Failure(LookupOutcome::kNotFound, platform::kSockErrHostNotFound);
    case ARES_ENODATA:
      return Failure(LookupOutcome::kNoData, platform::kSockErrNoData);
    case ARES_ETIMEOUT:
      return Failure(LookupOutcome::kTimeout, platform::kSockErrTryAgain);
    // The library ends a query that every server answered with SERVFAIL,
    // REFUSED or NOTIMP (or refused at the port) as "connection refused".
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ENOTIMP:
      return Failure(LookupOutcome::kServerFailure, platform::kSockErrTryAgain);
    case ARES_EBADNAME:
      return Failure(LookupOutcome::kBadName, platform::kSockErrHostNotFound);
    default:  // FORMERR, a bad answer, no memory, an unreadable file...
      return Failure(LookupOutcome::kOther, platform::kSockErrNoRecovery);
  }
}

// The outcome of a failure the system resolver reports with `number`.
LookupResult FromSocketError(int32_t number) {
  LookupResult result;
  switch (number) {
    case platform::kSockErrHostNotFound:
      result = Failure(LookupOutcome::kNotFound, number);
      break;
    case platform::kSockErrNoData:
      result = Failure(LookupOutcome::kNoData, number);
      break;
    case platform::kSockErrTryAgain:
      // The C library does not tell a silent server from a failing one.
      result = Failure(LookupOutcome::kServerFailure, number);
      break;
    default:
      result = Failure(LookupOutcome::kOther, number);
  }
  return result;
}

bool IsNegative(LookupOutcome outcome) {
  return outcome == LookupOutcome::kNotFound ||
         outcome == LookupOutcome::kNoData;
}

// The answer of a successful query: its first IPv4 address and how long it
// may be kept (the smallest TTL of its addresses and aliases).
LookupResult FromAddrInfo(const ares_addrinfo* info,
                          std::chrono::seconds& ttl) {
  const ares_addrinfo_node* first = nullptr;
  int min_ttl = INT_MAX;
  for (const ares_addrinfo_node* node = info ? info->nodes : nullptr; node;
       node = node->ai_next) {
    if (node->ai_family != AF_INET || node->ai_addr == nullptr) continue;
    if (first == nullptr) first = node;
    min_ttl = std::min(min_ttl, node->ai_ttl);
  }
  if (first == nullptr) {
    ttl = kNegativeTtl;
    return Failure(LookupOutcome::kNoData, platform::kSockErrNoData);
  }
  for (const ares_addrinfo_cname* c = info->cnames; c; c = c->next) {
    min_ttl = std::min(min_ttl, c->ttl);
  }
  ttl = std::chrono::seconds(std::clamp<int64_t>(
      min_ttl, 0, static_cast<int64_t>(kMaxPositiveTtl.count())));
  std::array<char, INET_ADDRSTRLEN> text{};
  const auto* in = reinterpret_cast<const sockaddr_in*>(first->ai_addr);
  LookupResult result;
  if (inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size()) == nullptr) {
    ttl = std::chrono::seconds(0);
    return Failure(LookupOutcome::kOther, kErrNullValue);
  }
  result.outcome = LookupOutcome::kAddress;
  result.address = text.data();
  return result;
}

// A server as "ADDR", "ADDR:PORT" or "[ADDR]:PORT"; empty when it is none.
// Gives the form the resolver library reads: it refuses an IPv6 address
// without a port ("::1" and "[::1]" alike), so that one gets port 53.
std::string ParseServer(std::string_view server) {
  auto is_v4 = [](const std::string& a) {
    in_addr out{};
    return inet_pton(AF_INET, a.c_str(), &out) == 1;
  };
  auto is_v6 = [](const std::string& a) {
    in6_addr out{};
    return inet_pton(AF_INET6, a.c_str(), &out) == 1;
  };
  auto valid_port = [](std::string_view p) {
    if (p.empty() || p.size() > 5) return false;
    uint32_t value = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value >= 1 && value <= 65535;
  };
  if (!server.empty() && server.front() == '[') {
    const size_t close = server.find(']');
    if (close == std::string_view::npos) return {};
    const std::string address(server.substr(1, close - 1));
    std::string_view rest = server.substr(close + 1);
    if (!is_v6(address)) return {};
    if (rest.empty()) return "[" + address + "]:53";
    if (rest.front() != ':' || !valid_port(rest.substr(1))) return {};
    return std::string(server);
  }
  const size_t colon = server.find(':');
  if (colon != std::string_view::npos &&
      server.find(':', colon + 1) != std::string_view::npos) {
    // Several colons: an IPv6 address without a port.
    const std::string address(server);
    return is_v6(address) ? "[" + address + "]:53" : std::string();
  }
  const std::string address(server.substr(0, colon));
  if (!is_v4(address)) return {};
  if (colon != std::string_view::npos && !valid_port(server.substr(colon + 1)))
    return {};
  return std::string(server);
}

std::string ServersKey(const ResolverSettings& settings) {
  std::string key;
  for (const std::string& server : settings.servers) {
    if (!key.empty()) key += ',';
    key += ParseServer(server);
  }
  return key;
}

// Starts the resolver library once for the process. Nothing is thrown from
// inside std::call_once: its once runs through the C library, which an
// exception cannot cross in this command (it ends the process instead).
void InitLibrary() {
  const AresLibrary& ares = Ares();  // throws when the library is missing
  static std::mutex mutex;
  static bool started = false;
  const std::lock_guard<std::mutex> lock(mutex);
  if (started) return;
  if (ares.library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) {
    throw platform::RuntimeError(platform::kErrOutOfMemory,
                                 "The resolver library cannot start.");
  }
  started = true;
}

// The answers of every resolver on one thread, the least recently used
// first out. Keyed by the servers asked and the name in lower case.
class AnswerCache {
 public:
  static AnswerCache& ForThread() {
    thread_local AnswerCache cache;
    return cache;
  }

  const LookupResult* Find(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    if (Clock::now() >= it->second->expires) {
      entries_.erase(it->second);
      index_.erase(it);
      return nullptr;
    }
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->result;
  }

  void Store(const std::string& key, const LookupResult& result,
             std::chrono::seconds ttl, size_t limit) {
    if (ttl.count() <= 0 || limit == 0) return;
    auto it = index_.find(key);
    if (it != index_.end()) {
      entries_.erase(it->second);
      index_.erase(it);
    }
    while (entries_.size() >= limit) {
      index_.erase(entries_.back().key);
      entries_.pop_back();
    }
    entries_.push_front({key, result, Clock::now() + ttl});
    index_.emplace(key, entries_.begin());
  }

 private:
  struct Entry {
    std::string key;
    LookupResult result;
    Clock::time_point expires;
  };
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace

std::string_view OutcomeName(LookupOutcome outcome) {
  switch (outcome) {
    case LookupOutcome::kAddress:
      return "address";
    case LookupOutcome::kLiteral:
      return "literal";
    case LookupOutcome::kEmptyName:
      return "empty-name";
    case LookupOutcome::kNotFound:
      return "not-found";
    case LookupOutcome::kNoData:
      return "no-data";
    case LookupOutcome::kBadName:
      return "bad-name";
    case LookupOutcome::kTimeout:
      return "timeout";
    case LookupOutcome::kServerFailure:
      return "server-failure";
    case LookupOutcome::kOther:
      break;
  }
  return "other";
}

class Resolver::Impl {
 public:
  explicit Impl(ResolverSettings s)
      : settings(std::move(s)),
        servers_key(ServersKey(settings)),
        loop(MessageLoop::Current()) {}

  ~Impl() {
    destroying = true;
    alive.reset();
    // Destroying the channels ends their queries (their callbacks see the
    // destruction and do nothing) and closes their sockets.
    if (channel != nullptr) Ares().destroy(channel);
    if (sync_channel != nullptr) Ares().destroy(sync_channel);
    for (const auto& [fd, watch] : sockets) {
      if (watch.read != 0) loop.Unwatch(watch.read);
      if (watch.write != 0) loop.Unwatch(watch.write);
    }
    if (timer != 0) loop.KillTimer(timer);
    for (; in_flight > 0; --in_flight) loop.EndWork();
  }

  struct Waiter {
    Callback callback;
    Clock::time_point started;
  };

  // One name being asked, and everybody waiting for its answer.
  struct Query {
    Impl* impl = nullptr;
    ares_channel on = nullptr;
    std::string key;
    std::string name;
    uint32_t round = 1;
    std::vector<Waiter> waiters;
    // The blocking form's answer lands here instead.
    std::optional<LookupResult>* sync_result = nullptr;
  };

  struct SocketWatch {
    uint32_t read = 0;
    uint32_t write = 0;
  };

  ares_channel MakeChannel(bool on_loop) {
    InitLibrary();
    ares_options options{};
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    options.timeout = static_cast<int>(settings.timeout_ms);
    // One try per server: the rounds are ours, so that each waits the
    // timeout set (the library doubles it on each of its own rounds).
    options.tries = 1;
    // Names come from URLs and are meant as written: the search domains
    // of resolv.conf would turn one failed name into several queries.
    options.flags = ARES_FLAG_NOSEARCH;
    mask |= ARES_OPT_FLAGS;
    if (on_loop) {
      mask |= ARES_OPT_SOCK_STATE_CB;
      options.sock_state_cb = &Impl::OnSocketState;
      options.sock_state_cb_data = this;
    }
    if (!settings.servers.empty()) mask |= ARES_OPT_NOROTATE;
    ares_channel made = nullptr;
    int status = Ares().init_options(&made, &options, mask);
    if (status == ARES_SUCCESS && !settings.servers.empty()) {
      status = Ares().set_servers_ports_csv(made, servers_key.c_str());
    }
    if (status != ARES_SUCCESS) {
      if (made != nullptr) Ares().destroy(made);
      throw platform::RuntimeError(
          platform::kErrInvalidArgument,
          std::string("The resolver cannot start: ") + Ares().strerror(status));
    }
    return made;
  }

  static void OnSocketState(void* data, ares_socket_t fd, int readable,
                            int writable) {
    auto* self = static_cast<Impl*>(data);
    MessageLoop& loop = self->loop;
    SocketWatch& watch = self->sockets[fd];
    if (readable && watch.read == 0) {
      watch.read = loop.WatchReadable(fd, [self, fd] {
        Ares().process_fd(self->channel, fd, ARES_SOCKET_BAD);
        self->AfterProcess();
      });
    } else if (!readable && watch.read != 0) {
      loop.Unwatch(watch.read);
      watch.read = 0;
    }
    if (writable && watch.write == 0) {
      watch.write = loop.WatchWritable(fd, [self, fd] {
        Ares().process_fd(self->channel, ARES_SOCKET_BAD, fd);
        self->AfterProcess();
      });
    } else if (!writable && watch.write != 0) {
      loop.Unwatch(watch.write);
      watch.write = 0;
    }
    if (watch.read == 0 && watch.write == 0) self->sockets.erase(fd);
  }

  // Arms the timer for the library's next timeout unless one is armed.
  // Every query of a channel waits the same time, so one sent later is due
  // later: a timer armed for an earlier query is never late for it, and an
  // answer only removes a deadline (a timer that fires early finds nothing
  // due and re-arms). Asking the library for its next timeout walks every
  // query out, so it is done only when the timer fires or none is armed,
  // and no sooner than kTimerSlack after the last look: however many
  // queries are out, the timer costs a bounded number of walks per second.
  void ArmTimer() {
    if (timer != 0) return;
    timeval next{};
    if (Ares().timeout(channel, nullptr, &next) == nullptr) return;
    const int64_t ms =
        static_cast<int64_t>(next.tv_sec) * 1000 + (next.tv_usec + 999) / 1000;
    timer = loop.SetTimer(
        static_cast<uint32_t>(
            std::clamp<int64_t>(ms, kTimerSlackMs, INT32_MAX)),
        [this](uint32_t) {
          loop.KillTimer(timer);
          timer = 0;
          Ares().process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
          AfterProcess();
        });
  }

  void AfterProcess() {
    if (queries.empty()) {
      // Nothing is out: a timer left for an answered query would only keep
      // the loop from going idle until it fired.
      if (timer != 0) loop.KillTimer(timer);
      timer = 0;
    } else {
      ArmTimer();
    }
    Deliver();
  }

  void Send(Query* query) {
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_INET;
    // In the server's order: the first address is the one the server put
    // first, as the C library's host lookup gives it.
    hints.ai_flags = ARES_AI_NOSORT;
    Ares().getaddrinfo(query->on, query->name.c_str(), nullptr, &hints,
                       &Impl::OnAnswer, query);
  }

  static void OnAnswer(void* arg, int status, int /*timeouts*/,
                       ares_addrinfo* info) {
    auto* query = static_cast<Query*>(arg);
    Impl* self = query->impl;
    if (self->destroying || status == ARES_EDESTRUCTION) {
      if (info != nullptr) Ares().freeaddrinfo(info);
      return;
    }
    // No answer at all: another round over the servers, while tries last.
    // A server that answered with a failure has been passed for the next
    // already, and asking it again at once would only fail again.
    if (status == ARES_ETIMEOUT && query->round < self->settings.tries) {
      ++query->round;
      self->Send(query);
      return;
    }
    std::chrono::seconds ttl{0};
    LookupResult result;
    if (status == ARES_SUCCESS) {
      result = FromAddrInfo(info, ttl);
    } else {
      result = FromAresStatus(status);
      if (IsNegative(result.outcome)) ttl = kNegativeTtl;
    }
    if (info != nullptr) Ares().freeaddrinfo(info);
    if (self->settings.cache) {
      AnswerCache::ForThread().Store(query->key, result, ttl,
                                     self->settings.cache_size);
    }
    if (query->sync_result != nullptr) {
      *query->sync_result = std::move(result);
      return;
    }
    self->Finish(query->key, result);
  }

  // Hands `result` to everybody waiting for `key`, on the next delivery.
  void Finish(const std::string& key, const LookupResult& result) {
    auto it = queries.find(key);
    if (it == queries.end()) return;
    std::unique_ptr<Query> query = std::move(it->second);
    queries.erase(it);
    for (Waiter& waiter : query->waiters) {
      ready.push_back({std::move(waiter), result});
    }
  }

  // Runs the callbacks of the lookups that have ended, oldest first. A
  // callback may run the loop itself (waiting for a host's answer): the
  // lookups that end meanwhile are delivered inside it, as a nested turn of
  // the loop runs any other work, so a host that waits for one lookup's
  // report inside another's is not stuck.
  void Deliver() {
    while (!ready.empty()) {
      auto [waiter, result] = std::move(ready.front());
      ready.pop_front();
      --in_flight;
      loop.EndWork();
      result.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
          Clock::now() - waiter.started);
      // Re-entrant: the callback is the caller's code.
      waiter.callback(result);
    }
  }

  // Delivers from a later turn of the loop what ended inside a call.
  void DeliverLater() {
    if (delivery_posted) return;
    delivery_posted = true;
    std::weak_ptr<bool> token = alive;
    loop.Post([this, token] {
      if (token.expired()) return;
      delivery_posted = false;
      Deliver();
    });
  }

  // A result that needs no query: empty name, literal, unaskable name, a
  // cached answer. Empty `name` when the name must be looked up.
  std::optional<LookupResult> Immediate(std::string_view raw,
                                        std::string& name) const {
    if (raw.empty()) {
      LookupResult result;
      result.outcome = LookupOutcome::kEmptyName;
      result.error_number = kErrNoDomainName;
      result.error_text = platform::Utf16ToUtf8(kNoDomainNameText);
      return result;
    }
    const std::u16string wide = platform::Utf8ToUtf16(raw);
    if (IsAddressLiteral(wide)) {
      LookupResult result;
      result.outcome = LookupOutcome::kLiteral;
      result.address = std::string(raw);
      return result;
    }
    name = platform::Utf16ToUtf8(TrimSpaces(wide));
    if (name.empty()) {
      // A name of spaces: what the C library answers for the empty name.
      return Failure(LookupOutcome::kBadName, platform::kSockErrNoRecovery);
    }
    if (IsUnaskableName(name)) {
      return Failure(LookupOutcome::kBadName, platform::kSockErrHostNotFound);
    }
    return std::nullopt;
  }

  std::string CacheKey(const std::string& name) const {
    std::string key = servers_key;
    key += '\n';
    for (char c : name) key += platform::ToLowerAscii(c);
    return key;
  }

  const LookupResult* Cached(const std::string& key) const {
    if (!settings.cache) return nullptr;
    return AnswerCache::ForThread().Find(key);
  }

  LookupResult SystemLookup(const std::string& raw) const {
    std::string name;
    if (std::optional<LookupResult> now = Immediate(raw, name)) return *now;
    platform::SocketLibrary& library = platform::SystemSocketLibrary();
    const int32_t started = library.Startup(platform::kSocketVersion11);
    if (started != 0) return FromSocketError(started);
    std::optional<platform::HostEntry> host = library.GetHostByName(name);
    LookupResult result;
    if (!host) {
      result = FromSocketError(library.LastError());
    } else if (host->addresses.empty() || host->addresses.front().size() < 4) {
      result = Failure(LookupOutcome::kOther, kErrNullValue);
    } else {
      std::array<uint8_t, 4> bytes{};
      for (size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(host->addresses.front()[i]);
      }
      result.outcome = LookupOutcome::kAddress;
      result.address = library.AddressToText(bytes);
    }
    (void)library.Cleanup();
    return result;
  }

  ResolverSettings settings;
  std::string servers_key;
  MessageLoop& loop;
  ares_channel channel = nullptr;
  ares_channel sync_channel = nullptr;
  std::map<int, SocketWatch> sockets;
  uint32_t timer = 0;
  std::unordered_map<std::string, std::unique_ptr<Query>> queries;
  std::deque<std::pair<Waiter, LookupResult>> ready;
  size_t in_flight = 0;
  uint64_t queries_sent = 0;
  bool delivery_posted = false;
  bool destroying = false;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

Resolver::Resolver(ResolverSettings settings) {
  const std::string problem = Validate(settings);
  if (!problem.empty()) {
    throw platform::RuntimeError(platform::kErrInvalidArgument, problem);
  }
  impl_ = std::make_unique<Impl>(std::move(settings));
  if (impl_->settings.kind == ResolverKind::kAres) {
    impl_->channel = impl_->MakeChannel(true);
  }
}

Resolver::~Resolver() = default;

std::shared_ptr<Resolver> Resolver::ForThread(
    const ResolverSettings& settings) {
  // The loop first: thread-local objects end in the reverse order of their
  // making, and the resolvers' ends still remove their watches from it.
  (void)MessageLoop::Current();
  thread_local std::vector<std::shared_ptr<Resolver>> resolvers;
  for (const auto& resolver : resolvers) {
    if (resolver->settings() == settings) return resolver;
  }
  if (resolvers.size() >= kMaxThreadResolvers) {
    auto unused =
        std::find_if(resolvers.begin(), resolvers.end(),
                     [](const auto& r) { return r.use_count() == 1; });
    if (unused != resolvers.end()) resolvers.erase(unused);
  }
  auto made = std::make_shared<Resolver>(settings);
  resolvers.push_back(made);
  return made;
}

std::string Resolver::Validate(const ResolverSettings& settings) {
  if (settings.timeout_ms < kMinTimeoutMs ||
      settings.timeout_ms > kMaxTimeoutMs)
    return "The timeout must be from " + std::to_string(kMinTimeoutMs) +
           " to " + std::to_string(kMaxTimeoutMs) + " ms.";
  if (settings.tries < kMinTries || settings.tries > kMaxTries)
    return "The tries must be from " + std::to_string(kMinTries) + " to " +
           std::to_string(kMaxTries) + ".";
  if (settings.cache_size > kMaxCacheSize)
    return "The cache size must be at most " + std::to_string(kMaxCacheSize) +
           ".";
  for (const std::string& server : settings.servers) {
    if (ParseServer(server).empty())
      return "Not a name server address: \"" + server +
             "\" (ADDR, ADDR:PORT or [ADDR]:PORT).";
  }
  return {};
}

const ResolverSettings& Resolver::settings() const { return impl_->settings; }

void Resolver::Lookup(std::string_view raw, Callback callback) {
  Impl& impl = *impl_;
  Impl::Waiter waiter{std::move(callback), Clock::now()};
  ++impl.in_flight;
  impl.loop.BeginWork();
  if (impl.settings.kind == ResolverKind::kSystem) {
    // The C library blocks: one lookup per task, each on its own turn.
    std::weak_ptr<bool> token = impl.alive;
    impl.loop.Post([&impl, token, name = std::string(raw),
                    waiter = std::move(waiter)]() mutable {
      if (token.expired()) return;
      impl.ready.push_back({std::move(waiter), impl.SystemLookup(name)});
      impl.Deliver();
    });
    return;
  }
  std::string name;
  if (std::optional<LookupResult> now = impl.Immediate(raw, name)) {
    impl.ready.push_back({std::move(waiter), std::move(*now)});
    impl.DeliverLater();
    return;
  }
  std::string key = impl.CacheKey(name);
  if (const LookupResult* cached = impl.Cached(key)) {
    LookupResult result = *cached;
    result.from_cache = true;
    impl.ready.push_back({std::move(waiter), std::move(result)});
    impl.DeliverLater();
    return;
  }
  auto [it, fresh] = impl.queries.try_emplace(key);
  if (!fresh) {
    // Asked already: this request waits for the same answer.
    it->second->waiters.push_back(std::move(waiter));
    return;
  }
  it->second = std::make_unique<Impl::Query>();
  Impl::Query* query = it->second.get();
  query->impl = &impl;
  query->on = impl.channel;
  query->key = std::move(key);
  query->name = std::move(name);
  query->waiters.push_back(std::move(waiter));
  ++impl.queries_sent;
  impl.Send(query);
  // An answer the library knew at once (the hosts file) waits for the
  // loop's next turn like any other: callbacks never run inside Lookup.
  impl.ArmTimer();
  if (!impl.ready.empty()) impl.DeliverLater();
}

LookupResult Resolver::LookupNow(std::string_view raw) {
  Impl& impl = *impl_;
  const auto started = Clock::now();
  auto finish = [&](LookupResult result) {
    result.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        Clock::now() - started);
    return result;
  };
  if (impl.settings.kind == ResolverKind::kSystem) {
    return finish(impl.SystemLookup(std::string(raw)));
  }
  std::string name;
  if (std::optional<LookupResult> now = impl.Immediate(raw, name)) {
    return finish(std::move(*now));
  }
  std::string key = impl.CacheKey(name);
  if (const LookupResult* cached = impl.Cached(key)) {
    LookupResult result = *cached;
    result.from_cache = true;
    return finish(std::move(result));
  }
  // A channel of its own, driven here and nowhere else: waiting runs no
  // other work of the thread, so the caller sees nothing happen meanwhile.
  if (impl.sync_channel == nullptr) impl.sync_channel = impl.MakeChannel(false);
  std::optional<LookupResult> answer;
  Impl::Query query;
  query.impl = &impl;
  query.on = impl.sync_channel;
  query.key = std::move(key);
  query.name = std::move(name);
  query.sync_result = &answer;
  ++impl.queries_sent;
  impl.Send(&query);
  while (!answer) {
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
    const int bits = Ares().getsock(impl.sync_channel, socks.data(),
                                    static_cast<int>(socks.size()));
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0)
        fds.push_back({socks[static_cast<size_t>(i)], events, 0});
    }
    timeval next{};
    int timeout_ms = 1000;
    if (Ares().timeout(impl.sync_channel, nullptr, &next) != nullptr) {
      timeout_ms =
          static_cast<int>(next.tv_sec * 1000 + (next.tv_usec + 999) / 1000);
    }
    const int ready = poll(fds.data(), fds.size(), timeout_ms);
    if (ready <= 0) {
      Ares().process_fd(impl.sync_channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (const pollfd& p : fds) {
      if (answer) break;
      if (p.revents == 0) continue;
      const bool in = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool out = (p.revents & (POLLOUT | POLLERR)) != 0;
      Ares().process_fd(impl.sync_channel, in ? p.fd : ARES_SOCKET_BAD,
                        out ? p.fd : ARES_SOCKET_BAD);
    }
  }
  return finish(std::move(*answer));
}

size_t Resolver::InFlight() const { return impl_->in_flight; }

uint64_t Resolver::QueriesSent() const { return impl_->queries_sent; }

}  // namespace quenlaris::dns
