// Lunq's stage B for kinds 13, 14, 16, 17 and 18 on net doubles of the mask's size: what each kind hands
// its nets and how their outputs become the mask.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "modules/lunq/lunq_context.h"
#include "recording_net.h"

namespace vorta::lunq {
namespace {

constexpr int32_t kSide = 8, kN = kSide * kSide;

TensorDesc tensor(uint32_t channels, bool activated) {
  TensorDesc t;
  t.height = t.width = kSide, t.channels = channels, t.activated = activated;
  return t;
}

struct StageB {
  Context c;
  std::vector<RecordingNet*> nets;
  std::vector<uint8_t> image = std::vector<uint8_t>(3 * kN), prior = std::vector<uint8_t>(kN),
                       prior2 = std::vector<uint8_t>(kN), mask = std::vector<uint8_t>(kN, 9);

  StageB(int32_t kind, int32_t netCount, std::vector<int32_t> inputBytes) {
    for (int32_t i = 0; i < kN; ++i) {
      image[3 * i] = static_cast<uint8_t>(i), image[3 * i + 1] = static_cast<uint8_t>(2 * i),
                image[3 * i + 2] = static_cast<uint8_t>(3 * i);
      prior[i] = static_cast<uint8_t>(100 + i), prior2[i] = static_cast<uint8_t>(50 + i);
    }
    for (int32_t k = 0; k < netCount; ++k) {
      auto n = std::make_unique<RecordingNet>();
      n->inputCount = static_cast<int32_t>(inputBytes.size()), n->inputBytes = inputBytes;
      n->inputs = std::vector<TensorDesc>(inputBytes.size(), tensor(3, false));
      n->outputs = {tensor(2, true)};
      n->outputCount = 1;
      nets.push_back(n.get());
      c.nets.push_back(std::move(n));
    }
    c.kind = kind, c.modelId = 500;
    c.inHeight = c.inWidth = c.maskHeight = c.maskWidth = kSide, c.maskChannels = 1;
    c.priorMask = prior.data(), c.priorMask2 = prior2.data();
  }
  int32_t toMask() { return LunqRunToMask(c, image.data(), mask.data()); }
};

// The image with a fourth byte per pixel.
std::vector<uint8_t> withPlane(const std::vector<uint8_t>& image, const std::vector<uint8_t>& plane) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < plane.size(); ++i)
    out.insert(out.end(), {image[3 * i], image[3 * i + 1], image[3 * i + 2], plane[i]});
  return out;
}

// The coarse net's image: the area resize to the same size moves the image up and left by a pixel and
// leaves the last row and column 0.
std::vector<uint8_t> areaSameSize(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> out(image.size(), 0);
  for (int32_t y = 0; y + 1 < kSide; ++y)
    for (int32_t x = 0; x + 1 < kSide; ++x)
      for (int32_t k = 0; k < 3; ++k) out[(y * kSide + x) * 3 + k] = image[((y + 1) * kSide + x + 1) * 3 + k];
  return out;
}

// Kinds 13 and 16 hand the coarse net the image with the second or first prior as a fourth byte; a
// coarse result under 31 everywhere gives an all-zero mask. Kind 14 writes the coarse mask scaled to the
// mask's size, its refinement changing nothing while there are no refine rectangles.
TEST(LunqStageB, CoarseInputsAndResults) {
  for (int32_t kind : {13, 16}) {
    SCOPED_TRACE(kind);
    StageB s(kind, 2, {4 * kN});
    s.nets[0]->answer = {std::vector<float>(2 * kN, 0.1f)};
    ASSERT_EQ(s.toMask(), 0);
    EXPECT_EQ(s.nets[0]->seen[0], withPlane(areaSameSize(s.image), kind == 13 ? s.prior2 : s.prior));
    EXPECT_EQ(s.nets[1]->runs, 0);
    EXPECT_EQ(s.mask, std::vector<uint8_t>(kN, 0));
  }
  StageB two(13, 2, {3 * kN, kN});  // with two inputs the prior goes as it is
  two.nets[0]->answer = {std::vector<float>(2 * kN, 0.1f)};
  ASSERT_EQ(two.toMask(), 0);
  EXPECT_EQ(two.nets[0]->seen[0], areaSameSize(two.image));
  EXPECT_EQ(two.nets[0]->seen[1], two.prior2);

  StageB scaled(14, 2, {4 * kN});
  std::vector<float> coarse(2 * kN, 0.0f);
  for (int32_t i = 0; i < kN; ++i) coarse[kN + i] = float(i) / float(kN);
  scaled.nets[0]->answer = {coarse};
  scaled.nets[1]->answer = {std::vector<float>(kN, 0.5f)};
  ASSERT_EQ(scaled.toMask(), 0);
  for (int32_t i = 0; i < kN; ++i) ASSERT_EQ(scaled.mask[i], scoreByte(coarse[kN + i])) << i;

  StageB other(15, 2, {4 * kN});
  EXPECT_EQ(other.toMask(), 2);
  EXPECT_EQ(other.mask, std::vector<uint8_t>(kN, 9));
}

// Kind 17: the class output's three-level map decides; where it is unknown the detail output goes
// through the sigmoid: 127 for 0.
TEST(LunqStageB, Kind17FillsTheUnknownBand) {
  StageB s(17, 1, {3 * kN});
  s.nets[0]->outputs = {tensor(2, false), tensor(1, false)};
  s.nets[0]->outputCount = 2;
  std::vector<float> detail(kN);
  for (int32_t i = 0; i < kN; ++i) detail[i] = 0.25f * float(i % 9) - 1.0f;
  detail[0] = 0.0f;
  s.nets[0]->answer = {std::vector<float>(2 * kN, 0.0f), detail};  // equal logits: p = 0.5, unknown
  ASSERT_EQ(s.toMask(), 0);
  EXPECT_EQ(s.nets[0]->seen[0], s.image);
  for (int32_t i = 0; i < kN; ++i) {
    const float e = std::exp(-detail[i]);
    ASSERT_EQ(s.mask[i], static_cast<uint8_t>(255.0 * (1.0 / double(1.0f + e)))) << i;
  }
  EXPECT_EQ(s.mask[0], 127);
  s.nets[0]->status = 7;
  EXPECT_EQ(s.toMask(), 7);
}

// Kind 18: the full image and a reduced copy, each with the prior as a fourth byte; the mask is the
// output times 255.
TEST(LunqStageB, Kind18FullAndReduced) {
  StageB s(18, 1, {4 * kN, 4 * kN});
  std::vector<float> out(kN);
  for (int32_t i = 0; i < kN; ++i) out[i] = float(i) / float(kN - 1);
  s.nets[0]->outputs = {tensor(1, true)};
  s.nets[0]->answer = {out};
  ASSERT_EQ(s.toMask(), 0);
  EXPECT_EQ(s.nets[0]->seen[0], withPlane(s.image, s.prior));
  EXPECT_EQ(s.nets[0]->seen[1], withPlane(s.image, s.prior));  // reduced to the same size
  for (int32_t i = 0; i < kN; ++i) ASSERT_EQ(s.mask[i], scoreByte(out[i])) << i;
}

}  // namespace
}  // namespace vorta::lunq
