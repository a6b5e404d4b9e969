#include "ovra/cpu/resize_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ovra/core/cpu_plan.h"
#include "ovra/cpu/kernels/resize_coefficients.h"
#include "ovra/cpu/op_scratch.h"
#include "runtime/base/arith.h"

namespace vorta::ovra::cpu {
namespace {

struct ResizeBilinearLayer {
  LayerHead head;
  uint32_t alignCorners;
  uint32_t halfPixel;
};

struct ResizeNearestLayer {
  LayerHead head;
  uint32_t mode;
};

struct UpSampleLayer {
  LayerHead head;
  float multiplier;
  int32_t factor;
};

constexpr int32_t kByteWeightBits = 10, kByteWeightOne = 1 << kByteWeightBits;
constexpr int32_t kCornerMode = 1;

// A tensor's planes: float planes hold rows of w packed, 8-bit ones rows of the row pitch.
struct Planes {
  uint64_t row, plane;
};
Planes planesOf(const Tensor& t) {
  if (isType(t, DType::kFloat32)) return {t.w, floatPlane(t)};
  return {rowPitch(t), uint64_t{t.h} * rowPitch(t)};
}

// ResizeBilinear's table of one axis; float tables keep the fraction's bits in the weight word.
void bilinearTable(const ResizeBilinearLayer& L, int32_t in, int32_t out, bool isFloat, ResizeCoef* table) {
  const bool corners = L.alignCorners != 0 && out >= 2;
  const float scale = corners ? static_cast<float>(in - 1) / static_cast<float>(out - 1)
                              : static_cast<float>(in) / static_cast<float>(out);
  for (int32_t d = 0; d < out; ++d) {
    const SourcePoint p = sourcePoint(sourcePosition(d, scale, L.halfPixel != 0), in);
    int32_t weight;
    if (isFloat)
      std::memcpy(&weight, &p.fraction, sizeof weight);
    else
      weight = saturate_trunc<int32_t>(p.fraction * static_cast<float>(kByteWeightOne));
    table[d] = {p.lo, p.hi, weight};
  }
}

// Words of ResizeBilinear's OpEnv: tables carried in the parameters, or an area of the workspace
// (not rebased by create) that the forward fills on every call.
enum ResizeBilinearEnvWord : uint32_t { kCarriedTables = 1, kTableArea = 2 };

// Carried tables are data of the blob: every entry must name samples of the input, and 8-bit weights
// must lie in 0..1024.
bool tableFits(const ResizeCoef* t, uint32_t count, uint32_t in, bool isFloat) {
  for (uint32_t d = 0; d < count; ++d)
    if (t[d].lo < 0 || t[d].hi < 0 || static_cast<uint32_t>(t[d].lo) >= in ||
        static_cast<uint32_t>(t[d].hi) >= in || (!isFloat && (t[d].frac < 0 || t[d].frac > kByteWeightOne)))
      return false;
  return true;
}

float weightOf(const ResizeCoef& c) {
  float f;
  std::memcpy(&f, &c.frac, sizeof f);
  return f;
}

uint32_t resizeBilinearForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status, isFloat] = OVRA_FLOAT_OR_BYTES_OPERANDS(op);
  if (status != kZelNOk) return status;
  if (!isFloat && x->n != y->n) {
    report("mf_ZelN_ResizeBilinear_Quant_Neon_U8", __LINE__,
           "Error: The batch size of input and output is not equal.");
    OVRA_REPORT("Error: mf_ZelN_ResizeBilinear_Quant_Neon_U8.");
    return kZelNBadArgument;
  }
  // The float path has nothing to compute, nor to check, for an output without images.
  if (isFloat && y->n < 1) return kZelNOk;
  if (isFloat && (y->w < 2 || y->h < 2 || x->c != y->c)) {
    // Each level of the float path adds its line under its own name.
    report("mf_ZelN_ResizeBilinear_Neon_FL", __LINE__, "[ERROR] Output Image Size Err: %d %d \n",
           static_cast<int>(y->h), static_cast<int>(y->w));
    report("mf_ZelN_Neon_ResizeBilinear_Run_FL", __LINE__, "Error: mf_ZelN_ResizeBilinear_Neon_FL.");
    report("mf_ZelN_ResizeBilinear_FLOAT_Neon_OpEnv", __LINE__, "Error: mf_ZelN_Neon_ResizeBilinear_Run_FL.");
    OVRA_REPORT("Error: mf_ZelN_ResizeBilinear_FLOAT_Neon_OpEnv.");
    return kZelNBadArgument;
  }
  if (y->n < 1) return kZelNOk;
  // Every image and channel read must exist; an empty input axis has no sample to read.
  if (x->n < y->n || x->c < y->c || x->h < 1 || x->w < 1 || y->dataType != x->dataType || !dataOf<void>(*x) ||
      !dataOf<void>(*y)) {
    OVRA_REPORT("[ERROR] ResizeBilinear of %ux%ux%ux%u into %ux%ux%ux%u.", x->n, x->c, x->h, x->w, y->n, y->c,
                y->h, y->w);
    return kZelNBadArgument;
  }
  const uint64_t need = (uint64_t{y->w} + y->h) * sizeof(ResizeCoef);
  const uint32_t* words = op.words();
  const ResizeCoef* cols = nullptr;
  if (words[kTableArea] != 0) {
    Scratch area(op, words[kTableArea]);
    auto* built = static_cast<ResizeCoef*>(area.take(need));
    // The forward reads the tables while it writes its output: they must lie apart from its tensors.
    auto meets = [&](const Tensor& t) {
      const uint64_t start = reinterpret_cast<uintptr_t>(dataOf<void>(t)), bytes = cpuTensorBytes(t);
      const uint64_t table = reinterpret_cast<uintptr_t>(built);
      return bytes == UINT64_MAX || (table < start + bytes && start < table + need);
    };
    if (built == nullptr || meets(*x) || meets(*y)) {
      OVRA_REPORT("[ERROR] ResizeBilinear tables of %llu bytes outside the workspace or over its tensors.",
                  static_cast<unsigned long long>(need));
      return kZelNBadArgument;
    }
    const auto& L = op.params<ResizeBilinearLayer>();
    bilinearTable(L, static_cast<int32_t>(x->w), static_cast<int32_t>(y->w), isFloat, built);
    bilinearTable(L, static_cast<int32_t>(x->h), static_cast<int32_t>(y->h), isFloat, built + y->w);
    cols = built;
  } else {
    const NetHeader* h = header(net);
    const uint64_t at = words[kCarriedTables];
    if (at >= kBaseBias && at % alignof(ResizeCoef) == 0 && at + need <= uint64_t{h->paramSize} + kBaseBias)
      cols = reinterpret_cast<const ResizeCoef*>(static_cast<uintptr_t>(h->paramBase + at));
    if (cols == nullptr || !tableFits(cols, y->w, x->w, isFloat) ||
        !tableFits(cols + y->w, y->h, x->h, isFloat)) {
      OVRA_REPORT("[ERROR] ResizeBilinear tables at %llu of the parameters do not fit a %ux%u input.",
                  static_cast<unsigned long long>(at), x->h, x->w);
      return kZelNBadArgument;
    }
  }
  const ResizeCoef* rows = cols + y->w;
  const Planes pi = planesOf(*x), po = planesOf(*y);
  for (uint64_t b = 0; b < y->n; ++b)
    for (uint64_t k = 0; k < y->c; ++k) {
      const uint64_t inPlane = (b * x->c + k) * pi.plane, outPlane = (b * y->c + k) * po.plane;
      for (uint32_t r = 0; r < y->h; ++r) {
        const ResizeCoef& Y = rows[r];
        const uint64_t up = inPlane + static_cast<uint64_t>(Y.lo) * pi.row;
        const uint64_t down = inPlane + static_cast<uint64_t>(Y.hi) * pi.row;
        const uint64_t to = outPlane + r * po.row;
        for (uint32_t c = 0; c < y->w; ++c) {
          const ResizeCoef& X = cols[c];
          if (isFloat) {
            const float* s = dataOf<const float>(*x);
            const float a = s[up + X.lo], bb = s[up + X.hi], cc = s[down + X.lo], d = s[down + X.hi];
            const float fx = weightOf(X), fy = weightOf(Y);
            const float top = std::fma(fx, bb - a, a), bottom = std::fma(fx, d - cc, cc);
            dataOf<float>(*y)[to + c] = std::fma(fy, bottom - top, top);
          } else {
            const uint8_t* s = dataOf<const uint8_t>(*x);
            const int32_t a = s[up + X.lo], bb = s[up + X.hi], cc = s[down + X.lo], d = s[down + X.hi];
            const int32_t top = a * kByteWeightOne + (bb - a) * X.frac;
            const int32_t bottom = cc * kByteWeightOne + (d - cc) * X.frac;
            const int32_t v = (top * kByteWeightOne + (bottom - top) * Y.frac + (1 << 19)) >> 20;
            dataOf<uint8_t>(*y)[to + c] = static_cast<uint8_t>(std::clamp(v, 0, 255));
          }
        }
      }
    }
  return kZelNOk;
}

// The nearest source index of destination index d on an axis.
uint64_t nearestIndex(uint32_t mode, uint32_t in, uint32_t out, uint64_t d) {
  if (mode == kCornerMode && out == 1) return 0;
  const float scale = mode == kCornerMode ? static_cast<float>(in - 1) / static_cast<float>(out - 1)
                                          : static_cast<float>(in) / static_cast<float>(out);
  const float pos = static_cast<float>(d) * scale;
  const int64_t index = saturate_trunc<int32_t>(mode != 0 ? pos + 0.5f : pos);
  return static_cast<uint64_t>(std::clamp<int64_t>(index, 0, in - 1));
}

// Output (y, x) of every plane takes input (rowOf(y), colOf(x)) of the same plane, over `columns`
// columns of each row.
template <class T, class RowOf, class ColOf>
void pickSamples(const Tensor& x, const Tensor& y, uint64_t columns, RowOf rowOf, ColOf colOf) {
  const Planes pi = planesOf(x), po = planesOf(y);
  for (uint64_t b = 0; b < y.n; ++b)
    for (uint64_t k = 0; k < y.c; ++k) {
      const T* in = dataOf<const T>(x) + (b * x.c + k) * pi.plane;
      T* out = dataOf<T>(y) + (b * y.c + k) * po.plane;
      for (uint64_t r = 0; r < y.h; ++r) {
        const T* src = in + rowOf(r) * pi.row;
        for (uint64_t c = 0; c < columns; ++c) out[r * po.row + c] = src[colOf(c)];
      }
    }
}

uint32_t resizeNearestNeighborForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status, isFloat] = OVRA_FLOAT_OR_BYTES_OPERANDS(op);
  if (status != kZelNOk) return status;
  if (y->n < 1) return kZelNOk;
  // The float path has nothing to compute, nor to check, for an output without images.
  if (isFloat && y->n < 1) return kZelNOk;
  if (isFloat && (y->w < 2 || y->h < 2 || x->c != y->c)) {
    report("mf_ZelN_ResizeNearestNeighbor_Neon_FL", __LINE__, "Output Image Size Err: %d %d \n",
           static_cast<int>(y->h), static_cast<int>(y->w));
    report("mf_ZelN_Neon_ResizeNearestNeighbor_Run_FL", __LINE__,
           "Error: mf_ZelN_ResizeNearestNeighbor_Neon_FL.");
    report("mf_ZelN_ResizeNearestNeighbor_Float_OpEnv_Neon", __LINE__,
           "Error: mf_ZelN_Neon_ResizeNearestNeighbor_Run_FL.");
    OVRA_REPORT("Error: mf_ZelN_ResizeNearestNeighbor_Float_OpEnv_Neon. %d\n", 2);
    return kZelNBadArgument;
  }
  if (x->n < y->n || x->c < y->c || x->h < 1 || x->w < 1 || y->dataType != x->dataType || !dataOf<void>(*x) ||
      !dataOf<void>(*y)) {
    OVRA_REPORT("[ERROR] ResizeNearestNeighbor of %ux%ux%ux%u into %ux%ux%ux%u.", x->n, x->c, x->h, x->w,
                y->n, y->c, y->h, y->w);
    return kZelNBadArgument;
  }
  const uint32_t mode = op.params<ResizeNearestLayer>().mode;
  // Plain copies of the extents: lambdas may not capture structured bindings everywhere.
  const uint32_t inH = x->h, outH = y->h, inW = x->w, outW = y->w;
  const auto rowOf = [&](uint64_t r) { return nearestIndex(mode, inH, outH, r); };
  const auto colOf = [&](uint64_t c) { return nearestIndex(mode, inW, outW, c); };
  // The 8-bit form also fills the row padding, with the samples its columns would take.
  if (isFloat)
    pickSamples<float>(*x, *y, y->w, rowOf, colOf);
  else
    pickSamples<uint8_t>(*x, *y, rowPitch(*y), rowOf, colOf);
  return kZelNOk;
}

// The 8-bit UpSample walks the output in blocks of four rows and four columns. Inside the row blocks, and
// for the column blocks of the remaining rows, a source index is trunc(index x (1/S)) with 1/S in single
// precision; the remaining rows divide in integers for their row and their remaining columns. The two
// forms part from factor 41 upward (41 x fl(1/41) truncates to 0). The last source row or column caps
// the float form, which could pass it only at indices near 2^24.
void upSampleBytes(const Tensor& x, const Tensor& y, uint32_t S) {
  const float inverse = 1.0f / static_cast<float>(S);
  const auto reciprocal = [inverse](uint64_t i, uint64_t extent) {
    const auto q = static_cast<uint64_t>(static_cast<float>(i) * inverse);
    return std::min<uint64_t>(q, extent - 1);
  };
  const uint64_t rowBlocks = y.h & ~uint64_t{3}, colBlocks = y.w & ~uint64_t{3};
  const Planes pi = planesOf(x), po = planesOf(y);
  for (uint64_t b = 0; b < y.n; ++b)
    for (uint64_t k = 0; k < y.c; ++k) {
      const uint8_t* in = dataOf<const uint8_t>(x) + (b * x.c + k) * pi.plane;
      uint8_t* out = dataOf<uint8_t>(y) + (b * y.c + k) * po.plane;
      for (uint64_t r = 0; r < y.h; ++r) {
        const bool blocked = r < rowBlocks;
        const uint8_t* src = in + (blocked ? reciprocal(r, x.h) : r / S) * pi.row;
        for (uint64_t c = 0; c < y.w; ++c)
          out[r * po.row + c] = src[blocked || c < colBlocks ? reciprocal(c, x.w) : c / S];
      }
    }
}

uint32_t mf_ZelN_UpSample_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  if (!op.input() || !op.output()) {
    OVRA_REPORT("Error: the layer has no input or output tensor.");
    return kZelNBadArgument;
  }
  const auto [x, y, status, isFloat] =
      OVRA_FLOAT_OR_BYTES_OPERANDS_AS(op, kZelNUnsupported, "Error: Unsupported Data Type in Upsample.");
  if (status != kZelNOk) return status;
  // The path's own tag, and its closing line.
  const char* tag = isFloat ? "mf_ZelN_UpSample_FLOAT_Neon_OpEnv" : "mf_ZelN_Upsample_Quant_Neon_OpEnv";
  const char* path =
      isFloat ? "[ERROR] mf_ZelN_UpSample_FLOAT_Neon_OpEnv" : "[ERROR] mf_ZelN_Upsample_Quant_Neon_OpEnv";
  if (x->c != y->c) {
    report(tag, __LINE__, "Error: The channel number of input is not equal to the output in upsample.");
    report(tag, __LINE__, "%s", path);
    return kZelNBadArgument;
  }
  if (y->n < 1) return kZelNOk;
  const auto& L = op.params<UpSampleLayer>();
  // Every output sample's source lies inside the input. The float path asks for an output of exactly S
  // times the input; the 8-bit path takes any output up to that size.
  const uint64_t S = L.factor > 0 ? static_cast<uint64_t>(L.factor) : 0;
  const bool exact = uint64_t{x->w} * S == y->w && uint64_t{x->h} * S == y->h;
  const bool within = uint64_t{x->w} * S >= y->w && uint64_t{x->h} * S >= y->h;
  if (S == 0 || (isFloat && !exact) || !within) {
    report(
        isFloat ? "mf_ZelN_UpSample_C_FL" : tag, __LINE__,
        "Error: In/Out Img size of upsample  iInpImgWth: %d, iOutImgWth: %d, iInpImgHgt: %d, iOutImgHgt: %d "
        "\n",
        static_cast<int>(x->w), static_cast<int>(y->w), static_cast<int>(x->h), static_cast<int>(y->h));
    if (isFloat) report(tag, __LINE__, "Error: mf_ZelN_UpSample_C_FL.");
    report(tag, __LINE__, "%s", path);
    return kZelNBadArgument;
  }
  if (x->n < y->n || y->dataType != x->dataType || !dataOf<void>(*x) || !dataOf<void>(*y)) {
    report(tag, __LINE__, "%s", path);
    return kZelNBadArgument;
  }
  const auto block = [S](uint64_t i) { return i / S; };
  if (!isFloat) {
    upSampleBytes(*x, *y, static_cast<uint32_t>(S));
    return kZelNOk;
  }
  if (S == 2) {
    const uint64_t Pi = floatPlane(*x), Po = floatPlane(*y);
    for (uint64_t b = 0; b < y->n; ++b)
      mf_ZelN_UpSample2x_Neon_FL(dataOf<const float>(*x) + b * x->c * Pi, x->c, x->h, x->w, Pi, L.multiplier,
                                 dataOf<float>(*y) + b * y->c * Po, y->h, y->w, Po);
    return kZelNOk;
  }
  pickSamples<float>(*x, *y, y->w, block, block);
  // The multiplier goes over the samples just written, plane by plane.
  const uint64_t Po = floatPlane(*y), N = uint64_t{y->h} * y->w;
  for (uint64_t p = 0; p < uint64_t{y->n} * y->c; ++p) {
    float* o = dataOf<float>(*y) + p * Po;
    for (uint64_t i = 0; i < N; ++i) o[i] *= L.multiplier;
  }
  return kZelNOk;
}

}  // namespace

void mf_ZelN_UpSample2x_Neon_FL(const float* in, uint32_t channels, uint32_t inH, uint32_t inW,
                                uint64_t inPlane, float multiplier, float* out, uint32_t outH, uint32_t outW,
                                uint64_t outPlane) {
  const uint32_t rows = std::min(outH, 2 * inH), cols = std::min(outW, 2 * inW);
  for (uint64_t k = 0; k < channels; ++k)
    for (uint32_t r = 0; r < rows; ++r) {
      const float* src = in + k * inPlane + uint64_t{r / 2} * inW;
      float* dst = out + k * outPlane + uint64_t{r} * outW;
      for (uint32_t c = 0; c < cols; ++c) dst[c] = src[c / 2] * multiplier;
    }
}

// Init writes the tag and nothing else: the table words come with the net.
void initResizeBilinearEnv(Net*, void* object) {
  static_cast<uint32_t*>(object)[0] = tagOf(kCpuResizeBilinearClass);
}

uint32_t resizeBilinearScratchBytes(const Net* net, uint32_t layer) {
  const OpView op(const_cast<Net*>(net), 0, layer);
  const Tensor* y = op.output();
  if (y == nullptr) return 0;
  const uint64_t bytes = (uint64_t{y->w} + y->h) * sizeof(ResizeCoef) + kScratchAlign;
  return scratchOrNone(bytes);
}

void placeResizeBilinearScratch(Net* net, uint32_t env, uint32_t, uint32_t start) {
  uint32_t* words = at<uint32_t>(net, env);
  words[kCarriedTables] = 0;
  words[kTableArea] = start + cpuPlanFirstBase(net);
}

const OpEnvDef kUpSampleDef =
    plainOpEnvDef<kCpuUpSampleClass, kUpSampleEnvSize, mf_ZelN_UpSample_OpEnv_Forward>();
const OpEnvDef kResizeBilinearDef =
    opEnvDef<kResizeBilinearEnvSize, initResizeBilinearEnv, ZelN_OpEnvNoOp, resizeBilinearForward>();
const OpEnvDef kResizeNearestDef =
    plainOpEnvDef<kCpuResizeNearestClass, kResizeNearestEnvSize, resizeNearestNeighborForward>();

}  // namespace vorta::ovra::cpu
