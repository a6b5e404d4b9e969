// The quantised Scale's host routine on worked values: rounding, the arithmetic shift of negative
// products, saturation at both ends, the steps of rows and columns, the unwritten tail of a column,
// and the types that write nothing.

#include "ovra/vulkan/scale_rows.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorta::ovra::vk {
namespace {

constexpr uint8_t kUnwritten = 0xAB;

// Two rows of two columns of 10 values (one group of 8 and a tail of 2), the destination's columns 12
// bytes apart and its rows 32.
struct Fixture {
  std::vector<uint8_t> src = std::vector<uint8_t>(2 * 24, 0);
  std::vector<uint8_t> dst = std::vector<uint8_t>(2 * 32, kUnwritten);
  std::vector<uint8_t> byteMultipliers = {130, 100};
  std::vector<int32_t> wordMultipliers = {6, -84};
  std::vector<int32_t> bias = {-50, 3};

  ScaleRowsArgs args(int32_t type) {
    return {src.data(),
            2,
            2,
            10,
            24,
            dst.data(),
            12,
            32,
            type == 49 ? static_cast<const void*>(byteMultipliers.data()) : wordMultipliers.data(),
            3,
            2,
            128,
            bias.data(),
            type};
  }
  uint8_t& in(int r, int j, int k) { return src[r * 24 + j * 10 + k]; }
  uint8_t out(int r, int j, int k) const { return dst[r * 32 + j * 12 + k]; }
};

TEST(VulkanScaleRows, WorkedValuesOfBothMultiplierTypes) {
  // Row 0: m = (130 - 128) x 3 = 6, bias -50; row 1: m = (100 - 128) x 3 = -84, bias 3. Shift 2 adds 2.
  for (const int32_t type : {49, 68}) {
    Fixture f;
    f.in(0, 0, 0) = 200;  // (1200 + 2) >> 2 = 300, - 50 = 250
    f.in(0, 0, 1) = 255;  // (1530 + 2) >> 2 = 383, - 50 = 333: 255
    f.in(0, 1, 7) = 9;    // (54 + 2) >> 2 = 14, - 50: 0
    f.in(0, 1, 3) = 35;   // (210 + 2) >> 2 = 53, - 50 = 3
    f.in(1, 0, 0) = 0;    // (0 + 2) >> 2 = 0, + 3 = 3
    f.in(1, 1, 2) = 1;    // (-84 + 2) >> 2 = -82 >> 2 = -21 (rounded down), + 3: 0
    f.in(0, 0, 8) = 200;  // in the tail
    scaleRowsU8(f.args(type));
    EXPECT_EQ(f.out(0, 0, 0), 250) << type;
    EXPECT_EQ(f.out(0, 0, 1), 255) << type;
    EXPECT_EQ(f.out(0, 1, 7), 0) << type;
    EXPECT_EQ(f.out(0, 1, 3), 3) << type;
    EXPECT_EQ(f.out(1, 0, 0), 3) << type;
    EXPECT_EQ(f.out(1, 1, 2), 0) << type;
    // A zero source gives (2 >> 2) + bias: 0 in row 0, 3 in row 1.
    EXPECT_EQ(f.out(0, 0, 5), 0) << type;
    EXPECT_EQ(f.out(1, 1, 6), 3) << type;
    // The tail of each column and the gaps between the destination's columns are not written.
    for (int r = 0; r < 2; ++r)
      for (int j = 0; j < 2; ++j)
        for (int k = 8; k < 12; ++k) EXPECT_EQ(f.out(r, j, k), kUnwritten) << type << " " << r << j << k;
  }
}

TEST(VulkanScaleRows, OtherTypesAndEmptyRowsWriteNothing) {
  Fixture f;
  scaleRowsU8(f.args(20));
  ScaleRowsArgs none = f.args(49);
  none.rows = 0;
  scaleRowsU8(none);
  ScaleRowsArgs wide = f.args(49);
  wide.shift = 64;
  scaleRowsU8(wide);
  for (const uint8_t v : f.dst) EXPECT_EQ(v, kUnwritten);
}

}  // namespace
}  // namespace vorta::ovra::vk
