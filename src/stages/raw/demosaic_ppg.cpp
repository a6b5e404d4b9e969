#include <algorithm>
#include <cstdlib>

#include "image/mqv/parallel.h"
#include "stages/raw/demosaic_frame.h"

namespace vorta::raw_engine {

void demosaic_bilinear(const DemosaicFrame& f) {
  pre_interpolate(f, false);
  border_interpolate(f, 1);
  const int w = f.width;
  const int h = f.height;
  if (w < 3) return;
  // Per cell phase: the weight of each colour's neighbours (2 direct, 1 diagonal) and its Q8
  // reciprocal.
  int multiplier[4][3] = {};
  for (int phase = 0; phase < 4; ++phase) {
    const int row = phase >> 1, col = phase & 1;
    const int own = f.colour(row, col);
    int weight[3] = {};
    for (int y = -1; y <= 1; ++y) {
      for (int x = -1; x <= 1; ++x) {
        const int c = f.colour(row + y + 2, col + x + 2);
        if (c != own) weight[c] += 1 << ((y == 0) + (x == 0));
      }
    }
    for (int c = 0; c < 3; ++c) multiplier[phase][c] = c == own || weight[c] == 0 ? 0 : 256 / weight[c];
  }
  mqv::parallel_for(
      mqv::Range(1, h - 1),
      [&](const mqv::Range& r) {
        for (int y = r.start; y < r.end; ++y) {
          for (int x = 1; x < w - 1; ++x) {
            const int own = f.colour(y, x);
            uint32_t sum[3] = {};
            for (int dy = -1; dy <= 1; ++dy) {
              for (int dx = -1; dx <= 1; ++dx) {
                const int c = f.colour(y + dy, x + dx);
                if (c != own)
                  sum[c] += static_cast<uint32_t>(f.sample(y + dy, x + dx)) << ((dy == 0) + (dx == 0));
              }
            }
            const int* m = multiplier[BayerLayout::phase(y, x)];
            uint16_t* px = f.pixel(y, x);
            for (int c = 0; c < 3; ++c) {
              if (c != own) px[c] = static_cast<uint16_t>((sum[c] * static_cast<uint32_t>(m[c])) >> 8);
            }
          }
        }
      },
      static_cast<double>(int64_t{w} * h / 262144));
}

void demosaic_ppg(const DemosaicFrame& f) {
  pre_interpolate(f, true, f.white);
  border_interpolate(f, 3);
  const int w = f.width;
  const int h = f.height;
  const int32_t white = f.white;
  const double stripes = static_cast<double>(int64_t{w} * h / 131072);
  // Samples of the frame, signed and wide: negatives count as 0 and 15-bit values do not wrap.
  auto s = [&](int r, int c) -> int32_t {
    return std::clamp<int32_t>(static_cast<int16_t>(f.sample(r, c)), 0, white);
  };

  // Green at red and blue pixels, along the direction of the smaller gradient.
  mqv::parallel_for(
      mqv::Range(3, h - 3),
      [&](const mqv::Range& rr) {
        for (int r = rr.start; r < rr.end; ++r) {
          for (int c = 3 + (f.colour(r, 1) & 1); c < w - 3; c += 2) {
            int32_t guess[2], diff[2], lo[2], hi[2];
            for (int d = 0; d < 2; ++d) {
              const int dr = d, dc = 1 - d;
              auto at = [&](int k) { return s(r + k * dr, c + k * dc); };
              const int32_t C = at(0);
              guess[d] = (at(-1) + C + at(1) - ((at(-2) + at(2)) >> 1)) >> 1;
              diff[d] = (std::abs(at(-2) - C) + std::abs(at(2) - C) + std::abs(at(-1) - at(1))) * 3 +
                        (std::abs(at(3) - at(1)) + std::abs(at(-3) - at(-1))) * 2;
              lo[d] = std::min(at(-1), at(1));
              hi[d] = std::max(at(-1), at(1));
            }
            const int d = diff[0] > diff[1] ? 1 : 0;
            f.pixel(r, c)[1] = clip_to(std::clamp(guess[d], lo[d], hi[d]), white);
          }
        }
      },
      stripes);

  // Red and blue at green pixels: first along the row, then along the column.
  mqv::parallel_for(
      mqv::Range(1, h - 1),
      [&](const mqv::Range& rr) {
        for (int r = rr.start; r < rr.end; ++r) {
          for (int c = 1 + (f.colour(r, 0) & 1); c < w - 1; c += 2) {
            const uint16_t* px = f.pixel(r, c);
            int ch = f.colour(r, c + 1);
            for (int d = 0; d < 2; ++d) {
              const uint16_t* a = d == 0 ? f.pixel(r, c - 1) : f.pixel(r - 1, c);
              const uint16_t* b = d == 0 ? f.pixel(r, c + 1) : f.pixel(r + 1, c);
              f.pixel(r, c)[ch] = clip_to((a[ch] + b[ch] + 2 * px[1] - a[1] - b[1]) >> 1, white);
              ch = 2 - ch;
            }
          }
        }
      },
      stripes);

  // Blue at red and red at blue, along the diagonal of the smaller gradient.
  mqv::parallel_for(
      mqv::Range(1, h - 1),
      [&](const mqv::Range& rr) {
        for (int r = rr.start; r < rr.end; ++r) {
          for (int c = 1 + (f.colour(r, 1) & 1); c < w - 1; c += 2) {
            const int ch = 2 - f.colour(r, c);
            uint16_t* px = f.pixel(r, c);
            int32_t diff[2], guess[2];
            for (int d = 0; d < 2; ++d) {
              const int dc = d == 0 ? 1 : -1;
              const uint16_t* a = f.pixel(r - 1, c - dc);
              const uint16_t* b = f.pixel(r + 1, c + dc);
              diff[d] = std::abs(a[ch] - b[ch]) + std::abs(a[1] - px[1]) + std::abs(b[1] - px[1]);
              guess[d] = a[ch] + b[ch] + 2 * px[1] - a[1] - b[1];
            }
            px[ch] = diff[0] != diff[1] ? clip_to(guess[diff[0] > diff[1] ? 1 : 0] >> 1, white)
                                        : clip_to((guess[0] + guess[1]) >> 2, white);
          }
        }
      },
      stripes);
}

}  // namespace vorta::raw_engine
