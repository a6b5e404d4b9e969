#pragma once

#include <cstdint>
#include <cstring>

#include "ovra/cpu/op_frame.h"
#include "ovra/format/block.h"
#include "ovra/format/caller_pitches.h"
#include "ovra/format/codes.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/tensor.h"

// The caller-buffer layouts that the net's Input and Output layers move between the caller and the
// net's tensors. Pitches count elements of the caller's type (bytes for the image layouts); each is
// rounded up to the caller's quantum e0..e3.

namespace vorta::ovra::cpu {

struct CallerPitches {
  uint64_t x = 1;      ///< NHWC: between pixels
  uint64_t row;        ///< R
  uint64_t plane;      ///< P
  uint64_t volume;     ///< V (5-D)
  uint64_t batch;      ///< B
  uint64_t chromaRow;  ///< Rc (planar chroma)
};

inline uint64_t up(uint64_t x, uint32_t q) { return q <= 1 ? x : (x + q - 1) & ~uint64_t{q - 1}; }

/// The caller's pitches for its layout. Image layouts use w as the luma row length in bytes.
inline CallerPitches callerPitches(const LayerIo& l) {
  const uint32_t* e = l.extents;
  const uint64_t n = l.dims[0], c = l.dims[1], h = l.dims[2], w = l.dims[3], d = l.dims[4];
  (void)n;
  CallerPitches p{};
  const Layout layout = static_cast<Layout>(l.layout);
  if (isTwoPlaneImage(layout)) {
    p.row = up(w, e[0]);
    p.plane = up(p.row * h, e[1]);
    p.chromaRow = up(w / 2, e[0]);
    p.batch = up(2 * p.plane, e[2]);
    return p;
  }
  if (isOnePlaneImage(layout)) {
    p.row = up(w, e[0]);
    p.plane = up(p.row * h, e[1]);
    p.batch = up(p.plane, e[2]);
    return p;
  }
  switch (layout) {
    case Layout::kNhwc: {
      const InterleavedPitches q = interleavedPitches(c, 1, h, w, e);
      p.x = q.pixel, p.row = q.row, p.batch = q.plane;
      break;
    }
    case Layout::kPlanar5D: {
      const PlanarPitches q = planarPitches(c, d, h, w, e);
      p.row = q.row, p.plane = q.plane, p.volume = q.volume, p.batch = q.batch;
      break;
    }
    case Layout::kNdhwc: {
      const InterleavedPitches q = interleavedPitches(c, d, h, w, e);
      p.x = q.pixel, p.row = q.row, p.plane = q.plane, p.batch = q.batch;
      break;
    }
    case Layout::kPlanar:
    default:
      p.row = up(w, e[0]);
      p.plane = up(p.row * h, e[1]);
      p.batch = up(p.plane * c, e[2]);
      break;
  }
  return p;
}

/// Whether the caller's dims lie within the tensor's, which the Input and Output copies place by the
/// tensor's geometry: n, c, h and w, and d in the five-dimensional layouts. In an image layout c counts
/// the image's planes and is not compared.
inline bool dimsWithin(const LayerIo& l, const Tensor& t, bool image) {
  const bool deep = is(l.layout, Layout::kPlanar5D) || is(l.layout, Layout::kNdhwc);
  const uint32_t tensor[5] = {t.n, t.c, t.h, t.w, t.d};
  for (int k = 0; k < (deep ? 5 : 4); ++k) {
    if (l.dims[k] > tensor[k] && !(image && k == 1)) return false;
  }
  return true;
}

/// Bytes from a byte tensor's start that n images of `planes` planes reach: items of the tensor's c
/// planes, each of its h rows at its row pitch.
template <class U = uint64_t>
U imageEnd(uint64_t n, uint64_t planes, const Tensor& t) {
  return n == 0 ? 0 : ((n - 1) * U{t.c} + planes) * t.h * up(t.w, t.extents[3]);
}

struct Dims {
  uint64_t n, c, h, w, d;
};
inline Dims dimsOfLayer(const LayerIo& l) { return {l.dims[0], l.dims[1], l.dims[2], l.dims[3], l.dims[4]}; }

template <class F>
void each4(const Dims& s, F f) {
  for (uint64_t b = 0; b < s.n; ++b)
    for (uint64_t k = 0; k < s.c; ++k)
      for (uint64_t y = 0; y < s.h; ++y)
        for (uint64_t x = 0; x < s.w; ++x) f(b, k, y, x);
}

// Tensor element offsets (in elements) of the layouts that the layers write and read. The bounds below take
// them in 128 bits: a damaged net's dims and quanta may carry them past 64.
using Wide = unsigned __int128;
template <class U = uint64_t>
U floatPlanar(const Tensor& t, U b, U k, U y, U x) {
  const U plane = up(uint64_t{t.h} * t.w, t.extents[1]);
  return (b * t.c + k) * plane + y * t.w + x;
}
template <class U = uint64_t>
U paddedRows(const Tensor& t, U b, U k, U y, U x) {
  return ((b * t.c + k) * t.h + y) * up(t.w, t.extents[3]) + x;
}

inline bool empty(const Dims& s, bool deep = false) {
  return s.n == 0 || s.c == 0 || s.h == 0 || s.w == 0 || (deep && s.d == 0);
}
// The end of a copy, in bytes from the tensor's start: past the last element's offset, elements of
// `size` bytes.
inline Wide endOf(const Dims& s, Wide last, uint64_t size, bool deep = false) {
  return empty(s, deep) ? 0 : (last + 1) * size;
}

// Every copy takes the caller's dims and places them by the tensor's geometry: none may exceed the
// tensor's, and the copy's end must lie inside the `room` that the tensor holds (Input: held when the
// run began). The end is taken only of dims that passed, whose offsets 128 bits hold. `layer` names
// the layer in the log line: "Input" or "Output".
template <class End>
uint32_t fitCheck(const char* layer, const LayerIo& l, const Tensor& t, uint64_t room, End end,
                  bool image = false) {
  if (!dimsWithin(l, t, image)) {
    OVRA_REPORT("[ERROR] %s dims (%u, %u, %u, %u, %u) exceed the tensor's (%u, %u, %u, %u, %u).", layer,
                l.dims[0], l.dims[1], l.dims[2], l.dims[3], l.dims[4], t.n, t.c, t.h, t.w, t.d);
    return kZelNBadArgument;
  }
  if (room == UINT64_MAX || end() > room) {
    OVRA_REPORT("[ERROR] The %s copy passes the end of its tensor of %llu bytes.", layer,
                static_cast<unsigned long long>(room));
    return kZelNBadArgument;
  }
  return kZelNOk;
}

// The planar layouts, float or with padded rows, over the caller's n, c, h and w.
inline uint32_t planarCheck(const char* layer, const LayerIo& l, const Tensor& t, bool floatTensor,
                            uint64_t size, uint64_t room) {
  return fitCheck(layer, l, t, room, [&] {
    const Dims s = dimsOfLayer(l);
    const Wide b = s.n - 1, k = s.c - 1, y = s.h - 1, x = s.w - 1;
    return endOf(s, floatTensor ? floatPlanar(t, b, k, y, x) : paddedRows(t, b, k, y, x), size);
  });
}

/// The chroma rows of a semi-planar (NV21, NV12) frame of h luma rows: one for every two, the last
/// luma row of an odd height with a row of its own. The caller's chroma plane and the tensor's both
/// have room for it.
inline uint64_t semiChromaRows(uint64_t h) { return (h + 1) / 2; }

/// Copies `rows` rows of `bytes` bytes between two pitches (in bytes).
inline void copyRows(uint8_t* dst, uint64_t dstPitch, const uint8_t* src, uint64_t srcPitch, uint64_t bytes,
                     uint64_t rows) {
  for (uint64_t r = 0; r < rows; ++r) std::memcpy(dst + r * dstPitch, src + r * srcPitch, bytes);
}

/// The float-to-byte conversion of the net's edges: 0 for values at or below 0 and NaN, 255 from 255
/// up, otherwise truncated toward zero.
inline uint8_t sat8(float x) {
  if (!(x > 0.0f)) return 0;
  if (x >= 255.0f) return 255;
  return static_cast<uint8_t>(x);
}

}  // namespace vorta::ovra::cpu
