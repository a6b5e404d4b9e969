// The float convolution operator against one core's fused multiply-add peak, measured in the same run:
// each case reports its share of the peak as `of_peak`.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "hwy/highway.h"
#include "ovra/cpu/conv_op.h"
#include "ovra/format/layer_records.h"
#include "support/ovra/layer_block.h"

namespace {

namespace hn = hwy::HWY_NAMESPACE;
using vorta::ovra::ConvLayer;
using vorta::ovra::testing::LayerBlock;

// Flops per second of independent fused multiply-add chains, enough of them to hide the latency.
double fmaPeak() {
  const hn::ScalableTag<float> d;
  constexpr int kChains = 12;
  constexpr int kSteps = 1 << 22;
  hn::Vec<decltype(d)> acc[kChains];
  for (int i = 0; i < kChains; ++i) acc[i] = hn::Set(d, 1.0f + i * 1e-3f);
  const auto a = hn::Set(d, 0.999999f), b = hn::Set(d, 1e-7f);
  const auto start = std::chrono::steady_clock::now();
  for (int s = 0; s < kSteps; ++s)
    for (int i = 0; i < kChains; ++i) acc[i] = hn::MulAdd(acc[i], a, b);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  float sink = 0;
  for (int i = 0; i < kChains; ++i) sink += hn::GetLane(acc[i]);
  benchmark::DoNotOptimize(sink);
  return 2.0 * kChains * kSteps * hn::Lanes(d) / seconds;
}

const double kPeak = fmaPeak();

void convolution(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0)), c = 32, size = 96, pad = k / 2;
  LayerBlock block(vorta::ovra::kEngineBuild, 8 << 20);
  auto& L = *reinterpret_cast<ConvLayer*>(block.layerBytes());
  L.group = 1;
  L.kernelH = L.kernelW = k;
  L.strideH = L.strideW = L.dilationH = L.dilationW = 1;
  L.padTop = L.padLeft = L.padBottom = L.padRight = pad;
  L.hasBias = 1;
  std::vector<float> in(c * size * size, 0.5f), out(c * size * size);
  block.addInput(1, c, size, size, in.data());
  block.addOutput(1, c, size, size, out.data());
  block.addConstant(std::vector<float>(c * c * k * k, 0.01f));
  block.addConstant(std::vector<float>(c, 0.1f));
  if (block.run(vorta::ovra::cpu::mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide) != vorta::ovra::kZelNOk) {
    state.SkipWithError("the layer failed");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(block.run(vorta::ovra::cpu::mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide));
  const double flops = 2.0 * c * c * k * k * size * size;
  state.counters["of_peak"] =
      benchmark::Counter(flops / kPeak, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_gflops"] = kPeak / 1e9;
}
BENCHMARK(convolution)->Arg(3)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
