#pragma once

#include <cstdint>

// The cache-blocked float convolution kernels. Each takes one image of a layer, stages its operands
// in the net's shared scratch and reads weights that the builder packed for it. The operator checks
// every precondition (geometry, weight layout, scratch size) before it calls a kernel.

namespace vorta::ovra {

/// Weight layouts of the cache-blocked dense kernels (a weight tensor's layout word).
enum class CachedLayout : uint32_t {
  k1x1 = 35,        ///< quads of output channels over even input channels, then single rows
  kDirect3x3 = 36,  ///< quads of output channels, taps in raster order, lanes innermost
  kDirect3x3S2 = 37,
  kWinograd = 38,  ///< transformed F(2x2, 3x3) weights, frequency blocks of quads
};

/// One image of a float cache-blocked convolution. The padding step rewrites the input fields and
/// clears the pads, so the operator fills a fresh record for every call.
struct ConvCacheArgs {
  const float* input;
  int32_t inChannels;
  int32_t inHeight;
  int32_t inWidth;  ///< also the distance between input rows
  int32_t inPlaneStride;
  float* output;
  int32_t outChannels;
  int32_t outHeight;
  int32_t outWidth;  ///< also the distance between output rows
  int32_t outPlaneStride;
  const float* weights;
  const float* bias;
  int32_t biasFlag;
  int32_t padLeft;
  int32_t padTop;
  int32_t padRight;
  int32_t padBottom;
  float clampMax;            ///< 6 for ReLU6, the largest float otherwise
  const float* preluSlopes;  ///< PReLU only; null means slope 0
  int32_t actType;           ///< 0 none, 1 ReLU, 2 ReLU6, 3 PReLU
  void* scratch;
  float* padded;  ///< the zero-bordered copy's area, null when no pad is positive
};

using ConvCacheKernel = void (*)(ConvCacheArgs*);

/// With any pad set, copies the input with a zero border into `padded` (planes the padded size
/// rounded up to 4 apart) and points the record at the copy with all pads 0.
void mf_ZelN_Conv_Cached_PadInput_FLOAT(ConvCacheArgs* a);

/// Winograd F(2x2, 3x3) input transform of `n` tiles from `g0` into V[f][c][t] at
/// ((f x Cin4 + c) x n + t); window values past the input count as 0.
void mf_ZelN_Conv_Cached_WinoInput_FLOAT(const ConvCacheArgs* a, float* v, int32_t g0, int32_t tilesX,
                                         int32_t n);
/// Inverse transform of M[q][f][t][l] at ((q x 16 + f) x n + t) x 4 + l, with bias and activation.
void mf_ZelN_Conv_Cached_WinoOutput_FLOAT(const ConvCacheArgs* a, const float* m, int32_t g0, int32_t tilesX,
                                          int32_t n);

void mf_ZelN_Conv_Cached_Dw3x3S1_FLOAT(ConvCacheArgs* a);
void mf_ZelN_Conv_Cached_Dw3x3S2_FLOAT(ConvCacheArgs* a);
void mf_ZelN_Conv_Cached_1x1S1_FLOAT(ConvCacheArgs* a);
void mf_ZelN_Conv_Cached_Wino3x3S1_FLOAT(ConvCacheArgs* a);
void mf_ZelN_Conv_Cached_Direct3x3S1_FLOAT(ConvCacheArgs* a);
void mf_ZelN_Conv_Cached_Direct3x3S2_FLOAT(ConvCacheArgs* a);

/// One image of an 8-bit cache-blocked convolution. Input bytes enter the sums raw: the builder folds
/// the input zero point into the bias. Weights enter as weight - `weightZeroPoint` (layouts other than
/// the Winograd one, which has it removed).
struct ConvCacheArgsU8 {
  const uint8_t* input;
  int32_t inChannels;
  int32_t inHeight;
  int32_t inWidth;
  int32_t inRowStride;
  int32_t inPlaneStride;
  uint8_t* output;
  int32_t outChannels;
  int32_t outHeight;
  int32_t outWidth;
  int32_t outRowStride;
  int32_t outPlaneStride;
  int32_t biasFlag;
  const void* weights;  ///< bytes; the Winograd layout holds signed 16-bit values
  const int32_t* bias;
  uint8_t weightZeroPoint;
  uint8_t outZeroPoint;
  uint8_t inZeroPoint;
  int32_t multiplier;
  int32_t shift;  ///< 1..63
  int32_t padLeft;
  int32_t padTop;
  int32_t padRight;
  int32_t padBottom;
  uint8_t padValue;
  void* scratch;
  uint8_t* padded;
};

using ConvCacheKernelU8 = void (*)(ConvCacheArgsU8* a);

/// With any pad set, copies the input bordered with `padValue` into `padded` (rows the padded width
/// rounded up to 8 apart) and points the record at the copy with all pads 0.
void mf_ZelN_Conv_Cached_PadInput_U8(ConvCacheArgsU8* a);

void mf_ZelN_Conv_Cached_Dw3x3S1_U8(ConvCacheArgsU8* a);
void mf_ZelN_Conv_Cached_Dw3x3S2_U8(ConvCacheArgsU8* a);
void mf_ZelN_Conv_Cached_1x1S1_U8(ConvCacheArgsU8* a);
void mf_ZelN_Conv_Cached_3x3S1L36_U8(ConvCacheArgsU8* a);
void mf_ZelN_Conv_Cached_3x3S1L38_U8(ConvCacheArgsU8* a);
void mf_ZelN_Conv_Cached_3x3S2L37_U8(ConvCacheArgsU8* a);

/// The same kernels under the names of their own descriptions: the zero-point border, depthwise 3x3
/// strides 1 and 2, 1x1, direct 3x3 (layout 36), Winograd 3x3 (layout 38) and 3x3 stride 2 (layout 37).
inline constexpr ConvCacheKernelU8 mf_ZelN_ConvCache_MakeBorder_U8 = mf_ZelN_Conv_Cached_PadInput_U8;
inline constexpr ConvCacheKernelU8 mf_ZelN_ConvCache_DW3x3s1_U8 = mf_ZelN_Conv_Cached_Dw3x3S1_U8;
inline constexpr ConvCacheKernelU8 mf_ZelN_ConvCache_DW3x3s2_U8 = mf_ZelN_Conv_Cached_Dw3x3S2_U8;
inline constexpr ConvCacheKernelU8 mf_ZelN_ConvCache_1x1s1_U8 = mf_ZelN_Conv_Cached_1x1S1_U8;
inline constexpr ConvCacheKernelU8 mf_ZelN_ConvCache_3x3s1_U8 = mf_ZelN_Conv_Cached_3x3S1L36_U8;
inline constexpr ConvCacheKernelU8 mf_ZelN_ConvCache_Winograd3x3s1_U8 = mf_ZelN_Conv_Cached_3x3S1L38_U8;
inline constexpr ConvCacheKernelU8 mf_ZelN_ConvCache_3x3s2_U8 = mf_ZelN_Conv_Cached_3x3S2L37_U8;

/// Scratch bytes the 1x1 kernel stages at most for `inChannels` (its panel of one pixel block).
uint64_t cached1x1PanelBytes(int32_t inChannels);

/// The fused activation of the cache-blocked kernels: 1 and 2 clamp to [0, clampMax], 3 multiplies
/// values at or below 0 by the slope; other kinds leave v. NaN stays NaN.
struct CachedActivation {
  int32_t kind;
  float clampMax;
  const float* slopes;
  float slope(int32_t channel) const { return slopes ? slopes[channel] : 0.0f; }
};
float applyCached(const CachedActivation& act, float v, float slope);
/// applyCached over `n` values (`in` may be `out`), the activation chosen once for the row.
void applyCachedRow(const CachedActivation& act, const float* in, float* out, int32_t n, float slope);

}  // namespace vorta::ovra
