// What the DSP protocol costs over the loopback: one forward of the same uint8 net on the CPU and
// through the cDSP backend, whose skeleton runs it on its own CPU engine. The ratio of the two is the
// price of the descriptors, the checks and the calls; compare the pair, not the times.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/engine/zeln.h"

namespace vorta::ovra {
namespace {

constexpr uint32_t kC = 8, kH = 64, kW = 64, kCount = kC * kH * kW;

builder::Blobs sumNet(BackendId backend) {
  builder::NetBuilder b;
  const auto x = b.input(1, kC, kH, kW, DType::kUint8), y = b.input(1, kC, kH, kW, DType::kUint8);
  builder::LayerSpec sum{.opType = 15, .inputs = {x, y}, .params = [](uint8_t* r) {
                           const uint32_t method = 1, shift = 10;
                           const int32_t m[2] = {512, 300};
                           std::memcpy(r + 32, &method, 4);
                           std::memcpy(r + 36, m, sizeof(m));
                           std::memcpy(r + 76, &shift, 4);
                         }};
  sum.outputType = DType::kUint8;
  b.output(b.layer(sum)[0]);
  b.backend(backend);
  builder::Blobs blobs;
  b.build(blobs);
  return blobs;
}

void forward(benchmark::State& state, BackendId backend) {
  const builder::Blobs blobs = sumNet(backend);
  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
  const bool cpu = backend == BackendId::kCpu;
  std::vector<uint8_t> workspace(blobs.workspaceSize + 16), x(kCount, 3), y(kCount, 5), out(kCount);
  ZelN_Net* net = nullptr;
  if (ZelN_CreateNet(&net, block.data(), static_cast<uint32_t>(blobs.net.size()), blobs.param.data(),
                     static_cast<uint32_t>(blobs.param.size()), cpu ? workspace.data() : nullptr,
                     cpu ? static_cast<uint32_t>(workspace.size()) : 0, 0) != 0) {
    state.SkipWithError("the net was not created");
    return;
  }
  ZelN_SetInputData(net, 0, x.data());
  ZelN_SetInputData(net, 1, y.data());
  ZelN_SetOutputData(net, 0, out.data());
  for (auto _ : state) benchmark::DoNotOptimize(ZelN_Forward(net, 0));
  ZelN_DestroyNet(net);
}

BENCHMARK_CAPTURE(forward, cpu, BackendId::kCpu);
BENCHMARK_CAPTURE(forward, dsp_loopback, BackendId::kDsp);

}  // namespace
}  // namespace vorta::ovra

BENCHMARK_MAIN();
