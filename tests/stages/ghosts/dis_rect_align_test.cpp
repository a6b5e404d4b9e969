#include "stages/ghosts/dis_rect_align.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "image/imgproc/box_filter.h"
#include "image/mqv/mask_ops.h"
#include "stages/raw/raw_warp.h"

namespace vorta {
namespace {

// A flow that records the rectangles it is asked for and answers with a fixed displacement.
class FixedFlow final : public mqv::DISOpticalFlow {
 public:
  struct Call {
    int rows, cols;
  };
  std::vector<Call> calls;
  float dx = 1.0f, dy = -2.0f;

  void calc(mqv::Mat& I0, mqv::Mat& I1, mqv::Mat&, mqv::Mat&, mqv::Mat& Ux, mqv::Mat& Uy) override {
    EXPECT_EQ(I0.rows, I1.rows);
    EXPECT_TRUE(I0.isContinuous());
    ASSERT_EQ(Ux.rows, I0.rows);  // the views of the rectangle come in at the image's size
    ASSERT_EQ(Ux.cols, I0.cols);
    calls.push_back({I0.rows, I0.cols});
    for (int y = 0; y < Ux.rows; ++y) {
      for (int x = 0; x < Ux.cols; ++x) Ux.ptr<float>(y)[x] = dx, Uy.ptr<float>(y)[x] = dy;
    }
  }
  void collectGarbage() override {}
  int32_t getFinestScale() const override { return 0; }
  void setFinestScale(int32_t) override {}
  int32_t getPatchSize() const override { return 8; }
  void setPatchSize(int32_t) override {}
  int32_t getPatchStride() const override { return 4; }
  void setPatchStride(int32_t) override {}
  int32_t getGradientDescentIterations() const override { return 1; }
  void setGradientDescentIterations(int32_t) override {}
  int32_t getVariationalRefinementIterations() const override { return 0; }
  void setVariationalRefinementIterations(int32_t) override {}
  float getVariationalRefinementAlpha() const override { return 0; }
  void setVariationalRefinementAlpha(float) override {}
  float getVariationalRefinementDelta() const override { return 0; }
  void setVariationalRefinementDelta(float) override {}
  float getVariationalRefinementGamma() const override { return 0; }
  void setVariationalRefinementGamma(float) override {}
  float getPatchMaskThreshold() const override { return 0; }
  void setPatchMaskThreshold(float) override {}
  bool getUseMeanNormalization() const override { return false; }
  void setUseMeanNormalization(bool) override {}
  bool getUseSpatialPropagation() const override { return false; }
  void setUseSpatialPropagation(bool) override {}
  bool getUseOffsetFilter() const override { return false; }
  void setUseOffsetFilter(bool) override {}
};

mqv::Mat filled(int rows, int cols, int type, float value) {
  mqv::Mat m(rows, cols, type);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      if (type == mqv::MQV_32FC1) {
        m.ptr<float>(y)[x] = value;
      } else {
        m.ptr<uint8_t>(y)[x] = static_cast<uint8_t>(value);
      }
    }
  }
  return m;
}

struct Maps {
  int rows, cols;
  mqv::Mat mask, x, y, x2, y2;
  DisFlowImages pair;
  Maps(int rows_, int cols_) : rows(rows_), cols(cols_) {
    mask = filled(rows, cols, mqv::MQV_8UC1, 0);
    x = filled(rows, cols, mqv::MQV_32FC1, 0.25f);
    y = filled(rows, cols, mqv::MQV_32FC1, 0.25f);
    const mqv::Mat gray = filled(rows, cols, mqv::MQV_8UC1, 80);
    pair = {gray, gray, gray, gray};
  }
  void blob(int left, int top, int right, int bottom) {
    for (int r = top; r < bottom; ++r) {
      for (int c = left; c < right; ++c) mask.ptr<uint8_t>(r)[c] = 255;
    }
  }
  float fx(int r, int c) const { return x.ptr<float>(r)[c]; }
};

TEST(DisRectAlign, NarrowRectanglesAtTheBorderGrowInward) {
  Maps m(40, 330);
  m.blob(322, 10, 328, 15);  // grid-aligned to columns 320 .. 330, 10 wide
  FixedFlow flow;
  dis_rectalign(nullptr, flow, m.mask, m.pair, m.x, m.y, {.tag = "midlow_low", .grid = 16}, {});
  ASSERT_EQ(flow.calls.size(), 1u);
  EXPECT_EQ(flow.calls[0].cols, 26);  // left moved to 304
  EXPECT_EQ(flow.calls[0].rows, 16);
  EXPECT_EQ(m.fx(5, 100), 0.25f);  // untouched outside
}

TEST(DisRectAlign, FlowFadesInFromTheRectangleEdges) {
  Maps m(100, 100);
  m.blob(32, 32, 72, 72);  // exactly a 40 x 40 rectangle on the grid of 8
  FixedFlow flow;
  dis_rectalign(nullptr, flow, m.mask, m.pair, m.x, m.y, {.tag = "norm_mid", .grid = 8}, {});
  ASSERT_EQ(flow.calls.size(), 1u);
  EXPECT_EQ(m.fx(52, 52), 1.0f);           // interior
  EXPECT_EQ(m.fx(52, 32), 8.0f / 128.0f);  // middle of the left edge: weight 8, faded to 0
  EXPECT_EQ(m.fx(32, 32), 1.0f);           // the corner has no support and keeps the raw flow
  EXPECT_EQ(m.fx(52, 20), 0.25f);          // outside
  EXPECT_EQ(m.y.ptr<float>(52)[52], -2.0f);
}

TEST(DisRectAlign, SmallRectanglesFadeToTheLocalMeanFlow) {
  Maps m(64, 64);
  m.blob(0, 30, 10, 58);  // 10 x 28 at the left border: 280 pixels
  FixedFlow flow;
  dis_rectalign(nullptr, flow, m.mask, m.pair, m.x, m.y, {.tag = "norm_mid", .grid = 2}, {});
  ASSERT_EQ(flow.calls.size(), 1u);

  // The same fade written out with the filters it is made of.
  mqv::Mat raw = filled(64, 64, mqv::MQV_32FC1, 0.25f);
  mqv::Mat weight = filled(64, 64, mqv::MQV_8UC1, 0);
  for (int r = 30; r < 58; ++r) {
    for (int c = 0; c < 10; ++c) raw.ptr<float>(r)[c] = 1.0f, weight.ptr<uint8_t>(r)[c] = 128;
  }
  mqv::min_filter(weight, 8);
  mqv::boxFilter(weight, weight, -1, mqv::Size(17, 17));
  mqv::Mat mean;
  mqv::boxFilter(raw, mean, mqv::MQV_32F, mqv::Size(17, 17));
  int faded = 0;
  for (int r = 0; r < 64; ++r) {
    for (int c = 0; c < 64; ++c) {
      const float w = weight.ptr<uint8_t>(r)[c], u = raw.ptr<float>(r)[c];
      const float expected = w > 0 ? (u * w + mean.ptr<float>(r)[c] * (128 - w)) / 128 : u;
      ASSERT_NEAR(m.fx(r, c), expected, 1e-5) << r << "," << c;
      faded += w > 0 && w < 128;
    }
  }
  EXPECT_GT(faded, 0);
}

TEST(DisRectAlign, SecondFlowOnlyForTheNormalPairOfASearchingMode) {
  const DisRectOptions special = {
      .tag = "norm_mid", .grid = 8, .whole_image = true, .check_area = true, .second_rect_search = true};
  {
    Maps m(48, 64);
    m.blob(8, 8, 24, 24);
    mqv::Mat x2, y2;
    uint8_t exceeded = 0;
    FixedFlow flow;
    m.x2 = filled(48, 64, mqv::MQV_32FC1, 0.0f);
    m.y2 = filled(48, 64, mqv::MQV_32FC1, 0.0f);
    dis_rectalign(nullptr, flow, m.mask, m.pair, m.x, m.y, special, {&m.x2, &m.y2, &exceeded});
    ASSERT_EQ(flow.calls.size(), 2u);  // the whole image, then the blob's rectangle into the second maps
    EXPECT_EQ(flow.calls[0].cols, 63);
    EXPECT_EQ(flow.calls[1].cols, 16);
    EXPECT_EQ(exceeded, 1);
    EXPECT_EQ(m.x2.ptr<float>(40)[50], 0.0f);  // outside the second rectangle
    EXPECT_GT(m.x2.ptr<float>(16)[16], 0.0f);
  }
  {
    // An empty mask: the whole image for the first maps and no rectangle at all for the second.
    Maps m(48, 64);
    m.x2 = filled(48, 64, mqv::MQV_32FC1, 0.0f);
    m.y2 = filled(48, 64, mqv::MQV_32FC1, 0.0f);
    uint8_t exceeded = 0;
    FixedFlow flow;
    dis_rectalign(nullptr, flow, m.mask, m.pair, m.x, m.y, special, {&m.x2, &m.y2, &exceeded});
    ASSERT_EQ(flow.calls.size(), 1u);
    EXPECT_EQ(m.x2.ptr<float>(20)[20], m.fx(20, 20));  // a copy of the first maps
  }
  {
    // Two rectangles and no second search: the second maps end as copies of the first after both.
    Maps m(48, 64);
    m.blob(8, 8, 24, 24);
    m.blob(40, 24, 56, 40);
    FixedFlow flow;
    DisRectOptions other = special;
    other.second_rect_search = other.whole_image = false;
    dis_rectalign(nullptr, flow, m.mask, m.pair, m.x, m.y, other, {&m.x2, &m.y2, nullptr});
    ASSERT_EQ(flow.calls.size(), 2u);
    EXPECT_NE(m.fx(32, 48), 0.25f);
    for (int r = 0; r < 48; ++r) {
      for (int c = 0; c < 64; ++c) ASSERT_EQ(m.x2.ptr<float>(r)[c], m.fx(r, c));
    }
  }
}

}  // namespace
}  // namespace vorta

namespace vorta {
namespace {

TEST(DisRectAlign, FindsTheShiftOfAMovedPatch) {
  // A textured picture in which one patch moved by (3, -2) pixels between the two frames.
  constexpr int kRows = 120, kCols = 160, kDx = 3, kDy = -2;
  cv::Mat ref(kRows, kCols, CV_8UC1);
  cv::RNG(9).fill(ref, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(ref, ref, cv::Size(7, 7), 2);
  cv::Mat cur = ref.clone();
  const cv::Rect patch(56, 40, 48, 40);
  ref(patch + cv::Point(0, 0)).copyTo(cur(patch + cv::Point(kDx, kDy)));
  Maps m(kRows, kCols);
  m.x = filled(kRows, kCols, mqv::MQV_32FC1, 0.0f);
  m.y = filled(kRows, kCols, mqv::MQV_32FC1, 0.0f);
  m.blob(patch.x, patch.y, patch.x + patch.width, patch.y + patch.height);
  mqv::Mat ref_m(kRows, kCols, mqv::MQV_8UC1), cur_m(kRows, kCols, mqv::MQV_8UC1);
  ref.copyTo(cv::Mat(kRows, kCols, CV_8UC1, ref_m.data, ref_m.step));
  cur.copyTo(cv::Mat(kRows, kCols, CV_8UC1, cur_m.data, cur_m.step));
  const mqv::Mat weight = filled(kRows, kCols, mqv::MQV_8UC1, 255);
  m.pair = {ref_m, weight, cur_m, weight};
  auto dis = mqv::DISOpticalFlow::create(1);
  dis->setFinestScale(0);
  dis->setPatchStride(2);
  dis_rectalign(nullptr, *dis, m.mask, m.pair, m.x, m.y, {.tag = "norm_mid", .grid = 16}, {});
  // In the middle of the rectangle the fade weight is 128: the flow is the patch's move.
  std::vector<float> xs, ys;
  for (int r = 52; r < 68; ++r) {
    for (int c = 70; c < 90; ++c) xs.push_back(m.fx(r, c)), ys.push_back(m.y.ptr<float>(r)[c]);
  }
  std::nth_element(xs.begin(), xs.begin() + xs.size() / 2, xs.end());
  std::nth_element(ys.begin(), ys.begin() + ys.size() / 2, ys.end());
  EXPECT_NEAR(xs[xs.size() / 2], kDx, 0.5);
  EXPECT_NEAR(ys[ys.size() / 2], kDy, 0.5);
  EXPECT_EQ(m.fx(5, 5), 0.0f);  // outside every rectangle the maps keep their values
}

// The fade over the whole maps, step by step: weight, support, the two means, then every pixel.
void fade_whole_maps(mqv::Mat& x, mqv::Mat& y, const mqv::Rect& rect) {
  mqv::Mat weight = filled(x.rows, x.cols, mqv::MQV_8UC1, 0);
  mqv::Mat(weight, rect).setTo(128);
  mqv::min_filter(weight, 8);
  mqv::boxFilter(weight, weight, -1, mqv::Size(17, 17));
  const float small = rect.width * rect.height < 290 ? 1.0f : 0.0f;
  for (mqv::Mat* flow : {&x, &y}) {
    mqv::Mat mean;
    mqv::boxFilter(*flow, mean, mqv::MQV_32F, mqv::Size(17, 17));
    for (int r = 0; r < flow->rows; ++r) {
      for (int c = 0; c < flow->cols; ++c) {
        float& u = flow->ptr<float>(r)[c];
        const float m = weight.ptr<uint8_t>(r)[c], s = m > 0 ? 128.0f : 0.0f;
        const float faded = (u * m + mean.ptr<float>(r)[c] * small * (128.0f - m)) * (1.0f / 128.0f);
        u = (faded * s + u * (128.0f - s)) * (1.0f / 128.0f);
      }
    }
  }
}

// A flow of magnitudes 2^-40 to 2^6, whose 17 x 17 means round differently in another order.
mqv::Mat wide_range_flow(int rows, int cols, uint32_t seed) {
  mqv::Mat m(rows, cols, mqv::MQV_32FC1);
  cv::RNG rng(seed);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      m.ptr<float>(r)[c] = std::ldexp(static_cast<float>(rng.uniform(-1.0, 1.0)), rng.uniform(-40, 7));
    }
  }
  return m;
}

// The fade keeps the whole-map arithmetic's bits: rectangles inside, at each border and corner, small
// ones that fade to the mean (inside, at a border, off the column sums' restarts), the whole map, odd
// and pooled sizes; and maps with values for which that arithmetic changes pixels outside the
// rectangle too (-0 becomes +0, an infinity spreads NaNs, a huge value overflows).
TEST(FadeRectFlow, SameBitsAsTheWholeMapFade) {
  struct FadeCase {
    int rows, cols;
    mqv::Rect rect;
    float special;  // written at `at` in x, or 0 for none
    int at_r, at_c;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const FadeCase cases[] = {
      {100, 90, mqv::Rect(30, 37, 41, 23), 0, 0, 0},
      {100, 90, mqv::Rect(0, 0, 40, 40), 0, 0, 0},
      {100, 90, mqv::Rect(50, 60, 40, 40), 0, 0, 0},
      {100, 90, mqv::Rect(0, 0, 90, 100), 0, 0, 0},
      {100, 90, mqv::Rect(40, 41, 18, 17), 0, 0, 0},  // small, inside: a weight of 0 everywhere
      {100, 90, mqv::Rect(0, 30, 10, 28), 0, 0, 0},   // small, at the left border
      {100, 90, mqv::Rect(74, 84, 16, 16), 0, 0, 0},  // small, in the corner
      {100, 90, mqv::Rect(33, 15, 17, 17), 0, 0, 0},  // small, across a restart of the column sums
      {47, 33, mqv::Rect(7, 9, 19, 31), 0, 0, 0},
      {1100, 1000, mqv::Rect(600, 700, 300, 200), 0, 0, 0},
      {1100, 1000, mqv::Rect(984, 300, 16, 16), 0, 0, 0},
      {100, 90, mqv::Rect(30, 37, 41, 23), -0.0f, 5, 5},
      {100, 90, mqv::Rect(0, 30, 10, 28), -0.0f, 90, 80},
      {100, 90, mqv::Rect(30, 37, 41, 23), inf, 80, 10},
      {100, 90, mqv::Rect(30, 37, 41, 23), std::numeric_limits<float>::quiet_NaN(), 40, 40},
      {100, 90, mqv::Rect(30, 37, 41, 23), std::ldexp(1.0f, 125), 3, 88},
      {1100, 1000, mqv::Rect(600, 700, 300, 200), std::numeric_limits<float>::quiet_NaN(), 1050, 20},
  };
  for (const FadeCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.rows << "x" << c.cols << " at " << c.rect.x << "," << c.rect.y << " " << c.rect.width
                 << "x" << c.rect.height << " with " << c.special);
    mqv::Mat x = wide_range_flow(c.rows, c.cols, 5), y = wide_range_flow(c.rows, c.cols, 6);
    if (c.special != 0 || std::signbit(c.special)) x.ptr<float>(c.at_r)[c.at_c] = c.special;
    mqv::Mat ex, ey;
    x.copyTo(ex);
    y.copyTo(ey);
    fade_whole_maps(ex, ey, c.rect);
    fade_rect_flow(x, y, c.rect);
    for (int r = 0; r < c.rows; ++r) {
      ASSERT_EQ(std::memcmp(x.ptr<float>(r), ex.ptr<float>(r), c.cols * sizeof(float)), 0) << "x row " << r;
      ASSERT_EQ(std::memcmp(y.ptr<float>(r), ey.ptr<float>(r), c.cols * sizeof(float)), 0) << "y row " << r;
    }
  }
}

mqv::Mat flat_flow(float v) {
  mqv::Mat m(12, 16, mqv::MQV_32FC1);
  for (int y = 0; y < m.rows; ++y) std::fill_n(m.ptr<float>(y), m.cols, v);
  return m;
}

// A frame's rectangle follows its total offset, alignment and DIS flow together; the reference has
// the DIS flow alone.
TEST(NarrowValidRect, TheTotalOffsetDecides) {
  const __tag_rect whole{0, 0, 16, 12};
  const mqv::Mat none = flat_flow(0), left = flat_flow(-3), right = flat_flow(3);
  __tag_rect still = whole;
  narrow_valid_rect_by_flow(still, none, none, &none, &none);
  EXPECT_EQ(still.left, 0);
  EXPECT_EQ(still.right, 16);
  EXPECT_EQ(still.bottom, 12);

  __tag_rect cancelled = whole;
  narrow_valid_rect_by_flow(cancelled, right, none, &left, &none);
  EXPECT_EQ(cancelled.left, still.left);
  EXPECT_EQ(cancelled.right, still.right);

  __tag_rect reference = whole;
  narrow_valid_rect_by_flow(reference, right, none, nullptr, nullptr);
  __tag_rect expected{0, 0, 15, 11};  // the crop helper's inclusive form
  get_croprect(right, none, expected);
  EXPECT_LT(reference.right, 16);
  EXPECT_EQ(reference.left, expected.left);
  EXPECT_EQ(reference.right, expected.right + 1);
  EXPECT_EQ(reference.bottom, expected.bottom + 1);
}

}  // namespace
}  // namespace vorta
