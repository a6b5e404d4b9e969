#pragma once

// The row machinery behind the Kovi resizers: column tables and row buffers carved from the caller's
// work buffer, a two-row cache of horizontally resampled source rows, and the vertical pass. One
// template serves gray planes and the two planes of 4:2:0 images, 8- and 16-bit, bilinear and nearest.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "modules/kovi/resize_rows.h"

namespace vorta {

template <typename Sample>
struct PlaneIn {
  const uint8_t* data;
  ptrdiff_t pitch;  ///< bytes
  const Sample* row(int32_t y) const { return reinterpret_cast<const Sample*>(data + y * pitch); }
};

template <typename Sample>
struct PlaneOut {
  uint8_t* data;
  ptrdiff_t pitch;  ///< bytes
  Sample* row(int32_t y) const { return reinterpret_cast<Sample*>(data + y * pitch); }
};

/// What one row of a sample type and sampling mode holds between the two passes, and how it blends.
template <typename Sample, bool kBilinear>
struct RowPass;

template <>
struct RowPass<uint8_t, true> {
  using Acc = uint16_t;
  static void horizontal(const uint8_t* row, Acc* out, int32_t n, const uint16_t* x0, const uint16_t* x1,
                         const uint16_t* w) {
    ResizeRowBilinear8(row, out, n, x0, x1, w);
  }
  // Rounded, then saturated; the sum never exceeds 255 << 16, so the saturation never acts.
  static uint8_t vertical(uint32_t a, uint32_t b, uint32_t wy) {
    return static_cast<uint8_t>(std::min<uint32_t>((a * (256 - wy) + b * wy + 32768) >> 16, 255));
  }
};

template <>
struct RowPass<uint16_t, true> {
  using Acc = uint32_t;
  static void horizontal(const uint16_t* row, Acc* out, int32_t n, const uint16_t* x0, const uint16_t* x1,
                         const uint16_t* w) {
    ResizeRowBilinear16(row, out, n, x0, x1, w);
  }
  // Truncated: at most 65535 << 16, which fits 32 bits.
  static uint16_t vertical(uint32_t a, uint32_t b, uint32_t wy) {
    return static_cast<uint16_t>((a * (256 - wy) + b * wy) >> 16);
  }
};

template <typename Sample>
struct RowPass<Sample, false> {
  using Acc = Sample;
  static void horizontal(const Sample* row, Acc* out, int32_t n, const uint16_t* x0, const uint16_t* x1,
                         const uint16_t* w) {
    if constexpr (sizeof(Sample) == 1) {
      ResizeRowNearest8(row, out, n, x0, x1, w);
    } else {
      ResizeRowNearest16(row, out, n, x0, x1, w);
    }
  }
  static Sample vertical(Sample a, Sample b, uint32_t wy) { return wy >= 128 ? b : a; }
};

/// The column tables, the chroma pair table and the two row buffers of one call.
template <typename Sample, bool kBilinear>
struct ResizeScratch {
  using Acc = typename RowPass<Sample, kBilinear>::Acc;
  Acc* a = nullptr;
  Acc* b = nullptr;
  uint16_t* x0 = nullptr;
  uint16_t* x1 = nullptr;
  uint16_t* pairs = nullptr;  ///< first sample of the source chroma pair of each destination pair
  uint16_t* w = nullptr;

  /// False when the buffer cannot hold the pieces; every caller's minimum size holds them.
  bool carve(void* work, int64_t size, int32_t dstW, bool chroma) {
    // Widest pieces first, so that an odd buffer loses at most the one byte of its first piece.
    WorkCarver carver(work, size);
    const auto rows = [&] { a = carver.take<Acc>(dstW), b = carver.take<Acc>(dstW); };
    if constexpr (sizeof(Acc) > 1) rows();
    x0 = carver.take<uint16_t>(dstW);
    x1 = carver.take<uint16_t>(dstW);
    if (chroma) pairs = carver.take<uint16_t>(dstW / 2);
    w = carver.take<uint16_t>(dstW);
    if constexpr (sizeof(Acc) == 1) rows();
    return carver.ok();
  }

  void fillColumns(int32_t srcW, int32_t dstW) {
    const SamplingGrid grid(srcW, dstW);
    for (int32_t x = 0; x < dstW; ++x) {
      const GridTap t = grid.tap(x);
      x0[x] = static_cast<uint16_t>(t.i0);
      x1[x] = static_cast<uint16_t>(t.i1);
      w[x] = static_cast<uint16_t>(t.w);
    }
  }

  // A pair starts on an even sample; the last whole pair of an odd-width row bounds it.
  void fillPairs(int32_t srcW, int32_t dstW) {
    const int32_t lastPair = (srcW / 2 - 1) * 2;
    for (int32_t k = 0; k < dstW / 2; ++k) {
      pairs[k] = static_cast<uint16_t>(std::min<int32_t>(x0[2 * k] & ~1, lastPair));
    }
  }
};

/// Produces destination rows from source rows, keeping the last two resampled source rows.
template <typename Sample, bool kBilinear>
class RowResampler {
  using Pass = RowPass<Sample, kBilinear>;
  using Acc = typename Pass::Acc;

 public:
  RowResampler(const ResizeScratch<Sample, kBilinear>& s, PlaneIn<Sample> src, int32_t srcH, int32_t dstW,
               int32_t dstH)
      : s_(s), a_(s.a), b_(s.b), src_(src), dstW_(dstW), rows_(srcH, dstH) {}

  /// Source row y0 of destination row y.
  int32_t firstSourceRow(int32_t y) const { return rows_.tap(y).i0; }

  void produce(int32_t y, Sample* out) {
    const GridTap t = rows_.tap(y);
    if (t.i0 != y0_ || t.i1 != y1_) {
      if (t.i0 == y1_) {
        std::swap(a_, b_);
      } else {
        Pass::horizontal(src_.row(t.i0), a_, dstW_, s_.x0, s_.x1, s_.w);
      }
      Pass::horizontal(src_.row(t.i1), b_, dstW_, s_.x0, s_.x1, s_.w);
      y0_ = t.i0;
      y1_ = t.i1;
    }
    const auto wy = static_cast<uint32_t>(t.w);
    for (int32_t x = 0; x < dstW_; ++x) out[x] = Pass::vertical(a_[x], b_[x], wy);
  }

 private:
  const ResizeScratch<Sample, kBilinear>& s_;
  Acc* a_;
  Acc* b_;
  PlaneIn<Sample> src_;
  int32_t dstW_;
  SamplingGrid rows_;
  int32_t y0_ = kNoRow;
  int32_t y1_ = kNoRow;
};

struct Extent {
  int32_t width, height;
};

/// Destination rows [rowStart, rowEnd) of one plane.
template <typename Sample, bool kBilinear>
void resizePlaneRows(ResizeScratch<Sample, kBilinear>& s, PlaneIn<Sample> src, Extent srcSize,
                     PlaneOut<Sample> dst, Extent dstSize, int32_t rowStart, int32_t rowEnd) {
  s.fillColumns(srcSize.width, dstSize.width);
  RowResampler<Sample, kBilinear> rows(s, src, srcSize.height, dstSize.width, dstSize.height);
  for (int32_t y = rowStart; y < rowEnd; ++y) rows.produce(y, dst.row(y));
}

struct TwoPlaneIn {
  const uint8_t* luma;
  const uint8_t* chroma;
  ptrdiff_t pitch;  ///< bytes, both planes
};

struct TwoPlaneOut {
  uint8_t* luma;
  uint8_t* chroma;
  ptrdiff_t pitch;
};

/// A 4:2:0 image with interleaved chroma pairs at half height (height / 2 rows). Luma rows go in pairs
/// from rowStart, each pair followed by one chroma row of nearest pairs taken from the source chroma
/// row under the pair's first luma row. The chroma rows stay inside both planes for odd heights: the
/// source row is held to the last one, and a destination row beyond the last is not written.
template <typename Sample, bool kBilinear>
void resizeTwoPlaneRows(ResizeScratch<Sample, kBilinear>& s, TwoPlaneIn src, Extent srcSize, TwoPlaneOut dst,
                        Extent dstSize, int32_t rowStart, int32_t rowEnd) {
  s.fillColumns(srcSize.width, dstSize.width);
  s.fillPairs(srcSize.width, dstSize.width);
  const PlaneIn<Sample> srcLuma{src.luma, src.pitch};
  const PlaneIn<Sample> srcChroma{src.chroma, src.pitch};
  const PlaneOut<Sample> dstLuma{dst.luma, dst.pitch};
  const PlaneOut<Sample> dstChroma{dst.chroma, dst.pitch};
  const int32_t srcChromaRows = srcSize.height / 2;
  const int32_t dstChromaRows = dstSize.height / 2;
  const int32_t pairCount = dstSize.width / 2;
  RowResampler<Sample, kBilinear> rows(s, srcLuma, srcSize.height, dstSize.width, dstSize.height);
  int32_t chromaRow = rowStart >> 1;
  for (int32_t y = rowStart; y < rowEnd; y += 2, ++chromaRow) {
    rows.produce(y, dstLuma.row(y));
    if (y + 1 < dstSize.height) rows.produce(y + 1, dstLuma.row(y + 1));
    if (chromaRow >= dstChromaRows) continue;
    const Sample* in = srcChroma.row(std::min(rows.firstSourceRow(y) >> 1, srcChromaRows - 1));
    Sample* out = dstChroma.row(chromaRow);
    for (int32_t k = 0; k < pairCount; ++k) {
      out[2 * k] = in[s.pairs[k]];
      out[2 * k + 1] = in[s.pairs[k] + 1];
    }
  }
}

}  // namespace vorta
