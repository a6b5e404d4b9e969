/*
 * Resizes one generated image per case twice, with the thread count set to 1 and then to 8, and
 * requires byte-identical outputs, so splitting the work must not change a pixel.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "image/quib/parallel.h"
#include "image/quib/resize.h"

namespace vorta::qb {
namespace {

// Large enough destinations to be cut into stripes: every route gives the same bytes on 1 and 8 threads.
TEST(QuibResizeThreads, SameBytesOnOneAndEightThreads) {
  struct Case {
    int type;
    Size dsize;
    int interpolation;
  };
  const Case cases[] = {
      {makeType(QB_8U, 1), {400, 300}, QB_INTER_AREA},     {makeType(QB_8U, 4), {400, 300}, QB_INTER_AREA},
      {makeType(QB_8U, 3), {333, 301}, QB_INTER_AREA},     {makeType(QB_16U, 1), {560, 420}, QB_INTER_AREA},
      {makeType(QB_32F, 1), {1000, 700}, QB_INTER_LINEAR}, {makeType(QB_8U, 3), {500, 400}, QB_INTER_NEAREST},
      {makeType(QB_8U, 1), {1001, 707}, QB_INTER_LINEAR},  {makeType(QB_8U, 3), {900, 650}, QB_INTER_LINEAR},
  };
  for (const Case& c : cases) {
    Mat src(600, 800, c.type);
    const size_t bytes = static_cast<size_t>(src.rows) * src.step;
    for (size_t i = 0; i < bytes; ++i) src.data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    // Arbitrary bit patterns read as floats could be NaN or huge, so a float source is overwritten
    // with finite values from 0 to 976 * 0.37 = 361.12.
    if (src.depth() == QB_32F) {
      for (int i = 0; i < src.rows * src.cols; ++i)
        src.ptr<float>(0)[i] = static_cast<float>(i % 977) * 0.37f;
    }
    Mat one, eight;
    setNumThreads(1);
    resize(src, one, c.dsize, c.interpolation);
    setNumThreads(8);
    resize(src, eight, c.dsize, c.interpolation);
    // Comes before the checks because a failing ASSERT_EQ leaves the test at once and would skip
    // it.
    setNumThreads(-1);
    ASSERT_EQ(one.size(), eight.size());
    EXPECT_EQ(std::memcmp(one.data, eight.data, static_cast<size_t>(one.rows) * one.step), 0) << c.type;
  }
}

}  // namespace
}  // namespace vorta::qb
