// The CPU merge of one block as the shot's multi-frame step fuses it: four frames, a padded block of
// 576 x 576, warp rectangles of 624 x 624 and a flow that reaches fractions of a pixel. BM_MergeBlock
// runs its loops on the Plev pool, as the fusion thread does; BM_MergeBlockOneThread inside a loop of
// the pool, so that its own loops run whole on one thread, and reports that thread's CPU time.
// BM_MergeBlocks merges four blocks in a row as the block loop does, with the next block's demosaic
// beside each merge (/1) or each block alone (/0).

#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <random>
#include <vector>

#include "image/hx/parallel.h"
#include "modules/plev/plev_impl.h"
#include "support/plev_merge_scene.h"

namespace vorta::plev {
namespace {

constexpr int kFrames = 4, kSide = 1024, kPad = 576, kWarp = 624, kMargin = (kWarp - kPad) / 2;

// Blocks at the given corners, each frame but the reference warped from a rectangle kMargin wider.
void setUp(testing::MergeScene& m, const std::vector<Rect>& blocks) {
  testing::setUpBlockMerge(m, kSide, kSide, kFrames, blocks);
  testing::setMergeCodes(m, 0, 16);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0, 200);
  for (int f = 0; f < kFrames; ++f) {
    const Mat frame = testing::mergeFrame(kSide, kSide, [&](int r, int c) {
      return 6000 + 2500 * std::sin(0.031f * (c - 1.3f * f)) * std::cos(0.023f * r) + noise(rng);
    });
    const Mat flow = testing::mergeFlow(kSide, kSide, [&](int r, int c, float* d) {
      d[0] = f == 0 ? 0.0f : 0.65f * f + 0.4f * std::sin(0.05f * r);
      d[1] = f == 0 ? 0.0f : -0.35f * f + 0.3f * std::cos(0.04f * c);
    });
    std::vector<Rect> warps;
    for (const Rect& b : blocks)
      warps.push_back(f == 0 ? b : Rect(b.x - kMargin, b.y - kMargin, kWarp, kWarp));
    testing::addMergeFrame(m, frame, flow, warps);
  }
  testing::finishMergeTables(m);
}

void setUp(testing::MergeScene& m) { setUp(m, {Rect(224, 224, kPad, kPad)}); }

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void BM_MergeBlock(benchmark::State& state) {
  testing::MergeScene m;
  setUp(m);
  Mat out(kPad, kPad, hx::HX_16SC3);
  for (auto _ : state) {
    mergeBlock(m.mergeInput(), 0, out, m.work);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_MergeBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MergeBlockOneThread(benchmark::State& state) {
  testing::MergeScene m;
  setUp(m);
  Mat out(kPad, kPad, hx::HX_16SC3);
  for (auto _ : state) {
    double seconds = 0;
    // A loop of the pool in flight sends every loop of the merge to its own caller.
    parallel_for_(
        Range(0, 2),
        [&](const Range& r) {
          if (r.start != 0) return;
          const double start = threadSeconds();
          mergeBlock(m.mergeInput(), 0, out, m.work);
          seconds = threadSeconds() - start;
        },
        2);
    state.SetIterationTime(seconds);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_MergeBlockOneThread)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_MergeBlocks(benchmark::State& state) {
  const bool ahead = state.range(0) != 0;
  constexpr int kFar = kSide - kMargin - kPad;
  const std::vector<Rect> blocks = {{kMargin, kMargin, kPad, kPad},
                                    {kFar, kMargin, kPad, kPad},
                                    {kMargin, kFar, kPad, kPad},
                                    {kFar, kFar, kPad, kPad}};
  const int n = static_cast<int>(blocks.size());
  testing::MergeScene m;
  setUp(m, blocks);
  Mat out(kPad, kPad, hx::HX_16SC3);
  for (auto _ : state) {
    m.work.ahead_block = -1;
    for (int b = 0; b < n; ++b) {
      mergeBlock(m.mergeInput(), b, out, m.work, ahead && b + 1 < n ? b + 1 : -1);
      benchmark::DoNotOptimize(out.data);
    }
  }
}
BENCHMARK(BM_MergeBlocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorta::plev

BENCHMARK_MAIN();
