// modStartup: the start-up procedure of the component process. Main runs
// once, on the process's main thread, before the process serves any object.
#pragma once

#include <functional>
#include <span>

namespace quenlaris::modStartup {

// Keeps the component process out of sight: it shows nothing and writes
// nothing outside the protocol. Ignores SIGPIPE so that a host that closes
// its end makes the next write fail (the server then treats the host as
// gone) instead of killing the process. Every step that fails is skipped;
// Main never fails.
void Main();

// Runs `steps` in order; a step that throws is skipped and the next one
// runs. Never throws. The failure handling of Main, for tests.
void RunSkippingFailures(std::span<const std::function<void()>> steps);

}  // namespace quenlaris::modStartup
