#include "modules/kovi/bgr_bilinear.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "modules/kovi/kovi_status.h"
#include "modules/kovi/resize_rows.h"

namespace vorta {
namespace {

constexpr int kChannels = 3;
constexpr int32_t kMinSource = 2;
// Keeps the last sample short of the last source pixel, so that its right neighbour exists.
constexpr float kEdgeMargin = -0.01f;

struct CornerTap {
  int32_t left, weight;  // weight of left + 1, in 1/256
};

// A single destination pixel along an axis samples position 0; the ratio's divisor is then 0.
class CornerGrid {
 public:
  CornerGrid(int32_t src, int32_t dst)
      : step_(dst > 1 ? (static_cast<float>(src - 1) + kEdgeMargin) / static_cast<float>(dst - 1) : 0.0f),
        lastLeft_(static_cast<float>(src - 2)) {}

  // The margin already keeps the position below the last pair; the limit guards against rounding.
  CornerTap tap(int32_t i) const {
    const float f = step_ * static_cast<float>(i);
    const auto left = static_cast<int32_t>(std::min(f, lastLeft_));
    return {left, static_cast<int32_t>((f - static_cast<float>(left)) * 256.0f)};
  }

 private:
  float step_;
  float lastLeft_;
};

// The column tables of one call; xi + 1 is the right column, so only its offset is kept.
struct Columns {
  uint16_t* xi;
  uint16_t* w1;
  uint16_t* w0;
  uint8_t* offL;
  uint8_t* offR;
};

constexpr int32_t kGroup = 8;

// Fills the tables (any of them may be null) and returns M, the largest right offset of a group.
int32_t columnTables(int32_t srcW, int32_t dstW, const Columns& t) {
  const CornerGrid across(srcW, dstW);
  int32_t groupLeft = 0, largest = 0;
  for (int32_t x = 0; x < dstW; ++x) {
    const CornerTap tap = across.tap(x);
    if (x % kGroup == 0) groupLeft = tap.left;
    const auto offR = static_cast<uint8_t>(tap.left + 1 - groupLeft);
    largest = std::max<int32_t>(largest, offR);
    if (t.xi == nullptr) continue;
    t.xi[x] = static_cast<uint16_t>(tap.left);
    t.w1[x] = static_cast<uint16_t>(tap.weight);
    t.w0[x] = static_cast<uint16_t>(256 - tap.weight);
    t.offL[x] = static_cast<uint8_t>(tap.left - groupLeft);
    t.offR[x] = offR;
  }
  return largest;
}

void scalarOutputs(const uint8_t* srcRow, uint16_t* out, int32_t from, int32_t n, const uint16_t* xi,
                   const uint16_t* w1, const uint16_t* w0) {
  for (int32_t x = from; x < n; ++x) {
    const uint8_t* p = srcRow + kChannels * ptrdiff_t{xi[x]};
    for (int c = 0; c < kChannels; ++c)
      out[kChannels * x + c] =
          static_cast<uint16_t>(uint32_t{w0[x]} * p[c] + uint32_t{w1[x]} * p[kChannels + c]);
  }
}

// A look-up register holds 16 pixels; an offset outside it yields 0. Windows above 16 pixels look up
// the first 16 and, with the offset less 16, the rest, and combine the two.
template <int kWindow>
uint8_t lookUp(const uint8_t* window, uint8_t offset) {
  constexpr int kFirst = kWindow < 16 ? kWindow : 16;
  uint8_t v = offset < kFirst ? window[offset] : 0;
  if constexpr (kWindow > 16) {
    const auto rest = static_cast<uint8_t>(offset - 16);
    v |= rest < kWindow - 16 ? window[16 + rest] : 0;
  }
  return v;
}

template <int kWindow>
void windowRow(const uint8_t* srcRow, uint16_t* out, int32_t n, const uint16_t* xi, const uint16_t* w1,
               const uint16_t* w0, const uint8_t* offL, const uint8_t* offR) {
  // The last full group and the tail go one by one: a window there could pass the row's end.
  const int32_t windowed = std::max(n / kGroup - 1, 0) * kGroup;
  uint8_t planes[kChannels][kWindow];
  for (int32_t g = 0; g < windowed; g += kGroup) {
    const uint8_t* start = srcRow + kChannels * ptrdiff_t{xi[g]};
    for (int p = 0; p < kWindow; ++p)
      for (int c = 0; c < kChannels; ++c) planes[c][p] = start[kChannels * p + c];
    for (int32_t x = g; x < g + kGroup; ++x)
      for (int c = 0; c < kChannels; ++c)
        out[kChannels * x + c] = static_cast<uint16_t>(uint32_t{w0[x]} * lookUp<kWindow>(planes[c], offL[x]) +
                                                       uint32_t{w1[x]} * lookUp<kWindow>(planes[c], offR[x]));
  }
  scalarOutputs(srcRow, out, windowed, n, xi, w1, w0);
}

struct KernelRow {
  int32_t window;  // pixels; chosen when M is below this
  BgrRowKernel kernel;
};

constexpr KernelRow kRowKernels[] = {
    {8, ResizeRowBGRWin8},
    {16, ResizeRowBGRWin16},
    {24, ResizeRowBGRWin24},
    {32, ResizeRowBGRWin32},
};

constexpr KernelRow kGatherRow = {0, ResizeRowBGRGather};

KernelRow kernelFor(int32_t largestOffset) {
  for (const KernelRow& row : kRowKernels)
    if (largestOffset < row.window) return row;
  return kGatherRow;
}

// Bytes from a row's start to the end of the farthest window that a windowed kernel loads on it.
int64_t windowReach(const KernelRow& row, const uint16_t* xi, int32_t n) {
  const int32_t groups = n / kGroup - 1;
  if (row.window == 0 || groups < 1) return 0;
  return int64_t{kChannels} * (xi[(groups - 1) * kGroup] + row.window);
}

}  // namespace

void ResizeRowBGRWin8(const uint8_t* srcRow, uint16_t* out, int32_t n, const uint16_t* xi, const uint16_t* w1,
                      const uint16_t* w0, const uint8_t* offL, const uint8_t* offR) {
  windowRow<8>(srcRow, out, n, xi, w1, w0, offL, offR);
}

void ResizeRowBGRWin16(const uint8_t* srcRow, uint16_t* out, int32_t n, const uint16_t* xi,
                       const uint16_t* w1, const uint16_t* w0, const uint8_t* offL, const uint8_t* offR) {
  windowRow<16>(srcRow, out, n, xi, w1, w0, offL, offR);
}

void ResizeRowBGRWin24(const uint8_t* srcRow, uint16_t* out, int32_t n, const uint16_t* xi,
                       const uint16_t* w1, const uint16_t* w0, const uint8_t* offL, const uint8_t* offR) {
  windowRow<24>(srcRow, out, n, xi, w1, w0, offL, offR);
}

void ResizeRowBGRWin32(const uint8_t* srcRow, uint16_t* out, int32_t n, const uint16_t* xi,
                       const uint16_t* w1, const uint16_t* w0, const uint8_t* offL, const uint8_t* offR) {
  windowRow<32>(srcRow, out, n, xi, w1, w0, offL, offR);
}

void ResizeRowBGRGather(const uint8_t* srcRow, uint16_t* out, int32_t n, const uint16_t* xi,
                        const uint16_t* w1, const uint16_t* w0, const uint8_t*, const uint8_t*) {
  scalarOutputs(srcRow, out, 0, n, xi, w1, w0);
}

BgrRowKernel ResizeBGRBilinearRowKernel(int32_t srcW, int32_t dstW) {
  if (dstW <= 0 || srcW < kMinSource || srcW > kKoviMaxSide) return nullptr;
  return kernelFor(columnTables(srcW, dstW, {})).kernel;
}

Status ResizeBGRBilinear(uint8_t* work, int32_t workSize, const uint8_t* src, int32_t srcW, int32_t srcH,
                         int32_t srcPitch, uint8_t* dst, int32_t dstW, int32_t dstH, int32_t dstPitch) {
  if (work == nullptr || src == nullptr || dst == nullptr) return kKoviNullPointer;
  if (int64_t{workSize} < int64_t{kBgrBilinearWork} * dstW) return kKoviBadSize;
  if (dstW <= 0 || dstH <= 0) return kKoviOk;
  if (srcW < kMinSource || srcH < kMinSource || srcW > kKoviMaxSide) return kKoviBadSize;

  WorkCarver carver(work, workSize);
  uint16_t* top = carver.take<uint16_t>(int64_t{kChannels} * dstW);
  uint16_t* bottom = carver.take<uint16_t>(int64_t{kChannels} * dstW);
  Columns columns;
  columns.xi = carver.take<uint16_t>(dstW);
  columns.w1 = carver.take<uint16_t>(dstW);
  columns.w0 = carver.take<uint16_t>(dstW);
  columns.offL = carver.take<uint8_t>(dstW);
  columns.offR = carver.take<uint8_t>(dstW);
  if (!carver.ok()) return kKoviBadSize;
  // Chosen once. The last source row goes through the gather kernel so that no window passes the
  // end of the source; so does any row whose windows would (a source narrower than a window).
  const KernelRow chosen = kernelFor(columnTables(srcW, dstW, columns));
  const int64_t reach = windowReach(chosen, columns.xi, dstW);
  const int64_t sourceEnd = int64_t{srcH - 1} * srcPitch + int64_t{kChannels} * srcW;
  const auto interpolate = [&](int32_t row, uint16_t* out) {
    const bool fits = row < srcH - 1 && int64_t{row} * srcPitch + reach <= sourceEnd;
    const BgrRowKernel k = fits ? chosen.kernel : ResizeRowBGRGather;
    k(src + ptrdiff_t{row} * srcPitch, out, dstW, columns.xi, columns.w1, columns.w0, columns.offL,
      columns.offR);
  };

  const CornerGrid down(srcH, dstH);
  int32_t topRow = kNoRow, bottomRow = kNoRow;
  const int32_t values = kChannels * dstW;
  for (int32_t y = 0; y < dstH; ++y) {
    const CornerTap t = down.tap(y);
    if (t.left != topRow || t.left + 1 != bottomRow) {
      if (t.left == bottomRow) {
        std::swap(top, bottom);
      } else {
        interpolate(t.left, top);
      }
      interpolate(t.left + 1, bottom);
      topRow = t.left;
      bottomRow = t.left + 1;
    }
    const auto wy = static_cast<uint32_t>(t.weight);
    uint8_t* out = dst + ptrdiff_t{y} * dstPitch;
    for (int32_t i = 0; i < values; ++i) {
      out[i] = static_cast<uint8_t>((uint32_t{top[i]} * (256 - wy) + uint32_t{bottom[i]} * wy + 32768) >> 16);
    }
  }
  return kKoviOk;
}

}  // namespace vorta
