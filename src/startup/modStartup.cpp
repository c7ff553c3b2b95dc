#include "startup/modStartup.h"

#include <signal.h>

#include <system_error>

namespace quenlaris::modStartup {

namespace {

// A host that goes away closes our output; writing to it must then fail
// with EPIPE rather than end the process with a signal, so that queued work
// can finish and the process can exit cleanly.
void IgnoreBrokenPipe() {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPIPE, &action, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "sigaction");
  }
}

}  // namespace

void RunSkippingFailures(std::span<const std::function<void()>> steps) {
  for (const auto& step : steps) {
    try {
      if (step) step();
    } catch (...) {
      // Start-up must never stop the component from serving: a step that
      // fails is passed over.
    }
  }
}

void Main() {
  // The process has no window, form or task-bar entry to hide: it is
  // started without a terminal of its own by its host, and the runtime here
  // keeps no application object with a visibility setting. Staying out of
  // sight means showing nothing and writing nothing outside the protocol,
  // which the server guarantees (diagnostics only with --verbose).
  const std::function<void()> steps[] = {IgnoreBrokenPipe};
  RunSkippingFailures(steps);
}

}  // namespace quenlaris::modStartup
