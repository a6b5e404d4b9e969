#pragma once

// The flow estimator's state and its per-level stages; dis_flow.cpp holds the driver and
// dis_flow_level.cpp the stages.

#include <atomic>
#include <cstdint>
#include <vector>

#include "image/imgproc/dis_flow.h"
#include "image/mqv/parallel.h"

namespace vorta::mqv {

class DISOpticalFlowImpl final : public DISOpticalFlow {
 public:
  DISOpticalFlowImpl() = default;

  int32_t getFinestScale() const override { return finest_scale; }
  void setFinestScale(int32_t value) override { finest_scale = value; }
  int32_t getPatchSize() const override { return patch_size; }
  void setPatchSize(int32_t value) override { patch_size = value; }
  int32_t getPatchStride() const override { return patch_stride; }
  void setPatchStride(int32_t value) override { patch_stride = value; }
  int32_t getGradientDescentIterations() const override { return grad_descent_iter; }
  void setGradientDescentIterations(int32_t value) override { grad_descent_iter = value; }
  int32_t getVariationalRefinementIterations() const override { return variational_refinement_iter; }
  void setVariationalRefinementIterations(int32_t value) override { variational_refinement_iter = value; }
  float getVariationalRefinementAlpha() const override { return variational_refinement_alpha; }
  void setVariationalRefinementAlpha(float value) override { variational_refinement_alpha = value; }
  float getVariationalRefinementDelta() const override { return variational_refinement_delta; }
  void setVariationalRefinementDelta(float value) override { variational_refinement_delta = value; }
  float getVariationalRefinementGamma() const override { return variational_refinement_gamma; }
  void setVariationalRefinementGamma(float value) override { variational_refinement_gamma = value; }
  float getPatchMaskThreshold() const override { return patch_mask_threshold; }
  void setPatchMaskThreshold(float value) override { patch_mask_threshold = value; }
  bool getUseMeanNormalization() const override { return use_mean_normalization; }
  void setUseMeanNormalization(bool value) override { use_mean_normalization = value; }
  bool getUseSpatialPropagation() const override { return use_spatial_propagation; }
  void setUseSpatialPropagation(bool value) override { use_spatial_propagation = value; }
  bool getUseOffsetFilter() const override { return use_offset_filter; }
  void setUseOffsetFilter(bool value) override { use_offset_filter = value; }

  void calc(Mat& I0, Mat& I1, Mat& mask0, Mat& mask1, Mat& flow_x, Mat& flow_y) override;
  void collectGarbage() override;

  // Parameters.
  int32_t finest_scale = 2;
  int32_t coarsest_scale = 10;
  int32_t patch_size = 8;
  int32_t patch_stride = 4;
  int32_t grad_descent_iter = 16;
  int32_t variational_refinement_iter = 5;
  float variational_refinement_alpha = 20.0f;
  float variational_refinement_gamma = 10.0f;
  float variational_refinement_delta = 5.0f;
  float patch_mask_threshold = 2.0f;
  bool use_mean_normalization = true;
  bool use_spatial_propagation = true;
  bool use_offset_filter = false;
  int32_t border_size = kMinBorder;

  // The current level: its size and its patch grid.
  int32_t w = 0, h = 0;
  int32_t ws = 0, hs = 0;

  // Pyramids, one entry per level; levels finer than finest_scale stay empty.
  std::vector<Mat> I0s, I1s, I1s_ext;
  std::vector<Mat> mask0s, mask1s, mask1s_ext;
  std::vector<Mat> I0xs, I0ys;  // MQV_16SC1 gradients of I0s
  std::vector<Mat> Ux, Uy;      // dense flow per level
  std::vector<Mat> initial_Ux, initial_Uy;

  // Patch flow and per-patch sums of Ix^2, Iy^2, Ix Iy, Ix and Iy, packed (is x ws + js) whatever the
  // level; the auxiliary ones hold the sums along image rows.
  Mat Sx, Sy;
  Mat I0xx_buf, I0yy_buf, I0xy_buf, I0x_buf, I0y_buf;
  Mat I0xx_buf_aux, I0yy_buf_aux, I0xy_buf_aux, I0x_buf_aux, I0y_buf_aux;
  Mat median_buf;  // the other half of every median filter's swap

 private:
  // The smallest replicated border around the second image; a patch never reaches past the border.
  static constexpr int32_t kMinBorder = 16;

  struct PatchInverseSearch_ParBody : ParallelLoopBody {
    PatchInverseSearch_ParBody(DISOpticalFlowImpl& dis, int32_t nstripes, int32_t hs, int32_t num_iter,
                               int32_t level);
    void operator()(const Range& range) const override;
    void searchStripes(int32_t first_row, int32_t end_row) const;

    DISOpticalFlowImpl* dis;
    int32_t nstripes, stripe_sz, hs;
    Mat *Sx, *Sy;
    const Mat *Ux, *Uy, *I0, *mask0, *I1, *mask1, *I0x, *I0y;
    int32_t num_iter, level;
  };

  struct Densification_ParBody : ParallelLoopBody {
    Densification_ParBody(DISOpticalFlowImpl& dis, int32_t nstripes, int32_t h, int32_t level);
    void operator()(const Range& range) const override;

    DISOpticalFlowImpl* dis;
    int32_t nstripes, stripe_sz, h;
    Mat *Ux, *Uy;
    const Mat *Sx, *Sy, *I0, *I1;
  };

  struct FilterOffset_ParBody : ParallelLoopBody {
    FilterOffset_ParBody(DISOpticalFlowImpl& dis, int32_t nstripes, const Mat& A, const Mat& B,
                         int32_t level);
    void operator()(const Range& range) const override;

    DISOpticalFlowImpl* dis;
    int32_t nstripes, stripe_sz, hs;
    Mat *Sx, *Sy;
    const Mat *A, *B, *I0, *I1;
  };

  void autoSelectNumScales(int32_t width, int32_t height);
  void prepareBuffers(Mat& I0, Mat& I1, Mat& mask0, Mat& mask1, Mat& flow_x, Mat& flow_y,
                      bool use_input_flow);
  void precomputeStructureTensor(int32_t level);
  void filterOffset(int32_t level);
  // Median filter of m by cv::medianBlur; m and the scratch swap storage, so repeated calls of one
  // size allocate nothing.
  void medianInPlace(Mat& m, int32_t ksize);
};

}  // namespace vorta::mqv
