/*
 * Checks flips, rotations, transposes, diagonals, repeats and concatenations against OpenCV on
 * random matrices. Inputs reach OpenCV as headers over the same memory, so an expected result has
 * to be computed before a call overwrites its input. Rejected arguments are checked by error code,
 * with logging muted.
 */
#include "image/quib/transforms.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "error_code.h"
#include "image/quib/log.h"

namespace vorta::qb {
namespace {

cv::Mat asCv(const Mat& m) { return cv::Mat(m.rows, m.cols, m.type(), m.data, m.step); }

// The seed does not seed the generator: it only raises the exclusive upper bound, so 4 gives
// values 0 to 253. The pixels come from OpenCV's default generator and depend on the calls made
// before.
Mat filled(int rows, int cols, int type, int seed) {
  Mat m(rows, cols, type);
  cv::Mat view = asCv(m);
  cv::randu(view, cv::Scalar::all(0), cv::Scalar::all(250 + seed));
  return m;
}

// Shape and type are compared first because cv::norm raises an error when they differ; a largest
// difference of 0 then means equal pixels.
bool same(const Mat& a, const cv::Mat& b) {
  return a.rows == b.rows && a.cols == b.cols && a.type() == b.type() &&
         cv::norm(asCv(a), b, cv::NORM_INF) == 0;
}

// codeOf with the library's log lines silenced.
int quietCodeOf(auto&& f) {
  const LogHandler previous =
      setLogHandler([](const LogRecord*, const char*, void*) { return 0; }, nullptr, nullptr);
  const int code = codeOf(f);
  setLogHandler(previous, nullptr, nullptr);
  return code;
}

TEST(QuibTransforms, FlipsAndRotationsMatchOpenCv) {
  struct Shape {
    int rows, cols, type;
  };
  const Shape shapes[] = {{1, 3, makeType(QB_8U, 1)},  {3, 3, makeType(QB_8U, 1)},
                          {5, 7, makeType(QB_16U, 3)}, {4, 6, makeType(QB_8U, 3)},
                          {7, 2, makeType(QB_32F, 2)}, {9, 600, makeType(QB_16U, 2)}};
  const int cvFlip[] = {0, 1, 0, -1};  // by our flip code
  for (const Shape& s : shapes) {
    const Mat src = filled(s.rows, s.cols, s.type, s.cols);
    const cv::Mat ref = asCv(src).clone();
    for (int code = kFlipColumns; code <= kFlipBoth; ++code) {
      cv::Mat expected;
      cv::flip(ref, expected, cvFlip[code]);
      Mat dst;
      flip(src, dst, code);
      EXPECT_TRUE(same(dst, expected)) << s.rows << "x" << s.cols << " code " << code;
      Mat inPlace;
      src.copyTo(inPlace);
      flip(inPlace, inPlace, code);
      EXPECT_TRUE(same(inPlace, expected)) << "in place " << code;
    }
    // Rotation is compared for pixels of 1, 3 and 4 bytes; the 16-bit three-channel shape (6
    // bytes) and the float two-channel shape (8 bytes) stop after the flips.
    if (src.elemSize() == 6 || src.elemSize() == 8 || src.elemSize() == 12) continue;
    const int cvRotate[] = {cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180, cv::ROTATE_90_COUNTERCLOCKWISE};
    for (int code = 0; code < 3; ++code) {
      cv::Mat expected;
      cv::rotate(ref, expected, cvRotate[code]);
      Mat dst;
      rotate(src, dst, code);
      EXPECT_TRUE(same(dst, expected)) << s.rows << "x" << s.cols << " rotation " << code;
    }
  }
}

TEST(QuibTransforms, TransposeKernelsAndInPlace) {
  for (const int type : {makeType(QB_8U, 1), makeType(QB_8U, 3), makeType(QB_16U, 2), makeType(QB_64F, 1)}) {
    const Mat src = filled(5, 3, type, 1);
    Mat dst;
    transpose(src, dst);
    EXPECT_TRUE(same(dst, asCv(src).t())) << type;
    Mat own;
    src.copyTo(own);
    transpose(own, own);  // not square: new block
    EXPECT_TRUE(same(own, asCv(src).t()));
    const Mat square = filled(6, 6, type, 2);
    // Assigning to a cv::Mat evaluates the transpose into its own memory, which must happen before
    // the in-place call rewrites the pixels that square and alias share.
    const cv::Mat expected = asCv(square).t();
    Mat alias = square;
    transpose(alias, alias);
    EXPECT_EQ(alias.data, square.data);
    EXPECT_TRUE(same(alias, expected));
  }
  // Pixels of 12 and 40 bytes are refused with code 28.
  EXPECT_EQ(quietCodeOf([] {
              Mat d;
              transpose(Mat(2, 2, makeType(QB_32F, 3)), d);
            }),
            28);
  EXPECT_EQ(quietCodeOf([] {
              Mat d;
              transpose(Mat(2, 2, makeType(QB_64F, 5)), d);
            }),
            28);
  Mat empty(0, 5, QB_8U), t;
  transpose(empty, t);
  EXPECT_EQ(t.rows, 5);
  EXPECT_EQ(t.cols, 0);
}

TEST(QuibTransforms, IdentityDiagonalRepeatAndConcat) {
  Mat m(3, 4, QB_32F);
  setIdentity(m, Scalar{{2, 0, 0, 0}});
  EXPECT_TRUE(same(m, cv::Mat::eye(3, 4, CV_32F) * 2));
  Mat b(3, 3, QB_8U);
  setIdentity(b, Scalar{{300, 0, 0, 0}});
  // Byte 4 is row 1, column 1: 300 saturates to 255 there instead of wrapping to 44.
  EXPECT_EQ(b.data[4], 255);
  EXPECT_EQ(b.data[1], 0);
  const Mat v = filled(1, 4, QB_32S, 3);
  EXPECT_TRUE(same(diagMatrix(v), cv::Mat::diag(asCv(v).t())));

  const Mat src = filled(2, 3, makeType(QB_8U, 3), 4);
  // A 1 x 1 repeat hands back the source's own pixels, so writing to the result would change the
  // source.
  EXPECT_EQ(repeat(src, 1, 1).data, src.data);
  cv::Mat expected;
  cv::repeat(asCv(src), 3, 2, expected);
  EXPECT_TRUE(same(repeat(src, 3, 2), expected));

  const Mat a = filled(2, 3, QB_16S, 5), c = filled(2, 1, QB_16S, 6);
  Mat joined;
  hconcat(a, c, joined);
  cv::Mat h;
  cv::hconcat(asCv(a), asCv(c), h);
  EXPECT_TRUE(same(joined, h));
  Mat self = a;
  vconcat(self, a, self);  // dst may be one of the two sources
  cv::Mat vv;
  cv::vconcat(asCv(a), asCv(a), vv);
  EXPECT_TRUE(same(self, vv));
  // Two rows cannot be joined side by side with three.
  EXPECT_EQ(quietCodeOf([&] { hconcat(a, Mat(3, 1, QB_16S), joined); }), 28);
}

}  // namespace
}  // namespace vorta::qb
