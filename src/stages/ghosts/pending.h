#pragma once
// Stand-ins for records that lower floors are about to provide; removed as they land.
#include <cstdint>
enum _tag_ZEL_BAYER_PATITEMN : int32_t { ZBP_RGGB = 0, ZBP_GRBG = 1, ZBP_GBRG = 2, ZBP_BGGR = 3 };
