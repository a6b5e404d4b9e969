#pragma once
// Stand-ins for records that lower floors are about to provide; removed as they land.
#include <cstdint>
struct __tag_rect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};
enum _tag_ZEL_BAYER_PATITEMN : int32_t { ZBP_RGGB = 0, ZBP_GRBG = 1, ZBP_GBRG = 2, ZBP_BGGR = 3 };
