#include <quenlaris/server/Server.h>

#include <fcntl.h>
#include <poll.h>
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
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "server/Connection.h"
#include "server/RpcMessage.h"
#include "server/ServeLog.h"
#include "server/TypeLibraryJson.h"
#include "startup/modStartup.h"

namespace quenlaris::server {

namespace {

using Clock = std::chrono::steady_clock;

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

// What the signal handler and the connection threads tell the accept loop.
// The flags carry the news; the byte on the wake pipe only wakes the loop.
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

// The accept loop's wake pipe, known to the signal handler while it lives.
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

  // Hosts accepted that have not sent a byte yet: a descriptor each, no
  // thread, so idle hosts cost next to nothing.
  std::vector<int> silent;
  std::list<Worker> workers;
  bool accepting = true;
  bool ending_connections = false;
  bool paused = false;
  Clock::time_point resume_at;
  bool told_exhausted = false;
  std::vector<pollfd> fds;

  const auto stop_accepting = [&] {
    if (!accepting) return;
    accepting = false;
    close(listener);
    listener = -1;
    unlink(path.c_str());
  };
  // Every connection ends as at the end of its input: its queued work is
  // finished and reported, then it closes.
  const auto end_connections = [&] {
    for (Worker& w : workers) {
      if (!w.done->load()) shutdown(w.fd, SHUT_RD);
    }
    for (int fd : silent) close(fd);
    silent.clear();
  };

  while (accepting || !silent.empty() || !workers.empty()) {
    fds.clear();
    fds.push_back({wake.read_end(), POLLIN, 0});
    const bool listening = accepting && !paused;
    if (listening) fds.push_back({listener, POLLIN, 0});
    const size_t first_silent = fds.size();
    for (int fd : silent) fds.push_back({fd, POLLIN, 0});
    int timeout = -1;
    if (accepting && paused) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          resume_at - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(1, left.count() + 1));
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      Say("poll: " + ErrnoText(errno));
      break;
    }
    if (paused && Clock::now() >= resume_at) paused = false;
    if (fds[0].revents & POLLIN) {
      char bytes[256];
      while (read(wake.read_end(), bytes, sizeof bytes) > 0) {
        // A connection ended: a descriptor is free again.
        paused = false;
      }
    }
    workers.remove_if([](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      close(w.fd);
      return true;
    });

    if (!ending_connections && !g_stop_signal.load()) {
      std::vector<int> still_silent;
      for (size_t i = 0; i < silent.size(); ++i) {
        const int fd = silent[i];
        if (fds[first_silent + i].revents == 0) {
          still_silent.push_back(fd);
          continue;
        }
        char byte;
        const ssize_t peeked = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked < 0 && (errno == EAGAIN || errno == EINTR)) {
          still_silent.push_back(fd);
        } else if (peeked <= 0) {
          close(fd);  // gone without a word
        } else {
          try {
            workers.push_back(StartWorker(fd, options));
          } catch (const std::system_error& error) {
            Log(options.verbose,
                std::string("cannot start a connection: ") + error.what());
            RefuseBusy(fd, "cannot start a thread for the connection");
          }
        }
      }
      silent.swap(still_silent);
    }

    if (listening && !g_stop_signal.load() && !g_shutdown_requested.load() &&
        (fds[1].revents & POLLIN)) {
      for (int i = 0; i < kAcceptsPerRound; ++i) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
              errno == ENOMEM) {
            // Accepting again at once would fail again at once: new hosts
            // wait in the backlog until a connection ends or a while passes.
            if (!told_exhausted) {
              Say("out of descriptors or memory (" + ErrnoText(errno) +
                  "); new hosts wait until a connection ends");
              told_exhausted = true;
            }
            paused = true;
            resume_at = Clock::now() + kDescriptorBackOff;
          }
          break;  // none left, or the host gave up before it was accepted
        }
        if (silent.size() + workers.size() >= options.max_connections) {
          RefuseBusy(client, std::to_string(options.max_connections) +
                                 " connections are open, the most this server "
                                 "accepts");
          Log(options.verbose, "a host was refused: the server is full");
          continue;
        }
        silent.push_back(client);
      }
    }

    if (g_shutdown_requested.load()) stop_accepting();
    if (g_stop_signal.load() && !ending_connections) {
      Log(options.verbose, "stopping on a signal");
      stop_accepting();
      ending_connections = true;
      end_connections();
    }
  }

  // Only a failing poll leaves the loop with hosts still connected.
  stop_accepting();
  end_connections();
  for (Worker& w : workers) {
    w.thread.join();
    close(w.fd);
  }
  return 0;
}

std::string DescribeTypeLibraryJson() { return DescribeTypeLibraryText(); }

}  // namespace quenlaris::server
