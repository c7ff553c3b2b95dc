// A hostile or careless host: huge lines, masses of objects, a host that
// vanishes mid-event, pipelined answers, pipelined Extract calls it does not
// read the answers of, objects of another connection. The
// connection must answer, stay bounded in memory and end without hanging.
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quenlaris/server/Server.h>
#include "server/Connection.h"

// Live heap bytes of the whole process, counted by the global allocation
// functions of this test program: what "memory back to where it started"
// is measured with.
namespace {
std::atomic<long long> g_live_bytes{0};
// The highest g_live_bytes since the last reset (it may lag a racing
// allocation on another thread by one block).
std::atomic<long long> g_peak_bytes{0};
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const long long live =
      g_live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)),
                             std::memory_order_relaxed) +
      static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !g_peak_bytes.compare_exchange_weak(
                            peak, live, std::memory_order_relaxed)) {
  }
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)),
                         std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace quenlaris::server {
namespace {

constexpr char kPage[] = QUENLARIS_SOURCE_DIR "/tests/server/data/links.html";

// One host on a socket; reads whole lines through a buffer.
class Host {
 public:
  explicit Host(int fd) : fd_(fd) {}
  ~Host() { Close(); }

  void Send(const std::string& text) {
    for (size_t written = 0; written < text.size();) {
      const ssize_t n =
          send(fd_, text.data() + written, text.size() - written, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "the component stopped reading";
      written += static_cast<size_t>(n);
    }
  }
  // The next line; "" once the component ended or after 20 s of silence
  // (a guard against a hang, not a timing of the work).
  std::string Receive() {
    for (;;) {
      if (const size_t end = buffer_.find('\n', start_);
          end != std::string::npos) {
        std::string line = buffer_.substr(start_, end - start_);
        start_ = end + 1;
        if (start_ > (1u << 16)) {
          buffer_.erase(0, start_);
          start_ = 0;
        }
        return line;
      }
      pollfd p = {fd_, POLLIN, 0};
      char chunk[1 << 16];
      if (poll(&p, 1, 20000) != 1) return "";
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buffer_;
  size_t start_ = 0;
};

std::string Request(const std::string& id, const std::string& method,
                    const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method +
         R"(","params":)" + params + "}\n";
}
std::string Object(int n) { return R"({"$object":)" + std::to_string(n) + "}"; }

// Requests 1 to 7: extractor 1, collection 2 holding link type 3 (a:href),
// and the extractor's events advised in `mode` ("sync" or "async").
std::string ExtractorRequests(const std::string& mode) {
  return Request("1", "create", R"({"class":"CExtractLinks"})") +
         Request("2", "create", R"({"class":"Collection"})") +
         Request("3", "create", R"({"class":"LinkTypes"})") +
         Request("4", "set",
                 R"({"object":{"$object":3},"name":"sTag","value":"a"})") +
         Request(
             "5", "set",
             R"({"object":{"$object":3},"name":"sAttribute","value":"href"})") +
         Request(
             "6", "call",
             R"({"object":{"$object":2},"name":"Add","args":[{"$object":3}]})") +
         Request("7", "advise",
                 R"({"object":{"$object":1},"mode":")" + mode + R"("})");
}

// A connection served on its own thread over a socket pair.
class ProtocolAbuseTest : public ::testing::Test {
 protected:
  void Start(Connection::Options options = {}) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    host_ = std::make_unique<Host>(fds[0]);
    component_ = fds[1];
    finished_ = std::async(std::launch::async, [this, options] {
      Connection connection(component_, component_, options);
      connection.Run();
    });
  }
  void TearDown() override {
    if (host_) host_->Close();
    if (finished_.valid()) {
      EXPECT_TRUE(Ends());
    }
    if (component_ >= 0) close(component_);
  }
  bool Ends() {
    return finished_.wait_for(std::chrono::seconds(20)) ==
           std::future_status::ready;
  }

  std::unique_ptr<Host> host_;
  int component_ = -1;
  std::future<void> finished_;
};

long ProcStatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0)
      return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

TEST_F(ProtocolAbuseTest, HundredMegabyteLineIsSkippedWithoutBeingHeld) {
  Start();  // the real limit, 16 MiB
  // Resets the peak resident size, so VmHWM below is the peak of this test.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long rss_before = ProcStatusKiB("VmRSS:");
  constexpr size_t kChunk = 1 << 20;
  constexpr int kChunks = 100;  // 100 MiB in all
  std::thread writer([this] {
    std::string chunk(kChunk, 'a');
    host_->Send(
        R"({"jsonrpc":"2.0","id":"big","method":"describe","params":{"x":")");
    for (int i = 0; i < kChunks; ++i) host_->Send(chunk);
    host_->Send("\"}}\n" + Request("2", "get", R"({"object":{"$object":7}})"));
  });
  EXPECT_EQ(host_->Receive(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":)"
            R"("Invalid Request: message longer than 16777216 bytes"}})");
  EXPECT_EQ(host_->Receive(),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":)"
            R"("Invalid params: unknown object"}})");
  writer.join();
  const long peak_growth_kib = ProcStatusKiB("VmHWM:") - rss_before;
  // At most one message is held (16 MiB, with its growth); the 100 MiB line
  // itself never is.
  EXPECT_LT(peak_growth_kib, 80 * 1024);
}

TEST_F(ProtocolAbuseTest, HundredThousandObjectsGiveTheirMemoryBack) {
  Start();
  static const char* const kClasses[] = {"CExtractLinks", "CAsyncDnsClient",
                                         "LinkTypes", "Collection"};
  int next_number = 1;
  // Creates, advises where the class raises events, and releases `count`
  // objects, all sent ahead of their answers; every answer must be a result.
  const auto churn = [&](int count) {
    int expected = 0;
    std::string batch;
    std::vector<std::string> batches;
    for (int i = 0; i < count; ++i) {
      const int n = next_number++;
      const int kind = n % 4;
      batch += Request("1", "create",
                       std::string(R"({"class":")") + kClasses[kind] + "\"}");
      ++expected;
      if (kind < 2) {
        batch += Request("1", "advise",
                         R"({"object":)" + Object(n) + R"(,"mode":"async"})");
        ++expected;
      }
      batch += Request("1", "release", R"({"object":)" + Object(n) + "}");
      ++expected;
      if (batch.size() > (1 << 16))
        batches.push_back(std::move(batch)), batch.clear();
    }
    batches.push_back(std::move(batch));
    std::thread writer([&] {
      for (const std::string& b : batches) host_->Send(b);
    });
    int results = 0;
    for (int i = 0; i < expected; ++i) {
      const std::string line = host_->Receive();
      if (line.find(R"("result":)") != std::string::npos) {
        ++results;
      } else {
        ADD_FAILURE() << "not a result: " << line;
        break;
      }
    }
    writer.join();
    batches.clear();
    batches.shrink_to_fit();
    EXPECT_EQ(results, expected);
    // A round trip sent after every answer has come: the connection serves
    // it only after the work it was handed in bulk, with its buffers, is
    // done and freed.
    host_->Send(Request("0", "get", R"({"object":{"$object":0},"name":"x"})"));
    EXPECT_NE(host_->Receive().find(R"("id":0,"error")"), std::string::npos);
  };
  churn(1000);  // warm-up: maps, queues and buffers reach their working size
  const long long before = g_live_bytes.load();
  churn(100000);
  const long long after = g_live_bytes.load();
  // Queues and buffers that grew to hold the bulk of requests keep a few
  // hundred kilobytes whatever the count; a leak of even ten bytes per
  // object would show as more than a megabyte.
  EXPECT_LT(after - before, 1024 * 1024)
      << "live heap grew from " << before << " to " << after << " bytes";
}

// The host closes its side of the connection while a sync event waits for
// its answer: the run is given up (no answer can come) and the connection
// ends.
TEST_F(ProtocolAbuseTest, HostThatClosesDuringASyncEventEndsTheConnection) {
  for (const int how : {SHUT_WR, SHUT_RDWR}) {
    SCOPED_TRACE(how == SHUT_WR ? "input closed" : "both closed");
    Start();
    host_->Send(
        ExtractorRequests("sync") +
        Request(
            "8", "call",
            R"({"object":{"$object":1},"name":"Extract","args":[")" +
                std::string(kPage) +
                R"(","http://example.test/",{"$object":2},0,0,0,1,0,"example.test","example.test",0,0,0]})"));
    for (int i = 1; i <= 8; ++i) host_->Receive();
    const std::string event = host_->Receive();
    ASSERT_NE(event.find(R"("method":"event")"), std::string::npos) << event;
    ASSERT_NE(event.find(R"("id":1,)"), std::string::npos) << event;
    ASSERT_EQ(shutdown(host_->fd(), how), 0);
    if (how == SHUT_WR) {
      // The run goes on without answers: its remaining events still come,
      // the last of them Done (two links, then Done).
      std::string line;
      for (int i = 0; i < 2; ++i) line = host_->Receive();
      EXPECT_NE(line.find(R"("name":"Done")"), std::string::npos) << line;
    }
    EXPECT_TRUE(Ends());
    host_->Close();
    close(component_);
    component_ = -1;
  }
}

// Requests sent in one write behind one that waits for the host (a call to
// its notification object): the wait must still see the host's answer,
// which arrives after them.
TEST_F(ProtocolAbuseTest, PipelinedRequestsDoNotHideTheAnswerOfANestedWait) {
  Start();
  host_->Send(
      Request("1", "create", R"({"class":"CAsyncDnsClient"})") +
      Request(
          "2", "set",
          R"({"object":{"$object":1},"name":"NotificationObject","value":{"$host":5}})") +
      Request(
          "3", "call",
          R"({"object":{"$object":1},"name":"LookupIPAddress","args":["10.1.2.3"]})") +
      Request("4", "describe", "{}"));
  // The host answers each call of the component as it sees it; the describe
  // sent behind the lookup is served while the lookup waits.
  int calls = 0;
  bool looked_up = false;
  bool described = false;
  for (int i = 0; i < 8 && !(looked_up && described); ++i) {
    const std::string line = host_->Receive();
    ASSERT_FALSE(line.empty()) << "the connection stopped answering";
    if (line.find(R"("method":"call")") != std::string::npos) {
      ++calls;
      host_->Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(calls) +
                  R"(,"result":null})"
                  "\n");
    } else if (line.rfind(R"({"jsonrpc":"2.0","id":3,)", 0) == 0) {
      EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":3,"result":"10.1.2.3"})");
      looked_up = true;
    } else if (line.rfind(R"({"jsonrpc":"2.0","id":4,)", 0) == 0) {
      EXPECT_NE(line.find(R"("result":{"name":"Quenlaris")"),
                std::string::npos);
      described = true;
    }
  }
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(looked_up);
  EXPECT_TRUE(described);
}

// A host writes many Extract calls of a big page without waiting, and reads
// nothing until it has written them all. Every run yields to the loop, whose
// turn starts the next queued run inside it; those nested runs stop at a
// small depth, so the component holds a few pages however many calls wait,
// and every call is answered and reports its Done.
TEST_F(ProtocolAbuseTest, PipelinedExtractCallsHoldAFewPagesAndAllAnswer) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("quenlaris-pipelined-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string page = (dir / "big.html").string();
  {
    std::ofstream out(page);
    out << "<html><body>\n";
    for (int i = 0; i < 4000; ++i) {
      out << "<p>Text of the page, line " << i << ", long enough.</p>\n";
      if (i % 1000 == 0) out << "<a href=\"p" << i << ".html\">p</a>\n";
    }
    out << "</body></html>\n";
  }
  ASSERT_GT(std::filesystem::file_size(page), 150'000u);

  Start();
  host_->Send(ExtractorRequests("async"));
  for (int i = 1; i <= 7; ++i) {
    ASSERT_NE(host_->Receive().find(R"("result":)"), std::string::npos);
  }
  constexpr int kCalls = 1000;
  std::string calls;
  for (int i = 0; i < kCalls; ++i) {
    calls += Request(
        std::to_string(100 + i), "call",
        R"({"object":{"$object":1},"name":"Extract","args":[")" + page +
            R"(","http://example.test/",{"$object":2},0,0,0,1,0,"example.test","example.test",0,0,0]})");
  }
  const long long before = g_live_bytes.load();
  g_peak_bytes.store(before);
  host_->Send(calls);
  // The host reads nothing for a while: the component works on until its
  // output is full.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int answers = 0;
  int done = 0;
  while (done < kCalls) {
    const std::string line = host_->Receive();
    ASSERT_FALSE(line.empty()) << "the component stopped after " << done
                               << " Done and " << answers << " answers";
    if (line.find(R"("name":"Done")") != std::string::npos) ++done;
    if (line.find(R"("method")") == std::string::npos) {
      EXPECT_NE(line.find(R"("result":null)"), std::string::npos) << line;
      ++answers;
    }
  }
  EXPECT_EQ(answers, kCalls);
  const long long peak_growth = g_peak_bytes.load() - before;
  // A run holds its page (as bytes and as text) and its scan; a few of them
  // nest. One per waiting call would be over a hundred megabytes.
  EXPECT_LT(peak_growth, 32ll * 1024 * 1024)
      << "live heap peaked " << peak_growth << " bytes above its start";
  std::filesystem::remove_all(dir);
}

// With --listen, numbers belong to their connection: another host naming
// them, in any request or as a value, is refused, and the owner is unaffected.
TEST(ListenAbuseTest, ObjectsOfAnotherConnectionAreRefused) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("quenlaris-abuse-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "q.sock").string();
  auto served =
      std::async(std::launch::async, [&] { return ServeUnix(path, {}); });
  const auto connect_host = [&] {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                  path.c_str());
    // Bounded: the server binds within moments of starting.
    for (int i = 0; i < 400; ++i) {
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
          0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::make_unique<Host>(fd);
  };
  auto owner = connect_host();
  auto other = connect_host();
  owner->Send(Request("1", "create", R"({"class":"Collection"})") +
              Request("2", "create", R"({"class":"CExtractLinks"})"));
  ASSERT_EQ(owner->Receive(),
            R"({"jsonrpc":"2.0","id":1,"result":{"$object":1}})");
  ASSERT_EQ(owner->Receive(),
            R"({"jsonrpc":"2.0","id":2,"result":{"$object":2}})");

  const std::string refused =
      R"("error":{"code":-32602,"message":"Invalid params: unknown object"}})";
  const std::vector<std::pair<std::string, std::string>> attempts = {
      {"get", R"({"object":{"$object":1},"name":"Count"})"},
      {"set",
       R"({"object":{"$object":2},"name":"PageCodePage","value":65001})"},
      {"call", R"({"object":{"$object":1},"name":"Add","args":[1]})"},
      {"advise", R"({"object":{"$object":2},"mode":"async"})"},
      {"unadvise", R"({"object":{"$object":2}})"},
      {"release", R"({"object":{"$object":1}})"},
  };
  for (const auto& [method, params] : attempts) {
    other->Send(Request("\"x\"", method, params));
    EXPECT_EQ(other->Receive(), R"({"jsonrpc":"2.0","id":"x",)" + refused)
        << method;
  }
  // As a value inside a request on an object of its own.
  other->Send(Request("3", "create", R"({"class":"Collection"})"));
  ASSERT_EQ(other->Receive(),
            R"({"jsonrpc":"2.0","id":3,"result":{"$object":1}})");
  other->Send(Request(
      "4", "call",
      R"({"object":{"$object":1},"name":"Add","args":[{"$object":2}]})"));
  EXPECT_EQ(other->Receive(), R"({"jsonrpc":"2.0","id":4,)" + refused);

  // The owner's objects are untouched.
  owner->Send(
      Request("5", "get", R"({"object":{"$object":1},"name":"Count"})") +
      Request("6", "get", R"({"object":{"$object":2},"name":"PageCodePage"})") +
      Request("7", "shutdown", "{}"));
  EXPECT_EQ(owner->Receive(), R"({"jsonrpc":"2.0","id":5,"result":0})");
  EXPECT_EQ(owner->Receive(), R"({"jsonrpc":"2.0","id":6,"result":1252})");
  EXPECT_EQ(owner->Receive(), R"({"jsonrpc":"2.0","id":7,"result":null})");
  owner->Close();
  other->Close();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(20)),
            std::future_status::ready);
  EXPECT_EQ(served.get(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quenlaris::server
