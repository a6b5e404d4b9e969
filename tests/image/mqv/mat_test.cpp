/*
 * Pins down how the matrix header manages storage: layout, reference counting, reuse by create,
 * views over caller memory or a parent, and packed copies. Owned blocks are shared through a
 * counter that sits in front of the pixels, while views over caller memory have no counter and
 * free nothing. Later tests cover byte-wise filling, 64-bit samples, border index rules and the
 * fatal argument checks.
 */
#include "image/mqv/mat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vorta::mqv {
namespace {

TEST(Mat, OwnedStorageLayout) {
  const Mat m(3, 5, MQV_16UC3);
  EXPECT_EQ(m.flags, 18u | kContinuousFlag);
  // 5 columns * 3 channels * 2 bytes = 30, with no padding between rows.
  EXPECT_EQ(m.step, 30);
  EXPECT_EQ(m.elemSize(), 6u);
  ASSERT_NE(m.refcount, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m.refcount) % 64, 0u);
  // Counter and pixels share one block. The counter is aligned to 64 bytes, so the pixels start 4
  // bytes past such a boundary.
  EXPECT_EQ(m.data, reinterpret_cast<uint8_t*>(m.refcount) + 4);
  EXPECT_EQ(*m.refcount, 1);
}

TEST(Mat, ElementSizesAndTypeCodes) {
  struct Case {
    int type;
    int code;
    size_t elemSize;
    int channels;
  };
  // A type code is depth + 8 * (channels - 1): MQV_16UC3 is 2 + 8 * 2 = 18. The last entry is the
  // largest code, 7 + 8 * 15 = 127, with 16 channels of 8 bytes.
  const Case cases[] = {
      {MQV_8UC1, 0, 1, 1},   {MQV_8UC3, 16, 3, 3},  {MQV_16UC1, 2, 2, 1},       {MQV_16UC3, 18, 6, 3},
      {MQV_16SC1, 3, 2, 1},  {MQV_16SC3, 19, 6, 3}, {MQV_32SC1, 4, 4, 1},       {MQV_32FC1, 5, 4, 1},
      {MQV_32FC2, 13, 8, 2}, {MQV_64FC1, 6, 8, 1},  {7 + 8 * 15, 127, 128, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type, c.code);
    EXPECT_EQ(typeElemSize(c.type), c.elemSize) << c.type;
    EXPECT_EQ(typeChannels(c.type), c.channels) << c.type;
  }
}

TEST(Mat, EmptyMatricesAllocateNothing) {
  for (const auto& [rows, cols] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{0, 0}, std::pair{-1, -1}}) {
    Mat m(rows, cols, MQV_8UC1);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.refcount, nullptr);
    // Filling a matrix without data has to be a no-op, not a write through null.
    m.setTo(7);
  }
}

TEST(Mat, CreateKeepsStorageOfEqualElementSize) {
  Mat m(4, 6, MQV_16UC1);
  const uint8_t* data = m.data;
  m.create(4, 6, MQV_16SC1);
  EXPECT_EQ(m.data, data);
  EXPECT_EQ(m.type(), MQV_16SC1);
  EXPECT_TRUE(m.isContinuous());
  // Size takes width first, so Size(6, 4) is the same 4 rows by 6 columns. Two 8-bit channels also
  // make 2 bytes, so the block is kept.
  m.create(Size(6, 4), MQV_8UC2);
  EXPECT_EQ(m.data, data);
  EXPECT_EQ(m.type(), MQV_8UC2);
  m.create(4, 6, MQV_32FC1);
  EXPECT_NE(m.data, nullptr);
  EXPECT_EQ(m.type(), MQV_32FC1);
  EXPECT_EQ(m.step, 24);
}

TEST(Mat, CreateOnAViewWritesThroughOrLetsGo) {
  std::vector<uint16_t> pixels(8 * 10, 0);
  Mat view(8, 10, MQV_16UC1, pixels.data(), 20);
  EXPECT_TRUE(view.isContinuous());
  EXPECT_EQ(view.refcount, nullptr);
  view.create(8, 10, MQV_16SC1);
  EXPECT_EQ(view.data, reinterpret_cast<uint8_t*>(pixels.data()));
  // setTo writes the value into each byte, so a 16-bit sample reads 0x1111, not 0x0011. The write
  // reaches the caller's vector because create kept the view.
  view.setTo(0x11);
  EXPECT_EQ(pixels[79], 0x1111);

  // One row more no longer matches the view, so create moves it to a block of its own and the next
  // fill leaves pixels untouched.
  view.create(9, 10, MQV_16SC1);
  EXPECT_NE(view.refcount, nullptr);
  view.setTo(0x22);
  EXPECT_EQ(pixels[0], 0x1111);
}

TEST(Mat, ViewsOverCallerMemory) {
  std::vector<uint8_t> buffer(4 * 16);
  const Mat padded(4, 10, MQV_8UC1, buffer.data(), 16);
  EXPECT_FALSE(padded.isContinuous());
  EXPECT_EQ(padded.step, 16);
  const Mat packed(4, 10, MQV_8UC1, buffer.data());
  EXPECT_TRUE(packed.isContinuous());
  EXPECT_EQ(packed.step, 10);
  // A single row has no next row to step to, so the given step of 64 is replaced by the packed 10
  // and the view counts as continuous.
  const Mat oneRow(1, 10, MQV_8UC1, buffer.data(), 64);
  EXPECT_TRUE(oneRow.isContinuous());
  EXPECT_EQ(oneRow.step, 10);
}

TEST(Mat, SubMatrixViews) {
  Mat parent(40, 30, MQV_16UC1);
  // Full-width rows follow one another without gaps, so this view stays continuous although it is
  // only part of the parent.
  const Mat rows(parent, Rect(0, 10, 30, 10));
  EXPECT_TRUE(rows.isContinuous());
  EXPECT_TRUE(rows.isSubmatrix());
  EXPECT_EQ(rows.data, parent.data + 10 * parent.step);
  EXPECT_EQ(*parent.refcount, 2);
  {
    const Mat narrow(parent, Rect(3, 2, 20, 5));
    EXPECT_FALSE(narrow.isContinuous());
    // Two rows down, then 3 columns of 2 bytes each, which makes the 6.
    EXPECT_EQ(narrow.data, parent.data + 2 * parent.step + 6);
    const Mat line(parent, Rect(3, 2, 20, 1));
    EXPECT_TRUE(line.isContinuous());
    // The four owners are parent, rows, narrow and line. The last two give up their shares when
    // the scope closes.
    EXPECT_EQ(*parent.refcount, 4);
  }
  // An empty region takes no share of the parent, so the count stays at 2.
  const Mat none(parent, Rect(5, 5, 0, 3));
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(none.refcount, nullptr);
  EXPECT_EQ(*parent.refcount, 2);
  const Mat whole(parent, Rect(0, 0, 30, 40));
  EXPECT_FALSE(whole.isSubmatrix());
}

TEST(Mat, SharingCountsOwners) {
  Mat a(10, 10, MQV_8UC1);
  Mat b;
  b = a;
  EXPECT_EQ(*a.refcount, 2);
  // Self-assignment must neither drop nor add a share.
  b = b;
  EXPECT_EQ(*a.refcount, 2);
  Mat c(a);
  EXPECT_EQ(*a.refcount, 3);
  c.release();
  EXPECT_EQ(c.data, nullptr);
  EXPECT_EQ(*a.refcount, 2);
  // Moving hands over b's share, so the count does not change.
  Mat d(std::move(b));
  EXPECT_EQ(*a.refcount, 2);
  a = Mat(2, 2, MQV_8UC1);  // d is now the block's only owner
  EXPECT_EQ(*d.refcount, 1);
}

TEST(Mat, CopyToPacksTheRows) {
  Mat source(6, 7, MQV_16UC1);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 7; ++x) source.ptr<uint16_t>(y)[x] = static_cast<uint16_t>(100 * y + x);
  }
  const Mat view(source, Rect(2, 1, 4, 3));
  Mat copy;
  view.copyTo(copy);
  ASSERT_EQ(copy.size(), Size(4, 3));
  EXPECT_TRUE(copy.isContinuous());
  EXPECT_EQ(copy.step, 8);
  for (int y = 0; y < 3; ++y) {
    // The view starts at column 2 of row 1, so copy(0, 0) is source(1, 2) = 102.
    for (int x = 0; x < 4; ++x) EXPECT_EQ(copy.ptr<uint16_t>(y)[x], 100 * (y + 1) + x + 2);
  }
  Mat whole;
  source.copyTo(whole);
  EXPECT_EQ(std::memcmp(whole.data, source.data, 6 * 14), 0);
  // Copying a matrix onto itself only has to return; nothing is checked afterwards.
  source.copyTo(source);
}

TEST(Mat, SetToFillsOnlyThePixels) {
  std::vector<uint8_t> buffer(3 * 8, 0);
  Mat view(3, 5, MQV_8UC1, buffer.data(), 8);
  // Only the low byte of 0x1ff is used, which gives 0xff. Columns 5 to 7 are padding between the
  // rows and must stay 0.
  view.setTo(0x1ff);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 8; ++x) EXPECT_EQ(buffer[y * 8 + x], x < 5 ? 0xff : 0) << y << "," << x;
  }
}

TEST(Mat, SixtyFourBitSamplesAtAnyAlignment) {
  Mat m(3, 3, MQV_64FC1);
  // The 4-byte counter in front of the pixels leaves doubles misaligned, so the samples go through
  // store and load instead of a double pointer.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m.data) % 8, 4u);
  for (int i = 0; i < 9; ++i) m.store(i / 3, i % 3, 0.5 * i);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(m.load<double>(i / 3, i % 3), 0.5 * i);
}

TEST(BorderInterpolate, IndexRules) {
  struct Case {
    int p, len;
    Border border;
    int result;
  };
  // kReflect repeats the edge pixel (-1 gives 0), while kReflect101 skips it (-1 gives 1). Far
  // indices fold more than once: with kReflect, -12 becomes 11, then -2, then 1. The result -1
  // means there is no source pixel, as for kConstant or an empty length.
  const Case cases[] = {
      {-1, 5, Border::kReflect, 0},  {-1, 5, Border::kReflect101, 1}, {-1, 5, Border::kWrap, 4},
      {5, 5, Border::kReflect, 4},   {5, 5, Border::kReflect101, 3},  {7, 5, Border::kReplicate, 4},
      {7, 5, Border::kConstant, -1}, {-3, 5, Border::kReplicate, 0},  {-7, 5, Border::kWrap, 3},
      {12, 5, Border::kWrap, 2},     {-12, 5, Border::kReflect, 1},   {13, 5, Border::kReflect101, 3},
      {-2, 1, Border::kReflect, 0},  {3, 1, Border::kReflect101, 0},  {-1, 0, Border::kReflect, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(borderInterpolate(c.p, c.len, c.border), c.result)
        << c.p << " in " << c.len << " border " << static_cast<int>(c.border);
  }
  for (int border = 0; border <= 4; ++border) {
    for (int p = 0; p < 5; ++p) EXPECT_EQ(borderInterpolate(p, 5, border), p);
  }
}

TEST(MatDeathTest, FatalArguments) {
  const Mat parent(10, 10, MQV_8UC1);
  // Columns 5 to 10 are asked for, but the parent ends at column 9.
  EXPECT_DEATH(Mat(parent, Rect(5, 0, 6, 2)), "Assert occurs: roi.inSize\\(m.cols, m.rows\\), at Mat:");
  EXPECT_DEATH(borderInterpolate(-1, 5, 5),
               "Error occurs \\(Bad argument\\) at borderInterpolate:.*: Unknown/unsupported border type");
}

}  // namespace
}  // namespace vorta::mqv
