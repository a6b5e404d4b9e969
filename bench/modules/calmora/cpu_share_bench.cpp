// One tile of Calmora's CPU share (the smoothing net through Ovra) against the same tile on the HTP
// wrapper's denoiser, both on one core. Each is reported as a multiple of the HTP tile's time
// ("x_htp"), for the three-channel and the four-channel (Bayer cell) tile.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "modules/calmora/cpu_net.h"
#include "runtime/platform/htp.h"
#include "runtime/platform/htp_model.h"
#include "support/textured_tile.h"

namespace vorta {
namespace {

constexpr uint32_t kTile = 512;

double htpSeconds(uint32_t channels) {
  static double seconds[5] = {};
  if (seconds[channels] > 0) return seconds[channels];
  const auto algorithm = channels == 3 ? HtpAlgorithm::kDenoiseRgb : HtpAlgorithm::kDenoiseBayer;
  const HtpModelBlob blob = makeHtpModelBlob({algorithm, {kTile, kTile, channels, 2}, 1.0f});
  void* handle = nullptr;
  if (Zel_HTP_Init(&handle, 0, blob.data(), blob.size(), 1) != 0) return 1;
  std::vector<uint16_t> in = testing::withNoise(testing::texturedPicture(kTile, kTile, channels, 3), 1300, 4);
  std::vector<uint16_t> out(in.size());
  const uint64_t bytes = in.size() * 2;
  HtpTensor a = {kTile, kTile, channels, 2, bytes, in.data(), 0},
            b = {kTile, kTile, channels, 2, bytes, out.data(), 0};
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    Zel_HTP_Process_WithDsp(handle, &a, 1, &b, 1, 0, 1);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  Zel_HTP_UnInit(&handle, 1);
  return seconds[channels] = best;
}

void BM_CpuShareTile(benchmark::State& state) {
  const auto channels = static_cast<uint32_t>(state.range(0));
  std::unique_ptr<CalmoraCpuNet> net;
  if (CalmoraCpuNet::create(channels, kTile, kTile, &net) != 0) {
    state.SkipWithError("no net");
    return;
  }
  std::vector<float> in(size_t{channels} * kTile * kTile, 0.5f), out(in.size());
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 997) / 997.0f;
  net->bind(channels, channels, kTile, kTile, 0, in.data(), out.data());
  for (auto _ : state) benchmark::DoNotOptimize(net->forward());
  state.counters["x_htp"] = benchmark::Counter(htpSeconds(channels) * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CpuShareTile)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorta

BENCHMARK_MAIN();
