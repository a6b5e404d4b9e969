/*
 * Applies white-balance gains and a bit-depth scale to a Bayer image in place, in Q10 integers.
 * The gains are first resolved into a table of the four 2x2 phases; row pairs then run in parallel
 * against that table, so no pixel consults the pattern again.
 */
#include "stages/raw/white_balance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "image/mqv/error.h"
#include "image/mqv/parallel.h"
#include "stages/raw/bayer.h"
#include "stages/raw/raw_checks.h"

namespace vorta {

int apply_awbgain_scale(mqv::Mat& image, const float* gains, int pattern, float scale, int in_bits,
                        int out_bits, bool inverse) {
  if (!valid_pattern(pattern))
    RAW_ERROR(mqv::kStsBadArg, "apply_awbgain_scale", kRawProcessSource,
              "Unknown u32PixelArrayFormat  %%d\n");
  const BayerLayout layout{pattern};
  int64_t gain[4];
  for (int phase = 0; phase < 4; ++phase) {
    const float g = gains[layout.channel(phase) == 2 ? 0 : layout.channel(phase) == 1 ? 1 : 2];
    // Q10 with the fraction cut off: a gain of 2.0 gives 2048, or 512 for the inverse.
    gain[phase] = static_cast<int64_t>((inverse ? 1.0f / g : g) * 1024.0f);
  }
  const auto s = static_cast<int64_t>(scale * 1024.0f + 0.5f);
  const auto max_in = static_cast<int64_t>(std::pow(2.0f, static_cast<float>(in_bits)) - 1.0f);
  const auto max_out = static_cast<int64_t>(std::pow(2.0f, static_cast<float>(out_bits)) - 1.0f);
  mqv::parallel_for(
      mqv::Range(0, image.rows / 2),
      [&](const mqv::Range& r) {
        for (int j = r.start; j < r.end; ++j) {
          for (int dy = 0; dy < 2; ++dy) {
            uint16_t* row = image.ptr<uint16_t>(2 * j + dy);
            for (int x = 0; x < (image.cols & ~1); ++x) {
              const int64_t g = gain[2 * dy + (x & 1)];
              // First of two clamped steps. Forward from 10 to 14 bits with gain 2.0 and scale 16,
              // 600 becomes 1200, is held at 1023, then scales to 16368.
              const int64_t v =
                  inverse ? std::min((s * row[x]) >> 10, max_out) : std::min((g * row[x]) >> 10, max_in);
              row[x] = static_cast<uint16_t>(std::min(((inverse ? g : s) * v) >> 10, max_out));
            }
          }
        }
      },
      static_cast<double>(int64_t{image.rows} * image.cols / 262144));
  return 0;
}

}  // namespace vorta
