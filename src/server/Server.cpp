#include <quenlaris/server/Server.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include <quenlaris/platform/MessageLoop.h>
#include "server/Connection.h"
#include "server/RpcMessage.h"
#include "server/ServeLog.h"
#include "server/TypeLibraryJson.h"
#include "startup/modStartup.h"

namespace quenlaris::server {

namespace {

// How long the server stops accepting after the process ran out of
// descriptors, unless a connection ends first.
constexpr auto kDescriptorBackOff = std::chrono::milliseconds(250);
// Hosts accepted in one round, so that a flood of new hosts cannot starve
// the ones already connected of their first turn.
constexpr int kAcceptsPerRound = 64;

std::string ErrnoText(int error) { return std::strerror(error); }

// A closed standard descriptor would be handed to the next descriptor the
// server opens (its wake pipe, a host's socket) and then read or written as
// if it were the host: each of 0 to 2 that is closed is opened on /dev/null
// first. A closed standard input is thus an input that ends at once.
void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: `fd` itself, since those below it are open.
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// Makes room for a socket at `address`: nothing there, or a socket file left
// by a server that is gone (removed). Returns why not, or "" when there is
// room.
std::string ClearStaleSocket(const sockaddr_un& address) {
  const std::string path = address.sun_path;
  struct stat info;
  if (lstat(address.sun_path, &info) != 0) {
    if (errno == ENOENT) return {};
    return "cannot use " + path + ": " + ErrnoText(errno);
  }
  if (!S_ISSOCK(info.st_mode)) return path + " exists and is not a socket";
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return "socket: " + ErrnoText(errno);
  const bool live = connect(probe, reinterpret_cast<const sockaddr*>(&address),
                            sizeof address) == 0;
  close(probe);
  if (live) return "a server is already listening on " + path;
  if (unlink(address.sun_path) != 0) {
    return "cannot remove the stale socket " + path + ": " + ErrnoText(errno);
  }
  return {};
}

// What the signal handler and the connection threads tell the accepting
// side. The flags carry the news; the byte on the wake pipe only wakes the
// loop. A pipe rather than a posted task: writing to it is all a signal
// handler may do, and a byte left unread after the server has gone runs
// nothing.
std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_stop_signal{false};

void Wake(char what) {
  const int fd = g_wake_fd.load();
  if (fd >= 0) (void)!write(fd, &what, 1);
}

extern "C" void OnStopSignal(int /*signal*/) {
  const int saved = errno;
  g_stop_signal.store(true);
  Wake('s');
  errno = saved;
}

// SIGTERM and SIGINT end the server as a shutdown does. Once only: a second
// one ends the process at once, as without a handler.
class StopSignals {
 public:
  StopSignals() {
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_RESTART);
    sigaction(SIGTERM, &action, &old_term_);
    sigaction(SIGINT, &action, &old_int_);
  }
  ~StopSignals() {
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGINT, &old_int_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction old_term_ = {};
  struct sigaction old_int_ = {};
};

// The accepting side's wake pipe, known to the signal handler while it lives.
class WakePipe {
 public:
  WakePipe() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    g_wake_fd.store(fds_[1]);
  }
  ~WakePipe() {
    if (fds_[0] < 0) return;
    g_wake_fd.store(-1);
    close(fds_[0]);
    close(fds_[1]);
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  [[nodiscard]] bool ok() const { return fds_[0] >= 0; }
  [[nodiscard]] int read_end() const { return fds_[0]; }

 private:
  int fds_[2];
};

// One line, then the host is closed. Never waits: a host that reads nothing
// cannot hold up the accept loop.
void RefuseBusy(int client, const std::string& reason) {
  OrderedJson error;
  error["code"] = kServerBusy;
  error["message"] = "Server busy: " + reason;
  OrderedJson message;
  message["jsonrpc"] = "2.0";
  message["id"] = nullptr;
  message["error"] = std::move(error);
  std::string text = DumpJson(message);
  text.push_back('\n');
  (void)!send(client, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  close(client);
}

// A connection that has spoken: its own thread, message loop, start queue
// and objects, invisible to other hosts. The accept loop owns the socket and
// closes it once the thread has ended.
struct Worker {
  int fd;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

std::atomic<bool> g_shutdown_requested{false};

Worker StartWorker(int client, const ServeOptions& options) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The stop signals go to the accept loop, never to a connection's threads
  // (they inherit this mask).
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  Worker worker{client, {}, done};
  try {
    worker.thread = std::thread([client, done, verbose = options.verbose] {
      Connection::Options connection_options;
      connection_options.verbose = verbose;
      connection_options.on_shutdown = [] {
        g_shutdown_requested.store(true);
        Wake('x');
      };
      {
        Connection connection(client, client, connection_options);
        connection.Run();
      }
      done->store(true);
      Wake('c');
    });
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return worker;
}

// The accepting side of a Unix socket server, served by the calling
// thread's message loop: the listener, the wake pipe and every silent host
// are watched descriptors, and the back-off after running out of
// descriptors is a timer. It ends when it no longer listens and no host is
// left, silent or served.
class SocketServer {
 public:
  // Takes the listening socket `listener`, bound at `path`; `wake_fd` is the
  // read end of the wake pipe, which it watches but does not own.
  SocketServer(int listener, std::string path, int wake_fd,
               const ServeOptions& options)
      : loop_(platform::MessageLoop::Current()),
        listener_(listener),
        path_(std::move(path)),
        wake_fd_(wake_fd),
        options_(options) {}
  ~SocketServer() {
    StopAccepting();
    EndConnections();
    for (Worker& w : workers_) {
      w.thread.join();
      close(w.fd);
    }
    if (wake_watch_ != 0) loop_.Unwatch(wake_watch_);
  }
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Serves until there is nothing left to serve, or until the loop is told
  // to quit (then the destructor ends what is left).
  // Re-entrant: runs the thread's loop.
  void Run() {
    wake_watch_ = loop_.WatchReadable(wake_fd_, [this] { OnWake(); });
    Listen();
    loop_.RunUntil(
        [this] { return !accepting_ && silent_.empty() && workers_.empty(); });
  }

 private:
  void Listen() {
    if (accepting_ && listener_watch_ == 0) {
      listener_watch_ =
          loop_.WatchReadable(listener_, [this] { OnListenerReadable(); });
    }
  }

  void Unlisten() {
    if (listener_watch_ != 0) loop_.Unwatch(listener_watch_);
    listener_watch_ = 0;
  }

  // Accepting again at once after running out of descriptors would fail
  // again at once: new hosts wait in the backlog until a connection ends or
  // a while passes.
  void BackOff() {
    Unlisten();
    if (backoff_timer_ != 0) return;
    backoff_timer_ =
        loop_.SetTimer(static_cast<uint32_t>(kDescriptorBackOff.count()),
                       [this](uint32_t) { Resume(); });
  }

  void Resume() {
    if (backoff_timer_ != 0) loop_.KillTimer(backoff_timer_);
    backoff_timer_ = 0;
    Listen();
  }

  void StopAccepting() {
    if (!accepting_) return;
    accepting_ = false;
    Unlisten();
    if (backoff_timer_ != 0) loop_.KillTimer(backoff_timer_);
    backoff_timer_ = 0;
    close(listener_);
    listener_ = -1;
    unlink(path_.c_str());
  }

  // Every connection ends as at the end of its input: its queued work is
  // finished and reported, then it closes.
  void EndConnections() {
    for (Worker& w : workers_) {
      if (!w.done->load()) shutdown(w.fd, SHUT_RD);
    }
    for (const auto& [fd, watch] : silent_) {
      loop_.Unwatch(watch);
      close(fd);
    }
    silent_.clear();
  }

  // Acts on what a host or a signal asked for; true once the connections
  // are ending, when nothing new is to be started.
  bool TakeRequests() {
    if (g_shutdown_requested.load()) StopAccepting();
    if (g_stop_signal.load() && !ending_connections_) {
      Log(options_.verbose, "stopping on a signal");
      StopAccepting();
      ending_connections_ = true;
      EndConnections();
    }
    return ending_connections_;
  }

  void OnWake() {
    char bytes[256];
    bool woken = false;
    while (read(wake_fd_, bytes, sizeof bytes) > 0) woken = true;
    // A connection ended, so a descriptor is free again (or the server is
    // stopping, and then it listens no more).
    if (woken) Resume();
    workers_.remove_if([](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      close(w.fd);
      return true;
    });
    TakeRequests();
  }

  void OnListenerReadable() {
    if (TakeRequests() || !accepting_) return;
    for (int i = 0; i < kAcceptsPerRound; ++i) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
            errno == ENOMEM) {
          if (!told_exhausted_) {
            Say("out of descriptors or memory (" + ErrnoText(errno) +
                "); new hosts wait until a connection ends");
            told_exhausted_ = true;
          }
          BackOff();
        }
        return;  // none left, or the host gave up before it was accepted
      }
      if (silent_.size() + workers_.size() >= options_.max_connections) {
        RefuseBusy(client, std::to_string(options_.max_connections) +
                               " connections are open, the most this server "
                               "accepts");
        Log(options_.verbose, "a host was refused: the server is full");
        continue;
      }
      silent_[client] = loop_.WatchReadable(
          client, [this, client] { OnSilentReadable(client); });
    }
  }

  // A silent host spoke or went away: the first byte gets it a thread.
  void OnSilentReadable(int fd) {
    if (TakeRequests()) return;  // closed with the other silent hosts
    char byte;
    const ssize_t peeked = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EINTR)) return;
    const auto it = silent_.find(fd);
    if (it != silent_.end()) {
      loop_.Unwatch(it->second);
      silent_.erase(it);
    }
    if (peeked <= 0) {
      close(fd);  // gone without a word
      return;
    }
    try {
      workers_.push_back(StartWorker(fd, options_));
    } catch (const std::system_error& error) {
      Log(options_.verbose,
          std::string("cannot start a connection: ") + error.what());
      RefuseBusy(fd, "cannot start a thread for the connection");
    }
  }

  platform::MessageLoop& loop_;
  int listener_;
  std::string path_;
  int wake_fd_;
  const ServeOptions& options_;
  bool accepting_ = true;
  bool ending_connections_ = false;
  bool told_exhausted_ = false;
  uint32_t wake_watch_ = 0;
  uint32_t listener_watch_ = 0;
  uint32_t backoff_timer_ = 0;
  // Hosts accepted that have not sent a byte yet, with their watches: a
  // descriptor each, no thread, so idle hosts cost next to nothing.
  std::map<int, uint32_t> silent_;
  std::list<Worker> workers_;
};

}  // namespace

int ServeStdio(const ServeOptions& options) {
  OpenClosedStandardDescriptors();
  modStartup::Main();
  Connection::Options connection_options;
  connection_options.verbose = options.verbose;
  Connection connection(STDIN_FILENO, STDOUT_FILENO, connection_options);
  connection.Run();
  return 0;
}

int ServeUnix(const std::string& path, const ServeOptions& options) {
  OpenClosedStandardDescriptors();
  modStartup::Main();
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    Say("the socket path is empty or longer than " +
        std::to_string(sizeof address.sun_path - 1) + " bytes: " + path);
    return 1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  g_shutdown_requested.store(false);
  g_stop_signal.store(false);
  // Ready for the stop signals before the socket file exists, so that no
  // signal can leave it behind.
  WakePipe wake;
  if (!wake.ok()) {
    Say("pipe: " + ErrnoText(errno));
    return 1;
  }
  StopSignals signals;
  if (const std::string reason = ClearStaleSocket(address); !reason.empty()) {
    Say(reason);
    return 1;
  }
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) {
    Say("socket: " + ErrnoText(errno));
    return 1;
  }
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address),
           sizeof address) != 0) {
    Say("cannot listen on " + path + ": " + ErrnoText(errno));
    close(listener);
    return 1;
  }
  if (listen(listener, SOMAXCONN) != 0) {
    Say("cannot listen on " + path + ": " + ErrnoText(errno));
    close(listener);
    unlink(path.c_str());
    return 1;
  }
  Log(options.verbose, "listening on " + path + ", at most " +
                           std::to_string(options.max_connections) +
                           " connections");

  SocketServer server(listener, path, wake.read_end(), options);
  server.Run();
  return 0;
}

std::string DescribeTypeLibraryJson() { return DescribeTypeLibraryText(); }

}  // namespace quenlaris::server
