// The whole-image fusion on the CPU, before the block pipeline: every frame's luminance is warped onto
// the reference with its flow and weighed against it per 2 x 2 cell (Q10), every frame is demosaiced
// and warped, and the output is the mean over the frames of weight x frame + (1024 - weight) x
// reference, as network codes. The blocks then only copy their part of it.

#include <algorithm>
#include <cmath>

#include "image/hx/box_filter.h"
#include "image/hx/remap.h"
#include "modules/plev/cv_bridge.h"
#include "modules/plev/demosaic.h"
#include "modules/plev/plev_impl.h"
#include "modules/plev/tasks.h"

namespace vorta::plev {
namespace {

constexpr int kBox = 7;
constexpr float kInv49 = 0.020408163f;
constexpr int kWeightOne = 1024;

}  // namespace

void PLEV::preprocess() {
  if (!run_.plan.wholeImage || run_.count < 1) return;
  if (run_.plan.tiles) return fuseTilesWholeImage();
  // The luminance of every other frame, warped onto the reference.
  warplum.resize(run_.count);
  forEachItem(Range(1, run_.count), [&](int i) {
    const Mat& F = aligned_.corspd[i];
    Mat mx(sizes.hrows, sizes.hcols, hx::HX_32FC1), my(sizes.hrows, sizes.hcols, hx::HX_32FC1);
    for (int y = 0; y < sizes.hrows; ++y) {
      const float* f = F.ptr<float>(std::min(y, F.rows - 1));
      for (int x = 0; x < sizes.hcols; ++x) {
        const int c = std::min(x, F.cols - 1);
        mx.ptr<float>(y)[x] = static_cast<float>(x) + f[2 * c];
        my.ptr<float>(y)[x] = static_cast<float>(y) + f[2 * c + 1];
      }
    }
    ensure(warplum[i], sizes.hrows, sizes.hcols, hx::HX_16SC1);
    hx::remapCubicRows(aligned_.luminary[i], warplum[i], mx, my, Range(0, sizes.hrows));
    warplum[i].copyTo(aligned_.luminary[i]);
  });
  timer.lap(logTiming(), "warplumi", false);

  // Q10 weights: 512 where the 7 x 7 mean squared difference equals the expected noise.
  fusion_weights.resize(run_.count);
  Mat refSum;
  boxFilter(aligned_.luminary[0], refSum, hx::HX_32S, Size(kBox, kBox), false);
  forEachItem(Range(1, run_.count), [&](int i) {
    Mat D(sizes.hrows, sizes.hcols, hx::HX_32SC1);
    for (int y = 0; y < sizes.hrows; ++y) {
      const int16_t* l0 = aligned_.luminary[0].ptr<int16_t>(y);
      const int16_t* l1 = warplum[i].ptr<int16_t>(y);
      for (int x = 0; x < sizes.hcols; ++x) D.ptr<int32_t>(y)[x] = (l0[x] - l1[x]) * (l0[x] - l1[x]);
    }
    boxFilter(D, D, -1, Size(kBox, kBox), false);
    const float a = static_cast<float>(tables.rawA[i] + tables.rawA[0]),
                b = static_cast<float>(tables.rawB[i] + tables.rawB[0]);
    ensure(fusion_weights[i], sizes.hrows, sizes.hcols, hx::HX_16SC1);
    for (int y = 0; y < sizes.hrows; ++y) {
      for (int x = 0; x < sizes.hcols; ++x) {
        const float s = static_cast<float>(D.ptr<int32_t>(y)[x]) * kInv49;
        const float r = static_cast<float>(refSum.ptr<int32_t>(y)[x]) * kInv49;
        const float w = kWeightOne - s / (s + a * r + b) * kWeightOne;
        fusion_weights[i].ptr<int16_t>(y)[x] = static_cast<int16_t>(std::nearbyint(w));
      }
    }
  });
  timer.lap(logTiming(), "weight", false);

  aligned_.bgr.resize(run_.count);
  forEachItem(Range(0, run_.count), [&](int i) {
    traceFrame("virtual void plev::PLEV::Interpolation::operator()(int *const, const int) const", i);
    demosaic(aligned_.input[i], aligned_.bgr[i], rawType(), DemosaicTypes::PPG, 1);
  });
  timer.lap(logTiming(), "interpolate", false);

  // The reference, then every other frame warped onto it at the output's scale. The picture covers
  // every padded block, which at zoom 1.5 may reach a few pixels past the output.
  int H = sizes.uprows, W = sizes.upcols;
  for (const Rect& r : layout_.blocks.pad_rects)
    H = std::max(H, r.y + r.height), W = std::max(W, r.x + r.width);
  const float s = zoom_ratio;
  const int dx = sizes.after_warp_rect.x - sizes.before_warp_rect.x,
            dy = sizes.after_warp_rect.y - sizes.before_warp_rect.y;
  Mat bgrsum(H, W, hx::HX_MAKETYPE(hx::HX_32S, 3));
  Mat mx(H, W, hx::HX_32FC1), my(H, W, hx::HX_32FC1);
  Mat R(H, W, hx::HX_16SC3), warped(H, W, hx::HX_16SC3);
  // Source position of output (x, y) in the window. The flows and the weights cover the window too,
  // so a pixel reads them at that position: the crop's column offset on columns, its row offset on
  // rows, else a crop would weigh and move its pixels by another place's flow and weight.
  auto source = [&](int v, int d) {
    return s == 1.0f ? static_cast<float>(v + d) : (v + 0.5f) / s - 0.5f + d;
  };
  if (s == 1.0f) {
    Mat(aligned_.bgr[0], Rect(dx, dy, W, H)).copyTo(R);
  } else {
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        mx.ptr<float>(y)[x] = source(x, dx);
        my.ptr<float>(y)[x] = source(y, dy);
      }
    }
    hx::remapCubicRows(aligned_.bgr[0], R, mx, my, Range(0, H));
  }
  for (int y = 0; y < H; ++y) {
    for (int k = 0; k < 3 * W; ++k) bgrsum.ptr<int32_t>(y)[k] = R.ptr<int16_t>(y)[k] * kWeightOne;
  }
  auto cell = [](float v, int last) { return std::min(last, static_cast<int>(std::nearbyint(v)) >> 1); };
  for (int i = 1; i < run_.count; ++i) {
    const Mat& F = aligned_.corspd[i];
    parallel_for_(Range(0, H), [&](const Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) {
        const float sy = source(y, dy);
        const float* f = F.ptr<float>(cell(sy, F.rows - 1));
        for (int x = 0; x < W; ++x) {
          const float sx = source(x, dx);
          const int c = cell(sx, F.cols - 1);
          mx.ptr<float>(y)[x] = sx + 2 * f[2 * c];
          my.ptr<float>(y)[x] = sy + 2 * f[2 * c + 1];
        }
      }
    });
    hx::remapCubicRows(aligned_.bgr[i], warped, mx, my, Range(0, H));
    const Mat& Wt = fusion_weights[i];
    parallel_for_(Range(0, H), [&](const Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) {
        const int16_t* w = Wt.ptr<int16_t>(cell(source(y, dy), Wt.rows - 1));
        const int16_t* f = warped.ptr<int16_t>(y);
        const int16_t* r = R.ptr<int16_t>(y);
        int32_t* acc = bgrsum.ptr<int32_t>(y);
        for (int x = 0; x < W; ++x) {
          const int wt = w[cell(source(x, dx), Wt.cols - 1)];
          for (int ch = 0; ch < 3; ++ch)
            acc[3 * x + ch] += wt * f[3 * x + ch] + (kWeightOne - wt) * r[3 * x + ch];
        }
      }
    });
  }
  timer.lap(logTiming(), "fusion", false);

  ensure(fused, H, W, hx::HX_16SC3);
  const int16_t* lut = tables.quant_lut.ptr<int16_t>() + 32768;
  const int n = run_.count;
  parallel_for_(Range(0, H), [&](const Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const int32_t* acc = bgrsum.ptr<int32_t>(y);
      int16_t* o = fused.ptr<int16_t>(y);
      for (int x = 0; x < W; ++x) {
        for (int c = 0; c < 3; ++c) {
          o[3 * x + 2 - c] = lut[std::clamp((acc[3 * x + c] + 512 * n) / (1024 * n), -32768, 32767)];
        }
      }
    }
  });
  timer.lap(logTiming(), "normalize", false);
}

Status PLEV::copyFusedBlock(int block, Mat& out) {
  const int P = layout_.geo.PADSZ;
  // The fused picture is at the output's place and scale, as stage 1's blocks are on every route;
  // the window's blocks would add the crop's offset within the window and read another place.
  const Rect& r = layout_.blocks.block_rects[1][block];
  Mat dst(P, P, hx::HX_16SC3, out.data);
  Mat(fused, Rect(r.x, r.y, P, P)).copyTo(dst);
  return kOk;
}

}  // namespace vorta::plev
