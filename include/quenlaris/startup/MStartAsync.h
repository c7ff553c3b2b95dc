// MStartAsync: the deferred start queue. A method that must return at once
// hands its object to StartAsync; on the thread's next turn of its message
// loop (a thread timer of interval 0, no fixed wait) the tick calls Start on
// every queued object in order, keeping each alive until its Start returns.
// Ticks nest (a Start yields to the loop) at most kMaxNestedTicks deep.
// All state is per thread; everything runs on the calling thread.
#pragma once

#include <cstdint>
#include <functional>

#include <quenlaris/platform/Collection.h>
#include <quenlaris/platform/Object.h>
#include <quenlaris/platform/RuntimeError.h>

namespace quenlaris {

// The one-method interface of every object whose work is deferred. An object
// implements it beside platform::Object.
class Runnable {
 public:
  // Runs the deferred job on the object's thread. A failure is reported by
  // throwing RuntimeError.
  // Re-entrant: the job raises events to host code.
  virtual void Start() = 0;

 protected:
  // The object is owned through its counted references, never through this
  // interface.
  ~Runnable() = default;
};

namespace MStartAsync {

// Takes the keep-alive lock on `oRunnable`, appends it to this thread's
// StartQueue and arms the tick timer, due on the loop's next turn, when none
// is pending. Never calls Start itself. Throws RuntimeError 91 for a null
// reference and 13 for an object that does not implement Runnable (nothing
// is queued then).
void StartAsync(const platform::Ref<platform::Object>& oRunnable);

// Deepest nesting of ticks on one thread. A Start yields to the message
// loop, whose turn may fire the tick again inside it and so start the next
// queued object nested; a tick called while this many run on the thread
// only kills the timer that fired (clearing nTimerID when it is that one)
// and leaves the queue as it is: queued starts wait for a tick below to take
// them after its current Start.
inline constexpr int32_t kMaxNestedTicks = 4;

// One tick: starts every queued object in queue order (entries queued during
// the tick included), releasing each lock after its Start, then kills the
// timer that fired (`nTimerEventID`) and clears nTimerID; at the nesting
// bound it starts nothing (see kMaxNestedTicks). The other three arguments are
// the platform's timer-callback arguments and are not used. A Start that fails
// does not stall the queue: the failure goes to this thread's start-failure
// handler and the tick goes on. Re-entrant: every Start runs host-visible work.
void StartAsyncTimerProc(void* hWnd, uint32_t uMsg, uint32_t nTimerEventID,
                         uint32_t dwTime);

// This thread's queue (null until the first StartAsync on the thread) and
// pending timer identifier (0 when none): for tests and diagnostics.
[[nodiscard]] platform::Collection* StartQueue();
[[nodiscard]] int32_t nTimerID();
// Ticks running now on this thread, nested (0 outside any tick).
[[nodiscard]] int32_t nTickDepth();

// Installs this thread's handler for failures reported by Start (default:
// none, the failure is dropped). Returns the previous handler.
using StartFailureHandler = std::function<void(const platform::RuntimeError&)>;
StartFailureHandler SetStartFailureHandler(StartFailureHandler handler);

// Hands `error` to this thread's start-failure handler, as a failing Start
// does: for a deferred job whose Start returned before the job ended (a
// lookup waiting for its answer) and that fails later. Never throws.
void ReportStartFailure(const platform::RuntimeError& error);

}  // namespace MStartAsync
}  // namespace quenlaris
