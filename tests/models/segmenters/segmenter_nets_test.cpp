// The hand-weighted segmenter nets, run through the engine's C interface on synthetic scenes at their
// own input size, against the scenes' ground truth.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "models/segmenters/segmenter_nets.h"
#include "ovra/engine/zeln.h"
#include "ovra/opencl/backend_runtime.h"
#include "support/segment_scenes.h"

namespace vorta::segmenters {
namespace {

using ovra::builder::Blobs;
using testing::Scene;

// Creates the net from copies of its blobs, binds the buffers and runs it once.
uint32_t runNet(const Blobs& blobs, void* input, uint32_t inputType, uint32_t inputLayout,
                std::vector<float>& out) {
  // 64-bit words give the net block 8-byte alignment, which a byte vector doesn't promise. The
  // count rounds up: 17 bytes take 17 / 8 + 1 = 3 words.
  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
  std::vector<uint8_t> param = blobs.param, workspace(blobs.workspaceSize + 16);
  ZelN_Net* net = nullptr;
  uint32_t status = ZelN_CreateNet(&net, block.data(), static_cast<uint32_t>(blobs.net.size()), param.data(),
                                   static_cast<uint32_t>(param.size()), workspace.data(),
                                   static_cast<uint32_t>(workspace.size()), 0);
  if (status != 0) return status;
  // The type and layout must describe the buffer behind `input`: callers pass 20 and 0 with planar
  // floats, 49 and 4 with the scene's interleaved bytes. `out` must already hold both score
  // planes.
  ZelN_SetInputData(net, 0, input);
  ZelN_SetInputDataType(net, 0, inputType);
  ZelN_SetInputLayout(net, 0, inputLayout);
  ZelN_SetOutputData(net, 0, out.data());
  // The status is kept while the net is destroyed, so a failed run releases it as well. The
  // vectors above outlive the net.
  status = ZelN_Forward(net, 0);
  ZelN_DestroyNet(net);
  return status;
}

// Mask of "second score not below the first".
std::vector<uint8_t> decide(const std::vector<float>& scores, size_t n) {
  std::vector<uint8_t> mask(n);
  // The scores are two planes of n values, so with n = 4 pixel 1 compares scores[5] with
  // scores[1]. A tie counts as the second class.
  for (size_t i = 0; i < n; ++i) mask[i] = scores[n + i] >= scores[i];
  return mask;
}

std::vector<float> skyInput(const Scene& s) {
  constexpr float kMean[3] = {123.675f, 116.28f, 103.53f}, kDev[3] = {58.395f, 57.12f, 57.375f};
  const size_t n = static_cast<size_t>(s.width) * s.height;
  std::vector<float> in(3 * n);
  // Turns interleaved BGR into normalised RGB planes. For pixel 1 and c = 0 it reads bgr[5], the
  // red byte, and writes in[1]; a red of 255 becomes (255 - 123.675) / 58.395, about 2.25.
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) in[c * n + i] = (s.bgr[3 * i + 2 - c] - kMean[c]) / kDev[c];
  return in;
}

TEST(SegmenterNets, SkyNetFindsSmoothSkyOverTexturedGround) {
  constexpr size_t kN = kSkyNetSide * kSkyNetSide;
  for (SkyNetForm form : {SkyNetForm::kAccurate, SkyNetForm::kLight}) {
    const Blobs& blobs = skyNet(form);
    ASSERT_FALSE(blobs.net.empty());
    // The same overlap is demanded at half exposure, so the net can't lean on absolute brightness
    // alone.
    for (double exposure : {1.0, 0.5}) {
      const Scene s = testing::skyScene(kSkyNetSide, kSkyNetSide, 0.45, 3, exposure);
      std::vector<float> in = skyInput(s), out(2 * kN);
      ASSERT_EQ(runNet(blobs, in.data(), 20, 0, out), 0u);
      for (size_t i = 0; i < kN; ++i) ASSERT_GE(out[i], -1.0f);
      const auto mask = decide(out, kN);
      EXPECT_GT(testing::iou(mask.data(), kSkyNetSide, s), 0.9) << static_cast<int>(form) << " " << exposure;
    }
    const Scene ground = testing::groundScene(kSkyNetSide, kSkyNetSide, 4);
    std::vector<float> in = skyInput(ground), out(2 * kN);
    ASSERT_EQ(runNet(blobs, in.data(), 20, 0, out), 0u);
    const auto mask = decide(out, kN);
    // The ground scene is the negative case: an overlap score says little when there is no sky to
    // find, so the test bounds the share of pixels wrongly marked as sky at 2%.
    size_t sky = 0;
    for (uint8_t m : mask) sky += m;
    EXPECT_LT(static_cast<double>(sky) / kN, 0.02);
  }
}

TEST(SegmenterNets, FaceNetFollowsSkinInsideTheEllipse) {
  constexpr size_t kN = kFaceNetSide * kFaceNetSide;
  for (testing::Skin skin : {testing::kLightSkin, testing::kDarkSkin}) {
    const Scene s = testing::faceScene(kFaceNetSide, kFaceNetSide, 55, 73, 329, 256, skin);
    std::vector<float> in(3 * kN), out(2 * kN);
    // This net takes RGB planes scaled to 0..1, without the mean and deviation that skyInput()
    // applies.
    for (size_t i = 0; i < kN; ++i)
      for (int c = 0; c < 3; ++c) in[c * kN + i] = s.bgr[3 * i + 2 - c] / 255.0f;
    ASSERT_EQ(runNet(faceNet(), in.data(), 20, 0, out), 0u);
    const auto mask = decide(out, kN);
    EXPECT_GT(testing::iou(mask.data(), kFaceNetSide, s), 0.8);
    // An overlap of 0.8 leaves room for misplaced pixels, so one pixel that must be skin and one
    // near the corner that must not be are checked by themselves.
    EXPECT_EQ(mask[192 * kFaceNetSide + 192], 1);
    EXPECT_EQ(mask[10 * kFaceNetSide + 10], 0);
  }
}

TEST(SegmenterNets, PortraitNetGivesProbabilitiesOfTheBust) {
  constexpr size_t kN = kPortraitNetSide * kPortraitNetSide;
  for (double exposure : {1.0, 0.5}) {
    Scene s = testing::bustScene(kPortraitNetSide, kPortraitNetSide, 0.5, exposure);
    std::vector<float> out(2 * kN);
    // The scene's BGR bytes go in as they are; unlike the other two nets, this one needs no
    // conversion by the caller.
    ASSERT_EQ(runNet(portraitNet(), s.bgr.data(), 49, 4, out), 0u);
    std::vector<uint8_t> mask(kN);
    for (size_t i = 0; i < kN; ++i) {
      ASSERT_GE(out[i], 0.0f);
      ASSERT_LE(out[kN + i], 1.0f);
      ASSERT_GE(out[kN + i], 0.0f);
      // The second plane is itself the probability of the bust, so the mask comes from a threshold
      // of 0.5 and not from comparing the planes as decide() does. The bounds above also fail on
      // NaN.
      mask[i] = out[kN + i] >= 0.5f;
    }
    EXPECT_GT(testing::iou(mask.data(), kPortraitNetSide, s), 0.7) << exposure;
    // Background near the corner must be exactly 0, not merely small.
    EXPECT_EQ(out[kN + 5 * kPortraitNetSide + 5], 0.0f);
  }
}

// The OpenCL blobs of the sky and portrait nets give the CPU's masks in either storage: a pixel may
// differ only where the two scores lie within rounding of each other.
TEST(SegmenterNets, OpenClNetsGiveTheCpuMasks) {
  constexpr size_t kSky = kSkyNetSide * kSkyNetSide, kPortrait = kPortraitNetSide * kPortraitNetSide;
  const Scene sky = testing::skyScene(kSkyNetSide, kSkyNetSide, 0.45, 3);
  Scene bust = testing::bustScene(kPortraitNetSide, kPortraitNetSide, 0.5, 1.0);
  std::vector<float> skyIn = skyInput(sky);
  // Compares all 2n scores within the tolerance and returns how many of the n pixels change class.
  const auto agree = [](const std::vector<float>& cpu, const std::vector<float>& gpu, size_t n,
                        float tolerance) {
    size_t differ = 0;
    for (size_t i = 0; i < 2 * n; ++i) EXPECT_NEAR(gpu[i], cpu[i], tolerance) << "at " << i;
    for (size_t i = 0; i < n; ++i)
      if ((cpu[n + i] >= cpu[i]) != (gpu[n + i] >= gpu[i])) {
        ++differ;
        // When each score moves by at most the tolerance, the gap between them moves by at most
        // twice that. At 1e-3 a pixel with scores 0.400 and 0.405 therefore can't change class,
        // and one that does had a gap below 0.002.
        EXPECT_LT(std::abs(cpu[n + i] - cpu[i]), 2 * tolerance) << "at " << i;
      }
    return differ;
  };
  // The CPU results are computed once and serve as the reference for both storages.
  std::vector<float> skyCpu(2 * kSky), portraitCpu(2 * kPortrait);
  ASSERT_EQ(runNet(skyNet(SkyNetForm::kAccurate), skyIn.data(), 20, 0, skyCpu), 0u);
  ASSERT_EQ(runNet(portraitNet(), bust.bgr.data(), 49, 4, portraitCpu), 0u);
  for (const int storage : {0, 1}) {
    SCOPED_TRACE(storage ? "image" : "buffer");
    // The storage is chosen before the nets are created, so both OpenCL runs of this pass use it.
    ovra::ocl::forceStorage(storage);
    std::vector<float> skyGpu(2 * kSky), portraitGpu(2 * kPortrait);
    ASSERT_EQ(runNet(skyNet(SkyNetForm::kAccurate, NetBackend::kOpenCl), skyIn.data(), 20, 0, skyGpu), 0u);
    ASSERT_EQ(runNet(portraitNet(NetBackend::kOpenCl), bust.bgr.data(), 49, 4, portraitGpu), 0u);
    // Even flips that rounding explains are limited to fewer than one pixel in a thousand.
    EXPECT_LT(agree(skyCpu, skyGpu, kSky, 1e-3f), kSky / 1000);
    EXPECT_LT(agree(portraitCpu, portraitGpu, kPortrait, 1e-4f), kPortrait / 1000);
  }
  // Ends the forced choice, which would otherwise carry over to later tests in the same process.
  ovra::ocl::forceStorage(-1);
}

}  // namespace
}  // namespace vorta::segmenters
