#include "modules/plev/tone_mapping.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vorta::plev {
namespace {

Mat image(int rows, int cols, int (*value)(int r, int c, int ch)) {
  Mat m(rows, cols, hx::HX_16SC3);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      for (int ch = 0; ch < 3; ++ch) m.ptr<int16_t>(r)[3 * c + ch] = static_cast<int16_t>(value(r, c, ch));
    }
  }
  return m;
}

TEST(PlevToneMapping, BrightensDarkScenesAndNeverDarkens) {
  struct Case {
    const char* name;
    int (*value)(int, int, int);
    bool brighter;
  };
  const Case cases[] = {
      {"black", [](int, int, int) { return 0; }, false},
      {"dark ramp", [](int r, int c, int ch) { return 300 + 4 * c + 2 * r + 100 * ch; }, true},
      {"bright", [](int, int c, int) { return 12000 + 10 * (c % 200); }, false},
  };
  for (const Case& k : cases) {
    hdrp_ctx ctx;
    hdrp_init(&ctx);
    ctx.maxval = 16383;
    ctx.image = image(121, 203, k.value);
    const Mat before = image(121, 203, k.value);
    hdrp_run(&ctx);
    double gain = 0;
    for (int r = 0; r < before.rows; ++r) {
      for (int i = 0; i < 3 * before.cols; ++i) {
        const int in = before.ptr<int16_t>(r)[i], out = ctx.image.ptr<int16_t>(r)[i];
        ASSERT_GE(out, std::min(in, 16383)) << k.name;
        ASSERT_LE(out, 16383) << k.name;
        gain += in > 0 ? double(out) / in : 1;
      }
    }
    gain /= before.rows * 3.0 * before.cols;
    if (k.brighter) {
      EXPECT_GT(gain, 1.5) << k.name;
    } else {
      EXPECT_LT(gain, 1.1) << k.name;
    }
  }
}

}  // namespace
}  // namespace vorta::plev
