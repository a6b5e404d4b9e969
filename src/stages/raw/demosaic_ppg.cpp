#include <algorithm>
#include <cstdlib>
#include <vector>

#include <hwy/highway.h>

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

namespace {

namespace hn = hwy::HWY_NAMESPACE;

// A sample of the frame, signed and wide: negatives count as 0 and 15-bit values do not wrap.
inline int32_t clamped(const int16_t* row, int c, int32_t white) {
  return std::clamp<int32_t>(row[c], 0, white);
}

// The green that the first pass gives to position c of row[3], with row[k] the frame's row k - 3
// away: the guess along the direction of the smaller gradient, held between that direction's two
// neighbours. The rule for every position, red, blue or green; the pass keeps red and blue.
inline int32_t green_guess(const int16_t* const* row, int c, int32_t white) {
  const int16_t* mid = row[3];
  const int32_t C = clamped(mid, c, white);
  const int32_t w1 = clamped(mid, c - 1, white), e1 = clamped(mid, c + 1, white);
  const int32_t w2 = clamped(mid, c - 2, white), e2 = clamped(mid, c + 2, white);
  const int32_t w3 = clamped(mid, c - 3, white), e3 = clamped(mid, c + 3, white);
  const int32_t n1 = clamped(row[2], c, white), s1 = clamped(row[4], c, white);
  const int32_t n2 = clamped(row[1], c, white), s2 = clamped(row[5], c, white);
  const int32_t n3 = clamped(row[0], c, white), s3 = clamped(row[6], c, white);
  const int32_t guess_h = (w1 + C + e1 - ((w2 + e2) >> 1)) >> 1;
  const int32_t guess_v = (n1 + C + s1 - ((n2 + s2) >> 1)) >> 1;
  const int32_t diff_h = (std::abs(w2 - C) + std::abs(e2 - C) + std::abs(w1 - e1)) * 3 +
                         (std::abs(e3 - e1) + std::abs(w3 - w1)) * 2;
  const int32_t diff_v = (std::abs(n2 - C) + std::abs(s2 - C) + std::abs(n1 - s1)) * 3 +
                         (std::abs(s3 - s1) + std::abs(n3 - n1)) * 2;
  const int32_t g = diff_h > diff_v ? std::clamp(guess_v, std::min(n1, s1), std::max(n1, s1))
                                    : std::clamp(guess_h, std::min(w1, e1), std::max(w1, e1));
  return clip_to(g, white);
}

// green_guess for positions [begin, end) of the row into guess[begin, end), a vector of positions at
// a time; each lane takes the integer rule's operations.
void green_guess_row(const int16_t* const* row, int begin, int end, int32_t white, int32_t* guess) {
  const hn::ScalableTag<int32_t> d;
  const hn::Rebind<int16_t, decltype(d)> d16;
  const int N = static_cast<int>(hn::Lanes(d));
  const auto zero = hn::Zero(d), top = hn::Set(d, white), three = hn::Set(d, 3);
  const auto at = [&](const int16_t* p, int c) {
    return hn::Min(hn::Max(hn::PromoteTo(d, hn::LoadU(d16, p + c)), zero), top);
  };
  const int16_t* mid = row[3];
  int c = begin;
  for (; c + N <= end; c += N) {
    const auto C = at(mid, c);
    const auto w1 = at(mid, c - 1), e1 = at(mid, c + 1);
    const auto w2 = at(mid, c - 2), e2 = at(mid, c + 2);
    const auto w3 = at(mid, c - 3), e3 = at(mid, c + 3);
    const auto n1 = at(row[2], c), s1 = at(row[4], c);
    const auto n2 = at(row[1], c), s2 = at(row[5], c);
    const auto n3 = at(row[0], c), s3 = at(row[6], c);
    const auto guess_h =
        hn::ShiftRight<1>(hn::Sub(hn::Add(hn::Add(w1, C), e1), hn::ShiftRight<1>(hn::Add(w2, e2))));
    const auto guess_v =
        hn::ShiftRight<1>(hn::Sub(hn::Add(hn::Add(n1, C), s1), hn::ShiftRight<1>(hn::Add(n2, s2))));
    const auto diff_h = hn::Add(
        hn::Mul(hn::Add(hn::Add(hn::Abs(hn::Sub(w2, C)), hn::Abs(hn::Sub(e2, C))), hn::Abs(hn::Sub(w1, e1))),
                three),
        hn::ShiftLeft<1>(hn::Add(hn::Abs(hn::Sub(e3, e1)), hn::Abs(hn::Sub(w3, w1)))));
    const auto diff_v = hn::Add(
        hn::Mul(hn::Add(hn::Add(hn::Abs(hn::Sub(n2, C)), hn::Abs(hn::Sub(s2, C))), hn::Abs(hn::Sub(n1, s1))),
                three),
        hn::ShiftLeft<1>(hn::Add(hn::Abs(hn::Sub(s3, s1)), hn::Abs(hn::Sub(n3, n1)))));
    const auto vertical = hn::Min(hn::Max(guess_v, hn::Min(n1, s1)), hn::Max(n1, s1));
    const auto horizontal = hn::Min(hn::Max(guess_h, hn::Min(w1, e1)), hn::Max(w1, e1));
    const auto g = hn::IfThenElse(hn::Gt(diff_h, diff_v), vertical, horizontal);
    hn::StoreU(hn::Min(hn::Max(g, zero), top), d, guess + c);
  }
  for (; c < end; ++c) guess[c] = green_guess(row, c, white);
}

// Runs row(r, up, px, down) on every BGR row but the first and the last, in stripes, with the rows
// above and below it.
template <typename Row>
void for_inner_rows(const mqv::Mat& bgr, int h, double stripes, const Row& row) {
  mqv::parallel_for(
      mqv::Range(1, h - 1),
      [&bgr, &row](const mqv::Range& rr) {
        for (int r = rr.start; r < rr.end; ++r)
          row(r, bgr.ptr<uint16_t>(r - 1), bgr.ptr<uint16_t>(r), bgr.ptr<uint16_t>(r + 1));
      },
      stripes);
}

}  // namespace

// The three passes read their rows through local pointers: the build lets every 16-bit store alias
// the frame's headers, which a per-pixel accessor would read again after each written sample.
void demosaic_ppg(const DemosaicFrame& f) {
  pre_interpolate(f, true, f.white);
  border_interpolate(f, 3);
  const int w = f.width;
  const int h = f.height;
  const int32_t white = f.white;
  const double stripes = static_cast<double>(int64_t{w} * h / 131072);
  const mqv::Mat& raw = f.raw;
  const mqv::Mat& bgr = f.bgr;
  const BayerLayout layout = f.layout;

  // Green at red and blue pixels, along the direction of the smaller gradient.
  mqv::parallel_for(
      mqv::Range(3, h - 3),
      [&raw, &bgr, layout, w, white](const mqv::Range& rr) {
        std::vector<int32_t> guess(static_cast<size_t>(w));
        for (int r = rr.start; r < rr.end; ++r) {
          const int16_t* row[7];
          for (int k = 0; k < 7; ++k) row[k] = raw.ptr<int16_t>(r + k - 3);
          green_guess_row(row, 3, w - 3, white, guess.data());
          uint16_t* out = bgr.ptr<uint16_t>(r);
          for (int c = 3 + (layout.channel_at(r, 1) & 1); c < w - 3; c += 2)
            out[3 * c + 1] = static_cast<uint16_t>(guess[static_cast<size_t>(c)]);
        }
      },
      stripes);

  // Red and blue at green pixels: first along the row, then along the column.
  const auto redBlueAtGreen = [layout, w, white](int r, const uint16_t* up, uint16_t* px,
                                                 const uint16_t* down) {
    const int first = 1 + (layout.channel_at(r, 0) & 1);
    const int across = layout.channel_at(r, first + 1);
    const int along = 2 - across;
    for (int c = first; c < w - 1; c += 2) {
      const int x = 3 * c;
      const int32_t g = px[x + 1];
      const int32_t a =
          (px[x - 3 + across] + px[x + 3 + across] + 2 * g - px[x - 3 + 1] - px[x + 3 + 1]) >> 1;
      const int32_t b = (up[x + along] + down[x + along] + 2 * g - up[x + 1] - down[x + 1]) >> 1;
      px[x + across] = clip_to(a, white);
      px[x + along] = clip_to(b, white);
    }
  };
  for_inner_rows(bgr, h, stripes, redBlueAtGreen);

  // Blue at red and red at blue, along the diagonal of the smaller gradient.
  const auto blueRedAtRedBlue = [layout, w, white](int r, const uint16_t* up, uint16_t* px,
                                                   const uint16_t* down) {
    const int first = 1 + (layout.channel_at(r, 1) & 1);
    const int ch = 2 - layout.channel_at(r, first);
    for (int c = first; c < w - 1; c += 2) {
      const int x = 3 * c;
      const int32_t g = px[x + 1];
      // d = 0 pairs up-left with down-right, d = 1 up-right with down-left.
      const int32_t a0 = up[x - 3 + ch], b0 = down[x + 3 + ch], ga0 = up[x - 3 + 1], gb0 = down[x + 3 + 1];
      const int32_t a1 = up[x + 3 + ch], b1 = down[x - 3 + ch], ga1 = up[x + 3 + 1], gb1 = down[x - 3 + 1];
      const int32_t diff0 = std::abs(a0 - b0) + std::abs(ga0 - g) + std::abs(gb0 - g);
      const int32_t diff1 = std::abs(a1 - b1) + std::abs(ga1 - g) + std::abs(gb1 - g);
      const int32_t guess0 = a0 + b0 + 2 * g - ga0 - gb0;
      const int32_t guess1 = a1 + b1 + 2 * g - ga1 - gb1;
      px[x + ch] = diff0 != diff1 ? clip_to((diff0 > diff1 ? guess1 : guess0) >> 1, white)
                                  : clip_to((guess0 + guess1) >> 2, white);
    }
  };
  for_inner_rows(bgr, h, stripes, blueRedAtRedBlue);
}

}  // namespace vorta::raw_engine
