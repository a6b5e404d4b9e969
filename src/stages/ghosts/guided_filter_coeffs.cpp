#include "stages/ghosts/guided_filter_coeffs.h"

#include <hwy/highway.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

namespace vorta {

namespace {

namespace hn = hwy::HWY_NAMESPACE;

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

// Window sums of I, p, I * I and I * p, an array of each over the span. Sum is 32-bit where no window
// of squares can pass 2^31 (every radius up to 90), so that the sums and their conversions run in
// vector lanes; every sum is exact, whatever the order of its additions.
template <typename Sum>
struct Moments {
  Sum *i, *p, *ii, *ip;
};

template <typename Sum>
Moments<Sum> moments_in(Sum* block, size_t n) {
  return {block, block + n, block + 2 * n, block + 3 * n};
}

// An integer sum over N, truncated toward zero like the integer division. A double quotient is exact
// here: a true quotient off an integer lies at least 1 / N from it, far beyond the division's rounding
// error for any sum below 2^53.
template <typename Sum>
int32_t divide(Sum sum, double n) {
  return static_cast<int32_t>(static_cast<double>(sum) / n);
}

// Row y of the image, clamped, at the span's columns (border samples repeated): guide samples to gi,
// input samples to pi.
void load_row(const FilterArea& f, const KoviOFFSCREEN& guide, const KoviOFFSCREEN& input, int32_t y,
              uint8_t* gi, uint8_t* pi) {
  const ptrdiff_t yy = std::clamp(y, 0, f.height - 1);
  const int32_t first = std::max(f.area.left - f.r, 0);
  const int32_t end = std::min(f.area.right + f.r, f.width);
  const int32_t lead = first - (f.area.left - f.r), count = end - first;
  for (auto [image, out] : {std::pair{&guide, gi}, std::pair{&input, pi}}) {
    const uint8_t* row = image->ppu8Plane[0] + yy * image->pi32Pitch[0];
    if (f.step == 1) {
      std::memcpy(out + lead, row + first, static_cast<size_t>(count));
    } else {
      for (int32_t k = 0; k < count; ++k) out[lead + k] = row[static_cast<ptrdiff_t>(first + k) * f.step];
    }
    std::fill(out, out + lead, row[0]);
    std::fill(out + lead + count, out + f.span(), row[static_cast<ptrdiff_t>(f.width - 1) * f.step]);
  }
}

// The column sums move down: one row of samples enters, one leaves (zeros when none does).
template <typename Sum>
void move_columns(const Moments<Sum>& c, int32_t span, const uint8_t* gi_in, const uint8_t* pi_in,
                  const uint8_t* gi_out, const uint8_t* pi_out) {
  for (int32_t k = 0; k < span; ++k) {
    const Sum a = gi_in[k], b = pi_in[k], u = gi_out[k], v = pi_out[k];
    c.i[k] += a - u;
    c.p[k] += b - v;
    c.ii[k] += a * a - u * u;
    c.ip[k] += a * b - u * v;
  }
}

// Sums of 2r + 1 neighbouring column sums, sliding along the row: s[x] covers columns x .. x + 2r.
template <typename Sum>
void slide_row(const Sum* columns, int32_t r, int32_t w, Sum* s) {
  Sum sum = 0;
  for (int32_t k = 0; k < 2 * r + 1; ++k) sum += columns[k];
  s[0] = sum;
  for (int32_t x = 1; x < w; ++x) {
    sum += columns[x + 2 * r] - columns[x - 1];
    s[x] = sum;
  }
}

// std::clamp(v, -limit, limit).
inline float clamp_value(float v, float limit) { return v < -limit ? -limit : (limit < v ? limit : v); }

// One pixel's slope in Q10 and offset in Q4 from its window sums; both 0 where the window's input is
// all 0.
template <typename Sum>
void pixel_coefficients(Sum si, Sum sp, Sum sii, Sum sip, float inv_n, float eps, int32_t& a_q,
                        int32_t& b_q) {
  a_q = 0, b_q = 0;
  if (sp == 0) return;
  const float m_i = inv_n * static_cast<float>(si);
  const float m_p = inv_n * static_cast<float>(sp);
  const float cov = inv_n * static_cast<float>(sip) - m_i * m_p;
  const float var = inv_n * static_cast<float>(sii) - m_i * m_i;
  // The offset is formed from the slope before either is clamped.
  const float a = cov / (var + eps);
  const float b = m_p - m_i * a;
  a_q = static_cast<int32_t>(clamp_value(a, kMaxSlope) * kSlopeScale);
  b_q = static_cast<int32_t>(clamp_value(b, kMaxOffset) * kOffsetScale);
}

// The same over the lanes of 32-bit sums, step for step.
template <typename D, typename DI, typename VI>
void lane_coefficients(D d, DI di, VI si, VI sp, VI sii, VI sip, float inv_n, float eps, VI& a_q, VI& b_q) {
  const auto n = hn::Set(d, inv_n);
  const auto m_i = hn::Mul(n, hn::ConvertTo(d, si));
  const auto m_p = hn::Mul(n, hn::ConvertTo(d, sp));
  const auto cov = hn::Sub(hn::Mul(n, hn::ConvertTo(d, sip)), hn::Mul(m_i, m_p));
  const auto var = hn::Sub(hn::Mul(n, hn::ConvertTo(d, sii)), hn::Mul(m_i, m_i));
  const auto clamp = [&](auto v, float limit) {
    const auto hi = hn::Set(d, limit), lo = hn::Set(d, -limit);
    return hn::IfThenElse(hn::Lt(v, lo), lo, hn::IfThenElse(hn::Lt(hi, v), hi, v));
  };
  const auto a = hn::Div(cov, hn::Add(var, hn::Set(d, eps)));
  const auto b = hn::Sub(m_p, hn::Mul(m_i, a));
  const auto empty = hn::Eq(sp, hn::Zero(di));
  a_q = hn::IfThenZeroElse(empty, hn::ConvertTo(di, hn::Mul(clamp(a, kMaxSlope), hn::Set(d, kSlopeScale))));
  b_q = hn::IfThenZeroElse(empty, hn::ConvertTo(di, hn::Mul(clamp(b, kMaxOffset), hn::Set(d, kOffsetScale))));
}

// One row of coefficients from its window sums.
template <typename Sum>
void row_coefficients(const Moments<Sum>& s, int32_t w, float inv_n, float eps, int32_t* coef_a,
                      int32_t* coef_b) {
  int32_t x = 0;
  if constexpr (std::is_same_v<Sum, int32_t>) {
    const hn::ScalableTag<float> d;
    const hn::RebindToSigned<decltype(d)> di;
    const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
    for (; x + lanes <= w; x += lanes) {
      hn::Vec<decltype(di)> a_q, b_q;
      lane_coefficients(d, di, hn::LoadU(di, s.i + x), hn::LoadU(di, s.p + x), hn::LoadU(di, s.ii + x),
                        hn::LoadU(di, s.ip + x), inv_n, eps, a_q, b_q);
      hn::StoreU(a_q, di, coef_a + x);
      hn::StoreU(b_q, di, coef_b + x);
    }
  }
  for (; x < w; ++x) pixel_coefficients(s.i[x], s.p[x], s.ii[x], s.ip[x], inv_n, eps, coef_a[x], coef_b[x]);
}

// The rows of coefficients of the rectangle, one at a time from the top, from column sums of the
// moments that slide down it. `columns` holds zeroed sums, `window` room for one row of window sums,
// `samples` four span rows.
template <typename Sum>
class CoefficientRows {
 public:
  CoefficientRows(const FilterArea& f, const KoviOFFSCREEN& guide, const KoviOFFSCREEN& input, float eps,
                  const Moments<Sum>& columns, const Moments<Sum>& window, uint8_t* samples)
      : f_(f),
        guide_(guide),
        input_(input),
        eps_(eps),
        inv_n_(static_cast<float>(1.0 / f.taps())),
        columns_(columns),
        window_(window),
        gi_in_(samples),
        pi_in_(samples + f.span()),
        gi_out_(samples + 2 * f.span()),
        pi_out_(samples + 3 * f.span()) {
    std::fill(gi_out_, gi_out_ + 2 * f.span(), uint8_t{0});
    for (int32_t y = f.area.top - f.r; y <= f.area.top + f.r; ++y) {
      load_row(f, guide, input, y, gi_in_, pi_in_);
      move_columns(columns, f.span(), gi_in_, pi_in_, gi_out_, pi_out_);
    }
  }

  int32_t produced() const { return y_; }

  // The next row's coefficients into coef_a and coef_b (w each).
  void next(int32_t* coef_a, int32_t* coef_b) {
    const int32_t w = f_.w(), r = f_.r;
    slide_row(columns_.i, r, w, window_.i);
    slide_row(columns_.p, r, w, window_.p);
    slide_row(columns_.ii, r, w, window_.ii);
    slide_row(columns_.ip, r, w, window_.ip);
    row_coefficients(window_, w, inv_n_, eps_, coef_a, coef_b);
    if (y_ + 1 < f_.h()) {
      load_row(f_, guide_, input_, f_.area.top + y_ + r + 1, gi_in_, pi_in_);
      load_row(f_, guide_, input_, f_.area.top + y_ - r, gi_out_, pi_out_);
      move_columns(columns_, f_.span(), gi_in_, pi_in_, gi_out_, pi_out_);
    }
    ++y_;
  }

 private:
  const FilterArea& f_;
  const KoviOFFSCREEN &guide_, &input_;
  float eps_, inv_n_;
  Moments<Sum> columns_, window_;
  uint8_t *gi_in_, *pi_in_, *gi_out_, *pi_out_;
  int32_t y_ = 0;
};

// Column sums of the coefficients over the span move down: one coefficient row enters, one leaves;
// columns left and right of the rectangle repeat its edge columns.
template <typename Sum>
void move_coef_columns(Sum* col, int32_t r, int32_t w, const int32_t* in, const int32_t* out) {
  for (int32_t k = 0; k < r; ++k) col[k] += in[0] - out[0];
  for (int32_t x = 0; x < w; ++x) col[r + x] += in[x] - out[x];
  for (int32_t k = r + w; k < w + 2 * r; ++k) col[k] += in[w - 1] - out[w - 1];
}

// Window means of the coefficients at the rectangle's pixels of the outputs; outside the rectangle
// its edge coefficients repeat. Coefficient rows live in rings of `ring` rows (row y in slot
// y % ring), enough for the 2r + 2 rows that one step of the window reads. `col_a` and `col_b` hold
// span zeroed sums, `win_a` and `win_b` room for w, `zeros` w zeros.
template <typename Sum>
void mean_coefficients(const FilterArea& f, CoefficientRows<Sum>& rows, int32_t ring, int32_t* ring_a,
                       int32_t* ring_b, Sum* col_a, Sum* col_b, Sum* win_a, Sum* win_b, const int32_t* zeros,
                       int32_t out_pitch, int16_t* mean_a, int32_t* mean_b) {
  const int32_t w = f.w(), h = f.h(), r = f.r;
  const double n = f.taps();
  // Slot of row y, clamped to the rectangle, computing the rows down to it first.
  auto slot = [&](int32_t y) {
    const int32_t row = std::clamp(y, 0, h - 1);
    while (rows.produced() <= row) {
      const size_t at = static_cast<size_t>(rows.produced() % ring) * w;
      rows.next(ring_a + at, ring_b + at);
    }
    return static_cast<size_t>(row % ring) * w;
  };
  for (int32_t y = -r; y <= r; ++y) {
    const size_t at = slot(y);
    move_coef_columns(col_a, r, w, ring_a + at, zeros);
    move_coef_columns(col_b, r, w, ring_b + at, zeros);
  }
  for (int32_t y = 0; y < h; ++y) {
    slide_row(col_a, r, w, win_a);
    slide_row(col_b, r, w, win_b);
    int16_t* out_a = mean_a + static_cast<ptrdiff_t>(f.area.top + y) * out_pitch + f.area.left * f.step;
    int32_t* out_b = mean_b + static_cast<ptrdiff_t>(f.area.top + y) * out_pitch + f.area.left * f.step;
    for (int32_t x = 0; x < w; ++x) {
      out_a[x * f.step] = static_cast<int16_t>(divide(win_a[x], n));
      out_b[x * f.step] = divide(win_b[x], n) * kOffsetWiden;
    }
    if (y + 1 < h) {
      const size_t enter = slot(y + r + 1), leave = slot(y - r);
      move_coef_columns(col_a, r, w, ring_a + enter, ring_a + leave);
      move_coef_columns(col_b, r, w, ring_b + enter, ring_b + leave);
    }
  }
}

// Working memory in proportion to the rectangle's width and r, whatever its height.
template <typename Sum>
Status run(MHandle mm, const FilterArea& f, const KoviOFFSCREEN& guide, const KoviOFFSCREEN& input, float eps,
           int32_t out_pitch, int16_t* mean_a, int32_t* mean_b) {
  const size_t span = static_cast<size_t>(f.span()), w = static_cast<size_t>(f.w());
  const int32_t ring = std::min(2 * f.r + 2, f.h());
  const size_t ring_size = static_cast<size_t>(ring) * w;
  ScratchArray<Sum> sums(mm, 6 * span), windows(mm, 6 * w);
  ScratchArray<uint8_t> samples(mm, 4 * span);
  ScratchArray<int32_t> zeros(mm, w), ring_a(mm, ring_size), ring_b(mm, ring_size);
  if (!sums || !windows || !samples || !zeros || !ring_a || !ring_b) return kNoMemory;
  CoefficientRows<Sum> rows(f, guide, input, eps, moments_in(sums.get(), span), moments_in(windows.get(), w),
                            samples.get());
  // The coefficient means keep sums of their own: the moments' sums still slide below them.
  Sum *coef_columns = sums.get() + 4 * span, *coef_windows = windows.get() + 4 * w;
  mean_coefficients(f, rows, ring, ring_a.get(), ring_b.get(), coef_columns, coef_columns + span,
                    coef_windows, coef_windows + w, zeros.get(), out_pitch, mean_a, mean_b);
  return kOk;
}

}  // namespace

Status guided_filter_coeffs(MHandle mm, const KoviOFFSCREEN* guide, const KoviOFFSCREEN* input, int32_t r,
                            const __tag_rect* rect, int16_t* mean_a, int32_t* mean_b, float eps,
                            int32_t out_pitch) {
  if (!guide || !input || !mean_a || !mean_b || r < 0) return kInvalidArgument;
  FilterArea f;
  if (!filter_area(*guide, *input, rect, r, f)) return kInvalidArgument;
  // Windows of squared samples fit 32 bits up to 33025 taps, those of coefficients below 32768.
  constexpr int64_t kNarrowTaps = 32768;
  if (f.taps() < kNarrowTaps) return run<int32_t>(mm, f, *guide, *input, eps, out_pitch, mean_a, mean_b);
  return run<int64_t>(mm, f, *guide, *input, eps, out_pitch, mean_a, mean_b);
}

}  // namespace vorta
