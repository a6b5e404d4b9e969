/*
 * Finds where each part of one 8-bit image lies in another, coarse level first. searchPyramid
 * drives it: buildPyramids fills the images, gradients and flow planes of the levels, then on
 * every level beginLevel sizes the patch grid, searchLevel leaves one vector per patch in Sx and
 * Sy, and densify spreads these into Ux and Uy. The flow of a level, doubled, seeds the next finer
 * one. All of this state lives in the object, so the steps depend on their order and one object
 * serves one call at a time. calc and calcP turn the finest result into their outputs, then
 * release the working memory.
 */
#include "modules/plev/dis_flow.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "image/hx/box_filter.h"
#include "image/hx/error.h"
#include "image/hx/resize.h"
#include "modules/plev/cv_bridge.h"
#include "modules/plev/dis_densify.h"

namespace vorta::plev {
namespace {

constexpr double kLn2 = 0.6931471805599453;
constexpr float kMinDet = 0.001f;
// Above any error the first descent step can meet: a 16 x 16 patch gives at most 256 * 255 * 255 =
// 16,646,400, so that step is always accepted.
constexpr float kDescentStart = 1e10f;
constexpr int kPropagationLevels = 2;  // levels below this only propagate in the dense form

// A flow (one plane, or both interleaved) brought to the size of dst, its displacements times factor.
void resizeFlow(const Mat& src, Mat& dst, float factor) {
  using hx::HX_32FC1, hx::HX_32FC2;
  // The target size is read from dst itself, so the caller must have allocated it before the call.
  HX_Assert(hx::PlevCore, src.type() == HX_32FC1 || src.type() == HX_32FC2);
  hx::resizeScaled<hx::PlevCore>(src, dst, Size(dst.cols, dst.rows), hx::INTER_LINEAR, factor);
}

// The two planes of a flow as one two-channel image.
void interleaveFlow(const Mat& src0, const Mat& src1, Mat& dst) {
  using hx::HX_32FC1;
  HX_Assert(hx::PlevCore, src0.type() == HX_32FC1 && src1.type() == HX_32FC1);
  ensure(dst, src0.rows, src0.cols, hx::HX_32FC2);
  cv::Mat planes[2] = {cvView(src0), cvView(src1)};
  cv::Mat merged = cvView(dst);
  cv::merge(planes, 2, merged);
}

}  // namespace

void DISOpticalFlowImpl::check(const Mat& I0, const Mat& I1) {
  using hx::HX_8UC1;
  HX_Assert(hx::PlevCore, !I0.empty() && I0.type() == HX_8UC1);
  HX_Assert(hx::PlevCore, !I1.empty() && I1.type() == HX_8UC1);
  HX_Assert(hx::PlevCore, I0.rows == I1.rows && I0.cols == I1.cols);
  HX_Assert(hx::PlevCore, I0.isContinuous());
  HX_Assert(hx::PlevCore, I1.isContinuous());
}

bool DISOpticalFlowImpl::keepsMove(float x, float y, float x0, float y0, int patch_size) {
  const double dx = static_cast<double>(x) - x0, dy = static_cast<double>(y) - y0;
  return std::sqrt(dx * dx + dy * dy) <= patch_size;
}

// Replaces patch_size and both scales in the object, so later calls start from the new values;
// patch_stride stays. For example, width 240 with finest_scale 3 gives W = 480, 480 / 60 = 8, so c
// = 3 and finest_scale = max(3 - 4, 0) = 0.
void DISOpticalFlowImpl::autoSelectNumScales(int width) {
  const float W = 2.0f * static_cast<float>(width);
  if (finest_scale == 4 || finest_scale == 3) {
    const int drop = finest_scale == 4 ? 5 : 4;
    patch_size = 12;
    const int c = std::max(0, static_cast<int>(std::floor(std::log2(W / (5.0f * patch_size)))));
    finest_scale = std::max(c - drop, 0);
    coarsest_scale = c;
  } else {
    patch_size = 8;
    const int c = std::max(0, static_cast<int>(std::floor(std::log2(W / (5.0f * patch_size)))));
    finest_scale = std::max(c - 2, 0);
    coarsest_scale = c;
  }
}

void DISOpticalFlowImpl::chooseScales(const Mat& I0) {
  const int rows = I0.rows, cols = I0.cols, p = patch_size;
  // A short side under one patch would take the logarithm of 0: that size is refused before.
  if (std::min(rows, cols) / p == 0)
    hx::fail<hx::PlevCore>(hx::kStsBadSize, "The input image must have bad size");
  // a rounds the level count of the long side, b truncates that of the short side in whole
  // patches; the smaller wins. For 1920 x 1080 and patch 16, log2(30) + 0.5 = 5.4 gives a = 5,
  // log2(67) = 6.07 gives b = 6, so the coarsest level is 5. A long side of 22 or less makes a =
  // -1, which is refused below.
  const int a = static_cast<int>(std::log(std::max(rows, cols) / (4.0 * p)) / kLn2 + 0.5);
  const int b = static_cast<int>(std::log(static_cast<double>(std::min(rows, cols) / p)) / kLn2);
  coarsest_scale = std::min(a, b);
  if (coarsest_scale < 0) hx::fail<hx::PlevCore>(hx::kStsBadSize, "The input image must have bad size");
  if (coarsest_scale < finest_scale) autoSelectNumScales(cols);
  // The automatic choice goes by the width alone: on a wide, short image its coarsest level can be
  // shorter than the patch, whose search and seeding would read past the level.
  if ((std::min(rows, cols) >> coarsest_scale) < patch_size)
    hx::fail<hx::PlevCore>(hx::kStsBadSize, "The input image must have bad size");
}

void DISOpticalFlowImpl::buildPyramids(const Mat& I0, const Mat& I1) {
  const int n = coarsest_scale + 1;
  for (auto* v : {&I0s, &I1s, &I1s_ext, &I0xs, &I0ys, &Ux, &Uy}) v->resize(n);
  for (int k = finest_scale; k < n; ++k) {
    // The finest level is reduced from the input in one step, and every coarser one from the level
    // before it. Entries below finest_scale are not filled.
    const Mat& src0 = k == finest_scale ? I0 : I0s[k - 1];
    const Mat& src1 = k == finest_scale ? I1 : I1s[k - 1];
    const Size sz = k == finest_scale ? Size(I0.cols >> k, I0.rows >> k) : Size(src0.cols / 2, src0.rows / 2);
    resize(src0, I0s[k], sz, hx::INTER_AREA);
    resize(src1, I1s[k], sz, hx::INTER_AREA);
    ensure(I0xs[k], sz.height, sz.width, hx::HX_16SC1);
    ensure(I0ys[k], sz.height, sz.width, hx::HX_16SC1);
    // The planes already have the size and type OpenCV will produce, so it writes into them and
    // does not allocate its own.
    cv::Mat gx = cvView(I0xs[k]), gy = cvView(I0ys[k]);
    cv::spatialGradient(cvView(I0s[k]), gx, gy, 3, cv::BORDER_DEFAULT);
    // The border lets patchError read patches that hang over the edge without a test per pixel. It
    // clamps a patch to start at most at border_size + w - 1 and reads patch_size further for the
    // bilinear neighbour, so border_size must be at least patch_size.
    I1s_ext[k].create(sz.height + 2 * border_size, sz.width + 2 * border_size, hx::HX_8UC1);
    cv::Mat ext = cvView(I1s_ext[k]);
    cv::copyMakeBorder(cvView(I1s[k]), ext, border_size, border_size, border_size, border_size,
                       cv::BORDER_REPLICATE, cv::Scalar(0));
    ensure(Ux[k], sz.height, sz.width, hx::HX_32FC1);
    ensure(Uy[k], sz.height, sz.width, hx::HX_32FC1);
  }
  // Only the coarsest flow needs a start value: the finer planes are written by resizeFlow before
  // searchLevel reads them.
  cvView(Ux[coarsest_scale]).setTo(0);
  cvView(Uy[coarsest_scale]).setTo(0);
}

// Per patch: the inverse structure tensor and the gradient sums, by sliding sums in single precision
// of products formed exactly in integers: along the rows into one column per patch column, then down
// those columns into one value per patch.
void DISOpticalFlowImpl::structureTensor(int k) {
  const int p = patch_size, s = patch_stride;
  constexpr int kSums = 5;  // Ix^2, Iy^2, Ix Iy, Ix, Iy
  std::vector<float> aux(static_cast<size_t>(h) * ws * kSums, 0.0f);
  for (int y = 0; y < h; ++y) {
    const int16_t* gx = I0xs[k].ptr<int16_t>(y);
    const int16_t* gy = I0ys[k].ptr<int16_t>(y);
    float* row = &aux[static_cast<size_t>(y) * ws * kSums];
    auto terms = [&](int x, float* t) {
      t[0] = static_cast<float>(gx[x] * gx[x]);
      t[1] = static_cast<float>(gy[x] * gy[x]);
      t[2] = static_cast<float>(gx[x] * gy[x]);
      t[3] = static_cast<float>(gx[x]);
      t[4] = static_cast<float>(gy[x]);
    };
    float acc[kSums] = {}, in[kSums], out[kSums];
    for (int x = 0; x < p; ++x) {
      terms(x, in);
      for (int q = 0; q < kSums; ++q) acc[q] += in[q];
    }
    std::copy_n(acc, kSums, row);
    for (int x = p; x < w; ++x) {
      terms(x, in);
      terms(x - p, out);
      for (int q = 0; q < kSums; ++q) acc[q] = acc[q] + in[q] - out[q];
      // The window now ends at x and starts at x - p + 1; it is stored only when that start lies
      // on the patch grid. With p = 16 and s = 8, x = 23 closes the window 8 to 23, which is
      // column 1.
      const int column = (x - p + 1) / s;
      if ((x - p + 1) % s == 0 && column < ws) std::copy_n(acc, kSums, row + column * kSums);
    }
  }
  for (auto* v : {&Ixx, &Iyy, &Ixy, &Ix, &Iy}) v->assign(static_cast<size_t>(hs) * ws, 0.0f);
  auto store = [&](int is, int js, const float* t) {
    float det = t[0] * t[1] - t[2] * t[2];
    // A flat patch has all sums 0; the floor turns 0 / 0 into 0 / 0.001, so its descent step is
    // zero. Small negative determinants, a product of rounding, become positive too.
    if (std::fabs(det) < kMinDet) det = kMinDet;
    const size_t idx = static_cast<size_t>(is) * ws + js;
    // Ixx and Iyy keep their own sums over the determinant, so in the inverse matrix they stand in
    // swapped places: descentPass multiplies the x gradient by Iyy and the y gradient by Ixx. Sums
    // 4, 9 and 2 give det = 32, Ixx = 0.125, Iyy = 0.28125 and Ixy = -0.0625.
    Ixx[idx] = t[0] / det;
    Iyy[idx] = t[1] / det;
    Ixy[idx] = -t[2] / det;
    Ix[idx] = t[3];
    Iy[idx] = t[4];
  };
  for (int js = 0; js < ws; ++js) {
    auto at = [&](int y) { return &aux[(static_cast<size_t>(y) * ws + js) * kSums]; };
    float acc[kSums] = {};
    for (int y = 0; y < p; ++y) {
      for (int q = 0; q < kSums; ++q) acc[q] += at(y)[q];
    }
    store(0, js, acc);
    for (int y = p; y < h; ++y) {
      // Add first, then subtract: the squares over a 16 x 16 patch can sum past 2^24, where a
      // float no longer holds every integer, so another order of operations can round differently
      // and change the vectors.
      for (int q = 0; q < kSums; ++q) acc[q] = acc[q] + at(y)[q] - at(y - p)[q];
      const int patchRow = (y - p + 1) / s;
      if ((y - p + 1) % s == 0 && patchRow < hs) store(patchRow, js, acc);
    }
  }
}

// Squared difference between the patch of I0 at row i, column j and I1 displaced by (u, v), read
// bilinearly. With gxOut set it also returns the differences weighted by the gradients; under mean
// normalization that reads Ix and Iy at idx, so structureTensor must have run for this level.
// Propagation passes null and does not need it.
float DISOpticalFlowImpl::patchError(int k, int i, int j, float u, float v, float* gxOut, float* gyOut,
                                     int idx) const {
  const int B = border_size, p = patch_size;
  const float y1 = std::min(std::max(static_cast<float>(i) + v + B, static_cast<float>(B - p + 1)),
                            static_cast<float>(B + h - 1));
  const float x1 = std::min(std::max(static_cast<float>(j) + u + B, static_cast<float>(B - p + 1)),
                            static_cast<float>(B + w - 1));
  const int r = static_cast<int>(std::floor(y1)), c = static_cast<int>(std::floor(x1));
  const float di = y1 - r, dj = x1 - c;
  // The four weights sum to 1: di = 0.25 and dj = 0.5 give 0.375, 0.375, 0.125 and 0.125.
  const float w00 = (1 - di) * (1 - dj), w01 = (1 - di) * dj, w10 = di * (1 - dj), w11 = di * dj;
  // The differences of a run of pixels are formed side by side in vector lanes, then summed in their
  // order; row bases and steps are locals, and the sums without gradients loop apart.
  constexpr int kRun = 32;
  float diff[kRun];
  auto differences = [&](const uint8_t* e0, const uint8_t* e1, const uint8_t* i0, int n) {
    for (int b = 0; b < n; ++b) {
      diff[b] = w00 * e0[b] + w01 * e0[b + 1] + w10 * e1[b] + w11 * e1[b + 1] - i0[b];
    }
  };
  const uint8_t* e0 = I1s_ext[k].ptr<uint8_t>(r) + c;
  const uint8_t* i0 = I0s[k].ptr<uint8_t>(i) + j;
  const size_t eStep = I1s_ext[k].step[0], iStep = I0s[k].step[0];
  float sd = 0, sd2 = 0, sdx = 0, sdy = 0;
  if (!gxOut) {
    for (int a = 0; a < p; ++a, e0 += eStep, i0 += iStep) {
      for (int b0 = 0; b0 < p; b0 += kRun) {
        const int n = std::min(kRun, p - b0);
        differences(e0 + b0, e0 + eStep + b0, i0 + b0, n);
        for (int b = 0; b < n; ++b) {
          sd += diff[b];
          sd2 += diff[b] * diff[b];
        }
      }
    }
  } else {
    const int16_t* gx = I0xs[k].ptr<int16_t>(i) + j;
    const int16_t* gy = I0ys[k].ptr<int16_t>(i) + j;
    const size_t gxStep = I0xs[k].step[0] / sizeof(int16_t), gyStep = I0ys[k].step[0] / sizeof(int16_t);
    for (int a = 0; a < p; ++a, e0 += eStep, i0 += iStep, gx += gxStep, gy += gyStep) {
      for (int b0 = 0; b0 < p; b0 += kRun) {
        const int n = std::min(kRun, p - b0);
        differences(e0 + b0, e0 + eStep + b0, i0 + b0, n);
        for (int b = 0; b < n; ++b) {
          const float d = diff[b];
          sd += d;
          sd2 += d * d;
          sdx += d * gx[b0 + b];
          sdy += d * gy[b0 + b];
        }
      }
    }
  }
  const float n = static_cast<float>(p * p);
  if (!use_mean_normalization) {
    if (gxOut) *gxOut = sdx, *gyOut = sdy;
    return sd2;
  }
  if (gxOut) {
    *gxOut = sdx - sd * Ix[idx] / n;
    *gyOut = sdy - sd * Iy[idx] / n;
  }
  // Equals the sum of (d - mean)^2, so a uniform brightness change costs nothing: 256 differences
  // of 10 give sd = 2560, sd2 = 25600 and 25600 - 2560 * 2560 / 256 = 0. The gradient sums above
  // drop the mean in the same way.
  return sd2 - sd * sd / n;
}

void DISOpticalFlowImpl::searchLevel(int k, bool descent) {
  const int s = patch_stride, p = patch_size;
  const int N = static_cast<int>(std::floor(grad_descent_iter / 2.0));
  // Every patch in scan order (dir 1) or reversed (-1): its index, its place in the patch grid and its
  // top left pixel.
  auto eachPatch = [&](int dir, const auto& visit) {
    for (int n = 0; n < hs; ++n) {
      const int is = dir > 0 ? n : hs - 1 - n;
      for (int m = 0; m < ws; ++m) {
        const int js = dir > 0 ? m : ws - 1 - m;
        visit(is * ws + js, is, js, is * s, js * s);
      }
    }
  };
  // Offers every patch the vector of the neighbour this scan has just visited, so a good vector
  // can travel across the whole grid in one pass: dir 1 looks left or up, dir -1 right or down.
  // Seeding first loads the vector from the flow at the patch centre; the other passes rely on
  // Scost matching the stored vector.
  auto propagation = [&](int dir, bool seeding, bool horizontal) {
    eachPatch(dir, [&](int idx, int is, int js, int i, int j) {
      float best;
      if (seeding) {
        Sx[idx] = Ux[k].ptr<float>(i + p / 2)[j + p / 2];
        Sy[idx] = Uy[k].ptr<float>(i + p / 2)[j + p / 2];
        best = patchError(k, i, j, Sx[idx], Sy[idx], nullptr, nullptr, idx);
      } else {
        best = Scost[idx];
      }
      const int ci = horizontal ? is : is - dir, cj = horizontal ? js - dir : js;
      if (ci >= 0 && ci < hs && cj >= 0 && cj < ws) {
        const int cidx = ci * ws + cj;
        const float e = patchError(k, i, j, Sx[cidx], Sy[cidx], nullptr, nullptr, idx);
        // A tie keeps the patch's own vector.
        if (e < best) {
          Sx[idx] = Sx[cidx];
          Sy[idx] = Sy[cidx];
          best = e;
        }
      }
      Scost[idx] = best;
    });
  };
  auto descentPass = [&](int dir) {
    eachPatch(dir, [&](int idx, int, int, int i, int j) {
      const float p0x = Sx[idx], p0y = Sy[idx];
      float cx = p0x, cy = p0y, best = kDescentStart, dx = 0, dy = 0;
      for (int t = 0; t < N; ++t) {
        cx -= dx;
        cy -= dy;
        float gx, gy;
        const float e = patchError(k, i, j, cx, cy, &gx, &gy, idx);
        // The last step made the error worse, so it is taken back and best still belongs to the
        // restored position.
        if (e > best) {
          cx += dx;
          cy += dy;
          break;
        }
        best = e;
        dx = Iyy[idx] * gx + Ixy[idx] * gy;
        dy = Ixy[idx] * gx + Ixx[idx] * gy;
      }
      // When the loop runs out of iterations, its last computed step has not been tried yet; this
      // evaluates it. With N = 0 the step is zero and this call supplies the error of the start
      // vector.
      const float e = patchError(k, i, j, cx - dx, cy - dy, nullptr, nullptr, idx);
      if (e <= best) {
        cx -= dx;
        cy -= dy;
        best = e;
      }
      // A refused move leaves vector and cost untouched, so the two still belong together for the
      // next propagation.
      if (keepsMove(cx, cy, p0x, p0y, patch_size)) {
        Sx[idx] = cx;
        Sy[idx] = cy;
        Scost[idx] = best;
      }
    });
  };
  // Both schedules must open with the seeding pass, since beginLevel has zeroed the vectors and
  // costs. The descent schedule propagates along rows only; the other takes vectors from the left,
  // below, above and right in turn.
  if (descent) {
    propagation(1, true, true);
    descentPass(1);
    propagation(-1, false, true);
    descentPass(-1);
  } else {
    propagation(1, true, true);
    propagation(-1, false, false);
    propagation(1, false, false);
    propagation(-1, false, true);
  }
}

void DISOpticalFlowImpl::densify(int k) {
  // densifyLevel takes a single row step for both planes.
  HX_Assert(hx::PlevCore, Ux[k].step[0] == Uy[k].step[0]);
  densifyLevel({.i0 = I0s[k].ptr<uint8_t>(0),
                .i1 = I1s[k].ptr<uint8_t>(0),
                .i0Step = I0s[k].step[0],
                .i1Step = I1s[k].step[0],
                .w = w,
                .h = h,
                .patch = patch_size,
                .stride = patch_stride,
                .sx = Sx.data(),
                .sy = Sy.data(),
                .ux = Ux[k].ptr<float>(0),
                .uy = Uy[k].ptr<float>(0),
                .uStep = Ux[k].step[0] / sizeof(float)});
}

void DISOpticalFlowImpl::collectGarbage() {
  for (auto* v : {&I0s, &I1s, &I1s_ext, &I0xs, &I0ys}) v->clear();
  for (size_t k = 0; k < Ux.size(); ++k) {
    if (static_cast<int>(k) > finest_scale) {
      Ux[k].release();
      Uy[k].release();
    }
  }
  // clear alone would keep the capacity; shrink_to_fit asks for the memory back. Sx and Sy go too,
  // so calcP must read them before this call.
  for (auto* v : {&Sx, &Sy, &Scost, &Ixx, &Iyy, &Ixy, &Ix, &Iy}) {
    v->clear();
    v->shrink_to_fit();
  }
}

// Level k's sizes and patch grid, its patch sums cleared.
void DISOpticalFlowImpl::beginLevel(int k) {
  w = I0s[k].cols;
  h = I0s[k].rows;
  // Counts the patches that fit entirely: w = 100 with patch 16 and stride 8 gives 1 + 84 / 8 =
  // 11, the last covering columns 80 to 95. The formula needs w and h of at least a patch, which
  // chooseScales ensures.
  ws = 1 + (w - patch_size) / patch_stride;
  hs = 1 + (h - patch_size) / patch_stride;
  for (auto* v : {&Sx, &Sy, &Scost}) v->assign(static_cast<size_t>(hs) * ws, 0.0f);
}

void DISOpticalFlowImpl::searchPyramid(const Mat& I0, const Mat& I1, bool dense) {
  check(I0, I1);
  chooseScales(I0);
  buildPyramids(I0, I1);
  const int descentFrom = dense ? kPropagationLevels : finest_scale + 1;
  for (int k = coarsest_scale; k >= finest_scale; --k) {
    beginLevel(k);
    const bool descent = k >= descentFrom;
    if (descent) structureTensor(k);
    searchLevel(k, descent);
    if (k > finest_scale || dense) densify(k);
    if (k > finest_scale) {
      // Half the resolution means half the displacement, hence the factor 2. Level k - 1 seeds its
      // patches from these planes.
      for (auto* U : {&Ux, &Uy}) resizeFlow((*U)[k], (*U)[k - 1], 2.0f);
    }
  }
}

void DISOpticalFlowImpl::calc(const Mat& I0, const Mat& I1, Mat& flow) {
  searchPyramid(I0, I1, true);
  const int f = finest_scale;
  Mat interleaved;
  interleaveFlow(Ux[f], Uy[f], interleaved);
  collectGarbage();
  ensure(flow, I0.rows, I0.cols, hx::HX_32FC2);
  if (f == 0) {
    cv::Mat out = cvView(flow);
    cvView(interleaved).copyTo(out);
  } else {
    Ux[f].release();
    Uy[f].release();
    // Vectors are in pixels of level f, so they grow by 2^f: a shift of 1.5 at level 2 becomes 6
    // in the full image.
    resizeFlow(interleaved, flow, static_cast<float>(1 << f));
  }
  boxFilter(flow, flow, -1, Size(3, 3), true);
}

void DISOpticalFlowImpl::calcP(const Mat& I0, const Mat& I1, Mat& offsets) {
  searchPyramid(I0, I1, false);
  const int rows = I0.rows / 8 - 1, cols = I0.cols / 8 - 1;
  ensure(offsets, rows, cols, hx::HX_MAKETYPE(hx::HX_32S, 2));
  for (int r = 0; r < rows; ++r) {
    int32_t* o = offsets.ptr<int32_t>(r);
    for (int c = 0; c < cols; ++c) {
      // With patch 16, stride 8 and finest level 0, the patch grid and the offset grid coincide:
      // 1080 rows give 134 in both. Cells beyond the patch grid get a zero vector.
      const bool inside = r < hs && c < ws;
      const int idx = r * ws + c;
      const int ex = inside ? static_cast<int>(std::nearbyint(Sx[idx])) : 0;
      const int ey = inside ? static_cast<int>(std::nearbyint(Sy[idx])) : 0;
      // Clamps the displaced 16 x 16 block into the image, then stores the offset that remains. At
      // width 1920, column 238 starts at 1904; a shift of 5 gives 1909, clamped to 1904, so the
      // offset is 0.
      const int X = std::min(std::max(8 * c + ex, 0), I0.cols - 16);
      const int Y = std::min(std::max(8 * r + ey, 0), I0.rows - 16);
      o[2 * c] = X - 8 * c;
      o[2 * c + 1] = Y - 8 * r;
    }
  }
  collectGarbage();
}

}  // namespace vorta::plev
