/*
 * Tests the server connection the way a host sees it, over a Unix socket pair. The test writes
 * request lines to one end while a Connection runs on a thread of its own against the other end,
 * which serves as both its input and its output. Start must come before Send or Receive. TearDown
 * closes the host's end first and only then waits for the thread, so Run can see its input end
 * before the wait. The cases cover an overlong line, a host that goes away while the component
 * waits on it, and an output that cannot be written.
 */
#include "server/Connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quenlaris::server {
namespace {

// A host on one end of a socket pair; the connection serves the other end
// on its own thread, which owns its objects.
class ConnectionTest : public ::testing::Test {
 protected:
  void Start(Connection::Options options = {}) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    host_ = fds[0];
    component_ = fds[1];
    finished_ = std::async(std::launch::async, [this, options] {
      Connection connection(component_, component_, options);
      connection.Run();
    });
  }
  // Order matters: Run returns only once its input ends or a write fails, so waiting before
  // closing the host end would spend the full 20 s.
  void TearDown() override {
    if (host_ >= 0) close(host_);
    if (finished_.valid()) {
      EXPECT_EQ(finished_.wait_for(std::chrono::seconds(20)),
                std::future_status::ready);
    }
    if (component_ >= 0) close(component_);
  }

  void Send(const std::string& line) {
    ASSERT_EQ(write(host_, line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
  }
  // The next line from the component; "" when it ended or after 20 s.
  std::string Receive() {
    // Reads one byte at a time so nothing past the newline is taken, which lets Receive keep no
    // buffer between calls.
    std::string line;
    char c;
    for (;;) {
      pollfd fd = {host_, POLLIN, 0};
      if (poll(&fd, 1, 20000) != 1 || read(host_, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  // True only when Run returned within 20 s.
  bool Ends() {
    return finished_.wait_for(std::chrono::seconds(20)) ==
           std::future_status::ready;
  }

  int host_ = -1;
  int component_ = -1;
  std::future<void> finished_;
};

TEST_F(ConnectionTest, LongLineIsSkippedAndAnswered) {
  Connection::Options options;
  // The describe line below is 56 bytes, more than 48, so it is skipped unread and answered with
  // id null. The 40-byte "nope" line after it fits and is served.
  options.max_message_bytes = 48;
  Start(options);
  Send(R"({"jsonrpc":"2.0","id":1,"method":"describe","params":{}})"
       "\n");
  EXPECT_EQ(Receive(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":)"
            R"("Invalid Request: message longer than 48 bytes"}})");
  Send(R"({"jsonrpc":"2.0","id":2,"method":"nope"})"
       "\n");
  EXPECT_EQ(Receive(),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":)"
            R"("Method not found: nope"}})");
}

TEST_F(ConnectionTest, HostThatGoesAwayEndsAWaitForItsAnswer) {
  Start();
  Send(
      R"({"jsonrpc":"2.0","id":1,"method":"create","params":{"class":"CAsyncDnsClient"}})"
      "\n");
  EXPECT_EQ(Receive(), R"({"jsonrpc":"2.0","id":1,"result":{"$object":1}})");
  Send(
      R"({"jsonrpc":"2.0","id":2,"method":"set","params":{"object":{"$object":1},)"
      R"("name":"NotificationObject","value":{"$host":5}}})"
      "\n");
  EXPECT_EQ(Receive(), R"({"jsonrpc":"2.0","id":2,"result":null})");
  Send(
      R"({"jsonrpc":"2.0","id":3,"method":"call","params":{"object":{"$object":1},)"
      R"("name":"LookupIPAddress","args":["10.1.2.3"]}})"
      "\n");
  // The component calls the host's notification object and waits.
  EXPECT_EQ(
      Receive(),
      R"({"jsonrpc":"2.0","id":1,"method":"call","params":{"object":{"$host":5},)"
      R"("name":"Finished","args":["10.1.2.3",null]}})");
  // The component is blocked waiting for Finished's answer, and closing the host's end must
  // release that wait and let Run return.
  close(host_);
  host_ = -1;
  EXPECT_TRUE(Ends());
}

TEST_F(ConnectionTest, ClosedOutputCountsAsTheHostGone) {
  Start();
  // After this the component's writes to the socket fail, which is the only way the test shows it
  // the host has gone.
  ASSERT_EQ(shutdown(host_, SHUT_RD), 0);
  Send(R"({"jsonrpc":"2.0","id":1,"method":"describe"})"
       "\n");
  // The answer cannot be written; the connection ends although the host
  // never closed its input.
  EXPECT_TRUE(Ends());
}

}  // namespace
}  // namespace quenlaris::server
