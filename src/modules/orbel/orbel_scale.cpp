// Scaling into the net's 384 x 384 RGB image: each output pixel averages four samples half a cell
// apart; YUV sources convert the averaged samples with 14-bit integer weights.

#include <cstring>
#include <initializer_list>

#include "modules/orbel/orbel_context.h"

namespace vorta::orbel {
namespace {

struct Grid {
  float sx, sy;
  int32_t hx, hy;
};

// The source position of output column (or row) i.
inline int32_t at(float s, int32_t i) { return static_cast<int32_t>(s * static_cast<float>(i)); }

// A converted channel: out-of-range values saturate by the sign of the unshifted sum.
inline uint8_t fixed14(int32_t unshifted) {
  const int32_t v = unshifted >> 14;
  if (v >= 0 && v <= 255) return static_cast<uint8_t>(v);
  return unshifted >= 8192 ? 255 : 0;
}

void yuvToRgb(uint32_t lumaSum, int32_t u, int32_t v, uint8_t* out) {
  const auto y14 = static_cast<int32_t>((lumaSum * 4096u) & ~0x3FFFu);
  u -= 128, v -= 128;
  out[0] = fixed14(y14 + 22987 * v + 8192);
  out[1] = fixed14(y14 - 5636 * u - 11698 * v + 8192);
  out[2] = fixed14(y14 + 29049 * u + 8192);
}

// Byte positions of Y, U and V inside a packed 4:2:2 group of two pixels.
struct Packed422 {
  uint32_t code;
  int32_t y, u, v;
};
constexpr Packed422 kPacked422[] = {
    {0x501, 2, 1, 3},
    {0x502, 2, 3, 1},
    {0x505, 0, 1, 3},
    {0x506, 0, 3, 1},
};

struct SemiPlanar {
  uint32_t code;
  bool planar;  // three planes Y, U, V; else luma and interleaved pairs
  int32_t u;    // position of U in a pair (V is the other)
};
constexpr SemiPlanar kFourTwoZero[] = {{0x601, true, 0}, {0x801, false, 0}, {0x802, false, 1}};

template <typename Sample>
void forEachPixel(const Grid& g, Image& out, Sample sample) {
  for (int32_t y = 0; y < kSide; ++y) {
    const int32_t ys = at(g.sy, y);
    uint8_t* row = out.data + static_cast<int64_t>(y) * out.pitch;
    for (int32_t x = 0; x < kSide; ++x) sample(at(g.sx, x), ys, row + 3 * x);
  }
}

}  // namespace

Status scaleToRgb(const KoviOFFSCREEN& image, Image& out) {
  Grid g;
  g.sx = static_cast<float>(image.i32Width) / kSide;
  g.sy = static_cast<float>(image.i32Height) / kSide;
  g.hx = static_cast<int32_t>(g.sx / 2), g.hy = static_cast<int32_t>(g.sy / 2);
  const uint32_t code = image.u32PixelArrayFormat;
  const uint8_t* p0 = image.ppu8Plane[0];
  const int64_t pitch0 = image.pi32Pitch[0];

  if (code == 0x204 || code == 0x201) {
    const bool swap = code == 0x201;
    forEachPixel(g, out, [&](int32_t xs, int32_t ys, uint8_t* o) {
      for (int32_t c = 0; c < 3; ++c) {
        const int32_t ch = swap ? 2 - c : c;
        const uint32_t sum = p0[ys * pitch0 + 3 * xs + ch] + p0[ys * pitch0 + 3 * (xs + g.hx) + ch] +
                             p0[(ys + g.hy) * pitch0 + 3 * xs + ch] +
                             p0[(ys + g.hy) * pitch0 + 3 * (xs + g.hx) + ch];
        o[c] = static_cast<uint8_t>(sum / 4);
      }
    });
    return kOk;
  }
  for (const Packed422& f : kPacked422) {
    if (f.code != code) continue;
    forEachPixel(g, out, [&](int32_t xs, int32_t ys, uint8_t* o) {
      uint32_t y = 0, u = 0, v = 0;
      for (int32_t dy : {0, g.hy})
        for (int32_t dx : {0, g.hx}) {
          const uint8_t* group = p0 + (ys + dy) * pitch0 + ((xs + dx) / 2) * 4;
          y += group[f.y], u += group[f.u], v += group[f.v];
        }
      yuvToRgb(y, static_cast<int32_t>(u / 4), static_cast<int32_t>(v / 4), o);
    });
    return kOk;
  }
  for (const SemiPlanar& f : kFourTwoZero) {
    if (f.code != code) continue;
    forEachPixel(g, out, [&](int32_t xs, int32_t ys, uint8_t* o) {
      uint32_t y = 0, u = 0, v = 0;
      for (int32_t dy : {0, g.hy})
        for (int32_t dx : {0, g.hx}) y += p0[(ys + dy) * pitch0 + xs + dx];
      for (int32_t dy : {0, g.hy / 2})
        for (int32_t dx : {0, g.hx}) {
          const int32_t cx = (xs + dx) / 2, cy = ys / 2 + dy;
          if (f.planar) {
            u += image.ppu8Plane[1][cy * image.pi32Pitch[1] + cx];
            v += image.ppu8Plane[2][cy * image.pi32Pitch[2] + cx];
          } else {
            const uint8_t* pair = image.ppu8Plane[1] + cy * image.pi32Pitch[1] + 2 * cx;
            u += pair[f.u], v += pair[1 - f.u];
          }
        }
      yuvToRgb(y, static_cast<int32_t>(u / 4), static_cast<int32_t>(v / 4), o);
    });
    return kOk;
  }
  return kBadFormat;
}

}  // namespace vorta::orbel
