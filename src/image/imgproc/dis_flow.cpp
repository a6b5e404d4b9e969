// The flow estimator's instance, presets, pyramids and coarse-to-fine driver.

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "image/imgproc/dis_flow_impl.h"
#include "image/imgproc/dis_flow_steps.h"
#include "image/mqv/cv_view.h"
#include "image/mqv/error.h"
#include "runtime/base/arith.h"

namespace vorta::mqv {
namespace {

// The field order matters, since kPresets fills it by position. Parameters not listed here keep
// the defaults of DISOpticalFlowImpl under every preset.
struct Preset {
  int32_t finest_scale, patch_size, patch_stride, grad_descent_iter, variational_refinement_iter;
  bool use_offset_filter;
};

// The preset number is the index. The last row alone has equal patch size and stride, which calc
// requires before it runs filterOffset.
constexpr Preset kPresets[] = {
    {2, 8, 4, 12, 0, false},
    {2, 8, 4, 16, 5, false},
    {1, 8, 3, 25, 5, false},
    {0, 8, 8, 16, 5, true},  // non-overlapping patches down to full resolution
};

// With propagation the inverse search always runs in this many stripes, whatever the thread count,
// so that its result does not depend on it.
constexpr int32_t kPropagationStripes = 8;

constexpr int32_t kMedianSmall = 3;
constexpr int32_t kMedianLarge = 5;

// Creating dst first gives cv::resize a view that already has the right size and type, so it
// writes into dst's storage instead of allocating its own.
void resizeInto(const Mat& src, Mat& dst, int32_t rows, int32_t cols, int interpolation) {
  dst.create(rows, cols, src.type());
  cv::resize(cvView(src), cvView(dst), cv::Size(cols, rows), 0, 0, interpolation);
}

// The type stays the same, so convertTo writes back through the view into m.
void scaleInPlace(Mat& m, double scale) {
  cv::Mat view = cvView(m);
  view.convertTo(view, view.type(), scale);
}

// The larger of log2 terms that bound the pyramid: trunc(log2 of x), with x below 1 giving -1 or less.
int32_t truncLog2(double x) { return saturate_trunc<int32_t>(std::log(x) / std::log(2.0)); }

}  // namespace

// After the swap m has other storage, so a view or row pointer taken from it earlier now refers to
// the scratch. For float images cv::medianBlur accepts ksize 3 or 5 only.
void medianInPlace(Mat& m, int32_t ksize, Mat& scratch) {
  scratch.create(m.rows, m.cols, m.type());
  cv::medianBlur(cvView(m), cvView(scratch), ksize);
  std::swap(m, scratch);
}

// Runs with the offset filter alone, on flow just upsampled to the finest level and before that
// level is searched. The two components are filtered independently.
void smoothUpsampledFlow(Mat& fx, Mat& fy, Mat& scratch) {
  for (int k = 0; k < 6; ++k) {
    medianInPlace(fx, kMedianSmall, scratch);
    medianInPlace(fy, kMedianSmall, scratch);
  }
}

// With the offset filter only the two closing 3 x 3 passes run; otherwise five 5 x 5 passes and
// one 3 x 3 pass come first.
void finishFinestFlow(Mat& fx, Mat& fy, bool use_offset_filter, Mat& scratch) {
  if (!use_offset_filter) {
    for (int k = 0; k < 5; ++k) {
      medianInPlace(fx, kMedianLarge, scratch);
      medianInPlace(fy, kMedianLarge, scratch);
    }
    medianInPlace(fx, kMedianSmall, scratch);
    medianInPlace(fy, kMedianSmall, scratch);
  }
  for (int k = 0; k < 2; ++k) {
    medianInPlace(fx, kMedianSmall, scratch);
    medianInPlace(fy, kMedianSmall, scratch);
  }
}

void DISOpticalFlowImpl::medianInPlace(Mat& m, int32_t ksize) { mqv::medianInPlace(m, ksize, median_buf); }

std::shared_ptr<DISOpticalFlow> DISOpticalFlow::create(int32_t preset) {
  auto dis = std::make_shared<DISOpticalFlowImpl>();
  // A negative preset wraps to a large unsigned value, so the single comparison below rejects it
  // too, and the defaults remain.
  const auto index = static_cast<uint32_t>(preset);
  if (index < std::size(kPresets)) {
    const Preset& p = kPresets[index];
    dis->finest_scale = p.finest_scale;
    dis->patch_size = p.patch_size;
    dis->patch_stride = p.patch_stride;
    dis->grad_descent_iter = p.grad_descent_iter;
    dis->variational_refinement_iter = p.variational_refinement_iter;
    dis->use_offset_filter = p.use_offset_filter;
  }
  return dis;
}

// Fallback for when the configured finest level is coarser than the image allows. It overwrites
// patch_size, finest_scale and coarsest_scale in the object, and later calls to calc start from
// the new values. The old finest_scale must be read before it is replaced at the end.
void DISOpticalFlowImpl::autoSelectNumScales(int32_t width, int32_t height) {
  const bool large_patches = finest_scale == 3 || finest_scale == 4;
  const int32_t finer_levels = finest_scale == 4 ? 5 : finest_scale == 3 ? 4 : 2;
  patch_size = large_patches ? 12 : 8;
  // Levels of about five patches across the width...
  const float patches = 5.0f * static_cast<float>(patch_size);
  // Width 640 with patch_size 8 gives log2(1280 / 40) = 5, a level 20 pixels wide.
  coarsest_scale =
      std::max(static_cast<int32_t>(std::floor(std::log2(2.0f * static_cast<float>(width) / patches))), 0);
  // ...but never fewer rows or columns than a patch, which a long thin image would otherwise get.
  int32_t fits = -1;
  while ((std::min(width, height) >> (fits + 1)) >= patch_size && fits + 1 < 31) ++fits;
  // fits is the last level whose short side still holds a patch: a side of 100 with patch_size 8
  // gives 3, as 100 >> 3 is 12 and 100 >> 4 is 6. It stays -1 if even the full image is too small.
  if (fits < 0) MQV_Error(kStsBadSize, "The input image must have either width or height >= 12");
  coarsest_scale = std::min(coarsest_scale, fits);
  finest_scale = std::max(coarsest_scale - finer_levels, 0);
}

// Builds each level from finest_scale to coarsest_scale. It relies on patch_size, border_size and
// both scales being final, and on the flow fields still holding the caller's values when they
// serve as initial flow.
void DISOpticalFlowImpl::prepareBuffers(Mat& I0, Mat& I1, Mat& mask0, Mat& mask1, Mat& flow_x, Mat& flow_y,
                                        bool use_input_flow) {
  const size_t levels = static_cast<size_t>(coarsest_scale) + 1;
  for (auto* pyramid : {&I0s, &I1s, &I1s_ext, &mask0s, &mask1s, &mask1s_ext, &I0xs, &I0ys, &Ux, &Uy}) {
    pyramid->resize(levels);
  }
  // Initial flow of an earlier call must not serve as this call's candidate.
  if (use_input_flow) {
    initial_Ux.resize(levels);
    initial_Uy.resize(levels);
  } else {
    initial_Ux.clear();
    initial_Uy.clear();
  }

  int32_t fraction = 1;
  int32_t rows = 0, cols = 0;
  for (int32_t i = 0; i <= coarsest_scale; ++i, fraction *= 2) {
    // Skipped levels still double fraction in the loop header, so it equals 2^i at every level.
    if (i < finest_scale) continue;
    if (i == finest_scale) {
      rows = I0.rows / fraction;
      cols = I0.cols / fraction;
      resizeInto(I0, I0s[i], rows, cols, cv::INTER_AREA);
      resizeInto(I1, I1s[i], rows, cols, cv::INTER_AREA);
      resizeInto(mask0, mask0s[i], rows, cols, cv::INTER_AREA);
      resizeInto(mask1, mask1s[i], rows, cols, cv::INTER_AREA);
      // The patch grid of the finest level; coarser levels use a part of it, packed.
      const int32_t grid_rows = 1 + (rows - patch_size) / patch_stride;
      // Counts the patch positions that fit entirely: 480 columns with patch size 8 and stride 4
      // give 1 + 472 / 4 = 119.
      const int32_t grid_cols = 1 + (cols - patch_size) / patch_stride;
      for (Mat* m : {&Sx, &Sy, &I0xx_buf, &I0yy_buf, &I0xy_buf, &I0x_buf, &I0y_buf}) {
        m->create(grid_rows, grid_cols, MQV_32FC1);
      }
      for (Mat* m : {&I0xx_buf_aux, &I0yy_buf_aux, &I0xy_buf_aux, &I0x_buf_aux, &I0y_buf_aux}) {
        m->create(rows, grid_cols, MQV_32SC1);
      }
    } else {
      // Odd sizes round down, so 135 rows become 67. Each coarser level is made from the one
      // before it, so the levels must be built in this order.
      rows /= 2;
      cols /= 2;
      resizeInto(I0s[i - 1], I0s[i], rows, cols, cv::INTER_AREA);
      resizeInto(I1s[i - 1], I1s[i], rows, cols, cv::INTER_AREA);
      resizeInto(mask0s[i - 1], mask0s[i], rows, cols, cv::INTER_AREA);
      resizeInto(mask1s[i - 1], mask1s[i], rows, cols, cv::INTER_AREA);
    }

    // Pixel (x, y) of the level lies at (x + b, y + b) in the extended image and mask.
    const int32_t b = border_size;
    I1s_ext[i].create(rows + 2 * b, cols + 2 * b, MQV_8UC1);
    cv::copyMakeBorder(cvView(I1s[i]), cvView(I1s_ext[i]), b, b, b, b, cv::BORDER_REPLICATE);
    mask1s_ext[i].create(rows + 2 * b, cols + 2 * b, MQV_8UC1);
    cv::copyMakeBorder(cvView(mask1s[i]), cvView(mask1s_ext[i]), b, b, b, b, cv::BORDER_REPLICATE);
    I0xs[i].create(rows, cols, MQV_16SC1);
    I0ys[i].create(rows, cols, MQV_16SC1);
    cv::Mat gx = cvView(I0xs[i]), gy = cvView(I0ys[i]);
    // The outputs already have the size and 16-bit signed type that cv::spatialGradient produces,
    // so the results land in I0xs and I0ys.
    cv::spatialGradient(cvView(I0s[i]), gx, gy, 3, cv::BORDER_REFLECT_101);
    Ux[i].create(rows, cols, MQV_32FC1);
    Uy[i].create(rows, cols, MQV_32FC1);
    if (use_input_flow) {
      resizeInto(flow_x, initial_Ux[i], rows, cols, cv::INTER_LINEAR);
      resizeInto(flow_y, initial_Uy[i], rows, cols, cv::INTER_LINEAR);
      // Displacements are in pixels of their own level, so the values shrink along with the field:
      // 8 pixels at full size are 2 at level 2.
      scaleInPlace(initial_Ux[i], 1.0 / fraction);
      scaleInPlace(initial_Uy[i], 1.0 / fraction);
    }
  }
}

void DISOpticalFlowImpl::calc(Mat& I0, Mat& I1, Mat& mask0, Mat& mask1, Mat& flow_x, Mat& flow_y) {
  MQV_Assert(!I0.empty() && I0.depth() == 0 && I0.channels() == 1);
  MQV_Assert(!I1.empty() && I1.depth() == 0 && I1.channels() == 1);
  if (!(I0.size() == I1.size())) assertFailed("I0.sameSize(I1)", __func__, __FILE__, __LINE__);
  MQV_Assert(I0.isContinuous());
  MQV_Assert(I1.isContinuous());
  MQV_Assert(!mask0.empty() && mask0.type() == MQV_8UC1 && !mask1.empty() && mask1.type() == MQV_8UC1);
  MQV_Assert(patch_size >= 1 && patch_stride >= 1);

  // Decided before the creates below, which would make any field pass the test. Both components
  // must qualify, or neither is used.
  const bool use_input_flow = flow_x.type() == MQV_32FC1 && flow_x.size() == I0.size() &&
                              flow_y.type() == MQV_32FC1 && flow_y.size() == I0.size();
  if (!use_input_flow) {
    flow_x.create(I0.rows, I0.cols, MQV_32FC1);
    flow_y.create(I0.rows, I0.cols, MQV_32FC1);
  }

  const int32_t short_side = std::min(I0.rows, I0.cols), long_side = std::max(I0.rows, I0.cols);
  // For 640 x 480 and patch size 8, the short side gives log2(60), cut to 5, and the long side
  // log2(20) + 0.5, cut to 4, so level 4 is the coarsest.
  coarsest_scale =
      std::min(truncLog2(short_side / patch_size),
               saturate_trunc<int32_t>(std::log(long_side / (4.0 * patch_size)) / std::log(2.0) + 0.5));
  // With patch size 8 the long side must be at least 12: log2(11 / 32) + 0.5 is about -1.04 and
  // truncates to -1, while 12 gives about -0.92 and truncates to 0. The short side must be at
  // least 8.
  if (coarsest_scale < 0) MQV_Error(kStsBadSize, "The input image must have either width or height >= 12");
  // Must precede border_size and prepareBuffers, which depend on the patch size and scales that
  // this may change.
  if (coarsest_scale < finest_scale) autoSelectNumScales(I0.cols, I0.rows);
  // A patch never reaches past the replicated border of the second image.
  border_size = std::max(kMinBorder, patch_size);

  const int32_t threads = getNumThreads();
  prepareBuffers(I0, I1, mask0, mask1, flow_x, flow_y, use_input_flow);
  // The coarsest level has no upsampled flow to start from, and its buffer may still hold the flow
  // of an earlier call.
  Ux[coarsest_scale].setTo(0);
  Uy[coarsest_scale].setTo(0);

  for (int32_t i = coarsest_scale; i >= finest_scale; --i) {
    w = I0s[i].cols;
    h = I0s[i].rows;
    ws = 1 + (w - patch_size) / patch_stride;
    hs = 1 + (h - patch_size) / patch_stride;
    precomputeStructureTensor(i);

    if (use_spatial_propagation) {
      const PatchInverseSearch_ParBody search(*this, kPropagationStripes, hs, 2, i);
      parallel_for(Range(0, kPropagationStripes), search, -1);
    } else {
      const PatchInverseSearch_ParBody search(*this, threads, hs, 1, i);
      parallel_for(Range(0, threads), search, -1);
    }
    // The filter works on patch flow, so it comes after the search and before densification, and
    // only on levels coarser than the finest.
    if (use_offset_filter && patch_size == patch_stride && i != finest_scale) filterOffset(i);

    const Densification_ParBody densify(*this, threads, h, i);
    parallel_for(Range(0, threads), densify, -1);

    if (i > finest_scale) {
      // The target size comes from the finer level, not from doubling: 67 rows may go back to 135.
      // The values are then doubled because a displacement spans twice as many pixels there.
      resizeInto(Ux[i], Ux[i - 1], Ux[i - 1].rows, Ux[i - 1].cols, cv::INTER_LINEAR);
      resizeInto(Uy[i], Uy[i - 1], Uy[i - 1].rows, Uy[i - 1].cols, cv::INTER_LINEAR);
      scaleInPlace(Ux[i - 1], 2);
      scaleInPlace(Uy[i - 1], 2);
    }
    // True at most once, right after the finest level received its upsampled flow; never when the
    // coarsest level is also the finest.
    if (use_offset_filter && i == finest_scale + 1)
      smoothUpsampledFlow(Ux[finest_scale], Uy[finest_scale], median_buf);
  }

  // The references stay valid through the median filters, which swap the storage inside these Mat
  // objects and not the objects themselves.
  Mat& fx = Ux[finest_scale];
  Mat& fy = Uy[finest_scale];
  finishFinestFlow(fx, fy, use_offset_filter, median_buf);

  resizeInto(fx, flow_x, I0.rows, I0.cols, cv::INTER_LINEAR);
  resizeInto(fy, flow_y, I0.rows, I0.cols, cv::INTER_LINEAR);
  // Brings the values from finest-level pixels to full-size pixels: finest_scale 2 multiplies by
  // 4.
  scaleInPlace(flow_x, static_cast<double>(1 << finest_scale));
  scaleInPlace(flow_y, static_cast<double>(1 << finest_scale));
}

// The parameters survive, and the next calc sets these buffers up again.
void DISOpticalFlowImpl::collectGarbage() {
  for (auto* pyramid : {&I0s, &I1s, &I1s_ext, &mask0s, &mask1s, &mask1s_ext, &I0xs, &I0ys, &Ux, &Uy}) {
    pyramid->clear();
  }
  for (Mat* m : {&Sx, &Sy, &I0xx_buf, &I0yy_buf, &I0xy_buf, &I0x_buf, &I0y_buf, &I0xx_buf_aux, &I0yy_buf_aux,
                 &I0xy_buf_aux, &I0x_buf_aux, &I0y_buf_aux, &median_buf}) {
    m->release();
  }
}

}  // namespace vorta::mqv
