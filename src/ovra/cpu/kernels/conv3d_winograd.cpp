// Winograd F(2x2x2, 3x3x3) for 3-D convolutions of packing 44, float and 8-bit. The output is cut into
// blocks of 2 planes x 2 rows x 8 columns: four tiles of 2 x 2 x 2 outputs side by side, which travel
// together as the four lanes of the transformed input. The 8-bit form subtracts the input zero point,
// keeps transformed inputs and weights in 16 bits (weights scaled by 8) and divides the transformed
// sum by 8 before the bias.

#include <algorithm>
#include <cstring>

#include "ovra/cpu/kernels/conv3d.h"
#include "ovra/cpu/kernels/conv3d_epilogue.h"

namespace vorta::ovra {
namespace {

constexpr uint32_t kPositions = 64, kTiles = 4, kLanes = 4;

template <class T>
struct Wino;
template <>
struct Wino<float> {
  using V = float;  // transformed input
  using U = float;  // transformed weight
  using M = float;  // product sums
  static constexpr uint32_t kInBytes = 1024;
  static float input(const Conv3DArgs<float>&, float v) { return v; }
  static float output(float y) { return y; }
};
template <>
struct Wino<uint8_t> {
  using V = int16_t;
  using U = int16_t;
  using M = int32_t;
  static constexpr uint32_t kInBytes = 512;
  static int32_t input(const Conv3DArgs<uint8_t>& a, uint8_t v) { return int32_t{v} - a.quant.inZero; }
  // The weights carry 8 G g G^T: the division by 8 is exact up to rounding toward minus infinity.
  static int32_t output(int32_t y) { return y >> 3; }
};

// B^T of F(2, 3) over four values, `stride` apart.
template <class A>
void inputTransform(A* v, uint32_t stride) {
  const A d0 = v[0], d1 = v[stride], d2 = v[2 * stride], d3 = v[3 * stride];
  v[0] = d0 - d2;
  v[stride] = d1 + d2;
  v[2 * stride] = d2 - d1;
  v[3 * stride] = d1 - d3;
}

// A^T along width, height and depth of 64 four-lane vectors (p = 16z + 4y + x) into 8 (4z + 2y + x).
template <class A>
void outputTransform(const A* source, A* target) {
  A rows[32 * kLanes];  // after width: [z][y][x of 2][lane]
  for (uint32_t zy = 0; zy < 16; ++zy)
    for (uint32_t l = 0; l < kLanes; ++l) {
      const A* m = source + zy * 4 * kLanes + l;
      rows[(zy * 2) * kLanes + l] = m[0] + m[kLanes] + m[2 * kLanes];
      rows[(zy * 2 + 1) * kLanes + l] = m[kLanes] - m[2 * kLanes] - m[3 * kLanes];
    }
  A planes[16 * kLanes];  // after height: [z][y of 2][x of 2][lane]
  for (uint32_t z = 0; z < 4; ++z)
    for (uint32_t x = 0; x < 2; ++x)
      for (uint32_t l = 0; l < kLanes; ++l) {
        const auto m = [&](uint32_t y) { return rows[((z * 4 + y) * 2 + x) * kLanes + l]; };
        planes[((z * 2 + 0) * 2 + x) * kLanes + l] = m(0) + m(1) + m(2);
        planes[((z * 2 + 1) * 2 + x) * kLanes + l] = m(1) - m(2) - m(3);
      }
  for (uint32_t yx = 0; yx < 4; ++yx)
    for (uint32_t l = 0; l < kLanes; ++l) {
      const auto m = [&](uint32_t z) { return planes[(z * 4 + yx) * kLanes + l]; };
      target[yx * kLanes + l] = m(0) + m(1) + m(2);
      target[(4 + yx) * kLanes + l] = m(1) - m(2) - m(3);
    }
}

template <class T>
void winograd(const Conv3DArgs<T>& a) {
  using W = Wino<T>;
  using V = typename W::V;
  using M = typename W::M;
  const Volume3D<const T>& in = a.in;
  const uint32_t cin = in.c, cout = a.out.c, quads = (cout + 3) / 4;
  const uint64_t c4 = uint64_t{quads} * 4;
  auto* sums = static_cast<M*>(a.scratch);                                         // [q][tile][p][lane]
  auto* vin = reinterpret_cast<V*>(static_cast<uint8_t*>(a.scratch) + 1024 * c4);  // [p][i][tile]
  const auto* u = static_cast<const typename W::U*>(a.weights);                    // [p][q][i][lane]
  const uint32_t nD = (a.out.d + 1) / 2, nH = (a.out.h + 1) / 2, nW = (a.out.w + 7) / 8;
  for (uint32_t bz = 0; bz < nD; ++bz)
    for (uint32_t by = 0; by < nH; ++by)
      for (uint32_t bx = 0; bx < nW; ++bx) {
        const uint32_t z0 = 2 * bz, y0 = 2 * by, x0 = 8 * bx;
        // Input transform of every channel: four tiles of 4 x 4 x 4.
        for (uint32_t i = 0; i < cin; ++i) {
          M block[kPositions * kTiles];  // [p][tile]
          for (uint32_t z = 0; z < 4; ++z)
            for (uint32_t y = 0; y < 4; ++y)
              for (uint32_t t = 0; t < kTiles; ++t)
                for (uint32_t x = 0; x < 4; ++x) {
                  const uint32_t dz = z0 + z, dy = y0 + y, dx = x0 + 2 * t + x;
                  const bool inside = dz < in.d && dy < in.h && dx < in.w;
                  const T* at = in.data + i * in.channel() + dz * in.plane() + uint64_t{dy} * in.pitch + dx;
                  block[(16 * z + 4 * y + x) * kTiles + t] = inside ? static_cast<M>(W::input(a, *at)) : M{};
                }
          for (uint32_t zy = 0; zy < 16; ++zy)
            for (uint32_t t = 0; t < kTiles; ++t) inputTransform(block + zy * 4 * kTiles + t, kTiles);
          for (uint32_t z = 0; z < 4; ++z)
            for (uint32_t x = 0; x < 4; ++x)
              for (uint32_t t = 0; t < kTiles; ++t)
                inputTransform(block + (16 * z + x) * kTiles + t, 4 * kTiles);
          for (uint32_t yx = 0; yx < 16; ++yx)
            for (uint32_t t = 0; t < kTiles; ++t) inputTransform(block + yx * kTiles + t, 16 * kTiles);
          for (uint32_t p = 0; p < kPositions; ++p)
            for (uint32_t t = 0; t < kTiles; ++t)
              vin[(uint64_t{p} * cin + i) * kTiles + t] = static_cast<V>(block[p * kTiles + t]);
        }
        // Products, summed over the input channels in increasing order.
        for (uint32_t p = 0; p < kPositions; ++p)
          for (uint32_t q = 0; q < quads; ++q) {
            M acc[kTiles * kLanes] = {};
            const auto* w = u + (p * c4 + 4 * q) * cin;
            for (uint32_t i = 0; i < cin; ++i)
              for (uint32_t t = 0; t < kTiles; ++t)
                for (uint32_t l = 0; l < kLanes; ++l)
                  conv3d::addProduct(acc[t * kLanes + l],
                                     static_cast<M>(vin[(uint64_t{p} * cin + i) * kTiles + t]),
                                     static_cast<M>(w[4 * i + l]));
            for (uint32_t t = 0; t < kTiles; ++t)
              std::memcpy(sums + ((uint64_t{q} * kTiles + t) * kPositions + p) * kLanes, acc + t * kLanes,
                          kLanes * sizeof(M));
          }
        // Output transform and store of the outputs inside the volume.
        const uint32_t columns = std::min(8u, a.out.w - x0);
        for (uint32_t q = 0; q < quads; ++q)
          for (uint32_t t = 0; 2 * t < columns; ++t) {
            M y[8 * kLanes];
            outputTransform(sums + (uint64_t{q} * kTiles + t) * kPositions * kLanes, y);
            for (uint32_t dz = 0; dz < std::min(2u, a.out.d - z0); ++dz)
              for (uint32_t dy = 0; dy < std::min(2u, a.out.h - y0); ++dy)
                for (uint32_t dx = 0; dx < std::min(2u, columns - 2 * t); ++dx)
                  for (uint32_t l = 0; l < kLanes && 4 * q + l < cout; ++l) {
                    const uint32_t o = 4 * q + l;
                    const auto value =
                        conv3d::biasOf(a, o) + W::output(y[(4 * dz + 2 * dy + dx) * kLanes + l]);
                    a.out.data[o * a.out.channel() + (z0 + dz) * a.out.plane() +
                               uint64_t{y0 + dy} * a.out.pitch + x0 + 2 * t + dx] =
                        conv3d::finish(a, o, value);
                  }
          }
      }
}

}  // namespace

uint64_t conv3dWinogradScratch(bool bytes, uint32_t inC, uint32_t outC) {
  return 1024 * conv3d::roundUp4(outC) +
         uint64_t{bytes ? Wino<uint8_t>::kInBytes : Wino<float>::kInBytes} * inC;
}

void conv3dWinograd(const Conv3DArgs<float>& a) { winograd(a); }
void conv3dWinograd(const Conv3DArgs<uint8_t>& a) { winograd(a); }
void mf_ZelN_Conv3D_WinoOutput_FL(const float* source, float* target) { outputTransform(source, target); }
void mf_ZelN_Conv3D_WinoOutput_U8(const int32_t* source, int32_t* target) { outputTransform(source, target); }

}  // namespace vorta::ovra
