#pragma once

#include <cstdint>
#include <memory>

#include "image/mqv/mat.h"

namespace vorta::mqv {

/// How the clipped excess that does not divide evenly over the bins is spread.
enum class ResidualMode : int32_t {
  MEAN_RESIDUAL = 0,  ///< over the whole histogram, in ever wider passes from bin 0
  UP_RESIDUAL = 1,    ///< one pass from bin 0 upwards
  DOWN_RESIDUAL = 2,  ///< one pass from the last bin downwards
};

/// Contrast-limited adaptive histogram equalisation of one-channel 8-bit and 16-bit images: a table
/// per tile of a grid, each pixel blended from the tables of the four nearest tile centres.
class CLAHE {
 public:
  virtual ~CLAHE() = default;

  /// Equalises src (MQV_8UC1, MQV_16UC1 or MQV_16SC1) into dst, of src's size and type; dst may be src.
  virtual void apply(Mat& src, Mat& dst) = 0;
  virtual void setClipLimit(double clip_limit) = 0;
  virtual double getClipLimit() const = 0;
  virtual void setTilesGridSize(Size grid) = 0;
  virtual Size getTilesGridSize() const = 0;
  /// A mode outside the three is fatal here.
  virtual void setAddResMode(ResidualMode mode) = 0;
  virtual ResidualMode getAddResMode() const = 0;
  /// Frees the padded source and the tables that apply keeps between calls.
  virtual void collectGarbage() = 0;
};

/// bitDepth is the number of significant bits of 16-bit input: 16 equalises with 65536 bins, any
/// other depth with 4096 after scaling to 12 bits (samples above the depth count as its maximum).
/// 8-bit input always uses 256 bins. A clip limit of 0 or less does not clip. The mode is stored
/// unchecked; one outside the three spreads no residual.
std::shared_ptr<CLAHE> createCLAHE(Size tileGridSize, int32_t bitDepth, ResidualMode addResMode,
                                   double clipLimit);

}  // namespace vorta::mqv
