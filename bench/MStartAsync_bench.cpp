// The deferred start queue draining many pending starts in one tick: the
// time per start must stay flat from 1,000 to 100,000 entries (the queue is
// read and removed from its front). Reported as items/s with a fitted
// complexity; only the drain is timed, the queuing is not.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <quenlaris/platform/MessageLoop.h>
#include <quenlaris/startup/MStartAsync.h>

namespace quenlaris {
namespace {

using platform::MakeRef;
using platform::Object;
using platform::Ref;

class CountingJob : public Object, public Runnable {
 public:
  explicit CountingJob(int64_t* starts) : starts_(starts) {}
  std::u16string_view ClassName() const override { return u"CountingJob"; }
  void Start() override { ++*starts_; }

 private:
  int64_t* starts_;
};

void QueueAndDrain(benchmark::State* state, int64_t count,
                   const std::vector<Ref<Object>>& jobs) {
  if (state != nullptr) state->PauseTiming();
  for (int64_t i = 0; i < count; ++i) {
    MStartAsync::StartAsync(jobs[static_cast<size_t>(i % 64)]);
  }
  const auto timer = static_cast<uint32_t>(MStartAsync::nTimerID());
  if (state != nullptr) state->ResumeTiming();
  MStartAsync::StartAsyncTimerProc(nullptr, 0, timer, 0);
}

void BM_StartAsyncTimerProcDrain(benchmark::State& state) {
  const int64_t count = state.range(0);
  int64_t starts = 0;
  std::vector<Ref<Object>> jobs;
  for (int i = 0; i < 64; ++i) jobs.push_back(MakeRef<CountingJob>(&starts));
  QueueAndDrain(nullptr, count, jobs);
  if (starts != count || MStartAsync::StartQueue()->Count() != 0 ||
      MStartAsync::nTimerID() != 0) {
    std::fprintf(stderr, "drain of %lld entries started %lld\n",
                 static_cast<long long>(count), static_cast<long long>(starts));
    std::abort();
  }
  for (auto _ : state) QueueAndDrain(&state, count, jobs);
  state.SetItemsProcessed(state.iterations() * count);
  state.SetComplexityN(count);
}
BENCHMARK(BM_StartAsyncTimerProcDrain)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace quenlaris

BENCHMARK_MAIN();
