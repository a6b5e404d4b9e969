#include "image/imgproc/dis_flow_steps.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace vorta::mqv {
namespace {

// A 2 x 2 reference patch of one grey against a 3 x 3 second image (the interpolation reads one row
// and one column past the patch), under the given bilinear weights.
TEST(DisSteps, PatchOffsetIsTheRoundedMeanDifferenceLimitedToThirtyPercentOfTheReferenceMean) {
  struct Case {
    uint8_t i0;
    std::array<uint8_t, 3> i1_row;  // every row of the second image
    std::array<float, 4> w;
    float offset;
  };
  const Case cases[] = {
      {100, {120, 120, 120}, {1, 0, 0, 0}, 20.0f},        // 20 % brighter: compensated in full
      {100, {150, 150, 150}, {1, 0, 0, 0}, 30.0f},        // 50 % brighter: 30 % of the mean 100
      {100, {40, 40, 40}, {1, 0, 0, 0}, -30.0f},          // 60 % darker
      {50, {255, 255, 255}, {0, 0, 0, 1}, 15.0f},         // the limit follows the reference mean
      {100, {120, 121, 120}, {0.5f, 0.5f, 0, 0}, 21.0f},  // 120.5 rounds up to 121 before the sums
      {100, {121, 120, 121}, {0.25f, 0.25f, 0.25f, 0.25f}, 21.0f},
  };
  for (const Case& c : cases) {
    const std::array<uint8_t, 4> i0 = {c.i0, c.i0, c.i0, c.i0};
    std::array<uint8_t, 9> i1{};
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) i1[r * 3 + k] = c.i1_row[k];
    EXPECT_FLOAT_EQ(computePatchOffset(i0.data(), i1.data(), 2, 3, 2, c.w[0], c.w[1], c.w[2], c.w[3]),
                    c.offset)
        << "reference " << int(c.i0) << ", second row " << int(c.i1_row[0]) << " " << int(c.i1_row[1]);
  }
}

// Patches of 2 x 2 with stride 1 over a 2 x 3 level: patch 0 covers columns 0-1, patch 1 columns
// 1-2. Pixel column 1 takes both flows, weighted by how well each lands in the second image; the
// second image's rows are alike, so only the horizontal flow moves the sample.
TEST(DisSteps, DensificationWeighsEachCoveringPatchByTheInverseOfItsMismatch) {
  struct Case {
    uint8_t right;  // the second image's column 2; column 1 matches I0's 100
    float u1, v1;   // the middle pixel's flow
  };
  // Patch 0 (flow 0, 3) lands on 100: weight 1. Patch 1 (flow 0.5, -3) lands halfway to the right
  // column: 102 gives weight 1 / 2, 100.5 weight 1 (a mismatch below 1 counts fully), 98 weight 1 / 2.
  const Case cases[] = {
      {104, (0.5f * 0.5f) / 1.5f, (3.0f - 0.5f * 3.0f) / 1.5f},
      {101, 0.25f, 0.0f},
      {96, (0.5f * 0.5f) / 1.5f, (3.0f - 0.5f * 3.0f) / 1.5f},
  };
  const float Sx[] = {0.0f, 0.5f}, Sy[] = {3.0f, -3.0f};
  for (const Case& c : cases) {
    Mat I0(2, 3, MQV_8UC1), I1(2, 3, MQV_8UC1), Ux(2, 3, MQV_32FC1), Uy(2, 3, MQV_32FC1);
    for (int r = 0; r < 2; ++r) {
      for (int k = 0; k < 3; ++k) I0.ptr(r)[k] = 100;
      I1.ptr(r)[0] = 100;
      I1.ptr(r)[1] = 100;
      I1.ptr(r)[2] = c.right;
    }
    densifyRows(I0, I1, Sx, Sy, 2, 1, 2, 0, 2, Ux, Uy);
    for (int r = 0; r < 2; ++r) {
      SCOPED_TRACE(testing::Message() << "right column " << int(c.right) << ", row " << r);
      // The outer columns lie under one patch each and take its flow as it is.
      EXPECT_FLOAT_EQ(Ux.ptr<float>(r)[0], 0.0f);
      EXPECT_FLOAT_EQ(Uy.ptr<float>(r)[0], 3.0f);
      EXPECT_FLOAT_EQ(Ux.ptr<float>(r)[2], 0.5f);
      EXPECT_FLOAT_EQ(Uy.ptr<float>(r)[2], -3.0f);
      EXPECT_NEAR(Ux.ptr<float>(r)[1], c.u1, 1e-5f);
      EXPECT_NEAR(Uy.ptr<float>(r)[1], c.v1, 1e-4f);
    }
  }
}

// Three points in a row, then the same in a column: the forward pass (from the left, or from above)
// runs first and carries what it updated along, then the backward pass. With equal guides the weight
// is 0.05 x 40 = 2: A = {9, 0, 0} becomes {9, 6, 4} and then {55/9, 14/3, 4}; B = {0, 0, 9} becomes
// {0, 0, 3} and then {4/3, 2, 3}.
TEST(DisSteps, GuideSmoothingRunsItsPassesInOrderAndCarriesUpdatedValues) {
  for (const auto [hs, ws] : {std::array<int32_t, 2>{1, 3}, std::array<int32_t, 2>{3, 1}}) {
    const int32_t G[] = {100, 100, 100};
    float A[] = {9, 0, 0}, B[] = {0, 0, 9};
    smoothByGuide(G, A, B, hs, ws);
    SCOPED_TRACE(testing::Message() << hs << " x " << ws);
    EXPECT_FLOAT_EQ(A[0], 55.0f / 9.0f);
    EXPECT_FLOAT_EQ(A[1], 14.0f / 3.0f);
    EXPECT_FLOAT_EQ(A[2], 4.0f);
    EXPECT_FLOAT_EQ(B[0], 4.0f / 3.0f);
    EXPECT_FLOAT_EQ(B[1], 2.0f);
    EXPECT_FLOAT_EQ(B[2], 3.0f);
  }
}

// Two points, A = {0, 10}: with weight w the right point becomes 10 / (1 + w) and then the left one
// w x that / (1 + w). w = 0.05 x max(40 - |guide difference|, 0).
TEST(DisSteps, GuideWeightFallsWithTheGuideDifferenceAndEndsAtForty) {
  struct Case {
    int32_t g1;  // the left guide is 100
    float w;
  };
  for (const Case c : {Case{100, 2.0f}, Case{110, 1.5f}, Case{139, 0.05f}, Case{60, 0.0f}, Case{140, 0.0f},
                       Case{250, 0.0f}}) {
    const int32_t G[] = {100, c.g1};
    float A[] = {0, 10}, B[] = {0, 0};
    smoothByGuide(G, A, B, 1, 2);
    const float right = 10.0f / (1 + c.w);
    EXPECT_FLOAT_EQ(A[1], right) << "guide " << c.g1;
    EXPECT_FLOAT_EQ(A[0], c.w * right / (1 + c.w)) << "guide " << c.g1;
  }
}

// Flow smoothing of two points: w = (2 / T) x max(T^2 - |flow difference|^2, 0), T = 4 / 2^level.
TEST(DisSteps, FlowSmoothingMixesOnlyFlowsCloserThanTheLevelsRange) {
  EXPECT_FLOAT_EQ(flowSmoothingRange(0), 4.0f);
  EXPECT_FLOAT_EQ(flowSmoothingRange(1), 2.0f);
  EXPECT_FLOAT_EQ(flowSmoothingRange(2), 1.0f);
  EXPECT_FLOAT_EQ(flowSmoothingRange(3), 0.5f);

  struct Case {
    int32_t level;
    std::array<float, 2> a, b;
    std::array<float, 2> a_out, b_out;
  };
  // Level 1 (T 2), flows 1 apart: w = 3, the right point becomes 1 / 4; then 1 / 16 apart,
  // w = 4 - 1 / 16 = 3.9375. Level 2 (T 1): flows 1 apart do not mix; 0.5 apart w = 1.5 and then,
  // 0.2 apart, 2 x 0.96 = 1.92.
  const Case cases[] = {
      {1, {0, 1}, {0, 0}, {3.9375f * 0.25f / 4.9375f, 0.25f}, {0, 0}},
      {1, {0, 0}, {0, 1}, {0, 0}, {3.9375f * 0.25f / 4.9375f, 0.25f}},
      {2, {0, 1}, {0, 0}, {0, 1}, {0, 0}},
      {2, {0, 0}, {0, 1}, {0, 0}, {0, 1}},
      {2, {0, 0.5f}, {0, 0}, {1.92f * 0.2f / 2.92f, 0.2f}, {0, 0}},
  };
  for (const Case& c : cases) {
    std::array<float, 2> A = c.a, B = c.b;
    smoothByFlow(A.data(), B.data(), 1, 2, flowSmoothingRange(c.level));
    SCOPED_TRACE(testing::Message() << "level " << c.level << ", flows (" << c.a[1] << ", " << c.b[1] << ")");
    EXPECT_FLOAT_EQ(A[0], c.a_out[0]);
    EXPECT_FLOAT_EQ(A[1], c.a_out[1]);
    EXPECT_FLOAT_EQ(B[0], c.b_out[0]);
    EXPECT_FLOAT_EQ(B[1], c.b_out[1]);
  }
}

TEST(DisSteps, FilteredFlowReplacesTheSearchedOneUnlessWorseBy8192) {
  EXPECT_TRUE(takesFilteredFlow(500.0f, 1000.0f));
  EXPECT_TRUE(takesFilteredFlow(1000.0f + 8191.0f, 1000.0f));
  EXPECT_FALSE(takesFilteredFlow(1000.0f + 8192.0f, 1000.0f));
  EXPECT_FALSE(takesFilteredFlow(20000.0f, 0.0f));
}

// A bar two samples thick: a 3 x 3 median shortens it by one sample at each end (an end sample sees 4
// of 9 bar samples) and keeps its thickness (6 of 9); a 5 x 5 median erases it (at most 10 of 25).
Mat bar(int32_t rows, int32_t cols, bool horizontal, int32_t first, int32_t length, float value) {
  Mat m(rows, cols, MQV_32FC1);
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c) m.ptr<float>(r)[c] = 0;
  for (int32_t k = first; k < first + length; ++k) {
    for (int32_t t = 5; t < 7; ++t) {
      if (horizontal)
        m.ptr<float>(t)[k] = value;
      else
        m.ptr<float>(k)[t + 14] = value;
    }
  }
  return m;
}

void expectSame(const Mat& got, const Mat& want, const char* what) {
  for (int32_t r = 0; r < want.rows; ++r)
    for (int32_t c = 0; c < want.cols; ++c)
      ASSERT_EQ(got.ptr<float>(r)[c], want.ptr<float>(r)[c]) << what << " at (" << r << ", " << c << ")";
}

TEST(DisSteps, MedianChainsTakeTheirCountsAndSizes) {
  struct Case {
    const char* chain;
    bool upsampled, offset_filter;
    int32_t x_length, y_length;  // what is left of bars 14 and 10 long
  };
  const Case cases[] = {
      {"upsampled level, six 3 x 3", true, true, 2, 0},
      {"finest level with the offset filter, two 3 x 3", false, true, 10, 6},
      {"finest level without it, 5 x 5 first", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    Mat fx = bar(24, 24, true, 5, 14, 1.0f), fy = bar(24, 24, false, 7, 10, -2.0f), scratch;
    if (c.upsampled)
      smoothUpsampledFlow(fx, fy, scratch);
    else
      finishFinestFlow(fx, fy, c.offset_filter, scratch);
    const int32_t dx = (14 - c.x_length) / 2, dy = (10 - c.y_length) / 2;
    expectSame(fx, bar(24, 24, true, 5 + dx, c.x_length, 1.0f), c.chain);
    expectSame(fy, bar(24, 24, false, 7 + dy, c.y_length, -2.0f), c.chain);
  }
}

}  // namespace
}  // namespace vorta::mqv
