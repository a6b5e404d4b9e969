// The 8-bit kernels of the cache-blocked convolution. Sums are exact 32-bit integers that wrap, so the
// order of additions is free: one depthwise and one dense loop serve every packed layout, and the
// Winograd kernel, whose weights carry four times the transform, gives the direct kernel's bytes.

#include <algorithm>
#include <cstring>

#include "hwy/highway.h"
#include "ovra/cpu/kernels/conv_cached.h"
#include "ovra/cpu/kernels/dense_pairs.h"
#include "ovra/cpu/kernels/requantise.h"
#include "ovra/cpu/kernels/requantise_vec.h"

namespace vorta::ovra {
namespace {

constexpr int32_t kTile = 64;  // output columns summed at once

// A wrapping 32-bit sum, without signed overflow.
inline int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline uint8_t requant(const ConvCacheArgsU8& a, int32_t acc) {
  return requantiseExact(acc, a.multiplier, static_cast<uint32_t>(a.shift), a.outZeroPoint);
}

inline int32_t biasOf(const ConvCacheArgsU8& a, int32_t o) {
  return a.biasFlag != 0 && a.bias != nullptr ? a.bias[o] : 0;
}
// The stride-2 kernel starts from the bias only when the flag is exactly 1.
inline int32_t biasOfFlagOne(const ConvCacheArgsU8& a, int32_t o) {
  return a.biasFlag == 1 && a.bias != nullptr ? a.bias[o] : 0;
}

// Padded rows of one channel staged in the scratch, `padValue` outside the input.
class ByteRing {
 public:
  explicit ByteRing(const ConvCacheArgsU8& a)
      : a_(a),
        base_(static_cast<uint8_t*>(a.scratch)),
        length_((a.inWidth + a.padLeft + a.padRight + 7) & ~7) {}
  void startChannel(int32_t c) {
    plane_ = a_.input + int64_t{c} * a_.inPlaneStride;
    std::fill_n(held_, kRows, -1);
  }
  const uint8_t* row(int32_t r) {
    const int32_t slot = r % kRows;
    uint8_t* dst = base_ + int64_t{slot} * length_;
    if (held_[slot] != r) {
      std::fill_n(dst, length_, a_.padValue);
      const int32_t y = r - a_.padTop;
      if (y >= 0 && y < a_.inHeight)
        std::memcpy(dst + a_.padLeft, plane_ + int64_t{y} * a_.inRowStride, a_.inWidth);
      held_[slot] = r;
    }
    return dst;
  }

 private:
  static constexpr int32_t kRows = 3;
  const ConvCacheArgsU8& a_;
  uint8_t* base_;
  int32_t length_;
  const uint8_t* plane_ = nullptr;
  int32_t held_[kRows] = {};
};

void depthwise(ConvCacheArgsU8* a, int32_t stride) {
  if (a->padLeft > 2 || a->padTop > 2 || a->padRight > 2 || a->padBottom > 2)
    mf_ZelN_Conv_Cached_PadInput_U8(a);
  ByteRing ring(*a);
  const auto* weights = static_cast<const uint8_t*>(a->weights);
  for (int32_t c = 0; c < a->outChannels; ++c) {
    int16_t w[9];
    for (int t = 0; t < 9; ++t) w[t] = static_cast<int16_t>(weights[9 * int64_t{c} + t] - a->weightZeroPoint);
    const int32_t bias = biasOf(*a, c);
    ring.startChannel(c);
    for (int32_t y = 0; y < a->outHeight; ++y) {
      const uint8_t* rows[3] = {ring.row(stride * y), ring.row(stride * y + 1), ring.row(stride * y + 2)};
      uint8_t* out = a->output + int64_t{c} * a->outPlaneStride + int64_t{y} * a->outRowStride;
      for (int32_t x = 0; x < a->outWidth; ++x) {
        int32_t acc = bias;
        for (int ky = 0; ky < 3; ++ky)
          for (int kx = 0; kx < 3; ++kx) acc = wrapAdd(acc, w[3 * ky + kx] * rows[ky][stride * x + kx]);
        out[x] = requant(*a, acc);
      }
    }
  }
}

// Byte offset of weight (o, c, tap) in a packed layout.
struct Packing {
  int32_t cin, cout, taps;
  int64_t quadEnd;          ///< output channels below this lie in quads
  int64_t lanesPerChannel;  ///< 1x1: input channels of a quad rounded up to even
  int64_t at(int32_t o, int32_t c, int32_t t) const {
    if (o < quadEnd) return (int64_t{o / 4} * lanesPerChannel + c) * 4 * taps + 4 * t + o % 4;
    return quadEnd * lanesPerChannel * taps + (int64_t{o} - quadEnd) * cin * taps + int64_t{c} * taps + t;
  }
};

constexpr int32_t kGroup = 4;  // output channels that share each input load

namespace hn = hwy::HWY_NAMESPACE;
using D32 = hn::ScalableTag<int32_t>;
using D16 = hn::Repartition<int16_t, D32>;
using D8 = hn::Rebind<uint8_t, D16>;

// Stride 1 through the paired vector loop, when the layer's weight pairs fit its table.
template <int32_t K>
bool densePairs(const ConvCacheArgsU8& a, const Packing& p) {
  if (!pairs::fits(a.inChannels, K * K)) return false;
  const auto* weights = static_cast<const uint8_t*>(a.weights);
  const pairs::Planes planes{a.input,    a.inPlaneStride, a.inRowStride,    a.inChannels,   a.outHeight,
                             a.outWidth, a.output,        a.outPlaneStride, a.outRowStride, a.outZeroPoint};
  const RequantVec requant(a.multiplier, static_cast<uint32_t>(a.shift), a.outZeroPoint);
  for (int32_t o0 = 0; o0 < a.outChannels; o0 += pairs::kGroup) {
    const int32_t lanes = std::min(pairs::kGroup, a.outChannels - o0);
    pairs::Lane lane[pairs::kGroup] = {};
    for (int32_t l = 0; l < lanes; ++l) lane[l] = {requant, static_cast<uint32_t>(biasOf(a, o0 + l))};
    pairs::group<K, K, 1>(planes, o0, lanes, lane, [&](int32_t o, int32_t c, int32_t t) {
      return static_cast<uint16_t>(weights[p.at(o, c, t)] - a.weightZeroPoint);
    });
  }
  return true;
}

// Sums in unsigned words wrap as the processor's do; four output channels share each input load.
template <int32_t K, int32_t Stride>
void dense(ConvCacheArgsU8* a, Packing p) {
  mf_ZelN_Conv_Cached_PadInput_U8(a);
  const auto* weights = static_cast<const uint8_t*>(a->weights);
  uint32_t acc[kGroup][kTile];
  if constexpr (Stride == 1)
    if (densePairs<K>(*a, p)) return;
  for (int32_t y = 0; y < a->outHeight; ++y) {
    for (int32_t x0 = 0; x0 < a->outWidth; x0 += kTile) {
      const int32_t n = std::min(kTile, a->outWidth - x0);
      for (int32_t o0 = 0; o0 < a->outChannels; o0 += kGroup) {
        const int32_t lanes = std::min(kGroup, a->outChannels - o0);
        for (int32_t l = 0; l < kGroup; ++l)
          std::fill_n(acc[l], kTile,
                      static_cast<uint32_t>(l >= lanes    ? 0
                                            : Stride == 2 ? biasOfFlagOne(*a, o0 + l)
                                                          : biasOf(*a, o0 + l)));
        for (int32_t c = 0; c < a->inChannels; ++c) {
          for (int32_t ky = 0; ky < K; ++ky) {
            const uint8_t* row = a->input + int64_t{c} * a->inPlaneStride +
                                 int64_t{y * Stride + ky} * a->inRowStride + int64_t{x0} * Stride;
            for (int32_t kx = 0; kx < K; ++kx) {
              uint32_t w[kGroup];
              for (int32_t l = 0; l < kGroup; ++l)
                w[l] = static_cast<uint32_t>(
                    l < lanes ? weights[p.at(o0 + l, c, K * ky + kx)] - a->weightZeroPoint : 0);
              for (int32_t l = 0; l < kGroup; ++l)
                for (int32_t j = 0; j < n; ++j) acc[l][j] += w[l] * row[j * Stride + kx];
            }
          }
        }
        for (int32_t l = 0; l < lanes; ++l) {
          uint8_t* out = a->output + int64_t{o0 + l} * a->outPlaneStride + int64_t{y} * a->outRowStride + x0;
          for (int32_t j = 0; j < n; ++j) out[j] = requant(*a, static_cast<int32_t>(acc[l][j]));
        }
      }
    }
  }
}

Packing direct3x3(const ConvCacheArgsU8& a) {
  const int32_t full = a.outChannels / 4, rest = a.outChannels % 4;
  return {a.inChannels, a.outChannels, 9, int64_t{4} * (full + (rest == 3 ? 1 : 0)), a.inChannels};
}

}  // namespace

void mf_ZelN_Conv_Cached_PadInput_U8(ConvCacheArgsU8* a) {
  if (a->padLeft == 0 && a->padTop == 0 && a->padRight == 0 && a->padBottom == 0) return;
  const int64_t wp = int64_t{a->padLeft} + a->inWidth + a->padRight;
  const int64_t hp = int64_t{a->padTop} + a->inHeight + a->padBottom;
  const int64_t pitch = (wp + 7) & ~int64_t{7};
  for (int32_t c = 0; c < a->inChannels; ++c) {
    uint8_t* dst = a->padded + c * pitch * hp;
    const uint8_t* src = a->input + int64_t{c} * a->inPlaneStride;
    for (int64_t r = 0; r < hp; ++r, dst += pitch) {
      const int64_t y = r - a->padTop;
      if (y < 0 || y >= a->inHeight) {
        std::fill_n(dst, wp, a->padValue);
        continue;
      }
      std::fill_n(dst, a->padLeft, a->padValue);
      std::memcpy(dst + a->padLeft, src + y * a->inRowStride, a->inWidth);
      std::fill_n(dst + a->padLeft + a->inWidth, a->padRight, a->padValue);
    }
  }
  a->input = a->padded;
  a->inHeight = static_cast<int32_t>(hp);
  a->inWidth = static_cast<int32_t>(wp);
  a->inRowStride = static_cast<int32_t>(pitch);
  a->inPlaneStride = static_cast<int32_t>(pitch * hp);
  a->padLeft = a->padTop = a->padRight = a->padBottom = 0;
}

void mf_ZelN_Conv_Cached_Dw3x3S1_U8(ConvCacheArgsU8* a) { depthwise(a, 1); }
void mf_ZelN_Conv_Cached_Dw3x3S2_U8(ConvCacheArgsU8* a) { depthwise(a, 2); }

void mf_ZelN_Conv_Cached_1x1S1_U8(ConvCacheArgsU8* a) {
  const int32_t quads = a->outChannels / 4 * 4;
  dense<1, 1>(a, {a->inChannels, a->outChannels, 1, quads, (a->inChannels + 1) & ~1});
}

void mf_ZelN_Conv_Cached_3x3S1L36_U8(ConvCacheArgsU8* a) { dense<3, 1>(a, direct3x3(*a)); }
void mf_ZelN_Conv_Cached_3x3S2L37_U8(ConvCacheArgsU8* a) { dense<3, 2>(a, direct3x3(*a)); }

namespace {

// The input transform B^T d B of one 4x4 window, on integers or on vectors of them.
template <class T>
void windowTransform(const T (&d)[4][4], T (&v)[16]) {
  T col[4][4];
  for (int j = 0; j < 4; ++j) {
    col[0][j] = d[0][j] - d[2][j];
    col[1][j] = d[1][j] + d[2][j];
    col[2][j] = d[2][j] - d[1][j];
    col[3][j] = d[1][j] - d[3][j];
  }
  for (int i = 0; i < 4; ++i) {
    v[4 * i + 0] = col[i][0] - col[i][2];
    v[4 * i + 1] = col[i][1] + col[i][2];
    v[4 * i + 2] = col[i][2] - col[i][1];
    v[4 * i + 3] = col[i][1] - col[i][3];
  }
}

}  // namespace

namespace {

using V32 = hn::Vec<D32>;
constexpr int32_t kBlock = 8;  // tiles summed at once
constexpr size_t kQuads = hn::MaxLanes(D32()) / 4;
static_assert(kQuads >= 1, "a vector holds at least one quad of output channels");

// The extents of a Winograd pass and where its weights and its two scratch areas lie.
struct WinogradPass {
  int32_t n32;               ///< 32-bit lanes of a vector
  int32_t cin, cin4, cout4;  ///< input channels; both channel counts rounded up to four
  int32_t pairs;             ///< input channels two to a word
  int32_t vectors, width;    ///< vectors of output channels and the channels they span
  int32_t batch;             ///< tiles a batch
  int32_t tilesX, tiles;
  const int16_t* u;  ///< transformed weights [k][o / 4][c][o % 4]
  int32_t* vp;       ///< transformed windows [k][pair][tile]
  int32_t* m;        ///< products [tile][k][output channel]
};

WinogradPass winogradPass(const ConvCacheArgsU8& a) {
  WinogradPass p;
  p.n32 = static_cast<int32_t>(hn::Lanes(D32()));
  p.cin = a.inChannels;
  p.cin4 = (p.cin + 3) & ~3;
  p.cout4 = (a.outChannels + 3) & ~3;
  p.pairs = (p.cin + 1) / 2;
  p.vectors = (a.outChannels + p.n32 - 1) / p.n32;
  p.width = p.vectors * p.n32;
  // The scratch was sized for 24 tiles of four-rounded channel counts.
  p.batch = std::max(kBlock, 24 * p.cout4 / p.width / kBlock * kBlock);
  p.u = static_cast<const int16_t*>(a.weights);
  p.vp = static_cast<int32_t*>(a.scratch);
  p.m = p.vp + int64_t{16} * p.pairs * p.batch;
  p.tilesX = (a.outWidth + 1) / 2;
  p.tiles = p.tilesX * ((a.outHeight + 1) / 2);
  return p;
}

// The windows of a vector of tiles t.. along one row, inside the bordered input.
void transformTileVector(const ConvCacheArgsU8& a, const WinogradPass& p, int32_t t, int32_t tx, int32_t ty) {
  const D32 d32;
  const hn::RebindToUnsigned<D32> du32;
  const auto low = hn::Set(du32, 0xFFFFu);
  for (int32_t q = 0; q < p.pairs; ++q) {
    V32 v[2][16];
    for (int h = 0; h < 2; ++h) {
      const int32_t c = 2 * q + h;
      if (c >= p.cin) {
        std::fill_n(v[h], 16, hn::Zero(d32));
        continue;
      }
      V32 d[4][4];
      const uint8_t* plane = a.input + int64_t{c} * a.inPlaneStride + 2 * tx;
      for (int i = 0; i < 4; ++i) {
        const uint8_t* row = plane + int64_t{2 * ty + i} * a.inRowStride;
        // Each 32-bit lane holds a tile's two columns, the even one low.
        for (int j = 0; j < 4; j += 2) {
          const auto two =
              hn::BitCast(du32, hn::PromoteTo(hn::RebindToUnsigned<D16>(), hn::LoadU(D8(), row + j)));
          d[i][j] = hn::BitCast(d32, hn::And(two, low));
          d[i][j + 1] = hn::BitCast(d32, hn::ShiftRight<16>(two));
        }
      }
      windowTransform(d, v[h]);
    }
    for (int k = 0; k < 16; ++k)
      hn::StoreU(hn::BitCast(d32, hn::Or(hn::And(hn::BitCast(du32, v[0][k]), low),
                                         hn::ShiftLeft<16>(hn::BitCast(du32, v[1][k])))),
                 d32, p.vp + (int64_t{k} * p.pairs + q) * p.batch + t);
  }
}

// The windows of tile t alone; a tile past the batch's count gives zeros.
void transformTile(const ConvCacheArgsU8& a, const WinogradPass& p, int32_t t, int32_t tx, int32_t ty,
                   int32_t count) {
  for (int32_t q = 0; q < p.pairs; ++q) {
    int32_t v[2][16];
    for (int h = 0; h < 2; ++h) {
      const int32_t c = 2 * q + h;
      if (c >= p.cin || t >= count) {
        std::fill_n(v[h], 16, 0);
        continue;
      }
      // Window values past the bordered input feed only outputs that are not stored: they count as 0.
      int32_t d[4][4];
      const uint8_t* plane = a.input + int64_t{c} * a.inPlaneStride;
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          const int32_t r = 2 * ty + i, x = 2 * tx + j;
          d[i][j] = r < a.inHeight && x < a.inWidth ? plane[int64_t{r} * a.inRowStride + x] : 0;
        }
      windowTransform(d, v[h]);
    }
    for (int k = 0; k < 16; ++k)
      p.vp[(int64_t{k} * p.pairs + q) * p.batch + t] = static_cast<int32_t>(
          (static_cast<uint32_t>(v[0][k]) & 0xFFFFu) | static_cast<uint32_t>(v[1][k]) << 16);
  }
}

// The transformed windows V of the batch's tiles, two input channels to a 32-bit word.
void transformWindows(const ConvCacheArgsU8& a, const WinogradPass& p, int32_t t0, int32_t count) {
  for (int32_t t = 0; t < p.batch;) {
    const int32_t ty = (t0 + t) / p.tilesX, tx = (t0 + t) % p.tilesX;
    if (t + p.n32 <= count && tx + p.n32 <= p.tilesX && 2 * tx + 2 * p.n32 + 2 <= a.inWidth &&
        2 * ty + 3 < a.inHeight) {
      transformTileVector(a, p, t, tx, ty);
      t += p.n32;
    } else {
      transformTile(a, p, t, tx, ty, count);
      ++t;
    }
  }
}

// Weight pairs of one vector of output channels, low half the even channel: U is [k][o / 4][c][o % 4],
// so each 128-bit block loads one quad of channels, the quads past `cout4` as zeros.
hn::Vec<D16> weightQuads(const WinogradPass& p, int32_t k, int32_t g, int32_t q) {
  const D16 d16;
  const int16_t* w = p.u + int64_t{k} * p.cout4 * p.cin4 + int64_t{g} * p.n32 * p.cin4 + 8 * q;
  if constexpr (kQuads == 1) {
    return hn::LoadU(d16, w);
  } else if constexpr (kQuads == 2) {
    const hn::Half<D16> dh;
    const auto hi = g * p.n32 + 4 < p.cout4 ? hn::LoadU(dh, w + int64_t{4} * p.cin4) : hn::Zero(dh);
    return hn::Combine(d16, hi, hn::LoadU(dh, w));
  } else {
    HWY_ALIGN int16_t staged[hn::MaxLanes(D16())];
    for (int32_t quad = 0; quad < static_cast<int32_t>(kQuads); ++quad) {
      if (g * p.n32 + 4 * quad < p.cout4)
        std::memcpy(staged + 8 * quad, w + int64_t{4} * quad * p.cin4, 16);
      else
        std::fill_n(staged + 8 * quad, 8, int16_t{0});
    }
    return hn::Load(d16, staged);
  }
}

// For each of the 16 transform positions the products U x V, a vector of output channels per tile,
// with pairwise multiply-adds (exact: |V| stays below 1021).
void multiplyTransforms(const WinogradPass& p) {
  const D32 d32;
  const D16 d16;
  for (int k = 0; k < 16; ++k)
    for (int32_t g = 0; g < p.vectors; ++g)
      for (int32_t b0 = 0; b0 < p.batch; b0 += kBlock) {
        V32 s0[kBlock], s1[kBlock];
        for (int32_t t = 0; t < kBlock; ++t) s0[t] = s1[t] = hn::Zero(d32);
        for (int32_t q = 0; q < p.pairs; ++q) {
          const auto raw = weightQuads(p, k, g, q);
          const auto w = hn::InterleaveLower(d16, raw, hn::ShiftRightBytes<8>(d16, raw));
          const int32_t* col = p.vp + (int64_t{k} * p.pairs + q) * p.batch + b0;
          for (int32_t t = 0; t < kBlock; ++t)
            s0[t] =
                hn::ReorderWidenMulAccumulate(d32, w, hn::BitCast(d16, hn::Set(d32, col[t])), s0[t], s1[t]);
        }
        for (int32_t t = 0; t < kBlock; ++t)
          hn::StoreU(hn::RearrangeToOddPlusEven(s0[t], s1[t]), d32,
                     p.m + (int64_t{b0 + t} * 16 + k) * p.width + int64_t{g} * p.n32);
      }
}

// The output transform and the requantiser, a vector of output channels at a time, into the output's
// 2x2 cells of the batch's tiles.
void storeTiles(const ConvCacheArgsU8& a, const WinogradPass& p, const RequantVec& requant, int32_t t0,
                int32_t count) {
  const D32 d32;
  HWY_ALIGN int32_t bias[hn::MaxLanes(D32())];
  HWY_ALIGN uint8_t bytes[4][hn::MaxLanes(D32())];
  for (int32_t g = 0; g < p.vectors; ++g) {
    const int32_t o0 = g * p.n32, lanes = std::min(p.n32, a.outChannels - o0);
    for (int32_t l = 0; l < p.n32; ++l) bias[l] = l < lanes ? biasOf(a, o0 + l) : 0;
    const V32 bv = hn::Load(d32, bias);
    for (int32_t t = 0; t < count; ++t) {
      const int32_t ty = (t0 + t) / p.tilesX, tx = (t0 + t) % p.tilesX;
      const int32_t* mt = p.m + int64_t{t} * 16 * p.width + o0;
      V32 mk[16];
      for (int k = 0; k < 16; ++k) mk[k] = hn::LoadU(d32, mt + int64_t{k} * p.width);
      for (int i = 0; i < 2; ++i) {
        V32 s[4];
        for (int j = 0; j < 4; ++j)
          s[j] = i == 0 ? hn::Add(hn::Add(mk[j], mk[4 + j]), mk[8 + j])
                        : hn::Sub(hn::Sub(mk[4 + j], mk[8 + j]), mk[12 + j]);
        const V32 y[2] = {hn::Add(hn::Add(s[0], s[1]), s[2]), hn::Sub(hn::Sub(s[1], s[2]), s[3])};
        for (int j = 0; j < 2; ++j)
          hn::Store(requant.bytes(hn::Add(hn::ShiftRight<2>(hn::Add(y[j], hn::Set(d32, 2))), bv)),
                    hn::Rebind<uint8_t, D32>(), bytes[2 * i + j]);
      }
      for (int i = 0; i < 2; ++i) {
        const int32_t r = 2 * ty + i;
        if (r >= a.outHeight) break;
        for (int j = 0; j < 2 && 2 * tx + j < a.outWidth; ++j)
          for (int32_t l = 0; l < lanes; ++l)
            a.output[int64_t{o0 + l} * a.outPlaneStride + int64_t{r} * a.outRowStride + 2 * tx + j] =
                bytes[2 * i + j][l];
      }
    }
  }
}

}  // namespace

// Winograd F(2x2, 3x3) over batches of tiles: the transformed windows of each batch, their products
// with the transformed weights, then the output transform. The scratch holds the windows and the
// products of one batch.
void mf_ZelN_Conv_Cached_3x3S1L38_U8(ConvCacheArgsU8* a) {
  mf_ZelN_Conv_Cached_PadInput_U8(a);
  const WinogradPass p = winogradPass(*a);
  const RequantVec requant(a->multiplier, static_cast<uint32_t>(a->shift), a->outZeroPoint);
  for (int32_t t0 = 0; t0 < p.tiles; t0 += p.batch) {
    const int32_t count = std::min(p.batch, p.tiles - t0);
    transformWindows(*a, p, t0, count);
    multiplyTransforms(p);
    storeTiles(*a, p, requant, t0, count);
  }
}

}  // namespace vorta::ovra
