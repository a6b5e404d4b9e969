/*
 * Rearranges float weights and images into the four-lane layouts of the Vulkan kernels, and images
 * back again. Each layout is one template over the element type, and the put and get overloads
 * convert to or from halves as values are moved. The public functions near the end only fix the
 * type and, where there is a choice, the cell order. Source weights are read as output channel,
 * input channel, then tap. Nothing here allocates the destination, so the caller must size it for
 * whole groups of four where the layout pads.
 */
#include "ovra/vulkan/layout_transforms.h"

#include <cstdio>
#include <vector>

#include "ovra/format/codes.h"
#include "ovra/vulkan/half.h"
#include "ovra/vulkan/runtime.h"

namespace vorta::ovra::vk {
namespace {

// One implementation for both element types: a float is stored as it is or as a half.
inline void put(float* dst, size_t i, float v) { dst[i] = v; }
inline void put(uint16_t* dst, size_t i, float v) { dst[i] = halfFromFloat(v); }
inline float get(const float* src, size_t i) { return src[i]; }
inline float get(const uint16_t* src, size_t i) { return floatFromHalf(src[i]); }

// The tap is the outermost index, each tap holding a full block of 4 x 4 cells. With ic = oc = 8,
// output 5, input 6 and tap 1 land at 64 + 32 + 16 + 2 * 4 + 1 = 121. Lanes past ic or oc are not
// written and keep what dst held.
template <class T>
void o4i4(T* dst, const float* src, uint32_t kh, uint32_t kw, uint32_t ic, uint32_t oc) {
  const size_t k = size_t{kh} * kw, block = size_t{slices(ic)} * slices(oc) * 16;
  for (uint32_t o = 0; o < oc; ++o)
    for (uint32_t i = 0; i < ic; ++i)
      for (size_t s = 0; s < k; ++s)
        put(dst, s * block + size_t{o / 4} * slices(ic) * 16 + (i / 4) * 16 + (i % 4) * 4 + o % 4,
            src[(size_t{o} * ic + i) * k + s]);
}

// Within a 4 x 4 cell the output channel is fastest, or the input channel.
enum class Cell { kOutputFastest, kInputFastest };

// Here the taps lie inside each pair of output and input slices, 16 values apart. With ic = 8,
// nine taps, output 5, input 6 and tap 1, the cell starts at 288 + 144 + 16 = 448; the value goes
// to lane 9 of it with the output fastest, to lane 6 with the input fastest.
template <class T>
void o4i4k(T* dst, const float* src, uint32_t kh, uint32_t kw, uint32_t ic, uint32_t oc, Cell cell) {
  const size_t k = size_t{kh} * kw;
  for (uint32_t o = 0; o < oc; ++o)
    for (uint32_t i = 0; i < ic; ++i)
      for (size_t s = 0; s < k; ++s) {
        const size_t inCell = cell == Cell::kOutputFastest ? (i % 4) * 4 + o % 4 : (o % 4) * 4 + i % 4;
        put(dst, size_t{o / 4} * slices(ic) * k * 16 + size_t{i / 4} * k * 16 + s * 16 + inCell,
            src[(size_t{o} * ic + i) * k + s]);
      }
}

// Strides count elements, not bytes. On the packed side dstStep leads from slice to slice, on the
// plain side srcStep from channel to channel. With dstRow 16 and dstStep 64, channel 5, row 1,
// column 2 goes to 16 + 8 + 1 + 64 = 89. Lanes past the last channel are left alone.
template <class T>
void pack(T* dst, const float* src, uint32_t x, uint32_t y, uint32_t c, const C4Strides& s) {
  for (uint32_t k = 0; k < c; ++k)
    for (uint32_t r = 0; r < y; ++r)
      for (uint32_t i = 0; i < x; ++i)
        put(dst, static_cast<size_t>(r * s.dstRow + 4 * i + k % 4 + (k / 4) * s.dstStep),
            src[r * s.srcRow + i + k * s.srcStep]);
}

// The inverse of pack, with the roles of the strides swapped: srcStep now spans a slice and
// dstStep a channel. Padding lanes are not read.
template <class T>
void unpack(float* dst, const T* src, uint32_t x, uint32_t y, uint32_t c, const C4Strides& s) {
  for (uint32_t k = 0; k < c; ++k)
    for (uint32_t r = 0; r < y; ++r)
      for (uint32_t i = 0; i < x; ++i)
        dst[k * s.dstStep + r * s.dstRow + i] =
            get(src, static_cast<size_t>((k / 4) * s.srcStep + k % 4 + r * s.srcRow + 4 * i));
}

// U = G g G^T with G = [[1, 0, 0], [1/2, 1/2, 1/2], [1/2, -1/2, 1/2], [0, 0, 1]].
void transform(const float* g, float* u) {
  constexpr float kG[4][3] = {
      {1.0f, 0.0f, 0.0f}, {0.5f, 0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {0.0f, 0.0f, 1.0f}};
  // Two passes: t = G g, then u = t G^T. For a kernel of ones, row 1 of t is 1.5 throughout and
  // u[5] is 3 * 1.5 * 0.5 = 2.25.
  float t[4][3];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j) t[i][j] = kG[i][0] * g[j] + kG[i][1] * g[3 + j] + kG[i][2] * g[6 + j];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) u[4 * i + j] = t[i][0] * kG[j][0] + t[i][1] * kG[j][1] + t[i][2] * kG[j][2];
}

constexpr uint32_t kTaps = 9;

// One plane for each of the 16 transformed positions, with a row per output channel. Only the
// inputs are padded to a multiple of four: ic = 3 and oc = 2 give planes of 2 x 4 = 8 values.
template <class T>
void winogradPlanes(T* dst, const float* src, uint32_t ic, uint32_t oc) {
  if (ic < 1 || oc < 1) return;
  const size_t ica = size_t{slices(ic)} * 4, plane = size_t{oc} * ica;
  for (uint32_t o = 0; o < oc; ++o)
    for (size_t i = 0; i < ica; ++i) {
      // Starts as zeros so that padding inputs are written as zeros without reading src past its
      // last kernel.
      float u[16] = {};
      if (i < ic) transform(src + (size_t{o} * ic + i) * kTaps, u);
      for (size_t p = 0; p < 16; ++p) put(dst, p * plane + o * ica + i, u[p]);
    }
}

template <class T>
void winogradBlocked(T* dst, const float* src, uint32_t ic, uint32_t oc) {
  if (ic < 1 || oc < 1) return;
  std::vector<float> all(size_t{16} * ic * oc);
  // Transforms stay in float until put stores them, so the half form rounds once, at the end.
  for (size_t kernel = 0; kernel < size_t{ic} * oc; ++kernel)
    transform(src + kernel * kTaps, all.data() + kernel * 16);
  for (uint32_t o = 0; o < oc / 4 * 4; ++o)
    for (uint32_t i = 0; i < ic / 4 * 4; ++i)
      for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
          put(dst,
              size_t{o / 4} * slices(ic) * 256 + size_t{i / 4} * 256 + (4 * b + a) * 16 + (i % 4) * 4 + o % 4,
              all[(size_t{o} * ic + i) * 16 + 4 * a + b]);
}

// The modes and kinds the lane packing serves.
bool lanePackServed(int32_t mode, int32_t kind) {
  // Mode and kind only decide whether the call is accepted; the packing itself is the same for
  // each accepted pair.
  return (mode == 0 && (kind == 1 || kind == 2)) || (mode == 1 && kind == 2);
}

// Spreads the values over lane 0 of successive groups of four and leaves the other three lanes as
// they were. The output has no gaps between rows: with inner = 3, the second row starts at
// out[12]. A count below 1 writes nothing and still succeeds.
template <class T>
uint32_t packLane0(const char* tag, int line, const T* in, int32_t outer, int32_t middle, int32_t inner,
                   int32_t outerStride, int32_t mode, int32_t kind, int64_t rowStep, T* out) {
  if (in == nullptr || out == nullptr) {
    std::printf("%s@%d: pfInData: %p, pfOutData: %p\n", tag, line, static_cast<const void*>(in),
                static_cast<void*>(out));
    return kZelNBadArgument;
  }
  if (!lanePackServed(mode, kind)) return kZelNBadArgument;
  size_t m = 0;
  for (int32_t o = 0; o < outer; ++o)
    for (int32_t r = 0; r < middle; ++r) {
      // The 64-bit products keep large strides from overflowing int32.
      const T* row = in + int64_t{o} * outerStride + r * rowStep;
      for (int32_t i = 0; i < inner; ++i) out[4 * m++] = row[i];
    }
  return kZelNOk;
}

}  // namespace

void packWeightsO4I4(float* dst, const float* src, uint32_t kh, uint32_t kw, uint32_t ic, uint32_t oc) {
  o4i4(dst, src, kh, kw, ic, oc);
}
void packWeightsO4I4Half(uint16_t* dst, const float* src, uint32_t kh, uint32_t kw, uint32_t ic,
                         uint32_t oc) {
  o4i4(dst, src, kh, kw, ic, oc);
}
void packWeightsO4I4K(float* dst, const float* src, uint32_t kh, uint32_t kw, uint32_t ic, uint32_t oc) {
  o4i4k(dst, src, kh, kw, ic, oc, Cell::kOutputFastest);
}
// The cell order differs from the float form's, so the two results are not the same layout in
// another type.
void packWeightsO4I4KHalf(uint16_t* dst, const float* src, uint32_t kh, uint32_t kw, uint32_t ic,
                          uint32_t oc) {
  o4i4k(dst, src, kh, kw, ic, oc, Cell::kInputFastest);
}

void packC4(float* dst, const float* src, uint32_t x, uint32_t y, uint32_t c, const C4Strides& s) {
  pack(dst, src, x, y, c, s);
}
void packC4Half(uint16_t* dst, const float* src, uint32_t x, uint32_t y, uint32_t c, const C4Strides& s) {
  pack(dst, src, x, y, c, s);
}
void unpackC4(float* dst, const float* src, uint32_t x, uint32_t y, uint32_t c, const C4Strides& s) {
  unpack(dst, src, x, y, c, s);
}
void unpackC4Half(float* dst, const uint16_t* src, uint32_t x, uint32_t y, uint32_t c, const C4Strides& s) {
  unpack(dst, src, x, y, c, s);
}

// Copies a block of as x bs rows of n floats; the strides are signed and count floats. Returns
// dst, as memcpy does.
float* copyRows(float* dst, const float* src, uint32_t n, uint32_t bs, uint32_t as, int64_t dstB,
                int64_t dstA, int64_t srcB, int64_t srcA) {
  for (uint32_t a = 0; a < as; ++a)
    for (uint32_t b = 0; b < bs; ++b) {
      const float* from = src + a * srcA + b * srcB;
      float* to = dst + a * dstA + b * dstB;
      for (uint32_t i = 0; i < n; ++i) to[i] = from[i];
    }
  return dst;
}

// dst must hold 16 * oc values for each input channel, with ic rounded up to a multiple of four.
void winogradWeights(float* dst, const float* src, uint32_t ic, uint32_t oc) {
  winogradPlanes(dst, src, ic, oc);
}
void winogradWeightsHalf(uint16_t* dst, const float* src, uint32_t ic, uint32_t oc) {
  winogradPlanes(dst, src, ic, oc);
}
void winogradWeightsBlocked(float* dst, const float* src, uint32_t ic, uint32_t oc) {
  winogradBlocked(dst, src, ic, oc);
}
void winogradWeightsBlockedHalf(uint16_t* dst, const float* src, uint32_t ic, uint32_t oc) {
  winogradBlocked(dst, src, ic, oc);
}

uint32_t mf_ZelN_PackLane0_F32(const float* in, int32_t outer, int32_t middle, int32_t inner,
                               int32_t outerStride, int32_t mode, int32_t kind, float* out) {
  // The function name and line are passed from here so that the null message names the public
  // entry.
  return packLane0(__func__, __LINE__, in, outer, middle, inner, outerStride, mode, kind, inner, out);
}

uint32_t mf_ZelN_PackLane0_F16(const uint16_t* in, int32_t outer, int32_t middle, int32_t inner,
                               int32_t outerStride, int32_t mode, int32_t kind, uint16_t* out) {
  // Rows of halves: the inner count plus two, with the bit of value 2 cleared.
  const int64_t rowStep = (int64_t{inner} + 2) & ~int64_t{2};
  // Halves are moved as raw 16-bit values, without conversion.
  return packLane0(__func__, __LINE__, in, outer, middle, inner, outerStride, mode, kind, rowStep, out);
}

}  // namespace vorta::ovra::vk
