/*
 * Checks KoviResizeAreaBGR byte for byte against a slow box average written from its definition,
 * then against OpenCV's area resize and hand-computed cases. The images are passed as
 * KoviOFFSCREEN records that borrow cv::Mat pixels, and shrink runs the call into a destination
 * prefilled with 77. That fill tells a cell set to 0 from one never written. Boxes start at source
 * pixel 1, so row 0 and column 0 feed no output and the last box can be empty.
 */
#include "modules/kovi/area_downscale.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <vector>

namespace vorta {
namespace {

KoviOFFSCREEN bgrRecord(cv::Mat& m) {
  // The record borrows m's pixels, so m must outlive it. The pitch is the matrix step in bytes,
  // which for a padded view is more than 3 x width.
  KoviOFFSCREEN r{};
  r.u32PixelArrayFormat = KOVI_PAF_BGR24;
  r.i32Width = m.cols;
  r.i32Height = m.rows;
  r.ppu8Plane[0] = m.data;
  r.pi32Pitch[0] = static_cast<int32_t>(m.step);
  return r;
}

cv::Mat shrink(cv::Mat src, int w, int h, int32_t* status = nullptr) {
  cv::Mat dst(h, w, CV_8UC3, cv::Scalar::all(77));
  KoviOFFSCREEN s = bgrRecord(src), d = bgrRecord(dst);
  const int32_t result = KoviResizeAreaBGR(&s, &d);
  if (status != nullptr) *status = result;
  EXPECT_TRUE(status != nullptr || result == kKoviOk);
  return dst;
}

// Boxes from the definition: edges trunc(i x ratio) + 1, the last held to the side.
std::vector<int> edges(int side, int count) {
  // edges(5, 2) gives 1, 3, 5: 2.5 truncates to 2, and the final 6 is held to 5 so that no box
  // reads past the side. For equal sizes the last two edges coincide, as in 1, 2, 3, 3 for
  // edges(3, 3), which leaves the last box empty.
  std::vector<int> e(count + 1);
  for (int i = 0; i <= count; ++i) e[i] = static_cast<int>(i * (static_cast<double>(side) / count)) + 1;
  e[count] = std::min(e[count], side);
  return e;
}

cv::Mat reference(const cv::Mat& src, int w, int h) {
  cv::Mat out(h, w, CV_8UC3);
  const auto xs = edges(src.cols, w), ys = edges(src.rows, h);
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      for (int c = 0; c < 3; ++c) {
        long sum = 0, n = 0;
        for (int y = ys[j]; y < ys[j + 1]; ++y) {
          for (int x = xs[i]; x < xs[i + 1]; ++x, ++n) sum += src.at<cv::Vec3b>(y, x)[c];
        }
        // An empty box gives 0 instead of dividing by zero. The mean is divided in single
        // precision, then widened before 0.5 is added and the fraction cut.
        out.at<cv::Vec3b>(j, i)[c] =
            n == 0 ? 0
                   : static_cast<uint8_t>(
                         static_cast<double>(static_cast<float>(sum) / static_cast<float>(n)) + 0.5);
      }
    }
  }
  return out;
}

cv::Mat randomBgr(int w, int h, int pad = 0) {
  // The returned view keeps this wider buffer alive, and its rows stay 3 x (w + pad) bytes apart.
  cv::Mat wide(h, w + pad, CV_8UC3);
  cv::randu(wide, 0, 256);
  return wide.colRange(0, w);
}

TEST(KoviResizeAreaBGR, MatchesTheDefinition) {
  for (auto [sw, sh, dw, dh] : {std::array{40, 30, 20, 15},
                                {37, 23, 10, 7},
                                {100, 9, 7, 9},
                                {48, 300, 2, 3},
                                {13, 11, 13, 11},
                                {9, 4, 5, 9},
                                {192, 6, 8, 5}}) {
    const cv::Mat src = randomBgr(sw, sh, 2);
    EXPECT_EQ(cv::norm(shrink(src, dw, dh), reference(src, dw, dh), cv::NORM_INF), 0)
        << sw << "x" << sh << " to " << dw << "x" << dh;
  }
}

// OpenCV averages whole blocks from the first pixel; these boxes start one pixel in. Away from the
// last row and column the two agree on the source moved by one pixel, within OpenCV's rounding.
TEST(KoviResizeAreaBGR, IsOpenCvAreaOneSourcePixelOn) {
  for (int ratio : {2, 3, 5}) {
    const cv::Mat src = randomBgr(12 * ratio, 8 * ratio);
    cv::Mat moved;
    cv::copyMakeBorder(src.colRange(1, src.cols).rowRange(1, src.rows), moved, 0, 1, 0, 1,
                       cv::BORDER_REPLICATE);
    cv::Mat expected;
    cv::resize(moved, expected, cv::Size(12, 8), 0, 0, cv::INTER_AREA);
    const cv::Mat ours = shrink(src, 12, 8);
    EXPECT_LE(cv::norm(ours(cv::Rect(0, 0, 11, 7)), expected(cv::Rect(0, 0, 11, 7)), cv::NORM_INF), 1)
        << ratio;
  }
}

TEST(KoviResizeAreaBGR, WorkedCases) {
  const cv::Mat src = randomBgr(6, 5);
  const cv::Mat same = shrink(src, 6, 5);
  EXPECT_EQ(cv::norm(same(cv::Rect(0, 0, 5, 4)), src(cv::Rect(1, 1, 5, 4)), cv::NORM_INF), 0)
      << "one pixel shift";
  EXPECT_EQ(cv::countNonZero(same.col(5).reshape(1)) + cv::countNonZero(same.row(4).reshape(1)), 0);

  cv::Mat halves(2, 3, CV_8UC3, cv::Scalar::all(1));  // the box is pixels (1, 1) and (2, 1)
  halves.at<cv::Vec3b>(1, 2) = cv::Vec3b(2, 2, 2);
  EXPECT_EQ(shrink(halves, 1, 1).at<cv::Vec3b>(0, 0), cv::Vec3b(2, 2, 2)) << "1.5 rounds up";
  cv::Mat nine(4, 4, CV_8UC3, cv::Scalar::all(111));
  nine.at<cv::Vec3b>(2, 2) = cv::Vec3b(112, 112, 112);  // nine pixels summing to 1000
  EXPECT_EQ(shrink(nine, 1, 1).at<cv::Vec3b>(0, 0), cv::Vec3b(111, 111, 111));

  cv::Mat two(2, 3, CV_8UC3, cv::Scalar::all(9));
  two.row(1).setTo(cv::Scalar::all(50));
  // A height ratio of 0.5 puts the row edges at 1, 1, 2, 2, 2, so only box 1 holds a row, source
  // row 1.
  const cv::Mat tall = shrink(two, 3, 4);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(tall.at<cv::Vec3b>(j, 0)[0], j == 1 ? 50 : 0) << "taller, row " << j;

  const cv::Mat wide = randomBgr(24 * 5, 200);
  EXPECT_EQ(cv::norm(shrink(wide, 5, 2), reference(wide, 5, 2), cv::NORM_INF), 0) << "ratios 24 and 100";

  int32_t status = 0;
  const cv::Mat refused = shrink(randomBgr(4, 4), 5, 2, &status);
  EXPECT_EQ(status, kKoviBadSize);
  EXPECT_EQ(cv::countNonZero(refused.reshape(1) != 77), 0);
  // The comma runs shrink first, so the status compared is this call's; a destination of zero
  // width is accepted.
  EXPECT_EQ((shrink(src, 0, 3, &status), status), kKoviOk);
}

}  // namespace
}  // namespace vorta
