// One Dravik block and one whole run, each also reported as a multiple of copying the block's network
// input ("x_copy"): the merging network, the frame stages of a block on the CPU stages (the OpenCL
// kernels' reference), and a run of six frames at 1344 x 1344 (nine blocks) on the OpenCL device.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "modules/dravik/frame_stages.h"
#include "modules/dravik/hx_dravik.h"
#include "modules/dravik/network.h"
#include "modules/dravik/raw_format.h"

namespace vorta::dravik {
namespace {

// The flow, warp and descriptor lists below are all sized by this count, so they change together
// with it.
constexpr int kFrames = 6;
constexpr size_t kInputValues = static_cast<size_t>(kTileCells) * kTileCells * kValuesPerCell * kFrames;

// Both `lo` and `hi` can be drawn, and they must fit in 16 bits because the cast would wrap them.
// A fixed seed repeats the same samples on every run.
std::vector<uint16_t> randomSamples(size_t n, int lo, int hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<uint16_t> v(n);
  for (auto& s : v) s = static_cast<uint16_t>(d(rng));
  return v;
}

// A burst of n x n 12-bit frames, frame i seeded with seed + i.
std::vector<std::vector<uint16_t>> randomBurst(int n, uint32_t seed) {
  std::vector<std::vector<uint16_t>> frames;
  for (int i = 0; i < kFrames; ++i)
    frames.push_back(randomSamples(static_cast<size_t>(n) * n, 64, 4095, seed + static_cast<uint32_t>(i)));
  return frames;
}

// The best of 20 copies of `kInputValues` 16-bit values. The static keeps the first result, so
// every case in the process divides by the same figure.
double copySeconds() {
  static const double seconds = [] {
    const std::vector<uint16_t> a = randomSamples(kInputValues, 0, 65535, 1);
    std::vector<uint16_t> b(a.size());
    double best = 1e9;
    for (int i = 0; i < 20; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      std::memcpy(b.data(), a.data(), a.size() * 2);
      // Makes the copied bytes count as used, so that the copy cannot be dropped.
      benchmark::DoNotOptimize(b.data());
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  }();
  return seconds;
}

// Call it after the timed loop, when the iteration count is final and the copies go untimed. The
// rate is copy time x iterations / run time, and the inversion turns it over: at 2 ms a copy, 10
// iterations in 1 s give 0.02, reported as 50.
void reportCopies(benchmark::State& state) {
  state.counters["x_copy"] = benchmark::Counter(copySeconds() * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_NetworkBlock(benchmark::State& state) {
  std::unique_ptr<Network> net;
  if (Network::create(0, &net) != kOk) return state.SkipWithError("no network");
  // Each pixel of each frame has one colour present, as the frame stages write.
  std::vector<uint16_t> in(kInputValues, 0);
  const std::vector<uint16_t> codes = randomSamples(kInputValues / 3, 1000, 30000, 2);
  // Value i goes to triple i at place i % 3, and the other two stay 0: i = 0, 1, 2, 3 fill indices
  // 0, 4, 8, 9.
  for (size_t i = 0; i < codes.size(); ++i) in[3 * i + i % 3] = codes[i];
  std::vector<uint16_t> out(static_cast<size_t>(kBlockPixels) * kBlockPixels * 3);
  for (auto _ : state) benchmark::DoNotOptimize(net->infer(in.data(), out.data(), kFrames));
  reportCopies(state);
}

void BM_FrameStagesBlock(benchmark::State& state) {
  const int n = 1344;
  std::vector<std::vector<uint16_t>> frames = randomBurst(n, 3);
  // Two floats for each 2 x 2 cell: 672 x 672 x 2 = n * n / 2.
  std::vector<std::vector<float>> flows(kFrames, std::vector<float>(static_cast<size_t>(n) * n / 2, 1.5f));
  std::vector<SharedView> fv, lv;
  for (auto& f : frames) fv.push_back({f.data(), 0});
  for (auto& f : flows) lv.push_back({f.data(), 0});
  OclAIBayerPara p;
  p.brows = p.bcols = n, p.rawdark = 64, p.rawsat = 4095, p.count = p.warp_count = kFrames;
  p.pat = phaseWord(CellPattern::kRGGB);
  // The commas keep both assignments in the loop's single statement. The channel is the colour's
  // index reversed: 0 becomes 2, 1 stays 1.
  for (int k = 0; k < 4; ++k)
    p.normalise.colour[k] = static_cast<int>(phaseColour(p.pat, k)),
    p.normalise.channel[k] = 2 - p.normalise.colour[k];
  // 4031 is `rawsat` less `rawdark`, 4095 - 64, so these three values move together.
  p.normalise.rawdark = 64, p.normalise.cvtK = 14.8f, p.normalise.cvtB = 3, p.normalise.inv = 1.0f / 4031;
  p.normalise.gain[0] = p.normalise.gain[1] = p.normalise.gain[2] = 1, p.normalise.maxValue = 15;
  p.normalise.quant = 1, p.normalise.scale = kModelQuant[0].qscale;
  std::vector<uint16_t> out(kInputValues);
  p.block_num = 1, p.block[0] = {out.data(), 0};
  auto stages = makeCpuStages();
  if (stages->beginBlocks(p, fv, lv, 0) != kOk) {
    state.SkipWithError("the block stages did not start");
    return;
  }
  // The warp rectangle reaches 72 pixels past the block on each side: 400 - 72 = 328 and 528 + 144
  // = 672. The half rectangle is the block's numbers divided by two.
  BlockJob job{{400, 400, 528, 528}, {}, {}};
  job.warp.assign(kFrames, {328, 328, 672, 672});
  job.half.assign(kFrames, {200, 200, 264, 264});
  for (auto _ : state) benchmark::DoNotOptimize(stages->block(job, 0));
  reportCopies(state);
}

// `x_copy` here still divides by one block's input, although a run covers nine blocks.
void BM_WholeRun(benchmark::State& state) {
  const int n = 1344;
  std::vector<std::vector<uint16_t>> frames = randomBurst(n, 9);
  std::vector<uint16_t> out(static_cast<size_t>(n) * n * 3);
  HX_DRAVIK_Param mr;
  if (hx_dravik_initialize(&mr, 0, 0, 0) != kOk) return state.SkipWithError("no module");
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) {
      mr.input[i] = {0xD11, n, n, {reinterpret_cast<uint8_t*>(frames[i].data())}, {0}};
    }
    mr.output = {KOVI_PAF_MULTIFRAME_OUT, n, n, {reinterpret_cast<uint8_t*>(out.data())}, {0}};
    mr.count = kFrames;
    mr.rawdark = 64;
    benchmark::DoNotOptimize(hx_dravik_run_all(&mr));
  }
  // Released outside the timed loop, while the frames and the output that `mr` points to are still
  // alive.
  if (hx_dravik_release(&mr) != kOk) state.SkipWithError("the module did not release");
  reportCopies(state);
}

BENCHMARK(BM_NetworkBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameStagesBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeRun)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace vorta::dravik

BENCHMARK_MAIN();
