/*
 * Demosaics a mosaic whose colours come in 2 x 2 quads, a pattern that repeats every four rows and
 * columns. It copies the samples to their own channels, fills the border with window means,
 * interpolates green at the red and blue quads, then derives red and blue from colour differences
 * against green. The last pass reads the finished greens from raw3, border ones included, so the
 * passes must keep this order.
 */
#include "modules/plev/demosaic_fast.h"

#include <algorithm>
#include <cstdlib>

#include "image/hx/error.h"
#include "modules/plev/bayer_pattern.h"

namespace vorta::plev {
namespace {

// The filters reach 3 samples before a quad's first one and 4 past it, which this margin keeps
// inside the matrix.
constexpr int kBorder = 4;
constexpr int G = 1;

struct Quad {
  const Mat& raw;
  Mat& out;
  uint32_t F;
  // F holds two bits per quad: row 5, column 2 gives index 2 * 0 + 1 = 1, so bits 2 and 3.
  int colour(int r, int c) const { return (F >> (2 * (2 * ((r >> 1) & 1) + ((c >> 1) & 1)))) & 3; }
  int V(int r, int c) const { return raw.ptr<int16_t>(r)[c]; }
  int16_t* px(int r, int c) const { return out.ptr<int16_t>(r) + 3 * c; }
  int X(int r, int c, int k) const { return px(r, c)[k]; }
};

int limit(int v, int a, int b) { return std::clamp(v, std::min(a, b), std::max(a, b)); }

}  // namespace

void demosaic_fast(const Mat& raw, Mat& raw3, int rtype, int lower, int upper) {
  using hx::HX_16SC1, hx::HX_16SC3, hx::HX_16UC1, hx::HX_16UC3;
  // Only types are checked: raw3 must already have raw's rows and columns, since nothing here
  // allocates it.
  HX_Assert(hx::PlevCore, raw.type() == HX_16SC1 || raw.type() == HX_16UC1);
  HX_Assert(hx::PlevCore, raw3.type() == HX_16SC3 || raw3.type() == HX_16UC3);
  // The narrowed limits must still be in order for std::clamp; 40000 would become -25536.
  const int lo = static_cast<int16_t>(lower), hi = static_cast<int16_t>(upper);
  const int rows = raw.rows, cols = raw.cols;
  const Quad q{raw, raw3, patternWord(kPatternColours, (rtype >> 4) & 15)};
  for (int r = 0; r < rows; ++r) {
    std::fill_n(raw3.ptr<int16_t>(r), 3 * cols, int16_t{0});
    for (int c = 0; c < cols; ++c) q.px(r, c)[q.colour(r, c)] = static_cast<int16_t>(q.V(r, c));
  }
  // The border: rounded means of the 5 x 5 window's samples of each colour.
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      if (r >= kBorder && r < rows - kBorder && c >= kBorder && c < cols - kBorder) continue;
      int s[3] = {}, n[3] = {};
      for (int y = std::max(r - 2, 0); y <= std::min(r + 2, rows - 1); ++y) {
        for (int x = std::max(c - 2, 0); x <= std::min(c + 2, cols - 1); ++x) {
          s[q.colour(y, x)] += q.V(y, x);
          ++n[q.colour(y, x)];
        }
      }
      for (int k = 0; k < 3; ++k) {
        // Adding half the count rounds: a sum of 10 over 4 samples gives 3. A colour missing from
        // a tiny mosaic's window keeps the fill's 0.
        if (k != q.colour(r, c) && n[k] > 0) q.px(r, c)[k] = static_cast<int16_t>((s[k] + n[k] / 2) / n[k]);
      }
    }
  }
  if (rows < 9) return;
  // Green at red and blue quads.
  for (int r0 = kBorder; r0 < rows - kBorder; r0 += 2) {
    // If the quad at column 0 is green, the first red or blue one inside the border starts at 6,
    // else at 4; the next is 4 further on.
    for (int c0 = q.colour(r0, 0) == G ? 6 : 4; c0 < cols - kBorder; c0 += 4) {
      int Dh[2], H[2], Dv[2], Av[2];
      for (int i = 0; i < 2; ++i) {
        auto h = [&](int d) { return q.V(r0 + i, c0 + d); };
        // Mean of four greens less the mean of four samples of the quad's colour: greens 98, 100,
        // 104, 106 and samples of 60 give 168 >> 2 = 42.
        Dh[i] = (h(-2) + h(-1) + h(2) + h(3) - h(-3) - h(0) - h(1) - h(4)) >> 2;
        // Differences are taken within one colour, so the offset between colours does not count as
        // a gradient.
        H[i] = std::abs(h(0) - h(1)) + std::abs(h(0) - h(-3)) + std::abs(h(1) - h(4)) +
               std::abs(h(-3) - h(4)) + std::abs(h(-2) - h(-1)) + std::abs(h(2) - h(3)) +
               std::abs(h(-1) - h(2)) + std::abs(h(-2) - h(3));
        auto v = [&](int d) { return q.V(r0 + d, c0 + i); };
        Dv[i] = (v(-2) + v(-1) + v(2) + v(3) - v(-3) - v(0) - v(1) - v(4)) >> 2;
        Av[i] = std::abs(v(0) - v(1)) + std::abs(v(0) - v(-3)) + std::abs(v(1) - v(4)) +
                std::abs(v(-3) - v(4)) + std::abs(v(-2) - v(-1)) + std::abs(v(2) - v(3)) +
                std::abs(v(-1) - v(2)) + std::abs(v(-2) - v(3));
      }
      for (int dr = 0; dr < 2; ++dr) {
        for (int dc = 0; dc < 2; ++dc) {
          const int r = r0 + dr, c = c0 + dc;
          const int gh = limit(q.V(r, c) + Dh[dr], q.V(r, c0 - 1), q.V(r, c0 + 2));
          const int gv = limit(q.V(r, c) + Dv[dc], q.V(r0 - 1, c), q.V(r0 + 2, c));
          // Each pixel weighs its row against its column; a tie goes to the column.
          q.px(r, c)[G] = static_cast<int16_t>(H[dr] < Av[dc] ? gh : gv);
        }
      }
    }
  }
  if (cols < 9) return;
  auto Gv = [&](int r, int c) { return q.X(r, c, G); };
  auto d = [&](int k, int r, int c) { return q.X(r, c, k) - Gv(r, c); };
  auto put = [&](int r, int c, int k, int v) { q.px(r, c)[k] = static_cast<int16_t>(std::clamp(v, lo, hi)); };
  for (int r0 = kBorder; r0 < rows - kBorder; r0 += 2) {
    for (int c0 = kBorder; c0 < cols - kBorder; c0 += 2) {
      const int own = q.colour(r0, c0);
      if (own == G) {
        const int kh = q.colour(r0, c0 - 2), kv = q.colour(r0 - 2, c0);
        for (int dr = 0; dr < 2; ++dr) {
          for (int dc = 0; dc < 2; ++dc) {
            const int r = r0 + dr, c = c0 + dc;
            // The near sample is one column away and the far one two, hence the weights 2 and 1:
            // differences 30 and 0 give 20.
            const int cn = dc == 0 ? c0 - 1 : c0 + 2, cf = dc == 0 ? c0 + 2 : c0 - 1;
            const int rn = dr == 0 ? r0 - 1 : r0 + 2, rf = dr == 0 ? r0 + 2 : r0 - 1;
            put(r, c, kh, Gv(r, c) + (2 * d(kh, r, cn) + d(kh, r, cf)) / 3);
            put(r, c, kv, Gv(r, c) + (2 * d(kv, rn, c) + d(kv, rf, c)) / 3);
          }
        }
        continue;
      }
      const int k = 2 - own;
      const int r1 = r0 - 1, r2 = r0 + 2, c1 = c0 - 1, c2 = c0 + 2;
      const int d11 = d(k, r1, c1), d12 = d(k, r1, c2), d21 = d(k, r2, c1), d22 = d(k, r2, c2);
      const int DX1 = std::abs(q.X(r1, c1, k) - q.X(r2, c2, k)),
                DX2 = std::abs(q.X(r1, c2, k) - q.X(r2, c1, k));
      const int G11 = Gv(r1, c1), G12 = Gv(r1, c2), G21 = Gv(r2, c1), G22 = Gv(r2, c2);
      for (int dr = 0; dr < 2; ++dr) {
        for (int dc = 0; dc < 2; ++dc) {
          const int r = r0 + dr, c = c0 + dc, g = Gv(r, c);
          int A, B, falling, mix, rising;
          if (dr == dc) {
            const int n = dr == 0 ? G11 : G22, f = dr == 0 ? G22 : G11;
            // The near corner counts four times the far one. The weights add up to 2, like the two
            // plain terms of B, so the costs compare: gaps of 10 and 20 give 120 / 5 = 24.
            A = (8 * std::abs(n - g) + 2 * std::abs(f - g)) / 5 + DX1;
            B = std::abs(G12 - g) + std::abs(G21 - g) + DX2;
            falling = dr == 0 ? (4 * d11 + d22) / 5 : (4 * d22 + d11) / 5;
            mix = dr == 0 ? (4 * d11 + 2 * d12 + 2 * d21 + d22) / 9 : (4 * d22 + 2 * d12 + 2 * d21 + d11) / 9;
            rising = (d12 + d21) / 2;
          } else {
            const int n = dr == 0 ? G12 : G21, f = dr == 0 ? G21 : G12;
            A = std::abs(G11 - g) + std::abs(G22 - g) + DX1;
            B = (8 * std::abs(n - g) + 2 * std::abs(f - g)) / 5 + DX2;
            falling = (d11 + d22) / 2;
            mix = dr == 0 ? (4 * d12 + 2 * d11 + 2 * d22 + d21) / 9 : (4 * d21 + 2 * d11 + 2 * d22 + d12) / 9;
            rising = dr == 0 ? (4 * d12 + d21) / 5 : (4 * d21 + d12) / 5;
          }
          // The diagonal with the lower cost wins; equal costs blend all four corners.
          put(r, c, k, g + (A < B ? falling : A > B ? rising : mix));
        }
      }
    }
  }
}

}  // namespace vorta::plev
