// The 1x1 stride-1 float kernel of the cache-blocked convolution: a matrix product over pixel blocks
// whose input columns are packed once into a panel and reused by every block of output channels.

#include <algorithm>
#include <cmath>

#include "hwy/highway.h"
#include "ovra/cpu/kernels/conv_cached.h"

namespace vorta::ovra {
namespace {

// Only the last pixel block of a plane can hold groups narrower than kWide, because blockSizes
// rounds a block to multiples of it.
constexpr int32_t kWide = 24, kMid = 8, kNarrow = 4;
constexpr int32_t kL1Floats = 8192, kL2Floats = 131072;

struct Blocks {
  int32_t pixels, channels;
};

// Divides two float budgets by the row length cin2, then shares the quotients between pixels and
// channels. With cin2 = 64, planeStride = 100 and cout = 32, l1 is 128 and l2 is 2048, so pb = 124
// and cb = 32, which returns 120 pixels and 32 channels. cin2 must not be 0.
Blocks blockSizes(int32_t cin2, int32_t planeStride, int32_t cout) {
  const int32_t p2 = (planeStride + 1) & ~1;
  const int32_t c4 = (cout + 1) & ~3;
  const int32_t l1 = kL1Floats / cin2, l2 = kL2Floats / cin2;
  int32_t pb = 0, cb = 0;
  if (c4 < 2 * p2) {
    pb = std::max(l1, 5) - 4;
    cb = std::min(l2 - pb, c4);
  } else {
    cb = std::max(l1, 25) - 24;
    pb = std::min(l2 - cb, p2);
  }
  // Channels stay a multiple of 4 so that a block starts on a quad of the weight layout. The lower
  // bounds keep the caller's loops advancing when cin2 exceeds a budget and a quotient drops to 0.
  return {std::max(pb / kWide * kWide, kWide), std::max(cb / 4 * 4, 4)};
}

// The panel's pixel groups in order: widths 24, then 8, then one of 4, then the 1 to 3 pixels left.
// Each group takes width x Cin2 floats, so a group's panel offset is its start x Cin2.
struct Group {
  // Counted in pixels from the start of the current pixel block, not of the plane.
  int32_t start, width;
  int64_t offset;
};
// Packing and multiplying must split a block alike, since panel offsets follow from the split. 47
// pixels become 24, 8, 8, 4 and 3.
inline int32_t groupWidth(int32_t rest) {
  return rest >= kWide ? kWide : rest >= kMid ? kMid : rest >= kNarrow ? kNarrow : rest;
}

namespace hn = hwy::HWY_NAMESPACE;
using Tag = hn::CappedTag<float, 8>;
constexpr int kLanes = static_cast<int>(hn::MaxLanes(Tag()));

// Pixels in the vector lanes, four output channels side by side; every sum keeps its ascending chain.
template <int W>
void quadTile(const float* panel, const float* w, int32_t cin2, const float* bias4, float acc[4][W]) {
  // Only widths that fill whole vectors take this path: with 8 lanes these are 24 and 8, while 4,
  // 3, 2 and 1 use the scalar loops below.
  if constexpr (W % kLanes == 0) {
    const Tag d;
    using V = hn::Vec<Tag>;
    constexpr int kV = W / kLanes;
    V sum[4][kV];
    for (int l = 0; l < 4; ++l)
      for (int v = 0; v < kV; ++v) sum[l][v] = hn::Set(d, bias4[l]);
    for (int32_t c = 0; c < cin2; ++c) {
      const float* x = panel + int64_t{c} * W;
      const float* wc = w + 4 * int64_t{c};
      V xs[kV];
      for (int v = 0; v < kV; ++v) xs[v] = hn::LoadU(d, x + v * kLanes);
      for (int l = 0; l < 4; ++l) {
        const V wl = hn::Set(d, wc[l]);
        for (int v = 0; v < kV; ++v) sum[l][v] = hn::MulAdd(wl, xs[v], sum[l][v]);
      }
    }
    for (int l = 0; l < 4; ++l)
      for (int v = 0; v < kV; ++v) hn::StoreU(sum[l][v], d, acc[l] + v * kLanes);
    return;
  }
  for (int l = 0; l < 4; ++l)
    for (int p = 0; p < W; ++p) acc[l][p] = bias4[l];
  for (int32_t c = 0; c < cin2; ++c) {
    const float* x = panel + int64_t{c} * W;
    const float* wc = w + 4 * int64_t{c};
    for (int l = 0; l < 4; ++l)
      for (int p = 0; p < W; ++p) acc[l][p] = std::fma(wc[l], x[p], acc[l][p]);
  }
}

// The loop ends at cin, not cin2: a single row has no weight for the partner of an odd channel,
// whereas quadTile walks the zero row too.
template <int W>
void singleTile(const float* panel, const float* w, int32_t cin, int32_t cin2, float bias, float* acc) {
  (void)cin2;
  for (int p = 0; p < W; ++p) acc[p] = bias;
  for (int32_t c = 0; c < cin; ++c) {
    const float* x = panel + int64_t{c} * W;
    for (int p = 0; p < W; ++p) acc[p] = std::fma(w[c], x[p], acc[p]);
  }
}

// Finishes output channels o0 up to o1 for one pixel group, activation included, so no partial sum
// is ever stored in the output. o0 must be a multiple of 4.
template <int W>
void runGroup(const ConvCacheArgs& a, const Group& g, const float* panel, int32_t cin2, int32_t o0,
              int32_t o1, int64_t pixel) {
  const int32_t cout = a.outChannels, quadEnd = cout / 4 * 4;
  const CachedActivation act{a.actType, a.clampMax, a.preluSlopes};
  const bool useBias = a.bias != nullptr && a.biasFlag != 0;
  const int64_t p = a.outPlaneStride;
  const float* x = panel + g.offset;
  for (int32_t o = o0; o < std::min(o1, quadEnd); o += 4) {
    float bias4[4], acc[4][W];
    for (int l = 0; l < 4; ++l) bias4[l] = useBias ? a.bias[o + l] : 0.0f;
    quadTile<W>(x, a.weights + int64_t{o} * cin2, cin2, bias4, acc);
    for (int l = 0; l < 4; ++l) {
      float* out = a.output + (o + l) * p + pixel;
      const float s = act.slope(o + l);
      applyCachedRow(act, acc[l], out, W, s);
    }
  }
  const int32_t cin = a.inChannels;
  // Single rows start after the quads, which fill quadEnd x cin2 floats. With cout = 6 and cin =
  // 3, channel 5 reads its weights from 4 x 4 + 1 x 3 = 19.
  for (int32_t o = std::max(o0, quadEnd); o < o1; ++o) {
    float acc[W];
    singleTile<W>(x, a.weights + int64_t{quadEnd} * cin2 + int64_t{o - quadEnd} * cin, cin, cin2,
                  useBias ? a.bias[o] : 0.0f, acc);
    float* out = a.output + o * p + pixel;
    const float s = act.slope(o);
    applyCachedRow(act, acc, out, W, s);
  }
}

}  // namespace

// Bounds what blockSizes can ask for: pixels x cin2 stays within kL2Floats unless the minimum of
// 24 pixels applies. 8001 channels give cin2 = 8002, hence 192048 floats or 768192 bytes.
uint64_t cached1x1PanelBytes(int32_t inChannels) {
  const uint64_t cin2 = (static_cast<uint64_t>(inChannels) + 1) & ~uint64_t{1};
  return sizeof(float) * std::max<uint64_t>(kL2Floats, kWide * cin2);
}

void mf_ZelN_Conv_Cached_1x1S1_FLOAT(ConvCacheArgs* a) {
  mf_ZelN_Conv_Cached_PadInput_FLOAT(a);
  // The whole plane stride is computed as one run of pixels, so each input plane must have that
  // many readable floats.
  const int32_t cin = a->inChannels, cin2 = (cin + 1) & ~1, total = a->outPlaneStride;
  // Has to precede blockSizes, which divides by cin2.
  if (total < 1 || cin < 1) return;
  const Blocks b = blockSizes(cin2, total, a->outChannels);
  auto* panel = static_cast<float*>(a->scratch);
  for (int32_t p0 = 0; p0 < total; p0 += b.pixels) {
    const int32_t n = std::min(b.pixels, total - p0);
    // Pack: row c of a group holds channel c over the group's pixels; the odd channel's partner row
    // is zero.
    for (int32_t s = 0; s < n; s += groupWidth(n - s)) {
      const Group g{s, groupWidth(n - s), int64_t{s} * cin2};
      float* dst = panel + g.offset;
      for (int32_t c = 0; c < cin; ++c) {
        const float* src = a->input + int64_t{c} * a->inPlaneStride + p0 + g.start;
        std::copy_n(src, g.width, dst + int64_t{c} * g.width);
      }
      // quadTile multiplies this row as well, and the scratch may still hold values from earlier
      // use.
      if (cin2 != cin) std::fill_n(dst + int64_t{cin} * g.width, g.width, 0.0f);
    }
    for (int32_t o0 = 0; o0 < a->outChannels; o0 += b.channels) {
      const int32_t o1 = std::min(a->outChannels, o0 + b.channels);
      for (int32_t s = 0; s < n; s += groupWidth(n - s)) {
        const Group g{s, groupWidth(n - s), int64_t{s} * cin2};
        const int64_t pixel = int64_t{p0} + g.start;
        // Turns the run-time width into a template argument; groupWidth yields no other values, so
        // the default case is a single pixel.
        switch (g.width) {
          case kWide: runGroup<kWide>(*a, g, panel, cin2, o0, o1, pixel); break;
          case kMid: runGroup<kMid>(*a, g, panel, cin2, o0, o1, pixel); break;
          case kNarrow: runGroup<kNarrow>(*a, g, panel, cin2, o0, o1, pixel); break;
          case 3: runGroup<3>(*a, g, panel, cin2, o0, o1, pixel); break;
          case 2: runGroup<2>(*a, g, panel, cin2, o0, o1, pixel); break;
          default: runGroup<1>(*a, g, panel, cin2, o0, o1, pixel); break;
        }
      }
    }
  }
}

}  // namespace vorta::ovra
