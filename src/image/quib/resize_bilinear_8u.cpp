/*
 * Bilinear resize of 8-bit images in fixed point, by two routes. resizeBilinear_8u precomputes
 * offsets and weights, reduces source rows horizontally into two row buffers and blends those
 * vertically. The single-channel route works in the other order: eight destination rows are
 * blended vertically into a scratch block, then each column pair is blended horizontally. In both,
 * each pass multiplies by weights that add up to 128, so the final shift by 14 removes both
 * factors at once. Stripes share the tables and keep their own work buffers.
 */
#include "image/quib/resize_bilinear_8u.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "image/quib/parallel.h"

namespace vorta::qb {
namespace {

constexpr int kOne = 128;           // weights have 7 fractional bits
constexpr uint32_t kHalf14 = 8192;  // rounding of the 14-bit product sum
constexpr int kBlockRows = 8;

// A weight of 0.3 arrives as 38.4 and becomes 38. The other pixel of the pair gets 128 minus the
// stored weight, so a pair still adds up to exactly 128 after rounding.
int16_t weight7(float v) {
  const double r = std::round(static_cast<double>(v));  // halves away from zero
  return static_cast<int16_t>(std::clamp(r, -32768.0, 32767.0));
}

// alpha and beta are the weights of the left and upper pixel. xofs counts elements, channels
// included, while yofs counts rows. Columns from xmax on have no right neighbour to read.
struct Tables {
  std::vector<int32_t> xofs, yofs;
  std::vector<int16_t> alpha, beta;
  int32_t xmax;
};

Tables buildTables(const Mat& src, Size dsize, double x, double y, double w, double h) {
  const int cn = src.channels();
  Tables t{std::vector<int32_t>(dsize.width), std::vector<int32_t>(dsize.height),
           std::vector<int16_t>(dsize.width), std::vector<int16_t>(dsize.height), dsize.width};
  const double scaleX = w / dsize.width, scaleY = h / dsize.height;
  for (int dx = 0; dx < dsize.width; ++dx) {
    // Enlarging 4 columns to 8 has scale 0.5: column 1 maps to 0.5 * 1.5 - 0.5 = 0.25, so pixel 0
    // gets weight 96 and pixel 1 gets 32. Column 7 maps to 3.25, is clamped to 3, and makes xmax
    // 7.
    double fx = x + static_cast<double>(static_cast<float>(scaleX * (dx + 0.5) - 0.5));
    fx = std::clamp(fx, 0.0, static_cast<double>(src.cols - 1));
    const float f = static_cast<float>(fx);
    const auto sx = static_cast<int>(std::floor(f));
    const float a = sx >= 0 && sx < src.cols - 1 ? (1.0f - (f - static_cast<float>(sx))) * kOne
                                                 : static_cast<float>(kOne);
    t.alpha[dx] = weight7(a);
    t.xofs[dx] = std::min(std::max(sx, 0), src.cols - 1) * cn;
    if (sx >= src.cols - 1 && dx < t.xmax) t.xmax = dx;
  }
  for (int dy = 0; dy < dsize.height; ++dy) {
    double fy = y + static_cast<double>(static_cast<float>(scaleY * (dy + 0.5) - 0.5));
    fy = std::clamp(fy, 0.0, static_cast<double>(src.rows - 1));
    const float f = static_cast<float>(fy);
    const auto sy = static_cast<int>(std::floor(f));
    t.yofs[dy] = sy;
    t.beta[dy] = weight7((1.0f - (f - static_cast<float>(sy))) * kOne);
  }
  return t;
}

void hresize8u(const uint8_t* row, const int16_t* alpha, int dwidth, int xmax, const int32_t* xofs,
               uint16_t* out, int cn) {
  for (int dx = 0; dx < dwidth; ++dx)
    for (int k = 0; k < cn; ++k) {
      const int at = xofs[dx] + k;
      // Beyond xmax the pixel is scaled by 128 alone, because row[at + cn] would lie past the
      // row's end. The largest result, 128 * 255 = 32640, fits 16 bits.
      out[dx * cn + k] = dx < xmax
                             ? static_cast<uint16_t>(alpha[dx] * row[at] + (kOne - alpha[dx]) * row[at + cn])
                             : static_cast<uint16_t>(row[at] * kOne);
    }
}

void vresize8u(uint8_t* dst, int b, int n, const uint16_t* upper, const uint16_t* lower) {
  const auto bu = static_cast<uint32_t>(b), bl = static_cast<uint32_t>(kOne - b);
  // The result needs no clamping: the largest input gives (128 * 32640 + 8192) >> 14 = 255.
  for (int i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>((bu * upper[i] + bl * lower[i] + kHalf14) >> 14);
}

struct Job8u {
  const Mat* src;
  Mat* dst;
  const Tables* t;
  int cn;
};

void rowBody(const Job8u& j, int begin, int end) {
  const int n = j.dst->cols * j.cn;
  std::vector<uint16_t> bufA(n), bufB(n);
  uint16_t* upper = bufA.data();
  uint16_t* lower = bufB.data();
  // With -2, a first source row of 0 is neither prev nor prev + 1, so both buffers get filled.
  // Starting at -1 would take the swap branch and blend from a buffer that was never computed.
  int prev = -2;
  const int lastRow = j.src->rows - 1;
  const auto pass = [&](int row, uint16_t* out) {
    hresize8u(j.src->ptr(row), j.t->alpha.data(), j.dst->cols, j.t->xmax, j.t->xofs.data(), out, j.cn);
  };
  for (int dy = begin; dy < end; ++dy) {
    const int sy = j.t->yofs[dy];
    if (sy != prev) {
      if (sy == prev + 1) {
        // Moving down by one source row, the old lower row becomes the upper one and only one new
        // row is reduced. When enlarging, repeated source rows reuse both buffers unchanged.
        std::swap(upper, lower);
        pass(std::min(sy + 1, lastRow), lower);
      } else {
        pass(sy, upper);
        pass(std::min(sy + 1, lastRow), lower);
      }
    }
    vresize8u(j.dst->ptr(dy), j.t->beta[dy], n, upper, lower);
    prev = sy;
  }
}

}  // namespace

void resizeBilinear_8u(const Mat& src, Mat& dst, Size dsize, double x, double y, double w, double h) {
  // Same size at a whole offset means no blending, so the pixels are copied.
  if (w == dsize.width && h == dsize.height && x == std::floor(x) && y == std::floor(y)) {
    const Mat region(src, Rect{static_cast<int>(x), static_cast<int>(y), dsize.width, dsize.height});
    region.copyTo(dst);
    return;
  }
  dst.create(dsize.height, dsize.width, src.type());
  const Tables t = buildTables(src, dsize, x, y, w, h);
  const Job8u job{&src, &dst, &t, src.channels()};
  // One stripe a thread, at most one a row.
  forStripes(dsize.height, std::min(getNumThreadsForLoop(), dsize.height),
             [&job](int begin, int end) { rowBody(job, begin, end); });
}

void ResizeBilinear8uC1_Invoker(const LinearU8C1BlockParams& p, int32_t blockBegin, int32_t blockEnd) {
  std::vector<uint16_t> scratch(static_cast<size_t>(p.scratchLen), 0);
  // The pointers in xTab refer to the caller's scratch and serve only as positions. They are
  // carried over to this call's own buffer, so that stripes running at the same time never write
  // to shared memory.
  const auto rebase = [&](const uint16_t* q) { return scratch.data() + (q - p.scratchBase); };
  for (int32_t b = blockBegin; b < blockEnd; ++b) {
    for (int r = 0; r < kBlockRows; ++r) {
      const int y = kBlockRows * b + r;
      float sy = p.scaleY * static_cast<float>(y) + p.offsetY;
      // Written as a negated comparison so that a NaN position also becomes 0.
      if (!(sy >= 0)) sy = 0;
      if (sy > static_cast<float>(p.srcRowsLimit - 1)) sy = static_cast<float>(p.srcRowsLimit - 1);
      const auto y0 = static_cast<int>(std::floor(sy));
      const int y1 = y0 + 1;
      const double wd = std::round(static_cast<double>((static_cast<float>(y1) - sy) * kOne));
      const auto w = static_cast<uint16_t>(std::clamp(wd, 0.0, 255.0));
      const uint8_t* upper = p.src + static_cast<int64_t>(std::max(y0, 0)) * p.srcStep;
      // Below the last source row the last row is used again.
      const uint8_t* lower = p.src + static_cast<int64_t>(y1 < p.srcRows ? y1 : p.srcRows - 1) * p.srcStep;
      for (int c = 0; c < p.srcCols; ++c)
        scratch[8 * c + r] = static_cast<uint16_t>(w * upper[c] + (kOne - w) * lower[c]);
    }
    for (int x = 0; x < p.dstCols; ++x) {
      const uint16_t* p0 = rebase(p.xTab[2 * x]);
      const uint16_t* p1 = rebase(p.xTab[2 * x + 1]);
      const uint32_t a = p.alphaTab[x];
      for (int r = 0; r < kBlockRows; ++r) {
        uint8_t* d = p.dst + static_cast<int64_t>(kBlockRows * b + r) * p.dstStep;
        d[x] = static_cast<uint8_t>((a * p0[r] + (kOne - a) * p1[r] + kHalf14) >> 14);
      }
    }
  }
}

// Reads the size, step and data of dst without creating it, so the caller must have done that;
// resizeImpl does.
void resizeBilinear8uC1Route(const Mat& src, Mat& dst, Size dsize, double x, double y, double scaleXIn,
                             double scaleYIn) {
  const int swidth = src.cols, sheight = src.rows;
  const auto scaleX = static_cast<float>(dsize.width * scaleXIn / dst.cols);
  const auto scaleY = static_cast<float>(dsize.height * scaleYIn / dst.rows);
  const auto fx0 = static_cast<float>(x + static_cast<double>(scaleX * 0.5f) - 0.5);
  const auto fy0 = static_cast<float>(static_cast<double>(scaleY * 0.5f) + y - 0.5);
  // Eight values per source column, with the width rounded up to a multiple of 8: 10 columns give
  // 136 / 64 * 64 = 128 values, room for 16 columns.
  const int scratchLen = (swidth * 8 + 56) / 64 * 64;
  std::vector<uint16_t> scratch(static_cast<size_t>(scratchLen), 0);
  const int cols8 = (dsize.width + 7) / 8 * 8;
  std::vector<const uint16_t*> xTab(2 * static_cast<size_t>(cols8), nullptr);
  std::vector<uint8_t> alphaTab(static_cast<size_t>(cols8), 0);
  for (int dx = 0; dx < cols8; ++dx) {
    const float fx = std::clamp(fx0 + scaleX * static_cast<float>(dx), 0.0f, static_cast<float>(swidth - 1));
    // The pair is found from the right-hand pixel, and alphaTab holds the left one's weight. At fx
    // = 2.25 the pair is 2 and 3 with weight 96 for pixel 2. At a whole fx = 2 the pair is 1 and 2
    // with weight 0, so pixel 2 counts in full.
    int x1 = static_cast<int>(std::ceil(fx));
    const int x0 = std::min(std::max(x1 - 1, 0), swidth - 1);
    alphaTab[dx] = static_cast<uint8_t>(static_cast<int>((static_cast<float>(x1) - fx) * kOne + 0.5f));
    x1 = std::min(x1, swidth - 1);
    xTab[2 * dx] = scratch.data() + 8 * x0;
    xTab[2 * dx + 1] = scratch.data() + 8 * x1;
  }
  const LinearU8C1BlockParams p{scratchLen,
                                scaleY,
                                fy0,
                                sheight,
                                swidth,
                                sheight,
                                src.data,
                                static_cast<int64_t>(src.step),
                                swidth / 8 * 8,
                                dst.data,
                                static_cast<int64_t>(dst.step),
                                xTab.data(),
                                alphaTab.data(),
                                dsize.width,
                                dsize.height,
                                dsize.width / 8 * 8,
                                scratch.data()};
  // A height of 20 makes 2 blocks and leaves rows 16 to 19 for the loop at the end.
  const int nblocks = dsize.height / kBlockRows;
  // One stripe a thread, at most one a block.
  forStripes(nblocks, std::min(nblocks, getNumThreadsForLoop()),
             [&p](int begin, int end) { ResizeBilinear8uC1_Invoker(p, begin, end); });
  // The last rows (fewer than 8) run the same formula one at a time: a block whose eight rows all sit
  // at the row's position and all land on that one destination row.
  for (int dy = kBlockRows * nblocks; dy < dsize.height; ++dy) {
    LinearU8C1BlockParams row = p;
    row.dst = dst.data + static_cast<int64_t>(dy) * static_cast<int64_t>(dst.step);
    row.dstStep = 0;
    // Computed with the same float expression as the rows inside a block, and the zero scale then
    // keeps all eight rows at this position.
    row.offsetY = p.scaleY * static_cast<float>(dy) + p.offsetY;
    row.scaleY = 0.0f;
    ResizeBilinear8uC1_Invoker(row, 0, 1);
  }
}

}  // namespace vorta::qb
