#include "image/quib/resize.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "error_code.h"
#include "image/quib/log.h"
#include "image/quib/parallel.h"
#include "image/quib/resize_area.h"
#include "image/quib/resize_bilinear_8u.h"
#include "image/quib/resize_linear.h"

namespace vorta::qb {
namespace {

cv::Mat asCv(const Mat& m) { return cv::Mat(m.rows, m.cols, m.type(), m.data, m.step); }

Mat random(int rows, int cols, int type, double hi) {
  Mat m(rows, cols, type);
  cv::Mat view = asCv(m);
  cv::theRNG().state = 0x1234 + rows * 31 + cols;
  cv::Mat flat = view.reshape(1);
  cv::randu(flat, cv::Scalar::all(0), cv::Scalar::all(hi));
  return m;
}

double highOf(int depth) {
  return depth == QB_8U ? 256 : depth == QB_32F ? 1000 : depth == QB_16S ? 30000 : 65536;
}

struct Case {
  int srcRows, srcCols, dstRows, dstCols, depth, channels;
};

TEST(QuibResize, AreaReductionWithinOneOfOpenCv) {
  const Case cases[] = {
      {40, 60, 20, 30, QB_8U, 1},  {40, 60, 20, 30, QB_8U, 3},  {40, 60, 20, 30, QB_8U, 4},
      {45, 60, 15, 20, QB_8U, 2},  {41, 61, 20, 30, QB_8U, 1},  {37, 53, 11, 17, QB_8U, 3},
      {40, 60, 20, 30, QB_16U, 3}, {36, 48, 9, 12, QB_16U, 1},  {50, 70, 21, 33, QB_16U, 4},
      {40, 60, 20, 30, QB_32F, 1}, {40, 60, 13, 19, QB_32F, 3}, {40, 60, 20, 30, QB_16S, 2},
  };
  for (const Case& c : cases) {
    const Mat src = random(c.srcRows, c.srcCols, makeType(c.depth, c.channels), highOf(c.depth));
    Mat dst;
    resize(src, dst, Size{c.dstCols, c.dstRows}, QB_INTER_AREA);
    cv::Mat expected;
    cv::resize(asCv(src), expected, cv::Size(c.dstCols, c.dstRows), 0, 0, cv::INTER_AREA);
    const double tolerance = c.depth == QB_32F ? 1e-2 : 1;
    EXPECT_LE(cv::norm(asCv(dst), expected, cv::NORM_INF), tolerance)
        << c.srcCols << "x" << c.srcRows << " -> " << c.dstCols << "x" << c.dstRows << " depth " << c.depth
        << " cn " << c.channels;
  }
}

TEST(QuibResize, LinearWithinThreeOfOpenCv) {
  const Case cases[] = {
      {30, 40, 45, 70, QB_16U, 1}, {30, 40, 17, 23, QB_16U, 3}, {30, 40, 61, 50, QB_16S, 2},
      {30, 40, 45, 70, QB_32F, 3}, {6, 5, 13, 7, QB_8U, 1},     {20, 30, 5, 60, QB_8U, 1},
      {30, 40, 45, 70, QB_8U, 1},  {30, 40, 13, 19, QB_8U, 1},  {30, 40, 61, 50, QB_8U, 2},
      {30, 40, 17, 23, QB_8U, 3},  {30, 40, 45, 70, QB_8U, 4},  {30, 40, 37, 29, QB_8U, 7},
      {1, 9, 4, 5, QB_8U, 3},      {9, 1, 12, 3, QB_8U, 1},
  };
  for (const Case& c : cases) {
    const Mat src = random(c.srcRows, c.srcCols, makeType(c.depth, c.channels), highOf(c.depth));
    Mat dst;
    resize(src, dst, Size{c.dstCols, c.dstRows}, QB_INTER_LINEAR);
    cv::Mat expected;
    cv::resize(asCv(src), expected, cv::Size(c.dstCols, c.dstRows), 0, 0, cv::INTER_LINEAR);
    const double tolerance = c.depth == QB_8U ? 3 : c.depth == QB_32F ? 1e-2 : 9;
    EXPECT_LE(cv::norm(asCv(dst), expected, cv::NORM_INF), tolerance)
        << c.srcCols << "x" << c.srcRows << " -> " << c.dstCols << "x" << c.dstRows << " depth " << c.depth;
  }
}

// The 8-bit bilinear paths' worked values: the single-channel block path enlarging a ramp, its tail
// rows agreeing with its blocks, the vertical table of a two-row source, a one-column source and the
// identity of a fractional-free rectangle.
TEST(QuibResize, EightBitBilinearWorkedExamples) {
  Mat ramp(8, 32, QB_8U);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 32; ++x) ramp.ptr(y)[x] = static_cast<uint8_t>(8 * x);
  Mat wide;
  resize(ramp, wide, Size{64, 13}, QB_INTER_LINEAR);
  EXPECT_EQ(wide.ptr(0)[1], 2);
  for (int y = 1; y < 13; ++y) EXPECT_EQ(std::memcmp(wide.ptr(y), wide.ptr(0), 64), 0) << y;

  Mat two(2, 3, makeType(QB_8U, 2));
  for (int i = 0; i < 6; ++i) two.ptr(0)[i] = 0, two.ptr(1)[i] = 128;
  Mat four;
  resize(two, four, Size{3, 4}, QB_INTER_LINEAR);  // beta 128, 96, 32, 128 over rows 0, 0, 0, 1
  const uint8_t expected[4] = {0, 32, 96, 128};
  for (int y = 0; y < 4; ++y) EXPECT_EQ(four.ptr(y)[0], expected[y]) << y;

  Mat column(5, 1, makeType(QB_8U, 3));
  for (int i = 0; i < 15; ++i) column.ptr(0)[i] = static_cast<uint8_t>(i * 17);
  Mat spread;
  resize(column, spread, Size{6, 5}, QB_INTER_LINEAR);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) ASSERT_EQ(spread.ptr(y)[3 * x + 1], column.ptr(y)[1]);

  Mat seven(10, 12, makeType(QB_8U, 7));
  for (size_t i = 0; i < 10 * seven.step; ++i) seven.data[i] = static_cast<uint8_t>(i * 7);
  Mat copy;
  resize(seven, copy, Rect2d{2, 3, 5, 4}, Size{5, 4}, QB_INTER_LINEAR);
  for (int y = 0; y < 4; ++y) EXPECT_EQ(std::memcmp(copy.ptr(y), seven.ptr(y + 3) + 2 * 7, 5 * 7), 0);
}

TEST(QuibResize, WorkedExamplesAndRouting) {
  // Two equal rows 0, 100, 200, 255 to 8 x 2: the 8-bit row function's worked values.
  Mat src(2, 4, QB_8U);
  const uint8_t row[4] = {0, 100, 200, 255};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) src.ptr(y)[x] = row[x];
  Mat dst;
  resize(src, dst, Size{8, 2}, QB_INTER_LINEAR);
  EXPECT_EQ(dst.ptr(0)[0], 0);
  EXPECT_EQ(dst.ptr(0)[1], 25);
  EXPECT_EQ(dst.ptr(0)[7], 255);

  // Nearest from 4 to 2 columns takes columns 1 and 3; 5 channels move whole.
  Mat five(1, 4, makeType(QB_8U, 5));
  for (int i = 0; i < 20; ++i) five.data[i] = static_cast<uint8_t>(i);
  Mat near;
  resize(five, near, Size{2, 1}, QB_INTER_NEAREST);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(near.data[i], 5 + i);
    EXPECT_EQ(near.data[5 + i], 15 + i);
  }

  // Factors: 3 x 3 at 0.5 gives 2 x 2; a resize into itself matches a separate one.
  Mat three = random(3, 3, QB_8U, 256), half;
  resize(three, half, Size{0, 0}, QB_INTER_AREA, 0.5, 0.5);
  EXPECT_EQ(half.size(), (Size{2, 2}));
  Mat big = random(30, 40, makeType(QB_16U, 2), 65536), separate;
  resize(big, separate, Size{17, 13}, QB_INTER_AREA);
  resize(big, big, Size{17, 13}, QB_INTER_AREA);
  EXPECT_EQ(cv::norm(asCv(big), asCv(separate), cv::NORM_INF), 0);

  // Integer 3 x 3 block of 0..8 averages to 4; a 16-bit signed 2 x 2 block -1, -1, 0, 0 floors to 0.
  Mat block(3, 3, QB_8U);
  for (int i = 0; i < 9; ++i) block.data[i] = static_cast<uint8_t>(i);
  Mat one;
  resize(block, one, Size{1, 1}, QB_INTER_AREA);
  EXPECT_EQ(one.data[0], 4);
  Mat s16(2, 2, QB_16S);
  const int16_t v[4] = {-1, -1, 0, 0};
  for (int i = 0; i < 4; ++i) s16.ptr<int16_t>(0)[i] = v[i];
  Mat s16out;
  resize(s16, s16out, Size{1, 1}, QB_INTER_AREA);
  EXPECT_EQ(s16out.ptr<int16_t>(0)[0], 0);

  // A same-size resize copies whatever the code; a bad code or depth raises.
  const LogHandler previous =
      setLogHandler([](const LogRecord*, const char*, void*) { return 0; }, nullptr, nullptr);
  Mat copy;
  resize(block, copy, Size{3, 3}, 2);
  EXPECT_EQ(cv::norm(asCv(copy), asCv(block), cv::NORM_INF), 0);
  Mat out;
  EXPECT_EQ(codeOf([&] { resize(block, out, Size{2, 2}, 2); }), 4);
  EXPECT_EQ(out.size(), (Size{2, 2}));
  EXPECT_EQ(codeOf([&] { resize(Mat(4, 4, QB_8S), out, Size{2, 2}, QB_INTER_AREA); }), 26);
  EXPECT_EQ(codeOf([&] { resize(Mat(5, 5, makeType(QB_8U, 5)), out, Size{2, 2}, QB_INTER_AREA); }), 28);
  EXPECT_EQ(codeOf([&] { resize(block, out, Size{0, 0}, QB_INTER_AREA); }), 28);
  setLogHandler(previous, nullptr, nullptr);

  DecimateAlpha tab[4];
  ASSERT_EQ(computeResizeAreaTab(4, 1, 1, tab, 2.5, 2), 2);
  EXPECT_EQ(tab[0].si, 2);
  EXPECT_FLOAT_EQ(tab[0].alpha, 1.0f / 3);
  EXPECT_EQ(tab[1].si, 3);
  EXPECT_FLOAT_EQ(tab[1].alpha, 2.0f / 3);
}

// A source one column wide: its right tap is the column itself, with weight 0, so each destination row
// repeats its source row's element and nothing past the row is read (the sources sit in blocks of their
// own size, and the float view has infinities just past its column).
TEST(QuibResize, OneColumnSourcesRepeatTheirElement) {
  Mat u16(4, 1, QB_16U);
  for (int y = 0; y < 4; ++y) u16.ptr<uint16_t>(y)[0] = static_cast<uint16_t>(1000 * (y + 1));
  Mat f32(3, 1, QB_32F);
  for (int y = 0; y < 3; ++y) f32.ptr<float>(y)[0] = 0.25f * static_cast<float>(y + 1);
  float pairs[2][2] = {{1.0f, INFINITY}, {2.0f, INFINITY}};
  const Mat parent(2, 2, QB_32F, pairs);
  const Mat view(parent, Rect{0, 0, 1, 2});
  Mat u16out, f32out, viewOut;
  resize(u16, u16out, Size{3, 4}, QB_INTER_LINEAR);
  resize(f32, f32out, Size{5, 3}, QB_INTER_LINEAR);
  resize(view, viewOut, Size{4, 2}, QB_INTER_LINEAR);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(u16out.ptr<uint16_t>(y)[x], 1000 * (y + 1)) << y << " " << x;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(f32out.ptr<float>(y)[x], 0.25f * static_cast<float>(y + 1)) << y;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(viewOut.ptr<float>(y)[x], static_cast<float>(y + 1)) << y << " " << x;
}

// The generic bilinear table for 16-bit and float sources: each destination column's left tap
// sx = trunc(fx) kept in 0 .. cols - 2 and its right-tap weight a = fx - sx as a x 8192 rounded half away
// from zero (16-bit) or a itself (float); each row from trunc(fy) and the next row, beta = fy - sy. The
// resize equals the row function run over that table, and truncated 16-bit weights would give other
// values. One source row gives both rows the same and beta 0.
TEST(QuibResize, LinearTablesRoundTheirWeightsHalfAway) {
  const struct {
    int depth, srcRows, srcCols, dstRows, dstCols;
    LinearRowFunc row;
  } cases[] = {{QB_16U, 3, 2, 5, 7, linearRow_16u},
               {QB_16S, 2, 5, 3, 13, linearRow_16s},
               {QB_16U, 1, 4, 3, 11, linearRow_16u},
               {QB_32F, 3, 5, 4, 9, linearRow_32f}};
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << "depth " << k.depth << ", " << k.srcRows << "x" << k.srcCols);
    const int type = makeType(k.depth, 1);
    Mat src(k.srcRows, k.srcCols, type);
    for (int y = 0; y < k.srcRows; ++y)
      for (int x = 0; x < k.srcCols; ++x) {
        const int v = (x + y) % 2 == 0 ? 0 : 32767;
        if (k.depth == QB_32F)
          src.ptr<float>(y)[x] = static_cast<float>(v) * 0.001f;
        else if (k.depth == QB_16U)
          src.ptr<uint16_t>(y)[x] = static_cast<uint16_t>(v * 2);
        else
          src.ptr<int16_t>(y)[x] = static_cast<int16_t>(y % 2 == 0 ? v : -v);
      }
    const double scaleX = double(k.srcCols) / k.dstCols, scaleY = double(k.srcRows) / k.dstRows;
    const double fxy0[2] = {scaleX * 0.5 - 0.5, scaleY * 0.5 - 0.5};
    Mat dst(k.dstRows, k.dstCols, type);
    resizeLinear(src, dst, fxy0, k.row, scaleX, scaleY);
    std::vector<int32_t> xofs(k.dstCols);
    std::vector<uint16_t> weights(k.dstCols), truncated(k.dstCols);
    std::vector<float> fractions(k.dstCols);
    int rounded = 0;
    for (int dx = 0; dx < k.dstCols; ++dx) {
      const double fx = std::clamp(dx * scaleX + fxy0[0], 0.0, k.srcCols - 1.0);
      const int sx = std::max(std::min(static_cast<int>(fx), k.srcCols - 2), 0);
      const double a = std::clamp(fx - sx, 0.0, 1.0);
      xofs[dx] = sx * static_cast<int>(src.elemSize1());
      weights[dx] = static_cast<uint16_t>(std::floor(a * 8192 + 0.5));
      truncated[dx] = static_cast<uint16_t>(a * 8192);
      rounded += weights[dx] != truncated[dx];
      fractions[dx] = static_cast<float>(a);
    }
    const void* table = k.depth == QB_32F ? static_cast<const void*>(fractions.data()) : weights.data();
    int told = 0;
    for (int dy = 0; dy < k.dstRows; ++dy) {
      const double fy = std::clamp(dy * scaleY + fxy0[1], 0.0, k.srcRows - 1.0);
      const int sy = static_cast<int>(fy);
      const double beta = std::clamp(fy - sy, 0.0, 1.0);
      if (k.srcRows == 1) {
        EXPECT_EQ(beta, 0.0);
      }
      const uint8_t* row0 = src.ptr(std::min(sy, k.srcRows - 1));
      const uint8_t* row1 = src.ptr(std::min(sy + 1, k.srcRows - 1));
      std::vector<uint8_t> want(dst.elemSize() * k.dstCols), other(want.size());
      k.row(row0, row1, want.data(), k.dstCols, 1, xofs.data(), table, beta);
      EXPECT_EQ(std::memcmp(dst.ptr(dy), want.data(), want.size()), 0) << "row " << dy;
      if (k.depth == QB_32F) continue;
      k.row(row0, row1, other.data(), k.dstCols, 1, xofs.data(), truncated.data(), beta);
      told += std::memcmp(other.data(), want.data(), want.size()) != 0;
    }
    if (k.depth != QB_32F) {
      EXPECT_GT(rounded, 0);
      EXPECT_GT(told, 0);
    }
  }
}

TEST(QuibResize, HalfSizeAreaRefusesOtherTypesWithErrorTwentyFive) {
  struct Seen {
    int line = 0;
    std::string text;
  } seen;
  const LogHandler previous = setLogHandler(
      [](const LogRecord* r, const char* text, void* context) {
        auto& s = *static_cast<Seen*>(context);
        s.line = r->line;
        s.text = text;
        return 0;
      },
      &seen, nullptr);
  for (const int type : {QB_64F, QB_8S}) {
    Mat dst;
    EXPECT_EQ(codeOf([&] { resizeAreaHalf(Mat(4, 6, type), dst); }), 25) << type;
    EXPECT_EQ(seen.line, 563);
    EXPECT_EQ(seen.text, std::string("error 25: ") + errorCodeText(25) + ": ") << seen.text;
    EXPECT_EQ(dst.rows, 2);  // the destination is made before the type is examined
    EXPECT_EQ(dst.cols, 3);
  }
  setLogHandler(previous, nullptr, nullptr);
}

// Sixteen-bit rows: the first four elements of a row take the grouped rule, which keeps the unrounded
// upper value into the last step, and the rest the tail rule, which rounds it first.
TEST(QuibResize, SixteenBitRowsFollowTheGroupedAndTailRules) {
  struct RowCase {
    int depth;
    int u0, u1, l0, l1, a;
    double beta;
    int grouped, tail;
  };
  const RowCase cases[] = {
      {QB_16U, 0, 1, 1, 1, 4095, 1.0 / 8192, 1, 0},       // T0 = 4095 enters the grouped rule unrounded
      {QB_16U, 100, 200, 300, 400, 4096, 0.0, 150, 150},  // beta 0: the upper value
      {QB_16U, 100, 200, 300, 400, 4096, 1.0, 350, 350},  // beta 1: the lower value
      {QB_16U, 7, 9, 7, 9, 0, 0.5, 7, 7},                 // a = 0: the left element alone
      {QB_16U, 7, 9, 7, 9, 8192, 0.5, 9, 9},              // a = 8192: the right element alone
      {QB_16S, 0, -1, 0, -1, 4097, 0.0, -1, -1},          // -4097 + 4096 shifts down to -1
      {QB_16S, -300, 500, 20, -40, 3000, 0.3, -6, -5},
  };
  for (const RowCase& c : cases) {
    const int16_t upper[2] = {static_cast<int16_t>(c.u0), static_cast<int16_t>(c.u1)};
    const int16_t lower[2] = {static_cast<int16_t>(c.l0), static_cast<int16_t>(c.l1)};
    for (const int n : {7, 3}) {  // four grouped and three tail elements; only tail elements
      const std::vector<int32_t> xofs(n, 0);
      const std::vector<uint16_t> alpha(n, static_cast<uint16_t>(c.a));
      std::vector<int16_t> out(n, 12345);
      const LinearRowFunc row = c.depth == QB_16U ? linearRow_16u : linearRow_16s;
      row(reinterpret_cast<const uint8_t*>(upper), reinterpret_cast<const uint8_t*>(lower),
          reinterpret_cast<uint8_t*>(out.data()), n, 1, xofs.data(), alpha.data(), c.beta);
      for (int x = 0; x < n; ++x) {
        const int want = n >= 4 && x < 4 ? c.grouped : c.tail;
        const int got = c.depth == QB_16U ? static_cast<uint16_t>(out[x]) : out[x];
        EXPECT_EQ(got, want) << "case " << (&c - cases) << " n " << n << " x " << x;
      }
    }
  }
}

// Float rows: grouped elements in single precision, tail elements in double precision with beta whole.
TEST(QuibResize, FloatRowsFollowTheGroupedAndTailRules) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1000.0f, 1000.0f), weight(0.0f, 1.0f);
  constexpr int kN = 7;
  int formsDiffer = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    float upper[kN + 1], lower[kN + 1], alpha[kN], out[kN];
    for (int i = 0; i <= kN; ++i) upper[i] = value(rng), lower[i] = value(rng);
    for (float& a : alpha) a = weight(rng);
    int32_t xofs[kN];
    for (int x = 0; x < kN; ++x) xofs[x] = x * 4;
    const double beta = weight(rng) + 1e-9;  // not a float: the tail keeps every bit
    linearRow_32f(reinterpret_cast<const uint8_t*>(upper), reinterpret_cast<const uint8_t*>(lower),
                  reinterpret_cast<uint8_t*>(out), kN, 1, xofs, alpha, beta);
    for (int x = 0; x < kN; ++x) {
      const float u0 = upper[x], u1 = upper[x + 1], l0 = lower[x], l1 = lower[x + 1], a = alpha[x];
      const float b = static_cast<float>(beta);
      const float ftop = u0 + (u1 - u0) * a, fbottom = l0 + (l1 - l0) * a;
      const float single = ftop + b * (fbottom - ftop);
      const double dtop = double{a} * (u1 - u0) + u0, dbottom = double{a} * (l1 - l0) + l0;
      const float wide = static_cast<float>(dtop + (dbottom - dtop) * beta);
      EXPECT_EQ(out[x], x < 4 ? single : wide) << trial << " " << x;
      formsDiffer += single != wide;
    }
  }
  EXPECT_GT(formsDiffer, 0);  // the two rules are told apart by these rows
}

// Half-size launchers of every depth, one to four channels, against the block mean as defined: integers
// (p + q + r + s + 2) / 4 rounded down, floats ((p + q) + (r + s)) / 4 over the first whole groups of four
// pixels of a row and (((p + q) + r) + s) / 4 after them; an odd last column and row are ignored.
TEST(QuibResize, HalfSizeLaunchersOfEveryDepth) {
  for (const int depth : {QB_8U, QB_16U, QB_16S, QB_32F}) {
    for (int cn = 1; cn <= 4; ++cn) {
      Mat src = random(9, 23, makeType(depth, cn), highOf(depth));
      if (depth == QB_16S) {  // negative sums too
        for (int y = 0; y < src.rows; ++y)
          for (int x = 0; x < src.cols * cn; ++x) src.ptr<int16_t>(y)[x] -= 15000;
      }
      Mat dst;
      resizeAreaHalf(src, dst);
      ASSERT_EQ(dst.rows, 4);
      ASSERT_EQ(dst.cols, 11);
      ASSERT_EQ(dst.type(), src.type());
      const int width = 11 * cn, grouped = width / (4 * cn) * (4 * cn);
      for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < width; ++x) {
          const int px = x / cn, c = x % cn, a = 2 * px * cn + c, b = (2 * px + 1) * cn + c;
          const auto at = [&](int row, int i) -> double {
            switch (depth) {
              case QB_8U: return src.ptr<uint8_t>(row)[i];
              case QB_16U: return src.ptr<uint16_t>(row)[i];
              case QB_16S: return src.ptr<int16_t>(row)[i];
              default: return src.ptr<float>(row)[i];
            }
          };
          if (depth == QB_32F) {
            const float p = src.ptr<float>(2 * y)[a], q = src.ptr<float>(2 * y)[b];
            const float r = src.ptr<float>(2 * y + 1)[a], s = src.ptr<float>(2 * y + 1)[b];
            const float want = x < grouped ? ((p + q) + (r + s)) * 0.25f : (((p + q) + r) + s) * 0.25f;
            ASSERT_EQ(dst.ptr<float>(y)[x], want) << cn << " " << y << " " << x;
          } else {
            const double sum = at(2 * y, a) + at(2 * y, b) + at(2 * y + 1, a) + at(2 * y + 1, b);
            const double want = std::floor((sum + 2) / 4);
            const double got = depth == QB_8U    ? dst.ptr<uint8_t>(y)[x]
                               : depth == QB_16U ? dst.ptr<uint16_t>(y)[x]
                                                 : dst.ptr<int16_t>(y)[x];
            ASSERT_EQ(got, want) << depth << " cn " << cn << " " << y << " " << x;
          }
        }
      }
    }
  }

  // Worked blocks: 16U 65535 x 3 + 65534 gives 262141 >> 2 = 65535; 16S -1, -1, -1, -2 gives
  // floor(-3 / 4) = -1 and -32768 x 4 floor(-131070 / 4) = -32768; floats 1, 2^-24, 2^-24, -1 give
  // 2^-24 / 4 in a whole group of four pixels (1 + 2^-24 rounds to 1, -1 + 2^-24 is exact) and 0 after it.
  Mat u(2, 2, QB_16U);
  u.ptr<uint16_t>(0)[0] = u.ptr<uint16_t>(0)[1] = u.ptr<uint16_t>(1)[0] = 65535;
  u.ptr<uint16_t>(1)[1] = 65534;
  Mat uh;
  resizeAreaHalf(u, uh);
  EXPECT_EQ(uh.ptr<uint16_t>(0)[0], 65535);
  for (const auto& [v, want] : {std::pair{-1, -1}, std::pair{-32768, -32768}}) {
    Mat s(2, 2, QB_16S, Scalar{{static_cast<double>(v), 0, 0, 0}});
    if (v == -1) s.ptr<int16_t>(1)[1] = -2;
    Mat sh;
    resizeAreaHalf(s, sh);
    EXPECT_EQ(sh.ptr<int16_t>(0)[0], want) << v;
  }
  Mat f(2, 10, QB_32F);
  for (int px = 0; px < 5; ++px) {
    f.ptr<float>(0)[2 * px] = 1, f.ptr<float>(0)[2 * px + 1] = 0x1p-24f;
    f.ptr<float>(1)[2 * px] = 0x1p-24f, f.ptr<float>(1)[2 * px + 1] = -1;
  }
  Mat fh;
  resizeAreaHalf(f, fh);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(fh.ptr<float>(0)[x], 0x1p-26f) << x;
  EXPECT_EQ(fh.ptr<float>(0)[4], 0.0f);
}

// Integer-scale area kernels called directly with their two offset tables.
struct FastTables {
  std::vector<int> blockOfs, colOfs;
  FastTables(const Mat& src, int dstCols, int scaleX, int scaleY) {
    const int cn = src.channels(), stepElems = static_cast<int>(src.step / src.elemSize1());
    for (int sy = 0; sy < scaleY; ++sy)
      for (int sx = 0; sx < scaleX; ++sx) blockOfs.push_back(sy * stepElems + sx * cn);
    for (int px = 0; px < dstCols; ++px)
      for (int c = 0; c < cn; ++c) colOfs.push_back(px * scaleX * cn + c);
  }
};

template <typename T>
Mat filled(int rows, int cols, int type, std::initializer_list<T> values) {
  Mat m(rows, cols, type);
  auto it = values.begin();
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols * m.channels(); ++x) m.ptr<T>(y)[x] = *it++;
  return m;
}

// Blocks cut by the right and bottom edges average what they hold, rounded half away from zero; a
// block that starts past the source is 0; a row that starts past it is all zeros.
TEST(QuibResize, IntegerAreaPartialBlocksAndZeroRows) {
  // 5 x 5 source in blocks of 2 x 2 to 4 x 4: whole blocks (0, 0), (1, 0), (0, 1), (1, 1); column 2
  // holds source column 4 alone, row 2 source row 4 alone; column 3 and row 3 start past the source.
  const std::initializer_list<int> values = {1,  2,  3,  4,  1,  //
                                             5,  6,  7,  8,  2,  //
                                             9,  10, 11, 12, 5,  //
                                             13, 14, 15, 16, 6,  //
                                             2,  1,  4,  3,  9};
  // Whole blocks 14 / 4 = 3.5, 22 / 4 = 5.5, 46 / 4 = 11.5 and 54 / 4 = 13.5 round up (the 2 x 2 path
  // adds 2 and shifts); column 2: (1 + 2) / 2 = 1.5 and (5 + 6) / 2 = 5.5; row 2: (2 + 1) / 2 = 1.5,
  // (4 + 3) / 2 = 3.5 and 9 alone.
  const double mean[4][4] = {{3.5, 5.5, 1.5, 0}, {11.5, 13.5, 5.5, 0}, {1.5, 3.5, 9, 0}, {0, 0, 0, 0}};
  for (const int depth : {QB_8U, QB_16U, QB_16S, QB_32F}) {
    // 16S holds the values negated: the 2 x 2 blocks round -3.5 up to -3 ((-14 + 2) >> 2), the cut
    // blocks round -1.5 away from zero to -2.
    const int sign = depth == QB_16S ? -1 : 1;
    Mat src(5, 5, depth);
    auto v = values.begin();
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x, ++v) {
        switch (depth) {
          case QB_8U: src.ptr<uint8_t>(y)[x] = static_cast<uint8_t>(*v); break;
          case QB_16U: src.ptr<uint16_t>(y)[x] = static_cast<uint16_t>(*v); break;
          case QB_16S: src.ptr<int16_t>(y)[x] = static_cast<int16_t>(sign * *v); break;
          default: src.ptr<float>(y)[x] = static_cast<float>(*v);
        }
      }
    Mat dst(4, 4, depth, Scalar{{77, 0, 0, 0}});
    const FastTables t(src, 4, 2, 2);
    const AreaFastFunc f = depth == QB_8U    ? resizeAreaFast_8u
                           : depth == QB_16U ? resizeAreaFast_16u
                           : depth == QB_16S ? resizeAreaFast_16s
                                             : resizeAreaFast_32f;
    f(src, dst, t.blockOfs.data(), t.colOfs.data(), 2, 2);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        const double m = mean[y][x];
        const bool whole = y < 2 && x < 2;
        double got = 0, expected = m == std::floor(m) ? m : m + 0.5;
        switch (depth) {
          case QB_8U: got = dst.ptr<uint8_t>(y)[x]; break;
          case QB_16U: got = dst.ptr<uint16_t>(y)[x]; break;
          case QB_16S:
            got = -dst.ptr<int16_t>(y)[x];
            if (whole) expected = m - 0.5;
            break;
          default: got = dst.ptr<float>(y)[x]; expected = m;
        }
        EXPECT_EQ(got, expected) << "depth " << depth << " at " << y << ", " << x;
      }
    }
  }
}

// The 2 x 2 blocks of one, three and four channels add 2 and shift; other channel counts and factors
// take the general sum, whose 16S result rounds halves away from zero: -1, -1, 0, 0 gives 0 on the first
// and -1 on the second. The 32F sum adds groups of four block elements, ((e0 + e1) + e2) + e3, to the
// running sum and then the rest one by one.
TEST(QuibResize, IntegerAreaBlockSums) {
  for (const int cn : {1, 2, 3, 4}) {
    // 8U: each channel c holds 10c + 1, 10c + 1, 10c + 1, 10c + 2 (mean 10c + 1.25, both rules give 10c + 1)
    // in pixel 0 and 10c + 3, 10c + 4, 10c + 4, 10c + 4 in pixel 1 (mean 10c + 3.75 gives 10c + 4).
    Mat u8(2, 4, makeType(QB_8U, cn));
    const int a[2][4] = {{1, 1, 3, 4}, {1, 2, 4, 4}};
    for (int y = 0; y < 2; ++y)
      for (int px = 0; px < 4; ++px)
        for (int c = 0; c < cn; ++c)
          u8.ptr<uint8_t>(y)[px * cn + c] = static_cast<uint8_t>(10 * c + a[y][px]);
    Mat d8(1, 2, makeType(QB_8U, cn));
    const FastTables t8(u8, 2, 2, 2);
    resizeAreaFast_8u(u8, d8, t8.blockOfs.data(), t8.colOfs.data(), 2, 2);
    for (int c = 0; c < cn; ++c) {
      EXPECT_EQ(d8.ptr<uint8_t>(0)[c], 10 * c + 1) << cn;
      EXPECT_EQ(d8.ptr<uint8_t>(0)[cn + c], 10 * c + 4) << cn;
    }

    Mat s16(2, 2, makeType(QB_16S, cn));
    for (int y = 0; y < 2; ++y)
      for (int i = 0; i < 2 * cn; ++i) s16.ptr<int16_t>(y)[i] = static_cast<int16_t>(y == 0 ? -1 : 0);
    Mat d16(1, 1, makeType(QB_16S, cn));
    const FastTables t16(s16, 1, 2, 2);
    resizeAreaFast_16s(s16, d16, t16.blockOfs.data(), t16.colOfs.data(), 2, 2);
    for (int c = 0; c < cn; ++c) EXPECT_EQ(d16.ptr<int16_t>(0)[c], cn == 2 ? -1 : 0) << cn;
  }
  // 3 x 3 float block 1, 0, 0 / 0, 2^-24, 2^-24 / 0, 0, 0: the second group adds 2^-23 whole, where adding
  // its elements one by one would leave 1.
  Mat f(3, 3, QB_32F, Scalar{});
  f.ptr<float>(0)[0] = 1;
  f.ptr<float>(1)[1] = f.ptr<float>(1)[2] = 0x1p-24f;
  Mat df(1, 1, QB_32F);
  const FastTables tf(f, 1, 3, 3);
  resizeAreaFast_32f(f, df, tf.blockOfs.data(), tf.colOfs.data(), 3, 3);
  EXPECT_EQ(df.ptr<float>(0)[0], (1 + 0x1p-23f) * (1.0f / 9.0f));
  // A 3 x 3 8U block of 0..8 gives conv(36 / 9) = 4.
  Mat e = filled<uint8_t>(3, 3, QB_8U, {0, 1, 2, 3, 4, 5, 6, 7, 8});
  Mat de(1, 1, QB_8U);
  const FastTables te(e, 1, 3, 3);
  resizeAreaFast_8u(e, de, te.blockOfs.data(), te.colOfs.data(), 3, 3);
  EXPECT_EQ(de.data[0], 4);
}

// The general area body called directly with hand-made tables: products rounded to single precision
// and added in table order, rows of one destination row stored once, integer results rounded half away
// from zero and clamped, floats stored as accumulated, any channel count.
TEST(QuibResize, GeneralAreaBodyStoresTheAccumulator) {
  // One source row, two columns, weights 0.5 and 0.5 (or 1 and 0.5 to pass the top), into one column.
  struct StoreCase {
    int depth;
    double left, right;
    float alphaLeft, alphaRight;
    double want;
  };
  const StoreCase cases[] = {
      {QB_8U, 254, 255, 0.5f, 0.5f, 255},  // 254.5 rounds up
      {QB_8U, 2, 3, 0.5f, 0.5f, 3},        // 2.5 rounds away from zero, not to even
      {QB_8U, 255, 1, 1.0f, 0.5f, 255},    // 255.5 clamps
      {QB_16U, 65535, 1, 1.0f, 0.5f, 65535},
      {QB_16U, 4, 5, 0.5f, 0.5f, 5},
      {QB_16S, -1, 0, 0.5f, 0.5f, -1},  // -0.5 rounds to -1
      {QB_16S, 1, 0, 0.49f, 0.5f, 0},   // 0.49 rounds to 0
      {QB_16S, -32768, -1, 1.0f, 0.5f, -32768},
      {QB_16S, -3, -4, 0.5f, 0.5f, -4},  // -3.5 gives -4
  };
  for (const StoreCase& c : cases) {
    Mat src(1, 2, c.depth), dst(1, 1, c.depth, Scalar{{9, 0, 0, 0}});
    for (int i = 0; i < 2; ++i) {
      const double v = i == 0 ? c.left : c.right;
      if (c.depth == QB_8U) src.ptr<uint8_t>(0)[i] = static_cast<uint8_t>(v);
      if (c.depth == QB_16U) src.ptr<uint16_t>(0)[i] = static_cast<uint16_t>(v);
      if (c.depth == QB_16S) src.ptr<int16_t>(0)[i] = static_cast<int16_t>(v);
    }
    const DecimateAlpha xtab[2] = {{0, 0, c.alphaLeft}, {1, 0, c.alphaRight}};
    const DecimateAlpha ytab[1] = {{0, 0, 1.0f}};
    const int rowStart[2] = {0, 1};
    const AreaFunc f = c.depth == QB_8U ? resizeArea_8u : c.depth == QB_16U ? resizeArea_16u : resizeArea_16s;
    f(src, dst, xtab, 2, ytab, 1, rowStart);
    const double got = c.depth == QB_8U    ? dst.ptr<uint8_t>(0)[0]
                       : c.depth == QB_16U ? dst.ptr<uint16_t>(0)[0]
                                           : dst.ptr<int16_t>(0)[0];
    EXPECT_EQ(got, c.want) << "case " << (&c - cases);
  }

  // Five channels, three source columns into one and three source rows into two destination rows
  // (rows 0 and 1 into row 0, row 2 into row 1), as floats: each channel on its own, in single precision.
  constexpr int kCn = 5;
  Mat src(3, 3, makeType(QB_32F, kCn)), dst(2, 1, makeType(QB_32F, kCn), Scalar{{-7, -7, -7, -7}});
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-100.0f, 100.0f);
  for (int y = 0; y < 3; ++y)
    for (int i = 0; i < 3 * kCn; ++i) src.ptr<float>(y)[i] = value(rng);
  const DecimateAlpha xtab[3] = {{0, 0, 0.3f}, {kCn, 0, 0.45f}, {2 * kCn, 0, 0.25f}};
  const DecimateAlpha ytab[3] = {{0, 0, 0.6f}, {1, 0, 0.4f}, {2, 1, 0.7f}};
  const int rowStart[3] = {0, 2, 3};
  resizeArea_32f(src, dst, xtab, 3, ytab, 3, rowStart);
  for (int c = 0; c < kCn; ++c) {
    float sum[2] = {0, 0};
    for (const DecimateAlpha& yt : ytab) {
      float buf = 0;
      for (const DecimateAlpha& xt : xtab) {
        const float product = xt.alpha * src.ptr<float>(yt.si)[xt.si + c];
        buf += product;
      }
      const float weighted = yt.alpha * buf;
      sum[yt.di] = yt.si == 1 ? sum[yt.di] + weighted : weighted;
    }
    EXPECT_EQ(dst.ptr<float>(0)[c], sum[0]) << c;
    EXPECT_EQ(dst.ptr<float>(1)[c], sum[1]) << c;
  }
}

// The single-channel 8-bit bilinear path against its row formula: rows 0 to 7 from the block kernel,
// rows 8 to 12 from the driver's tail, over a source whose rows all differ, so that a wrong row weight
// or row pair in either shows.
TEST(QuibResize, EightBitBlockPathAndTailFollowTheRowFormula) {
  const Case cases[] = {{8, 32, 13, 64, QB_8U, 1}, {21, 40, 13, 17, QB_8U, 1}, {9, 8, 15, 8, QB_8U, 1}};
  for (const Case& c : cases) {
    const Mat src = random(c.srcRows, c.srcCols, QB_8U, 256);
    Mat dst(c.dstRows, c.dstCols, QB_8U);
    const double sx = static_cast<double>(c.srcCols) / c.dstCols,
                 sy = static_cast<double>(c.srcRows) / c.dstRows;
    resizeBilinear8uC1Route(src, dst, Size{c.dstCols, c.dstRows}, 0, 0, sx, sy);
    const float scaleX = static_cast<float>(sx), scaleY = static_cast<float>(sy);
    const float fx0 = static_cast<float>(static_cast<double>(scaleX * 0.5f) - 0.5);
    const float fy0 = static_cast<float>(static_cast<double>(scaleY * 0.5f) - 0.5);
    for (int dy = 0; dy < c.dstRows; ++dy) {
      float fy = scaleY * static_cast<float>(dy);
      fy = fy + fy0;
      fy = std::min(std::max(fy, 0.0f), static_cast<float>(c.srcRows - 1));
      const int y0 = static_cast<int>(std::floor(fy)), y1 = y0 + 1;
      const int w = static_cast<int>(std::round(static_cast<double>((static_cast<float>(y1) - fy) * 128.0f)));
      const uint8_t* upper = src.ptr(y0);
      const uint8_t* lower = src.ptr(std::min(y1, c.srcRows - 1));
      for (int dx = 0; dx < c.dstCols; ++dx) {
        float fx = scaleX * static_cast<float>(dx);
        fx = fx + fx0;
        fx = std::min(std::max(fx, 0.0f), static_cast<float>(c.srcCols - 1));
        int x1 = static_cast<int>(std::ceil(fx));
        const int x0 = std::min(std::max(x1 - 1, 0), c.srcCols - 1);
        const int a = static_cast<int>(std::trunc((static_cast<float>(x1) - fx) * 128.0f + 0.5f));
        x1 = std::min(x1, c.srcCols - 1);
        const int left = w * upper[x0] + (128 - w) * lower[x0];
        const int right = w * upper[x1] + (128 - w) * lower[x1];
        ASSERT_EQ(dst.ptr(dy)[dx], (a * left + (128 - a) * right + 8192) >> 14)
            << c.srcCols << "x" << c.srcRows << " -> " << c.dstCols << "x" << c.dstRows << " at " << dy
            << ", " << dx;
      }
    }
  }
}

// Tables that cannot be allocated under a 2 GB address limit, while the destination can: the area
// tables of a 1 x 200,000,000 source to 3 columns (about 4.8 GB), the nearest column table of a
// 450,000,000-column destination (1.8 GB beside its 450 MB) and the linear one of a 200,000,000-column
// float destination (1.6 GB beside its 800 MB). The resize raises error 3 as any failed allocation does.
constexpr int kLimitNotEnforced = 77;

struct TableCase {
  const char* name;
  int srcCols, type, dstCols, interpolation;
};

[[noreturn]] void resizeWithoutRoomForTables(const TableCase& c) {
  setNumThreads(1);
  Mat src(1, c.srcCols, c.type, Scalar{});
  const rlimit limit{2ull << 30, 2ull << 30};
  setrlimit(RLIMIT_AS, &limit);
  // An emulator may not enforce the limit; say so rather than pass or fail on an allocation that
  // could not fail there.
  if (void* probe = std::malloc(3ull << 30)) {
    std::free(probe);
    std::_Exit(kLimitNotEnforced);
  }
  const LogHandler quiet = [](const LogRecord*, const char*, void*) { return 0; };
  setLogHandler(quiet, nullptr, nullptr);
  Mat dst;
  try {
    resize(src, dst, Size{c.dstCols, 1}, c.interpolation);
  } catch (const ErrorCode& e) {
    std::_Exit(e.code);
  } catch (...) {
    std::_Exit(100);
  }
  std::_Exit(0);
}

TEST(QuibResizeDeathTest, TablesThatCannotBeAllocatedRaiseError3) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need more address space than this test leaves";
#endif
  const TableCase cases[] = {
      {"area", 200'000'000, QB_8U, 3, QB_INTER_AREA},
      {"nearest", 2, QB_8U, 450'000'000, QB_INTER_NEAREST},
      {"linear", 2, QB_32F, 200'000'000, QB_INTER_LINEAR},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    int code = -1;
    const auto exitedWithThreeOrUnlimited = [&code](int status) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return code == 3 || code == kLimitNotEnforced;
    };
    EXPECT_EXIT(resizeWithoutRoomForTables(c), exitedWithThreeOrUnlimited, "");
    if (code == kLimitNotEnforced) GTEST_SKIP() << "this machine does not enforce an address-space limit";
  }
}

}  // namespace
}  // namespace vorta::qb
