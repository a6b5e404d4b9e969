/*
 * Turns 16-bit B, G, R pictures into output planes, either 4:2:0 YUV or an 8-bit dump. The YUV
 * path makes two parallel passes: the first reduces the bits, mixes the colours and applies the
 * tone table inside the BGR image itself, and the second reads those finished pixels a row pair at
 * a time to form luma and chroma. The dump path is separate: it leaves its source unchanged and
 * does its colour mix in floating point.
 */
#include "stages/raw/yuv_output.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "image/mqv/log.h"
#include "image/mqv/parallel.h"
#include "stages/raw/gamma_lut.h"

namespace vorta {
namespace {

constexpr const int32_t* kY = kYuvCoefficients[0];
constexpr const int32_t* kU = kYuvCoefficients[1];
constexpr const int32_t* kV = kYuvCoefficients[2];
// One half in Q15, added before each shift by 15 so that the result rounds to nearest.
constexpr int32_t kHalfQ15 = 16384;

// Rows sum to 1, so gray stays gray.
constexpr float kDumpMatrix[3][3] = {
    {1.6328125f, -0.6171875f, -0.015625f},
    {-0.171875f, 1.3828125f, -0.2109375f},
    {0.125f, -0.8046875f, 1.6796875f},
};

// Pixels of a row go through the colour pass a chunk at a time: the bit reduction and the matrix in
// vector lanes into the chunk's table indices, then the table lookups.
constexpr int kColourChunk = 256;

// Per-picture constants of the colour pass. `top` is both the largest output value and the last
// valid index of `lut`.
struct ColourPass {
  std::array<int32_t, 9> m;  ///< the colour matrix in Q10
  int32_t shift, round, top;
  const uint16_t* lut;
};

// The constants come by value, not through the closure: the 16-bit stores into the row could otherwise
// reach them (the build does not assume strict aliasing), and every pixel would reload them.
template <bool kSigned>
void colourRow(const ColourPass k, uint16_t* px, int width) {
  int32_t R1[kColourChunk], G1[kColourChunk], B1[kColourChunk];
  for (int x0 = 0; x0 < width; x0 += kColourChunk) {
    const int n = std::min(kColourChunk, width - x0);
    uint16_t* p = px + 3 * x0;
    for (int i = 0; i < n; ++i) {
      // The row pointer is unsigned for both depths, so a signed image needs the cast back to
      // int16_t: the word 0xFFFF must count as -1, not 65535.
      auto in = [&](int c) -> int32_t { return kSigned ? static_cast<int16_t>(p[3 * i + c]) : p[3 * i + c]; };
      const int32_t b = (in(0) + k.round) >> k.shift, g = (in(1) + k.round) >> k.shift,
                    r = (in(2) + k.round) >> k.shift;
      auto mix = [&](int j) {
        // 512 is one half in Q10. The clamp has to come before the lookup, since negative matrix
        // terms can push a sum below 0 and strong colours can push it above the end of the table.
        return std::clamp((512 + k.m[j] * r + k.m[j + 1] * g + k.m[j + 2] * b) >> 10, 0, k.top);
      };
      R1[i] = mix(0), G1[i] = mix(3), B1[i] = mix(6);
    }
    for (int i = 0; i < n; ++i) {
      p[3 * i] = k.lut[B1[i]];
      p[3 * i + 1] = k.lut[G1[i]];
      p[3 * i + 2] = k.lut[R1[i]];
    }
  }
}

// Pixels are stored B, G, R, hence the reversed indices. The Y row adds up to 32769, one more than
// 1.0 in Q15, so the min matters at high depths: a 15-bit white of 32767 would otherwise give
// 32768.
int32_t luma(const uint16_t* px, int32_t top) {
  return std::min((kHalfQ15 + kY[0] * px[2] + kY[1] * px[1] + kY[2] * px[0]) >> 15, top);
}

// One row pair of the YUV pass: the luma of both rows, then the chroma of each 2 x 2 cell.
void yuvRowPair(const uint16_t* p0, const uint16_t* p1, uint16_t* y0, uint16_t* y1, uint16_t* c, int width,
                int32_t top, int32_t mid) {
  const int even = width & ~1;  // an odd last column is left to the cells, which do not reach it
  for (int x = 0; x < even; ++x) {
    y0[x] = static_cast<uint16_t>(luma(p0 + 3 * x, top));
    y1[x] = static_cast<uint16_t>(luma(p1 + 3 * x, top));
  }
  for (int j = 0; j < even; j += 2) {
    const uint16_t* a = p0 + 3 * j;
    const uint16_t* b = p1 + 3 * j;
    // The cell's mean is cut to an integer before the matrix. The U row sums to 0 and the V row to
    // 1, so gray lands on `mid`: a 10-bit gray of 512 gives 512 for both.
    const int32_t Bm = (a[0] + a[3] + b[0] + b[3]) >> 2, Gm = (a[1] + a[4] + b[1] + b[4]) >> 2,
                  Rm = (a[2] + a[5] + b[2] + b[5]) >> 2;
    c[j] = static_cast<uint16_t>(((kHalfQ15 + kU[0] * Rm + kU[1] * Gm + kU[2] * Bm) >> 15) + mid);
    c[j + 1] = static_cast<uint16_t>(((kHalfQ15 + kV[0] * Rm + kV[1] * Gm + kV[2] * Bm) >> 15) + mid);
  }
}

}  // namespace

void convert_bgr_to_yuv(mqv::Mat& bgr, mqv::Mat& y, mqv::Mat& uv, int srcBits, int dstBits, const float* ccm,
                        const uint16_t* lut) {
  if (srcBits < dstBits) {
    MQV_LOG("low bit to high bit");
    return;
  }
  // Equal depths are allowed and give a shift of 0.
  const int d = srcBits - dstBits;
  ColourPass pass{};
  for (int i = 0; i < 9; ++i) pass.m[i] = static_cast<int32_t>(std::lround(ccm[i] * 1024.0f));
  pass.shift = d;
  // Half of the divisor, with d = 0 kept apart because a shift by -1 is undefined. From 14 to 10
  // bits, d is 4 and the rounding 8, so 1000 becomes 1008 >> 4 = 63.
  pass.round = d > 0 ? 1 << (d - 1) : 0;
  pass.top = (1 << dstBits) - 1;
  pass.lut = lut;
  const int32_t maxv = pass.top;
  const int32_t half = 1 << (dstBits - 1);
  const bool is_signed = bgr.depth() == mqv::MQV_16S;
  const int rows = bgr.rows, cols = bgr.cols;
  const double stripes = static_cast<double>(int64_t{rows} * cols / 262144);
  mqv::parallel_for(
      mqv::Range(0, rows),
      [&](const mqv::Range& r) {
        for (int row = r.start; row < r.end; ++row) {
          if (is_signed) {
            colourRow<true>(pass, bgr.ptr<uint16_t>(row), cols);
          } else {
            colourRow<false>(pass, bgr.ptr<uint16_t>(row), cols);
          }
        }
      },
      stripes);
  // Needs the colour pass finished on both rows of a pair, as it reads the toned pixels from
  // `bgr`. An odd last row belongs to no pair and gets no output.
  mqv::parallel_for(
      mqv::Range(0, rows / 2),
      [&](const mqv::Range& r) {
        const int32_t top = maxv, mid = half, width = cols;
        for (int i = r.start; i < r.end; ++i) {
          uint16_t* y0 = y.ptr<uint16_t>(2 * i);
          uint16_t* y1 = y.ptr<uint16_t>(2 * i + 1);
          uint16_t* c = uv.ptr<uint16_t>(i);
          yuvRowPair(bgr.ptr<uint16_t>(2 * i), bgr.ptr<uint16_t>(2 * i + 1), y0, y1, c, width, top, mid);
          // `step` is in bytes, so half of it counts 16-bit words. The max leaves the range empty,
          // not reversed, if a row holds fewer words than `cols`.
          std::fill(y0 + cols, y0 + std::max(cols, y.step / 2), uint16_t{0});
          std::fill(y1 + cols, y1 + std::max(cols, y.step / 2), uint16_t{0});
          std::fill(c + cols, c + std::max(cols, uv.step / 2), uint16_t{0});
        }
      },
      stripes);
}

// Brings each sample to 10 bits, mixes the colours, then looks up a 14-bit curve value and cuts it
// to 8 bits. `bits` must be at least 10, or the shift count turns negative.
int LinearSrgbAndGamma(const KoviOFFSCREEN* src, KoviOFFSCREEN* dst, int bits) {
  const int shift = bits - 10;
  const int w = src->i32Width, h = src->i32Height;
  mqv::parallel_for(
      mqv::Range(0, h),
      [&](const mqv::Range& r) {
        for (int row = r.start; row < r.end; ++row) {
          // Pitches are in bytes, so the row offset is added before the cast to 16-bit samples.
          const auto* in = reinterpret_cast<const uint16_t*>(src->ppu8Plane[0] +
                                                             static_cast<ptrdiff_t>(row) * src->pi32Pitch[0]);
          uint8_t* out = dst->ppu8Plane[0] + static_cast<ptrdiff_t>(row) * dst->pi32Pitch[0];
          for (int x = 0; x < w; ++x) {
            const float b = static_cast<float>(in[3 * x] >> shift),
                        g = static_cast<float>(in[3 * x + 1] >> shift),
                        rr = static_cast<float>(in[3 * x + 2] >> shift);
            // The matrix rows are taken last to first, which puts the results in B, G, R order for
            // the channel loop.
            const float mixed[3] = {
                (kDumpMatrix[2][0] * rr + kDumpMatrix[2][1] * g) + kDumpMatrix[2][2] * b,
                (kDumpMatrix[1][0] * rr + kDumpMatrix[1][1] * g) + kDumpMatrix[1][2] * b,
                (kDumpMatrix[0][0] * rr + kDumpMatrix[0][1] * g) + kDumpMatrix[0][2] * b,
            };
            for (int c = 0; c < 3; ++c) {
              const int v = std::clamp(static_cast<int>(mixed[c]), 0, 1023);
              // The min is needed at the top of the curve: 16383 + 8 shifted by 6 gives 256, which
              // would wrap to 0 in a byte.
              out[3 * x + c] = static_cast<uint8_t>(std::min((kGammaLut10to14[v] + 8) >> 6, 255));
            }
          }
        }
      },
      static_cast<double>(int64_t{w} * h / 65536));
  return 0;
}

}  // namespace vorta
