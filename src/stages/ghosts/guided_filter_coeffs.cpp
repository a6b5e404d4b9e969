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

// The rectangle filtered and the window around each of its pixels.
struct FilterArea {
  __tag_rect area;
  int32_t r, step, width, height;
  int32_t w() const { return area.right - area.left; }
  int32_t h() const { return area.bottom - area.top; }
  int32_t span() const { return w() + 2 * r; }  // columns -r .. w + r - 1 of the rectangle
  int32_t taps() const { return (2 * r + 1) * (2 * r + 1); }
};

// The rectangle of two images of one supported format and size; false for any other pair.
bool filter_area(const KoviOFFSCREEN& guide, const KoviOFFSCREEN& input, const __tag_rect* rect, int32_t r,
                 FilterArea& f) {
  const int32_t step = sample_step(guide.u32PixelArrayFormat);
  const int32_t width = guide.i32Width, height = guide.i32Height;
  if (step == 0 || input.u32PixelArrayFormat != guide.u32PixelArrayFormat || input.i32Width != width ||
      input.i32Height != height || !guide.ppu8Plane[0] || !input.ppu8Plane[0] || width < 1 || height < 1) {
    return false;
  }
  const __tag_rect area = rect ? *rect : __tag_rect{0, 0, width, height};
  if (area.left < 0 || area.top < 0 || area.right > width || area.bottom > height ||
      area.left >= area.right || area.top >= area.bottom) {
    return false;
  }
  f = {area, r, step, width, height};
  return true;
}

// Window sums of I, p, I * I and I * p.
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

// The moments of one sample: row y of the image and column i of the span, border samples repeated.
Moments moments_at(const FilterArea& f, const KoviOFFSCREEN& guide, const KoviOFFSCREEN& input, int32_t y,
                   int32_t i) {
  const int32_t yy = std::clamp(y, 0, f.height - 1);
  const int32_t xx = std::clamp(f.area.left - f.r + i, 0, f.width - 1);
  const auto sample = [&](const KoviOFFSCREEN& image) -> int64_t {
    return image
        .ppu8Plane[0][static_cast<ptrdiff_t>(yy) * image.pi32Pitch[0] + static_cast<ptrdiff_t>(xx) * f.step];
  };
  const int64_t vi = sample(guide), vp = sample(input);
  return Moments{vi, vp, vi * vi, vi * vp};
}

// One window's slope in Q10 and offset in Q4; both 0 where the window's input is all 0.
void window_coefficients(const Moments& s, float inv_n, float eps, int32_t& a_q, int32_t& b_q) {
  a_q = 0, b_q = 0;
  if (s.p == 0) return;
  const float m_i = inv_n * static_cast<float>(s.i);
  const float m_p = inv_n * static_cast<float>(s.p);
  const float cov = inv_n * static_cast<float>(s.ip) - m_i * m_p;
  const float var = inv_n * static_cast<float>(s.ii) - m_i * m_i;
  const float a = std::clamp(cov / (var + eps), -kMaxSlope, kMaxSlope);
  const float b = std::clamp(m_p - m_i * a, -kMaxOffset, kMaxOffset);
  a_q = static_cast<int32_t>(a * kSlopeScale);
  b_q = static_cast<int32_t>(b * kOffsetScale);
}

// Every pixel's coefficients, w x h, from column sums of the moments that slide down the rectangle.
// `columns` holds span zeroed entries.
void coefficients(const FilterArea& f, const KoviOFFSCREEN& guide, const KoviOFFSCREEN& input, float eps,
                  Moments* columns, int32_t* coef_a, int32_t* coef_b) {
  const int32_t w = f.w(), h = f.h(), r = f.r, span = f.span();
  const float inv_n = static_cast<float>(1.0 / f.taps());
  for (int32_t y = f.area.top - r; y <= f.area.top + r; ++y) {
    for (int32_t i = 0; i < span; ++i) columns[i] += moments_at(f, guide, input, y, i);
  }
  for (int32_t y = 0; y < h; ++y) {
    Moments s{};
    for (int32_t i = 0; i < 2 * r + 1; ++i) s += columns[i];
    for (int32_t x = 0; x < w; ++x) {
      if (x > 0) {
        s += columns[x + 2 * r];
        s -= columns[x - 1];
      }
      const size_t at = static_cast<size_t>(y) * w + x;
      window_coefficients(s, inv_n, eps, coef_a[at], coef_b[at]);
    }
    if (y + 1 < h) {
      const int32_t leaving = f.area.top + y - r, entering = f.area.top + y + r + 1;
      for (int32_t i = 0; i < span; ++i) {
        columns[i] -= moments_at(f, guide, input, leaving, i);
        columns[i] += moments_at(f, guide, input, entering, i);
      }
    }
  }
}

// Window means of the coefficients at the rectangle's pixels of the outputs; outside the rectangle
// its edge coefficients repeat. `col_a` and `col_b` hold span zeroed entries.
void mean_coefficients(const FilterArea& f, const int32_t* coef_a, const int32_t* coef_b, int64_t* col_a,
                       int64_t* col_b, int32_t out_pitch, int16_t* mean_a, int32_t* mean_b) {
  const int32_t w = f.w(), h = f.h(), r = f.r, span = f.span(), n = f.taps();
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
    const ptrdiff_t row = static_cast<ptrdiff_t>(f.area.top + y) * out_pitch;
    for (int32_t x = 0; x < w; ++x) {
      if (x > 0) {
        sa += col_a[x + 2 * r] - col_a[x - 1];
        sb += col_b[x + 2 * r] - col_b[x - 1];
      }
      const ptrdiff_t at = row + static_cast<ptrdiff_t>(f.area.left + x) * f.step;
      mean_a[at] = static_cast<int16_t>(static_cast<int32_t>(sa / n));
      mean_b[at] = static_cast<int32_t>(sb / n) * kOffsetWiden;
    }
    if (y + 1 < h) {
      add_coef_row(y - r, -1);
      add_coef_row(y + r + 1, 1);
    }
  }
}

}  // namespace

Status guided_filter_coeffs(MHandle mm, const KoviOFFSCREEN* guide, const KoviOFFSCREEN* input, int32_t r,
                            const __tag_rect* rect, int16_t* mean_a, int32_t* mean_b, float eps,
                            int32_t out_pitch) {
  if (!guide || !input || !mean_a || !mean_b || r < 0) return kInvalidArgument;
  FilterArea f;
  if (!filter_area(*guide, *input, rect, r, f)) return kInvalidArgument;
  const size_t span = static_cast<size_t>(f.span()), pixels = static_cast<size_t>(f.w()) * f.h();
  ScratchArray<Moments> columns(mm, span);
  ScratchArray<int32_t> coef_a(mm, pixels), coef_b(mm, pixels);
  ScratchArray<int64_t> col_a(mm, span), col_b(mm, span);
  if (!columns || !coef_a || !coef_b || !col_a || !col_b) return kNoMemory;
  coefficients(f, *guide, *input, eps, columns.get(), coef_a.get(), coef_b.get());
  mean_coefficients(f, coef_a.get(), coef_b.get(), col_a.get(), col_b.get(), out_pitch, mean_a, mean_b);
  return kOk;
}

}  // namespace vorta
