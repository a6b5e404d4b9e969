// What the flow estimator runs at each pyramid level: the per-patch structure tensor, the inverse
// search of one flow vector per patch, the densification into a flow per pixel, and the edge-aware
// filtering of the patch flow at coarser levels.

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "image/imgproc/dis_flow_impl.h"
#include "image/imgproc/dis_flow_steps.h"
#include "image/mqv/cv_view.h"

namespace vorta::mqv {
namespace {

constexpr float kInf = 1e10f;
constexpr float kEps = 0.001f;
// Without mean normalisation a brightness offset between the patches is compensated up to this
// fraction of the reference patch's mean.
constexpr float kOffsetLimit = 0.3f;
// The largest move of a patch per component in one gradient-descent refinement.
constexpr float kMaxStep = 1.5f;
// A filtered patch flow replaces the searched one unless its distance is worse by this much.
constexpr float kFilterSlack = 8192.0f;
// Guide and flow smoothing of the offset filter.
constexpr float kGuideWeight = 0.05f;
constexpr int32_t kGuideRange = 40;
constexpr float kFlowRange = 4.0f;

// Clamps a value that may be NaN into [lo, hi] (NaN gives lo).
inline float clampf(float v, float lo, float hi) { return std::max(lo, std::min(v, hi)); }

struct Bilinear {
  float w00, w01, w10, w11;
};

inline float interpolate(const uint8_t* p, int32_t stride, const Bilinear& b) {
  return b.w00 * p[0] + b.w01 * p[1] + b.w10 * p[stride] + b.w11 * p[stride + 1];
}

// The patch of the second image for a patch of I0 with origin (i, j) and flow (u, v).
struct Placement {
  const uint8_t* i1;     // top-left pixel in the bordered second image
  const uint8_t* mask1;  // the same pixel of the bordered second mask
  Bilinear weights;
};

// The per-level data that every patch computation reads.
struct LevelView {
  int32_t psz, border, w, h;
  float n;  // pixels per patch
  const Mat* I0;
  const Mat* I1_ext;
  const Mat* mask1_ext;

  Placement place(int32_t i, int32_t j, float u, float v) const {
    const float i1 = clampf(static_cast<float>(i) + v + static_cast<float>(border),
                            static_cast<float>(border - psz + 1), static_cast<float>(border + h - 1));
    const float j1 = clampf(static_cast<float>(j) + u + static_cast<float>(border),
                            static_cast<float>(border - psz + 1), static_cast<float>(border + w - 1));
    const float di = i1 - std::floor(i1);
    const float dj = j1 - std::floor(j1);
    const int32_t r = static_cast<int32_t>(i1), c = static_cast<int32_t>(j1);
    const uint8_t* mask = mask1_ext != nullptr ? mask1_ext->ptr(r) + c : nullptr;
    return {I1_ext->ptr(r) + c, mask, {(1 - di) * (1 - dj), (1 - di) * dj, di * (1 - dj), di * dj}};
  }

  const uint8_t* patch0(int32_t i, int32_t j) const { return I0->ptr(i) + j; }

  // Sum of squared differences less the squared mean difference: blind to a brightness offset.
  float meanNormDistance(const uint8_t* p0, const Placement& p) const {
    const int32_t s0 = I0->step, s1 = I1_ext->step;
    float sum = 0, sq = 0;
    for (int32_t r = 0; r < psz; ++r) {
      for (int32_t c = 0; c < psz; ++c) {
        const float d = interpolate(p.i1 + r * s1 + c, s1, p.weights) - p0[r * s0 + c];
        sum += d;
        sq += d * d;
      }
    }
    return sq - sum * sum / n;
  }

  float computePatchOffset(const uint8_t* p0, const Placement& p) const {
    return mqv::computePatchOffset(p0, p.i1, I0->step, I1_ext->step, psz, p.weights.w00, p.weights.w01,
                                   p.weights.w10, p.weights.w11);
  }

  float offsetDistance(const uint8_t* p0, const Placement& p, float offset) const {
    const int32_t s0 = I0->step, s1 = I1_ext->step;
    float sq = 0;
    for (int32_t r = 0; r < psz; ++r) {
      for (int32_t c = 0; c < psz; ++c) {
        const float d = interpolate(p.i1 + r * s1 + c, s1, p.weights) - p0[r * s0 + c] - offset;
        sq += d * d;
      }
    }
    return sq;
  }

  // The sums of one gradient-descent evaluation, with d = I1 - offset - I0 per pixel: S d, S d^2,
  // S d Ix and S d Iy.
  struct DescentSums {
    float sum = 0, sq = 0, gx = 0, gy = 0;
  };

  DescentSums descentSums(const uint8_t* p0, const Placement& p, const int16_t* ix, const int16_t* iy,
                          int32_t grad_stride, float offset) const {
    const int32_t s0 = I0->step, s1 = I1_ext->step;
    DescentSums t;
    for (int32_t r = 0; r < psz; ++r) {
      for (int32_t c = 0; c < psz; ++c) {
        const float d = interpolate(p.i1 + r * s1 + c, s1, p.weights) - offset - p0[r * s0 + c];
        t.sum += d;
        t.sq += d * d;
        t.gx += d * ix[r * grad_stride + c];
        t.gy += d * iy[r * grad_stride + c];
      }
    }
    return t;
  }

  // The mean-normalised evaluation: the gradient and the distance with the patch's mean difference
  // taken out.
  float processPatchMeanNorm(float& dUx, float& dUy, const uint8_t* p0, const Placement& p, const int16_t* ix,
                             const int16_t* iy, int32_t grad_stride, float x_grad_sum, float y_grad_sum,
                             float offset) const {
    const DescentSums t = descentSums(p0, p, ix, iy, grad_stride, offset);
    dUx = t.gx - t.sum * x_grad_sum / n;
    dUy = t.gy - t.sum * y_grad_sum / n;
    return t.sq - t.sum * t.sum / n;
  }

  // The plain evaluation, the brightness offset already subtracted.
  float processPatch(float& dUx, float& dUy, const uint8_t* p0, const Placement& p, const int16_t* ix,
                     const int16_t* iy, int32_t grad_stride, float offset) const {
    const DescentSums t = descentSums(p0, p, ix, iy, grad_stride, offset);
    dUx = t.gx;
    dUy = t.gy;
    return t.sq;
  }

  float maskSum(const Placement& p) const {
    const int32_t s1 = mask1_ext->step;
    float sum = 0;
    for (int32_t r = 0; r < psz; ++r) {
      for (int32_t c = 0; c < psz; ++c) sum += interpolate(p.mask1 + r * s1 + c, s1, p.weights);
    }
    return sum;
  }
};

LevelView levelView(const DISOpticalFlowImpl& dis, const Mat& I0, const Mat& I1_ext, const Mat* mask1_ext) {
  return {
      dis.patch_size, dis.border_size, dis.w, dis.h, static_cast<float>(dis.patch_size * dis.patch_size), &I0,
      &I1_ext,        mask1_ext};
}

int32_t stripeSize(int32_t n, int32_t nstripes) { return (n + nstripes - 1) / nstripes; }

// Four directional passes over the grid (down, right, left, up); each blends a point with its
// neighbour in the pass direction by weight(p, q), so a value already updated carries on along it.
template <typename Weight>
void smoothPasses(float* A, float* B, int32_t hs, int32_t ws, Weight weight) {
  auto blend = [&](int32_t p, int32_t q) {
    const float wt = weight(p, q);
    A[p] = (A[p] + wt * A[q]) / (1 + wt);
    B[p] = (B[p] + wt * B[q]) / (1 + wt);
  };
  for (int32_t r = 1; r < hs; ++r) {
    for (int32_t c = 0; c < ws; ++c) blend(r * ws + c, (r - 1) * ws + c);
  }
  for (int32_t c = 1; c < ws; ++c) {
    for (int32_t r = 0; r < hs; ++r) blend(r * ws + c, r * ws + c - 1);
  }
  for (int32_t c = ws - 2; c >= 0; --c) {
    for (int32_t r = 0; r < hs; ++r) blend(r * ws + c, r * ws + c + 1);
  }
  for (int32_t r = hs - 2; r >= 0; --r) {
    for (int32_t c = 0; c < ws; ++c) blend(r * ws + c, (r + 1) * ws + c);
  }
}

// The inverse search of one band of patch rows: what every patch reads, and the steps of one patch.
struct PatchSearch {
  LevelView view;
  int32_t psz, psz2, stride, ws, num_inner_iter, grad_stride;
  bool mean_norm, spatial, temporal;
  float threshold;
  float *sx, *sy;
  const float *xx, *yy, *xy, *x_sum, *y_sum;  // the patch sums, packed as sx
  const Mat *Ux, *Uy, *mask0, *I0x, *I0y;
  const Mat *initial_Ux, *initial_Uy;  // null without a temporal candidate
  // Without mean normalisation every distance first measures the brightness offset at its position;
  // the descent uses the one of the evaluation before.
  float offset = 0;

  float distance(int32_t i, int32_t j, float u, float v) {
    const Placement p = view.place(i, j, u, v);
    const uint8_t* p0 = view.patch0(i, j);
    if (mean_norm) return view.meanNormDistance(p0, p);
    offset = view.computePatchOffset(p0, p);
    return view.offsetDistance(p0, p, offset);
  }

  // The patch at (is, js) of a pass that walks in direction dir: its start from the dense flow on the
  // first pass, the best candidate, the descent from there where both masks allow, and the move.
  void searchPatch(int32_t pass, int32_t is, int32_t js, int32_t dir, bool after_col, bool after_row) {
    const int32_t i = is * stride, j = js * stride;
    const int32_t idx = is * ws + js;
    if (pass == 0) {
      sx[idx] = Ux->ptr<float>(i + psz2)[j + psz2];
      sy[idx] = Uy->ptr<float>(i + psz2)[j + psz2];
    }
    tryCandidates(i, j, idx, dir, after_col, after_row);
    float cur_u = sx[idx], cur_v = sy[idx];
    if (refinable(i, j, cur_u, cur_v)) descend(i, j, idx, cur_u, cur_v);
    move(idx, cur_u, cur_v);
  }

  // The patch's flow becomes the nearest of itself, the temporal guess and the neighbours searched
  // before it in this pass.
  void tryCandidates(int32_t i, int32_t j, int32_t idx, int32_t dir, bool after_col, bool after_row) {
    if (!temporal && !spatial) return;
    float min_d = distance(i, j, sx[idx], sy[idx]);
    const auto tryCandidate = [&](float u, float v) {
      const float d = distance(i, j, u, v);
      if (d < min_d) {
        min_d = d;
        sx[idx] = u;
        sy[idx] = v;
      }
    };
    if (temporal)
      tryCandidate(initial_Ux->ptr<float>(i + psz2)[j + psz2], initial_Uy->ptr<float>(i + psz2)[j + psz2]);
    if (spatial) {
      if (after_col) tryCandidate(sx[idx - dir], sy[idx - dir]);
      if (after_row) tryCandidate(sx[idx - dir * ws], sy[idx - dir * ws]);
    }
  }

  // Both the patch's own mask and the second image's under the flow hold enough of it.
  bool refinable(int32_t i, int32_t j, float u, float v) const {
    int32_t mask0_sum = 0;
    for (int32_t r = 0; r < psz; ++r) {
      const uint8_t* m = mask0->ptr(i + r) + j;
      for (int32_t c = 0; c < psz; ++c) mask0_sum += m[c];
    }
    return static_cast<float>(mask0_sum) > threshold && view.maskSum(view.place(i, j, u, v)) > threshold;
  }

  // Gauss-Newton steps on the patch's structure tensor while the distance falls.
  void descend(int32_t i, int32_t j, int32_t idx, float& cur_u, float& cur_v) {
    float det = xx[idx] * yy[idx] - xy[idx] * xy[idx];
    if (std::fabs(det) < kEps) det = kEps;
    const float inv_h11 = yy[idx] / det, inv_h12 = -xy[idx] / det, inv_h22 = xx[idx] / det;
    const int16_t* ix = I0x->ptr<int16_t>(i) + j;
    const int16_t* iy = I0y->ptr<int16_t>(i) + j;
    const uint8_t* p0 = view.patch0(i, j);
    // The first step subtracts the offset of the last evaluation: the patch's last candidate, or, for
    // a patch that met none, the last step of the patch before it in this call (0 for the first).
    float prev_d = kInf;
    for (int32_t t = 0; t < num_inner_iter; ++t) {
      const Placement p = view.place(i, j, cur_u, cur_v);
      float dUx, dUy;
      const float d = mean_norm ? view.processPatchMeanNorm(dUx, dUy, p0, p, ix, iy, grad_stride, x_sum[idx],
                                                            y_sum[idx], 0.0f)
                                : view.processPatch(dUx, dUy, p0, p, ix, iy, grad_stride, offset);
      if (!mean_norm) offset = view.computePatchOffset(p0, p);
      if (t > 0 && !(d < prev_d)) break;
      cur_u -= inv_h11 * dUx + inv_h12 * dUy;
      cur_v -= inv_h12 * dUx + inv_h22 * dUy;
      prev_d = d;
    }
  }

  // The refined flow replaces the patch's, each component moved by at most kMaxStep, unless the move
  // is longer than a patch.
  void move(int32_t idx, float cur_u, float cur_v) {
    const float du = clampf(cur_u - sx[idx], -kMaxStep, kMaxStep);
    const float dv = clampf(cur_v - sy[idx], -kMaxStep, kMaxStep);
    if (std::sqrt(du * du + dv * dv) <= static_cast<float>(psz)) {
      sx[idx] += du;
      sy[idx] += dv;
    }
  }
};

}  // namespace

float computePatchOffset(const uint8_t* I0, const uint8_t* I1, int32_t I0_stride, int32_t I1_stride,
                         int32_t patch_size, float w00, float w01, float w10, float w11) {
  const Bilinear weights{w00, w01, w10, w11};
  const float n = static_cast<float>(patch_size * patch_size);
  int32_t m0 = 0, m1 = 0;
  for (int32_t r = 0; r < patch_size; ++r) {
    for (int32_t c = 0; c < patch_size; ++c) {
      m0 += I0[r * I0_stride + c];
      m1 += static_cast<uint8_t>(std::floor(interpolate(I1 + r * I1_stride + c, I1_stride, weights) + 0.5f));
    }
  }
  const float diff = static_cast<float>(m1 - m0) / n;
  const float limit = kOffsetLimit * static_cast<float>(m0) / n;
  return clampf(diff, -limit, limit);
}

void densifyRows(const Mat& I0, const Mat& I1, const float* Sx, const float* Sy, int32_t patch_size,
                 int32_t patch_stride, int32_t ws, int32_t first_row, int32_t end_row, Mat& Ux, Mat& Uy) {
  const int32_t psz = patch_size, stride = patch_stride, w = I0.cols, h = I0.rows;
  const float* sx = Sx;
  const float* sy = Sy;
  const float x_max = static_cast<float>(w - 1) - kEps;
  const float y_max = static_cast<float>(h - 1) - kEps;

  // The patches that cover pixel (i, j) are rows [start_is, end_is] by columns [start_js, end_js]
  // of the grid; the last patch keeps covering what lies past it.
  int32_t start_is = 0, end_is = -1;
  for (int32_t i = 0; i < end_row; ++i) {
    if (i % stride == 0 && i + psz <= h) ++end_is;
    if (i - psz >= 0 && (i - psz) % stride == 0 && start_is < end_is) ++start_is;
    if (i < first_row) continue;
    const uint8_t* i0 = I0.ptr(i);
    float* ux = Ux.ptr<float>(i);
    float* uy = Uy.ptr<float>(i);
    int32_t start_js = 0, end_js = -1;
    for (int32_t j = 0; j < w; ++j) {
      if (j % stride == 0 && j + psz <= w) ++end_js;
      if (j - psz >= 0 && (j - psz) % stride == 0 && start_js < end_js) ++start_js;
      float coef_sum = 0, sum_u = 0, sum_v = 0;
      for (int32_t is = start_is; is <= end_is; ++is) {
        for (int32_t js = start_js; js <= end_js; ++js) {
          const float u = sx[is * ws + js], v = sy[is * ws + js];
          const float x = clampf(static_cast<float>(j) + u, 0.0f, x_max);
          const float y = clampf(static_cast<float>(i) + v, 0.0f, y_max);
          const int32_t x0 = static_cast<int32_t>(x), y0 = static_cast<int32_t>(y);
          const float dx = x - static_cast<float>(x0), dy = y - static_cast<float>(y0);
          const uint8_t* p = I1.ptr(y0) + x0;
          const int32_t right = x0 + 1 < w ? 1 : 0;
          const int32_t below = y0 + 1 < h ? I1.step : 0;
          const float value = (1 - dy) * ((1 - dx) * p[0] + dx * p[right]) +
                              dy * ((1 - dx) * p[below] + dx * p[below + right]);
          const float coef = 1.0f / std::max(1.0f, std::fabs(value - i0[j]));
          coef_sum += coef;
          sum_u += coef * u;
          sum_v += coef * v;
        }
      }
      ux[j] = sum_u / coef_sum;
      uy[j] = sum_v / coef_sum;
    }
  }
}

void smoothByGuide(const int32_t* G, float* A, float* B, int32_t hs, int32_t ws) {
  smoothPasses(A, B, hs, ws, [G](int32_t p, int32_t q) {
    return kGuideWeight * static_cast<float>(std::max(kGuideRange - std::abs(G[q] - G[p]), 0));
  });
}

void smoothByFlow(float* A, float* B, int32_t hs, int32_t ws, float T) {
  smoothPasses(A, B, hs, ws, [A, B, T](int32_t p, int32_t q) {
    const float da = A[p] - A[q], db = B[p] - B[q];
    return (2 / T) * std::max(T * T - (da * da + db * db), 0.0f);
  });
}

float flowSmoothingRange(int32_t level) { return kFlowRange / static_cast<float>(1 << level); }

bool takesFilteredFlow(float filtered_distance, float searched_distance) {
  return filtered_distance < searched_distance + kFilterSlack;
}

void DISOpticalFlowImpl::precomputeStructureTensor(int32_t level) {
  const Mat& I0x = I0xs[level];
  const Mat& I0y = I0ys[level];
  Mat* aux[] = {&I0xx_buf_aux, &I0yy_buf_aux, &I0xy_buf_aux, &I0x_buf_aux, &I0y_buf_aux};
  Mat* buf[] = {&I0xx_buf, &I0yy_buf, &I0xy_buf, &I0x_buf, &I0y_buf};
  constexpr int kSums = 5;

  // Along each row: exact integer window sums from running totals, one window per patch column.
  std::vector<int64_t> total[kSums];
  for (auto& t : total) t.resize(w + 1);
  for (int32_t r = 0; r < h; ++r) {
    const int16_t* gx = I0x.ptr<int16_t>(r);
    const int16_t* gy = I0y.ptr<int16_t>(r);
    for (auto& t : total) t[0] = 0;
    for (int32_t c = 0; c < w; ++c) {
      const int64_t x = gx[c], y = gy[c];
      total[0][c + 1] = total[0][c] + x * x;
      total[1][c + 1] = total[1][c] + y * y;
      total[2][c + 1] = total[2][c] + x * y;
      total[3][c + 1] = total[3][c] + x;
      total[4][c + 1] = total[4][c] + y;
    }
    for (int k = 0; k < kSums; ++k) {
      int32_t* out = aux[k]->ptr<int32_t>(r);
      for (int32_t js = 0; js < ws; ++js) {
        const int32_t c0 = js * patch_stride;
        out[js] = static_cast<int32_t>(total[k][c0 + patch_size] - total[k][c0]);
      }
    }
  }
  // Down the columns of those, one window per patch row.
  for (int k = 0; k < kSums; ++k) {
    float* out = buf[k]->ptr<float>();
    for (int32_t is = 0; is < hs; ++is) {
      for (int32_t js = 0; js < ws; ++js) {
        int64_t sum = 0;
        for (int32_t r = is * patch_stride; r < is * patch_stride + patch_size; ++r)
          sum += aux[k]->ptr<int32_t>(r)[js];
        out[is * ws + js] = static_cast<float>(sum);
      }
    }
  }
}

DISOpticalFlowImpl::PatchInverseSearch_ParBody::PatchInverseSearch_ParBody(DISOpticalFlowImpl& dis_,
                                                                           int32_t nstripes_, int32_t hs_,
                                                                           int32_t num_iter_, int32_t level_)
    : dis(&dis_),
      nstripes(nstripes_),
      stripe_sz(stripeSize(hs_, nstripes_)),
      hs(hs_),
      Sx(&dis_.Sx),
      Sy(&dis_.Sy),
      Ux(&dis_.Ux[level_]),
      Uy(&dis_.Uy[level_]),
      I0(&dis_.I0s[level_]),
      mask0(&dis_.mask0s[level_]),
      I1(&dis_.I1s_ext[level_]),
      mask1(&dis_.mask1s_ext[level_]),
      I0x(&dis_.I0xs[level_]),
      I0y(&dis_.I0ys[level_]),
      num_iter(num_iter_),
      level(level_) {}

void DISOpticalFlowImpl::PatchInverseSearch_ParBody::operator()(const Range& range) const {
  // Propagation runs inside a stripe only, so each stripe is searched alone and the result does not
  // depend on how the stripes are shared out.
  if (dis->use_spatial_propagation && range.end - range.start > 1) {
    for (int32_t s = range.start; s < range.end; ++s) (*this)(Range(s, s + 1));
    return;
  }
  searchStripes(std::min(range.start * stripe_sz, hs), std::min(range.end * stripe_sz, hs));
}

void DISOpticalFlowImpl::PatchInverseSearch_ParBody::searchStripes(int32_t first_row, int32_t end_row) const {
  if (first_row >= end_row) return;
  const bool temporal = !dis->initial_Ux.empty();
  PatchSearch search{
      .view = levelView(*dis, *I0, *I1, mask1),
      .psz = dis->patch_size,
      .psz2 = dis->patch_size / 2,
      .stride = dis->patch_stride,
      .ws = dis->ws,
      .num_inner_iter = dis->grad_descent_iter / num_iter,
      .grad_stride = I0x->step / static_cast<int32_t>(sizeof(int16_t)),
      .mean_norm = dis->use_mean_normalization,
      .spatial = dis->use_spatial_propagation,
      .temporal = temporal,
      .threshold = dis->patch_mask_threshold,
      .sx = Sx->ptr<float>(),
      .sy = Sy->ptr<float>(),
      .xx = dis->I0xx_buf.ptr<float>(),
      .yy = dis->I0yy_buf.ptr<float>(),
      .xy = dis->I0xy_buf.ptr<float>(),
      .x_sum = dis->I0x_buf.ptr<float>(),
      .y_sum = dis->I0y_buf.ptr<float>(),
      .Ux = Ux,
      .Uy = Uy,
      .mask0 = mask0,
      .I0x = I0x,
      .I0y = I0y,
      .initial_Ux = temporal ? &dis->initial_Ux[level] : nullptr,
      .initial_Uy = temporal ? &dis->initial_Uy[level] : nullptr,
  };
  const int32_t ws = dis->ws;
  for (int32_t pass = 0; pass < num_iter; ++pass) {
    const bool forward = pass % 2 == 0;
    const int32_t dir = forward ? 1 : -1;
    const int32_t row_first = forward ? first_row : end_row - 1;
    const int32_t row_end = forward ? end_row : first_row - 1;
    const int32_t col_first = forward ? 0 : ws - 1;
    const int32_t col_end = forward ? ws : -1;
    for (int32_t is = row_first; is != row_end; is += dir)
      for (int32_t js = col_first; js != col_end; js += dir)
        search.searchPatch(pass, is, js, dir, js != col_first, is != row_first);
  }
}

DISOpticalFlowImpl::Densification_ParBody::Densification_ParBody(DISOpticalFlowImpl& dis_, int32_t nstripes_,
                                                                 int32_t h_, int32_t level)
    : dis(&dis_),
      nstripes(nstripes_),
      stripe_sz(stripeSize(h_, nstripes_)),
      h(h_),
      Ux(&dis_.Ux[level]),
      Uy(&dis_.Uy[level]),
      Sx(&dis_.Sx),
      Sy(&dis_.Sy),
      I0(&dis_.I0s[level]),
      I1(&dis_.I1s[level]) {}

void DISOpticalFlowImpl::Densification_ParBody::operator()(const Range& range) const {
  densifyRows(*I0, *I1, Sx->ptr<float>(), Sy->ptr<float>(), dis->patch_size, dis->patch_stride, dis->ws,
              std::min(range.start * stripe_sz, h), std::min(range.end * stripe_sz, h), *Ux, *Uy);
}

DISOpticalFlowImpl::FilterOffset_ParBody::FilterOffset_ParBody(DISOpticalFlowImpl& dis_, int32_t nstripes_,
                                                               const Mat& A_, const Mat& B_, int32_t level)
    : dis(&dis_),
      nstripes(nstripes_),
      stripe_sz(stripeSize(dis_.hs, nstripes_)),
      hs(dis_.hs),
      Sx(&dis_.Sx),
      Sy(&dis_.Sy),
      A(&A_),
      B(&B_),
      I0(&dis_.I0s[level]),
      I1(&dis_.I1s_ext[level]) {}

void DISOpticalFlowImpl::FilterOffset_ParBody::operator()(const Range& range) const {
  const LevelView view = levelView(*dis, *I0, *I1, nullptr);
  const int32_t stride = dis->patch_stride, ws = dis->ws;
  float* sx = Sx->ptr<float>();
  float* sy = Sy->ptr<float>();
  const float* a = A->ptr<float>();
  const float* b = B->ptr<float>();
  for (int32_t is = std::min(range.start * stripe_sz, hs); is < std::min(range.end * stripe_sz, hs); ++is) {
    for (int32_t js = 0; js < ws; ++js) {
      const int32_t i = is * stride, j = js * stride, idx = is * ws + js;
      const uint8_t* p0 = view.patch0(i, j);
      const float searched = view.meanNormDistance(p0, view.place(i, j, sx[idx], sy[idx]));
      const float filtered = view.meanNormDistance(p0, view.place(i, j, a[idx], b[idx]));
      if (takesFilteredFlow(filtered, searched)) {
        sx[idx] = a[idx];
        sy[idx] = b[idx];
      }
    }
  }
}

void DISOpticalFlowImpl::filterOffset(int32_t level) {
  const int32_t threads = getNumThreads();
  Mat A(hs, ws, MQV_32FC1), B(hs, ws, MQV_32FC1);
  std::copy_n(Sx.ptr<float>(), hs * ws, A.ptr<float>());
  std::copy_n(Sy.ptr<float>(), hs * ws, B.ptr<float>());
  medianInPlace(A, 3);
  medianInPlace(B, 3);

  // The guide: the rounded mean of each patch of I0.
  const int32_t n = patch_size * patch_size;
  std::vector<int32_t> guide(static_cast<size_t>(hs) * ws);
  for (int32_t is = 0; is < hs; ++is) {
    for (int32_t js = 0; js < ws; ++js) {
      int32_t sum = 0;
      for (int32_t r = 0; r < patch_size; ++r) {
        const uint8_t* p = I0s[level].ptr(is * patch_stride + r) + js * patch_stride;
        for (int32_t c = 0; c < patch_size; ++c) sum += p[c];
      }
      guide[is * ws + js] = std::min((sum + n / 2) / n, 255);
    }
  }
  float* a = A.ptr<float>();
  float* b = B.ptr<float>();
  // Flows mix across patches of similar brightness, then across similar flows; at level l flows that
  // differ by 4 / 2^l or more do not mix.
  smoothByGuide(guide.data(), a, b, hs, ws);
  smoothByFlow(a, b, hs, ws, flowSmoothingRange(level));

  const FilterOffset_ParBody body(*this, threads, A, B, level);
  parallel_for(Range(0, threads), body, -1);
}

}  // namespace vorta::mqv
