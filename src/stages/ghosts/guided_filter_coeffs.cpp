#include "stages/ghosts/guided_filter_coeffs.h"

#include <algorithm>

namespace vorta {

namespace {

constexpr float kMaxSlope = 32.0f;
constexpr float kMaxOffset = 4096.0f;
constexpr float kSlopeScale = 1024.0f;  // a in Q10
constexpr float kOffsetScale = 16.0f;   // b in Q4, widened to Q10 at the end
constexpr int32_t kOffsetWiden = 64;

// Sample step of the filtered plane, or 0 for a format without a supported plane.
int32_t sample_step(uint32_t format) {
  switch (format) {
    case KOVI_PAF_GRAY8:
    case KOVI_PAF_MULTIFRAME_OUT:
    case KOVI_PAF_NV12:
    case KOVI_PAF_NV21: return 1;
    case KOVI_PAF_BGR24:
    case 0x401: return 3;
    default: return 0;
  }
}

}  // namespace

Status guided_filter_coeffs(MHandle mm, const KoviOFFSCREEN* guide, const KoviOFFSCREEN* input, int32_t r,
                            const __tag_rect* rect, int16_t* mean_a, int32_t* mean_b, float eps,
                            int32_t out_pitch) {
  if (!guide || !input || !mean_a || !mean_b || r < 0) return kInvalidArgument;
  const int32_t step = sample_step(guide->u32PixelArrayFormat);
  const int32_t width = guide->i32Width, height = guide->i32Height;
  if (step == 0 || input->u32PixelArrayFormat != guide->u32PixelArrayFormat || input->i32Width != width ||
      input->i32Height != height || !guide->ppu8Plane[0] || !input->ppu8Plane[0] || width < 1 || height < 1) {
    return kInvalidArgument;
  }
  const __tag_rect area = rect ? *rect : __tag_rect{0, 0, width, height};
  if (area.left < 0 || area.top < 0 || area.right > width || area.bottom > height ||
      area.left >= area.right || area.top >= area.bottom) {
    return kInvalidArgument;
  }
  const int32_t w = area.right - area.left, h = area.bottom - area.top;
  const int32_t span = w + 2 * r;  // columns -r .. w + r - 1 of the rectangle
  const int32_t n = (2 * r + 1) * (2 * r + 1);
  const float inv_n = static_cast<float>(1.0 / n);

  auto clamp_x = [&](int32_t i) { return std::clamp(area.left - r + i, 0, width - 1); };
  auto clamp_y = [&](int32_t y) { return std::clamp(y, 0, height - 1); };
  const uint8_t* gi = guide->ppu8Plane[0];
  const uint8_t* pi = input->ppu8Plane[0];
  auto sample = [step](const uint8_t* plane, int32_t pitch, int32_t y, int32_t x) -> int64_t {
    return plane[static_cast<ptrdiff_t>(y) * pitch + static_cast<ptrdiff_t>(x) * step];
  };

  // Window sums of I, p, I * I and I * p over the image, border samples repeated.
  struct Moments {
    int64_t i, p, ii, ip;
    Moments& operator+=(const Moments& o) {
      i += o.i, p += o.p, ii += o.ii, ip += o.ip;
      return *this;
    }
    Moments& operator-=(const Moments& o) {
      i -= o.i, p -= o.p, ii -= o.ii, ip -= o.ip;
      return *this;
    }
  };
  auto moments_at = [&](int32_t y, int32_t i) {
    const int32_t yy = clamp_y(y), xx = clamp_x(i);
    const int64_t vi = sample(gi, guide->pi32Pitch[0], yy, xx), vp = sample(pi, input->pi32Pitch[0], yy, xx);
    return Moments{vi, vp, vi * vi, vi * vp};
  };
  ScratchArray<Moments> columns(mm, static_cast<size_t>(span));
  ScratchArray<int32_t> coef_a(mm, static_cast<size_t>(w) * h), coef_b(mm, static_cast<size_t>(w) * h);
  ScratchArray<int64_t> col_a(mm, static_cast<size_t>(span)), col_b(mm, static_cast<size_t>(span));
  if (!columns || !coef_a || !coef_b || !col_a || !col_b) return kNoMemory;
  for (int32_t y = area.top - r; y <= area.top + r; ++y) {
    for (int32_t i = 0; i < span; ++i) columns[i] += moments_at(y, i);
  }
  for (int32_t y = 0; y < h; ++y) {
    Moments s{};
    for (int32_t i = 0; i < 2 * r + 1; ++i) s += columns[i];
    for (int32_t x = 0; x < w; ++x) {
      if (x > 0) {
        s += columns[x + 2 * r];
        s -= columns[x - 1];
      }
      int32_t a_q = 0, b_q = 0;
      if (s.p != 0) {
        const float m_i = inv_n * static_cast<float>(s.i);
        const float m_p = inv_n * static_cast<float>(s.p);
        const float cov = inv_n * static_cast<float>(s.ip) - m_i * m_p;
        const float var = inv_n * static_cast<float>(s.ii) - m_i * m_i;
        const float a = std::clamp(cov / (var + eps), -kMaxSlope, kMaxSlope);
        const float b = std::clamp(m_p - m_i * a, -kMaxOffset, kMaxOffset);
        a_q = static_cast<int32_t>(a * kSlopeScale);
        b_q = static_cast<int32_t>(b * kOffsetScale);
      }
      coef_a[static_cast<size_t>(y) * w + x] = a_q;
      coef_b[static_cast<size_t>(y) * w + x] = b_q;
    }
    if (y + 1 < h) {
      const int32_t leaving = area.top + y - r, entering = area.top + y + r + 1;
      for (int32_t i = 0; i < span; ++i) {
        columns[i] -= moments_at(leaving, i);
        columns[i] += moments_at(entering, i);
      }
    }
  }

  // Window means of the coefficients; outside the rectangle its edge coefficients repeat.
  auto coef_row = [&](int32_t y) { return static_cast<size_t>(std::clamp(y, 0, h - 1)) * w; };
  auto coef_col = [&](int32_t i) { return static_cast<size_t>(std::clamp(i - r, 0, w - 1)); };
  auto add_coef_row = [&](int32_t y, int sign) {
    const size_t base = coef_row(y);
    for (int32_t i = 0; i < span; ++i) {
      col_a[i] += sign * coef_a[base + coef_col(i)];
      col_b[i] += sign * coef_b[base + coef_col(i)];
    }
  };
  for (int32_t y = -r; y <= r; ++y) add_coef_row(y, 1);
  for (int32_t y = 0; y < h; ++y) {
    int64_t sa = 0, sb = 0;
    for (int32_t i = 0; i < 2 * r + 1; ++i) sa += col_a[i], sb += col_b[i];
    const ptrdiff_t row = static_cast<ptrdiff_t>(area.top + y) * out_pitch;
    for (int32_t x = 0; x < w; ++x) {
      if (x > 0) {
        sa += col_a[x + 2 * r] - col_a[x - 1];
        sb += col_b[x + 2 * r] - col_b[x - 1];
      }
      const ptrdiff_t at = row + static_cast<ptrdiff_t>(area.left + x) * step;
      mean_a[at] = static_cast<int16_t>(static_cast<int32_t>(sa / n));
      mean_b[at] = static_cast<int32_t>(sb / n) * kOffsetWiden;
    }
    if (y + 1 < h) {
      add_coef_row(y - r, -1);
      add_coef_row(y + r + 1, 1);
    }
  }
  return kOk;
}

}  // namespace vorta
