// One 3 x 3 convolution of 32 to 32 channels over 96 x 96 on the machine's OpenCL device, as the
// Winograd class that the builder gives it and as the direct class: each reports its forward's time,
// and the Winograd case the ratio `direct_over_winograd` of the two, measured in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/engine/zeln.h"
#include "ovra/format/layer_records.h"
#include "ovra/format/net_header.h"
#include "ovra/layers/layer_catalogue.h"
#include "ovra/opencl/backend_runtime.h"
#include "ovra/opencl/ocl_classes.h"
#include "support/ovra/naive_conv.h"

namespace {

using namespace vorta::ovra;

constexpr uint32_t kChannels = 32, kSize = 96;

builder::Blobs convNet(bool direct) {
  builder::NetBuilder b(1, builder::Target{BackendId::kOpenCl, DType::kFloat32});
  testing::Lcg lcg(5);
  builder::LayerSpec s{.opType = static_cast<uint32_t>(layers::OpType::kConv),
                       .inputs = {b.input(1, kChannels, kSize, kSize)}};
  s.constants = {builder::floats(lcg.fill(kChannels * kChannels * 9), kChannels, kChannels, 3, 3),
                 builder::floats(lcg.fill(kChannels), kChannels)};
  s.params = [](uint8_t* r) {
    auto& L = *reinterpret_cast<ConvLayer*>(r);
    L.group = 1, L.numOutput = kChannels, L.kernelH = L.kernelW = 3, L.strideH = L.strideW = 1;
    L.dilationH = L.dilationW = 1, L.padTop = L.padLeft = L.padBottom = L.padRight = 1, L.hasBias = 1;
  };
  b.output(b.layer(s)[0]);
  builder::Blobs blobs;
  if (b.build(blobs) != 0) return {};
  if (direct) {
    // The layer's OpEnv takes the direct class; both read the same layer record.
    const auto* h = reinterpret_cast<const NetHeader*>(blobs.net.data());
    const uint32_t layer = load<uint32_t>(blobs.net.data(), h->ops.offset);
    store<uint32_t>(blobs.net.data(), load<uint32_t>(blobs.net.data(), layer + 4), tagOf(ocl::kOclConvClass));
  }
  return blobs;
}

// Seconds per forward of the net, after one forward that builds the programs.
double secondsPerForward(const builder::Blobs& blobs, int runs) {
  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
  std::vector<uint8_t> param = blobs.param, workspace(blobs.workspaceSize + 16);
  ZelN_Net* net = nullptr;
  if (ZelN_CreateNet(&net, block.data(), uint32_t(blobs.net.size()), param.data(), uint32_t(param.size()),
                     workspace.data(), uint32_t(workspace.size()), 0) != 0)
    return 0;
  std::vector<float> in(kChannels * kSize * kSize, 0.5f), out(in.size());
  ZelN_SetInputData(net, 0, in.data());
  ZelN_SetOutputData(net, 0, out.data());
  ZelN_Forward(net, 0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) ZelN_Forward(net, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ZelN_DestroyNet(net);
  return seconds / runs;
}

void convolution(benchmark::State& state) {
  ocl::forceStorage(0);
  const bool direct = state.range(0) != 0;
  const builder::Blobs blobs = convNet(direct), other = convNet(!direct);
  if (blobs.net.empty() || other.net.empty()) {
    state.SkipWithError("the net does not build");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    seconds = secondsPerForward(blobs, 5);
    state.SetIterationTime(seconds);
  }
  if (!direct && seconds > 0) state.counters["direct_over_winograd"] = secondsPerForward(other, 5) / seconds;
  ocl::forceStorage(-1);
}

BENCHMARK(convolution)->Arg(0)->Arg(1)->ArgName("direct")->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
