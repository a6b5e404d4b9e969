// One frame's linearisation and luminance as the multi-frame step runs it at 4000x3000: 1500 rows of
// 2000 Bayer cells through the frame's tables, shaded by four gain maps, on one thread (a frame is
// one work item). The samples are a 14-bit ramp with noise, the gains a vignette of up to 2x.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "modules/plev/linearise_cells.h"
#include "modules/plev/plev_impl.h"

namespace vorta::plev {
namespace {

constexpr int kCells = 2000, kCellRows = 1500;
constexpr int kTableMid = 32768;

void BM_LineariseShadedFrame(benchmark::State& state) {
  PLEV_FrameParam frame;
  frame.depth = 14;
  frame.ispgain = 1.3f;
  frame.awb = {1.9f, 1.0f, 1.6f};
  frame.blacklevel = {1024, 1024, 1024, 1024};
  Mat tables;
  linearTables(frame, 16383, tables);
  CellRowTables t{};
  for (int k = 0; k < 4; ++k) t.phase[k] = tables.ptr<int16_t>(3 - k) + kTableMid;
  t.toLum = tables.ptr<int16_t>(4) + kTableMid;

  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 40.0f);
  std::vector<int16_t> source(size_t(2 * kCellRows) * 2 * kCells), gains(size_t(4) * kCellRows * kCells);
  for (int y = 0; y < 2 * kCellRows; ++y) {
    for (int x = 0; x < 2 * kCells; ++x) {
      const float v = 1024 + 12000.0f * x / (2 * kCells) + noise(rng);
      source[size_t(y) * 2 * kCells + x] = static_cast<int16_t>(std::clamp(v, 0.0f, 16383.0f));
    }
  }
  for (int r = 0; r < kCellRows; ++r) {
    for (int c = 0; c < kCells; ++c) {
      const float dx = (c - kCells / 2) / float(kCells), dy = (r - kCellRows / 2) / float(kCells);
      const auto g = static_cast<int16_t>(4096 * (1 + 4 * (dx * dx + dy * dy)));
      for (int k = 0; k < 4; ++k) gains[(size_t(k) * kCellRows + r) * kCells + c] = g;
    }
  }
  std::vector<int16_t> samples(source.size()), lum(size_t(kCellRows) * kCells);
  for (auto _ : state) {
    state.PauseTiming();
    samples = source;
    state.ResumeTiming();
    for (int r = 0; r < kCellRows; ++r) {
      const int16_t* gain[4];
      for (int k = 0; k < 4; ++k) gain[k] = gains.data() + (size_t(k) * kCellRows + r) * kCells;
      int16_t* top = samples.data() + size_t(2 * r) * 2 * kCells;
      lineariseCellRow<true>(top, top + 2 * kCells, gain, t, lum.data() + size_t(r) * kCells, kCells);
    }
    benchmark::DoNotOptimize(lum.data());
  }
}
BENCHMARK(BM_LineariseShadedFrame)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorta::plev

BENCHMARK_MAIN();
