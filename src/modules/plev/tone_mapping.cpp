/*
 * Turns a half-size brightness view of an image into a per-pixel gain and multiplies that gain
 * into the image. hdrp_init has to fill the two transfer tables in the context before hdrp_run
 * reads them. A run lays out seven pyramids from one level table, so a single flat pixel index
 * addresses the same position in each of them. Buffers are reused as the run proceeds: exposures
 * become Laplacian levels in place, and gray changes from brightness to gain, so the steps depend
 * on their order in hdrp_run.
 */
#include "modules/plev/tone_mapping.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "image/hx/error.h"
#include "image/hx/parallel.h"
#include "image/hx/resize.h"
#include "modules/plev/cv_bridge.h"
#include "modules/plev/plev.h"
#include "runtime/base/display_curves.h"

namespace vorta::plev {
namespace {

constexpr int kCurve = 32768;
constexpr int kWhite = 16383;
constexpr int kOne = 4096;
constexpr int kSerialLevel = 1048576;
constexpr double kTargetMean = 0.42484968054675043;

// The levels are built on pointers into block, so block must live as long as they are used.
struct Pyramid {
  Mat block;
  std::vector<Mat> levels;
};

}  // namespace

// Needs a shorter side of at least 2: with 1 the logarithm is 0, the table stays empty, and
// makePyramid takes its last entry. For 5 x 9 there are three levels, 5 x 9 at offset 0, 3 x 5 at
// 3 and 2 x 3 at 4, so the coarsest shorter side is 2.
std::vector<TmoLevel> levelTable(int hr, int hc) {
  const int L = static_cast<int>(std::ceil(std::log2(std::min(hr, hc))));
  std::vector<TmoLevel> t;
  int rows = hr, cols = hc, offset = 0;
  for (int l = 0; l < L; ++l) {
    t.push_back({rows, cols, offset});
    // Rounding up to whole units of 16 elements keeps levels from overlapping: 45 pixels take 3
    // units.
    offset += (rows * cols + 15) / 16;
    if (rows < 2 || cols < 2) break;
    rows = (rows + 1) / 2;
    cols = (cols + 1) / 2;
  }
  return t;
}

namespace {

Pyramid makePyramid(const std::vector<TmoLevel>& t) {
  Pyramid p;
  const TmoLevel& last = t.back();
  const int units = last.offset + (last.rows * last.cols + 15) / 16;
  p.block.create(units, 16, hx::HX_16SC1);
  for (const TmoLevel& l : t) {
    p.levels.emplace_back(l.rows, l.cols, hx::HX_16SC1,
                          p.block.ptr<int16_t>() + 16 * static_cast<size_t>(l.offset));
  }
  return p;
}

// Prints the running total since the start of the run, not the time of the single step. The clock
// is read again after printing, so the output itself is not counted.
void stepLine(hdrp_ctx* ctx, const char* label) {
  ctx->total_ticks += getTickCount() - ctx->last_tick;
  if (ctx->verbose & kVerboseDumps) {
    printf(0, "│ ├─%d %9.3f %s\n", ctx->step,
           static_cast<double>(ctx->total_ticks) * 1000 / getTickFrequency(), label);
  }
  ctx->last_tick = getTickCount();
  ++ctx->step;
}

// Hands fn one row and the flat index of its first pixel, with which callers address other
// matrices of the same width that have no gaps between rows. Rows may run at the same time, so fn
// may write only to the pixels of its own row.
void forPixels(const Mat& m, int nstripes, const std::function<void(int16_t*, size_t)>& fn) {
  parallel_for_(
      Range(0, m.rows),
      [&](const Range& r) {
        for (int y = r.start; y < r.end; ++y)
          fn(const_cast<int16_t*>(m.ptr<int16_t>(y)), static_cast<size_t>(y) * m.cols);
      },
      nstripes);
}

}  // namespace

// 1. Brightness and the three exposures.
Evals brightness(const Mat& img, float scale, Mat& gray) {
  const int hr = gray.rows, hc = gray.cols;
  double sum = 0;
  for (int r = 0; r < hr; ++r) {
    const int16_t* p0 = img.ptr<int16_t>(2 * r);
    const int16_t* p1 = img.ptr<int16_t>(2 * r + 1);
    for (int c = 0; c < hc; ++c) {
      // One sample per pixel of the 2 x 2 cell: B top left, G top right, G bottom left, R bottom
      // right.
      const int a = p0[6 * c], b = p0[6 * c + 3 + 1], c2 = p1[6 * c + 1], d = p1[6 * c + 3 + 2];
      const int mean = (a + b + c2 + d) >> 2, mx = std::max({a, b, c2, d});
      const int m1 =
          std::clamp(static_cast<int>(std::nearbyint(static_cast<float>(mean) * scale)), 0, kWhite);
      const int m2 = std::clamp(static_cast<int>(std::nearbyint(static_cast<float>(mx) * scale)), 0, kWhite);
      // The rounded average of the cell's mean and maximum, so a single bright channel still
      // counts. Samples 100, 200, 200, 400 at scale 1 have mean 225 and maximum 400, which gives
      // 313.
      gray.ptr<int16_t>(r)[c] = static_cast<int16_t>((m2 + m1 + 1) >> 1);
      sum += gray.ptr<int16_t>(r)[c];
    }
  }
  // The added 1 keeps avg above zero for an all-black image, whose g then ends at the limit of 8.
  // An average of 0.1 gives g of about 4.25 and a middle factor of about 2.06.
  const double avg = (1 + sum) / (static_cast<double>(hr) * hc * kWhite);
  const double g = std::clamp(kTargetMean / avg, 2.0, 8.0);
  return {1.0, std::sqrt(g), g};
}

// hiT belongs to the exposure with factor 1 and loT to the one with factor g, because a spot that
// is bright in the middle exposure needs no boost. For t = 100, x is about 0.392, so midT is 2195,
// hiT 0 and loT 1901.
void exposureWeightTables(uint16_t hiT[256], uint16_t midT[256], uint16_t loT[256]) {
  for (int t = 0; t < 256; ++t) {
    const double x = t * 0.00392156862745098;
    double hi = 0, mid = 0;
    if (x >= 0.36 && x < 0.42) mid = (x - 0.36) / 0.06;
    if (x >= 0.42 && x < 0.52) mid = 1;
    if (x >= 0.52 && x < 0.58) hi = (x - 0.52) / 0.05999999999999994, mid = 1 - hi;
    if (x >= 0.58) hi = 1;
    hiT[t] = static_cast<uint16_t>(hi * kOne);
    midT[t] = static_cast<uint16_t>(mid * kOne);
    // Taking the remainder makes the three weights sum to exactly 4096 despite the truncation
    // above, so blending does not change the overall level.
    loT[t] = static_cast<uint16_t>(kOne - hiT[t] - midT[t]);
  }
}

namespace {

// 2. Exposures through the transfer curve, and weights by the middle one.
void exposuresAndWeights(const Mat& gray, const uint16_t* fwd, const Evals& evals, std::vector<Pyramid>& E,
                         std::vector<Pyramid>& W) {
  const int hc = gray.cols;
  int k[3];
  // Factors in Q12. The cap keeps k times a 14-bit brightness inside a 32-bit int.
  for (int i = 0; i < 3; ++i) k[i] = std::min(static_cast<int>(std::nearbyint(evals[i] * kOne)), 65536);
  uint16_t hiT[256], midT[256], loT[256];
  exposureWeightTables(hiT, midT, loT);
  forPixels(gray, -1, [&](int16_t* row, size_t base) {
    for (int c = 0; c < hc; ++c) {
      const size_t p = base + c;
      const int y = row[c];
      int e[3];
      for (int i = 0; i < 3; ++i) {
        // Clips at white before the lookup. With g = 4, a brightness of 5000 gives 5000, 10000 and
        // 20000, the last of which is cut to 16383.
        e[i] = fwd[std::min((k[i] * y) >> 12, kWhite)];
        E[i].levels[0].ptr<int16_t>()[p] = static_cast<int16_t>(e[i]);
      }
      // 14 bits down to the 8-bit table index: 16383 becomes 255.
      const int t = e[1] >> 6;
      W[0].levels[0].ptr<int16_t>()[p] = static_cast<int16_t>(hiT[t]);
      W[1].levels[0].ptr<int16_t>()[p] = static_cast<int16_t>(midT[t]);
      W[2].levels[0].ptr<int16_t>()[p] = static_cast<int16_t>(loT[t]);
    }
  });
}

// 3. Gaussian pyramids of all six, then Laplacian levels of the exposures.
void gaussianAndLaplacian(std::vector<Pyramid>& E, std::vector<Pyramid>& W) {
  const int L = static_cast<int>(E[0].levels.size());
  std::vector<Pyramid*> six = {&E[0], &E[1], &E[2], &W[0], &W[1], &W[2]};
  parallel_for_(Range(0, 6), [&](const Range& r) {
    for (int i = r.start; i < r.end; ++i) {
      // Each level is made from the one before it, so levels run in order and only the six
      // pyramids run in parallel. The views already have the right size and type, so pyrDown
      // writes straight into the blocks.
      for (int l = 1; l < L; ++l) {
        cv::Mat dst = cvView(six[i]->levels[l]);
        cv::pyrDown(cvView(six[i]->levels[l - 1]), dst, dst.size(), cv::BORDER_REFLECT_101);
      }
    }
  });
  parallel_for_(Range(0, 3), [&](const Range& r) {
    for (int i = r.start; i < r.end; ++i) {
      cv::Mat up;
      // Runs from fine to coarse because level l needs level l + 1 while that is still Gaussian.
      // The coarsest level stays Gaussian and carries the base brightness; the weights stay
      // Gaussian throughout.
      for (int l = 0; l + 1 < L; ++l) {
        cv::Mat level = cvView(E[i].levels[l]);
        cv::pyrUp(cvView(E[i].levels[l + 1]), up, level.size(), cv::BORDER_REFLECT_101);
        cv::subtract(level, up, level, cv::noArray(), CV_16S);
      }
    }
  });
}

// 4. The blend, coarse to fine.
void blendLevels(const std::vector<Pyramid>& E, const std::vector<Pyramid>& W, Pyramid& R) {
  const int L = static_cast<int>(R.levels.size());
  // Only the coarsest level needs clearing; pyrUp fills each finer one before the loop adds to it.
  cvView(R.levels[L - 1]).setTo(0);
  for (int l = L - 1; l >= 0; --l) {
    const Mat& rl = R.levels[l];
    const int pixels = rl.rows * rl.cols;
    forPixels(rl, pixels <= kSerialLevel ? 0 : -1, [&](int16_t* row, size_t base) {
      for (int c = 0; c < rl.cols; ++c) {
        const size_t p = base + c;
        int s = 0;
        for (int i = 0; i < 3; ++i) s += E[i].levels[l].ptr<int16_t>()[p] * W[i].levels[l].ptr<int16_t>()[p];
        row[c] = static_cast<int16_t>(std::clamp(row[c] + (s >> 12), -32768, 32767));
      }
    });
    if (l >= 1) {
      cv::Mat dst = cvView(R.levels[l - 1]);
      cv::pyrUp(cvView(rl), dst, dst.size(), cv::BORDER_REFLECT_101);
    }
  }
}

// 5. Contrast stretch with a mild S curve.
}  // namespace

void stretchContrast(const Mat& blend, Mat& adjusted) {
  const int n = blend.rows * blend.cols;
  std::vector<int> hist(65536, 0);
  // Starting at 0 keeps 0 inside lo .. hi. The blend can go below zero, as Laplacian levels are
  // signed, hence the shifted histogram index.
  int lo = 0, hi = 0;
  for (int p = 0; p < n; ++p) {
    const int v = blend.ptr<int16_t>()[p];
    ++hist[v + 32768];
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // Reached only when every pixel is 0; there is nothing to stretch.
  if (hi <= lo) {
    cvView(adjusted).setTo(0);
    return;
  }
  std::vector<int64_t> C(hi - lo + 1);
  int64_t acc = 0;
  for (int v = lo; v <= hi; ++v) C[v - lo] = acc += hist[v + 32768];
  // The smallest value with at least need pixels at or below it.
  auto first = [&](int64_t need) {
    for (int v = lo; v <= hi; ++v) {
      if (C[v - lo] >= need) return v;
    }
    return hi;
  };
  const int pLo = first(n / 32000), pHi = first(n - n / 1000);
  // Black is at most 64 and white at least 16319, so a low-contrast image is not stretched to full
  // range.
  const int black = pLo - 8 < lo ? lo : std::min(pLo - 8, 64);
  const int white = std::max(pHi, 16319);
  const double s = 1.0 / (white - black + 1);
  std::vector<int16_t> curve(32768 - lo + 1);
  for (int v = lo; v <= 32767; ++v) {
    int out = kWhite;
    if (v <= hi) {
      const double t = 1 - ((s * black - s * v) + 1);
      // The S shape leaves 0, 0.5 and 1 in place and moves the quarters by 0.025. With black 0 and
      // white 16383, v = 4096 gives t = 0.25, u = 0.225 and an output of 3686.
      const double u =
          t < 0.5 ? t - 0.1 * (0.25 - std::fabs(t - 0.25)) : t + 0.1 * (0.25 - std::fabs(t - 0.75));
      out = static_cast<int>(std::clamp(u, 0.0, 1.0) * kWhite);
    }
    curve[v - lo] = static_cast<int16_t>(out);
  }
  for (int p = 0; p < n; ++p) adjusted.ptr<int16_t>()[p] = curve[blend.ptr<int16_t>()[p] - lo];
}

namespace {

// 6. The gain: linear blend over linear brightness, never below one. Written over gray.
void gainFromBlend(const Mat& adjusted, const uint16_t* inv, Mat& gray) {
  const int hc = gray.cols;
  forPixels(gray, -1, [&](int16_t* row, size_t base) {
    for (int c = 0; c < hc; ++c) {
      // At least 1, as it is the divisor below.
      const uint32_t d = static_cast<uint32_t>(std::max<int>(row[c], 1));
      const uint32_t lin = inv[adjusted.ptr<int16_t>()[base + c]];
      // Q12 gain: brightness 1000 and blend 2500 give 10240, which is 2.5. The cap of 32767, just
      // under 8, keeps it in int16_t.
      row[c] = static_cast<int16_t>(std::min<uint32_t>((std::max(d, lin) << 12) / d, 32767));
    }
  });
}

// 7. The gain at full size, into the image.
void applyGain(const Mat& gain, int maxval, Mat& img) {
  const int rows = img.rows, cols = img.cols;
  Mat full;
  resize(gain, full, Size(cols, rows), hx::INTER_LINEAR);
  parallel_for_(Range(0, rows), [&](const Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      int16_t* p = img.ptr<int16_t>(y);
      const int16_t* q = full.ptr<int16_t>(y);
      for (int x = 0; x < cols; ++x) {
        for (int ch = 0; ch < 3; ++ch) {
          // One gain for all three channels keeps their ratios until one reaches maxval. The
          // product of two 16-bit values fits an int.
          const int prod = q[x] * p[3 * x + ch];
          // The shift rounds down, so a negative product gets 1 back: -5000 shifts to -2 and
          // becomes -1.
          const int v = (prod >> 12) + (prod < 0 ? 1 : 0);
          p[3 * x + ch] = static_cast<int16_t>(std::clamp(std::min(v, maxval), -32768, 32767));
        }
      }
    }
  });
}

}  // namespace

void hdrp_init(hdrp_ctx* ctx) {
  ctx->curves.create(2, kCurve, hx::HX_16SC1);
  auto* fwd = reinterpret_cast<uint16_t*>(ctx->curves.ptr<int16_t>(0));
  auto* inv = reinterpret_cast<uint16_t*>(ctx->curves.ptr<int16_t>(1));
  for (int i = 0; i < kCurve; ++i) {
    // The step is 1 / 16383. Entries above index 16383 hold 16383, so indices past white still
    // read white.
    const double x = std::min(i * 6.103888176768602e-05, 1.0);
    const double f = kRec709.encode(x);
    const double g = Rec709Decode::decode(x);
    fwd[i] = i > kWhite ? kWhite : static_cast<uint16_t>(f * kWhite + 0.5);
    inv[i] = i > kWhite ? kWhite : static_cast<uint16_t>(g * kWhite + 0.5);
  }
}

void hdrp_run(hdrp_ctx* ctx) {
  Mat& img = ctx->image;
  // An odd last row or column is left out of the brightness but still gets a gain, since applyGain
  // resizes to the full image.
  const int hr = img.rows / 2, hc = img.cols / 2;
  ctx->scale = static_cast<float>(kWhite) / static_cast<float>(ctx->maxval);
  ctx->step = 0;
  ctx->total_ticks = 0;
  ctx->last_tick = getTickCount();
  const std::vector<TmoLevel> table = levelTable(hr, hc);
  std::vector<Pyramid> E(3), W(3);
  for (int i = 0; i < 3; ++i) E[i] = makePyramid(table), W[i] = makePyramid(table);
  Pyramid R = makePyramid(table);
  Mat gray(hr, hc, hx::HX_16SC1);
  const uint16_t* fwd = reinterpret_cast<const uint16_t*>(ctx->curves.ptr<int16_t>(0));
  const uint16_t* inv = reinterpret_cast<const uint16_t*>(ctx->curves.ptr<int16_t>(1));

  const Evals evals = brightness(img, ctx->scale, gray);
  if (ctx->verbose & kVerboseValues) {
    printf(0, "%-40sevals = %f, %f, %f\n", "│ │", evals[0], evals[1], evals[2]);
  }
  stepLine(ctx, "evals");
  exposuresAndWeights(gray, fwd, evals, E, W);
  stepLine(ctx, "graymask");
  gaussianAndLaplacian(E, W);
  stepLine(ctx, "down-up");
  blendLevels(E, W, R);
  stepLine(ctx, "fusion");
  // Safe to overwrite only after blendLevels, which reads this level as a Laplacian.
  Mat& adjusted = E[1].levels[0];  // the middle exposure's finest level is free again
  stretchContrast(R.levels[0], adjusted);
  stepLine(ctx, "adjust");
  gainFromBlend(adjusted, inv, gray);
  stepLine(ctx, "scalar");
  applyGain(gray, ctx->maxval, img);
  stepLine(ctx, "multiply");
}

}  // namespace vorta::plev
