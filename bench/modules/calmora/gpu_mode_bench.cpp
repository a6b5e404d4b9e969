// Calmora's GPU mode over a 2000 x 3000 Bayer frame (four tile columns, three tile rows) on the
// machine's OpenCL device, with the smoothing net's tensors in buffers and in images. The image case
// reports its time as a multiple of the buffer case's ("x_buffer"), measured in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "modules/calmora/calmora_bayer.h"
#include "ovra/opencl/backend_runtime.h"

namespace vorta {
namespace {

constexpr uint32_t kRows = 2000, kColumns = 3000;

ZCMParam params() {
  ZCMParam p{};
  Calmora_GetDefaultParam(&p);
  p.iHeight = kRows, p.iWidth = kColumns;
  p.iModelindex = 3833, p.iUse_hta = 0, p.iBayerPattern = static_cast<uint32_t>(CalmoraPattern::kRggb);
  p.iBitDepthIn = p.iBitDepthOut = 12;
  return p;
}

// Seconds of the fastest of `runs` runs in the storage `images` forces; 0 when the mode cannot start.
double secondsPerRun(bool images, int runs) {
  ovra::ocl::forceStorage(images ? 1 : 0);
  const ZCMParam p = params();
  void* handle = nullptr;
  // The GPU mode refuses the network start and keeps the handle, which Calmoracpu_Init sets up.
  static_cast<void>(Calmora_Init(&handle, &p));
  double best = 0;
  if (handle != nullptr && Calmoracpu_Init(nullptr, handle, &p) == 0) {
    std::vector<uint16_t> image(size_t{kRows} * kColumns);
    for (size_t i = 0; i < image.size(); ++i)
      image[i] = static_cast<uint16_t>(1200 + 900 * std::sin(0.01 * i));
    for (int r = 0; r <= runs; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      if (Calmora(handle, &p, image.data(), nullptr, nullptr) != 0) {
        best = 0;
        break;
      }
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // The first run builds the programs.
      if (r == 1 || (r > 1 && s < best)) best = s;
    }
  }
  if (handle != nullptr) {
    // Releasing answers 0.
    static_cast<void>(Calmoracpu_UnInit(nullptr, handle, &p));
    static_cast<void>(Calmora_UnInit(handle));
  }
  ovra::ocl::forceStorage(-1);
  return best;
}

void BM_GpuMode(benchmark::State& state) {
  const bool images = state.range(0) != 0;
  double seconds = 0;
  for (auto _ : state) {
    seconds = secondsPerRun(images, 3);
    if (seconds == 0) {
      state.SkipWithError("the GPU mode does not start");
      return;
    }
    state.SetIterationTime(seconds);
  }
  if (images) state.counters["x_buffer"] = seconds / secondsPerRun(false, 3);
}
BENCHMARK(BM_GpuMode)
    ->ArgName("images")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorta

BENCHMARK_MAIN();
