// The CPU dense flow of one frame as the multi-frame step searches it at 4000x3000: luminance planes
// of 2000 x 1500 in 8 bits, the Bayer preset (patch 32, stride 24, finest level 1). The frame is the
// reference's texture moved by a smooth field of a few pixels, so that every level has work to do.

#include <benchmark/benchmark.h>

#include <cmath>

#include "modules/plev/dis_flow.h"

namespace vorta::plev {
namespace {

constexpr int kCols = 2000, kRows = 1500;

float texture(float x, float y) {
  return 128 + 50 * std::sin(0.071f * x + 0.4f * std::sin(0.013f * y)) * std::cos(0.053f * y) +
         30 * std::sin(0.19f * x + 0.23f * y);
}

Mat frame(bool moved) {
  Mat m(kRows, kCols, hx::HX_8UC1);
  for (int r = 0; r < kRows; ++r) {
    uint8_t* row = m.ptr<uint8_t>(r);
    for (int c = 0; c < kCols; ++c) {
      const float dx = moved ? 3.4f + 2.0f * std::sin(0.004f * r) : 0.0f;
      const float dy = moved ? -1.7f + 1.5f * std::cos(0.005f * c) : 0.0f;
      row[c] = static_cast<uint8_t>(std::lround(std::fmin(std::fmax(texture(c - dx, r - dy), 0.0f), 255.0f)));
    }
  }
  return m;
}

void BM_DenseFlow(benchmark::State& state) {
  const Mat i0 = frame(false), i1 = frame(true);
  Mat flow;
  for (auto _ : state) {
    DISOpticalFlowImpl dis;
    dis.finest_scale = 1;
    dis.patch_size = 32;
    dis.patch_stride = 24;
    dis.grad_descent_iter = 30;
    dis.border_size = 32;
    dis.calc(i0, i1, flow);
    benchmark::DoNotOptimize(flow.data);
  }
}
BENCHMARK(BM_DenseFlow)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorta::plev

BENCHMARK_MAIN();
