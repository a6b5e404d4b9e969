// Vismet's colour conversion: every kernel between BGR and the module's YCbCr layouts, and the few
// RGB, 5:6:5 and gray ones, in the 15-bit fixed point of full-range BT.601. A YCbCr layout is a row
// of where a pixel finds its luma and its group its chroma; one pair of loops serves them all.

#include <algorithm>

#include "modules/vismet/vismet_image.h"

namespace vorta::vismet {
namespace {

inline uint8_t clampByte(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

void toBgr(int32_t y, int32_t u, int32_t v, uint8_t* out) {
  const int32_t ys = y * 32768 + 16384;
  u -= 128, v -= 128;
  out[0] = clampByte((ys + 58065 * u) >> 15);
  out[1] = clampByte((ys - 11277 * u - 23401 * v) >> 15);
  out[2] = clampByte((ys + 45941 * v) >> 15);
}

// One pixel's luma and its chroma in 15-bit fixed point, without offset.
struct Ycc {
  int32_t y, cb, cr;
};
Ycc fromBgr(const uint8_t* p) {
  const int32_t b = p[0], g = p[1], r = p[2];
  const int32_t s = 3736 * b + 19235 * g + 9798 * r;
  return {(s + 16384) >> 15, ((b * 128 - (s >> 8)) * 18492) >> 7, ((r * 128 - (s >> 8)) * 23372) >> 7};
}
inline uint8_t chromaOf(int32_t c) { return clampByte(((c + 16384) >> 15) + 128); }

// How a group's shared chroma is formed from its pixels.
enum class ChromaForm { kOwn, kRoundedMean, kExactMean };

struct Layout {
  uint32_t format;
  int32_t groupW, groupH;  // pixels that share one chroma pair
  ChromaForm form;
};
constexpr Layout kLayouts[] = {
    {kYcc, 1, 1, ChromaForm::kOwn},           {kI444, 1, 1, ChromaForm::kOwn},
    {kYuyv, 2, 1, ChromaForm::kRoundedMean},  {kUyvy, 2, 1, ChromaForm::kRoundedMean},
    {kYyuv, 2, 1, ChromaForm::kRoundedMean},  {kYvyuAlt, 2, 1, ChromaForm::kRoundedMean},
    {kNv16, 2, 1, ChromaForm::kRoundedMean},  {kI422, 2, 1, ChromaForm::kRoundedMean},
    {kGroups8, 2, 1, ChromaForm::kExactMean}, {kNv12, 2, 2, ChromaForm::kExactMean},
    {kNv21, 2, 2, ChromaForm::kExactMean},    {kI420, 2, 2, ChromaForm::kRoundedMean},
};

// Byte positions of Y0, Y1, U and V in a 4-byte pair of the packed 4:2:2 layouts.
struct PairBytes {
  int32_t y0, y1, u, v;
};
PairBytes pairBytes(uint32_t format) {
  switch (format) {
    case kUyvy: return {1, 3, 0, 2};
    case kYyuv: return {0, 1, 2, 3};
    case kYvyuAlt: return {2, 0, 3, 1};
    default: return {0, 2, 1, 3};  // kYuyv
  }
}

uint8_t* lumaAt(const Image& m, int32_t x, int32_t y) {
  uint8_t* row = m.plane[0] + static_cast<int64_t>(y) * m.pitch[0];
  switch (m.format) {
    case kYcc: return row + 3 * x;
    case kGroups8: return row + 16 * (x / 8) + x % 8;
    case kYuyv:
    case kUyvy:
    case kYyuv:
    case kYvyuAlt: {
      const PairBytes b = pairBytes(m.format);
      return row + 4 * (x / 2) + (x % 2 == 0 ? b.y0 : b.y1);
    }
    default: return row + x;  // planar and semi-planar layouts
  }
}

// The U and V bytes of chroma group (gx, gy).
void chromaAt(const Image& m, int32_t gx, int32_t gy, uint8_t** u, uint8_t** v) {
  const auto row = [&](int i, int32_t r) { return m.plane[i] + static_cast<int64_t>(r) * m.pitch[i]; };
  switch (m.format) {
    case kYcc: *u = row(0, gy) + 3 * gx + 1, *v = *u + 1; return;
    case kGroups8: {
      uint8_t* g = row(0, gy) + 16 * (gx / 4);
      *u = g + 8 + gx % 4, *v = g + 12 + gx % 4;
      return;
    }
    case kYuyv:
    case kUyvy:
    case kYyuv:
    case kYvyuAlt: {
      const PairBytes b = pairBytes(m.format);
      uint8_t* pair = row(0, gy) + 4 * gx;
      *u = pair + b.u, *v = pair + b.v;
      return;
    }
    case kNv12:
    case kNv16: *u = row(1, gy) + 2 * gx, *v = *u + 1; return;
    case kNv21: *v = row(1, gy) + 2 * gx, *u = *v + 1; return;
    default: *u = row(1, gy) + gx, *v = row(2, gy) + gx; return;  // three planes
  }
}

const Layout* layoutOf(uint32_t format) {
  for (const Layout& l : kLayouts)
    if (l.format == format) return &l;
  return nullptr;
}

// The groups a kernel covers: whole groups only, nothing for a 4:2:0 image below 2 x 2.
void groups(const Layout& l, const Image& m, int32_t* gw, int32_t* gh) {
  *gw = m.width / l.groupW, *gh = m.height / l.groupH;
  if (l.format == kGroups8) *gw = (m.width >> 3) * 4;
}

void yccToBgr(const Layout& l, const Image& src, Image& dst) {
  int32_t gw, gh;
  groups(l, src, &gw, &gh);
  for (int32_t gy = 0; gy < gh; ++gy)
    for (int32_t gx = 0; gx < gw; ++gx) {
      uint8_t *u, *v;
      chromaAt(src, gx, gy, &u, &v);
      for (int32_t dy = 0; dy < l.groupH; ++dy)
        for (int32_t dx = 0; dx < l.groupW; ++dx) {
          const int32_t x = gx * l.groupW + dx, y = gy * l.groupH + dy;
          toBgr(*lumaAt(src, x, y), *u, *v, dst.plane[0] + static_cast<int64_t>(y) * dst.pitch[0] + 3 * x);
        }
    }
}

void bgrToYcc(const Layout& l, const Image& src, Image& dst) {
  int32_t gw, gh;
  groups(l, dst, &gw, &gh);
  const int32_t n = l.groupW * l.groupH;
  for (int32_t gy = 0; gy < gh; ++gy)
    for (int32_t gx = 0; gx < gw; ++gx) {
      int32_t cbSum = 0, crSum = 0, uSum = 0, vSum = 0;
      for (int32_t dy = 0; dy < l.groupH; ++dy)
        for (int32_t dx = 0; dx < l.groupW; ++dx) {
          const int32_t x = gx * l.groupW + dx, y = gy * l.groupH + dy;
          const Ycc c = fromBgr(src.plane[0] + static_cast<int64_t>(y) * src.pitch[0] + 3 * x);
          *lumaAt(dst, x, y) = static_cast<uint8_t>(c.y);
          cbSum += c.cb, crSum += c.cr, uSum += chromaOf(c.cb), vSum += chromaOf(c.cr);
        }
      uint8_t *u, *v;
      chromaAt(dst, gx, gy, &u, &v);
      if (l.form == ChromaForm::kExactMean) {
        const int32_t shift = n == 2 ? 16 : 17;
        *u = clampByte(((cbSum + (1 << (shift - 1))) >> shift) + 128);
        *v = clampByte(((crSum + (1 << (shift - 1))) >> shift) + 128);
      } else {
        // n is 1, 2 or 4: a rounded mean of the pixels' own chroma bytes.
        *u = static_cast<uint8_t>((uSum + n / 2) / n);
        *v = static_cast<uint8_t>((vSum + n / 2) / n);
      }
    }
}

// The one-pixel kernels outside YCbCr.
bool pixelKernel(const Image& src, Image& dst) {
  const uint32_t s = src.format, d = dst.format;
  const auto rgb565 = [](int32_t r, int32_t g, int32_t b) {
    return static_cast<uint16_t>((r & 0xF8) << 8 | (g >> 2) << 5 | b >> 3);
  };
  for (int32_t y = 0; y < src.height; ++y) {
    const uint8_t* in = src.plane[0] + static_cast<int64_t>(y) * src.pitch[0];
    uint8_t* out = dst.plane[0] + static_cast<int64_t>(y) * dst.pitch[0];
    for (int32_t x = 0; x < src.width; ++x) {
      if ((s == kBgr && d == kRgb) || (s == kRgb && d == kBgr)) {
        out[3 * x] = in[3 * x + 2], out[3 * x + 1] = in[3 * x + 1], out[3 * x + 2] = in[3 * x];
      } else if ((s == kBgr || s == kRgb) && d == kRgb565) {
        const uint8_t* p = in + 3 * x;
        const uint16_t w = s == kBgr ? rgb565(p[2], p[1], p[0]) : rgb565(p[0], p[1], p[2]);
        out[2 * x] = static_cast<uint8_t>(w), out[2 * x + 1] = static_cast<uint8_t>(w >> 8);
      } else if (s == kRgb565 && d == kBgr) {
        const uint16_t w = static_cast<uint16_t>(in[2 * x] | in[2 * x + 1] << 8);
        out[3 * x] = static_cast<uint8_t>((w << 3) & 0xF8),
                out[3 * x + 1] = static_cast<uint8_t>((w >> 3) & 0xFC);
        out[3 * x + 2] = static_cast<uint8_t>((w >> 8) & 0xF8);
      } else if (s == kBgr && d == kGray) {
        const uint8_t* p = in + 3 * x;
        out[x] = static_cast<uint8_t>((9798 * p[2] + 19235 * p[1] + 3736 * p[0] + 16384) >> 15);
      } else {
        return false;
      }
    }
  }
  return true;
}

bool hasPixelKernel(uint32_t s, uint32_t d) {
  return (s == kBgr && (d == kRgb || d == kRgb565 || d == kGray)) ||
         (s == kRgb && (d == kBgr || d == kRgb565)) || (s == kRgb565 && d == kBgr);
}

}  // namespace

Status convertImage(const Image& s, Image& d) {
  Image src = s, dst = d;
  // Only a planar format without a layout is refused, and it keeps its planes as they are.
  static_cast<void>(setPlanes(src)), static_cast<void>(setPlanes(dst));
  if (src.format == dst.format) return copyImage(src, dst);
  if (hasPixelKernel(src.format, dst.format)) {
    pixelKernel(src, dst);
    return 0;
  }
  if (dst.format == kBgr) {
    if (const Layout* l = layoutOf(src.format)) {
      yccToBgr(*l, src, dst);
      return 0;
    }
  }
  if (src.format == kBgr) {
    if (const Layout* l = layoutOf(dst.format)) {
      bgrToYcc(*l, src, dst);
      return 0;
    }
  }
  return kVismetBadFormat;
}

}  // namespace vorta::vismet
