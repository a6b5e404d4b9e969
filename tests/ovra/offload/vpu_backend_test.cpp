// The VPU backend against the VPU and ION loopbacks, in a process without FastRPC (the VPU is used
// only there): its nets give the CPU's bytes from VPU-visible memory, its refusals and the VPU's
// failures reach the caller, and every ION buffer and descriptor goes with its block.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "loopback_control.h"
#include "models/builder/net_builder.h"
#include "ovra/engine/zeln.h"
#include "ovra/offload/accelerators.h"
#include "ovra/offload/vpu_glue.h"

namespace vorta::ovra {
namespace {

using builder::Blobs;
using builder::LayerSpec;
using builder::NetBuilder;
using testing::Loopback;

constexpr uint32_t kC = 3, kH = 4, kW = 5, kCount = 2 * kC * kH * kW;
constexpr uint32_t kEltwiseOp = 15;

// The VPU's libraries lie below the device root.
const AcceleratorRuntimes& runtimes() {
  setenv("VORTA_DEVICE_ROOT", VPU_DEVICE_ROOT, 1);
  return acceleratorRuntimes();
}

// Two uint8 inputs summed with weights, and their float product beside: two outputs.
Blobs net(BackendId backend) {
  NetBuilder b;
  const auto x = b.input(2, kC, kH, kW, DType::kUint8, 3), y = b.input(2, kC, kH, kW, DType::kUint8, 5);
  LayerSpec sum{.opType = kEltwiseOp, .inputs = {x, y}, .params = [](uint8_t* r) {
                  const uint32_t method = 1, shift = 9;
                  const int32_t m[2] = {300, 211};
                  std::memcpy(r + 32, &method, 4);
                  std::memcpy(r + 36, m, sizeof(m));
                  std::memcpy(r + 76, &shift, 4);
                }};
  sum.outputType = DType::kUint8;
  sum.outputZeroPoint = 4;
  b.output(b.layer(sum)[0]);
  b.backend(backend);
  Blobs blobs;
  EXPECT_EQ(b.build(blobs), 0u) << b.error();
  return blobs;
}

// A block of VPU-visible memory.
struct Block {
  explicit Block(size_t size)
      : data(static_cast<uint8_t*>(dsp_malloc(static_cast<uint32_t>(size)))), size(size) {}
  ~Block() { dsp_free(data); }
  Block(const Block&) = delete;
  uint8_t* data;
  size_t size;
};

struct VpuNet {
  explicit VpuNet(const Blobs& blobs, bool withWorkspace = true)
      : block(blobs.net.size()), param(blobs.param.size()), workspace(blobs.workspaceSize + 16) {
    std::memcpy(block.data, blobs.net.data(), blobs.net.size());
    std::memcpy(param.data, blobs.param.data(), blobs.param.size());
    result = ZelN_CreateNet(&handle, block.data, static_cast<uint32_t>(block.size), param.data,
                            static_cast<uint32_t>(param.size), withWorkspace ? workspace.data : nullptr,
                            static_cast<uint32_t>(workspace.size), 0);
  }
  ~VpuNet() { ZelN_DestroyNet(handle); }
  Block block, param, workspace;
  ZelN_Net* handle = nullptr;
  uint32_t result = 0;
};

std::vector<uint8_t> bytes(uint32_t seed) {
  std::vector<uint8_t> v(kCount);
  for (uint8_t& x : v) x = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  return v;
}

std::vector<uint8_t> cpuResult(const std::vector<uint8_t>& x, const std::vector<uint8_t>& y) {
  const Blobs blobs = net(BackendId::kCpu);
  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
  std::vector<uint8_t> workspace(blobs.workspaceSize + 16), out(kCount);
  ZelN_Net* n = nullptr;
  EXPECT_EQ(ZelN_CreateNet(&n, block.data(), static_cast<uint32_t>(blobs.net.size()), blobs.param.data(),
                           static_cast<uint32_t>(blobs.param.size()), workspace.data(),
                           static_cast<uint32_t>(workspace.size()), 0),
            0u);
  ZelN_SetInputData(n, 0, const_cast<uint8_t*>(x.data()));
  ZelN_SetInputData(n, 1, const_cast<uint8_t*>(y.data()));
  ZelN_SetOutputData(n, 0, out.data());
  EXPECT_EQ(ZelN_Forward(n, 0), 0u);
  ZelN_DestroyNet(n);
  return out;
}

TEST(VpuBackend, OnlyWhereFastRpcIsMissing) {
  EXPECT_FALSE(runtimes().fastRpc);
  EXPECT_TRUE(runtimes().vpu);
  EXPECT_NE(runtimes().ionClient, 0);
}

TEST(VpuBackend, MatchesTheCpu) {
  ASSERT_TRUE(runtimes().vpu);
  const auto x = bytes(1), y = bytes(2);
  const auto want = cpuResult(x, y);
  VpuNet live(net(BackendId::kVpu));
  ASSERT_EQ(live.result, 0u);
  Block in0(kCount), in1(kCount), out(kCount);
  std::memcpy(in0.data, x.data(), kCount);
  std::memcpy(in1.data, y.data(), kCount);
  ZelN_SetInputData(live.handle, 0, in0.data);
  ZelN_SetInputData(live.handle, 1, in1.data);
  ZelN_SetOutputData(live.handle, 0, out.data);
  ASSERT_EQ(ZelN_Forward(live.handle, 0), 0u);
  EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + kCount), want);
  EXPECT_EQ(ZelN_GetOutputZeroPoint(live.handle, 0), 4);
  EXPECT_EQ(ZelN_GetOutputScale(live.handle, 3), 1.0f);
  // The VPU reads edits from the block: a batch of one on both inputs halves the output.
  const uint32_t one[5] = {1, kC, kH, kW, 1};
  ZelN_SetInputDims(live.handle, 0, one);
  ZelN_SetInputDims(live.handle, 1, one);
  uint32_t dims[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(ZelN_GetOutputDims(live.handle, 0, dims, 5), 4u);
  EXPECT_EQ(std::vector<uint32_t>(dims, dims + 5), (std::vector<uint32_t>{1, kC, kH, kW, 0}));
  EXPECT_EQ(ZelN_GetOutputDims(live.handle, 0, dims, 1), 0u);
  std::memset(out.data, 0, kCount);
  ASSERT_EQ(ZelN_Forward(live.handle, 0), 0u);
  EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + kCount / 2),
            std::vector<uint8_t>(want.begin(), want.begin() + kCount / 2));
  uint8_t version[16] = {};
  EXPECT_EQ(ZelN_QueryBackend(6, version), 0u);
  EXPECT_EQ(std::memcmp(version, "Ovra VPU", 8), 0);
  EXPECT_EQ(ZelN_GetNetInfo(live.block.data, 0x80000003u), 0u);
  EXPECT_EQ(ZelN_GetNetInfo(live.block.data, 0x80000004u), 1u);
}

TEST(VpuBackend, RefusalsAndFailuresReachTheCaller) {
  ASSERT_TRUE(runtimes().vpu);
  const Blobs blobs = net(BackendId::kVpu);
  { VpuNet warm(blobs); }
  const int descriptors = testing::openDescriptors();
  {
    VpuNet noWorkspace(blobs, false);
    EXPECT_EQ(noWorkspace.result, 2u);
    EXPECT_EQ(noWorkspace.handle, nullptr);
  }
  const Loopback vpu("libvpu.so");
  const Loopback ionMtk("libion_mtk.so");
  ASSERT_TRUE(vpu.loaded() && ionMtk.loaded());
  // A load that did not run: 100, and a handle that destroy frees.
  vpu.fail("load", 0);
  {
    VpuNet live(blobs);
    EXPECT_EQ(live.result, 100u);
    EXPECT_NE(live.handle, nullptr);
  }
  {
    VpuNet live(blobs);
    ASSERT_EQ(live.result, 0u);
    Block in0(kCount), in1(kCount), out(kCount);
    ZelN_SetInputData(live.handle, 0, in0.data);
    ZelN_SetInputData(live.handle, 1, in1.data);
    ZelN_SetOutputData(live.handle, 0, out.data);
    vpu.fail("forward", 0);
    EXPECT_EQ(ZelN_Forward(live.handle, 0), 100u);
    vpu.fail("createInstance", 0);
    EXPECT_EQ(ZelN_Forward(live.handle, 0), 100u);
    // An input inside a block, not at its start, travels without a buffer: the VPU misses it.
    ZelN_SetInputData(live.handle, 1, in1.data + 16);
    EXPECT_EQ(ZelN_Forward(live.handle, 0), 7u);
    ZelN_SetInputData(live.handle, 1, in1.data);
    EXPECT_EQ(ZelN_Forward(live.handle, 0), 0u);
  }
  // ION failures give no block, with their message.
  for (const char* call : {"ion_alloc_mm", "ion_mmap"}) {
    ionMtk.fail(call, -1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(dsp_malloc(64), nullptr) << call;
    EXPECT_FALSE(::testing::internal::GetCapturedStdout().empty());
  }
  // A failing unmap still drops the buffer.
  void* p = dsp_malloc(100);
  ASSERT_NE(p, nullptr);
  ionMtk.fail("ion_munmap", -1);
  ::testing::internal::CaptureStdout();
  dsp_free(p);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "fail to get unmap virtual memory\n");
  dsp_free(nullptr);
  int local = 0;
  dsp_free(&local);
  EXPECT_EQ(mf_ZelN_IonBlockFd(&local), 0u);
  EXPECT_EQ(testing::openDescriptors(), descriptors);
}

// The table holds 800 blocks: the 801st goes back to ION and its allocator answers null. Each live
// ION block keeps two descriptors here (its buffer and its share), so the test raises its limit.
TEST(VpuBackend, TheBlockTableHoldsEightHundred) {
  ASSERT_TRUE(runtimes().vpu);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 4096) {
    limit.rlim_cur = limit.rlim_max < 4096 ? limit.rlim_max : 4096;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  const int descriptors = testing::openDescriptors();
  std::vector<void*> blocks;
  for (void* p; (p = dsp_malloc(16)) != nullptr && blocks.size() <= 800;) blocks.push_back(p);
  EXPECT_EQ(blocks.size(), 800u);
  EXPECT_EQ(dsp_malloc_req(16), nullptr);
  EXPECT_EQ(testing::openDescriptors(), descriptors + 2 * 800);
  for (void* p : blocks) dsp_free(p);
  EXPECT_EQ(testing::openDescriptors(), descriptors);
  void* again = dsp_malloc_req(16);
  EXPECT_NE(again, nullptr);
  dsp_free(again);
}

}  // namespace
}  // namespace vorta::ovra
