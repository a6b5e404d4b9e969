// Full-frame RAW passes at 4000 x 3000, each reported as a multiple of copying the bytes it reads
// and writes ("x_copy"), so that figures compare across machines.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "image/mqv/mat.h"
#include "stages/raw/demosaic.h"
#include "stages/raw/lens_shading.h"
#include "stages/raw/linear_fusion_scale.h"
#include "stages/raw/normalize14.h"
#include "stages/raw/previews.h"
#include "stages/raw/raw_warp.h"
#include "stages/raw/white_balance.h"
#include "stages/raw/yuv_output.h"

namespace vorta {
namespace {

// Builds synthetic 12-megapixel frames and times one RAW pass per benchmark against a plain
// memcpy. Each benchmark prepares its buffers, then hands `measure` a byte count and a lambda;
// `measure` times the copy first, then the pass in each iteration, and divides the two. Only the
// lambda is timed, so set-up stays out of the figure. The byte counts are worked out by hand from
// the image sizes and types, and must change with them.
constexpr int kW = 4000;
constexpr int kH = 3000;
// The size_t operand makes the whole product size_t; one 16-bit plane is 4000 * 3000 * 2 =
// 24,000,000 bytes.
constexpr size_t kRawBytes = size_t{kW} * kH * 2;

// Seconds to copy `bytes` once, the best of a few runs.
double copy_seconds(size_t bytes) {
  // Both buffers are written on construction, so the first touch of their memory falls outside the
  // timed copies.
  std::vector<uint8_t> a(bytes, 1), b(bytes);
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

std::vector<uint16_t> raw_frame(int bits) {
  std::vector<uint16_t> v(size_t{kW} * kH);
  // The fixed seed repeats the same samples in each run; the mask keeps the low bits, so 10 bits
  // give 0 to 1023 and 14 give 0 to 16383.
  std::mt19937 rng(1);
  for (auto& s : v) s = static_cast<uint16_t>(rng() & ((1u << bits) - 1));
  return v;
}

// Runs `pass` and reports its time per iteration as a multiple of copying `bytes`.
template <typename Pass>
void measure(benchmark::State& state, size_t bytes, Pass pass) {
  const double copy = copy_seconds(bytes);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    pass();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // A mean of 60 ms a pass against a 20 ms copy gives 3. The copy is a best time but the pass a
  // mean, so one disturbed iteration raises the figure.
  state.counters["x_copy"] = total / static_cast<double>(state.iterations()) / copy;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Normalize14(benchmark::State& state) {
  std::vector<uint16_t> pixels = raw_frame(10);
  mqv::Mat lsc(kH, kW, mqv::MQV_16SC1);
  lsc.setTo(4);
  measure(state, 2 * kRawBytes, [&] {
    _tag_RAWImage f;
    f.data = pixels.data(), f.i32Width = kW, f.i32Height = kH, f.step = 2 * kW, f.depth = 10;
    // The samples span 0 to 1023, so some lie below this black level and the pass meets values on
    // both sides of it.
    for (int& b : f.lBlackLevel) b = 64;
    apply_lsc_digitalgain_to14b(f, lsc);
  });
}

void BM_LensShadingMap(benchmark::State& state) {
  _tag_ZEL_LenshadingTable table;
  table.enable_lsc = 1;
  for (auto& g : table.flscTable) std::fill_n(g, kLensShadingCells, 1.5f);
  const float gains[3] = {2, 1, 1.5f};
  mqv::Mat map(kH, kW, mqv::MQV_16UC1);
  measure(state, kRawBytes, [&] { lsc_resize(&table, map, ZBP_RGGB, gains); });
}

void BM_WhiteBalance(benchmark::State& state) {
  std::vector<uint16_t> pixels = raw_frame(14);
  mqv::Mat img(kH, kW, mqv::MQV_16UC1, pixels.data());
  const float gains[3] = {2, 1, 1.5f};
  measure(state, 2 * kRawBytes, [&] { apply_awbgain_scale(img, gains, ZBP_RGGB, 1.0f / 16, 14, 10, true); });
}

void BM_Demosaic(benchmark::State& state) {
  std::vector<uint16_t> pixels = raw_frame(14);
  mqv::Mat raw(kH, kW, mqv::MQV_16UC1, pixels.data()), out(kH, kW, mqv::MQV_16UC3);
  const int method = static_cast<int>(state.range(0));
  // One plane in and three channels out make four planes, 96,000,000 bytes.
  measure(state, 4 * kRawBytes, [&] { raw_engine::makeDemosaic(raw, out, ZBP_RGGB, method); });
}

void BM_GreenEquilibrate(benchmark::State& state) {
  std::vector<uint16_t> pixels = raw_frame(14);
  mqv::Mat raw(kH, kW, mqv::MQV_16UC1, pixels.data()), scratch(kH, kW / 2, mqv::MQV_16SC1);
  // The half-width scratch image, 12,000,000 bytes, has no term of its own in the count.
  measure(state, 2 * kRawBytes, [&] { raw_engine::green_equilibrate(raw, scratch, 0.6f, ZBP_RGGB); });
}

void BM_Preview(benchmark::State& state) {
  std::vector<uint16_t> pixels = raw_frame(14);
  mqv::Mat raw(kH, kW, mqv::MQV_16SC1, pixels.data());
  mqv::Mat dst(kH / 4, kW / 4, mqv::MQV_8UC3), out2(kH / 4, kW / 4, mqv::MQV_8UC3);
  const float gains[3] = {2, 1, 1.5f};
  measure(state, kRawBytes, [&] { spit_raw_bgr_down4(raw, dst, out2, gains, ZBP_RGGB, 1.0f, 64, 14, true); });
}

void BM_RawWarp(benchmark::State& state) {
  std::vector<uint16_t> pixels = raw_frame(14);
  mqv::Mat in(kH, kW, mqv::MQV_16UC1, pixels.data()), out(kH, kW, mqv::MQV_16UC1);
  mqv::Mat ox(kH / 4, kW / 4, mqv::MQV_32FC1), oy(kH / 4, kW / 4, mqv::MQV_32FC1);
  const std::vector<double> h = {1.001, 0.004, 3.2, -0.003, 0.999, -2.1, 1e-7, 0, 1};
  // The offset maps are filled once, before the timing, so the figure covers the warp alone.
  get_homo_offset(h, ox, oy);
  measure(state, 2 * kRawBytes, [&] { warp_rawimage_by_offset(in, out, ox, oy); });
}

void BM_YuvOutput(benchmark::State& state) {
  mqv::Mat bgr(kH, kW, mqv::MQV_16UC3), y(kH, kW, mqv::MQV_16UC1), uv(kH / 2, kW, mqv::MQV_16UC1);
  std::vector<uint16_t> lut(1024, 7);
  const float ccm[9] = {1.2f, -0.1f, -0.1f, -0.1f, 1.2f, -0.1f, -0.1f, -0.1f, 1.2f};
  // Three BGR channels in, then a full Y plane and a half-height UV plane out: 4.5 planes,
  // 108,000,000 bytes.
  measure(state, 3 * kRawBytes + kRawBytes * 3 / 2, [&] {
    // The refill gives each conversion the same input, and its time is part of the pass.
    bgr.setTo(0x10);
    convert_bgr_to_yuv(bgr, y, uv, 14, 10, ccm, lut.data());
  });
}

void BM_LinearFusionScale(benchmark::State& state) {
  mqv::Mat a(kH, kW, mqv::MQV_16UC3), b(kH, kW, mqv::MQV_16UC3), w(kH, kW, mqv::MQV_8UC1);
  mqv::Mat p(kH / 4, kW / 4, mqv::MQV_8UC3);
  w.setTo(64);
  // The two BGR images hold six planes, counted twice for 288,000,000 bytes; the 8-bit weights add
  // 12,000,000.
  measure(state, 12 * kRawBytes / 2 * 2 + kRawBytes / 2,
          [&] { bgr_scale_linearfusion_separate_down4(a, 4.0f, b, 1.0f, w, 18, p, 0.25f); });
}

BENCHMARK(BM_Normalize14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LensShadingMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhiteBalance)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Demosaic)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GreenEquilibrate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Preview)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawWarp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YuvOutput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinearFusionScale)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorta

BENCHMARK_MAIN();
