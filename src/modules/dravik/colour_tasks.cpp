/*
 * Both tasks do their set-up once in the constructor, so the row loops stay simple. CCM copies its
 * matrix; Gamma turns a tone curve into a full table by solving a natural spline through the
 * curve's knots and sampling it at the table's codes. Callers of one task share the counter `next`
 * and claim rows from it until `end`, so besides that counter a call writes only the rows it
 * claimed.
 */
#include "modules/dravik/colour_tasks.h"

#include <algorithm>
#include <cmath>

#include "runtime/base/arith.h"
#include "runtime/base/display_curves.h"

namespace vorta::hx {
namespace {

constexpr int kCurvePoints = 257;

// The input axis of a host curve: 4 i, and 1023 (not 1024) at the end.
float curveAxis(int i) { return i == kCurvePoints - 1 ? 1023.0f : 4.0f * static_cast<float>(i); }

// Second derivatives of the natural cubic spline through the knots (zero at both ends).
std::vector<float> naturalSpline(const std::vector<float>& x, const std::vector<float>& y) {
  const int n = static_cast<int>(x.size());
  std::vector<float> m(n, 0.0f), upper(n, 0.0f), rhs(n, 0.0f);
  // Forward elimination of the tridiagonal system with diagonal 2.
  std::vector<float> diag(n, 2.0f);
  for (int i = 1; i < n - 1; ++i) {
    const float h0 = x[i] - x[i - 1], h1 = x[i + 1] - x[i];
    // lower and upper sum to 1 against a diagonal of 2, so the elimination needs no pivoting. The
    // knots must rise strictly, since h0 and h1 are divisors.
    const float lower = h0 / (h0 + h1);
    upper[i] = h1 / (h0 + h1);
    rhs[i] = 6.0f * ((y[i + 1] - y[i]) / h1 - (y[i] - y[i - 1]) / h0) / (h0 + h1);
    if (i > 1) {
      const float f = lower / diag[i - 1];
      diag[i] -= f * upper[i - 1];
      rhs[i] -= f * rhs[i - 1];
    }
  }
  // Both end values stay 0, so the last interior row has no upper term to subtract.
  for (int i = n - 2; i >= 1; --i) m[i] = (rhs[i] - (i < n - 2 ? upper[i] * m[i + 1] : 0.0f)) / diag[i];
  return m;
}

float splineAt(const std::vector<float>& x, const std::vector<float>& y, const std::vector<float>& m,
               float v) {
  int lo = 0, hi = static_cast<int>(x.size()) - 1;
  // A v that lies on an inner knot goes to the interval on its right: with knots 0, 4, 8, v = 4
  // ends at lo = 1.
  while (hi - lo > 1) {
    const int k = (hi + lo) / 2;
    if (x[k] > v)
      hi = k;
    else
      lo = k;
  }
  const float h = x[hi] - x[lo];
  const float a = (x[hi] - v) / h, b = (v - x[lo]) / h;
  const float cubic = h * h * ((a * a * a - a) * m[lo] + (b * b * b - b) * m[hi]);
  return static_cast<float>(a * y[lo] + b * y[hi] + static_cast<double>(cubic) / 6.0);
}

}  // namespace

CCM::CCM(Mat* image, int depth, const float* ccm)
    : image_(image), maxval_((1 << depth) - 1), cols_(image->cols) {
  std::copy(ccm, ccm + 9, ccm_);
}

void CCM::operator()(int* next, int end) const {
  for (int r = claimItem(next); r < end; r = claimItem(next)) {
    auto* p = image_->ptr<uint16_t>(r);
    for (int x = 0; x < cols_; ++x, p += 3) {
      const float b = static_cast<int16_t>(p[0]), g = static_cast<int16_t>(p[1]),
                  red = static_cast<int16_t>(p[2]);
      // The matrix is in R, G, B order and the pixel in B, G, R, so the matrix's last row gives
      // out[0].
      const float out[3] = {ccm_[6] * red + ccm_[7] * g + ccm_[8] * b,
                            ccm_[3] * red + ccm_[4] * g + ccm_[5] * b,
                            ccm_[0] * red + ccm_[1] * g + ccm_[2] * b};
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<uint16_t>(std::clamp(saturate_round<int32_t>(out[c]), 0, maxval_));
    }
  }
}

Gamma::Gamma(Mat* image, int depth, const uint16_t* curve, bool linearise)
    : image_(image), rowElems_(image != nullptr ? image->cols * 3 : 0) {
  if (curve != nullptr && (depth < 10 || depth > 14)) return;
  const int size = 1 << depth;
  const int maxv = size - 1;
  table_.assign(size, 0);
  if (curve == nullptr) {
    for (int i = 0; i < size; ++i) {
      const double x = static_cast<double>(i) / maxv;
      double y;
      if (!linearise)
        y = kRec709.encode(x);
      else if (x > 1)
        y = 1;
      else
        y = Rec709Decode::decode(x);
      table_[i] = static_cast<uint16_t>(std::clamp(saturate_round<int32_t>(y * maxv), 0, maxv));
    }
    return;
  }
  std::vector<float> kx(kCurvePoints), ky(kCurvePoints);
  for (int i = 0; i < kCurvePoints; ++i) {
    // Linearising swaps the two axes, which inverts the curve.
    kx[i] = linearise ? curve[i] : curveAxis(i);
    ky[i] = linearise ? curveAxis(i) : curve[i];
  }
  const float xlast = kx.back();
  const float ymax = *std::max_element(ky.begin(), ky.end());
  if (xlast <= 0 || ymax <= 0) return;  // no scale: the table stays all zero
  for (int i = 0; i < kCurvePoints; ++i) {
    // Stretches both axes to the table's range: at depth 14 the forward knot at 4 moves to 4 *
    // 16383 / 1023, about 64.06.
    kx[i] *= static_cast<float>(maxv) / xlast;
    ky[i] *= static_cast<float>(maxv) / ymax;
  }
  const std::vector<float> m = naturalSpline(kx, ky);
  const float xmin = *std::min_element(kx.begin(), kx.end()), xmax = *std::max_element(kx.begin(), kx.end());
  float value = 0;
  for (int i = 0; i < size; ++i) {
    const float v = static_cast<float>(i);
    // Codes past the last knot repeat the value before them, so a last knot that rounds to just
    // under maxv leaves no gap at the top.
    if (xmin <= v && v <= xmax) value = splineAt(kx, ky, m, v);
    table_[i] = static_cast<uint16_t>(std::clamp(saturate_trunc<int32_t>(value), 0, maxv));
  }
}

void Gamma::operator()(int* next, int end) const {
  const int last = static_cast<int>(table_.size()) - 1;
  for (int r = claimItem(next); r < end; r = claimItem(next)) {
    auto* p = image_->ptr<uint16_t>(r);
    // Samples beyond the table take its last entry: with 16384 entries, 20000 reads entry 16383.
    // The table must not be empty here.
    for (int i = 0; i < rowElems_; ++i) p[i] = table_[std::min<int>(p[i], last)];
  }
}

}  // namespace vorta::hx
