// Without the accelerator runtimes the process still creates and runs CPU nets, and nets for the DSP
// and the VPU are refused as absent backends. This binary has no path to the loopback libraries.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "models/builder/net_builder.h"
#include "models/builder/sdk_container.h"
#include "ovra/engine/zeln.h"
#include "ovra/format/block.h"
#include "ovra/offload/accelerators.h"

namespace vorta::ovra {
namespace {

TEST(AbsentAccelerators, NetsForThemAreRefused) {
  builder::NetBuilder b;
  b.output(b.layer(builder::LayerSpec{.opType = 4, .inputs = {b.input(1, 2, 3, 4)}})[0]);
  b.backend(BackendId::kDsp);
  builder::Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
  ZelN_Net* net = reinterpret_cast<ZelN_Net*>(1);
  EXPECT_EQ(ZelN_CreateNet(&net, block.data(), static_cast<uint32_t>(blobs.net.size()), blobs.param.data(),
                           static_cast<uint32_t>(blobs.param.size()), nullptr, 0, 0),
            3u);
  EXPECT_EQ(net, nullptr);
  EXPECT_FALSE(acceleratorRuntimes().fastRpc);
  EXPECT_FALSE(acceleratorRuntimes().vpu);
  // The VPU's load does not run: 100, with a handle that destroy frees; its version is all zero.
  std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
  store<uint32_t>(block.data(), 44, static_cast<uint32_t>(BackendId::kVpu));
  std::vector<uint8_t> workspace(blobs.workspaceSize + 16);
  EXPECT_EQ(ZelN_CreateNet(&net, block.data(), static_cast<uint32_t>(blobs.net.size()), blobs.param.data(),
                           static_cast<uint32_t>(blobs.param.size()), workspace.data(),
                           static_cast<uint32_t>(workspace.size()), 0),
            100u);
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(ZelN_Forward(net, 0), 100u);
  uint32_t dims[4];
  EXPECT_EQ(ZelN_GetOutputDims(net, 0, dims, 4), 0u);
  EXPECT_EQ(ZelN_DestroyNet(net), 0u);
  uint8_t version[16];
  std::memset(version, 0xA5, sizeof(version));
  EXPECT_EQ(ZelN_QueryBackend(6, version), 0u);
  EXPECT_EQ(std::vector<uint8_t>(version, version + 16), std::vector<uint8_t>(16, 0));
}

// A net whose external op's SDK is missing is created and answers 11 at every forward.
TEST(AbsentAccelerators, ExternalOpsWithoutTheirSdk) {
  for (const uint32_t kind : {8u, 9u, 10u}) {
    builder::NetBuilder b;
    builder::SdkModel model;
    model.data.assign(64, 0);
    model.inputs = {{20, 1, 2, 2, 1, "in"}};
    model.outputs = {{20, 1, 2, 2, 1, "out"}};
    b.output(b.layer(builder::externalOp(kind, model, {b.input(1, 1, 2, 2)}))[0]);
    builder::Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
    std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
    std::vector<uint8_t> workspace(blobs.workspaceSize + 16);
    ZelN_Net* net = nullptr;
    ASSERT_EQ(ZelN_CreateNet(&net, block.data(), static_cast<uint32_t>(blobs.net.size()), blobs.param.data(),
                             static_cast<uint32_t>(blobs.param.size()), workspace.data(),
                             static_cast<uint32_t>(workspace.size()), 0),
              0u);
    float in[4] = {1, 2, 3, 4}, out[4];
    ZelN_SetInputData(net, 0, in);
    ZelN_SetOutputData(net, 0, out);
    EXPECT_EQ(ZelN_Forward(net, 0), 11u) << "kind " << kind;
    EXPECT_EQ(ZelN_DestroyNet(net), 0u);
  }
}

}  // namespace
}  // namespace vorta::ovra
