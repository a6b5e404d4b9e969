// Calmora's GPU stage through its own interface, around a one-layer OpenCL net (a per-channel scale,
// as a test double for the denoiser), against the stage's arithmetic written out per pixel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "models/builder/net_builder.h"
#include "modules/calmora/gpu_stage.h"
#include "ovra/format/layer_records.h"
#include "ovra/layers/layer_catalogue.h"
#include "ovra/opencl/backend_runtime.h"

namespace vorta::calmora {
namespace {

using ovra::builder::Blobs;
using ovra::builder::NetBuilder;

constexpr int kBlockRows = 8, kBlockColumns = 10, kTilesAcross = 2;
constexpr int kRows = 2 * kBlockRows, kColumns = 2 * kBlockColumns * kTilesAcross;
constexpr float kScale = 0.8f;

Blobs scaleNet(ovra::DType activations = ovra::DType::kFloat32) {
  NetBuilder b(1, {ovra::BackendId::kOpenCl, activations});
  const auto x = b.input(1, 4, kBlockRows, kBlockColumns);
  ovra::builder::LayerSpec conv{.opType = static_cast<uint32_t>(ovra::layers::OpType::kConv), .inputs = {x}};
  std::vector<float> w(16, 0.0f);
  for (int c = 0; c < 4; ++c) w[c * 4 + c] = kScale;
  conv.constants = {ovra::builder::floats(w, 4, 4, 1, 1), ovra::builder::floats({0, 0, 0, 0}, 4)};
  conv.params = [](uint8_t* r) {
    auto& L = *reinterpret_cast<ovra::ConvLayer*>(r);
    L.group = 1, L.numOutput = 4, L.kernelH = L.kernelW = 1, L.strideH = L.strideW = 1;
    L.dilationH = L.dilationW = 1;
  };
  b.output(b.layer(conv)[0]);
  Blobs blobs;
  EXPECT_EQ(b.build(blobs), 0u) << b.error();
  return blobs;
}

int channelOf(int x, int y, bool quad) {
  return quad ? (((y >> 1) & 1) << 1) | ((x >> 1) & 1) : ((y & 1) << 1) | (x & 1);
}
// The cell index of a pixel along one axis.
int cellOf(int p, bool quad) { return quad ? ((p >> 2) << 1) | (p & 1) : p >> 1; }

// In buffer and in image storage; the block's width is no multiple of an image texel's four cells.
class CalmoraGpuStage : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ovra::ocl::forceStorage(GetParam()); }
  void TearDown() override { ovra::ocl::forceStorage(-1); }
};

TEST_P(CalmoraGpuStage, TilesGoThroughTheCurvesAndTheNet) {
  const Blobs blobs = scaleNet();
  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
  std::vector<uint8_t> param = blobs.param, workspace(blobs.workspaceSize + 16);
  ZelN_Net* net = nullptr;
  ASSERT_EQ(ZelN_CreateNet(&net, block.data(), uint32_t(blobs.net.size()), param.data(),
                           uint32_t(param.size()), workspace.data(), uint32_t(workspace.size()), 0),
            0u);
  std::vector<float> noise(kBlockRows * kBlockColumns);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = 0.01f * std::sin(0.7f * float(i));
  std::vector<uint16_t> image(kRows * kColumns);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint16_t>((i * 37) % 1024);
  for (const int pattern : {1, 5}) {
    SCOPED_TRACE(pattern);
    const bool quad = pattern > 3;
    CalmoraOclParams p;
    p.bitDepthIn = 10, p.bitDepthOut = 12, p.paddedRows = kRows, p.paddedColumns = kColumns;
    p.tileCount = kTilesAcross, p.netPattern = pattern, p.addNoise = 1;
    p.blockRows = kBlockRows, p.blockColumns = kBlockColumns;
    p.cropBottom = kBlockRows, p.cropRight = kBlockColumns;
    p.gains[0] = 2.0f, p.gains[1] = 1.0f, p.gains[2] = 1.25f, p.gains[3] = 0.75f;
    ASSERT_EQ(CalmoraOCL_Init(&p, net, noise.data()), 0);
    ASSERT_EQ(CalmoraOCL_Upload(&p, image.data()), 0);
    for (int t = 0; t < kTilesAcross; ++t) {
      p.tile = t, p.columnOrigin = t * kBlockColumns;
      ASSERT_EQ(Ocl_Pre(&p, nullptr, nullptr), 0);
      ASSERT_EQ(ZelN_Forward(net, 0), 0u);
      ASSERT_EQ(Ocl_Pro(&p), 0);
    }
    std::vector<uint16_t> out(image.size(), 0xFFFF);
    ASSERT_EQ(CalmoraOCL_Download(&p, out.data()), 0);
    EXPECT_EQ(CalmoraOCL_UnInit(&p), 0);
    EXPECT_EQ(p.context, nullptr);
    const double maxIn = 1023, maxOut = 4095;
    for (int y = 0; y < kRows; ++y)
      for (int x = 0; x < kColumns; ++x) {
        const int c = channelOf(x, y, quad);
        const auto fixed = static_cast<uint64_t>(p.gains[c] * 1024.0f);
        const double v = std::min<double>(double((image[y * kColumns + x] * fixed) >> 10), maxIn);
        const double in = std::pow(v / maxIn, 1 / 2.2);
        const int i = cellOf(y, quad), j = cellOf(x, quad) % kBlockColumns;
        const double n = noise[i * kBlockColumns + j];
        const double k = std::floor(std::clamp(kScale * in + n, 0.0, 1.0) * 65535) / 65535;
        const double w = std::min(std::floor(maxOut * std::pow(k, 2.2)), 65535.0);
        const double want = std::min(std::floor(w / p.gains[c]), maxOut);
        ASSERT_NEAR(out[y * kColumns + x], want, 2.0) << x << ", " << y;
      }
  }
  ZelN_DestroyNet(net);
}

// The kernels fill and read float32 tensors: a net of half activations is out of their reach.
TEST_P(CalmoraGpuStage, RefusesANetItCannotReach) {
  const Blobs blobs = scaleNet(ovra::DType::kFloat16);
  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
  std::vector<uint8_t> param = blobs.param, workspace(blobs.workspaceSize + 16);
  ZelN_Net* net = nullptr;
  ASSERT_EQ(ZelN_CreateNet(&net, block.data(), uint32_t(blobs.net.size()), param.data(),
                           uint32_t(param.size()), workspace.data(), uint32_t(workspace.size()), 0),
            0u);
  std::vector<float> noise(kBlockRows * kBlockColumns);
  CalmoraOclParams p;
  p.bitDepthIn = 10, p.bitDepthOut = 12, p.paddedRows = kRows, p.paddedColumns = kColumns;
  p.blockRows = kBlockRows, p.blockColumns = kBlockColumns;
  EXPECT_EQ(CalmoraOCL_Init(&p, net, noise.data()), -1);
  EXPECT_EQ(CalmoraOCL_UnInit(&p), 0);
  EXPECT_EQ(Ocl_Pre(&p, nullptr, nullptr), -1);
  ZelN_DestroyNet(net);
}

INSTANTIATE_TEST_SUITE_P(Storage, CalmoraGpuStage, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Image" : "Buffer"; });

}  // namespace
}  // namespace vorta::calmora
