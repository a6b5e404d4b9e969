#include "image/quib/resize.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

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

// The area tables of a 1 x 200,000,000 source to 3 columns need about 4.8 GB: under a 2 GB address
// limit their allocation fails, and the resize raises error 3 as any failed allocation does.
[[noreturn]] void resizeWithoutRoomForTables() {
  setNumThreads(1);
  Mat src(1, 200'000'000, QB_8U, Scalar{});
  const rlimit limit{2ull << 30, 2ull << 30};
  setrlimit(RLIMIT_AS, &limit);
  const LogHandler quiet = [](const LogRecord*, const char*, void*) { return 0; };
  setLogHandler(quiet, nullptr, nullptr);
  Mat dst;
  try {
    resize(src, dst, Size{3, 1}, QB_INTER_AREA);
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
  EXPECT_EXIT(resizeWithoutRoomForTables(), testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace vorta::qb
