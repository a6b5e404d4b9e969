// The denoising network on one tile of 512 x 512, RGB and Bayer cells (the multi-frame step's blocks),
// on one core, against an edge-preserving filter of the same job: OpenCV's bilateral filter (d = 5,
// float) on one thread. Each is also reported as a multiple of the bilateral filter's time
// ("x_bilateral").

#include <benchmark/benchmark.h>

#include <chrono>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "runtime/platform/htp.h"
#include "runtime/platform/htp_model.h"
#include "support/textured_tile.h"

namespace vorta {
namespace {

constexpr HtpShape kTile = {512, 512, 3, 2};
constexpr double kSigma = 0.02 * 65535;

const std::vector<uint16_t>& noisyTile() {
  static const auto tile = testing::withNoise(testing::texturedPicture(512, 512, 3, 5), kSigma, 6);
  return tile;
}

// Seconds of one bilateral filter, the best of a few runs.
double bilateralSeconds() {
  static const double seconds = [] {
    cv::setNumThreads(1);
    cv::Mat in(512, 512, CV_16UC3, const_cast<uint16_t*>(noisyTile().data())), f, out;
    in.convertTo(f, CV_32FC3, 1.0 / 65535);
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      cv::bilateralFilter(f, out, 5, 3 * 0.02, 2.0);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  }();
  return seconds;
}

void BM_BilateralFilter(benchmark::State& state) {
  cv::setNumThreads(1);
  cv::Mat in(512, 512, CV_16UC3, const_cast<uint16_t*>(noisyTile().data())), f, out;
  in.convertTo(f, CV_32FC3, 1.0 / 65535);
  for (auto _ : state) cv::bilateralFilter(f, out, 5, 3 * 0.02, 2.0);
  state.counters["x_bilateral"] =
      benchmark::Counter(bilateralSeconds() * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One call of the network on a tile of `channels`, the model's strength `strength`.
void denoiseTile(benchmark::State& state, HtpAlgorithm algorithm, uint32_t channels, float strength,
                 const std::vector<uint16_t>& tile) {
  const HtpShape shape = {512, 512, channels, 2};
  const HtpModelBlob blob = makeHtpModelBlob({algorithm, shape, strength});
  void* handle = nullptr;
  if (Zel_HTP_Init(&handle, 0, blob.data(), blob.size(), 1) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  std::vector<uint16_t> in = tile, out(in.size());
  const uint64_t bytes = in.size() * 2;
  HtpTensor input = {512, 512, channels, 2, bytes, in.data(), 0};
  HtpTensor output = {512, 512, channels, 2, bytes, out.data(), 0};
  for (auto _ : state) benchmark::DoNotOptimize(Zel_HTP_Process_WithDsp(handle, &input, 1, &output, 1, 0, 1));
  state.counters["x_bilateral"] =
      benchmark::Counter(bilateralSeconds() * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  Zel_HTP_UnInit(&handle, 1);
}

void BM_DenoiseRgbTile(benchmark::State& state) {
  denoiseTile(state, HtpAlgorithm::kDenoiseRgb, 3, 1.5f, noisyTile());
}

void BM_DenoiseBayerTile(benchmark::State& state) {
  static const auto tile = testing::withNoise(testing::texturedPicture(512, 512, 4, 5), kSigma, 6);
  denoiseTile(state, HtpAlgorithm::kDenoiseBayer, 4, 1.2f, tile);
}

BENCHMARK(BM_BilateralFilter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DenoiseRgbTile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DenoiseBayerTile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorta

BENCHMARK_MAIN();
