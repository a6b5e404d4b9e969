#include <cmath>
#include <cstdlib>

#include "image/mqv/error.h"
#include "image/mqv/parallel.h"
#include "stages/raw/bayer.h"
#include "stages/raw/demosaic.h"

namespace vorta::raw_engine {

namespace {

// The greens are read as signed 16-bit, here and by the demosaic after it.
constexpr float kTop = 32767.0f;

}  // namespace

void green_equilibrate(mqv::Mat& raw, mqv::Mat& scratch, float thresh, int pat) {
  if (thresh <= 0.001f) return;  // also 0.001 given as a float
  MQV_Assert(pat >= 0 && pat <= 3);
  const BayerLayout layout{pat};
  const int rows = raw.rows;
  const int cols = raw.cols;
  const int half = (cols + 1) / 2;
  MQV_Assert(int64_t{scratch.rows} * scratch.step >= int64_t{rows} * half * 2);
  // A dense plane of the green samples of each row, so that the pass reads the originals only.
  const mqv::Mat greens(rows, half, mqv::MQV_16SC1, scratch.data, half * 2);
  const double stripes = static_cast<double>(int64_t{rows} * cols / 131072);
  mqv::parallel_for(
      mqv::Range(0, rows),
      [&raw, &greens, layout, cols](const mqv::Range& range) {
        for (int r = range.start; r < range.end; ++r) {
          const uint16_t* in = raw.ptr<uint16_t>(r);
          int16_t* out = greens.ptr<int16_t>(r);
          for (int c = layout.is_green(BayerLayout::phase(r, 0)) ? 0 : 1; c < cols; c += 2)
            out[c >> 1] = static_cast<int16_t>(in[c]);
        }
      },
      stripes);
  const float limit = thresh * 8.0f;
  // Rows are read through local pointers: the build lets every 16-bit store alias the headers.
  mqv::parallel_for(
      mqv::Range(4, rows - 4),
      [&raw, &greens, layout, cols, limit, thresh](const mqv::Range& range) {
        for (int rr = range.start; rr < range.end; ++rr) {
          uint16_t* row = raw.ptr<uint16_t>(rr);
          const int16_t* g[7];
          for (int k = 0; k < 7; ++k) g[k] = greens.ptr<int16_t>(rr + k - 3);
          // The green at (rr + dr, cc + dc).
          auto G = [&g](int cc, int dr, int dc) -> int32_t { return g[3 + dr][(cc + dc) >> 1]; };
          const int start = 5 - (layout.is_green(BayerLayout::phase(rr, 0)) ? 1 : 0);
          for (int cc = start; cc < cols - 6; cc += 2) {
            const int32_t o1[4] = {G(cc, -1, -1), G(cc, -1, 1), G(cc, 1, -1), G(cc, 1, 1)};
            const int32_t o2[4] = {G(cc, -2, 0), G(cc, 2, 0), G(cc, 0, -2), G(cc, 0, 2)};
            int32_t c1 = 0, c2 = 0;
            for (int i = 0; i < 4; ++i) {
              for (int j = i + 1; j < 4; ++j) {
                c1 += std::abs(o1[i] - o1[j]);
                c2 += std::abs(o2[i] - o2[j]);
              }
            }
            const int32_t d = std::abs(o1[0] + o1[1] + o1[2] + o1[3] - (o2[0] + o2[1] + o2[2] + o2[3]));
            if (!(limit * static_cast<float>(d) > static_cast<float>(c1 + c2))) continue;
            const int32_t gin = G(cc, 0, 0);
            auto estimate = [&](int dr, int dc) {
              return G(cc, dr, dc) + ((gin - G(cc, 2 * dr, 2 * dc)) >> 1);
            };
            auto weight = [&](int dr, int dc) {
              const int64_t a = G(cc, 3 * dr, 3 * dc) - G(cc, dr, dc);
              const int64_t b = gin - G(cc, 2 * dr, 2 * dc);
              return 1.0f / static_cast<float>(a * a + b * b + 1);
            };
            const float wse = weight(1, 1), wnw = weight(-1, -1), wne = weight(-1, 1), wsw = weight(1, -1);
            const float ginterp =
                (wse * static_cast<float>(estimate(1, 1)) + wnw * static_cast<float>(estimate(-1, -1)) +
                 wne * static_cast<float>(estimate(-1, 1)) + wsw * static_cast<float>(estimate(1, -1))) /
                (wse + wnw + wne + wsw);
            const float fg = static_cast<float>(gin);
            if (ginterp - fg < thresh * (ginterp + fg)) {
              // Near the top of a 15-bit frame the estimates overshoot; a sample past kTop would
              // be read back negative, a black pixel in a clipped highlight.
              const float v = std::round(0.5f * (ginterp + fg));
              row[cc] = static_cast<uint16_t>(v < 0 ? 0 : v > kTop ? kTop : v);
            }
          }
        }
      },
      stripes);
}

}  // namespace vorta::raw_engine
