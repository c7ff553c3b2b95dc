// The connection's bounds and what every host can rely on at them: nesting
// of waits, the value budget of a message, requests pipelined behind a
// shutdown, the error a failing member answers with, and batches at each.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/Connection.h"

namespace quenlaris::server {
namespace {

std::string Request(const std::string& id, const std::string& method,
                    const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method +
         R"(","params":)" + params + "}\n";
}

// A connection served on its own thread over a socket pair; the test is the
// host on the other end.
class ConnectionLimitsTest : public ::testing::Test {
 protected:
  void Start(Connection::Options options = {}) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    host_ = fds[0];
    component_ = fds[1];
    finished_ = std::async(std::launch::async, [this, options] {
      Connection connection(component_, component_, options);
      connection.Run();
    });
  }
  void TearDown() override { Stop(); }
  void Stop() {
    if (host_ >= 0) close(host_);
    host_ = -1;
    if (finished_.valid()) {
      EXPECT_EQ(finished_.wait_for(std::chrono::seconds(60)),
                std::future_status::ready);
      finished_ = {};
    }
    if (component_ >= 0) close(component_);
    component_ = -1;
    buffer_.clear();
  }

  // Sends from a thread of its own, so a host that writes much before it
  // reads cannot block the test.
  std::thread SendAsync(std::string text) {
    return std::thread([this, text = std::move(text)] {
      for (size_t written = 0; written < text.size();) {
        const ssize_t n = send(host_, text.data() + written,
                               text.size() - written, MSG_NOSIGNAL);
        if (n <= 0) return;
        written += static_cast<size_t>(n);
      }
    });
  }
  void Send(const std::string& text) { SendAsync(text).join(); }
  // The next line; "" once the component's end closed or after 20 s of
  // silence (a guard against a hang).
  std::string Receive() {
    for (;;) {
      if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd p = {host_, POLLIN, 0};
      char chunk[1 << 16];
      if (poll(&p, 1, 20000) != 1) return "";
      const ssize_t n = read(host_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The next line that is not a notification (the component tells the host
  // when it drops one of its objects).
  std::string ReceiveSkippingNotifications() {
    for (;;) {
      std::string line = Receive();
      if (line.find(R"({"jsonrpc":"2.0","method")") != 0) return line;
    }
  }
  // Every line the component writes until Run returns (read as it comes,
  // so the component never waits on a full socket).
  std::vector<std::string> ReceiveAllUntilTheEnd() {
    auto lines = std::async(std::launch::async, [this] {
      std::vector<std::string> all;
      for (std::string line = Receive(); !line.empty(); line = Receive()) {
        all.push_back(line);
      }
      return all;
    });
    EXPECT_EQ(finished_.wait_for(std::chrono::seconds(60)),
              std::future_status::ready);
    shutdown(component_, SHUT_WR);  // the reader sees the end
    return lines.get();
  }

  int host_ = -1;
  int component_ = -1;
  std::future<void> finished_;
  std::string buffer_;
};

bool IsResponse(const std::string& line) {
  return line.find(R"("method")") == std::string::npos;
}

const std::string kCreateResolver =
    Request("1", "create", R"({"class":"CAsyncDnsClient"})");
const std::string kAdviseSync =
    Request("2", "advise", R"({"object":{"$object":1},"mode":"sync"})");
std::string Lookup(int id) {
  return Request(
      std::to_string(id), "call",
      R"({"object":{"$object":1},"name":"LookupIPAddress","args":["10.0.0.1"]})");
}

// Each lookup raises a sync event and waits for its answer, serving the next
// lookup meanwhile: thousands of them must neither overflow the stack nor
// lose a request once the nesting bound is reached.
TEST_F(ConnectionLimitsTest,
       PipelinedSyncWaitsBeyondTheNestingBoundAreAllServed) {
  constexpr int kLookups = 3000;
  Start();
  std::string input = kCreateResolver + kAdviseSync;
  for (int i = 0; i < kLookups; ++i) input += Lookup(i + 3);
  std::thread writer = SendAsync(input);
  writer.join();
  shutdown(host_, SHUT_WR);  // the host never answers: its input ends
  int responses = 0;
  int events = 0;
  for (const std::string& line : ReceiveAllUntilTheEnd()) {
    IsResponse(line) ? ++responses : ++events;
  }
  EXPECT_EQ(responses, kLookups + 2);
  EXPECT_EQ(events, kLookups);
}

// At the bound the host's answers are still taken: a host that answers each
// event as it comes sees every lookup complete.
TEST_F(ConnectionLimitsTest, AnswersAreTakenAtTheNestingBound) {
  constexpr int kLookups = 300;
  Start();
  std::string input = kCreateResolver + kAdviseSync;
  for (int i = 0; i < kLookups; ++i) input += Lookup(i + 3);
  std::thread writer = SendAsync(input);
  int results = 0;
  while (results < kLookups + 2) {
    const std::string line = Receive();
    ASSERT_FALSE(line.empty())
        << "the connection stopped answering after " << results << " results";
    if (IsResponse(line)) {
      EXPECT_NE(line.find(R"("result")"), std::string::npos) << line;
      ++results;
      continue;
    }
    // An event request: answer it by its id.
    const size_t at = line.find(R"("id":)") + 5;
    const std::string id = line.substr(at, line.find(',', at) - at);
    Send(R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"result":null})"
         "\n");
  }
  writer.join();
}

// A message whose values are more than the budget is refused without being
// built, and the connection goes on.
TEST_F(ConnectionLimitsTest,
       MessageOverTheValueBudgetIsRefusedAndTheConnectionStays) {
  Start();
  std::string many;
  for (size_t i = 0; i <= kMaxMessageValues; ++i) many += i == 0 ? "[]" : ",[]";
  Send(Request("1", "describe", R"({"padding":[)" + many + "]}") +
       Request("2", "create", R"({"class":"LinkTypes"})"));
  EXPECT_EQ(
      Receive(),
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
      R"("message":"Invalid Request: more than 262144 values in one message"}})");
  EXPECT_EQ(Receive(), R"({"jsonrpc":"2.0","id":2,"result":{"$object":1}})");
  // Exactly the budget is served, one value more is not (a member name counts
  // as a value of its own: this request holds twelve).
  Connection::Options options;
  options.max_message_values = 12;
  Stop();
  Start(options);
  Send(Request("3", "describe", R"({"a":[1]})") +
       Request("4", "describe", R"({"a":[1,2]})"));
  EXPECT_NE(Receive().find(R"("id":3,"result")"), std::string::npos);
  EXPECT_NE(Receive().find(R"("id":null,"error":{"code":-32600)"),
            std::string::npos);
}

// Requests written in the same breath as a shutdown are read with it, and
// every request read gets its answer, however the threads interleave.
TEST_F(ConnectionLimitsTest, RequestsPipelinedBehindShutdownAreAnswered) {
  std::string input = Request("0", "shutdown", "{}");
  for (int i = 1; i <= 300; ++i)
    input += Request(std::to_string(i), "create", R"({"class":"LinkTypes"})");
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Start();
    Send(input);
    const std::vector<std::string> lines = ReceiveAllUntilTheEnd();
    ASSERT_EQ(lines.size(), 301u);
    EXPECT_EQ(lines.front(), R"({"jsonrpc":"2.0","id":0,"result":null})");
    EXPECT_EQ(lines.back(),
              R"({"jsonrpc":"2.0","id":300,"result":{"$object":300}})");
    Stop();
  }
}

// -32602 only for what the dispatch itself refuses; an error raised while
// the member runs keeps its number and description under -32000.
TEST_F(ConnectionLimitsTest, RunTimeErrorsRaisedInsideAMemberKeepTheirMeaning) {
  Start();
  Send(
      kCreateResolver +
      Request(
          "2", "set",
          R"({"object":{"$object":1},"name":"NotificationObject","value":{"$host":5}})") +
      Request(
          "3", "call",
          R"({"object":{"$object":1},"name":"LookupIPAddress","args":["10.1.2.3"]})"));
  EXPECT_EQ(Receive(), R"({"jsonrpc":"2.0","id":1,"result":{"$object":1}})");
  EXPECT_EQ(Receive(), R"({"jsonrpc":"2.0","id":2,"result":null})");
  // The host's Finished fails; the lookup's closing step calls it once more.
  for (const char* id : {"1", "2"}) {
    const std::string call = Receive();
    ASSERT_NE(call.find(R"("name":"Finished")"), std::string::npos) << call;
    Send(std::string(R"({"jsonrpc":"2.0","id":)") + id +
         R"(,"error":{"code":13,"message":"handler raised a type error"}})"
         "\n");
  }
  EXPECT_EQ(
      Receive(),
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,)"
      R"("message":"handler raised a type error","data":{"number":13}}})");

  // A resolver that is its own notification object: Finished does not exist
  // on it, but LookupIPAddress does, and ran.
  Send(
      Request(
          "4", "set",
          R"({"object":{"$object":1},"name":"NotificationObject","value":{"$object":1}})") +
      Request(
          "5", "call",
          R"({"object":{"$object":1},"name":"LookupIPAddress","args":["10.1.2.3"]})"));
  EXPECT_EQ(ReceiveSkippingNotifications(),
            R"({"jsonrpc":"2.0","id":4,"result":null})");
  const std::string own = ReceiveSkippingNotifications();
  EXPECT_NE(own.find(R"("id":5,"error":{"code":-32000,)"), std::string::npos)
      << own;
  EXPECT_NE(own.find(R"("data":{"number":438})"), std::string::npos) << own;

  // What the dispatch refuses stays -32602.
  const struct {
    std::string params;
    int number;
  } kRefused[] = {
      {R"({"object":{"$object":1},"name":"NoSuchThing","args":[]})", 438},
      {R"({"object":{"$object":1},"name":"LookupIPAddress","args":[]})", 450},
      {R"({"object":{"$object":1},"name":"LookupIPAddress","args":[[1,2]]})",
       13},
      {R"({"object":{"$object":1},"name":"Start","args":[]})", 438},
  };
  for (const auto& refused : kRefused) {
    Send(Request("6", "call", refused.params));
    const std::string line = ReceiveSkippingNotifications();
    EXPECT_NE(line.find(R"("error":{"code":-32602,)"), std::string::npos)
        << refused.params << line;
    EXPECT_NE(line.find(R"("data":{"number":)" +
                        std::to_string(refused.number) + "}"),
              std::string::npos)
        << refused.params << line;
  }
  // The resolver holds itself: the cycle is broken so the object can go.
  Send(Request(
      "7", "set",
      R"({"object":{"$object":1},"name":"NotificationObject","value":null})"));
  EXPECT_EQ(ReceiveSkippingNotifications(),
            R"({"jsonrpc":"2.0","id":7,"result":null})");
}

// One member of a batch: a request without its line end.
std::string Member(const std::string& id, const std::string& method,
                   const std::string& params) {
  std::string line = Request(id, method, params);
  line.pop_back();
  return line;
}

std::string EventId(const std::string& event) {
  const size_t at = event.find(R"("id":)") + 5;
  return event.substr(at, event.find(',', at) - at);
}

// Members of a batch that wait for the host (here on sync events) are
// answered together, in one line, once the last has its answer; meanwhile
// the host's other messages are served as always, a batch of answers too.
TEST_F(ConnectionLimitsTest,
       BatchWhoseMembersWaitForTheHostIsAnsweredWhenAllAre) {
  Start();
  Send(kCreateResolver + kAdviseSync);
  EXPECT_EQ(Receive(), R"({"jsonrpc":"2.0","id":1,"result":{"$object":1}})");
  EXPECT_EQ(Receive(), R"({"jsonrpc":"2.0","id":2,"result":null})");
  const std::string lookup =
      R"({"object":{"$object":1},"name":"LookupIPAddress","args":["10.0.0.1"]})";
  Send("[" + Member("3", "call", lookup) + "," + Member("4", "call", lookup) +
       "]\n");
  const std::string first = Receive();
  ASSERT_NE(first.find(R"("method":"event")"), std::string::npos) << first;
  // Served while the batch waits: a request, and a batch of its own.
  Send(Request("5", "create", R"({"class":"LinkTypes"})") + "[" +
       Member("6", "create", R"({"class":"LinkTypes"})") + "]\n");
  EXPECT_EQ(Receive(), R"({"jsonrpc":"2.0","id":5,"result":{"$object":2}})");
  EXPECT_EQ(Receive(), R"([{"jsonrpc":"2.0","id":6,"result":{"$object":3}}])");
  Send(R"({"jsonrpc":"2.0","id":)" + EventId(first) +
       R"(,"result":null})"
       "\n");
  const std::string second = Receive();
  ASSERT_NE(second.find(R"("method":"event")"), std::string::npos) << second;
  // Answers may come in a batch too: they get no answer themselves.
  Send(R"([{"jsonrpc":"2.0","id":)" + EventId(second) +
       R"(,"result":null}])"
       "\n");
  EXPECT_EQ(Receive(), R"([{"jsonrpc":"2.0","id":3,"result":"10.0.0.1"},)"
                       R"({"jsonrpc":"2.0","id":4,"result":"10.0.0.1"}])");
}

// At the nesting bound answers are taken from a batch at once, and the
// requests beside them wait their turn: a host that answers every event in
// a batch with a request of its own never stalls.
TEST_F(ConnectionLimitsTest, AnswersInABatchAreTakenAtTheNestingBound) {
  constexpr int kLookups = 300;
  Start();
  std::string input = kCreateResolver + kAdviseSync;
  for (int i = 0; i < kLookups; ++i) input += Lookup(i + 3);
  std::thread writer = SendAsync(input);
  int results = 0;
  int batches = 0;
  while (results < kLookups + 2 || batches < kLookups) {
    const std::string line = Receive();
    ASSERT_FALSE(line.empty())
        << "the connection stopped answering after " << results
        << " results and " << batches << " batches";
    if (line.front() == '[') {
      EXPECT_NE(line.find(R"("result":{"$object":)"), std::string::npos)
          << line;
      ++batches;
    } else if (IsResponse(line)) {
      EXPECT_NE(line.find(R"("result")"), std::string::npos) << line;
      ++results;
    } else {
      Send(R"([{"jsonrpc":"2.0","id":)" + EventId(line) +
           R"(,"result":null},)" +
           Member("\"x\"", "create", R"({"class":"LinkTypes"})") + "]\n");
    }
  }
  writer.join();
}

// A batch is one message for the value budget, and its answers' line is
// bounded by the message limit, errors included: a batch whose errors alone
// could pass it is refused whole, and an answer too long for the line is
// replaced with a short error; the next batch is served in full again.
TEST_F(ConnectionLimitsTest, BatchHoldsNoMoreThanTheLimitsOfOneMessage) {
  Start();
  std::string many = "[{}";
  for (size_t i = 0; i < kMaxMessageValues; ++i) many += ",{}";
  Send(many + "]\n" + "[" + Member("1", "create", R"({"class":"LinkTypes"})") +
       "]\n");
  EXPECT_EQ(
      Receive(),
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
      R"("message":"Invalid Request: more than 262144 values in one message"}})");
  EXPECT_EQ(Receive(), R"([{"jsonrpc":"2.0","id":1,"result":{"$object":1}}])");

  // Errors count against the limit too: members that are each answered
  // with an error, more than the limit can carry, refuse the batch whole.
  std::string ones = "[1";
  for (int i = 1; i < 262143; ++i) ones += ",1";
  Send(ones + "]\n[" + Member("2", "create", R"({"class":"LinkTypes"})") +
       "]\n");
  EXPECT_EQ(Receive(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":)"
            R"("Invalid Request: the answers to this batch could pass )"
            R"(16777216 bytes; nothing in it was run"}})");
  EXPECT_EQ(Receive(), R"([{"jsonrpc":"2.0","id":2,"result":{"$object":2}}])");
  Stop();

  Connection::Options options;
  options.max_message_bytes = 4096;  // less than one answer of describe
  Start(options);
  std::string batch = "[";
  for (int i = 1; i <= 15; ++i) {
    batch += Member(std::to_string(i), "describe", "{}") + ",";
    batch +=
        R"({"jsonrpc":"2.0","method":"create","params":{"class":"LinkTypes"}},)";
  }
  batch += "7,";  // an error of its own, id null
  batch.back() = ']';
  Send(batch + "\n[" + Member("21", "create", R"({"class":"LinkTypes"})") +
       "]\n");
  const std::string answers = Receive();
  EXPECT_LE(answers.size(), 4096u);
  // Each describe ran, but its answer is longer than the line may be: an
  // error takes its place.
  const std::string dropped =
      R"("error":{"code":-32600,"message":"Invalid Request: the answer would )"
      R"(carry the batch's answers past 4096 bytes; the request was run, its )"
      R"(answer dropped"}})";
  for (int i = 1; i <= 15; ++i) {
    EXPECT_NE(answers.find(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                           "," + dropped),
              std::string::npos)
        << i;
  }
  EXPECT_NE(answers.find(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
                         R"("message":"Invalid Request: not an object"}}])"),
            std::string::npos);
  // The creates of the first batch ran.
  EXPECT_EQ(Receive(),
            R"([{"jsonrpc":"2.0","id":21,"result":{"$object":16}}])");
}

}  // namespace
}  // namespace quenlaris::server
