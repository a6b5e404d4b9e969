#pragma once

#include <cstdint>
#include <memory>

#include "image/mqv/mat.h"

namespace vorta::mqv {

/// Dense optical flow between two 8-bit gray images by dense inverse search: a coarse-to-fine search
/// of one flow vector per patch by inverse-compositional gradient descent, then densification into a
/// flow per pixel. Each image comes with an 8-bit mask; a patch is refined only where both masks carry
/// weight. The result is two single-channel float fields, which, passed in at the right size and
/// type, are also the initial flow.
///
/// The ghost masks' search. The masks, the presets and the offset filter are its own, so it is not the
/// multi-frame search of image/flow nor Plev's CPU search (modules/plev/dis_flow.h).
class DISOpticalFlow {
 public:
  /// Presets 0 to 3 (3: non-overlapping 8 x 8 patches down to full resolution, with the offset
  /// filter); any other value gives the defaults.
  static std::shared_ptr<DISOpticalFlow> create(int32_t preset);

  virtual ~DISOpticalFlow() = default;

  virtual int32_t getFinestScale() const = 0;
  virtual void setFinestScale(int32_t value) = 0;
  virtual int32_t getPatchSize() const = 0;
  virtual void setPatchSize(int32_t value) = 0;
  virtual int32_t getPatchStride() const = 0;
  virtual void setPatchStride(int32_t value) = 0;
  virtual int32_t getGradientDescentIterations() const = 0;
  virtual void setGradientDescentIterations(int32_t value) = 0;
  // The variational refinement is replaced by median filtering: these four are kept, never read.
  virtual int32_t getVariationalRefinementIterations() const = 0;
  virtual void setVariationalRefinementIterations(int32_t value) = 0;
  virtual float getVariationalRefinementAlpha() const = 0;
  virtual void setVariationalRefinementAlpha(float value) = 0;
  virtual float getVariationalRefinementDelta() const = 0;
  virtual void setVariationalRefinementDelta(float value) = 0;
  virtual float getVariationalRefinementGamma() const = 0;
  virtual void setVariationalRefinementGamma(float value) = 0;
  virtual float getPatchMaskThreshold() const = 0;
  virtual void setPatchMaskThreshold(float value) = 0;
  virtual bool getUseMeanNormalization() const = 0;
  virtual void setUseMeanNormalization(bool value) = 0;
  virtual bool getUseSpatialPropagation() const = 0;
  virtual void setUseSpatialPropagation(bool value) = 0;
  virtual bool getUseOffsetFilter() const = 0;
  virtual void setUseOffsetFilter(bool value) = 0;

  /// Flow from I0 to I1 (MQV_8UC1, equal size, continuous); mask0 goes with I0 and mask1 with I1
  /// (MQV_8UC1). Ux and Uy (MQV_32FC1, I0's size) receive the horizontal and vertical displacement of
  /// each pixel of I0 toward its match in I1; when both already have that size and type, their
  /// contents are the initial flow. Bad images are fatal, as is one too small for a patch (-993).
  virtual void calc(Mat& I0, Mat& I1, Mat& mask0, Mat& mask1, Mat& Ux, Mat& Uy) = 0;

  /// Frees the pyramids and the patch buffers kept between calls.
  virtual void collectGarbage() = 0;
};

}  // namespace vorta::mqv
