// Lunq's stage A by model kind, on a net double that records what it is given: the inputs each kind
// builds, where the outputs go, the prior-mask rules and the recurrent state.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "modules/lunq/lunq_context.h"
#include "recording_net.h"

namespace vorta::lunq {
namespace {

constexpr int32_t kN = 4;  // 2 x 2 pixels

struct StageA {
  Context c;
  RecordingNet* net;
  std::vector<uint8_t> prior = std::vector<uint8_t>(kN, 200), prior2 = {11, 12, 13, 14},
                       gray = {21, 22, 23, 24};
  std::vector<uint8_t> image = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<float> scores = std::vector<float>(2 * kN, -7.0f);

  StageA(int32_t kind, int32_t modelId, int32_t inputs, std::vector<int32_t> bytes) {
    auto n = std::make_unique<RecordingNet>();
    net = n.get();
    net->inputCount = inputs, net->inputBytes = std::move(bytes), net->outputCount = 1;
    TensorDesc out;
    out.height = out.width = 2, out.channels = 2, out.activated = 1;
    net->outputs = {out};
    c.nets.push_back(std::move(n));
    c.kind = kind, c.modelId = modelId;
    c.inHeight = c.inWidth = c.maskHeight = c.maskWidth = 2, c.maskChannels = 2;
    c.priorMask = prior.data(), c.priorMask2 = prior2.data();
    c.grayImage.ppu8Plane[0] = gray.data();
  }
  // Two score planes whose difference c0 - c1 is `d` at each pixel.
  void answer(std::vector<float> c0, std::vector<float> c1) {
    c0.insert(c0.end(), c1.begin(), c1.end());
    net->answer = {c0};
  }
  int32_t score() { return LunqRunScores(c, image.data(), scores.data()); }
};

TEST(LunqStageA, InputsByKind) {
  const std::vector<float> planes = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
  for (int32_t kind : {0, 11}) {
    StageA s(kind, 169, 1, {12});
    s.net->answer = {planes};
    ASSERT_EQ(s.score(), 0);
    EXPECT_EQ(s.net->seen[0], s.image);
    EXPECT_EQ(s.scores, planes);
    EXPECT_EQ(s.net->layout, 0);
    EXPECT_FALSE(s.net->hadDims);
    s.net->status = 7;
    EXPECT_EQ(s.score(), 7);
  }
  {
    StageA s(1, 500, 1, {12});
    ASSERT_EQ(s.score(), 0);
    EXPECT_EQ(s.net->seen[0], (std::vector<uint8_t>{3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}));
  }
  {
    StageA s(3, 500, 1, {16});  // one input: the prior as a fourth byte
    ASSERT_EQ(s.score(), 0);
    EXPECT_EQ(s.net->seen[0],
              (std::vector<uint8_t>{1, 2, 3, 200, 4, 5, 6, 200, 7, 8, 9, 200, 10, 11, 12, 200}));
  }
  {
    StageA s(3, 500, 2, {12, 4});
    ASSERT_EQ(s.score(), 0);
    EXPECT_EQ(s.net->seen[1], std::vector<uint8_t>(kN, 200));
  }
  for (int32_t kind : {5, 10}) {
    StageA s(kind, 500, 1, {16});
    ASSERT_EQ(s.score(), 0);
    EXPECT_EQ(s.net->seen[0], (std::vector<uint8_t>{1, 2, 3, 11, 4, 5, 6, 12, 7, 8, 9, 13, 10, 11, 12, 14}));
  }
  {
    StageA s(6, 500, 1, {20});
    ASSERT_EQ(s.score(), 0);
    EXPECT_EQ(s.net->seen[0], (std::vector<uint8_t>{1, 2, 3, 200, 11, 4,  5,  6,  200, 12,
                                                    7, 8, 9, 200, 13, 10, 11, 12, 200, 14}));
  }
  {
    StageA s(7, 500, 3, {12, 4, 4});
    ASSERT_EQ(s.score(), 0);
    EXPECT_EQ(s.net->seen[1], s.prior2);
    EXPECT_EQ(s.net->seen[2], s.gray);
  }
  {
    // Kind 20: each output follows the ones before it; two outputs of 2 x 2 x 1.
    StageA s(20, 500, 1, {12});
    TensorDesc one;
    one.height = one.width = 2, one.channels = 1;
    s.net->outputs = {one, one};
    s.net->outputCount = 2;
    s.net->answer = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    ASSERT_EQ(s.score(), 0);
    EXPECT_EQ(s.scores, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
  }
  // Kind 22 without refine rectangles, and the kinds that run no net: no run, zero scores; a kind
  // above 22 leaves everything alone.
  for (int32_t kind : {22, 4, 8, 12, 21}) {
    StageA s(kind, 500, 1, {12});
    ASSERT_EQ(s.score(), 0);
    EXPECT_EQ(s.net->runs, 0);
    EXPECT_EQ(s.scores, std::vector<float>(2 * kN, 0.0f)) << kind;
  }
  StageA high(23, 500, 1, {12});
  ASSERT_EQ(high.score(), 0);
  EXPECT_EQ(high.scores, std::vector<float>(2 * kN, -7.0f));
  EXPECT_EQ(LunqRunScores(high.c, nullptr, high.scores.data()), 2);
  EXPECT_EQ(LunqRunScores(high.c, high.image.data(), nullptr), 2);
}

TEST(LunqStageA, PriorMaskRules) {
  struct Case {
    int32_t modelId;
    std::vector<uint8_t> prior;  // after d = 0.5, 0, -0.25, 0.25
  };
  const Case cases[] = {
      {151, {255, 0, 0, 255}},      {8304, {255, 0, 0, 255}},    {3, {0, 127, 127, 0}},
      {1003, {0, 127, 127, 0}},     {44, {0, 255, 255, 0}},      {8015, {0, 255, 255, 0}},
      {8022, {200, 200, 200, 200}}, {152, {200, 200, 200, 200}},
  };
  for (const Case& k : cases) {
    StageA s(3, k.modelId, 2, {12, 4});
    s.answer({0.5f, 0.3f, 0.0f, 0.5f}, {0.0f, 0.3f, 0.25f, 0.25f});
    ASSERT_EQ(s.score(), 0);
    EXPECT_EQ(s.prior, k.prior) << k.modelId;
  }
  // Copy rule: the first plane as a score, or through the sigmoid when the output is not activated.
  StageA copy(3, 8020, 2, {12, 4});
  copy.net->outputs[0].activated = 0;
  copy.answer({0.0f, 40.0f, -40.0f, 1.0f}, {0, 0, 0, 0});
  ASSERT_EQ(copy.score(), 0);
  EXPECT_EQ(copy.prior, (std::vector<uint8_t>{127, 255, 0, 186}));
  StageA copied(3, 8041, 2, {12, 4});
  copied.answer({0.5f, 1.0f, 0.0f, 0.2f}, {0, 0, 0, 0});
  ASSERT_EQ(copied.score(), 0);
  EXPECT_EQ(copied.prior, (std::vector<uint8_t>{127, 255, 0, 51}));
  // A failed run still updates the prior from whatever the scores hold.
  StageA failed(3, 151, 2, {12, 4});
  failed.answer({1, 1, 1, 1}, {0, 0, 0, 0});
  failed.net->status = 7;
  EXPECT_EQ(failed.score(), 7);
  EXPECT_EQ(failed.prior, std::vector<uint8_t>(kN, 255));
}

// Model 2006: plane 0 becomes p = e^c0 / (e^c0 + e^c1) and the prior its stretch to 0 .. 255; model
// 957 takes the half rule.
TEST(LunqStageA, Kind6Updates) {
  StageA equal(6, 2006, 3, {12, 4, 4});
  equal.answer({0.3f, 1.0f, -2.0f, 0.0f}, {0.3f, 1.0f, -2.0f, 0.0f});
  ASSERT_EQ(equal.score(), 0);
  for (int i = 0; i < kN; ++i) EXPECT_EQ(equal.scores[i], 0.5f);
  EXPECT_EQ(equal.prior, std::vector<uint8_t>(kN, 0));

  StageA stretch(6, 2006, 3, {12, 4, 4});
  const float c0[kN] = {0.0f, 1.0f, 2.0f, -1.0f};
  stretch.answer({c0[0], c0[1], c0[2], c0[3]}, {0, 0, 0, 0});
  ASSERT_EQ(stretch.score(), 0);
  float p[kN], lo = 1e9f, hi = 0.0f;
  for (int i = 0; i < kN; ++i) {
    p[i] = std::exp(c0[i]) / (std::exp(c0[i]) + std::exp(0.0f));
    lo = std::min(lo, p[i]), hi = std::max(hi, p[i]);
  }
  for (int i = 0; i < kN; ++i) {
    EXPECT_EQ(stretch.scores[i], p[i]);
    EXPECT_EQ(stretch.prior[i], static_cast<uint8_t>(static_cast<int>((p[i] - lo) * (255.0f / (hi - lo)))));
  }
  EXPECT_EQ(stretch.prior[3], 0);
  EXPECT_EQ(stretch.prior[2], 255);

  StageA half(6, 957, 3, {12, 4, 4});
  half.answer({0.5f, 0.0f, -1.0f, 1.0f}, {0, 0, 0, 0});
  ASSERT_EQ(half.score(), 0);
  EXPECT_EQ(half.prior, (std::vector<uint8_t>{0, 127, 127, 0}));
  StageA other(6, 958, 3, {12, 4, 4});
  other.answer({0.5f, 0.0f, -1.0f, 1.0f}, {0, 0, 0, 0});
  ASSERT_EQ(other.score(), 0);
  EXPECT_EQ(other.prior, std::vector<uint8_t>(kN, 200));
}

TEST(LunqStageA, RecurrentState) {
  std::vector<uint8_t> in = {5, 0}, out = {0, 0}, initIn = {0, 0}, initOut = {0, 0};
  StageA s(2, 500, 1, {12});
  s.c.stateIn = in.data(), s.c.stateOut = out.data(), s.c.initStateIn = initIn.data(),
  s.c.initStateOut = initOut.data();
  ASSERT_EQ(s.score(), 0);
  ASSERT_EQ(s.score(), 0);
  EXPECT_EQ(in, (std::vector<uint8_t>{7, 9}));  // each call starts from the last one's state
  s.c.stateInitMode = 1;
  EXPECT_EQ(s.score(), -1);
  EXPECT_EQ(initIn, (std::vector<uint8_t>{42, 43}));  // copied whatever the run answered
  s.net->stateSizeStatus = -1;
  const int32_t runs = s.net->runs;
  EXPECT_EQ(s.score(), kBadModel);
  EXPECT_EQ(s.net->runs, runs);
}

}  // namespace
}  // namespace vorta::lunq
