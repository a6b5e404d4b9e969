// The float convolution operator against one core's fused multiply-add peak, measured in the same run:
// each case reports its share of the peak as `of_peak`. The 8-bit operator on the same layer reports
// the same measure, so that the two compare as a ratio. `versusOneDnn` runs oneDNN on the same layers,
// turn about with Ovra, and reports Ovra's time over oneDNN's as `over_onednn`. Run it on one core:
// `taskset -c 3 ovra_conv_bench`.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <time.h>

#include "hwy/highway.h"
#include "models/builder/conv_packing.h"
#include "onednn_conv.h"
#include "ovra/cpu/conv3d_op.h"
#include "ovra/cpu/conv_cached_op.h"
#include "ovra/cpu/conv_op.h"
#include "ovra/cpu/kernels/conv_cached.h"
#include "ovra/format/layer_records.h"
#include "support/ovra/layer_block.h"

namespace {

namespace hn = hwy::HWY_NAMESPACE;
using vorta::bench::ConvShape;
using vorta::ovra::ConvLayer;
using vorta::ovra::testing::LayerBlock;

// The processor time of this process: on a shared core it leaves out the turns that other processes
// take, which a clock on the wall counts to whatever they interrupt.
double processorSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Flops per second of independent fused multiply-add chains, enough of them to hide the latency. On a
// shared machine a run may find its caches and predictors taken over by others, so the peak is the
// best of many short runs, and every case adds a few runs of its own before it reads it.
double fmaPeakRun() {
  const hn::ScalableTag<float> d;
  constexpr int kChains = 12;
  constexpr int kSteps = 1 << 20;
  hn::Vec<decltype(d)> acc[kChains];
  for (int i = 0; i < kChains; ++i) acc[i] = hn::Set(d, 1.0f + i * 1e-3f);
  const auto a = hn::Set(d, 0.999999f), b = hn::Set(d, 1e-7f);
  const double start = processorSeconds();
  for (int s = 0; s < kSteps; ++s)
    for (int i = 0; i < kChains; ++i) acc[i] = hn::MulAdd(acc[i], a, b);
  const double seconds = processorSeconds() - start;
  float sink = 0;
  for (int i = 0; i < kChains; ++i) sink += hn::GetLane(acc[i]);
  benchmark::DoNotOptimize(sink);
  return 2.0 * kChains * kSteps * hn::Lanes(d) / seconds;
}

double fmaPeak() {
  static double peak = 0;
  for (int run = 0; run < (peak == 0 ? 20 : 5); ++run) peak = std::max(peak, fmaPeakRun());
  return peak;
}

// The 2-D Conv layer of every case: the shape's outputs, kernel, strides and pads, dilation 1, a bias;
// 8-bit layers get the requantiser (multiplier 2^20, shift 30) as well.
void convLayer(LayerBlock& block, const ConvShape& s, int group, bool bytes) {
  auto& L = *reinterpret_cast<ConvLayer*>(block.layerBytes());
  L.group = group;
  L.numOutput = s.outputs;
  L.kernelH = s.kernelH;
  L.kernelW = s.kernelW;
  L.strideH = s.strideH;
  L.strideW = s.strideW;
  L.dilationH = L.dilationW = L.word100 = 1;
  L.padTop = s.padTop;
  L.padLeft = s.padLeft;
  L.padBottom = s.padBottom;
  L.padRight = s.padRight;
  L.hasBias = 1;
  if (bytes) {
    block.word<int32_t>(116, 1 << 20);
    block.word<uint8_t>(123, 30);
  }
}

// Times `forward` on the laid-out block once it has run without fault, and reports the flops of the
// direct convolution as a share of the peak.
template <class Forward>
void measure(benchmark::State& state, LayerBlock& block, Forward forward, double flops) {
  if (block.run(forward) != vorta::ovra::kZelNOk) {
    state.SkipWithError("the layer failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(block.run(forward));
  state.counters["of_peak"] =
      benchmark::Counter(flops / fmaPeak(), benchmark::Counter::kIsIterationInvariantRate);
}

void convolution(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0)), c = 32, size = 96, pad = k / 2;
  LayerBlock block(vorta::ovra::kEngineBuild, 8 << 20);
  convLayer(block, ConvShape::square(c, c, k, 1, pad, size), 1, false);
  std::vector<float> in(c * size * size, 0.5f), out(c * size * size);
  block.addInput(1, c, size, size, in.data());
  block.addOutput(1, c, size, size, out.data());
  block.addConstant(std::vector<float>(c * c * k * k, 0.01f));
  block.addConstant(std::vector<float>(c, 0.1f));
  measure(state, block, vorta::ovra::cpu::mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide,
          2.0 * c * c * k * k * size * size);
  state.counters["peak_gflops"] = fmaPeak() / 1e9;
}
BENCHMARK(convolution)->Arg(3)->Arg(1)->Unit(benchmark::kMillisecond);

void byteConvolution(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0)), c = 32, size = 96, pad = k / 2;
  LayerBlock block(vorta::ovra::kEngineBuild, 8 << 20);
  convLayer(block, ConvShape::square(c, c, k, 1, pad, size), 1, true);
  std::vector<uint8_t> in(c * size * size, 100), out(c * size * size);
  block.addInput(1, c, size, size, in.data(), vorta::ovra::DType::kUint8);
  block.addOutput(1, c, size, size, out.data(), vorta::ovra::DType::kUint8);
  block.addConstant(std::vector<uint8_t>(c * c * k * k, 130), vorta::ovra::DType::kUint8).zeroPoint = 128;
  block.addConstant(std::vector<int32_t>(c, 7), vorta::ovra::DType::kInt32);
  measure(state, block, vorta::ovra::cpu::mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide,
          2.0 * c * c * k * k * size * size);
}
BENCHMARK(byteConvolution)->Arg(3)->Arg(1)->Unit(benchmark::kMillisecond);

// The cache-blocked kernels on the same layer: 0 direct 3x3, 1 Winograd 3x3 (which saves multiplies, so
// its share may pass 1), 2 1x1, 3 3x3 stride 2, 4 depthwise 3x3. Flops count the direct convolution.
void cachedConvolution(benchmark::State& state) {
  using vorta::ovra::CachedLayout;
  const int kind = static_cast<int>(state.range(0)), c = 32, size = 96;
  const int k = kind == 2 ? 1 : 3, stride = kind == 3 ? 2 : 1, pad = k / 2, group = kind == 4 ? c : 1;
  const int outSize = (size + 2 * pad - k) / stride + 1;
  LayerBlock block(vorta::ovra::kEngineBuild, 8 << 20);
  convLayer(block, ConvShape::square(c, c, k, stride, pad, size), group, false);
  std::vector<float> in(c * size * size, 0.5f), out(c * outSize * outSize);
  block.addInput(1, c, size, size, in.data());
  block.addOutput(1, c, outSize, outSize, out.data());
  const std::vector<float> plain(static_cast<size_t>(c) * (c / group) * k * k, 0.01f);
  const CachedLayout layouts[] = {CachedLayout::kDirect3x3, CachedLayout::kWinograd, CachedLayout::k1x1,
                                  CachedLayout::kDirect3x3S2, CachedLayout::k1x1};
  const std::vector<float> weights = kind == 1   ? vorta::ovra::builder::packConvWinograd(plain, c, c)
                                     : kind == 2 ? vorta::ovra::builder::packConv1x1(plain, c, c)
                                     : kind == 4 ? plain
                                                 : vorta::ovra::builder::packConvDirect3x3(plain, c, c);
  block.addConstant(weights, vorta::ovra::DType::kFloat32, static_cast<vorta::ovra::Layout>(layouts[kind]));
  block.addConstant(std::vector<float>(c, 0.1f));
  block.addScratchTensor(1 << 20);
  measure(state, block, vorta::ovra::cpu::mf_ZelN_Conv_Cached_Opt_FLOAT_OpEnv_KnlSlide,
          2.0 * c * (c / group) * k * k * outSize * outSize);
}
BENCHMARK(cachedConvolution)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The 8-bit cache-blocked 3x3 stride-1 layer: 0 direct, 1 Winograd; the same measure as above.
void cachedByteConvolution(benchmark::State& state) {
  using vorta::ovra::CachedLayout;
  const bool winograd = state.range(0) == 1;
  const int c = 32, size = 96;
  LayerBlock block(vorta::ovra::kEngineBuild, 8 << 20);
  convLayer(block, ConvShape::square(c, c, 3, 1, 1, size), 1, true);
  std::vector<uint8_t> in(c * size * size, 100), out(c * size * size);
  block.addInput(1, c, size, size, in.data(), vorta::ovra::DType::kUint8);
  block.addOutput(1, c, size, size, out.data(), vorta::ovra::DType::kUint8);
  const std::vector<uint8_t> plain(static_cast<size_t>(c) * c * 9, 130);
  if (winograd) {
    block.addConstant(vorta::ovra::builder::packConvWinogradBytes(plain, c, c, 128),
                      vorta::ovra::DType::kUint16, static_cast<vorta::ovra::Layout>(CachedLayout::kWinograd));
  } else {
    block
        .addConstant(vorta::ovra::builder::packConvDirect3x3(plain, c, c), vorta::ovra::DType::kUint8,
                     static_cast<vorta::ovra::Layout>(CachedLayout::kDirect3x3))
        .zeroPoint = 128;
  }
  block.addConstant(std::vector<int32_t>(c, 7), vorta::ovra::DType::kInt32);
  block.addScratchTensor(1 << 20);
  measure(state, block, vorta::ovra::cpu::mf_ZelN_Conv_Cached_Opt_FLOAT_OpEnv_KnlSlide,
          2.0 * c * c * 9 * size * size);
}
BENCHMARK(cachedByteConvolution)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// A one-channel kh x kw kernel over a size x size input, padded kh - 1 above and kw - 1 left and not
// below or right: each output sums the taps up and left of it.
constexpr ConvShape aboveLeft(int kh, int kw, int size) {
  return {.inputs = 1,
          .outputs = 1,
          .kernelH = kh,
          .kernelW = kw,
          .padTop = kh - 1,
          .padLeft = kw - 1,
          .height = size,
          .width = size};
}

// The layers that Ovra and oneDNN both run: the bench's own 32-channel cases at 96 x 96, then every
// distinct Conv layer of the library's nets, and the 3 x 3 case at an odd width, whose rows end in the
// kernels' edge columns. The nets' layers: the 4 x 4 stride-4 block features, 3 x 3 neighbourhoods and
// 1 x 1 mixes of the sky net in its two forms (rows 2 and 3 are the accurate form's, "light" and
// "accurate" mark the other rows of one form only, the rest both share), the face net and the portrait
// net; the sky net's 24 x 1 ramp, the face net's 24 x 24 ellipse and the portrait net's 20 x 20 region,
// the kernels of their positional maps, and the portrait net's 35 x 1 shift of skin down the picture;
// and the smoothing net's pointwise mixes at a 512 x 512 tile, Bayer (4 planes) and RGB (3). New rows
// go at the end, so that the indices in the docs' filters stay.
struct VersusCase {
  const char* name;
  ConvShape shape;
};
constexpr VersusCase kVersus[] = {
    {"3x3 32>32 96", ConvShape::square(32, 32, 3, 1, 1, 96)},
    {"1x1 32>32 96", ConvShape::square(32, 32, 1, 1, 0, 96)},
    {"sky 4x4/4 3>14 384", ConvShape::square(3, 14, 4, 4, 0, 384)},
    {"sky 3x3 14>8 96", ConvShape::square(14, 8, 3, 1, 1, 96)},
    {"smooth 1x1 4>4 512", ConvShape::square(4, 4, 1, 1, 0, 512)},
    {"smooth 1x1 12>4 512", ConvShape::square(12, 4, 1, 1, 0, 512)},
    {"3x3 32>32 37", ConvShape::square(32, 32, 3, 1, 1, 37)},
    {"sky light 4x4/4 3>10 384", ConvShape::square(3, 10, 4, 4, 0, 384)},
    {"sky light 3x3 10>6 96", ConvShape::square(10, 6, 3, 1, 1, 96)},
    {"sky light 1x1 6>7 96", ConvShape::square(6, 7, 1, 1, 0, 96)},
    {"sky accurate 1x1 8>7 96", ConvShape::square(8, 7, 1, 1, 0, 96)},
    {"sky 1x1 7>1 24", ConvShape::square(7, 1, 1, 1, 0, 24)},
    {"sky 24x1 1>1 24 top23", aboveLeft(24, 1, 24)},
    {"sky 1x1 8>2 96", ConvShape::square(8, 2, 1, 1, 0, 96)},
    {"sky 1x1 2>3 96", ConvShape::square(2, 3, 1, 1, 0, 96)},
    {"face 4x4/4 3>5 384", ConvShape::square(3, 5, 4, 4, 0, 384)},
    {"face 3x3 5>1 96", ConvShape::square(5, 1, 3, 1, 1, 96)},
    {"face 1x1 1>1 24", ConvShape::square(1, 1, 1, 1, 0, 24)},
    {"face 24x24 1>1 24 top23 left23", aboveLeft(24, 24, 24)},
    {"face 1x1 2>1 96", ConvShape::square(2, 1, 1, 1, 0, 96)},
    {"portrait 4x4/4 3>4 320", ConvShape::square(3, 4, 4, 4, 0, 320)},
    {"portrait 1x1 4>1 80", ConvShape::square(4, 1, 1, 1, 0, 80)},
    {"portrait 35x1 1>1 80 top34", aboveLeft(35, 1, 80)},
    {"portrait 1x1 2>2 80", ConvShape::square(2, 2, 1, 1, 0, 80)},
    {"portrait 1x1 2>1 80", ConvShape::square(2, 1, 1, 1, 0, 80)},
    {"portrait 1x1 1>1 20", ConvShape::square(1, 1, 1, 1, 0, 20)},
    {"portrait 20x20 1>1 20 top19 left19", aboveLeft(20, 20, 20)},
    {"portrait 1x1 2>2 320", ConvShape::square(2, 2, 1, 1, 0, 320)},
    {"smooth 1x1 3>3 512", ConvShape::square(3, 3, 1, 1, 0, 512)},
    {"smooth 1x1 9>3 512", ConvShape::square(9, 3, 1, 1, 0, 512)},
};

// Ovra's generic convolution and oneDNN's on one layer, one after the other in each iteration so that
// both see the same load; the iteration time is Ovra's processor time for its turn, `over_onednn` the
// ratio of the two sides' best processor times per run, and float layers report both sides' share of
// the peak. The third argument 1 gives oneDNN planar input and output, the layout of Ovra's tensors.
void versusOneDnn(benchmark::State& state) {
  const VersusCase& v = kVersus[state.range(0)];
  const bool bytes = state.range(1) != 0, planar = state.range(2) != 0;
  const ConvShape& s = v.shape;
  const int outH = s.outHeight(), outW = s.outWidth();
  LayerBlock block(vorta::ovra::kEngineBuild, 16 << 20);
  convLayer(block, s, 1, bytes);
  // Float planes start at multiples of the tensors' plane quantum, 8-bit rows at multiples of the row
  // quantum.
  const auto up = [](size_t n, size_t quantum) { return (n + quantum - 1) / quantum * quantum; };
  const auto floats = [&](int c, int h, int w) {
    return c * up(size_t{1} * h * w, LayerBlock::kPlaneQuantum);
  };
  const auto bytes8 = [&](int c, int h, int w) { return size_t{1} * c * h * up(w, LayerBlock::kRowQuantum); };
  std::vector<float> inF(floats(s.inputs, s.height, s.width), 0.5f), outF(floats(s.outputs, outH, outW));
  std::vector<uint8_t> inB(bytes8(s.inputs, s.height, s.width), 100), outB(bytes8(s.outputs, outH, outW));
  const size_t weights = size_t{1} * s.outputs * s.inputs * s.kernelH * s.kernelW;
  if (bytes) {
    block.addInput(1, s.inputs, s.height, s.width, inB.data(), vorta::ovra::DType::kUint8);
    block.addOutput(1, s.outputs, outH, outW, outB.data(), vorta::ovra::DType::kUint8);
    block.addConstant(std::vector<uint8_t>(weights, 130), vorta::ovra::DType::kUint8).zeroPoint = 128;
    block.addConstant(std::vector<int32_t>(s.outputs, 7), vorta::ovra::DType::kInt32);
  } else {
    block.addInput(1, s.inputs, s.height, s.width, inF.data());
    block.addOutput(1, s.outputs, outH, outW, outF.data());
    block.addConstant(std::vector<float>(weights, 0.01f));
    block.addConstant(std::vector<float>(s.outputs, 0.1f));
  }
  const auto forward = vorta::ovra::cpu::mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide;
  if (block.run(forward) != vorta::ovra::kZelNOk) {
    state.SkipWithError("the layer failed");
    return;
  }
  vorta::bench::OneDnnConv reference(s, bytes, planar);
  reference.run();
  const auto ovraRun = [&] { benchmark::DoNotOptimize(block.run(forward)); };
  const auto onednnRun = [&] { reference.run(); };
  // A turn runs a side `runs` times: layers of a few microseconds run until each side's turn takes
  // 100 microseconds, since single runs that short now and then read no processor time at all.
  int runs = 1;
  const auto turn = [&](const auto& run) {
    const double start = processorSeconds();
    for (int i = 0; i < runs; ++i) run();
    return processorSeconds() - start;
  };
  while (runs < (1 << 16) && std::min(turn(ovraRun), turn(onednnRun)) < 1e-4) runs *= 2;
  // The best turn of each side: a run on a shared core is only ever slowed down, by the caches that
  // others' turns leave it.
  double ovra = 1e9, onednn = 1e9;
  for (auto _ : state) {
    const double ovraTurn = turn(ovraRun);
    ovra = std::min(ovra, ovraTurn);
    onednn = std::min(onednn, turn(onednnRun));
    state.SetIterationTime(ovraTurn);
  }
  ovra /= runs;
  onednn /= runs;
  // A side whose best turn read no processor time cannot be compared: the clock ticked too coarsely.
  if (ovra <= 0.0 || onednn <= 0.0) {
    state.SkipWithError("a side took no measurable processor time");
    return;
  }
  state.counters["over_onednn"] = ovra / onednn;
  if (!bytes) {
    const double flops = 2.0 * s.outputs * s.inputs * s.kernelH * s.kernelW * outH * outW;
    const double peak = fmaPeak();
    state.counters["of_peak"] = flops / ovra / peak;
    state.counters["onednn_of_peak"] = flops / onednn / peak;
  }
  state.SetLabel(std::string(v.name) + (bytes ? " u8 " : " f32 ") + (planar ? "planar " : "") +
                 reference.implementation() + (runs > 1 ? ", " + std::to_string(runs) + " runs a turn" : ""));
}
// Two seconds of Ovra's time per case, so that even on a busy machine some iterations of each side run
// with the core to themselves. Float layers run a second time beside oneDNN on planar tensors.
BENCHMARK(versusOneDnn)
    ->ArgsProduct({benchmark::CreateDenseRange(0, std::size(kVersus) - 1, 1), {0, 1}, {0}})
    ->ArgsProduct({benchmark::CreateDenseRange(0, std::size(kVersus) - 1, 1), {0}, {1}})
    ->UseManualTime()
    ->MinTime(2)
    ->Unit(benchmark::kMillisecond);

// 3-D convolutions, 3x3x3 stride 1 over 16 channels of 16 x 32 x 32, each weight packing: 0 plain,
// 1 four-channel tiles, 2 Winograd, 3 column matrix; float and then 8-bit. Flops count the direct
// convolution.
void conv3d(benchmark::State& state) {
  constexpr uint32_t kPackings[] = {20, 32, 44, 45};
  const uint32_t packing = kPackings[state.range(0)];
  const bool bytes = state.range(1) != 0;
  constexpr uint32_t c = 16, d = 16, size = 32;
  LayerBlock block(vorta::ovra::kEngineBuild, 64 << 20);
  for (uint32_t a = 0; a < 3; ++a) {
    block.word<int32_t>(56 + 4 * a, 3);
    block.word<int32_t>(68 + 4 * a, 1);
    block.word<int32_t>(80 + 4 * a, 1);
  }
  for (const uint32_t pad : {92u, 96u, 100u, 104u, 108u, 112u}) block.word<int32_t>(pad, 1);
  block.word<int32_t>(48, 1);
  block.word<int32_t>(116, 1);
  block.word<int32_t>(136, 1 << 20);
  block.word<uint8_t>(143, 30);
  block.env()[2] = 64 << 20;
  const auto type = bytes ? vorta::ovra::DType::kUint8 : vorta::ovra::DType::kFloat32;
  const size_t elements = size_t{c} * d * size * size;
  std::vector<float> inF(elements, 0.5f), outF(elements);
  std::vector<uint8_t> inB(elements, 100), outB(elements);
  auto& x = block.addInput(1, c, size, size, bytes ? static_cast<void*>(inB.data()) : inF.data(), type);
  auto& y = block.addOutput(1, c, size, size, bytes ? static_cast<void*>(outB.data()) : outF.data(), type);
  x.d = y.d = d;
  x.extents[4] = y.extents[4] = bytes ? 8 : 4;
  const size_t weights = packing == 44 ? 64 * c * c : c * c * 27;
  if (!bytes) {
    block.addConstant(std::vector<float>(weights, 0.01f)).layout = packing;
    block.addConstant(std::vector<float>(c, 0.1f));
  } else if (packing == 44) {
    block.addConstant(std::vector<int16_t>(weights, 9), vorta::ovra::DType::kUint16).layout = packing;
    block.addConstant(std::vector<int32_t>(c, 7), vorta::ovra::DType::kInt32);
  } else {
    auto& w = block.addConstant(std::vector<uint8_t>(weights, 130), vorta::ovra::DType::kUint8);
    w.layout = packing;
    w.zeroPoint = 128;
    block.addConstant(std::vector<int32_t>(c, 7), vorta::ovra::DType::kInt32);
  }
  measure(state, block, vorta::ovra::cpu::mf_ZelN_Conv3D_FL_forward, 2.0 * c * c * 27 * d * size * size);
}
BENCHMARK(conv3d)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
