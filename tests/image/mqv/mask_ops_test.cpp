/*
 * Checks the mask filters, blending and difference maps on small 8-bit images. The filters are
 * compared with a brute-force window search, over whole images and over a view inside a larger
 * parent. The remaining tests use constant or hand-made images whose expected pixels can be worked
 * out by hand, mostly at the values where a result saturates or a threshold flips.
 */
#include <gtest/gtest.h>

#include <random>

#include "image/mqv/diff_maps.h"
#include "image/mqv/mask_ops.h"

namespace vorta::mqv {
namespace {

Mat filled(int rows, int cols, int v) {
  Mat m(rows, cols, MQV_8UC1);
  m.setTo(v);
  return m;
}

TEST(MaskFilters, MatchNaiveWindowsForEveryRadius) {
  std::mt19937 rng(4);
  // The last sizes take column strips of several vectors and a part strip.
  for (auto [rows, cols] : {std::pair{9, 13}, {17, 6}, {5, 5}, {23, 70}, {12, 131}}) {
    Mat src(rows, cols, MQV_8UC1);
    for (int y = 0; y < rows; ++y) {
      // About six pixels in seven are 0, so a bright pixel often stands alone and a maximum window
      // that is one pixel too wide or too narrow shows up.
      for (int x = 0; x < cols; ++x) src.ptr(y)[x] = static_cast<uint8_t>(rng() % 7 == 0 ? rng() % 256 : 0);
    }
    // The largest radius is one less than the shorter side, so windows can span that whole side
    // and are cut at the image edges. Radius 0 has to leave the image as it was.
    for (int r = 0; r < std::min(rows, cols); ++r) {
      Mat mx, mn;
      src.copyTo(mx);
      src.copyTo(mn);
      max_filter(mx, r);
      min_filter(mn, r);
      for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
          int hi = 0, lo = 255;
          for (int v = std::max(0, y - r); v <= std::min(rows - 1, y + r); ++v) {
            for (int u = std::max(0, x - r); u <= std::min(cols - 1, x + r); ++u) {
              hi = std::max<int>(hi, src.ptr(v)[u]);
              lo = std::min<int>(lo, src.ptr(v)[u]);
            }
          }
          ASSERT_EQ(mx.ptr(y)[x], hi) << rows << "x" << cols << " r " << r;
          ASSERT_EQ(mn.ptr(y)[x], lo) << rows << "x" << cols << " r " << r;
        }
      }
    }
  }
}

// A view's rows lie a parent's step apart: the filters read and write only the view.
TEST(MaskFilters, FilterAViewInsideItsParent) {
  std::mt19937 rng(5);
  Mat parent(11, 15, MQV_8UC1);
  for (int y = 0; y < parent.rows; ++y) {
    for (int x = 0; x < parent.cols; ++x) parent.ptr(y)[x] = static_cast<uint8_t>(rng());
  }
  for (int r : {1, 2}) {
    for (const bool maximum : {true, false}) {
      Mat all, packed;
      parent.copyTo(all);
      Mat view(all, Rect(3, 2, 8, 6));
      // This copy is taken before the view is filtered and has no surroundings, so it gives the
      // result expected when windows stop at the view's edge instead of reaching into the parent.
      view.copyTo(packed);
      maximum ? max_filter(view, r) : min_filter(view, r);
      maximum ? max_filter(packed, r) : min_filter(packed, r);
      for (int y = 0; y < all.rows; ++y) {
        for (int x = 0; x < all.cols; ++x) {
          // Rect(3, 2, 8, 6) is x, y, width, height: columns 3 to 10 and rows 2 to 7.
          const bool inside = y >= 2 && y < 8 && x >= 3 && x < 11;
          ASSERT_EQ(all.ptr(y)[x], inside ? packed.ptr(y - 2)[x - 3] : parent.ptr(y)[x])
              << "r " << r << (maximum ? " max " : " min ") << x << "," << y;
        }
      }
    }
  }
}

TEST(MaskOps, SumAndBlend) {
  Mat a = filled(3, 4, 200), b = filled(3, 4, 100), dst = filled(3, 4, 7);
  // 200 + 100 = 300 saturates at 255.
  addImage(a, b, dst, 8);
  EXPECT_EQ(dst.ptr(1)[1], 255);
  addImage(b, b, dst, 9);  // nothing for more than 8 bits
  EXPECT_EQ(dst.ptr(1)[1], 255);
  struct Case {
    int m, a, b, expect;
  };
  // The expected values fit (a * m + b * (128 - m)) / 128, rounded and saturated. Mask 64 gives
  // 255 / 2 = 127.5, so 128. Mask 255 goes beyond a: (200 * 255 - 100 * 127) / 128 is about 299,
  // cut to 255.
  for (const Case& c :
       {Case{128, 200, 100, 200}, Case{0, 200, 100, 100}, Case{64, 255, 0, 128}, Case{255, 200, 100, 255}}) {
    Mat ca = filled(2, 2, c.a), cb = filled(2, 2, c.b), mask = filled(2, 2, c.m), out = filled(2, 2, 0);
    blend_image(ca, cb, out, mask, 8);
    EXPECT_EQ(out.ptr(1)[1], c.expect) << c.m;
  }
  Mat two(2, 2, MQV_8UC2), out = filled(2, 2, 9), mask = filled(2, 2, 64);
  // Two-channel input is not blended, so out keeps its 9.
  blend_image(two, two, out, mask, 8);
  EXPECT_EQ(out.ptr(0)[0], 9);
}

TEST(DiffMaps, ToleratesOnePixelShiftsAndBrightReferences) {
  // b is a shifted by one pixel: the five-point minimum explains every edge.
  Mat a(8, 8, MQV_8UC1), b(8, 8, MQV_8UC1), d;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x)
      a.ptr(y)[x] = static_cast<uint8_t>(x < 4 ? 50 : 200),
      b.ptr(y)[x] = static_cast<uint8_t>(x < 5 ? 50 : 200);
  }
  get_diffMap(a, b, d, {0, 0, 8, 8});
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) ASSERT_EQ(d.ptr(y)[x], 0);
  }
  a.ptr(3)[2] = 0;  // where a is 0 nothing is compared
  b.ptr(4)[5] = 160;
  get_diffMap(a, b, d, {0, 0, 8, 8});
  // b is 160 here, while the pixel of a and its four neighbours are all 200, so even the smallest
  // difference is 40.
  EXPECT_EQ(d.ptr(4)[5], 40);
  get_diffMap(a, b, d, {0, 0, 2, 8});  // empty band
  EXPECT_EQ(d.ptr(4)[1], 0);

  struct Case {
    int diff, ref, expect;
  };
  // With threshold 20, references 100 and 248 allow 8 more levels: 28 passes and 29 is marked.
  // Reference 252 gets no such allowance, so 21 is already marked.
  for (const Case& c :
       {Case{28, 100, 0}, Case{29, 100, 255}, Case{21, 252, 255}, Case{28, 248, 0}, Case{29, 248, 255}}) {
    Mat D = filled(2, 2, c.diff), H, R = filled(2, 2, c.ref);
    get_hard_diffMap(D, H, R, 20);
    EXPECT_EQ(H.ptr(0)[0], c.expect) << c.diff << " over " << c.ref;
  }
  Mat D = filled(2, 2, 26), R = filled(2, 2, 99);
  get_hard_diffMap1(D, D, R, 20, 1.2f);  // knee 100 at gain 1.2: allowance 6, in place
  EXPECT_EQ(D.ptr(0)[0], 0);
  // The limit is 18 + 2 = 20, so 21 is marked. Had the threshold stayed at 20, the limit would be
  // 22 and the pixel would pass.
  Mat D2 = filled(2, 2, 21), H2, R2 = filled(2, 2, 60);
  get_hard_diffMap2(D2, H2, R2, 20, 1.2f, 120,
                    kMiddleReferenceInputMode);  // knee 64, scale 8, threshold 18: allowance 2
  EXPECT_EQ(H2.ptr(0)[0], 255);

  // m carries its value from call to call: 100 falls to 60, rises to 80, and a shift value of 512
  // halves it to 40. Reordering the calls changes the expected numbers.
  Mat m = filled(2, 2, 100), t = filled(2, 2, 60), s(2, 2, MQV_16UC1);
  addtransMask2(m, t);
  EXPECT_EQ(m.ptr(0)[0], 60);
  maxMask(m, filled(2, 2, 80));
  EXPECT_EQ(m.ptr(0)[0], 80);
  for (int y = 0; y < 2; ++y) s.ptr<uint16_t>(y)[0] = s.ptr<uint16_t>(y)[1] = 512;
  shiftMask(m, s);
  EXPECT_EQ(m.ptr(0)[0], 40);
  Mat p = filled(2, 2, 0), up = filled(3, 3, 0);
  // A value as small as 3 marks the pixel of p with the full 255.
  up.ptr(1)[1] = 3;
  maxMaskPyr(p, up);
  EXPECT_EQ(p.ptr(1)[1], 255);
  EXPECT_EQ(p.ptr(0)[0], 0);
}

}  // namespace
}  // namespace vorta::mqv
