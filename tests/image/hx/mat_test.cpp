/*
 * Checks the matrix header: how it allocates, shares, wraps and frees memory, and how regions,
 * reshapes, copies and swaps keep its pointers, steps and flags consistent. Most tests build a
 * small matrix, derive headers from it and compare addresses, reference counts and byte steps
 * worked out by hand. The sharing test runs for both Mat and plev::Mat, the rest for Mat alone.
 * Invalid arguments run as death tests that match the reported code or expression.
 */
#include "image/hx/mat.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "image/hx/alloc.h"

namespace vorta::hx {
namespace {

// Each byte gets y * 31 + x modulo 256, with x counted in bytes, so byte 3 of row 2 is 65. Writing
// through ptr(y) leaves any padding between rows alone.
template <class M>
void fillIota(M& m) {
  for (int y = 0; y < m.rows; ++y) {
    for (size_t x = 0; x < m.cols * m.elemSize(); ++x) m.ptr(y)[x] = static_cast<uint8_t>(y * 31 + x);
  }
}

template <class M>
class BothCores : public testing::Test {};
using Mats = testing::Types<Mat, plev::Mat>;
// Each TYPED_TEST below runs once per listed type, with TypeParam naming the matrix.
TYPED_TEST_SUITE(BothCores, Mats);

TYPED_TEST(BothCores, CreateSharesAndFreesItsBlock) {
  TypeParam empty;
  // A create with no elements still sets the shape to two dimensions but leaves the data pointers
  // null.
  empty.create(0, 0, HX_16UC1);
  EXPECT_EQ(empty.dims, 2);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.dataend, nullptr);

  TypeParam m(3, 5, HX_16SC3);
  EXPECT_EQ(m.flags, 0x42FF0000 | 0x4000 | HX_16SC3);
  // Steps are in bytes: an element is 3 channels of 2 bytes, so 6, and a row of 5 elements is 30.
  // Three rows make the 90 bytes checked below.
  EXPECT_EQ(m.step[0], 30u);
  EXPECT_EQ(m.step[1], 6u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m.data) % 32, 0u);
  EXPECT_EQ(*m.refcount, 1);
  EXPECT_EQ(m.datalimit - m.datastart, 90);
  uint8_t* const first = m.data;
  // Asking again for the same shape and type must keep the block, so pointers into it stay valid.
  m.create(3, 5, HX_16SC3);
  EXPECT_EQ(m.data, first);
  {
    TypeParam view(m);
    EXPECT_EQ(*m.refcount, 2);
    fillIota(m);
    m.create(4, 5, HX_16SC3);  // a new block; the view keeps the old one
    EXPECT_NE(view.data, m.data);
    // Re-creating m gave up its share, so the view is now the sole owner and still reads the bytes
    // written before.
    EXPECT_EQ(*view.refcount, 1);
    EXPECT_EQ(view.ptr(2)[3], 2 * 31 + 3);
  }
  TypeParam column;
  // One dimension becomes a column of 7 rows and 1 column. The repeated call below must recognise
  // that stored form as the same shape and not allocate again.
  column.create(1, std::array{7}.data(), HX_32FC1);
  EXPECT_EQ(column.dims, 2);
  EXPECT_EQ(column.rows, 7);
  EXPECT_EQ(column.cols, 1);
  uint8_t* const col = column.data;
  column.create(1, std::array{7}.data(), HX_32FC1);
  EXPECT_EQ(column.data, col);
}

TEST(Mat, HxBlocksAreRecordedUntilTheLastHeaderGoes) {
  // Blocks from elsewhere may be live, so the counts are taken relative to this one.
  const size_t before = liveBlocks().size();
  {
    Mat a(4, 4, HX_8UC1);
    Mat b = a;
    a.release();
    // Releasing a drops only one of two headers; b still holds the block.
    EXPECT_EQ(liveBlocks().size(), before + 1);
    const int sizes[] = {2, 3, 4};
    Mat cube(3, sizes, HX_8UC1);  // pixels and shape arrays
    // One block from b and two from the cube, whose shape arrays need their own because it has
    // more than two dimensions.
    EXPECT_EQ(liveBlocks().size(), before + 3);
  }
  EXPECT_EQ(liveBlocks().size(), before);
}

TEST(Mat, ForeignMemoryIsWrappedAndNeverFreed) {
  std::vector<uint16_t> plane(6 * 10);
  // Rows are 20 bytes apart but use only 8 * 2 = 16, so 4 bytes of each are padding and the matrix
  // is not continuous.
  Mat m(6, 8, HX_16UC1, plane.data(), 20);
  EXPECT_EQ(m.refcount, nullptr);
  EXPECT_FALSE(m.isContinuous());
  EXPECT_EQ(m.step[0], 20u);
  // The end is that of the last used element, without the last row's padding: 5 * 20 + 16 = 116.
  EXPECT_EQ(m.dataend - m.datastart, 5 * 20 + 16);
  Mat row(1, 8, HX_16UC1, plane.data(), 20);
  // With a single row the given step of 20 gives way to the packed 16, which makes the header
  // continuous.
  EXPECT_EQ(row.step[0], 16u);
  EXPECT_TRUE(row.isContinuous());
  // A step of 7 bytes would split the 2-byte elements.
  EXPECT_DEATH(Mat(2, 2, HX_16UC1, plane.data(), 7),
               "Image step is wrong \\(-13\\): \\(step must be a multiple of esz1\\)");
  EXPECT_DEATH(Mat(2, 2, HX_16UC1, nullptr), "HX_Assert failed: total\\(\\) == 0 \\|\\| data != NULL");
}

TEST(Mat, RegionsAndTheirAdjustment) {
  Mat m(8, 10, HX_8UC3);
  fillIota(m);
  // Full-width rows leave no gap, so the band is continuous and a submatrix at the same time.
  const Mat band(m, Rect(0, 2, 10, 3));
  EXPECT_TRUE(band.isContinuous());
  EXPECT_TRUE(band.isSubmatrix());
  Mat inner(m, Rect(2, 3, 4, 2));
  EXPECT_FALSE(inner.isContinuous());
  EXPECT_TRUE(inner.isSubmatrix());
  // Column 2 of a 3-channel matrix starts at byte 6.
  EXPECT_EQ(inner.ptr(0)[0], m.ptr(3)[6]);
  // The count covers m, band and inner. The empty region below takes no share.
  EXPECT_EQ(*m.refcount, 3);
  const Mat none(m, Rect(1, 1, 0, 3));
  EXPECT_EQ(none.rows, 0);
  EXPECT_EQ(none.refcount, nullptr);

  Size whole;
  Point ofs;
  inner.locateROI(whole, ofs);
  EXPECT_EQ(whole, Size(10, 8));
  EXPECT_EQ(ofs, (Point{2, 3}));
  // The arguments move the top, bottom, left and right borders outward, and negative ones move
  // them inward. Rows 3 to 4 grow to 2 to 5; columns 2 to 5 become 3 to 7.
  inner.adjustROI(1, 1, -1, 2);
  EXPECT_EQ(inner.ptr(0), m.ptr(2) + 3 * 3);
  EXPECT_EQ(inner.rows, 4);
  EXPECT_EQ(inner.cols, 5);
  // Growth stops at the borders of the parent, so the region becomes the whole matrix.
  inner.adjustROI(100, 100, 100, 100);
  EXPECT_EQ(inner.data, m.data);
  EXPECT_EQ(inner.rows, 8);
  EXPECT_EQ(inner.cols, 10);
  EXPECT_TRUE(inner.isContinuous());
  // The top moves down to 5 and the bottom up to 3; swapped, they give rows 3 and 4.
  inner.adjustROI(-5, -5, 0, 0);  // reversed borders are swapped, never negative
  EXPECT_EQ(inner.rows, 2);
  EXPECT_EQ(inner.ptr(0), m.ptr(3));
  EXPECT_DEATH(Mat(m, Rect(8, 0, 3, 1)), "HX_Assert failed: 0 <= roi.x && 0 <= roi.width");
}

TEST(Mat, CopyToFollowsSharingAndPadding) {
  Mat m(5, 7, HX_16SC1);
  fillIota(m);
  const Mat inner(m, Rect(1, 1, 4, 3));
  Mat dst;
  inner.copyTo(dst);
  ASSERT_EQ(dst.rows, 3);
  // Rows are compared one by one because inner has gaps between them; 8 bytes are its 4 elements
  // of 2 bytes.
  for (int y = 0; y < 3; ++y) EXPECT_EQ(std::memcmp(dst.ptr(y), inner.ptr(y), 8), 0);
  Mat same = m;
  m.copyTo(same);  // shares the data: nothing to do
  EXPECT_EQ(same.data, m.data);
  // The first row turns into a 7 x 1 column, so m needs a new shape while the source still points
  // into its old block. The temporary header's share keeps that block valid during the copy.
  Mat(m, Rect(0, 0, 7, 1)).reshape(0, 7).copyTo(m);  // the source is kept alive while m is re-created
  EXPECT_EQ(m.rows, 7);
  EXPECT_EQ(m.at<int16_t>(3, 0), same.at<int16_t>(0, 3));
  Mat().copyTo(dst);
  EXPECT_EQ(dst.data, nullptr);

  // Padded innermost lines: the plane iterator walks size[0] x size[1] lines.
  const int sizes[] = {3, 4, 5};
  Mat big(3, std::array{3, 4, 8}.data(), HX_8UC1);
  Mat cube = big;
  // Only the size shrinks; the step stays 8, so each line of 5 bytes is followed by 3 of padding.
  // The flag must then be recomputed, as writing to size does not update it.
  cube.size[2] = 5;
  cube.updateContinuityFlag();
  // The slot before the first size holds the number of dimensions, and rows is -1 when there are
  // more than two.
  EXPECT_EQ(cube.size[-1], 3);
  EXPECT_EQ(cube.rows, -1);
  EXPECT_FALSE(cube.isContinuous());
  for (size_t i = 0; i < 96; ++i) big.data[i] = static_cast<uint8_t>(i);
  Mat cubeCopy;
  cube.copyTo(cubeCopy);
  EXPECT_TRUE(cubeCopy.isContinuous());
  const Mat* arrays[] = {&cube, &cubeCopy};
  uint8_t* ptrs[2];
  NAryMatIterator it(arrays, ptrs, 2);
  EXPECT_EQ(it.iterdepth, 2);
  EXPECT_EQ(it.nplanes, 12u);
  EXPECT_EQ(it.size, 5u);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) {
      // Line (i, j) starts at byte 8 * (i * 4 + j) in the padded source and at 5 * (i * 4 + j) in
      // the packed copy.
      for (int k = 0; k < sizes[2]; ++k) EXPECT_EQ(cubeCopy.data[(i * 4 + j) * 5 + k], (i * 4 + j) * 8 + k);
    }
  }
}

TEST(Mat, ContinuousRuns) {
  const Mat a(1080, 1920, HX_8UC1), b(1080, 1920, HX_8UC1);
  // Both matrices are continuous, so they collapse into one run of 1920 * 1080 * 2 units.
  EXPECT_EQ(getContinuousSize2D(a, b, 2), Size(4147200, 1));
  const Mat wide(1080, 1921, HX_8UC1);
  // One unused byte per row breaks the run, so the height stays and only the width is multiplied
  // by 2.
  EXPECT_EQ(getContinuousSize2D(Mat(wide, Rect(0, 0, 1920, 1080)), b, 2), Size(3840, 1080));
  const Mat row(1, 12, HX_8UC1), column(12, 1, HX_8UC1);
  // The shapes differ, but both are continuous and hold 12 elements, so they can be walked as one
  // line.
  EXPECT_EQ(getContinuousSize2D(row, column, 1), Size(12, 1));
  EXPECT_EQ(getContinuousSize2D(row, column, row, 3), Size(36, 1));
  EXPECT_DEATH(getContinuousSize2D(a, row, 1), "HX_Assert failed: total_sz == m2.total\\(\\)");
}

TEST(Mat, Reshape) {
  Mat m(4, 6, HX_16UC3);
  // Zero rows keeps the row count, so the 3 channels are folded into the columns: 6 * 3 = 18.
  const Mat flat = m.reshape(1, 0);
  EXPECT_EQ(flat.rows, 4);
  EXPECT_EQ(flat.cols, 18);
  EXPECT_EQ(flat.type(), HX_16UC1);
  // Zero channels keeps the channel count: 24 elements over 8 rows give 3 columns, with a step of
  // 3 * 6 = 18 bytes.
  const Mat tall = m.reshape(0, 8);
  EXPECT_EQ(tall.rows, 8);
  EXPECT_EQ(tall.cols, 3);
  EXPECT_EQ(tall.step[0], 18u);
  EXPECT_EQ(*m.refcount, 3);
  const Mat three = m.reshape(3, 3, std::array{2, 2, 6}.data());
  EXPECT_EQ(three.size[2], 6);
  EXPECT_EQ(three.step[0], 2 * 6 * 6u);
  EXPECT_EQ(three.reshape(0, 4).cols, 6);
  struct Death {
    std::function<void()> call;
    const char* text;
  };
  // The matrix holds 72 single-channel values. They do not divide into 5 rows, 36 per row do not
  // divide into 5 channels, and 100 rows are more than there are values. A size of 0 copies the
  // source dimension at that index, which a third dimension lacks in a 2-D source.
  const Death deaths[] = {
      {[&] { (void)m.reshape(0, 5); },
       "Bad argument \\(-5\\): \\(The total number of matrix elements is not divisible"},
      {[&] { (void)m.reshape(5, 2); }, "Bad number of chs \\(-15\\)"},
      {[&] { (void)m.reshape(0, 100); }, "\\(-211\\): \\(Bad new number of rows\\)"},
      {[&] { (void)Mat(m, Rect(0, 0, 5, 4)).reshape(0, 2); }, "\\(-13\\): \\(The matrix is not continuous"},
      {[&] {
         (void)m.reshape(1, 3, std::array{2, 2, 7}.data());
       },
       "\\(-209\\): \\(Requested and source"},
      {[&] {
         (void)m.reshape(1, 3, std::array{2, 2, 0}.data());
       },
       "\\(-211\\): \\(Copy dimension"},
  };
  for (const Death& d : deaths) EXPECT_DEATH(d.call(), d.text);
}

TEST(Mat, ChecksNameTheInterfacesArguments) {
  // Each failed check reports the expression as the matrix interface names its arguments.
  Mat m(4, 6, HX_16UC3), empty;
  Mat gapped(2, 4, HX_8UC1);
  gapped.step[1] = 2;  // a last dimension that is not packed
  gapped.flags &= ~Mat::CONTINUOUS_FLAG;
  Mat deep;
  // Only the count is set, with no shape arrays behind it, so copySize must refuse it before
  // reading any size. It goes back to 0 at the end of the test, before the destructor sees it.
  deep.dims = 600;
  const Mat* none = nullptr;
  const Mat* lists[] = {&gapped, nullptr};
  uint8_t* ptrs[1];
  const struct {
    const char* call;
    std::function<void()> run;
    const char* text;
  } checks[] = {
      {"create", [&] { empty.create(33, std::array{1}.data(), HX_8UC1); },
       "HX_Assert failed: 0 <= d && d <= HX_Dim_Max && _sizes"},
      {"create, no sizes", [&] { empty.create(2, nullptr, HX_8UC1); },
       "HX_Assert failed: 0 <= d && d <= HX_Dim_Max && _sizes"},
      {"setSize", [&] { empty.setSize(513, nullptr, nullptr, true); },
       "HX_Assert failed: 0 <= _dims && _dims <= HX_CN_Max"},
      {"setSize, negative", [&] { empty.setSize(-1, nullptr, nullptr, true); },
       "HX_Assert failed: 0 <= _dims && _dims <= HX_CN_Max"},
      {"copySize", [&] { empty.copySize(deep); }, "HX_Assert failed: 0 <= _dims && _dims <= HX_CN_Max"},
      {"reshape, channels",
       [&] {
         (void)m.reshape(-1, 3, std::array{2, 2, 6}.data());
       },
       "HX_Assert failed: _cn >= 0 && _newndims > 0 && _newndims <= HX_Dim_Max && _newsz"},
      {"reshape, many channels",
       [&] {
         (void)m.reshape(513, 3, std::array{2, 2, 6}.data());
       },
       "HX_Assert failed: _cn <= HX_CN_Max"},
      {"reshape, a negative size",
       [&] {
         (void)m.reshape(1, 3, std::array{2, -2, 6}.data());
       },
       "HX_Assert failed: _newsz\\[i\\] >= 0"},
      {"NAryMatIterator, no arrays", [&] { NAryMatIterator it(&none, static_cast<uint8_t**>(nullptr), 1); },
       "HX_Assert failed: _arrays && \\(_ptrs \\|\\| _planes\\)"},
      {"NAryMatIterator, a padded row", [&] { NAryMatIterator it(lists, ptrs, 1); },
       "HX_Assert failed: A->step\\[d - 1\\] == A->elemSize\\(\\)"},
  };
  for (const auto& c : checks) {
    // Names the table row in a failure message, since the checks share one EXPECT_DEATH line.
    SCOPED_TRACE(c.call);
    EXPECT_DEATH(c.run(), c.text);
  }
  deep.dims = 0;
}

TEST(Mat, ShapeChangesKeepTheirData) {
  // Reshaping a band of rows into three dimensions keeps its place in the parent.
  Mat m(8, 10, HX_8UC3);
  fillIota(m);
  const Mat band(m, Rect(0, 2, 10, 4));
  // The band holds 4 * 30 = 120 bytes, which equals 4 * 5 * 6. datastart must stay at the parent's
  // start, because locateROI later derives the offset of row 2 from it.
  const Mat cube = band.reshape(1, 3, std::array{4, 5, 6}.data());
  EXPECT_EQ(cube.data, m.ptr(2));
  EXPECT_EQ(cube.datastart, m.datastart);
  EXPECT_TRUE(cube.isContinuous());
  const Mat back = cube.reshape(3, 2, std::array{4, 10}.data());
  Size whole;
  Point ofs;
  back.locateROI(whole, ofs);
  EXPECT_EQ(whole, Size(10, 8));
  EXPECT_EQ(ofs, (Point{0, 2}));

  // Sizes taken from inside a header's own size array are read before the header lets go of it.
  Mat deep(3, std::array{2, 3, 4}.data(), HX_32FC1);
  // deep.size + 1 points at the sizes 3 and 4 inside the header being rebuilt; releasing its shape
  // arrays first would leave the argument dangling.
  deep.create(2, deep.size + 1, HX_32FC1);
  EXPECT_EQ(deep.rows, 3);
  EXPECT_EQ(deep.cols, 4);
}

TEST(Mat, SwapKeepsEachHeaderPointingIntoItself) {
  Mat a(2, 3, HX_8UC1), b(4, 5, HX_32FC1);
  uint8_t* const ad = a.data;
  swap(a, b);
  EXPECT_EQ(b.data, ad);
  EXPECT_EQ(a.rows, 4);
  // A 2-D header's size and step point at members of that same header. Swapping those pointers
  // like ordinary fields would leave each header reading the other's shape.
  EXPECT_EQ(a.size, &a.rows);
  EXPECT_EQ(a.step, a.stepBuf);
  EXPECT_EQ(b.step, b.stepBuf);
  EXPECT_EQ(a.step[0], 20u);
  // Swapping a header with itself must leave it unchanged.
  swap(a, a);
  EXPECT_EQ(a.rows, 4);
}

}  // namespace
}  // namespace vorta::hx
