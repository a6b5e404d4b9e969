#pragma once

// The PPG demosaic and the green equilibration written pixel by pixel from their rules, with no row
// pointers, stripes or vectors: the reference that the RAW stage's fast forms must match bit for bit.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "stages/raw/bayer.h"

namespace vorta::testing {

/// A w x h Bayer frame of 16-bit samples, row-major with no padding.
struct NaiveBayer {
  int w = 0, h = 0;
  BayerLayout layout;
  std::vector<uint16_t> samples;
  uint16_t at(int r, int c) const { return samples[static_cast<size_t>(r) * w + c]; }
  int colour(int r, int c) const { return layout.channel_at(r, c); }
};

/// PPG into `bgr` (w x h x 3, B G R), which holds its initial contents where the rule writes nothing.
inline void naive_ppg(const NaiveBayer& f, int32_t white, std::vector<uint16_t>& bgr) {
  const int w = f.w, h = f.h;
  auto px = [&](int r, int c) { return &bgr[(static_cast<size_t>(r) * w + c) * 3]; };
  auto clip = [white](int32_t v) { return static_cast<uint16_t>(std::clamp(v, 0, white)); };
  // Every sample into its own channel: read as signed, negatives 0, at most white.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) px(r, c)[f.colour(r, c)] = clip(static_cast<int16_t>(f.at(r, c)));
  // Three pixels from each edge: each other colour's rounded mean over the 3x3 neighbourhood.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      if (r >= 3 && r < h - 3 && c >= 3 && c < w - 3) continue;
      uint32_t sum[3] = {}, count[3] = {};
      for (int y = std::max(r - 1, 0); y <= std::min(r + 1, h - 1); ++y)
        for (int x = std::max(c - 1, 0); x <= std::min(c + 1, w - 1); ++x) {
          sum[f.colour(y, x)] += px(y, x)[f.colour(y, x)];
          ++count[f.colour(y, x)];
        }
      for (int k = 0; k < 3; ++k)
        if (k != f.colour(r, c) && count[k] != 0)
          px(r, c)[k] = static_cast<uint16_t>((sum[k] + count[k] / 2) / count[k]);
    }
  auto s = [&](int r, int c) { return std::clamp<int32_t>(static_cast<int16_t>(f.at(r, c)), 0, white); };
  const int green = static_cast<int>(BgrChannel::kGreen);
  for (int r = 3; r < h - 3; ++r)
    for (int c = 3; c < w - 3; ++c) {
      if (f.colour(r, c) == green) continue;
      int32_t guess[2], diff[2], lo[2], hi[2];
      for (int d = 0; d < 2; ++d) {
        auto at = [&](int k) { return s(r + k * d, c + k * (1 - d)); };
        const int32_t C = at(0);
        guess[d] = (at(-1) + C + at(1) - ((at(-2) + at(2)) >> 1)) >> 1;
        diff[d] = (std::abs(at(-2) - C) + std::abs(at(2) - C) + std::abs(at(-1) - at(1))) * 3 +
                  (std::abs(at(3) - at(1)) + std::abs(at(-3) - at(-1))) * 2;
        lo[d] = std::min(at(-1), at(1));
        hi[d] = std::max(at(-1), at(1));
      }
      const int d = diff[0] > diff[1] ? 1 : 0;
      px(r, c)[green] = clip(std::clamp(guess[d], lo[d], hi[d]));
    }
  for (int r = 1; r < h - 1; ++r)
    for (int c = 1; c < w - 1; ++c) {
      if (f.colour(r, c) != green) continue;
      int ch = f.colour(r, c + 1);
      for (int d = 0; d < 2; ++d) {
        const uint16_t* a = d == 0 ? px(r, c - 1) : px(r - 1, c);
        const uint16_t* b = d == 0 ? px(r, c + 1) : px(r + 1, c);
        px(r, c)[ch] = clip((a[ch] + b[ch] + 2 * px(r, c)[green] - a[green] - b[green]) >> 1);
        ch = 2 - ch;
      }
    }
  for (int r = 1; r < h - 1; ++r)
    for (int c = 1; c < w - 1; ++c) {
      if (f.colour(r, c) == green) continue;
      const int ch = 2 - f.colour(r, c);
      const int32_t g = px(r, c)[green];
      int32_t diff[2], guess[2];
      for (int d = 0; d < 2; ++d) {
        const int dc = d == 0 ? 1 : -1;
        const uint16_t* a = px(r - 1, c - dc);
        const uint16_t* b = px(r + 1, c + dc);
        diff[d] = std::abs(a[ch] - b[ch]) + std::abs(a[green] - g) + std::abs(b[green] - g);
        guess[d] = a[ch] + b[ch] + 2 * g - a[green] - b[green];
      }
      px(r, c)[ch] =
          diff[0] != diff[1] ? clip(guess[diff[0] > diff[1] ? 1 : 0] >> 1) : clip((guess[0] + guess[1]) >> 2);
    }
}

/// Green equilibration in place: each green from four rows and columns inside the top and left
/// edges, and six from the right and four from the bottom, is moved halfway to its diagonal
/// neighbours' weighted estimate where the local greens say it should.
inline void naive_green_equilibrate(NaiveBayer& f, float thresh) {
  const std::vector<uint16_t> original = f.samples;
  auto G = [&](int r, int c) -> int32_t {
    return static_cast<int16_t>(original[static_cast<size_t>(r) * f.w + c]);
  };
  const float limit = thresh * 8.0f;
  for (int r = 4; r < f.h - 4; ++r)
    for (int c = 4; c < f.w - 6; ++c) {
      if (f.colour(r, c) != static_cast<int>(BgrChannel::kGreen)) continue;
      const int32_t o1[4] = {G(r - 1, c - 1), G(r - 1, c + 1), G(r + 1, c - 1), G(r + 1, c + 1)};
      const int32_t o2[4] = {G(r - 2, c), G(r + 2, c), G(r, c - 2), G(r, c + 2)};
      int32_t c1 = 0, c2 = 0;
      for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
          c1 += std::abs(o1[i] - o1[j]);
          c2 += std::abs(o2[i] - o2[j]);
        }
      const int32_t d = std::abs(o1[0] + o1[1] + o1[2] + o1[3] - (o2[0] + o2[1] + o2[2] + o2[3]));
      if (!(limit * static_cast<float>(d) > static_cast<float>(c1 + c2))) continue;
      const int32_t gin = G(r, c);
      auto estimate = [&](int dr, int dc) {
        return G(r + dr, c + dc) + ((gin - G(r + 2 * dr, c + 2 * dc)) >> 1);
      };
      auto weight = [&](int dr, int dc) {
        const int64_t a = G(r + 3 * dr, c + 3 * dc) - G(r + dr, c + dc);
        const int64_t b = gin - G(r + 2 * dr, c + 2 * dc);
        return 1.0f / static_cast<float>(a * a + b * b + 1);
      };
      const float wse = weight(1, 1), wnw = weight(-1, -1), wne = weight(-1, 1), wsw = weight(1, -1);
      const float ginterp =
          (wse * static_cast<float>(estimate(1, 1)) + wnw * static_cast<float>(estimate(-1, -1)) +
           wne * static_cast<float>(estimate(-1, 1)) + wsw * static_cast<float>(estimate(1, -1))) /
          (wse + wnw + wne + wsw);
      const float fg = static_cast<float>(gin);
      if (ginterp - fg < thresh * (ginterp + fg)) {
        const float v = std::round(0.5f * (ginterp + fg));
        f.samples[static_cast<size_t>(r) * f.w + c] = static_cast<uint16_t>(v < 0          ? 0
                                                                            : v > 32767.0f ? 32767.0f
                                                                                           : v);
      }
    }
}

}  // namespace vorta::testing
