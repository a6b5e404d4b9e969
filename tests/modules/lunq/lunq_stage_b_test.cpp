// Lunq's stage B for kinds 13, 14, 16, 17 and 18 on net doubles of the mask's size: what each kind hands
// its nets and how their outputs become the mask.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>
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

// A net is handed as many inputs as its kind gives it: one that declares another number is refused
// with 5 before it runs, and the mask is left as it was (the inputs past the handed array would be
// read otherwise).
TEST(LunqStageB, NetsDeclaringOtherInputCountsAreRefused) {
  struct Case {
    int32_t kind, netCount;
    std::vector<int32_t> inputBytes;
    int32_t fineInputs;  // 0: as the coarse net
  };
  const Case cases[] = {{12, 2, {3 * kN, 3 * kN}, 0}, {13, 2, {3 * kN, kN, kN}, 0},
                        {16, 2, {4 * kN}, 3},         {17, 1, {3 * kN, 3 * kN}, 0},
                        {18, 1, {4 * kN}, 0},         {18, 1, {4 * kN, 4 * kN, 4 * kN}, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.kind);
    StageB s(k.kind, k.netCount, k.inputBytes);
    if (k.fineInputs != 0) s.nets[1]->inputCount = k.fineInputs;
    EXPECT_EQ(s.toMask(), kBadModel);
    for (const RecordingNet* n : s.nets) EXPECT_EQ(n->runs, 0);
    EXPECT_EQ(s.mask, std::vector<uint8_t>(kN, 9));
  }
  // Kind 17 writes its map pixel for pixel: an input of more pixels than the mask is refused too.
  StageB wide(17, 1, {3 * kN});
  wide.nets[0]->inputs[0].width = kSide + 1;
  EXPECT_EQ(wide.toMask(), kBadModel);
  EXPECT_EQ(wide.nets[0]->runs, 0);
  EXPECT_EQ(wide.mask, std::vector<uint8_t>(kN, 9));
}

// The three-level map's parameters: the model rows, of which 102 and 1054 come before the adaptive
// kind 13, whose counts are max(trunc(5 r), 2) and max(trunc(6 r), 2) with r the smaller of the coarse
// bounds' width and height shares (values of 31 and more count; none gives negative shares).
TEST(LunqStageB, TrimapRowsAndAdaptiveCounts) {
  constexpr int32_t kW = 10, kH = 10;
  struct Case {
    int32_t modelId, kind, boundsW, boundsH;  // the coarse plane's block of value 31 (0: none)
    TrimapParams want;
  };
  const Case cases[] = {
      {102, 13, 10, 10, {245, 30, 4, 4}}, {1054, 12, 0, 0, {245, 30, 4, 4}},
      {7994, 12, 0, 0, {250, 30, 5, 4}},  {121, 16, 0, 0, {250, 30, 5, 4}},
      {105, 14, 0, 0, {250, 30, 5, 5}},   {500, 12, 10, 10, {235, 40, 3, 3}},
      {7994, 13, 7, 10, {247, 55, 3, 4}},  // r = 0.7: 3.5 and 4.2
      {500, 13, 10, 10, {247, 55, 5, 6}},  // r = 1
      {500, 13, 10, 5, {247, 55, 2, 3}},   // r = 0.5: 2.5 and 3
      {500, 13, 0, 0, {247, 55, 2, 2}},    // no bounds: r = -0.8
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message()
                 << k.modelId << " kind " << k.kind << " " << k.boundsW << "x" << k.boundsH);
    std::vector<uint8_t> coarse(kW * kH, 30);
    for (int32_t y = 0; y < k.boundsH; ++y)
      for (int32_t x = 0; x < k.boundsW; ++x) coarse[y * kW + x] = 31;
    Context c;
    c.modelId = k.modelId, c.kind = k.kind;
    const TrimapParams p = trimapParams(c, coarse.data(), kW, kH);
    EXPECT_EQ(std::tie(p.hi, p.lo, p.erode, p.dilate),
              std::tie(k.want.hi, k.want.lo, k.want.erode, k.want.dilate));
  }
}

// The refinement on a 128 x 128 mask, worked from the map's definition. The coarse plane holds 100 in
// columns and rows 10-117 and 240 in 30-97; with the default row (235, 40, three erosions and
// dilations) the map is 255 in columns and rows 33-94, 127 in 7-120 around it, and 0 outside. Its
// bounds {7, 7, 120, 120} are a box of 114 x 114, the refine net's size, so the crop and paste are
// taken one to one. The refine net's scores are stretched from their
// minimum (-3) and maximum (7) in the unknown band.
struct Refinement {
  static constexpr int32_t kS = 128, kNs = kS * kS, kB = 114, kNb = kB * kB;
  Context c;
  RecordingNet* coarseNet;
  RecordingNet* fineNet;
  std::vector<uint8_t> image = std::vector<uint8_t>(3 * kNs, 60), prior = std::vector<uint8_t>(kNs, 0),
                       mask = std::vector<uint8_t>(kNs, 9), coarse = std::vector<uint8_t>(kNs, 0);
  std::vector<float> fine = std::vector<float>(kNb);

  explicit Refinement(int32_t kind) {
    auto inside = [](int32_t x, int32_t y, int32_t l, int32_t t, int32_t r, int32_t b) {
      return x >= l && x <= r && y >= t && y <= b;
    };
    std::vector<float> scores0(2 * kNs, 0.0f);
    for (int32_t y = 0; y < kS; ++y)
      for (int32_t x = 0; x < kS; ++x) {
        const int32_t v = inside(x, y, 30, 30, 97, 97) ? 240 : inside(x, y, 10, 10, 117, 117) ? 100 : 0;
        coarse[y * kS + x] = static_cast<uint8_t>(v);
        scores0[kNs + y * kS + x] = (static_cast<float>(v) + 0.5f) / 255.0f;
      }
    for (int32_t i = 0; i < kNb; ++i) fine[i] = static_cast<float>(i % 11) - 3.0f;
    auto net = [&](uint32_t side, uint32_t channels, bool activated, int32_t inputBytes) {
      auto n = std::make_unique<RecordingNet>();
      n->inputCount = 1, n->inputBytes = {inputBytes};
      TensorDesc in, out;
      in.height = in.width = out.height = out.width = side;
      out.channels = channels, out.activated = activated;
      n->inputs = {in}, n->outputs = {out}, n->outputCount = 1;
      RecordingNet* raw = n.get();
      c.nets.push_back(std::move(n));
      return raw;
    };
    coarseNet = net(kS, 2, true, kind == 12 ? 3 * kNs : 4 * kNs);
    fineNet = net(kB, 1, false, 4 * kNb);
    coarseNet->answer = {scores0};
    fineNet->answer = {fine};
    c.kind = kind, c.modelId = 500;
    c.inHeight = c.inWidth = c.maskHeight = c.maskWidth = kS, c.maskChannels = 1;
    c.priorMask = c.priorMask2 = prior.data();
  }
  static uint8_t map(int32_t x, int32_t y) {
    if (x >= 33 && x <= 94 && y >= 33 && y <= 94) return 255;
    return x >= 7 && x <= 120 && y >= 7 && y <= 120 ? 127 : 0;
  }
  // The refined value at (x, y) of a box whose corner is (left, top).
  uint8_t refined(int32_t x, int32_t y, int32_t left, int32_t top) const {
    const uint8_t t = map(x, y);
    if (t > 200) return 255;
    if (t < 100) return 0;
    const float v = fine[(y - top) * kB + (x - left)];
    return static_cast<uint8_t>(static_cast<int32_t>((v - -3.0f) / (7.0f - -3.0f) * 255.0f));
  }
};

TEST(LunqStageB, RefinementPastesTheStretchedBand) {
  Refinement s(12);
  ASSERT_EQ(LunqRunToMask(s.c, s.image.data(), s.mask.data()), 0);
  ASSERT_EQ(s.fineNet->runs, 1);
  // The refine net's fourth byte is the map's crop at the box.
  for (int32_t i = 0; i < Refinement::kNb; ++i)
    ASSERT_EQ(s.fineNet->seen[0][4 * i + 3], Refinement::map(7 + i % Refinement::kB, 7 + i / Refinement::kB))
        << i;
  for (int32_t y = 0; y < Refinement::kS; ++y)
    for (int32_t x = 0; x < Refinement::kS; ++x) {
      const bool inBox = x >= 7 && x <= 120 && y >= 7 && y <= 120;
      ASSERT_EQ(s.mask[y * Refinement::kS + x], inBox ? s.refined(x, y, 7, 7) : 0) << x << ", " << y;
    }
}

// Kind 14 keeps the coarse mask and blends the refinement in each refine rectangle. The box aligns to
// {6, 6, 119, 119}. The rectangle {40, 40, 79, 79} expands to {18, 14, 101, 91}, which alignment
// keeps: F = trunc(78 x 0.05) = 3, so a pixel at distance d < 3 from the rectangle's edge takes
// trunc((1 - d / 3) m + d / 3 b) of the coarse value m and the refinement b, and the inside b.
TEST(LunqStageB, Kind14BlendsTheRefinementIntoItsRectangles) {
  Refinement s(14);
  s.c.refineRects = {{40, 40, 79, 79}};
  ASSERT_EQ(LunqRunToMask(s.c, s.image.data(), s.mask.data()), 0);
  for (int32_t i = 0; i < Refinement::kNb; ++i)
    ASSERT_EQ(s.fineNet->seen[0][4 * i + 3], Refinement::map(6 + i % Refinement::kB, 6 + i / Refinement::kB))
        << i;
  int32_t blended = 0;
  for (int32_t y = 0; y < Refinement::kS; ++y)
    for (int32_t x = 0; x < Refinement::kS; ++x) {
      const uint8_t m = s.coarse[y * Refinement::kS + x];
      uint8_t want = m;
      if (x >= 18 && x <= 101 && y >= 14 && y <= 91) {
        const int32_t d = std::min({y - 14, 91 - y, x - 18, 101 - x});
        const uint8_t b = s.refined(x, y, 6, 6);
        const float a = static_cast<float>(d) / 3.0f;
        want = d >= 3 ? b
                      : static_cast<uint8_t>(static_cast<int32_t>((1 - a) * static_cast<float>(m) +
                                                                  a * static_cast<float>(b)));
        blended += d > 0 && d < 3 && want != m && want != b;
      }
      ASSERT_EQ(s.mask[y * Refinement::kS + x], want) << x << ", " << y;
    }
  EXPECT_GT(blended, 0);
}

}  // namespace
}  // namespace vorta::lunq
