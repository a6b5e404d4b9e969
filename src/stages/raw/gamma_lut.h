#pragma once

// The display curve from 10-bit linear values to 14-bit gamma values that the output conversion,
// the previews and the linear-fusion scalers share.

#include <array>
#include <cstdint>

namespace vorta {

namespace detail {

struct CurveKnot {
  double x, y;
};

// The curve's fixed rows: linear at 60 per step at first, a display gamma a little brighter than
// sRGB in the middle, the maximum at 1020 and a slight fall to the end.
inline constexpr CurveKnot kGammaKnots[] = {
    {0, 0},       {1, 60},      {2, 120},      {3, 180},      {4, 240},      {5, 300},    {6, 360},
    {7, 420},     {8, 480},     {9, 540},      {10, 600},     {11, 660},     {12, 720},   {13, 781},
    {16, 960},    {32, 1824},   {64, 3232},    {100, 4624},   {128, 5520},   {256, 8704}, {500, 12400},
    {512, 12528}, {768, 14592}, {1000, 16208}, {1020, 16336}, {1023, 16324},
};

// Monotone piecewise-cubic (Fritsch-Carlson) interpolation through the knots: no overshoot between
// them, so the table rises wherever its rows rise.
constexpr std::array<uint16_t, 1024> make_gamma_lut() {
  constexpr int n = sizeof(kGammaKnots) / sizeof(kGammaKnots[0]);
  double secant[n - 1] = {}, slope[n] = {};
  for (int i = 0; i + 1 < n; ++i) {
    secant[i] = (kGammaKnots[i + 1].y - kGammaKnots[i].y) / (kGammaKnots[i + 1].x - kGammaKnots[i].x);
  }
  slope[0] = secant[0];
  slope[n - 1] = secant[n - 2];
  for (int i = 1; i + 1 < n; ++i) {
    if (secant[i - 1] * secant[i] <= 0) continue;
    const double h0 = kGammaKnots[i].x - kGammaKnots[i - 1].x, h1 = kGammaKnots[i + 1].x - kGammaKnots[i].x;
    const double w0 = 2 * h1 + h0, w1 = h1 + 2 * h0;
    slope[i] = (w0 + w1) / (w0 / secant[i - 1] + w1 / secant[i]);
  }
  std::array<uint16_t, 1024> lut{};
  int k = 0;
  for (int v = 0; v < 1024; ++v) {
    while (k + 2 < n && v > kGammaKnots[k + 1].x) ++k;
    const double h = kGammaKnots[k + 1].x - kGammaKnots[k].x;
    const double t = (v - kGammaKnots[k].x) / h;
    const double t2 = t * t, t3 = t2 * t;
    const double y = (2 * t3 - 3 * t2 + 1) * kGammaKnots[k].y + (t3 - 2 * t2 + t) * h * slope[k] +
                     (-2 * t3 + 3 * t2) * kGammaKnots[k + 1].y + (t3 - t2) * h * slope[k + 1];
    lut[v] = static_cast<uint16_t>(y + 0.5);
  }
  return lut;
}

}  // namespace detail

/// 1024 entries, index a 10-bit linear value, entry a 14-bit display value.
inline constexpr std::array<uint16_t, 1024> kGammaLut10to14 = detail::make_gamma_lut();
/// The same curve under the name of the preview and scaler stages.
inline constexpr const std::array<uint16_t, 1024>& preview_gamma_lut = kGammaLut10to14;

}  // namespace vorta
