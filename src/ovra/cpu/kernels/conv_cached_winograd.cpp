// The Winograd F(2x2, 3x3) float kernel of the cache-blocked convolution (weights in layout 38, already
// transformed) and the batch transforms it shares. Tiles of 2x2 outputs run in batches of 16, 8 and 4,
// the last one to three as single tiles, which round their transforms in an order of their own.

#include <algorithm>
#include <cmath>

#include "hwy/highway.h"
#include "ovra/cpu/kernels/conv_cached.h"

namespace vorta::ovra {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using Tag = hn::CappedTag<float, 8>;
// Highway fixes this at compile time, at no more than 8, so batchProducts can choose its loop by
// constant expression.
constexpr int kLanes = static_cast<int>(hn::MaxLanes(Tag()));

constexpr int32_t kFreqs = 16;

// Rounds up to a multiple of four for non-negative counts: 5 gives 8, and 8 stays 8. Weight and
// scratch offsets use the rounded channel counts, while the loops over input channels stop at the
// real count.
inline int32_t round4(int32_t v) { return (v + 3) & ~3; }

// The 4x4 window of a tile in plane c; values past the input count as 0 and are not read.
void loadWindow(const ConvCacheArgs& a, int32_t c, int32_t ty, int32_t tx, float d[4][4]) {
  const float* plane = a.input + int64_t{c} * a.inPlaneStride;
  for (int32_t i = 0; i < 4; ++i) {
    // Windows are four wide but step by two, so neighbouring tiles share two rows and two columns:
    // ty = 1 covers rows 2 to 5.
    const int32_t r = 2 * ty + i;
    for (int32_t j = 0; j < 4; ++j) {
      const int32_t s = 2 * tx + j;
      // With 7 input rows and 5 output rows, the tile at ty = 2 wants rows 4 to 7 and row 7
      // becomes zeros. The fourth window row reaches only the tile's second output row, which
      // storeTile drops here.
      d[i][j] = r < a.inHeight && s < a.inWidth ? plane[int64_t{r} * a.inWidth + s] : 0.0f;
    }
  }
}

// Horizontal half of the input transform. The callers do the vertical half themselves, because
// batches and single tiles group that arithmetic differently.
void rowTransform(const float d[4][4], float rt[4][4]) {
  for (int r = 0; r < 4; ++r) {
    rt[r][0] = d[r][0] - d[r][2];
    rt[r][1] = d[r][1] + d[r][2];
    rt[r][2] = d[r][2] - d[r][1];
    rt[r][3] = d[r][1] - d[r][3];
  }
}

struct Quad {
  float bias[4] = {};
  float slope[4] = {};
  int32_t lanes = 4;
};
Quad quadOf(const ConvCacheArgs& a, int32_t q) {
  Quad out;
  // The last quad may be partly filled: 6 output channels give lanes = 2 for q = 1. Products are
  // still formed for all four lanes, but only these are stored.
  out.lanes = std::min(4, a.outChannels - 4 * q);
  const bool useBias = a.biasFlag != 0 && a.bias != nullptr;
  for (int32_t l = 0; l < out.lanes; ++l) {
    out.bias[l] = useBias ? a.bias[4 * q + l] : 0.0f;
    out.slope[l] = a.preluSlopes ? a.preluSlopes[4 * q + l] : 0.0f;
  }
  return out;
}

// Clips a tile to the output before activating it. With outWidth 5, the tile at tx = 2 covers
// columns 4 and 5, and column 5 is skipped; writing it would land in the next row.
void storeTile(const ConvCacheArgs& a, int32_t o, int32_t ty, int32_t tx, const float y[2][2], float slope) {
  const CachedActivation act{a.actType, a.clampMax, a.preluSlopes};
  float* plane = a.output + int64_t{o} * a.outPlaneStride;
  for (int32_t i = 0; i < 2; ++i) {
    const int32_t r = 2 * ty + i;
    if (r >= a.outHeight) break;
    for (int32_t j = 0; j < 2; ++j) {
      const int32_t s = 2 * tx + j;
      if (s < a.outWidth) plane[int64_t{r} * a.outWidth + s] = applyCached(act, y[i][j], slope);
    }
  }
}

// Products of a batch of n tiles: M[q][f][t][l] = sum over c < Cin of U[f][4q + l][c] x V[f][c][t].
template <int N>
void batchProducts(const ConvCacheArgs& a, const float* v, float* m) {
  const int32_t cin = a.inChannels, cin4 = round4(cin), quads = round4(a.outChannels) / 4;
  for (int32_t f = 0; f < kFreqs; ++f) {
    // Channels are spaced by the rounded count, but only the first cin are summed, so the padding
    // channels of V may stay unwritten.
    const float* vf = v + int64_t{f} * cin4 * N;
    for (int32_t q = 0; q < quads; ++q) {
      const float* u = a.weights + (int64_t{f} * quads + q) * 4 * cin4;
      float acc[4][N] = {};
      // A batch of 4 on 8-lane vectors takes the scalar loop, since a full load would run past the
      // four tiles of a channel.
      if constexpr (N % kLanes == 0) {
        // Tiles in the vector lanes, the quad's four channels side by side.
        const Tag d;
        using V = hn::Vec<Tag>;
        constexpr int kV = N / kLanes;
        V sum[4][kV];
        for (int l = 0; l < 4; ++l)
          for (int v = 0; v < kV; ++v) sum[l][v] = hn::Zero(d);
        for (int32_t c = 0; c < cin; ++c) {
          const float* uc = u + 4 * int64_t{c};
          const float* vc = vf + int64_t{c} * N;
          // Each input channel is loaded once and serves all four output channels of the quad.
          V xs[kV];
          for (int v = 0; v < kV; ++v) xs[v] = hn::LoadU(d, vc + v * kLanes);
          for (int l = 0; l < 4; ++l) {
            const V ul = hn::Set(d, uc[l]);
            for (int v = 0; v < kV; ++v) sum[l][v] = hn::MulAdd(ul, xs[v], sum[l][v]);
          }
        }
        for (int l = 0; l < 4; ++l)
          for (int v = 0; v < kV; ++v) hn::StoreU(sum[l][v], d, acc[l] + v * kLanes);
      } else {
        for (int32_t c = 0; c < cin; ++c) {
          const float* uc = u + 4 * int64_t{c};
          const float* vc = vf + int64_t{c} * N;
          for (int l = 0; l < 4; ++l)
            for (int t = 0; t < N; ++t) acc[l][t] = std::fma(uc[l], vc[t], acc[l][t]);
        }
      }
      // Turns the sums from channel by tile into tile by channel, the order WinoOutput indexes.
      // For N = 8, q = 0 and f = 1 the block starts at 32.
      float* out = m + (int64_t{q} * kFreqs + f) * N * 4;
      for (int t = 0; t < N; ++t)
        for (int l = 0; l < 4; ++l) out[t * 4 + l] = acc[l][t];
    }
  }
}

template <int N>
void runBatch(const ConvCacheArgs& a, float* v, float* m, int32_t g0, int32_t tilesX) {
  // The same N must reach all three steps, because it sets the strides inside v and m. Both
  // buffers are overwritten by each batch.
  mf_ZelN_Conv_Cached_WinoInput_FLOAT(&a, v, g0, tilesX, N);
  batchProducts<N>(a, v, m);
  mf_ZelN_Conv_Cached_WinoOutput_FLOAT(&a, m, g0, tilesX, N);
}

// One to three tiles, each transformed on its own.
void runSingles(const ConvCacheArgs& a, float* sBuf, float* m, int32_t g1, int32_t count, int32_t tilesX) {
  const int32_t cin = a.inChannels, cin4 = round4(cin), quads = round4(a.outChannels) / 4;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t g = g1 + k, ty = g / tilesX, tx = g % tilesX;
    for (int32_t c = 0; c < cin; ++c) {
      float d[4][4], rt[4][4];
      loadWindow(a, c, ty, tx, d);
      rowTransform(d, rt);
      // Here the 16 transform values of a channel lie together, ordered tile, channel, position,
      // unlike the position-first V of the batches.
      float* s = sBuf + (int64_t{k} * cin4 + c) * kFreqs;
      for (int j = 0; j < 4; ++j) {
        s[j] = rt[0][j] - rt[2][j];
        s[4 + j] = rt[1][j] + rt[2][j];
        s[8 + j] = rt[2][j] - rt[1][j];
      }
      // The last row is rt[1] - rt[3] with rt[3] written out from d[3]: rt[3][0] is d[3][0] -
      // d[3][2], hence minus the one and plus the other. Using rt[3] directly is equal in algebra
      // but can change the low bits.
      s[12] = (rt[1][0] - d[3][0]) + d[3][2];
      s[13] = (rt[1][1] - d[3][2]) - d[3][1];
      s[14] = (rt[1][2] - d[3][2]) + d[3][1];
      s[15] = (rt[1][3] - d[3][1]) + d[3][3];
    }
  }
  for (int32_t q = 0; q < quads; ++q) {
    for (int32_t k = 0; k < count; ++k) {
      float acc[kFreqs][4] = {};
      for (int32_t c = 0; c < cin; ++c) {
        const float* s = sBuf + (int64_t{k} * cin4 + c) * kFreqs;
        for (int32_t f = 0; f < kFreqs; ++f) {
          // Addresses the same weights as batchProducts, with the four output channels innermost.
          const float* u = a.weights + ((int64_t{f} * quads + q) * cin4 + c) * 4;
          for (int l = 0; l < 4; ++l) acc[f][l] = std::fma(u[l], s[f], acc[f][l]);
        }
      }
      // Ordered quad, tile, position, lane, so WinoOutput, which expects position before tile,
      // cannot read these products.
      float* out = m + (int64_t{q} * count + k) * kFreqs * 4;
      for (int32_t f = 0; f < kFreqs; ++f)
        for (int l = 0; l < 4; ++l) out[f * 4 + l] = acc[f][l];
    }
  }
  for (int32_t q = 0; q < quads; ++q) {
    const Quad quad = quadOf(a, q);
    for (int32_t k = 0; k < count; ++k) {
      const int32_t g = g1 + k, ty = g / tilesX, tx = g % tilesX;
      const float* mk = m + (int64_t{q} * count + k) * kFreqs * 4;
      for (int32_t l = 0; l < quad.lanes; ++l) {
        float mm[kFreqs], t[2][4], y[2][2];
        for (int32_t f = 0; f < kFreqs; ++f) mm[f] = mk[f * 4 + l];
        for (int j = 0; j < 4; ++j) {
          t[0][j] = mm[4 + j] + (mm[j] + mm[8 + j]);
          t[1][j] = (mm[4 + j] - mm[8 + j]) - mm[12 + j];
        }
        const float b = quad.bias[l];
        for (int i = 0; i < 2; ++i) {
          // The bias joins the middle term first, whereas WinoOutput adds it to the first term for
          // this column. The brackets fix the rounding, so regrouping can change results.
          y[i][0] = (t[i][1] + b) + (t[i][2] + t[i][0]);
          y[i][1] = ((t[i][1] + b) - t[i][3]) - t[i][2];
        }
        storeTile(a, 4 * q + l, ty, tx, y, quad.slope[l]);
      }
    }
  }
}

}  // namespace

void mf_ZelN_Conv_Cached_WinoInput_FLOAT(const ConvCacheArgs* a, float* v, int32_t g0, int32_t tilesX,
                                         int32_t n) {
  const int32_t cin4 = round4(a->inChannels);
  for (int32_t c = 0; c < a->inChannels; ++c) {
    for (int32_t t = 0; t < n; ++t) {
      // Tiles are numbered row by row and a batch may cross a row end: with tilesX = 5, tile 6 is
      // ty = 1, tx = 1.
      const int32_t g = g0 + t;
      float d[4][4], rt[4][4];
      loadWindow(*a, c, g / tilesX, g % tilesX, d);
      rowTransform(d, rt);
      for (int j = 0; j < 4; ++j) {
        const float col[4] = {rt[0][j] - rt[2][j], rt[1][j] + rt[2][j], rt[2][j] - rt[1][j],
                              rt[1][j] - rt[3][j]};
        // Tiles are innermost so that a vector load takes adjacent tiles. With cin4 = 4, n = 8,
        // position 6, channel 3 and tile 5, the index is (6 * 4 + 3) * 8 + 5 = 221.
        for (int i = 0; i < 4; ++i) v[((int64_t{4 * i + j} * cin4) + c) * n + t] = col[i];
      }
    }
  }
}

void mf_ZelN_Conv_Cached_WinoOutput_FLOAT(const ConvCacheArgs* a, const float* m, int32_t g0, int32_t tilesX,
                                          int32_t n) {
  const int32_t quads = round4(a->outChannels) / 4;
  for (int32_t q = 0; q < quads; ++q) {
    const Quad quad = quadOf(*a, q);
    for (int32_t t = 0; t < n; ++t) {
      const int32_t g = g0 + t;
      for (int32_t l = 0; l < quad.lanes; ++l) {
        float mm[kFreqs], r[2][4], y[2][2];
        // Gathers one channel's 16 products of one tile; n must equal the batch size that wrote m,
        // or the strides disagree.
        for (int32_t f = 0; f < kFreqs; ++f) mm[f] = m[((int64_t{q} * kFreqs + f) * n + t) * 4 + l];
        for (int j = 0; j < 4; ++j) {
          r[0][j] = mm[4 + j] + (mm[j] + mm[8 + j]);
          r[1][j] = (mm[4 + j] - mm[8 + j]) - mm[12 + j];
        }
        const float b = quad.bias[l];
        for (int i = 0; i < 2; ++i) {
          y[i][0] = (r[i][0] + b) + (r[i][1] + r[i][2]);
          y[i][1] = ((r[i][1] + b) - r[i][2]) - r[i][3];
        }
        storeTile(*a, 4 * q + l, g / tilesX, g % tilesX, y, quad.slope[l]);
      }
    }
  }
}

void mf_ZelN_Conv_Cached_Wino3x3S1_FLOAT(ConvCacheArgs* a) {
  mf_ZelN_Conv_Cached_PadInput_FLOAT(a);
  // Rounding up covers odd extents: a 5 x 5 output takes 3 x 3 = 9 tiles, run as a batch of 8 and
  // one single.
  const int32_t tilesX = (a->outWidth + 1) / 2, tilesY = (a->outHeight + 1) / 2;
  const int32_t tiles = tilesX * tilesY;
  if (tiles < 1 || a->inChannels < 1) return;
  auto* v = static_cast<float*>(a->scratch);
  // V of the largest batch takes 16 positions x 16 tiles x the rounded input channels, and the
  // products follow it. They need 256 x the rounded output channels, so the scratch must hold
  // both.
  float* m = v + int64_t{256} * round4(a->inChannels);
  for (int32_t b0 = 0; b0 < tiles; b0 += 16) {
    const int32_t rest = tiles - b0;
    if (rest >= 16) {
      runBatch<16>(*a, v, m, b0, tilesX);
      continue;
    }
    // The bits of the remainder select the smaller batches: 45 tiles run as 16, 16, 8, 4 and 1,
    // with g at 32, 40 and 44 for the last three.
    int32_t g = b0;
    if (rest & 8) {
      runBatch<8>(*a, v, m, g, tilesX);
      g += 8;
    }
    if (rest & 4) {
      runBatch<4>(*a, v, m, g, tilesX);
      g += 4;
    }
    if (rest & 3) runSingles(*a, v, m, g, rest & 3, tilesX);
  }
}

}  // namespace vorta::ovra
