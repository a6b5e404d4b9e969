#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/engine/zeln.h"
#include "ovra/format/net_header.h"

namespace vorta::ovra {
namespace {

using builder::Blobs;
using builder::NetBuilder;

// A net created from a fresh copy of its blob, with a workspace, destroyed at the end.
struct LiveNet {
  explicit LiveNet(const Blobs& blobs)
      : block(blobs.net.size() / 8 + 1), workspace(blobs.workspaceSize + 16), param(blobs.param) {
    std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
    result = ZelN_CreateNet(&net, block.data(), static_cast<uint32_t>(blobs.net.size()), param.data(),
                            static_cast<uint32_t>(param.size()), workspace.data(),
                            static_cast<uint32_t>(workspace.size()), 0);
  }
  ~LiveNet() { ZelN_DestroyNet(net); }
  std::vector<uint64_t> block;  // 8-byte aligned
  std::vector<uint8_t> workspace;
  std::vector<uint8_t> param;
  ZelN_Net* net = nullptr;
  uint32_t result = 0;
};

Blobs passThrough(uint32_t c, uint32_t h, uint32_t w, DType type = DType::kFloat32) {
  NetBuilder b;
  b.output(b.input(1, c, h, w, type));
  Blobs blobs;
  EXPECT_EQ(b.build(blobs), 0u) << b.error();
  return blobs;
}

std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 0.25f - 3.0f;
  return v;
}

TEST(OvraNet, InputToOutputThroughTheCInterface) {
  const Blobs blobs = passThrough(3, 5, 7);
  EXPECT_EQ(ZelN_GetNetInfo(blobs.net.data(), ZELN_INFO_BLOCK_SIZE), blobs.net.size());
  EXPECT_EQ(ZelN_GetNetInfo(blobs.net.data(), ZELN_INFO_WORKSPACE_SIZE), blobs.workspaceSize);
  EXPECT_EQ(ZelN_GetNetInfo(blobs.net.data(), 0x40000001u), blobs.workspaceSize);
  EXPECT_EQ(ZelN_GetNetInfo(blobs.net.data(), 0x80000002u), 1u);
  EXPECT_EQ(ZelN_GetNetInfo(blobs.net.data(), 0x80000003u), 0u);
  LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);
  std::vector<float> in = ramp(3 * 5 * 7), out(in.size(), -1.0f);
  ASSERT_EQ(ZelN_SetInputData(live.net, 0, in.data()), 0u);
  ASSERT_EQ(ZelN_SetOutputData(live.net, 0, out.data()), 0u);
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  EXPECT_EQ(in, out);
  // A second run on new data, through the same buffers.
  for (float& x : in) x = -x;
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  EXPECT_EQ(in, out);
  uint32_t dims[6] = {};
  EXPECT_EQ(ZelN_GetOutputDims(live.net, 0, dims, 6), 4u);
  EXPECT_EQ((std::vector<uint32_t>(dims, dims + 5)), (std::vector<uint32_t>{1, 3, 5, 7, 0}));
  EXPECT_EQ(ZelN_GetInputScale(live.net, 5), 1.0f);
  EXPECT_EQ(ZelN_GetOutputZeroPoint(live.net, 5), 0);
  EXPECT_EQ(ZelN_Forward(live.net, 1), 101u);  // run options without dynamic parameters
}

TEST(OvraNet, SmallerDimsRunAndLargerOnesAreRefused) {
  const Blobs blobs = passThrough(2, 8, 8);
  LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);
  std::vector<float> in = ramp(2 * 4 * 6), out(in.size());
  const uint32_t smaller[5] = {1, 2, 4, 6, 1};
  ZelN_SetInputDims(live.net, 0, smaller);
  ZelN_SetInputData(live.net, 0, in.data());
  ZelN_SetOutputData(live.net, 0, out.data());
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  EXPECT_EQ(in, out);
  const uint32_t larger[5] = {1, 2, 9, 8, 1};
  ZelN_SetInputDims(live.net, 0, larger);
  EXPECT_EQ(ZelN_Forward(live.net, 0), 2u);
  EXPECT_EQ(ZelN_Forward(live.net, 0), 2u);  // still refused: the net stays unprepared
  ZelN_SetInputDims(live.net, 0, smaller);
  EXPECT_EQ(ZelN_Forward(live.net, 0), 0u);
}

TEST(OvraNet, EdgeConversions) {
  // float tensor to a uint8 caller buffer: 0 at or below 0 and for NaN, 255 from 255, else truncated.
  const Blobs blobs = passThrough(1, 1, 5);
  LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);
  std::vector<float> in = {-3.7f, 0.5f, 254.9f, 300.0f, std::numeric_limits<float>::quiet_NaN()};
  std::vector<uint8_t> out(5, 99);
  ZelN_SetInputData(live.net, 0, in.data());
  ZelN_SetOutputData(live.net, 0, out.data());
  ZelN_SetOutputDataType(live.net, 0, static_cast<uint32_t>(DType::kUint8));
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 254, 255, 0}));

  // uint8 caller input read as byte values; NHWC caller output interleaves the channel planes.
  const Blobs rgb = passThrough(3, 2, 2);
  LiveNet net2(rgb);
  ASSERT_EQ(net2.result, 0u);
  std::vector<uint8_t> bytes(12);
  for (size_t i = 0; i < 12; ++i) bytes[i] = static_cast<uint8_t>(10 * i);
  std::vector<float> nhwc(12);
  ZelN_SetInputData(net2.net, 0, bytes.data());
  ZelN_SetInputDataType(net2.net, 0, static_cast<uint32_t>(DType::kUint8));
  ZelN_SetOutputData(net2.net, 0, nhwc.data());
  ZelN_SetOutputLayout(net2.net, 0, static_cast<uint32_t>(Layout::kNhwc));
  ASSERT_EQ(ZelN_Forward(net2.net, 0), 0u);
  for (uint32_t k = 0; k < 3; ++k) {
    for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(nhwc[p * 3 + k], 10.0f * (k * 4 + p)) << k << " " << p;
  }
}

TEST(OvraNet, BoundInputReturnsToTheNetsMemory) {
  // 2x2 planes are a multiple of the plane quantum, so the first run binds the caller's buffer;
  // the second, with padded rows, must copy into the net's own memory, not the old buffer.
  const Blobs blobs = passThrough(1, 2, 2);
  LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);
  std::vector<float> first = {1, 2, 3, 4}, out(4);
  ZelN_SetInputData(live.net, 0, first.data());
  ZelN_SetOutputData(live.net, 0, out.data());
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  EXPECT_EQ(out, first);
  std::vector<float> padded = {5, 6, -1, -1, 7, 8, -1, -1};
  const uint32_t extents[4] = {4, 1, 1, 1};
  ZelN_SetInputData(live.net, 0, padded.data());
  ZelN_SetInputExtents(live.net, 0, extents);
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  EXPECT_EQ(out, (std::vector<float>{5, 6, 7, 8}));
  EXPECT_EQ(first, (std::vector<float>{1, 2, 3, 4}));
}

TEST(OvraNet, CreationChecksInOrder) {
  const Blobs blobs = passThrough(1, 4, 4);
  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::vector<uint8_t> workspace(blobs.workspaceSize + 16);
  const auto size = static_cast<uint32_t>(blobs.net.size());
  const auto paramSize = static_cast<uint32_t>(blobs.param.size());
  const auto fresh = [&] { std::memcpy(block.data(), blobs.net.data(), blobs.net.size()); };
  const auto create = [&](uint32_t netSize, const void* param, void* ws, uint32_t wsSize) {
    ZelN_Net* net = nullptr;
    const uint32_t r = ZelN_CreateNet(&net, block.data(), netSize, param, paramSize, ws, wsSize, 0);
    ZelN_DestroyNet(net);
    return r;
  };
  fresh();
  EXPECT_EQ(ZelN_CreateNet(nullptr, block.data(), size, blobs.param.data(), paramSize, nullptr, 0, 0), 2u);
  EXPECT_EQ(create(size, nullptr, workspace.data(), blobs.workspaceSize), 2u);
  EXPECT_EQ(create(size - 1, blobs.param.data(), workspace.data(), blobs.workspaceSize + 16), 1u);
  EXPECT_EQ(create(size, blobs.param.data(), nullptr, 0), 2u);           // the net needs a workspace
  EXPECT_EQ(create(size, blobs.param.data(), workspace.data(), 8), 5u);  // and this one is short
  std::vector<uint8_t> otherModel = blobs.param;
  otherModel[16] ^= 1;
  EXPECT_EQ(create(size, otherModel.data(), workspace.data(), blobs.workspaceSize + 16), 5u);
  uint8_t version[16];
  EXPECT_EQ(ZelN_CheckBlobPair(blobs.net.data(), otherModel.data(), version), 5u);
  EXPECT_EQ(ZelN_CheckBlobPair(blobs.net.data(), blobs.param.data(), version), 0u);
  EXPECT_EQ(std::memcmp(version, blobs.net.data() + 16, 16), 0);
  reinterpret_cast<NetHeader*>(block.data())->versionMinor = 3;
  EXPECT_EQ(create(size - 1, blobs.param.data(), workspace.data(), blobs.workspaceSize + 16),
            5u);  // before sizes
  fresh();
  reinterpret_cast<NetHeader*>(block.data())->buildNo = 470;  // another build of the same version runs
  EXPECT_EQ(create(size, blobs.param.data(), workspace.data(), blobs.workspaceSize + 16), 0u);
  fresh();
  reinterpret_cast<NetHeader*>(block.data())->backendId = 5;
  EXPECT_EQ(create(size, blobs.param.data(), workspace.data(), blobs.workspaceSize + 16), 3u);
  EXPECT_EQ(ZelN_QueryBackend(5, version), 3u);
  EXPECT_EQ(ZelN_QueryBackend(2, version), 101u);
}

TEST(OvraNet, DestroyIsSafeAndFinal) {
  const Blobs blobs = passThrough(1, 4, 4);
  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
  ZelN_Net* net = nullptr;
  ASSERT_EQ(ZelN_CreateNetOwnWorkspace(&net, block.data(), static_cast<uint32_t>(blobs.net.size()),
                                       blobs.param.data(), static_cast<uint32_t>(blobs.param.size()), 0),
            0u);
  EXPECT_NE(reinterpret_cast<NetHeader*>(block.data())->flags & kOwnWorkspace, 0u);
  std::vector<float> in = ramp(16), out(16);
  ZelN_SetInputData(net, 0, in.data());
  ZelN_SetOutputData(net, 0, out.data());
  ASSERT_EQ(ZelN_Forward(net, 0), 0u);
  EXPECT_EQ(in, out);
  EXPECT_EQ(ZelN_DestroyNet(net), 0u);
  EXPECT_EQ(reinterpret_cast<NetHeader*>(block.data())->flags & kOwnWorkspace, 0u);
  EXPECT_EQ(ZelN_DestroyNet(net), 0u);  // frees nothing more
  EXPECT_EQ(ZelN_Forward(net, 0), 7u);
  EXPECT_EQ(ZelN_Forward(nullptr, 0), 7u);
}

// Every single-byte change of a stored block is either refused at creation or runs cleanly.
TEST(OvraNet, DamagedBlocksAreRefusedOrRun) {
  const Blobs blobs = passThrough(2, 3, 3);
  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::vector<uint8_t> workspace(blobs.workspaceSize + 64);
  std::vector<float> in = ramp(18), out(64);
  const uint32_t stored = reinterpret_cast<const NetHeader*>(blobs.net.data())->poolStart;
  for (uint32_t at = 0; at < stored; ++at) {
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
      reinterpret_cast<uint8_t*>(block.data())[at] ^= flip;
      ZelN_Net* net = nullptr;
      const uint32_t r = ZelN_CreateNet(&net, block.data(), static_cast<uint32_t>(blobs.net.size()),
                                        blobs.param.data(), static_cast<uint32_t>(blobs.param.size()),
                                        workspace.data(), static_cast<uint32_t>(workspace.size()), 0);
      if (r == 0) {
        ZelN_SetInputData(net, 0, in.data());
        ZelN_SetOutputData(net, 0, out.data());
        ZelN_Forward(net, 0);
      }
      ZelN_DestroyNet(net);
    }
  }
}

}  // namespace
}  // namespace vorta::ovra
