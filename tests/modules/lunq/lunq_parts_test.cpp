// Lunq's inner parts against independent references: region labels against OpenCV's connected
// components, the pixel-area resize against OpenCV's area resize and worked examples, the softmax and
// mask writers, rectangles, instance decoding; and the recurrent, two-stage and instance routes run
// on small nets registered for the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "models/segmenters/graph_pieces.h"
#include "modules/kovi/region_labels.h"
#include "modules/lunq/lunq_array.h"
#include "modules/lunq/lunq_context.h"
#include "runtime/platform/memory_manager.h"

namespace vorta::lunq {
namespace {

TEST(LunqRegions, LabelsAgreeWithConnectedComponentsOn300Blobs) {
  cv::Mat plane = cv::Mat::zeros(480, 640, CV_8UC1);
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    const cv::Point c(rng() % 640, rng() % 480);
    cv::ellipse(plane, c, cv::Size(1 + rng() % 4, 1 + rng() % 4), rng() % 180, 0, 360,
                cv::Scalar(60 + rng() % 190), -1);
  }
  cv::Mat binary = plane >= 48, reference;
  const int count = cv::connectedComponents(binary, reference, 8, CV_32S) - 1;
  ASSERT_GT(count, 255);  // beyond what byte labels can tell apart
  std::vector<int32_t> labels(480 * 640), scratch(480 * 640 + 1);
  cv::Mat thresholded = plane.clone();
  thresholded.setTo(0, plane < 48);
  EXPECT_EQ(
      LabelRegions8(thresholded.data, 640, 640, 480, RegionRule::kNonzero, 0, labels.data(), scratch.data()),
      count);
  // Both labellings are the same partition: each label maps to exactly one label of the other.
  std::map<int32_t, int32_t> ours, theirs;
  for (int i = 0; i < 480 * 640; ++i) {
    const int32_t a = labels[i], b = reference.at<int32_t>(i / 640, i % 640);
    ASSERT_EQ(a == 0, b == 0);
    if (a == 0) continue;
    ASSERT_EQ(ours.emplace(a, b).first->second, b);
    ASSERT_EQ(theirs.emplace(b, a).first->second, a);
  }
  // Boxes: the regions above half the largest area, and keeping only the regions at their centres.
  LunqBoxList boxes;
  ASSERT_EQ(LunqBoxListCreate(nullptr, boxes), 0);
  std::vector<uint8_t> guide(plane.data, plane.data + 480 * 640);
  ASSERT_EQ(LunqRegionBoxes(nullptr, guide.data(), boxes, 480, 640, 48, 0.5f), 0);
  cv::Mat stats, centroids, cc;
  cv::connectedComponentsWithStats(binary, cc, stats, centroids, 8, CV_32S);
  int maxArea = 0, expected = 0;
  for (int l = 1; l <= count; ++l) maxArea = std::max(maxArea, stats.at<int>(l, cv::CC_STAT_AREA));
  for (int l = 1; l <= count; ++l) expected += stats.at<int>(l, cv::CC_STAT_AREA) * 2 > maxArea;
  EXPECT_EQ(boxes.count, expected);
  std::vector<uint8_t> mask(guide);
  ASSERT_EQ(LunqKeepRegions(nullptr, mask.data(), boxes, 480, 640, 48), 0);
  for (int i = 0; i < 480 * 640; ++i) {
    const int32_t l = reference.at<int32_t>(i / 640, i % 640);
    const bool kept = l != 0 && stats.at<int>(l, cv::CC_STAT_AREA) * 2 > maxArea;
    ASSERT_EQ(mask[i] != 0, kept && guide[i] != 0) << i;
  }
  LunqBoxListFree(nullptr, boxes);
}

TEST(LunqRegions, WorkedAreasAndTablesFromTheMemoryManager) {
  // Regions of 100, 60 and 40 pixels with fraction 0.5 give the boxes of the first two; a 1 x 1 plane
  // of 200 at threshold 48 is one region with the box {0, 0, 0, 0}.
  std::vector<uint8_t> plane(20 * 40, 0);
  auto fill = [&](int x0, int y0, int w, int h) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) plane[y * 40 + x] = 90;
  };
  fill(0, 0, 10, 10);  // 100
  fill(15, 2, 10, 6);  // 60
  fill(30, 10, 5, 8);  // 40
  LunqBoxList boxes;
  ASSERT_EQ(LunqBoxListCreate(nullptr, boxes), 0);
  EXPECT_EQ(std::tie(boxes.count, boxes.room), std::tuple(100, 100));  // as the region step expects it
  auto box = [&](int i) {
    const LunqRegionBox& b = boxes.boxes[i];
    return std::tuple(b.left, b.top, b.right, b.bottom);
  };
  ASSERT_EQ(LunqRegionBoxes(nullptr, plane.data(), boxes, 20, 40, 48, 0.5f), 0);
  ASSERT_EQ(boxes.count, 2);
  EXPECT_EQ(box(0), std::tuple(0, 0, 9, 9));
  EXPECT_EQ(box(1), std::tuple(15, 2, 24, 7));
  uint8_t one = 200;
  ASSERT_EQ(LunqRegionBoxes(nullptr, &one, boxes, 1, 1, 48, 0.5f), 0);
  ASSERT_EQ(boxes.count, 1);
  EXPECT_EQ(box(0), std::tuple(0, 0, 0, 0));

  // The tables come from the caller's memory manager: one too small for them gives 4 and leaves the
  // box list as it was.
  std::vector<uint8_t> block(1024);
  void* mm = MMemMgrCreate(block.data(), static_cast<int32_t>(block.size()));
  ASSERT_NE(mm, nullptr);
  EXPECT_EQ(LunqRegionBoxes(mm, plane.data(), boxes, 20, 40, 48, 0.5f), 4);
  EXPECT_EQ(boxes.count, 1);
  EXPECT_EQ(LunqKeepRegions(mm, plane.data(), boxes, 20, 40, 48), 4);
  MMemMgrDestroy(mm);

  // 200 single pixels, all of the largest area: the room of 100 grows, every box is kept in scan
  // order, and the mask keeps all 200 regions.
  std::vector<uint8_t> dots(20 * 40, 0);
  for (int y = 0; y < 20; y += 2)
    for (int x = 0; x < 40; x += 2) dots[y * 40 + x] = 60;
  std::vector<uint8_t> kept(dots);
  ASSERT_EQ(LunqRegionBoxes(nullptr, dots.data(), boxes, 20, 40, 48, 0.5f), 0);
  ASSERT_EQ(boxes.count, 200);
  EXPECT_GE(boxes.room, 200);
  EXPECT_EQ(box(0), std::tuple(0, 0, 0, 0));
  EXPECT_EQ(box(199), std::tuple(38, 18, 38, 18));
  ASSERT_EQ(LunqKeepRegions(nullptr, kept.data(), boxes, 20, 40, 48), 0);
  EXPECT_EQ(kept, dots);
  LunqBoxListFree(nullptr, boxes);
  EXPECT_EQ(boxes.boxes, nullptr);
}

TEST(LunqArray, GrowsByDoublingAndRefusesIndicesPastItsEnd) {
  LunqArray* a = LunqArrayCreate(sizeof(int32_t));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->capacity, 256u);
  int32_t v = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(LunqArrayGet(a, 0, &v), 1);  // empty: any index is outside
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "index out vector range");
  for (int32_t i = 0; i < 300; ++i) ASSERT_EQ(LunqArrayPush(a, &i), 0);
  EXPECT_EQ(LunqArraySize(a), 300u);
  EXPECT_EQ(a->capacity, 512u);
  const int32_t seven = 7;
  EXPECT_EQ(LunqArraySet(a, 299, &seven), 0);
  EXPECT_EQ(LunqArrayGet(a, 299, &v), 0);
  EXPECT_EQ(v, 7);
  testing::internal::CaptureStdout();
  EXPECT_EQ(LunqArraySet(a, 300, &seven), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "index out vector range\n");
  LunqArrayDestroy(a);
}

TEST(LunqArray, LabelUnionKeepsEveryEntryAtOrBelowItsIndex) {
  // Worked merges; after each, flattening (E[i] = E[E[i]] upward) gives every label its class's
  // smallest.
  struct Case {
    std::vector<int32_t> table;
    std::vector<std::pair<int32_t, int32_t>> unions;
    std::vector<int32_t> merged;     // the table after the unions
    std::vector<int32_t> flattened;  // and after flattening
  };
  const Case cases[] = {
      {{0, 1, 2}, {{2, 1}}, {0, 1, 1}, {0, 1, 1}},  // two roots
      {{0, 1, 2}, {{1, 2}}, {0, 1, 2}, {0, 1, 2}},  // a not above b: nothing
      {{0, 1, 2, 3, 4}, {{3, 1}, {4, 2}, {4, 1}}, {0, 1, 1, 1, 2}, {0, 1, 1, 1, 1}},  // a root above b
      {{0, 1, 2, 1}, {{3, 2}}, {0, 1, 1, 2}, {0, 1, 1, 1}},          // a's class goes below b
      {{0, 1, 1, 3}, {{3, 2}, {3, 1}}, {0, 1, 1, 2}, {0, 1, 1, 1}},  // already one class
  };
  for (const Case& c : cases) {
    LunqArray* e = LunqArrayCreate(sizeof(int32_t));
    for (const int32_t v : c.table) LunqArrayPush(e, &v);
    for (const auto& [a, b] : c.unions) LunqLabelUnion(e, a, b);
    std::vector<int32_t> got(c.table.size());
    for (size_t i = 0; i < got.size(); ++i) LunqArrayGet(e, i, &got[i]);
    EXPECT_EQ(got, c.merged);
    for (size_t i = 1; i < got.size(); ++i) got[i] = got[got[i]];
    EXPECT_EQ(got, c.flattened);
    LunqArrayDestroy(e);
  }
}

TEST(LunqRegions, ProvisionalLabelsOpenOnlyWithoutLabelledNeighbours) {
  std::vector<uint8_t> dots(8 * 8, 0), labels8(8 * 8);
  for (int y = 0; y < 8; y += 2)
    for (int x = 0; x < 8; x += 2) dots[y * 8 + x] = 1;
  std::vector<int32_t> labels(64), scratch(65);
  int32_t opened = 0;
  EXPECT_EQ(
      LabelRegions8(dots.data(), 8, 8, 8, RegionRule::kNonzero, 0, labels.data(), scratch.data(), &opened),
      16);
  EXPECT_EQ(opened, 16);
  // A V joins two provisional labels into one region.
  std::vector<uint8_t> v(5 * 5, 0);
  for (int i = 0; i < 3; ++i) v[i * 5 + i] = v[i * 5 + 4 - i] = 1;
  EXPECT_EQ(LabelRegions8(v.data(), 5, 5, 5, RegionRule::kNonzero, 0, labels.data(), scratch.data(), &opened),
            1);
  EXPECT_EQ(opened, 2);
}

TEST(LunqPixelArea, MatchesAreaAveragingAndTheWorkedExamples) {
  std::mt19937 rng(3);
  cv::Mat src(300, 600, CV_8UC3);
  cv::randu(src, 0, 256);
  struct Case {
    int w, h;
  } cases[] = {{300, 150}, {200, 100}, {192, 96}, {333, 127}};
  for (const Case& c : cases) {
    cv::Mat ours(c.h, c.w, CV_8UC3), theirs;
    ResizePixelArea8(src.data, 3 * 600, 600, 300, ours.data, 3 * c.w, c.w, c.h, 3, 2);
    cv::resize(src, theirs, cv::Size(c.w, c.h), 0, 0, cv::INTER_AREA);
    cv::Mat diff;
    cv::absdiff(ours, theirs, diff);
    double worst;
    cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
    EXPECT_LE(worst, 1) << c.w;
  }
  const uint8_t pair[2] = {0, 255};
  uint8_t three[3];
  ResizePixelArea8(pair, 2, 2, 1, three, 3, 3, 1, 1, 2);
  EXPECT_EQ(three[0], 0);
  EXPECT_EQ(three[1], 128);
  EXPECT_EQ(three[2], 255);
  cv::Mat small(100, 100, CV_8UC3), big(200, 200, CV_8UC3);
  cv::randu(small, 0, 256);
  ResizePixelArea8(small.data, 300, 100, 100, big.data, 600, 200, 200, 3, 2);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x) ASSERT_EQ(big.at<cv::Vec3b>(y, x), small.at<cv::Vec3b>(y / 2, x / 2));
  const uint8_t block[12] = {1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  uint8_t mean[3];
  ResizePixelArea8(block, 6, 2, 2, mean, 3, 1, 1, 3, 2);
  EXPECT_EQ(mean[0], 2);
}

// The pixel-area resize written straight from its definition, one destination sample at a time: the
// block mean, the weighted area in single precision (row sums in the order of the row table), and
// the two-tap fixed point.
std::vector<uint8_t> pixelAreaReference(const std::vector<uint8_t>& src, int sw, int sh, int dw, int dh,
                                        int cn) {
  const double ix = double(dw) / sw, iy = double(dh) / sh, sx = 1 / ix, sy = 1 / iy;
  const double kx = std::round(sx), ky = std::round(sy);
  const bool exact = std::fabs(sx - kx) < 0x1p-52 && std::fabs(sy - ky) < 0x1p-52;
  std::vector<uint8_t> out(size_t(dw) * dh * cn);
  const auto at = [&](int x, int y, int c) { return int{src[(size_t(y) * sw + x) * cn + c]}; };
  const auto toByte = [](float v) {
    return static_cast<uint8_t>(std::trunc(std::min(std::max(v, 0.0f), 255.0f)));
  };
  if (sx >= 1 && sy >= 1 && exact) {
    const int fx = int(kx), fy = int(ky);
    const float inv = 1.0f / float(fx * fy);
    for (int y = 0; y < dh; ++y)
      for (int x = 0; x < dw; ++x)
        for (int c = 0; c < cn; ++c) {
          int sum = 0;
          for (int by = 0; by < fy; ++by)
            for (int bx = 0; bx < fx; ++bx) sum += at(x * fx + bx, y * fy + by, c);
          out[(size_t(y) * dw + x) * cn + c] =
              fx == 2 && fy == 2 && cn != 2 ? uint8_t((sum + 2) >> 2) : toByte(float(sum) * inv);
        }
    return out;
  }
  if (sx >= 1 && sy >= 1) {
    struct Entry {
      int s, d;
      float w;
    };
    const auto table = [](int ssize, int dsize, double f) {
      std::vector<Entry> t;
      for (int d = 0; d < dsize; ++d) {
        const double a = d * f, b = a + f, cell = std::min(f, ssize - a);
        const int e = int(std::min(std::floor(b), double(ssize - 1))),
                  st = int(std::min(std::ceil(a), double(e)));
        if (st - a > 0.001) t.push_back({st - 1, d, float((st - a) / cell)});
        for (int k = st; k < e; ++k) t.push_back({k, d, float(1 / cell)});
        if (b - e > 0.001) t.push_back({e, d, float(std::min(std::min(b - e, 1.0), cell) / cell)});
      }
      return t;
    };
    const std::vector<Entry> cols = table(sw, dw, sx), rows = table(sh, dh, sy);
    std::vector<float> sum(size_t(dw) * cn, 0.0f), buf(sum.size());
    int prev = rows[0].d;
    const auto flush = [&] {
      for (size_t j = 0; j < sum.size(); ++j) out[size_t(prev) * dw * cn + j] = toByte(sum[j]);
    };
    for (const Entry& r : rows) {
      std::fill(buf.begin(), buf.end(), 0.0f);
      for (const Entry& col : cols)
        for (int c = 0; c < cn; ++c) {
          const float term = float(at(col.s, r.s, c)) * col.w;
          buf[size_t(col.d) * cn + c] = buf[size_t(col.d) * cn + c] + term;
        }
      if (r.d != prev) {
        flush();
        for (size_t j = 0; j < sum.size(); ++j) sum[j] = r.w * buf[j];
        prev = r.d;
      } else {
        for (size_t j = 0; j < sum.size(); ++j) {
          const float term = r.w * buf[j];
          sum[j] = sum[j] + term;
        }
      }
    }
    flush();
    return out;
  }
  const auto fraction = [](int d, double f, double inv) {
    const double q = std::floor(d * f);
    float v = float((d + 1) - (q + 1) * inv);
    return v <= 0 ? 0.0f : v - std::floor(v);
  };
  for (int y = 0; y < dh; ++y) {
    const int y0 = int(std::floor(y * sy));
    const float g = fraction(y, sy, iy);
    const int b0 = int((1 - g) * 2048.0f), b1 = int(g * 2048.0f);
    for (int x = 0; x < dw; ++x) {
      int q = int(std::floor(x * sx));
      float f = fraction(x, sx, ix);
      if (q >= sw - 1) q = sw - 1, f = 0;
      const int a0 = int((1 - f) * 2048.0f), a1 = int(f * 2048.0f);
      for (int c = 0; c < cn; ++c) {
        const auto row = [&](int r) {
          r = std::min(std::max(r, 0), sh - 1);
          return q == sw - 1 ? at(q, r, c) * 2048 : at(q, r, c) * a0 + at(q + 1, r, c) * a1;
        };
        const uint32_t r0 = uint32_t(row(y0) >> 4) * uint32_t(b0),
                       r1 = uint32_t(row(y0 + 1) >> 4) * uint32_t(b1);
        out[(size_t(y) * dw + x) * cn + c] = uint8_t(((r0 >> 16) + (r1 >> 16) + 2) >> 2);
      }
    }
  }
  return out;
}

// Every path, bit for bit: blocks (2 x 2 and 3 x 3), weighted areas, two taps both ways and mixed.
TEST(LunqPixelArea, EveryPathMatchesTheDefinitionExactly) {
  struct Case {
    int sw, sh, dw, dh, cn;
  };
  const Case cases[] = {{64, 48, 32, 24, 3}, {60, 30, 20, 10, 3}, {100, 40, 32, 13, 3},
                        {57, 31, 19, 23, 1}, {30, 20, 30, 20, 4}, {17, 9, 40, 21, 3},
                        {40, 9, 13, 20, 3},  {2, 1, 3, 1, 1},     {31, 17, 64, 34, 2}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    std::vector<uint8_t> src(size_t(c.sw) * c.sh * c.cn);
    for (uint8_t& v : src) v = static_cast<uint8_t>(rng());
    std::vector<uint8_t> ours(size_t(c.dw) * c.dh * c.cn, 7);
    ResizePixelArea8(src.data(), c.sw * c.cn, c.sw, c.sh, ours.data(), c.dw * c.cn, c.dw, c.dh, c.cn, 2);
    EXPECT_EQ(ours, pixelAreaReference(src, c.sw, c.sh, c.dw, c.dh, c.cn))
        << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh << ", " << c.cn << " channels";
  }
}

// A context whose first net is only a description of its outputs, for the writers.
Context writerContext(std::vector<TensorDesc> outputs, int32_t channels, int32_t side) {
  Context c;
  c.nets.push_back(std::make_unique<NetBase>());
  c.nets[0]->outputs = std::move(outputs);
  c.nets[0]->outputCount = static_cast<int32_t>(c.nets[0]->outputs.size());
  c.maskWidth = c.maskHeight = side, c.maskChannels = channels;
  return c;
}

TensorDesc planes(uint32_t channels, uint32_t side, bool activated) {
  TensorDesc t;
  t.height = t.width = side, t.channels = channels, t.activated = activated;
  return t;
}

TEST(LunqWriters, SoftmaxAndChannelAndClassMasks) {
  float two[2] = {1, 3};
  ASSERT_EQ(LunqSoftmaxWinner(nullptr, two, 1, 1, 2, 0), 0);
  EXPECT_EQ(two[0], 0.0f);
  EXPECT_NEAR(two[1], 1 / (1 + std::exp(-2.0)), 1e-6);
  float withBackground[2] = {1, 3};
  // No scratch is taken for one pixel; the planes are under test.
  static_cast<void>(LunqSoftmaxWinner(nullptr, withBackground, 1, 1, 2, 1));
  EXPECT_NEAR(withBackground[1], 1 / (1 + std::exp(-2.0) + std::exp(-3.0)), 1e-6);

  Context c = writerContext({planes(2, 1, true)}, 2, 2);
  float scores[8] = {0, 0, 0, 0, 0.5f, 1.0f, 0.999f, 0.0f};
  uint8_t mask[4];
  ASSERT_EQ(LunqChannelMask(c, scores, mask, 0), 0);
  EXPECT_EQ(mask[0], 127);
  EXPECT_EQ(mask[1], 255);
  EXPECT_EQ(mask[2], 254);
  float equal[2] = {0, 0};
  // No scratch is taken for one pixel; the planes are under test.
  static_cast<void>(LunqSoftmaxPlanes(nullptr, equal, 1, 1, 2));
  EXPECT_EQ(equal[0], 0.5f);

  // Model 172's order: outputs of 2 and 3 channels, the second first, background of the first.
  Context m = writerContext({planes(2, 1, true), planes(3, 1, true)}, 6, 1);
  float s[5] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  uint8_t out[5];
  const uint64_t flags[2] = {1, 0};
  ASSERT_EQ(LunqClassMask(m, s, out, 0, 1, flags, 2), 0);
  EXPECT_EQ(out[0], scoreByte(0.4f));
  EXPECT_EQ(out[1], scoreByte(0.5f));
  EXPECT_EQ(out[2], scoreByte(1.0f - 0.1f - 0.2f));
  EXPECT_EQ(out[3], scoreByte(0.1f));
  EXPECT_EQ(out[4], scoreByte(0.2f));
  Context wrong = writerContext({planes(2, 1, true)}, 5, 1);
  EXPECT_EQ(LunqClassMask(wrong, s, out, 0, 0, nullptr, 0), 2);
}

TEST(LunqRects, AlignExpandMerge) {
  Rect r{5, 7, 2, 3};
  ASSERT_EQ(LunqAlignRect(100, 100, &r), 0);
  EXPECT_EQ((std::vector<int32_t>{r.left, r.top, r.right, r.bottom}), (std::vector<int32_t>{2, 2, 5, 7}));
  Rect last{99, 99, 99, 99};
  static_cast<void>(
      LunqAlignRect(99, 99, &last));  // the last column of an odd width: the pair before it, inside the image
  EXPECT_EQ(last.left, 96);
  EXPECT_EQ(last.right, 97);
  const auto merged = LunqMergeRects({{0, 0, 10, 10}, {20, 20, 30, 30}, {5, 5, 25, 25}});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].right, 30);
  EXPECT_EQ(LunqMergeRects({{0, 0, 10, 10}, {11, 0, 20, 10}}).size(), 2u);
  const auto grown = LunqExpandRects({{100, 100, 199, 199}}, {0, 0, 1000, 1000}, 0.55f, 0.65f, 0.55f, 0.3f);
  EXPECT_EQ((std::vector<int32_t>{grown[0].left, grown[0].top, grown[0].right, grown[0].bottom}),
            (std::vector<int32_t>{45, 35, 254, 229}));
  uint8_t src[4] = {236, 235, 41, 40}, tri[4];
  LunqTrimap(src, tri, 1, 4, 235, 40, 0, 0);
  EXPECT_EQ((std::vector<uint8_t>(tri, tri + 4)), (std::vector<uint8_t>{255, 127, 127, 0}));
}

// The scaling helpers: a crop at its own size is the rectangle's bytes (the whole plane without a
// rectangle); the BGR crop halved averages each 2 x 2 block; the scratch comes from the memory manager,
// and a manager too small for it gives 4 with the destination untouched.
TEST(LunqScaling, CropsResizesAndTheirScratch) {
  std::vector<uint8_t> gray(6 * 4), bgr(3 * 6 * 4);
  for (int32_t i = 0; i < 24; ++i) {
    gray[i] = static_cast<uint8_t>(10 * i);
    for (int32_t k = 0; k < 3; ++k) bgr[3 * i + k] = static_cast<uint8_t>(4 * i + k);
  }
  const Rect r{2, 1, 5, 2};  // columns 2 to 5 of rows 1 and 2
  std::vector<uint8_t> cut(8);
  ASSERT_EQ(LunqCropResizeGray(nullptr, gray.data(), 6, 4, cut.data(), 4, 2, &r), 0);
  EXPECT_EQ(cut, (std::vector<uint8_t>{80, 90, 100, 110, 140, 150, 160, 170}));
  std::vector<uint8_t> whole(24), same(24);
  ASSERT_EQ(LunqCropResizeGray(nullptr, gray.data(), 6, 4, whole.data(), 6, 4, nullptr), 0);
  EXPECT_EQ(whole, gray);
  ASSERT_EQ(LunqResizePrior(nullptr, gray.data(), 6, 4, same.data(), 6, 4), 0);
  EXPECT_EQ(same, gray);

  std::vector<uint8_t> halved(3 * 2);
  ASSERT_EQ(LunqCropResizeBGR(nullptr, bgr.data(), 6, 4, halved.data(), 2, 1, &r), 0);
  // Block {2..3} x {1..2}: pixels 8, 9, 14, 15, mean index 11.5; block {4..5}: 10, 11, 16, 17, 13.5.
  for (int32_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(halved[k], 4 * 11.5 + k, 0.5) << k;
    EXPECT_NEAR(halved[3 + k], 4 * 13.5 + k, 0.5) << k;
  }

  std::vector<uint8_t> block(256);
  void* mm = MMemMgrCreate(block.data(), static_cast<int32_t>(block.size()));
  ASSERT_NE(mm, nullptr);
  std::vector<uint8_t> big(64 * 64, 3), out(64 * 64 * 3, 9);
  const Rect all{0, 0, 63, 63};
  EXPECT_EQ(LunqResizePrior(mm, big.data(), 64, 64, out.data(), 64, 64), 4);
  EXPECT_EQ(LunqCropResizeGray(mm, big.data(), 64, 64, out.data(), 64, 64, nullptr), 4);
  EXPECT_EQ(LunqCropResizeBGR(mm, big.data(), 21, 64, out.data(), 21, 64, &all), 4);
  EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 9));
  MMemMgrDestroy(mm);
}

TEST(LunqInstances, SuppressionAndTransposition) {
  int32_t m[6] = {1, 2, 3, 4, 5, 6};
  LunqTransposeInts(m, 2, 3);
  EXPECT_EQ((std::vector<int32_t>(m, m + 6)), (std::vector<int32_t>{1, 4, 2, 5, 3, 6}));
  float f[6] = {1, 2, 3, 4, 5, 6};
  LunqTransposeFloats(f, 3, 2);
  EXPECT_EQ((std::vector<float>(f, f + 6)), (std::vector<float>{1, 3, 5, 2, 4, 6}));
  // Two cells of one class with the same mask: the weaker is suppressed; of two classes both stay.
  constexpr int kGrid = 2, kM = 100;
  for (int secondClass : {1, 2}) {
    std::vector<float> categories(3 * kGrid * kGrid, 0.0f), masks(kGrid * kGrid * kM, 0.0f);
    categories[1 * 4 + 0] = 0.95f;
    categories[secondClass * 4 + 3] = 0.8f;
    for (int p = 0; p < 50; ++p) masks[0 * kM + p] = masks[3 * kM + p] = 1.0f;
    const Instances found = LunqDecodeInstances(masks.data(), categories.data(), 10, 10, kGrid, 3, 500, 10,
                                                0.55f, 0.8f, 0.7f, 0.5f, 0);
    ASSERT_EQ(found.cells.size(), secondClass == 1 ? 1u : 2u);
    EXPECT_EQ(found.cells[0], 0);
  }
}

// Disjoint masks of 40 x 50 values on a 4 x 4 grid of three classes, decoded with stage A's
// arguments: the class choice and its ties, the strict score threshold, the area limit (above
// 2000 x 0.001 = 2), the quality term and the cap of 10, each on cells worked by hand.
TEST(LunqInstances, DecodingRulesOnAHandGrid) {
  constexpr int kGrid = 4, kCells = kGrid * kGrid, kM = 40 * 50;
  struct Grid {
    std::vector<float> categories = std::vector<float>(3 * kCells, 0.0f);
    std::vector<float> masks = std::vector<float>(kCells * kM, 0.0f);
    void cell(int g, float c1, float c2, int area, float on = 1.0f, float off = 0.0f) {
      categories[kCells + g] = c1, categories[2 * kCells + g] = c2;
      for (int p = 0; p < kM; ++p) masks[g * kM + p] = p >= g * 100 && p < g * 100 + area ? on : off;
    }
    Instances decode(int classCount) const {
      return LunqDecodeInstances(masks.data(), categories.data(), 40, 50, kGrid, classCount, 500, 10, 0.55f,
                                 0.8f, 0.7f, 0.5f, 0);
    }
  };
  Grid rules;
  rules.cell(0, 0.3f, 0.65f, 10);          // class 2 with 0.65
  rules.cell(1, 0.55f, 0, 10);             // at the threshold: no candidate
  rules.cell(2, 0.7f, 0.7f, 10);           // a tie keeps class 1
  rules.cell(3, 0.9f, 0, 10, 0.5f, 0.5f);  // nothing above 0.5: area 0
  rules.cell(4, 0.91f, 0, 2);              // area 2: not above the limit
  rules.cell(5, 0.92f, 0, 3);              // area 3: kept
  // Values 0.6 and 0.5 give a quality sum of 3 x 4 x 0.01: 0.8 x 0.12 / 2000 + 0.2 x 0.93 is below the
  // keep threshold 0.7, where masks of 0 and 1 give 0.8 + 0.2 x score.
  rules.cell(6, 0, 0.93f, 3, 0.6f, 0.5f);
  const Instances found = rules.decode(3);
  EXPECT_EQ(found.cells, (std::vector<int32_t>{5, 2, 0}));
  EXPECT_EQ(found.classes, (std::vector<int32_t>{1, 1, 2}));
  EXPECT_TRUE(rules.decode(1).cells.empty());  // class 0 is never chosen

  // Twelve instances that all pass: the ten best by score remain, best first.
  Grid many;
  for (int g = 0; g < 12; ++g) many.cell(g, 0.6f + 0.01f * float(g), 0, 10);
  const Instances capped = many.decode(3);
  EXPECT_EQ(capped.cells, (std::vector<int32_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2}));
}

// Three instances in decreasing order of score on four pixels: A everywhere, B on A's first half (A's
// class), C on the other half (another class). IoU(A, B) = 2 / (2 - 2 + 4) = 0.5, so B is decayed by
// e^-(0.25 / 0.5) with the gaussian kernel and by (1 - 0.5) with the linear one; A and C stay.
TEST(LunqInstances, MatrixSuppressionWorkedExample) {
  const std::vector<int32_t> classes = {1, 1, 2};
  const std::vector<int32_t> masks = {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1};
  std::vector<float> gaussian = {0.9f, 0.8f, 0.7f}, linear = gaussian;
  LunqMatrixSuppress(gaussian, classes, masks, 3, 4, 0, 0.5f);
  EXPECT_EQ(gaussian[0], 0.9f);
  EXPECT_FLOAT_EQ(gaussian[1], 0.8f * static_cast<float>(std::exp(-0.5)));
  EXPECT_EQ(gaussian[2], 0.7f);
  LunqMatrixSuppress(linear, classes, masks, 3, 4, 1, 0.5f);
  EXPECT_EQ(linear[0], 0.9f);
  EXPECT_FLOAT_EQ(linear[1], 0.4f);
  EXPECT_EQ(linear[2], 0.7f);
}

// --- Routes on small registered nets ----------------------------------------------------------------

using ovra::builder::Blobs;
using segmenters::NetBuilder;

const Blobs& stateNet() {  // new state = state + R / 255; scores = new state
  static const Blobs blobs = [] {
    NetBuilder b(9501);
    const auto image = b.input(1, 3, 8, 8), state = b.input(1, 1, 8, 8);
    const auto next =
        segmenters::mix(b, segmenters::concat(b, {image, state}), 4, {{0, 0, 1 / 255.0f, 1}}, {0}, false);
    b.output(next);
    b.output(segmenters::mix(b, next, 1, {{1}}, {0}, false));
    Blobs out;
    EXPECT_EQ(b.build(out), 0u) << b.error();
    return out;
  }();
  return blobs;
}

ModelDesc* recurrentModel(ModelDesc* d) {
  d->kind = 2, d->netCount = 1, d->inHeight = d->inWidth = d->maskHeight = d->maskWidth = 8;
  d->maskChannels = 1, d->singleChannel = 1;
  NetDesc& n = d->nets[0];
  n.net = stateNet().net.data(), n.netSize = static_cast<uint32_t>(stateNet().net.size());
  n.weights = stateNet().param.data(), n.weightSize = static_cast<uint32_t>(stateNet().param.size());
  n.inputCount = 2, n.outputCount = 2, n.backendKind = 1;
  n.inputs = {planes(3, 8, false), planes(1, 8, false)};
  n.inputs[0].rawInput = 1;
  n.outputs = {planes(1, 8, true), planes(1, 8, true)};
  n.stateOffsets = {0, 64}, n.outputStateSlots = {0};
  return d;
}

TEST(LunqRoutes, RecurrentStateCarriesOverCalls) {
  registerModel(9501, recurrentModel);
  LUNQ_HANDLE h = nullptr;
  ASSERT_EQ(LUNQ_Init(nullptr, 9501, &h), 0);
  std::vector<uint8_t> image(8 * 8 * 3, 0), mask(64);
  for (int i = 0; i < 64; ++i) image[3 * i + 2] = 51;  // R = 0.2 of full scale
  for (int call = 1; call <= 3; ++call) {
    ASSERT_EQ(LUNQ_DoSegment_SoftMaskOut(h, image.data(), mask.data()), 0);
    EXPECT_EQ(mask[10], scoreByte(0.2f * static_cast<float>(call))) << call;
  }
  LUNQ_Uninit(&h);
}

const Blobs& instanceNet() {  // categories: class 1 where a 4 x 4 cell is red; masks: red pixels
  static const Blobs blobs = [] {
    NetBuilder b(9502);
    const auto image = b.input(1, 3, 16, 16);
    std::vector<float> cw(2 * 3 * 16, 0.0f);
    for (int k = 0; k < 16; ++k) cw[16 * 3 + 2 * 16 + k] = 1 / (255.0f * 16);  // class 1: mean R of the cell
    const auto cats = segmenters::conv(
        b, image, {.inputs = 3, .outputs = 2, .kernelH = 4, .kernelW = 4, .stride = 4}, cw, {0, 0});
    std::vector<std::vector<float>> rows(16, std::vector<float>{0, 0, 1 / 255.0f});
    const auto masks = segmenters::mix(b, image, 3, rows, std::vector<float>(16, 0.0f));
    b.output(cats);
    b.output(masks);
    Blobs out;
    EXPECT_EQ(b.build(out), 0u) << b.error();
    return out;
  }();
  return blobs;
}

ModelDesc* instanceModel(ModelDesc* d) {
  d->kind = 9, d->netCount = 1, d->inHeight = d->inWidth = d->maskHeight = d->maskWidth = 16,
  d->maskChannels = 10;
  d->singleChannel = 1;
  NetDesc& n = d->nets[0];
  n.net = instanceNet().net.data(), n.netSize = static_cast<uint32_t>(instanceNet().net.size());
  n.weights = instanceNet().param.data(), n.weightSize = static_cast<uint32_t>(instanceNet().param.size());
  n.inputCount = 1, n.outputCount = 2, n.backendKind = 1;
  n.inputs = {planes(3, 16, false)};
  n.inputs[0].rawInput = 1;
  n.outputs = {planes(2, 4, true), planes(16, 16, true)};
  return d;
}

TEST(LunqRoutes, InstancesOfAGridModel) {
  registerModel(9502, instanceModel);
  LUNQ_HANDLE h = nullptr;
  ASSERT_EQ(LUNQ_Init(nullptr, 9502, &h), 0);
  std::vector<uint8_t> image(16 * 16 * 3, 0), mask(256, 7);
  for (int y = 4; y < 8; ++y)
    for (int x = 8; x < 12; ++x) image[(y * 16 + x) * 3 + 2] = 255;
  ASSERT_EQ(LUNQ_DoSegment_SoftMaskOut(h, image.data(), mask.data()), 0);
  // The one instance, the red cell's mask plane, is score plane 0.
  for (int i = 0; i < 256; ++i) {
    const bool red = i / 16 >= 4 && i / 16 < 8 && i % 16 >= 8 && i % 16 < 12;
    ASSERT_EQ(mask[i], red ? 255 : 0) << i;
  }
  // A picture without a red cell has no instance: the scores stay 0.
  std::fill(image.begin(), image.end(), 0);
  ASSERT_EQ(LUNQ_DoSegment_SoftMaskOut(h, image.data(), mask.data()), 0);
  for (uint8_t v : mask) ASSERT_EQ(v, 0);
  LUNQ_Uninit(&h);
}

// Two nets that both read red as the person: a coarse one on 16 x 16, and a refining one on the cut
// of the unknown band with the three-level map as a fourth byte.
const Blobs& redNet(uint32_t channels, uint32_t outputs, uint64_t id) {
  static std::map<uint64_t, Blobs> nets;
  auto [it, fresh] = nets.try_emplace(id);
  if (fresh) {
    NetBuilder b(id);
    const auto image = b.input(1, channels, 16, 16);
    std::vector<std::vector<float>> rows = {{0, 0, -1 / 255.0f}, {0, 0, 1 / 255.0f}};
    std::vector<float> bias = {1, 0};
    if (outputs == 1) rows.erase(rows.begin()), bias.erase(bias.begin());
    b.output(segmenters::mix(b, image, channels, rows, bias));
    EXPECT_EQ(b.build(it->second), 0u) << b.error();
  }
  return it->second;
}

ModelDesc* twoStageModel(ModelDesc* d) {
  d->kind = 12, d->netCount = 2, d->inHeight = d->inWidth = d->maskHeight = d->maskWidth = 32,
  d->maskChannels = 1;
  const Blobs* blobs[2] = {&redNet(3, 2, 9503), &redNet(4, 1, 9504)};
  for (int k = 0; k < 2; ++k) {
    NetDesc& n = d->nets[k];
    n.net = blobs[k]->net.data(), n.netSize = static_cast<uint32_t>(blobs[k]->net.size());
    n.weights = blobs[k]->param.data(), n.weightSize = static_cast<uint32_t>(blobs[k]->param.size());
    n.inputCount = 1, n.outputCount = 1, n.backendKind = 1;
    n.inputs = {planes(k == 0 ? 3 : 4, 16, false)};
    n.inputs[0].rawInput = 1;
    n.outputs = {planes(k == 0 ? 2 : 1, 16, true)};
  }
  return d;
}

TEST(LunqRoutes, TwoStageMattingRefinesTheUnknownBand) {
  registerModel(9503, twoStageModel);
  LUNQ_HANDLE h = nullptr;
  ASSERT_EQ(LUNQ_Init(nullptr, 9503, &h), 0);
  std::vector<uint8_t> image(32 * 32 * 3, 0), mask(32 * 32, 7);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 16; ++x) image[(y * 32 + x) * 3 + 2] = 255;
  ASSERT_EQ(LUNQ_DoSegment_SoftMaskOut(h, image.data(), mask.data()), 0);
  for (int y = 0; y < 32; ++y) {
    EXPECT_EQ(mask[y * 32 + 2], 255) << y;
    EXPECT_EQ(mask[y * 32 + 29], 0) << y;
    for (int x = 1; x < 32; ++x) ASSERT_LE(mask[y * 32 + x], mask[y * 32 + x - 1]) << y << " " << x;
  }
  LUNQ_Uninit(&h);
}

}  // namespace
}  // namespace vorta::lunq
