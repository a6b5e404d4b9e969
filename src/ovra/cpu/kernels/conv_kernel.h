#pragma once

#include <cstdint>

namespace vorta::ovra {

/// One group of one batch image of a float convolution, as the operator hands it to a kernel. The
/// input is already bordered, so a kernel computes a valid convolution; rows are `inW` and `outW`
/// floats apart.
struct ConvKernelArgs {
  const float* input;
  int32_t inC;
  int32_t inH;
  int32_t inW;
  int32_t inPlane;
  float* output;
  int32_t outC;
  int32_t outH;
  int32_t outW;
  int32_t outPlane;
  const float* weights;  ///< [outC][inC][kh][kw]; depthwise kernels [outC][kh][kw].
  const float* bias;     ///< Read only when `hasBias` is 1.
  int32_t hasBias;
};

using ConvKernel = void (*)(const ConvKernelArgs*);

/// What the kernel tables are searched by.
struct ConvGeometry {
  int32_t kh = 1, kw = 1;
  int32_t sh = 1, sw = 1;
  int32_t dh = 1, dw = 1;
};

/// The smallest filter height and width that the whole-input routine takes (a filter as large as its
/// unbordered input), on the float and the 8-bit paths alike.
inline constexpr int32_t kWholeInputMin = 8;

/// The filter half of the whole-input test, which both paths share. Their pad halves differ: the float
/// path also takes negative pads, the 8-bit path only pads of 0.
inline bool filterCoversInput(const ConvGeometry& g, int32_t inH, int32_t inW) {
  return g.kh >= kWholeInputMin && g.kw >= kWholeInputMin && inH == g.kh && inW == g.kw;
}

/// A kernel and the geometry that selects it.
struct ConvKernelChoice {
  ConvGeometry geometry;
  ConvKernel kernel;
  const char* name;
  bool oneColumn = false;  ///< Also needs input and output one column wide.
};

/// The operator's choice: a depthwise kernel when the group count equals both channel counts, else a
/// general one, or none. Only an exact row matches; `inW` and `outW` matter for the one-column rows.
struct ConvChoiceQuery {
  ConvGeometry geometry;
  int32_t groups;
  int32_t inC, outC;
  int32_t inW, outW;
};
struct ConvChosen {
  ConvKernel kernel = nullptr;
  bool depthwise = false;
  const char* name = nullptr;
};
ConvChosen chooseFloatConvKernel(const ConvChoiceQuery& query);

/// The rows of the two float tables, for tests and benchmarks.
struct ConvKernelTable {
  const ConvKernelChoice* rows;
  int32_t count;
};
ConvKernelTable floatDepthwiseKernels();
ConvKernelTable floatGeneralKernels();

}  // namespace vorta::ovra
