// The cDSP backend against its loopback skeleton: the nets it runs give the CPU's bytes, its float32
// outputs are the widened uint8 results, its refusals and the skeleton's failures reach the caller,
// and a net's descriptors and shared memory go with it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "loopback_control.h"
#include "models/builder/net_builder.h"
#include "ovra/engine/zeln.h"
#include "ovra/offload/accelerators.h"
#include "ovra/offload/fastrpc_loader.h"
#include "ovra/offload/rpc_backend.h"
#include "ovra/offload/vpu_glue.h"
#include "runtime/base/arith.h"

namespace vorta::ovra {
namespace {

using builder::Blobs;
using builder::LayerSpec;
using builder::NetBuilder;
using builder::TensorId;
using testing::Loopback;

constexpr uint32_t kC = 3, kH = 4, kW = 5;
constexpr uint32_t kElements = kC * kH * kW;
constexpr int32_t kOutZero = 7;
constexpr float kOutScale = 0.0625f;
constexpr uint32_t kEltwiseOp = 15, kConcatOp = 9;

// Output j sums inputs j and j + 1 (modulo the input count) with two weights, in uint8.
Blobs sumNet(uint32_t inputs, uint32_t outputs, BackendId backend) {
  NetBuilder b;
  std::vector<TensorId> in;
  for (uint32_t i = 0; i < inputs; ++i)
    in.push_back(b.input(2, kC, kH, kW, DType::kUint8, static_cast<int32_t>(i)));
  for (uint32_t j = 0; j < outputs; ++j) {
    LayerSpec spec{.opType = kEltwiseOp, .params = [](uint8_t* r) {
                     const uint32_t method = 1, shift = 10;
                     const int32_t m[2] = {512 + 3, 300};
                     std::memcpy(r + 32, &method, 4);
                     std::memcpy(r + 36, m, sizeof(m));
                     std::memcpy(r + 76, &shift, 4);
                   }};
    spec.inputs = {in[j % inputs], in[(j + 1) % inputs]};
    spec.outputType = DType::kUint8;
    spec.outputZeroPoint = kOutZero;
    spec.outputScale = kOutScale;
    b.output(b.layer(spec)[0]);
  }
  b.backend(backend);
  Blobs blobs;
  EXPECT_EQ(b.build(blobs), 0u) << b.error();
  return blobs;
}

// A float net of `inputs` inputs joined along the channels.
Blobs concatNet(uint32_t inputs, BackendId backend) {
  NetBuilder b;
  LayerSpec spec{.opType = kConcatOp};
  for (uint32_t i = 0; i < inputs; ++i) spec.inputs.push_back(b.input(1, 1, kH, kW));
  b.output(b.layer(spec)[0]);
  b.backend(backend);
  Blobs blobs;
  EXPECT_EQ(b.build(blobs), 0u) << b.error();
  return blobs;
}

struct LiveNet {
  LiveNet(const Blobs& blobs, bool withWorkspace)
      : block(blobs.net.size() / 8 + 1),
        workspace(withWorkspace ? blobs.workspaceSize + 16 : 0),
        param(blobs.param) {
    std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
    result = ZelN_CreateNet(&net, block.data(), static_cast<uint32_t>(blobs.net.size()), param.data(),
                            static_cast<uint32_t>(param.size()), withWorkspace ? workspace.data() : nullptr,
                            static_cast<uint32_t>(workspace.size()), 0);
  }
  ~LiveNet() { ZelN_DestroyNet(net); }
  std::vector<uint64_t> block;
  std::vector<uint8_t> workspace;
  std::vector<uint8_t> param;
  ZelN_Net* net = nullptr;
  uint32_t result = 0;
};

std::vector<std::vector<uint8_t>> randomInputs(uint32_t count, uint32_t seed) {
  std::vector<std::vector<uint8_t>> ins(count, std::vector<uint8_t>(2 * kElements));
  for (auto& v : ins)
    for (uint8_t& x : v) x = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  return ins;
}

// Runs a net of uint8 outputs; `asFloat` asks every output as float32.
std::vector<std::vector<uint8_t>> run(LiveNet& live, std::vector<std::vector<uint8_t>>& ins, uint32_t outputs,
                                      bool asFloat = false, uint32_t* result = nullptr) {
  std::vector<std::vector<uint8_t>> outs(outputs,
                                         std::vector<uint8_t>(2 * kElements * (asFloat ? 4 : 1), 0xA5));
  for (uint32_t i = 0; i < ins.size(); ++i) EXPECT_EQ(ZelN_SetInputData(live.net, i, ins[i].data()), 0u);
  for (uint32_t j = 0; j < outputs; ++j) {
    EXPECT_EQ(ZelN_SetOutputData(live.net, j, outs[j].data()), 0u);
    if (asFloat) {
      EXPECT_EQ(ZelN_SetOutputDataType(live.net, j, static_cast<uint32_t>(DType::kFloat32)), 0u);
    }
  }
  const uint32_t r = ZelN_Forward(live.net, 0);
  if (result != nullptr) {
    *result = r;
  } else {
    EXPECT_EQ(r, 0u);
  }
  return outs;
}

TEST(RpcBackend, MatchesTheCpuAndWidensToFloat) {
  // The methods 4, 5 and 6 by the net's counts.
  const struct { uint32_t inputs, outputs; } cases[] = {{1, 1}, {2, 1}, {5, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.inputs << " inputs, " << c.outputs << " outputs");
    auto ins = randomInputs(c.inputs, 11 * c.inputs + c.outputs);
    LiveNet cpu(sumNet(c.inputs, c.outputs, BackendId::kCpu), true);
    LiveNet dsp(sumNet(c.inputs, c.outputs, BackendId::kDsp), false);
    ASSERT_EQ(cpu.result, 0u);
    ASSERT_EQ(dsp.result, 0u);
    const auto want = run(cpu, ins, c.outputs);
    ASSERT_NE(want[0], std::vector<uint8_t>(want[0].size(), 0xA5));
    EXPECT_EQ(run(dsp, ins, c.outputs), want);
    EXPECT_EQ(ZelN_GetOutputScale(dsp.net, 0), kOutScale);
    EXPECT_EQ(ZelN_GetOutputZeroPoint(dsp.net, 0), kOutZero);
    const auto wide = run(dsp, ins, c.outputs, true);
    for (uint32_t j = 0; j < c.outputs; ++j) {
      for (size_t k = 0; k < want[j].size(); ++k) {
        float v;
        std::memcpy(&v, wide[j].data() + 4 * k, 4);
        ASSERT_EQ(v, kOutScale * want[j][k] - kOutScale * kOutZero) << "output " << j << " element " << k;
      }
    }
  }
}

TEST(RpcBackend, RefusesWhatItCannotRun) {
  // A workspace is the caller's mistake: the DSP keeps its own.
  {
    const Blobs blobs = sumNet(1, 1, BackendId::kDsp);
    LiveNet live(blobs, true);
    EXPECT_EQ(live.result, 2u);
    EXPECT_EQ(live.net, nullptr);
    // Shorter than the header asks for is still a workspace, not a blob of another engine.
    ASSERT_GT(blobs.workspaceSize, 0u);
    std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
    std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
    std::vector<uint8_t> shortWorkspace(blobs.workspaceSize - 1);
    ZelN_Net* net = nullptr;
    EXPECT_EQ(ZelN_CreateNet(&net, block.data(), static_cast<uint32_t>(blobs.net.size()), blobs.param.data(),
                             static_cast<uint32_t>(blobs.param.size()), shortWorkspace.data(),
                             static_cast<uint32_t>(shortWorkspace.size()), 0),
              2u);
    EXPECT_EQ(net, nullptr);
  }
  // Outputs the net gives as float32 cannot be asked as float32 of the DSP.
  {
    LiveNet live(concatNet(2, BackendId::kDsp), false);
    ASSERT_EQ(live.result, 0u);
    std::vector<float> a(kH * kW, 1.0f), b(kH * kW, 2.0f), out(2 * kH * kW);
    ZelN_SetInputData(live.net, 0, a.data());
    ZelN_SetInputData(live.net, 1, b.data());
    ZelN_SetOutputData(live.net, 0, out.data());
    EXPECT_EQ(ZelN_Forward(live.net, 0), 101u);
  }
  // Nine inputs fit no method; the refusal leaves the net free for the next forward.
  {
    LiveNet live(concatNet(9, BackendId::kDsp), false);
    ASSERT_EQ(live.result, 0u);
    EXPECT_EQ(ZelN_Forward(live.net, 0), 101u);
    EXPECT_EQ(ZelN_Forward(live.net, 0), 101u);
  }
  // A run-options record whose seventh word is set.
  {
    LiveNet live(sumNet(1, 1, BackendId::kDsp), false);
    uint32_t options[8] = {0, 0, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(ZelN_Forward(live.net, reinterpret_cast<uint64_t>(options)), 101u);
    EXPECT_EQ(ZelN_CreateNetOwnWorkspace(nullptr, nullptr, 0, nullptr, 0, 0), 2u);
    uint8_t version[16];
    EXPECT_EQ(ZelN_QueryBackend(4, version), 101u);
  }
}

TEST(RpcBackend, ASecondForwardOfOneNetIsBusy) {
  LiveNet live(sumNet(1, 1, BackendId::kDsp), false);
  ASSERT_EQ(live.result, 0u);
  const Loopback skeleton("libcdsprpc.so");
  ASSERT_TRUE(skeleton.loaded());
  auto ins = randomInputs(1, 5);
  std::vector<uint8_t> out(2 * kElements);
  ZelN_SetInputData(live.net, 0, ins[0].data());
  ZelN_SetOutputData(live.net, 0, out.data());
  skeleton.hold("forward", true);
  std::atomic<uint32_t> first{~0u};
  std::thread t([&] { first = ZelN_Forward(live.net, 0); });
  while (skeleton.waiting("forward") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ZelN_Forward(live.net, 0), 1000u);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "ZelN_RPC_HVX_forward: net is used in another thread\n");
  skeleton.hold("forward", false);
  t.join();
  EXPECT_EQ(first.load(), 0u);
  EXPECT_EQ(ZelN_Forward(live.net, 0), 0u);
}

// The skeleton opens once: a thread that needs the handle while another opens it waits for that open.
TEST(RpcBackend, OneOpenServesEveryThread) {
  { LiveNet warm(sumNet(1, 1, BackendId::kDsp), false); }
  const Loopback skeleton("libcdsprpc.so");
  ASSERT_TRUE(skeleton.loaded());
  ASSERT_EQ(ovra_skel_close(), 0);
  skeleton.hold("open", true);
  uint64_t first = 0, second = 0;
  std::thread opener([&] { ovra_skel_open(&first); });
  while (skeleton.waiting("open") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread user([&] { second = ovraSkeletonHandle(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(skeleton.waiting("open"), 1);  // the second waits on the engine's mutex, not in the runtime
  skeleton.hold("open", false);
  opener.join();
  user.join();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(second, first);
}

TEST(RpcBackend, DimsSyncWithTheSkeleton) {
  LiveNet live(sumNet(2, 1, BackendId::kDsp), false);
  ASSERT_EQ(live.result, 0u);
  uint32_t dims[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(ZelN_GetOutputDims(live.net, 0, dims, 5), 4u);
  EXPECT_EQ(std::vector<uint32_t>(dims, dims + 5), (std::vector<uint32_t>{2, kC, kH, kW, 0}));
  EXPECT_EQ(ZelN_GetOutputDims(live.net, 0, nullptr, 0), 4u);
  EXPECT_EQ(ZelN_GetOutputDims(live.net, 1, dims, 5), 0u);
  // A new batch size on both inputs reaches the output.
  const uint32_t one[5] = {1, kC, kH, kW, 1};
  EXPECT_EQ(ZelN_SetInputDims(live.net, 0, one), 0u);
  EXPECT_EQ(ZelN_SetInputDims(live.net, 1, one), 0u);
  EXPECT_EQ(ZelN_GetOutputDims(live.net, 0, dims, 2), 2u);
  EXPECT_EQ(dims[0], 1u);
  EXPECT_EQ(ZelN_GetInputDims(live.net, 0, dims, 5), 4u);
  // An index out of range still syncs, and its answer is the sync's.
  EXPECT_EQ(ZelN_SetInputDims(live.net, 7, one), 0u);
  EXPECT_EQ(ZelN_GetInputScale(live.net, 7), 1.0f);
  const uint8_t byte = 3;
  EXPECT_EQ(ZelN_SetNetParam(live.net, 1, &byte, static_cast<uint32_t>(DType::kUint8)), 0u);
  EXPECT_EQ(ZelN_SetNetParam(live.net, 1, &byte, 0x1F), 2u);
}

TEST(RpcBackend, SkeletonFailuresReachTheCallerAndLeaveNothing) {
  const Blobs blobs = sumNet(2, 1, BackendId::kDsp);
  { LiveNet warm(blobs, false); }  // the runtime and the skeleton stay loaded from here on
  const Loopback skeleton("libcdsprpc.so");
  ASSERT_TRUE(skeleton.loaded());
  const int descriptors = testing::openDescriptors();
  const int mappings = testing::mappingsOf("memfd:rpcmem");
  // A failed load, a failed shared allocation and a failed open, each at create.
  skeleton.fail("load", 77);
  {
    LiveNet live(blobs, false);
    EXPECT_EQ(live.result, 77u);
    EXPECT_EQ(live.net, nullptr);
  }
  skeleton.fail("rpcmem_alloc", 0);
  {
    LiveNet live(blobs, false);
    EXPECT_EQ(live.result, 1u);
    EXPECT_EQ(live.net, nullptr);
  }
  // The open fails only once the handle is closed; the next call opens it again.
  uint64_t handle = 0;
  ASSERT_EQ(ovra_skel_close(), 0);
  skeleton.fail("open", -9);
  EXPECT_EQ(ovra_skel_open(&handle), -9);
  EXPECT_EQ(handle, 0u);
  {
    LiveNet live(blobs, false);
    EXPECT_EQ(live.result, 0u);
    auto ins = randomInputs(2, 3);
    run(live, ins, 1);
    // Forward, dims and destroy failures.
    skeleton.fail("forward", 12);
    uint32_t r = 0;
    run(live, ins, 1, false, &r);
    EXPECT_EQ(r, 12u);
    skeleton.fail("sync", -5);
    EXPECT_EQ(ZelN_GetOutputDims(live.net, 0, nullptr, 0), 0u);
    skeleton.fail("destroy", 44);
    EXPECT_EQ(ZelN_DestroyNet(live.net), 44u);
    live.net = nullptr;
  }
  EXPECT_EQ(testing::openDescriptors(), descriptors);
  EXPECT_EQ(testing::mappingsOf("memfd:rpcmem"), mappings);
}

// Slot 26 unpacks the DSP's answer block into the caller's: u16 codes scaled into float32 or half
// values, and the reciprocal scales in the interleaved order of each group of 32.
TEST(RpcBackend, DynamicExchangeUnpacksTheAnswer) {
  LiveNet live(sumNet(1, 1, BackendId::kDsp), false);
  ASSERT_EQ(live.result, 0u);
  Net* handle = reinterpret_cast<Net*>(live.net);
  uint8_t dummy[16] = {};
  EXPECT_EQ(kRpcNetOps.dynamicExchange(handle, dummy), 101u);  // nothing attached
  constexpr uint32_t kBlock = 8192, kN = 40;
  auto* r = static_cast<uint8_t*>(std::aligned_alloc(128, kBlock));
  auto* b = static_cast<uint8_t*>(std::aligned_alloc(128, kBlock));
  std::memset(r, 0, kBlock);
  std::memset(b, 0, kBlock);
  // Two entries: codes of type 82 into float32, codes of type 49 into half precision.
  const uint32_t sourceTypes[2] = {82, 49}, destTypes[2] = {20, 34};
  const float s1[2] = {0.5f, 0.25f}, s2[2] = {2.0f, 4.0f};
  const int32_t z[2] = {3, 1};
  for (uint8_t* block : {r, b}) {
    store<uint32_t>(block, 64, 2);
    store<uint32_t>(block, 68, 128);
  }
  store<uint32_t>(b, 44, 3);
  for (uint32_t k = 0; k < 2; ++k) {
    const uint32_t entry = 256 + 64 * k, value = 512 + 256 * k, scale = value + 128;
    for (uint8_t* block : {r, b}) {
      store<uint32_t>(block, 128 + 4 * k, entry);
      store<int32_t>(block, entry, kN);
      store<uint32_t>(block, entry + 8, value);
      store<uint32_t>(block, entry + 12, scale);
      store<uint32_t>(block, value + 8, 1024 + 1024 * k + 1);  // rounded up to the next 128
      store<uint32_t>(block, scale + 8, 1536 + 1024 * k);
    }
    store<uint32_t>(r, value + 48, sourceTypes[k]);
    store<float>(r, value + 64, s1[k]);
    store<int32_t>(r, value + 68, z[k]);
    store<float>(r, scale + 64, s2[k]);
    store<uint32_t>(b, value + 16, destTypes[k]);
    store<uint32_t>(b, scale + 16, destTypes[k]);
    for (uint32_t i = 0; i < kN; ++i)
      store<uint16_t>(r, 1024 + 1024 * k + 128 + 2 * i, static_cast<uint16_t>(7 * i + k));
    // The scales fill whole groups of 32: the last, shorter group reads into the padding.
    for (uint32_t i = 0; i < 64; ++i)
      store<float>(r, 1536 + 1024 * k + 4 * i, 0.5f + 0.125f * static_cast<float>(i));
  }
  ASSERT_EQ(kRpcNetOps.attachDynamicBlock(handle, r, kBlock), 0u);
  ASSERT_EQ(kRpcNetOps.dynamicExchange(handle, b), 0u);
  for (uint32_t k = 0; k < 2; ++k) {
    for (uint32_t i = 0; i < kN; ++i) {
      const float q = static_cast<float>(7 * i + k);
      const float v =
          k == 0 ? s1[k] * (q - static_cast<float>(z[k]))
                 : static_cast<float>((static_cast<double>(q) * 0x1p-8 - z[k]) * static_cast<double>(s1[k]));
      const uint32_t t = i % 32, j = i - t + (t % 2 == 0 ? t / 2 : 16 + (t - 1) / 2);
      const float scale = 1.0f / (s2[k] * (0.5f + 0.125f * static_cast<float>(j)));
      const uint32_t values = 1024 + 1024 * k + 128, scales = 1536 + 1024 * k;
      if (k == 0) {
        ASSERT_EQ(load<float>(b, values + 4 * i), v) << i;
        ASSERT_EQ(load<float>(b, scales + 4 * i), scale) << i;
      } else {
        ASSERT_EQ(load<uint16_t>(b, values + 2 * i), float_to_half(v)) << i;
        ASSERT_EQ(load<uint16_t>(b, scales + 2 * i), float_to_half(scale)) << i;
      }
    }
  }
  // Entries of different sizes stop the unpacking.
  store<int32_t>(b, 256, kN - 1);
  EXPECT_EQ(kRpcNetOps.dynamicExchange(handle, b), 2u);
  std::free(r);
  std::free(b);
}

TEST(RpcBackend, LoggingWrappersPrintTheirCall) {
  { LiveNet warm(sumNet(1, 1, BackendId::kDsp), false); }
  ::testing::internal::CaptureStdout();
  remote_handle64 h = 0;
  EXPECT_EQ(t_vndk_remote_handle64_open(kSkeletonUri, &h), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string("t_vndk_remote_handle64_open: name = ") +
                                                          kSkeletonUri + ",ph = 0x5e1e7000,res = 0\n");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(vndk_remote_set_mode(1), -1);  // an entry the runtime lacks answers -1
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "vndk_remote_set_mode: mode = 1,res = -1\n");
}

// Where FastRPC loads, the VPU's libraries are never opened, and VPU-visible memory is FastRPC memory.
TEST(RpcBackend, FastRpcKeepsTheVpuAway) {
  ASSERT_TRUE(acceleratorRuntimes().fastRpc);
  EXPECT_FALSE(acceleratorRuntimes().vpu);
  EXPECT_EQ(acceleratorRuntimes().ionClient, 0);
  ::testing::internal::CaptureStdout();
  void* block = dsp_malloc(0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ZelOvra]\tdsp_malloc size = 0\n");
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(static_cast<int>(mf_ZelN_IonBlockFd(block)), fastRpc().rpcmem_to_fd(block));
  mf_ZelN_IonFlush(block, 0);  // nothing to maintain
  const int mappings = testing::mappingsOf("memfd:rpcmem");
  dsp_free(block);
  EXPECT_EQ(testing::mappingsOf("memfd:rpcmem"), mappings - 1);
  EXPECT_EQ(mf_ZelN_IonBlockFd(block), 0u);
}

TEST(RpcBackend, ElementsPerOuterIndex) {
  RpcTensorDesc d{};
  const int32_t dims[5] = {1, 3, 224, 224, 1};
  std::memcpy(d.dims, dims, sizeof(dims));
  for (int32_t& e : d.extents) e = 1;
  d.dataType = static_cast<uint32_t>(DType::kFloat32);
  EXPECT_EQ(mf_ZelN_RpcDescBytes(d), 3u * 224 * 224 * 4);
  d.layout = 4;
  d.extents[0] = 4;
  EXPECT_EQ(mf_ZelN_RpcDescElements(d), 200704);
  // Layout 22 rounds the batch up to 128 for the size only.
  d.layout = 22;
  d.dims[0] = 3;
  d.dataType = static_cast<uint32_t>(DType::kUint8);
  EXPECT_EQ(mf_ZelN_RpcDescBytes(d), 128u * 3 * 224 * 224);
  d.layout = 16;
  d.extents[0] = 1;
  EXPECT_EQ(mf_ZelN_RpcDescElements(d), 224 * 224 * 3 / 2);
  d.layout = 99;
  EXPECT_EQ(mf_ZelN_RpcDescElements(d), 0);
}

}  // namespace
}  // namespace vorta::ovra
