// The whole-image fusion on the CPU, before the block pipeline: every frame's luminance is warped onto
// the reference with its flow and weighed against it per 2 x 2 cell (Q10), every frame is demosaiced
// and warped, and the output is the mean over the frames of weight x frame + (1024 - weight) x
// reference, as network codes. The blocks then only copy their part of it.

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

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

// Every frame's luminance but the reference's warped onto the reference by its flow, into warped and
// back into luminance; the planes are rows x cols.
void warpLuminance(std::span<const Mat> flows, int rows, int cols, std::vector<Mat>& luminance,
                   std::vector<Mat>& warped) {
  warped.resize(flows.size());
  forEachItem(Range(1, static_cast<int>(flows.size())), [&](int i) {
    const Mat& F = flows[i];
    Mat mx(rows, cols, hx::HX_32FC1), my(rows, cols, hx::HX_32FC1);
    for (int y = 0; y < rows; ++y) {
      const float* f = F.ptr<float>(std::min(y, F.rows - 1));
      for (int x = 0; x < cols; ++x) {
        const int c = std::min(x, F.cols - 1);
        mx.ptr<float>(y)[x] = static_cast<float>(x) + f[2 * c];
        my.ptr<float>(y)[x] = static_cast<float>(y) + f[2 * c + 1];
      }
    }
    ensure(warped[i], rows, cols, hx::HX_16SC1);
    hx::remapCubicRows(luminance[i], warped[i], mx, my, Range(0, rows));
    warped[i].copyTo(luminance[i]);
  });
}

// Q10 weights of frames 1 .. count - 1 per cell: 512 where the 7 x 7 mean squared difference of the
// warped luminance from the reference's equals the expected noise of the two frames.
void weighFrames(const Mat& reference, const std::vector<Mat>& warped, const ValueTables& tables, int count,
                 std::vector<Mat>& weights) {
  const int rows = reference.rows, cols = reference.cols;
  weights.resize(count);
  Mat refSum;
  boxFilter(reference, refSum, hx::HX_32S, Size(kBox, kBox), false);
  forEachItem(Range(1, count), [&](int i) {
    Mat D(rows, cols, hx::HX_32SC1);
    for (int y = 0; y < rows; ++y) {
      const int16_t* l0 = reference.ptr<int16_t>(y);
      const int16_t* l1 = warped[i].ptr<int16_t>(y);
      for (int x = 0; x < cols; ++x) D.ptr<int32_t>(y)[x] = (l0[x] - l1[x]) * (l0[x] - l1[x]);
    }
    boxFilter(D, D, -1, Size(kBox, kBox), false);
    const float a = static_cast<float>(tables.rawA[i] + tables.rawA[0]),
                b = static_cast<float>(tables.rawB[i] + tables.rawB[0]);
    ensure(weights[i], rows, cols, hx::HX_16SC1);
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) {
        const float s = static_cast<float>(D.ptr<int32_t>(y)[x]) * kInv49;
        const float r = static_cast<float>(refSum.ptr<int32_t>(y)[x]) * kInv49;
        const float w = kWeightOne - s / (s + a * r + b) * kWeightOne;
        weights[i].ptr<int16_t>(y)[x] = static_cast<int16_t>(std::nearbyint(w));
      }
    }
  });
}

// The fused picture's place: rows x cols at the output's scale, covering every padded block (which at
// zoom 1.5 may reach a few pixels past the output), and the crop's offset (dx, dy) in the window.
struct FusedPlace {
  int rows = 0, cols = 0;
  float zoom = 1;
  int dx = 0, dy = 0;

  // Source position of output coordinate v in the window. The flows and the weights cover the window
  // too, so a pixel reads them at that position: the crop's column offset on columns, its row offset
  // on rows, else a crop would weigh and move its pixels by another place's flow and weight.
  float source(int v, int d) const {
    return zoom == 1.0f ? static_cast<float>(v + d) : (v + 0.5f) / zoom - 0.5f + d;
  }
};

FusedPlace fusedPlace(const FrameGeometry& sizes, std::span<const Rect> padRects, float zoom) {
  FusedPlace p{.rows = sizes.uprows,
               .cols = sizes.upcols,
               .zoom = zoom,
               .dx = sizes.after_warp_rect.x - sizes.before_warp_rect.x,
               .dy = sizes.after_warp_rect.y - sizes.before_warp_rect.y};
  for (const Rect& r : padRects)
    p.rows = std::max(p.rows, r.y + r.height), p.cols = std::max(p.cols, r.x + r.width);
  return p;
}

// The Q10 sum over the frames of weight x frame + (1024 - weight) x reference, every frame (B, G, R)
// warped onto the reference at the fused picture's place by its flow; the reference weighs 1024.
Mat sumWarpedFrames(const FusedPlace& p, std::span<const Mat> bgr, std::span<const Mat> flows,
                    const std::vector<Mat>& weights) {
  const int H = p.rows, W = p.cols, dx = p.dx, dy = p.dy;
  Mat bgrsum(H, W, hx::HX_MAKETYPE(hx::HX_32S, 3));
  Mat mx(H, W, hx::HX_32FC1), my(H, W, hx::HX_32FC1);
  Mat R(H, W, hx::HX_16SC3), warped(H, W, hx::HX_16SC3);
  if (p.zoom == 1.0f) {
    Mat(bgr[0], Rect(dx, dy, W, H)).copyTo(R);
  } else {
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        mx.ptr<float>(y)[x] = p.source(x, dx);
        my.ptr<float>(y)[x] = p.source(y, dy);
      }
    }
    hx::remapCubicRows(bgr[0], R, mx, my, Range(0, H));
  }
  // Each pass below is a task of one output row per item, over all of the pool: the reference's
  // accumulation (its first mode), then per frame its maps and its weighted accumulation.
  forEachItem(Range(0, H), [&](int y) {
    for (int k = 0; k < 3 * W; ++k) bgrsum.ptr<int32_t>(y)[k] = R.ptr<int16_t>(y)[k] * kWeightOne;
  });
  auto cell = [](float v, int last) { return std::min(last, static_cast<int>(std::nearbyint(v)) >> 1); };
  for (size_t i = 1; i < bgr.size(); ++i) {
    const Mat& F = flows[i];
    forEachItem(Range(0, H), [&](int y) {
      const float sy = p.source(y, dy);
      const float* f = F.ptr<float>(cell(sy, F.rows - 1));
      for (int x = 0; x < W; ++x) {
        const float sx = p.source(x, dx);
        const int c = cell(sx, F.cols - 1);
        mx.ptr<float>(y)[x] = sx + 2 * f[2 * c];
        my.ptr<float>(y)[x] = sy + 2 * f[2 * c + 1];
      }
    });
    hx::remapCubicRows(bgr[i], warped, mx, my, Range(0, H));
    const Mat& Wt = weights[i];
    forEachItem(Range(0, H), [&](int y) {
      const int16_t* w = Wt.ptr<int16_t>(cell(p.source(y, dy), Wt.rows - 1));
      const int16_t* f = warped.ptr<int16_t>(y);
      const int16_t* r = R.ptr<int16_t>(y);
      int32_t* acc = bgrsum.ptr<int32_t>(y);
      for (int x = 0; x < W; ++x) {
        const int wt = w[cell(p.source(x, dx), Wt.cols - 1)];
        for (int ch = 0; ch < 3; ++ch)
          acc[3 * x + ch] += wt * f[3 * x + ch] + (kWeightOne - wt) * r[3 * x + ch];
      }
    });
  }
  return bgrsum;
}

// The mean of the sum over `count` frames through the quantisation table, as network codes R, G, B.
void quantiseMean(const Mat& bgrsum, const Mat& quantLut, int count, Mat& fused) {
  const int H = bgrsum.rows, W = bgrsum.cols;
  ensure(fused, H, W, hx::HX_16SC3);
  const int16_t* lut = quantLut.ptr<int16_t>() + 32768;
  const int n = count;
  // One output row per item, over all of the pool.
  forEachItem(Range(0, H), [&](int y) {
    const int32_t* acc = bgrsum.ptr<int32_t>(y);
    int16_t* o = fused.ptr<int16_t>(y);
    for (int x = 0; x < W; ++x) {
      for (int c = 0; c < 3; ++c)
        o[3 * x + 2 - c] = lut[std::clamp((acc[3 * x + c] + 512 * n) / (1024 * n), -32768, 32767)];
    }
  });
}

}  // namespace

void preprocess(const RunParams& run, const FrameGeometry& sizes, const BlockLayout& layout,
                const ZoomStages& zoom, const ValueTables& tables, StepTimer& timer,
                AlignmentResults& aligned, WholeImageFusion& whole) {
  const bool logTiming = run.verbose & kVerboseTiming;
  if (!run.plan.wholeImage || run.count < 1) return;
  if (run.plan.tiles) return fuseTilesWholeImage(run, sizes, tables, timer, aligned, whole);
  const int n = run.count;
  const std::span<const Mat> flows = std::span(aligned.corspd).first(n);
  warpLuminance(flows, sizes.hrows, sizes.hcols, aligned.luminary, whole.warplum);
  timer.lap(logTiming, "warplumi", false);
  weighFrames(aligned.luminary[0], whole.warplum, tables, n, whole.fusion_weights);
  timer.lap(logTiming, "weight", false);
  aligned.bgr.resize(n);
  forEachItem(Range(0, n), [&](int i) {
    if (run.verbose & kVerboseTrace)
      printf(0, "%s, iimg %d\n",
             "virtual void plev::PLEV::Interpolation::operator()(int *const, const int) const", i);
    demosaic(aligned.input[i], aligned.bgr[i], rawTypeWord(run.depth, run.levels.pattern), DemosaicTypes::PPG,
             1);
  });
  timer.lap(logTiming, "interpolate", false);
  const Mat bgrsum = sumWarpedFrames(fusedPlace(sizes, layout.blocks.pad_rects, zoom.ratio), aligned.bgr,
                                     flows, whole.fusion_weights);
  timer.lap(logTiming, "fusion", false);
  quantiseMean(bgrsum, tables.quant_lut, n, whole.fused);
  timer.lap(logTiming, "normalize", false);
}

Status PLEV::copyFusedBlock(int block, Mat& out) {
  const int P = layout_.geo.PADSZ;
  // The fused picture is at the output's place and scale, as stage 1's blocks are on every route;
  // the window's blocks would add the crop's offset within the window and read another place.
  const Rect& r = layout_.blocks.block_rects[1][block];
  Mat dst(P, P, hx::HX_16SC3, out.data);
  Mat(whole_.fused, Rect(r.x, r.y, P, P)).copyTo(dst);
  return kOk;
}

}  // namespace vorta::plev
