#pragma once

#include <cstdint>
#include <string_view>

#include "ovra/cpu/kernels/conv_kernel.h"

// The 8-bit convolution kernels: unsigned bytes in and out, sums of (weight - weight zero point) x input
// byte in wrapping 32-bit arithmetic (the input is not offset by its zero point: the bias carries it),
// each sum requantised by a multiplier and a right shift, per tensor or per output channel.

namespace vorta::ovra {

/// One 8-bit kernel call: all channels of one image (depthwise table) or one group of one image.
struct ConvQuantKernelArgs {
  const uint8_t* input;  ///< bordered copy or the tensor's data
  int32_t inC;
  int32_t inH;
  int32_t inW;
  int32_t inRowPitch;
  int32_t inPlane;
  uint8_t* output;
  int32_t outC;
  int32_t outH;
  int32_t outW;
  int32_t outRowPitch;
  int32_t outPlane;
  int32_t hasBias;         ///< 1: `bias` is added
  const uint8_t* weights;  ///< [outC][inC][kh][kw]; depthwise [outC][kh][kw]
  const int32_t* bias;     ///< `outC` values, read only when `hasBias` is 1
  uint8_t outZeroPoint;    ///< the output tensor's zero point
  const int32_t* multipliers;
  const uint32_t* shifts;  ///< each within 1..63
  const int32_t* weightZeroPoints;
  int32_t* scratch;    ///< general table: 2 x `outPlane` zeroed values; depthwise: null
  int32_t perChannel;  ///< 1: the three arrays hold one value per output channel
};

using ConvQuantKernel = void (*)(const ConvQuantKernelArgs*);

struct ConvQuantKernelChoice {
  ConvGeometry geometry;
  ConvQuantKernel kernel;
  const char* name;       ///< the engine's table name
  const char* slideName;  ///< the family name: mf_ZelN_Conv_Slide_, Dw when depthwise, the geometry, _U8
};

struct ConvQuantChoiceQuery {
  ConvGeometry geometry;
  int32_t groups;
  int32_t inC, outC;
  int32_t inH, inW;
  int32_t padTop, padLeft, padBottom, padRight;
};
struct ConvQuantChosen {
  ConvQuantKernel kernel = nullptr;
  bool depthwise = false;
  bool wholeInput = false;  ///< depthwise, no kernel: the filter covers the unpadded input exactly
  const char* name = nullptr;
};
/// The 8-bit tables: depthwise when the group count equals both channel counts, else general; only an
/// exact row matches. A depthwise filter of a height without rows may take the whole-input routine.
ConvQuantChosen chooseQuantConvKernel(const ConvQuantChoiceQuery& query);

struct ConvQuantKernelTable {
  const ConvQuantKernelChoice* rows;
  int32_t count;
};
ConvQuantKernelTable quantDepthwiseKernels();
ConvQuantKernelTable quantGeneralKernels();
/// The row of either table under either of its names; null for a name no row holds.
const ConvQuantKernelChoice* quantConvKernelNamed(std::string_view name);

/// The depthwise whole-input routine: one value per channel from a filter as large as its input (rows
/// `inRowPitch` apart in the input, `inW` apart in the filter), at the start of each output plane.
void quantWholeInputConv(const ConvQuantKernelArgs& a);

/// The general fallback's column buffer: for each input channel, tap row and tap column a row of
/// outH x outW bytes, positions outside the input replaced by the border mode.
enum class ColumnBorder : uint32_t { kValue = 0, kReflect = 1, kReflectEdge = 2, kNearest = 3 };
inline constexpr uint32_t kColumnBorderModes = 4;

struct ColumnUnfold {
  const uint8_t* input;
  int32_t inC, inH, inW, inRowPitch, inPlane;
  ConvGeometry g;
  int32_t padTop, padLeft;
  int32_t outH, outW;
  ColumnBorder border;
  uint8_t padValue;
};
void unfoldColumns(const ColumnUnfold& u, uint8_t* columns);

/// Output channels [0, outC) of one group from its column rows (K = inC x kh x kw rows of outH x outW
/// bytes): the same sums and requantisation as the kernels.
void multiplyColumns(const ConvQuantKernelArgs& a, int32_t taps, const uint8_t* columns);

}  // namespace vorta::ovra
