/*
 * Stores homographies, matches image histograms and finds the part of a warped image that has
 * usable source pixels. For that rectangle, get_warp_croprect turns a stored record back into a
 * perspective model, and blockHomoCropRect maps only the corners of square blocks, treating
 * positions along a block's edges as linear. A block can only shrink the rectangle, so the order
 * in which blocks are visited does not matter.
 */
#include "stages/raw/homography.h"

#include <algorithm>

#include "image/mqv/error.h"
#include "image/tracking/histogram_match.h"
#include "stages/raw/raw_checks.h"

namespace vorta {
namespace {

// Block-size exponent by the longer side of the source: 20 .. 43 gives 1, each doubling one more.
int block_shift(int longer) {
  // Below 20 pixels a single block of 1024 covers the image. A longer side of 4000 passes the
  // limits 44 to 2816 and gives 8, so about 16 blocks of 256 span it.
  if (longer < 20) return 10;
  int s = 1;
  for (int limit = 44; s < 10 && longer >= limit; limit *= 2) ++s;
  return s;
}

// Rounds towards minus infinity for a positive b, where plain division would round towards zero:
// -7 / 2 gives -4. ceil_div builds on it, so 7 / 2 gives 4 there.
int floor_div(int64_t a, int64_t b) { return static_cast<int>(a >= 0 ? a / b : -((-a + b - 1) / b)); }
int ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

struct Corner {
  int x, y;  // mapped position in 1/16 pixel
};

// First and last usable step along an edge of `steps` pixels from ps to pe (pe > ps).
int first_step(int ps, int pe, int steps) { return ps < 0 ? ceil_div(int64_t{-ps} * steps, pe - ps) : 0; }
// The -1 keeps the limit itself out: from 0 to 128 in 8 steps with limit 64, 511 / 128 gives step
// 3 at position 48, as step 4 would sit on 64. An edge starting at or past the limit gives a
// negative step.
int last_step(int ps, int pe, int steps, int limit, int last_index) {
  return pe >= limit ? floor_div(int64_t{limit - ps} * steps - 1, pe - ps) : last_index;
}

}  // namespace

void InitHomoMatrix(std::vector<double>& homo) {
  RAW_ASSERT(homo.size() >= 9, "pHomoMatrix.size() >= 9", "InitHomoMatrix", kAlignSource);
  std::fill_n(homo.begin(), 9, 0.0);
  homo[0] = homo[4] = homo[8] = 1.0;
}

void CopyHomoMatrix(std::vector<double>& homo, const double* A, const double* T, const double* P) {
  RAW_ASSERT(homo.size() >= 9, "pHomoMatrix.size() >= 9", "CopyHomoMatrix", kAlignSource);
  // P is negated because the model divides by 1 - P0 x - P1 y, while a matrix row is added up.
  const double h[9] = {A[0], A[1], T[0], A[2], A[3], T[1], -P[0], -P[1], 1.0};
  std::copy_n(h, 9, homo.begin());
}

void getHist(uint32_t* histogram, const mqv::Mat& image) {
  RAW_ASSERT(image.depth() == 0 && image.channels() == 1, "src.depth() == 0 && src.channels() == 1",
             "getHist", kAlignSource);
  const auto h = tracking::histogram({image.data, image.cols, image.rows, image.step});
  std::copy(h.begin(), h.end(), histogram);
}

int matchHistogram(mqv::Mat& image, const mqv::Mat& reference) {
  // Both histograms are taken as getHist takes them, with its check.
  RAW_ASSERT(image.depth() == 0 && image.channels() == 1, "src.depth() == 0 && src.channels() == 1",
             "getHist", kAlignSource);
  RAW_ASSERT(reference.depth() == 0 && reference.channels() == 1, "src.depth() == 0 && src.channels() == 1",
             "getHist", kAlignSource);
  tracking::match_histogram(image.data, image.cols, image.rows, image.step,
                            {reference.data, reference.cols, reference.rows, reference.step});
  return 0;
}

void get_warp_croprect(const mqv::Mat& src, mqv::Mat& dst, const std::vector<double>& homography,
                       __tag_rect* out) {
  RAW_ASSERT(homography.size() >= 9, "homo_matrix.size() >= 9", "get_warp_croprect", kAlignSource);
  RAW_ASSERT(src.type() == mqv::MQV_8UC1, "src.type() == ((0) | ((1 - 1) << 3))", "get_warp_croprect",
             kAlignSource);
  // Only the allocation happens here; no pixel of dst is written.
  dst.create(src.rows, src.cols, src.type());
  RAW_ASSERT(dst.type() == mqv::MQV_8UC1, "dst.type() == ((0) | ((1 - 1) << 3))", "get_warp_croprect",
             kAlignSource);
  blockHomoCropRect(src.size(), dst.size(), tracking::PerspectiveModel::from_homography(homography.data()),
                    nullptr, out);
}

int blockHomoCropRect(mqv::Size src, mqv::Size dst, const tracking::PerspectiveModel& m,
                      const __tag_rect* region, __tag_rect* out) {
  const int s = block_shift(std::max(src.width, src.height));
  const int B = 1 << s;
  __tag_rect R{0, 0, dst.width, dst.height};
  // The region only picks which blocks are examined. R still starts as the whole of dst and is not
  // cut to the region.
  const __tag_rect area = region != nullptr ? *region : R;
  const int by0 = area.top >> s, by1 = (area.bottom - 1) >> s;
  const int bx0 = area.left >> s, bx1 = (area.right - 1) >> s;
  // Mapped positions are usable below these limits (in 1/16 pixel).
  const int xmax = 16 * src.width - 16, ymax = 16 * src.height - 16;
  auto map_corner = [&](int cx, int cy) {
    const double w = 1 - m.P[0] * cx - m.P[1] * cy;
    // A denominator that is not positive has no usable projection, so the corner keeps its own
    // place.
    if (!(w > 0)) return Corner{16 * cx, 16 * cy};
    return Corner{static_cast<int>(16 * (m.A[0] * cx + m.A[1] * cy + m.T[0]) / w),
                  static_cast<int>(16 * (m.A[2] * cx + m.A[3] * cy + m.T[1]) / w)};
  };
  for (int by = by0; by <= by1; ++by) {
    for (int bx = bx0; bx <= bx1; ++bx) {
      const Corner c0 = map_corner(bx * B, by * B), c1 = map_corner((bx + 1) * B, by * B);
      const Corner c2 = map_corner(bx * B, (by + 1) * B), c3 = map_corner((bx + 1) * B, (by + 1) * B);
      // Passing this test also guarantees pe > ps for the step functions, which divide by that
      // difference.
      if (c1.x <= c0.x || c3.y <= c1.y || c2.y <= c0.y || c3.x <= c2.x) continue;  // folded
      const int ox = bx * B, oy = by * B;
      const int bw = std::min(B, dst.width - ox);
      const int bh = std::min(B, dst.height - oy);
      // Steps are counted over the full block size B even where dst cuts the block short, because
      // the corners were mapped at full size. The stricter of the two opposite edges decides.
      const int f = std::max(first_step(c0.y, c2.y, B), first_step(c1.y, c3.y, B));
      const int l =
          std::min({last_step(c0.y, c2.y, B, ymax, bh - 1), last_step(c1.y, c3.y, B, ymax, bh - 1), bh - 1});
      const int c = std::max(first_step(c0.x, c1.x, B), first_step(c2.x, c3.x, B));
      int e =
          std::min({last_step(c0.x, c1.x, B, xmax, bw - 1), last_step(c2.x, c3.x, B, xmax, bw - 1), bw - 1}) +
          1;
      // An end that is a multiple of 4 loses one more column here, so 8 becomes 7; 0 becomes -1,
      // which the e < 1 test still catches.
      if ((c1.x >= xmax || c3.x >= xmax) && e % 4 == 0) --e;
      const int fp = std::max(f, 0), cp = std::max(c, 0);
      // A block with no usable row or column on one side moves that edge of R past the entire
      // block.
      if (fp >= bh) R.top = std::max(R.top, oy + bh);
      if (l < 0) R.bottom = std::min(R.bottom, oy);
      if (cp >= bw) R.left = std::max(R.left, ox + bw);
      if (e < 1) {
        R.right = std::min(R.right, ox);
        continue;
      }
      if (fp >= bh || l < 0 || cp >= bw || fp > l || cp >= e) continue;
      // Partly usable blocks trim R to their own range. For a 100 x 100 image shifted by 10 in x,
      // the block at 88 gets e = 1 and right becomes 89: column 88 reads source column 98, and its
      // neighbour 99 is the last.
      if (c >= 1) R.left = std::max(R.left, ox + cp);
      if (f >= 1) R.top = std::max(R.top, oy + fp);
      if (e < bw) R.right = std::min(R.right, ox + e);
      if (l + 1 < bh) R.bottom = std::min(R.bottom, oy + l + 1);
    }
  }
  if (out != nullptr) *out = R;
  // The result is 1 even when the cuts leave an empty rectangle.
  return 1;
}

}  // namespace vorta
