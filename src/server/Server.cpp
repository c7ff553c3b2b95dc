#include "server/Server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <thread>

#include "host/modStartup.h"
#include "server/Connection.h"
#include "server/JsonText.h"
#include "server/TypeLibraryJson.h"

namespace quenlaris::server {

namespace {

void Log(const ServeOptions& options, const std::string& text) {
  if (options.verbose) std::fprintf(stderr, "quenlaris serve: %s\n", text.c_str());
}

std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// A socket file left by a server that is gone is removed; one that a live
// server still answers on is not.
bool ClearStaleSocket(const sockaddr_un& address) {
  struct stat info;
  if (lstat(address.sun_path, &info) != 0) return errno == ENOENT;
  if (!S_ISSOCK(info.st_mode)) return false;
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool live = connect(probe, reinterpret_cast<const sockaddr*>(&address),
                            sizeof address) == 0;
  close(probe);
  if (live) return false;
  return unlink(address.sun_path) == 0;
}

struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

int ServeStdio(const ServeOptions& options) {
  modStartup::Main();
  Connection::Options connection_options;
  connection_options.verbose = options.verbose;
  Connection connection(STDIN_FILENO, STDOUT_FILENO, connection_options);
  connection.Run();
  return 0;
}

int ServeUnix(const std::string& path, const ServeOptions& options) {
  modStartup::Main();
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    Log(options, "the socket path is empty or too long: " + path);
    return 1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (!ClearStaleSocket(address)) {
    Log(options, "the socket path is in use or cannot be replaced: " + path);
    return 1;
  }
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    Log(options, ErrnoText("socket"));
    return 1;
  }
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    Log(options, ErrnoText("bind"));
    close(listener);
    return 1;
  }
  int wake[2];
  if (pipe(wake) != 0) {
    Log(options, ErrnoText("pipe"));
    close(listener);
    unlink(path.c_str());
    return 1;
  }
  Log(options, "listening on " + path);

  std::list<Worker> workers;
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Log(options, ErrnoText("poll"));
      break;
    }
    if (fds[1].revents & POLLIN) break;  // a host asked for shutdown
    if (!(fds[0].revents & POLLIN)) continue;
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Reap the connections that have ended.
    workers.remove_if([](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    const int wake_write = wake[1];
    workers.push_back({std::thread([client, done, wake_write, verbose = options.verbose] {
                         Connection::Options connection_options;
                         connection_options.verbose = verbose;
                         connection_options.on_shutdown = [wake_write] {
                           (void)!write(wake_write, "x", 1);
                         };
                         {
                           // Its own thread: its own message loop, start
                           // queue and objects, invisible to other hosts.
                           Connection connection(client, client, connection_options);
                           connection.Run();
                         }
                         close(client);
                         done->store(true);
                       }),
                       done});
  }
  // No new hosts; those connected finish their work and end by themselves.
  close(listener);
  unlink(path.c_str());
  for (Worker& w : workers) w.thread.join();
  close(wake[0]);
  close(wake[1]);
  return 0;
}

std::string DescribeTypeLibraryJson() { return DumpJson(DescribeTypeLibraryTree()); }

}  // namespace quenlaris::server
