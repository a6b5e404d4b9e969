/*
 * Both public calls reduce their arguments to a source offset and two scales, counted in source
 * pixels per destination pixel, and choose the kernels by depth. resizeImpl then creates dst and
 * picks one route: plain copy, nearest neighbour, whole-block averaging, weighted averaging or
 * bilinear. The routes take their table sizes and loop limits from dst, so it has to have its
 * final size before one of them starts. The offset and weight tables built here are filled on the
 * calling thread and only read by the row stripes.
 */
#include "image/quib/resize.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "image/quib/log.h"
#include "image/quib/parallel.h"
#include "image/quib/resize_area.h"
#include "image/quib/resize_bilinear_8u.h"
#include "image/quib/resize_linear.h"

namespace vorta::qb {
namespace {

constexpr int kMaxAreaChannels = 4;

struct ResizeFuncs {
  LinearRowFunc linear;
  AreaFunc area;
  AreaFastFunc areaFast;
};

constexpr ResizeFuncs kFuncs8u{linearRow_8u, resizeArea_8u, resizeAreaFast_8u};
constexpr ResizeFuncs kFuncs16u{linearRow_16u, resizeArea_16u, resizeAreaFast_16u};
constexpr ResizeFuncs kFuncs16s{linearRow_16s, resizeArea_16s, resizeAreaFast_16s};
constexpr ResizeFuncs kFuncs32f{linearRow_32f, resizeArea_32f, resizeAreaFast_32f};

// Rounds to the nearest whole scale, halves up: 2.5 gives 3, and isInteger(2.5) is then false
// because the two differ by 0.5. A scale that is not positive gives 0.
int integerScale(double scale) { return scale > 0 ? static_cast<int>(std::trunc(scale + 0.5)) : 0; }
bool isInteger(double scale) { return std::fabs(scale - integerScale(scale)) < DBL_EPSILON; }
double roundAway(double v) { return std::round(v); }
int64_t area(Size s) { return int64_t{s.width} * s.height; }

// A table of n entries: on the stack up to Small, larger ones from fastMalloc (which raises error 3
// when it fails), freed on every way out.
template <typename T, size_t Small>
class ResizeTable {
 public:
  // The entries start without values, so a caller must write each one before reading it. Copying
  // is deleted because data_ may point into the object's own stack_.
  explicit ResizeTable(size_t n) : data_(n <= Small ? stack_ : static_cast<T*>(fastMalloc(n * sizeof(T)))) {}
  ~ResizeTable() {
    if (data_ != stack_) fastFree(data_);
  }
  ResizeTable(const ResizeTable&) = delete;
  ResizeTable& operator=(const ResizeTable&) = delete;
  T* data() { return data_; }
  T& operator[](size_t i) { return data_[i]; }

 private:
  T stack_[Small];
  T* data_;
};

// Source index for destination index d: nearest pixel centre, ties up, clamped to the source.
int nearestIndex(double origin, double scale, int d, int limit) {
  // The callers pass scale * 0.5 + offset - 0.5 as the origin, which is the centre of destination
  // pixel 0. Shrinking 4 pixels to 2 gives scale 2 and origin 0.5: d = 0 lands on 0.5 and takes
  // pixel 1, d = 1 lands on 2.5 and takes pixel 3.
  double v = origin + d * scale;
  if (v <= 0) v = 0;
  const int s = v > 0 ? static_cast<int>(std::trunc(v + 0.5)) : 0;
  return std::min(s, limit - 1);
}

// The nearest-neighbour job, shared read-only by every stripe: each destination row of a range copies
// whole pixels from its source row at the column table's offsets.
struct ResizeNN_Invoker {
  const Mat* src;
  Mat* dst;
  double scale_y;
  double fx0, fy0;
  int32_t swidth, sheight;
  int32_t pix_size;
  int32_t dwidth, dheight;
  const int32_t* x_ofs;

  void operator()(int begin, int end) const {
    for (int dy = begin; dy < end; ++dy) {
      const uint8_t* s = src->ptr(nearestIndex(fy0, scale_y, dy, sheight));
      uint8_t* d = dst->ptr(dy);
      for (int dx = 0; dx < dwidth; ++dx)
        std::memcpy(d + static_cast<size_t>(dx) * pix_size, s + x_ofs[dx], static_cast<size_t>(pix_size));
    }
  }
};

void resizeNearest(const Mat& src, Mat& dst, double fx0, double fy0, double scaleX, double scaleY) {
  const int pix = src.elemSize();
  ResizeTable<int32_t, 1032> xofs(static_cast<size_t>(dst.cols));
  // The table holds byte offsets, not pixel indices, so the row loop can add an entry straight to
  // the row pointer. With 3-byte pixels, source column 5 is stored as 15.
  for (int dx = 0; dx < dst.cols; ++dx) xofs[dx] = nearestIndex(fx0, scaleX, dx, src.cols) * pix;
  const ResizeNN_Invoker job{&src,     &dst, scaleY,   fx0,      fy0,        src.cols,
                             src.rows, pix,  dst.cols, dst.rows, xofs.data()};
  forRowStripes(dst.rows, dst.cols, job);
}

void resizeGeneralArea(const Mat& src, Mat& dst, Point2d soffset, double scaleX, double scaleY,
                       const ResizeFuncs& funcs) {
  const int cn = src.channels();
  // The row table's room follows the column table's, in one allocation.
  const size_t xroom = 2 * static_cast<size_t>(std::ceil(dst.cols * scaleX)) + 2;
  // An axis needs one entry for each source pixel it covers and one more for each cell edge that
  // splits a pixel. This route runs only with scales of at least 1, so there are no more cells
  // than pixels and twice the covered length is enough. For 2 cells of 2.5 pixels the room is 2 *
  // 5 + 2 = 12, and 6 entries are used.
  const size_t yroom = 2 * static_cast<size_t>(std::ceil(dst.rows * scaleY)) + 2;
  ResizeTable<DecimateAlpha, 349> tabs(xroom + yroom);
  DecimateAlpha* const xtab = tabs.data();
  DecimateAlpha* const ytab = xtab + xroom;
  const int xlen = computeResizeAreaTab(src.cols, dst.cols, cn, xtab, soffset.x, scaleX);
  const int ylen = computeResizeAreaTab(src.rows, dst.rows, 1, ytab, soffset.y, scaleY);
  const size_t starts = static_cast<size_t>(dst.rows) + 1;
  ResizeTable<int, 349> rowStart(starts);
  size_t count = 0;
  // rowStart[dy] is the first row-table entry of destination row dy and rowStart[dy + 1] its end,
  // which lets a stripe start at any row. Destination rows 0,0,0,1,1,1 in the table give 0, 3, 6.
  // This relies on computeResizeAreaTab writing its entries in increasing destination order.
  rowStart[count++] = 0;
  if (ylen > 0) {
    for (int k = 1; k < ylen && count + 1 < starts; ++k) {
      if (ytab[k].di != ytab[k - 1].di) rowStart[count++] = k;
    }
    rowStart[count++] = ylen;
  }
  QB_AssertAs("cn <= 4", cn <= kMaxAreaChannels, 219);
  // Rows that no table entry reaches (a cell past the source's far edge) still need an end index.
  while (count < starts) rowStart[count++] = ylen;
  funcs.area(src, dst, xtab, xlen, ytab, ylen, rowStart.data());
}

void resizeIntegerArea(const Mat& src, Mat& dst, int ix, int iy, int sx, int sy, const ResizeFuncs& funcs) {
  const Mat region(src, Rect{ix, iy, sx * dst.cols, sy * dst.rows});
  const int cn = src.channels();
  // Offsets are counted in elements, not bytes, because the kernels add them to typed pointers.
  const int step1 = static_cast<int>(region.step / region.elemSize1());
  // One array: the block offsets, then the column offsets.
  const size_t blocks = static_cast<size_t>(sx) * sy;
  ResizeTable<int, 1032> tab(blocks + static_cast<size_t>(dst.cols) * cn);
  int* const blockOfs = tab.data();
  int* const colOfs = blockOfs + blocks;
  // blockOfs leads from a block's first element to the same channel of its other pixels, and
  // colOfs from the start of a source row to each destination element's block. With sx = 2 and 3
  // channels, channel 2 of destination column 1 starts at 1 * 2 * 3 + 2 = 8.
  for (int y = 0; y < sy; ++y) {
    for (int x = 0; x < sx; ++x) blockOfs[y * sx + x] = y * step1 + x * cn;
  }
  for (int dx = 0; dx < dst.cols; ++dx) {
    for (int k = 0; k < cn; ++k) colOfs[dx * cn + k] = dx * sx * cn + k;
  }
  funcs.areaFast(region, dst, blockOfs, colOfs, sx, sy);
}

void resizeImpl(const Mat& src, Mat& dst, Point2d soffset, Size dsize, int interpolation,
                const ResizeFuncs& funcs, double scaleX, double scaleY) {
  QB_AssertAs("ssize.area() > 0 && dsize.area() > 0", area(src.size()) > 0 && area(dsize) > 0, 44);
  QB_AssertAs("ssize.contains(soffset)",
              0 <= soffset.x && soffset.x < src.cols && 0 <= soffset.y && soffset.y < src.rows, 45);
  dst.create(dsize.height, dsize.width, src.type());
  const int cn = src.channels();
  const double rx = roundAway(soffset.x), ry = roundAway(soffset.y);
  const int ix = static_cast<int>(rx), iy = static_cast<int>(ry);
  const bool wholeOffset = std::fabs(soffset.x - rx) < DBL_EPSILON && std::fabs(soffset.y - ry) < DBL_EPSILON;
  const int isx = integerScale(scaleX), isy = integerScale(scaleY);
  // Block averaging needs whole scales and also a whole offset, since a block that starts inside a
  // pixel would need fractional weights.
  const bool areaFast = isInteger(scaleX) && isInteger(scaleY) && wholeOffset && cn <= kMaxAreaChannels;
  // At scale 1 with a whole offset each destination pixel is exactly one source pixel, so the
  // region is copied before the interpolation value is looked at.
  if (areaFast && isx == 1 && isy == 1) {
    const Mat region(src, Rect{ix, iy, dsize.width, dsize.height});
    region.copyTo(dst);
    return;
  }
  bool areaRoute = false;
  if (interpolation == QB_INTER_AREA) {
    // When either axis is enlarged, area mode falls through to the bilinear routes below.
    areaRoute = scaleX >= 1 && scaleY >= 1;
  } else if (interpolation == QB_INTER_LINEAR) {
    // At exactly 2:1 the bilinear sample sits midway between two pixels on each axis (0.5, 2.5,
    // ...), so its four weights are equal and the result is the mean of a 2 x 2 block.
    areaRoute = isx == 2 && isy == 2 && areaFast;
  } else if (interpolation != QB_INTER_NEAREST) {
    QB_Error(4, 147, "Unknown interpolation method");
  }
  const double fx0 = scaleX * 0.5 + soffset.x - 0.5, fy0 = scaleY * 0.5 + soffset.y - 0.5;
  if (interpolation == QB_INTER_NEAREST) {
    resizeNearest(src, dst, fx0, fy0, scaleX, scaleY);
  } else if (areaRoute && areaFast) {
    if (isx == 2 && isy == 2 && src.depth() == QB_8U && cn != 4) {
      const Mat region(src, Rect{ix, iy, 2 * dsize.width, 2 * dsize.height});
      resizeAreaHalf(region, dst);
    } else {
      resizeIntegerArea(src, dst, ix, iy, isx, isy, funcs);
    }
  } else if (areaRoute) {
    resizeGeneralArea(src, dst, soffset, scaleX, scaleY, funcs);
  } else {
    const double fxy0[2] = {fx0, fy0};
    const bool small = dsize.height < 8 || dsize.width < 8 || src.cols < 8;
    // The 8-row block route is entered only with both destination sides and the source width at
    // least 8. Smaller single-channel images take resizeLinear, unless the source has just one row
    // or column, in which case they go to resizeBilinear_8u.
    if (src.depth() != QB_8U || (cn == 1 && small && src.cols >= 2 && src.rows >= 2)) {
      resizeLinear(src, dst, fxy0, funcs.linear, scaleX, scaleY);
    } else if (cn == 1 && !small) {
      resizeBilinear8uC1Route(src, dst, dsize, soffset.x, soffset.y, scaleX, scaleY);
    } else if (cn == 1 || cn == 2 || cn == 3 || cn == 4 || cn == 7) {
      // Multiplying the scales by the destination size gives back the width and height of the
      // source rectangle, the form this function takes.
      resizeBilinear_8u(src, dst, dsize, soffset.x, soffset.y, dsize.width * scaleX, dsize.height * scaleY);
    } else {
      QB_Error(4, 137, "Un-supported number of channels.");
    }
  }
}

void resizeByDepth(const Mat& src, Mat& dst, Point2d soffset, Size dsize, int interpolation, double scaleX,
                   double scaleY) {
  // funcs stays null only on the default branch, so the dereference below relies on QB_Error not
  // returning.
  const ResizeFuncs* funcs = nullptr;
  switch (src.depth()) {
    case QB_8U: funcs = &kFuncs8u; break;
    case QB_16U: funcs = &kFuncs16u; break;
    case QB_16S: funcs = &kFuncs16s; break;
    case QB_32F: funcs = &kFuncs32f; break;
    default: QB_Error(26, 236, "Unsupported depth=%d in resize()", src.depth());
  }
  resizeImpl(src, dst, soffset, dsize, interpolation, *funcs, scaleX, scaleY);
}

}  // namespace

void resize(const Mat& src_, Mat& dst, Size dsize, int interpolation, double fx, double fy) {
  const Size ssize = src_.size();
  QB_AssertAs("ssize.area() > 0", area(ssize) > 0, 265);
  QB_AssertAs("dsize.area() > 0 || (fx > 0 && fy > 0)", area(dsize) > 0 || (fx > 0 && fy > 0), 266);
  // One zero component is enough for both sides to be recomputed from the factors. A width of 5
  // with fx = 0.5 gives 2.5, which rounds to 3.
  if (dsize.width == 0 || dsize.height == 0) {
    const double w = ssize.width * fx, h = ssize.height * fy;
    dsize = {w > 0 ? static_cast<int>(std::trunc(w + 0.5)) : 0,
             h > 0 ? static_cast<int>(std::trunc(h + 0.5)) : 0};
    QB_AssertAs("dsize.area() > 0", area(dsize) > 0, 271);
  }
  // The scale comes from the final whole size, not from fx, so that the destination spans the full
  // source: 5 pixels to 3 uses 5/3 even when fx was 0.5.
  const double scaleX = 1 / (static_cast<double>(dsize.width) / ssize.width);
  const double scaleY = 1 / (static_cast<double>(dsize.height) / ssize.height);
  const Mat src = src_;  // keeps the old pixels when dst is src
  resizeByDepth(src, dst, Point2d{}, dsize, interpolation, scaleX, scaleY);
}

void resize(const Mat& src_, Mat& dst, const Rect2d& srect, Size dsize, int interpolation) {
  QB_AssertAs("srect.area() > 0 && dsize.area() > 0", srect.width * srect.height > 0.0 && area(dsize) > 0,
              293);
  const Mat src = src_;
  // The rectangle's size enters only through the scales and its corner becomes the offset, which
  // resizeImpl requires to lie inside the source. A rectangle 10 wide resized to 4 has scale 2.5.
  resizeByDepth(src, dst, Point2d{srect.x, srect.y}, dsize, interpolation, srect.width / dsize.width,
                srect.height / dsize.height);
}

}  // namespace vorta::qb
