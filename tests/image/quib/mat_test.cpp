/*
 * Checks when a matrix shares, keeps or refuses memory, and that views, masked copies, fills,
 * reshapes and plane iteration reach the right bytes. Ownership is observed from outside: an
 * unchanged data pointer means the block was kept, the reference count tells how many headers
 * share it, and a null count marks caller memory. The fixture mutes the log around each test, so
 * failures provoked through codeOf show only as their codes.
 */
#include "image/quib/mat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "error_code.h"
#include "image/quib/copy_mask.h"
#include "image/quib/log.h"
#include "image/quib/nary_iterator.h"

namespace vorta::qb {
namespace {

int32_t silent(const LogRecord*, const char*, void*) { return 0; }

class QuibMat : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = setLogHandler(silent, nullptr, nullptr); }
  // Runs even after a failed ASSERT, so the silent handler never leaks into other tests.
  void TearDown() override { setLogHandler(previous_, nullptr, nullptr); }

 private:
  LogHandler previous_ = nullptr;
};

TEST_F(QuibMat, CreateKeepsBlockForSameElementSize) {
  Mat m(4, 5, makeType(QB_32F, 1));
  uint8_t* block = m.data;
  // One 32-bit float and four 8-bit channels both take 4 bytes, so the 4 x 5 block fits the new
  // type without reallocation.
  m.create(4, 5, makeType(QB_8U, 4));
  EXPECT_EQ(m.data, block);
  EXPECT_EQ(m.type(), makeType(QB_8U, 4));
  Mat v(1, 6, QB_64F);
  block = v.data;
  // The last argument lets an existing vector stand in for its transpose: the 1 x 6 matrix stays
  // as it is, so a caller must not count on getting 6 rows.
  v.create(6, 1, QB_64F, true);
  EXPECT_EQ(v.data, block);
  EXPECT_EQ(v.rows, 1);
  Mat copy = m;
  EXPECT_EQ(*m.refcount, 2);
  copy.release();
  EXPECT_EQ(*m.refcount, 1);
}

TEST_F(QuibMat, FixedMatRefusesRecreationAndChecksSteps) {
  uint8_t buffer[64];
  Mat fixed(2, 3, QB_8U, buffer, 8);
  EXPECT_FALSE(fixed.isContinuous());
  EXPECT_EQ(codeOf([&] { fixed.create(3, 3, QB_8U); }), 29);
  // Equal element size is not enough for caller memory: a mere change of type is refused too.
  EXPECT_EQ(codeOf([&] { fixed.create(2, 3, QB_8S); }), 29);
  // A row needs 3 x 2 = 6 bytes, so a step of 4 is too short; 7 is long enough but not a multiple
  // of the 2-byte element.
  EXPECT_EQ(codeOf([&] { Mat(2, 3, QB_16U, buffer, 4); }), 28);
  EXPECT_EQ(codeOf([&] { Mat(2, 3, QB_16U, buffer, 7); }), 28);
  EXPECT_EQ(fixed.refcount, nullptr);
}

TEST_F(QuibMat, ViewsMarkSubmatricesAndContinuity) {
  Mat m(6, 8, makeType(QB_16U, 3));
  Mat whole(m, Range::all(), Range{0, 8});
  EXPECT_FALSE(whole.isSubmatrix());
  EXPECT_EQ(*m.refcount, 2);
  Mat rows(m, Range{1, 3}, Range::all());
  EXPECT_TRUE(rows.isSubmatrix());
  // Full-width rows leave no gap between them, so a view can be a submatrix and still continuous.
  EXPECT_TRUE(rows.isContinuous());
  Mat rect(m, Rect{2, 1, 3, 4});
  EXPECT_FALSE(rect.isContinuous());
  EXPECT_EQ(rect.data, m.data + m.step + 2 * 6);
  Size wholeSize;
  Point offset;
  rect.locateROI(wholeSize, offset);
  EXPECT_EQ(wholeSize, (Size{8, 6}));
  EXPECT_EQ(offset.x, 2);
  EXPECT_EQ(offset.y, 1);
  // Grows the view by 1 up, 10 down and 2 to the left, clamped to the parent: rows 1..5 become
  // 0..6 and columns 2..5 become 0..5 (ends excluded).
  rect.adjustROI(1, 10, 2, 0);
  EXPECT_EQ(rect.data, m.data + 6 * 0);
  EXPECT_EQ(rect.rows, 6);
  EXPECT_EQ(rect.cols, 5);
  // An empty rectangle is accepted even far outside the matrix, while 6 + 3 = 9 columns out of 8
  // are refused.
  EXPECT_TRUE(Mat(m, Rect{100, 100, 0, 3}).empty());
  EXPECT_EQ(codeOf([&] { Mat(m, Rect{6, 0, 3, 1}); }), 28);
  EXPECT_EQ(codeOf([&] { Mat(m, Range{2, 7}, Range::all()); }), 28);

  Mat square(3, 3, QB_32S);
  for (int i = 0; i < 9; ++i) square.ptr<int32_t>(0)[i] = i;
  // The values are 3 x row + column, so the diagonals read 0 4 8, then 1 5 above and 3 7 below.
  const Mat d = square.diag(0), up = square.diag(1), down = square.diag(-1);
  EXPECT_EQ(d.rows, 3);
  EXPECT_EQ(*d.ptr<int32_t>(2), 8);
  EXPECT_EQ(*up.ptr<int32_t>(1), 5);
  EXPECT_EQ(*down.ptr<int32_t>(1), 7);
}

TEST_F(QuibMat, MaskedCopyCoversEveryElementSizeAndZeroesNewDestinations) {
  for (int esz = 1; esz <= 16; ++esz) {
    std::vector<uint8_t> src(3 * esz), dst(3 * esz, 0xEE);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i + 1);
    // Any nonzero mask byte selects an element, 0x80 as well as 1; the middle one must keep its
    // 0xEE.
    const uint8_t mask[3] = {1, 0, 0x80};
    getCopyMaskFunc(esz)(src.data(), 0, mask, 0, dst.data(), 0, Size{3, 1});
    for (int i = 0; i < 3 * esz; ++i) EXPECT_EQ(dst[i], i / esz == 1 ? 0xEE : src[i]) << esz << " " << i;
  }
  EXPECT_EQ(codeOf([] { getCopyMaskFunc(17); }), 28);

  Mat src(2, 3, makeType(QB_8U, 5)), mask(2, 3, QB_8U), dst;
  for (int i = 0; i < 30; ++i) src.data[i] = static_cast<uint8_t>(i + 1);
  const uint8_t m[6] = {0, 1, 0, 0, 0, 255};
  std::memcpy(mask.data, m, 6);
  src.copyTo(dst, mask);
  // The mask picks elements 1 and 5, bytes 5..9 and 25..29. The rest must read 0 because the copy
  // had to create dst.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(dst.data[i], (i / 5 == 1 || i / 5 == 5) ? i + 1 : 0) << i;
}

TEST_F(QuibMat, SetToConvertsAndRepeatsChannels) {
  Mat five(2, 2, makeType(QB_8U, 5));
  five.setTo(Scalar{{7.5, 300, -3, 2}});
  const uint8_t expected[5] = {8, 8, 8, 8, 8};  // past 4 channels all repeat the first
  for (int i = 0; i < 20; ++i) EXPECT_EQ(five.data[i], expected[i % 5]) << i;
  Mat four(1, 2, makeType(QB_8U, 4));
  four.setTo(Scalar{{7.5, 300, -3, -0.5}});
  // Halves round away from zero and the result is clamped to the type: 7.5 gives 8, 300 gives 255,
  // and both negatives end at 0.
  const uint8_t rounded[4] = {8, 255, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(four.data[i], rounded[i % 4]) << i;

  Mat s(1, 4, QB_16S), mask(1, 4, QB_8U);
  s.setTo(uint8_t{0});
  const uint8_t m[4] = {1, 0, 1, 0};
  std::memcpy(mask.data, m, 4);
  s.setTo(Scalar{{-2.5, 0, 0, 0}}, mask);
  const int16_t want[4] = {-3, 0, -3, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.ptr<int16_t>(0)[i], want[i]);
  Mat big(40, 40, makeType(QB_32F, 3), Scalar{{1, 2, 3, 4}});
  // Index 119 is 39 x 3 + 2, the third channel of the very last element.
  EXPECT_EQ(big.ptr<float>(39)[119], 3.0f);
}

TEST_F(QuibMat, ReshapeAndCheckVector) {
  const Mat a(2, 3, makeType(QB_8U, 3));
  // A 0 keeps the current value, first for the rows and below for the channels: 18 values over 3
  // rows make 6 columns.
  const Mat b = a.reshape(1, 0);
  EXPECT_EQ(b.rows, 2);
  EXPECT_EQ(b.cols, 9);
  EXPECT_EQ(b.data, a.data);
  const Mat c = b.reshape(0, 3);
  EXPECT_EQ(c.rows, 3);
  EXPECT_EQ(c.cols, 6);
  EXPECT_EQ(codeOf([] { Mat(1, 6, QB_8U).reshape(4, 0); }), 11);
  EXPECT_EQ(codeOf([&] { b.reshape(1, 4); }), 4);
  Mat m(4, 4, QB_8U);
  // Four values would fit four rows, but the view has gaps between its rows, so its row count
  // cannot change.
  EXPECT_EQ(codeOf([&] { Mat(m, Rect{0, 0, 2, 2}).reshape(1, 4); }), 9);
  EXPECT_EQ(*a.refcount, 3);

  EXPECT_EQ(Mat(1, 5, makeType(QB_32F, 2)).checkVector(2), 5);
  EXPECT_EQ(Mat(7, 3, QB_32F).checkVector(3, QB_32F), 7);
  EXPECT_EQ(Mat(7, 3, QB_32F).checkVector(3, QB_64F), -1);
  // An empty matrix counts as 0 vectors, distinct from -1 for a mismatch.
  EXPECT_EQ(Mat().checkVector(3), 0);
}

TEST_F(QuibMat, CopyToSubviewOfItself) {
  Mat m(4, 4, QB_8U);
  for (int i = 0; i < 16; ++i) m.data[i] = static_cast<uint8_t>(i);
  Mat dst(m, Rect{0, 0, 4, 2});
  Mat src(m, Rect{0, 2, 4, 2});
  // The destination already has the right size and type, so the copy lands in rows 0 and 1 of m
  // itself.
  src.copyTo(dst);
  EXPECT_EQ(m.data[0], 8);
  EXPECT_EQ(m.data[7], 15);
}

}  // namespace
}  // namespace vorta::qb

namespace vorta::qb {
namespace {

TEST_F(QuibMat, IteratorWalksPlanesAndScalarsUnroll) {
  Mat a(4, 6, QB_16U), big(8, 8, QB_16U);
  const Mat b(big, Rect{1, 1, 6, 4});
  for (int i = 0; i < 24; ++i) a.ptr<uint16_t>(0)[i] = static_cast<uint16_t>(i);
  const Mat* arrays[] = {&a, &b, nullptr};
  uint8_t* ptrs[2];
  Mat planes[2];
  NAryMatIterator it(arrays, planes, ptrs);
  EXPECT_EQ(it.narrays, 2);
  // The gaps in b force row-by-row steps for both arrays: 4 planes of 6 elements, although a alone
  // would be a single plane of 24.
  EXPECT_EQ(it.nplanes, 4);
  EXPECT_EQ(it.size, 6);
  ++it;
  ++it;
  EXPECT_EQ(ptrs[0], a.ptr(2));
  EXPECT_EQ(ptrs[1], b.ptr(2));
  EXPECT_EQ(planes[1].data, b.ptr(2));
  const Mat* continuous[] = {&a, nullptr};
  const NAryMatIterator one(continuous, nullptr, ptrs);
  EXPECT_EQ(one.nplanes, 1);
  EXPECT_EQ(one.size, 24);

  Mat sc(1, 1, QB_64F, Scalar{{-3.5, 0, 0, 0}});
  int16_t out[6];
  convertAndUnrollScalar(sc, makeType(QB_16S, 3), reinterpret_cast<uint8_t*>(out), 2);
  // -3.5 rounds away from zero to -4, repeated over 3 channels x 2 elements.
  for (const int16_t v : out) EXPECT_EQ(v, -4);
  // The value's channels count, not its elements: a 1 x 2 one-channel value is repeated too.
  const double pair[2] = {7, 9};
  uint8_t bytes[3];
  convertAndUnrollScalar(Mat(1, 2, QB_64F, const_cast<double*>(pair)), makeType(QB_8U, 3), bytes, 1);
  for (const uint8_t v : bytes) EXPECT_EQ(v, 7);
  // Two channels can neither match three nor be repeated as one; the check comes before any write,
  // so the null output is not touched.
  EXPECT_EQ(
      codeOf([&] { convertAndUnrollScalar(Mat(1, 1, makeType(QB_64F, 2)), makeType(QB_8U, 3), nullptr, 1); }),
      28);
}

}  // namespace
}  // namespace vorta::qb
