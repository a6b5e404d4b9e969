// How much faster a loop of rows runs on a pool than on its caller, per chunk policy, and what a short
// loop costs. The speedup counter is serial time / pool time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "runtime/base/cpu_count.h"
#include "runtime/base/thread_pool.h"

namespace vorta {
namespace {

// Pushes rows of equal arithmetic through one thread pool and compares wall-clock times. Each
// iteration of the long benchmark runs the same body twice on the same pool, with nstripes 1 as
// the baseline and then with -1, and the two sums give the speedup. The short benchmark runs only
// 16 rows, so the cost of handing out work weighs more.
constexpr int kRows = 2048;
constexpr int kRowWork = 4096;

void ignore(const char*) {}
void abortOnFailure(PoolCheck) { std::abort(); }

class Rows final : public ParallelLoopBody {
 public:
  explicit Rows(std::vector<float>& out) : out_(out) {}
  void operator()(const Range& r) const override {
    for (int y = r.start; y < r.end; ++y) {
      float sum = 0;
      for (int x = 0; x < kRowWork; ++x) sum += std::sqrt(static_cast<float>(x + y));
      // A row writes only its own element, so stripes with disjoint ranges need no lock.
      out_[y] = sum;
    }
  }

 private:
  // The vector must outlive this body and hold an element for each row index passed in.
  std::vector<float>& out_;
};

double secondsOf(ThreadPool& pool, const Rows& rows, int nstripes) {
  const auto start = std::chrono::steady_clock::now();
  pool.parallelFor(Range(0, kRows), rows, nstripes);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void poolLoop(benchmark::State& state, PoolPolicy policy) {
  ThreadPool pool(possibleCpuCount(), policy, {ignore, abortOnFailure});
  std::vector<float> out(kRows);
  const Rows rows(out);
  double serial = 0, parallel = 0;
  for (auto _ : state) {
    // The benchmark's own time covers both loops: 80 ms serial and 20 ms parallel show as 100 ms
    // with a speedup of 4.
    serial += secondsOf(pool, rows, 1);
    parallel += secondsOf(pool, rows, -1);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["speedup"] = serial / parallel;
  state.counters["threads"] = pool.threadCount();
}

void shortLoops(benchmark::State& state, PoolPolicy policy) {
  ThreadPool pool(possibleCpuCount(), policy, {ignore, abortOnFailure});
  std::vector<float> out(kRows);
  const Rows rows(out);
  for (auto _ : state) pool.parallelFor(Range(0, 16), rows, -1);
}

BENCHMARK_CAPTURE(poolLoop, fixed, kFixedChunks)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(poolLoop, guided, kGuidedChunks)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(shortLoops, fixed, kFixedChunks)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(shortLoops, guided, kGuidedChunks)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorta

BENCHMARK_MAIN();
