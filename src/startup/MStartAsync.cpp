#include <quenlaris/startup/MStartAsync.h>

#include <chrono>
#include <exception>

#include <quenlaris/platform/MessageLoop.h>
#include <quenlaris/platform/RuntimeError.h>

namespace quenlaris::MStartAsync {

namespace {

using platform::Collection;
using platform::CoLockObjectExternal;
using platform::MessageLoop;
using platform::Object;
using platform::Ref;
using platform::RuntimeError;

struct ModuleState {
  Ref<Collection> StartQueue;  // created by the first StartAsync, never freed
  int32_t nTimerID = 0;        // 0: no tick timer pending
  int32_t nTickDepth = 0;      // ticks running now, nested
  StartFailureHandler on_failure;
};

ModuleState& State() {
  thread_local ModuleState state;
  return state;
}

void ReportFailure(const RuntimeError& error) {
  // Copy: the handler may replace itself while it runs.
  StartFailureHandler handler = State().on_failure;
  if (!handler) return;
  try {
    handler(error);
  } catch (...) {
    // A failing handler must not stop the tick.
  }
}

uint32_t SystemTime() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

void StartAsync(const Ref<Object>& oRunnable) {
  if (!oRunnable) throw RuntimeError(platform::kErrObjectNotSet);
  if (dynamic_cast<Runnable*>(oRunnable.get()) == nullptr) {
    throw RuntimeError(platform::kErrTypeMismatch);
  }
  ModuleState& state = State();
  CoLockObjectExternal(oRunnable.get(), true, true);
  if (!state.StartQueue) state.StartQueue = platform::MakeRef<Collection>();
  state.StartQueue->Add(oRunnable);
  if (state.nTimerID == 0) {
    // Interval 0: the tick runs on the loop's next turn, after this call and
    // the host's call around it have returned, with no fixed wait. A failed
    // SetTimer leaves nTimerID at 0: the entries wait and the next
    // StartAsync on this thread tries again.
    state.nTimerID = static_cast<int32_t>(
        MessageLoop::Current().SetTimer(0, [](uint32_t id) {
          StartAsyncTimerProc(nullptr, 0x0113 /* timer message */, id,
                              SystemTime());
        }));
  }
}

void StartAsyncTimerProc(void* /*hWnd*/, uint32_t /*uMsg*/,
                         uint32_t nTimerEventID, uint32_t /*dwTime*/) {
  ModuleState& state = State();
  // Every run yields to the loop, which fires this timer again, and a
  // nested tick's run yields in turn: without a bound a host that queues
  // faster than runs end nests runs until the stack is gone, each holding
  // its page. At the bound the entries stay queued for the ticks below,
  // each of which takes them after its current Start; the timer goes, so a
  // loop run until idle inside the deepest run still comes back (the next
  // StartAsync arms a new one).
  if (state.nTickDepth >= kMaxNestedTicks) {
    MessageLoop::Current().KillTimer(nTimerEventID);
    if (state.nTimerID == static_cast<int32_t>(nTimerEventID)) {
      state.nTimerID = 0;
    }
    return;
  }
  ++state.nTickDepth;
  struct Leave {
    ModuleState& state;
    ~Leave() { --state.nTickDepth; }
  } leave{state};
  Ref<Collection> queue = state.StartQueue;
  while (queue && queue->Count() >= 1) {
    Ref<Object> entry = queue->Item(1).object();
    // Out of the queue before it starts, so a nested tick never starts it
    // a second time.
    queue->Remove(1);
    auto* runnable = dynamic_cast<Runnable*>(entry.get());
    try {
      // Re-entrant: Start runs the job and raises events to the host.
      if (runnable != nullptr) runnable->Start();
    } catch (...) {
      // Whatever Start throws, its lock is released and the queue goes on.
      ReportFailure(platform::CurrentRuntimeError(
          {.other_description = "unknown failure"}));
    }
    CoLockObjectExternal(entry.get(), false, true);
    entry = nullptr;  // may destroy the object
  }
  queue = nullptr;
  // The identifier of the timer that fired, not the stored one: a nested
  // tick may already have cleared or replaced the stored one.
  MessageLoop::Current().KillTimer(nTimerEventID);
  state.nTimerID = 0;
}

Collection* StartQueue() { return State().StartQueue.get(); }

int32_t nTimerID() { return State().nTimerID; }

int32_t nTickDepth() { return State().nTickDepth; }

void ReportStartFailure(const RuntimeError& error) { ReportFailure(error); }

StartFailureHandler SetStartFailureHandler(StartFailureHandler handler) {
  StartFailureHandler previous = std::move(State().on_failure);
  State().on_failure = std::move(handler);
  return previous;
}

}  // namespace quenlaris::MStartAsync
