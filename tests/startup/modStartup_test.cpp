#include "startup/modStartup.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace quenlaris {
namespace {

TEST(modStartupTest, FailingStepIsSkippedAndTheNextRuns) {
  std::string ran;
  const std::function<void()> steps[] = {
      [&] { ran += "1"; }, [&] { throw std::runtime_error("step 2 fails"); },
      [&] { ran += "3"; }, nullptr,
      [&] { throw 42; },   [&] { ran += "6"; },
  };
  modStartup::RunSkippingFailures(steps);
  EXPECT_EQ(ran, "136");
}

// A host that closes the output must not end the process with a signal:
// after Main, writing to a pipe nobody reads fails with EPIPE instead.
TEST(modStartupTest, MainTurnsAClosedOutputIntoAWriteError) {
  modStartup::Main();
  struct sigaction action = {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_IGN);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
  modStartup::Main();  // running it again is harmless
}

}  // namespace
}  // namespace quenlaris
