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
constexpr int32_t kHalfQ15 = 16384;

// Rows sum to 1, so gray stays gray.
constexpr float kDumpMatrix[3][3] = {
    {1.6328125f, -0.6171875f, -0.015625f},
    {-0.171875f, 1.3828125f, -0.2109375f},
    {0.125f, -0.8046875f, 1.6796875f},
};

}  // namespace

void convert_bgr_to_yuv(mqv::Mat& bgr, mqv::Mat& y, mqv::Mat& uv, int srcBits, int dstBits, const float* ccm,
                        const uint16_t* lut) {
  if (srcBits < dstBits) {
    MQV_LOG("low bit to high bit");
    return;
  }
  const int d = srcBits - dstBits;
  const int32_t off = d > 0 ? 1 << (d - 1) : 0;
  const int32_t maxv = (1 << dstBits) - 1;
  const int32_t half = 1 << (dstBits - 1);
  int32_t m[9];
  for (int i = 0; i < 9; ++i) m[i] = static_cast<int32_t>(std::lround(ccm[i] * 1024.0f));
  const bool is_signed = bgr.depth() == mqv::MQV_16S;
  const int rows = bgr.rows, cols = bgr.cols;
  const double stripes = static_cast<double>(int64_t{rows} * cols / 262144);
  mqv::parallel_for(
      mqv::Range(0, rows),
      [&](const mqv::Range& r) {
        // Locals, not the closure's references: the 16-bit stores into the rows could otherwise reach
        // them (the build does not assume strict aliasing), and every pixel would reload them.
        const std::array<int32_t, 9> k = std::to_array(m);
        const int32_t shift = d, round = off, top = maxv, width = cols;
        const bool signedIn = is_signed;
        const uint16_t* const curve = lut;
        for (int row = r.start; row < r.end; ++row) {
          uint16_t* px = bgr.ptr<uint16_t>(row);
          for (int x = 0; x < width; ++x, px += 3) {
            auto in = [&](int c) -> int32_t { return signedIn ? static_cast<int16_t>(px[c]) : px[c]; };
            const int32_t b = (in(0) + round) >> shift, g = (in(1) + round) >> shift,
                          rr = (in(2) + round) >> shift;
            auto mix = [&](int i) {
              return std::clamp((512 + k[i] * rr + k[i + 1] * g + k[i + 2] * b) >> 10, 0, top);
            };
            const int32_t R1 = mix(0), G1 = mix(3), B1 = mix(6);
            px[0] = curve[B1], px[1] = curve[G1], px[2] = curve[R1];
          }
        }
      },
      stripes);
  mqv::parallel_for(
      mqv::Range(0, rows / 2),
      [&](const mqv::Range& r) {
        const int32_t top = maxv, mid = half, width = cols;
        for (int i = r.start; i < r.end; ++i) {
          uint16_t* y0 = y.ptr<uint16_t>(2 * i);
          uint16_t* y1 = y.ptr<uint16_t>(2 * i + 1);
          uint16_t* c = uv.ptr<uint16_t>(i);
          const uint16_t* p0 = bgr.ptr<uint16_t>(2 * i);
          const uint16_t* p1 = bgr.ptr<uint16_t>(2 * i + 1);
          for (int j = 0; j + 1 < width; j += 2) {
            int32_t sum[3] = {};  // B, G, R
            const uint16_t* quad[4] = {p0 + 3 * j, p0 + 3 * (j + 1), p1 + 3 * j, p1 + 3 * (j + 1)};
            uint16_t* out[4] = {y0 + j, y0 + j + 1, y1 + j, y1 + j + 1};
            for (int k = 0; k < 4; ++k) {
              const int32_t B = quad[k][0], G = quad[k][1], R = quad[k][2];
              *out[k] =
                  static_cast<uint16_t>(std::min((kHalfQ15 + kY[0] * R + kY[1] * G + kY[2] * B) >> 15, top));
              sum[0] += B, sum[1] += G, sum[2] += R;
            }
            const int32_t Bm = sum[0] >> 2, Gm = sum[1] >> 2, Rm = sum[2] >> 2;
            c[j] = static_cast<uint16_t>(((kHalfQ15 + kU[0] * Rm + kU[1] * Gm + kU[2] * Bm) >> 15) + mid);
            c[j + 1] = static_cast<uint16_t>(((kHalfQ15 + kV[0] * Rm + kV[1] * Gm + kV[2] * Bm) >> 15) + mid);
          }
          std::fill(y0 + cols, y0 + std::max(cols, y.step / 2), uint16_t{0});
          std::fill(y1 + cols, y1 + std::max(cols, y.step / 2), uint16_t{0});
          std::fill(c + cols, c + std::max(cols, uv.step / 2), uint16_t{0});
        }
      },
      stripes);
}

int LinearSrgbAndGamma(const KoviOFFSCREEN* src, KoviOFFSCREEN* dst, int bits) {
  const int shift = bits - 10;
  const int w = src->i32Width, h = src->i32Height;
  mqv::parallel_for(
      mqv::Range(0, h),
      [&](const mqv::Range& r) {
        for (int row = r.start; row < r.end; ++row) {
          const auto* in = reinterpret_cast<const uint16_t*>(src->ppu8Plane[0] +
                                                             static_cast<ptrdiff_t>(row) * src->pi32Pitch[0]);
          uint8_t* out = dst->ppu8Plane[0] + static_cast<ptrdiff_t>(row) * dst->pi32Pitch[0];
          for (int x = 0; x < w; ++x) {
            const float b = static_cast<float>(in[3 * x] >> shift),
                        g = static_cast<float>(in[3 * x + 1] >> shift),
                        rr = static_cast<float>(in[3 * x + 2] >> shift);
            const float mixed[3] = {
                (kDumpMatrix[2][0] * rr + kDumpMatrix[2][1] * g) + kDumpMatrix[2][2] * b,
                (kDumpMatrix[1][0] * rr + kDumpMatrix[1][1] * g) + kDumpMatrix[1][2] * b,
                (kDumpMatrix[0][0] * rr + kDumpMatrix[0][1] * g) + kDumpMatrix[0][2] * b,
            };
            for (int c = 0; c < 3; ++c) {
              const int v = std::clamp(static_cast<int>(mixed[c]), 0, 1023);
              out[3 * x + c] = static_cast<uint8_t>(std::min((kGammaLut10to14[v] + 8) >> 6, 255));
            }
          }
        }
      },
      static_cast<double>(int64_t{w} * h / 65536));
  return 0;
}

}  // namespace vorta
