#include "ovra/cpu/colour_convert_ops.h"

#include <algorithm>
#include <cmath>

#include "ovra/cpu/io_layouts.h"
#include "ovra/cpu/yuv_image.h"

namespace vorta::ovra::cpu {
namespace {

struct ColourLayer {
  LayerHead head;
  uint32_t order;  ///< 0: planes R, G, B; 1: B, G, R
};

constexpr uint32_t kBgr = 1;

uint8_t saturate(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// The three YUV readers and the three writers differ in where the samples of a pixel lie.
enum class Form { kYuv422P, kI420, kYv12, kYuyv, kSemiPlanar };

struct Names {
  const char* floatInput;  ///< float input refused with 101
  const char* wrongType;   ///< neither float nor uint8: 2
  const char* count;       ///< input count not 1 or 3
  const char* order;       ///< channel order other than 0 and 1
  const char* failed;      ///< the forward's line after a failing conversion
  const char* interface;   ///< the name the conversion reports under
};

ChromaForm chromaFormOf(Form form) {
  switch (form) {
    case Form::kYuv422P: return ChromaForm::kPlanar422;
    case Form::kYuyv: return ChromaForm::kPacked;
    case Form::kSemiPlanar: return ChromaForm::kSemiPlanar;
    default: return ChromaForm::kPlanar420;
  }
}

// The columns a converter writes in each row: whole groups of 8 over the output's padded row where the
// input rows (`held` columns) supply them, and never fewer than the real `width` (a row pitch that is
// no multiple of 8 leaves its real tail converted too).
uint64_t convertedColumns(uint64_t outPitch, uint64_t held, uint64_t width) {
  return std::max(width, std::min(outPitch / 8 * 8, held / 8 * 8));
}

// Columns 0..cols-1 of rows 0..h-1 of the output image, converted into its three planes.
void toRgb(const YuvImage& src, uint8_t* out, uint64_t rows, uint64_t cols, uint64_t pitch, uint64_t plane,
           uint32_t order) {
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t x = 0; x < cols; ++x) {
      const uint64_t c = src.chroma(r, x);
      storeRgb(out, plane, r * pitch + x, order == kBgr, src.luma(r, x), src.u[c], src.v[c]);
    }
}

uint32_t yuvToRgbForward(Net* net, uint32_t env, uint32_t layer, Form form, const Names& names) {
  const OpView op(net, env, layer);
  if (form == Form::kYuyv && op.input() && op.output() && isType(*op.input(), DType::kFloat32) &&
      !isType(*op.output(), DType::kFloat32)) {
    // Only a float pair has the float line; any other pair than bytes to bytes names both types.
    OVRA_REPORT("Error: Unsupported data element type in yuyvtorgb (input:%d output:%d).\n",
                static_cast<int>(op.input()->dataType), static_cast<int>(op.output()->dataType));
    return kZelNUnsupported;
  }
  const ByteInputOperands io = OVRA_BYTE_INPUT_OPERANDS(op, kZelNUnsupported, names.floatInput);
  if (io.status != kZelNOk) return io.status;
  const Tensor *x = io.x, *y = io.y;
  if (!isType(*x, DType::kUint8) || (form == Form::kYuyv && !isType(*y, DType::kUint8))) {
    if (form == Form::kYuyv) {
      OVRA_REPORT("Error: Unsupported data element type in yuyvtorgb (input:%d output:%d).\n",
                  static_cast<int>(x->dataType), static_cast<int>(y->dataType));
      return kZelNUnsupported;
    }
    OVRA_REPORT("%s", names.wrongType);
    return kZelNBadArgument;
  }
  const uint32_t inputs = op.inputCount();
  if (form != Form::kYuyv && inputs != 1 && inputs != 3) {
    OVRA_REPORT(names.count, static_cast<int>(inputs));
    return kZelNBadArgument;
  }
  const uint32_t order = op.params<ColourLayer>().order;
  if (order > kBgr) {
    // The conversion's two lines under its own name, then the forward's.
    report(names.interface, __LINE__, "%s", names.order);
    report(names.interface, __LINE__, "[ERROR] %s", names.interface);
    OVRA_REPORT("%s", names.failed);
    return kZelNUnsupported;
  }
  if (x->n < 1) return kZelNOk;
  const uint64_t Rin = rowPitch(*x), Pin = uint64_t{x->h} * Rin, Rout = rowPitch(*y),
                 Pout = uint64_t{y->h} * Rout;
  const bool split = form != Form::kYuyv && inputs == 3;
  const Tensor* u = split ? op.input(1) : nullptr;
  const Tensor* v = split ? op.input(2) : nullptr;
  // Every sample read lies inside its tensor: the luma covers the output, the chroma planes their
  // share of it.
  // YUYV runs over the output's images, the planar readers over the input's.
  const uint64_t images = form == Form::kYuyv ? y->n : x->n,
                 lumaWidth = form == Form::kYuyv ? 2 * uint64_t{y->w} : y->w;
  bool fits = isType(*y, DType::kUint8) && y->c >= 3 && x->n >= images && y->n >= images && x->h >= y->h &&
              x->w >= lumaWidth && dataOf<void>(*x) && dataOf<void>(*y);
  uint64_t cols = convertedColumns(Rout, form == Form::kYuyv ? Rin / 2 : Rin, y->w);
  uint64_t chromaPitch = 0, chromaImage = 0;
  if (form == Form::kYuv422P) {
    // Chroma rows are placed with the output's row pitch and width, two to a pitch line.
    chromaPitch = rowPitch(*y);
    chromaImage = uint64_t{x->c} * Pin / 2;
    fits = fits && (uint64_t{y->h} + 1) / 2 * chromaPitch <= Pin / 2;
    if (!split) fits = fits && x->c >= 2;
  } else if (form == Form::kI420) {
    chromaPitch = split ? rowPitch(*u) : Rin / 2;
    chromaImage = split ? uint64_t{x->c} * u->h * chromaPitch : 0;
    if (split) {
      cols = convertedColumns(Rout, std::min(Rin, chromaPitch * 2), y->w);
      fits = fits && uint64_t{u->h} * 2 >= y->h && chromaPitch * 2 >= y->w;
    } else
      fits = fits && x->c >= 2;
  }
  if (split) {
    const uint64_t need = images * chromaImage;
    fits = fits && isType(*u, DType::kUint8) && isType(*v, DType::kUint8) && dataOf<void>(*u) &&
           dataOf<void>(*v) && cpuTensorBytes(*u) >= need && cpuTensorBytes(*v) >= need;
  }
  if (!fits) {
    OVRA_REPORT("[ERROR] Colour conversion of %ux%ux%u into %ux%ux%u.", x->c, x->h, x->w, y->c, y->h, y->w);
    OVRA_REPORT("%s", names.failed);
    return kZelNBadArgument;
  }
  for (uint64_t b = 0; b < images; ++b) {
    const uint8_t* luma = dataOf<const uint8_t>(*x) + b * x->c * Pin;
    YuvImage img{luma, nullptr, nullptr, Rin, chromaFormOf(form), chromaPitch, y->w / 2};
    switch (form) {
      case Form::kYuyv:
        img.chromaPitch = Rin;
        img.u = luma + 1;
        img.v = luma + 3;
        break;
      case Form::kYuv422P:
        img.u = split ? dataOf<const uint8_t>(*u) + b * chromaImage : luma + Pin;
        img.v = split ? dataOf<const uint8_t>(*v) + b * chromaImage : luma + Pin + Pin / 2;
        break;
      default:
        img.u = split ? dataOf<const uint8_t>(*u) + b * chromaImage : luma + Pin;
        img.v = split ? dataOf<const uint8_t>(*v) + b * chromaImage : luma + Pin + Pin / 4;
        break;
    }
    toRgb(img, dataOf<uint8_t>(*y) + b * y->c * Pout, y->h, cols, Rout, Pout, order);
  }
  return kZelNOk;
}

struct WriterNames {
  const char* odd;
  const char* floatInput;
  const char* wrongType;
  const char* notBytes;
  const char* order;
  const char* failed;     ///< the forward's line after a failing conversion
  const char* interface;  ///< the name the conversion reports under
};

uint32_t rgbToYuvForward(Net* net, uint32_t env, uint32_t layer, Form form, const WriterNames& names) {
  const OpView op(net, env, layer);
  const auto [x, y, status] = operands(op);
  if (status != kZelNOk) return status;
  if (y->h % 2 != 0 || y->w % 2 != 0) {
    OVRA_REPORT("%s", names.odd);
    return kZelNBadArgument;
  }
  if (isType(*x, DType::kFloat32)) {
    OVRA_REPORT("%s", names.floatInput);
    return kZelNUnsupported;
  }
  if (!isType(*x, DType::kUint8)) {
    OVRA_REPORT("%s", names.wrongType);
    return kZelNBadArgument;
  }
  // The conversion refuses what it cannot write under its own name, then the forward adds its line.
  const uint32_t order = op.params<ColourLayer>().order;
  if (!isType(*y, DType::kUint8)) {
    report(names.interface, __LINE__, "%s", names.notBytes);
    OVRA_REPORT("%s", names.failed);
    return kZelNUnsupported;
  }
  if (order > kBgr) {
    report(names.interface, __LINE__, names.order, static_cast<int>(order));
    OVRA_REPORT("%s", names.failed);
    return kZelNUnsupported;
  }
  if (x->n < 1) return kZelNOk;
  if (x->c < 3 || y->c < 2 || y->n < x->n || x->h < y->h || x->w < y->w || !dataOf<void>(*x) ||
      !dataOf<void>(*y)) {
    report(names.interface, __LINE__, "[ERROR] Colour conversion of %ux%ux%u into %ux%ux%u.", x->c, x->h,
           x->w, y->c, y->h, y->w);
    OVRA_REPORT("%s", names.failed);
    return kZelNBadArgument;
  }
  const uint64_t Rin = rowPitch(*x), Pin = uint64_t{x->h} * Rin, R = rowPitch(*y), P = uint64_t{y->h} * R;
  const uint64_t first = order == kBgr ? 2 : 0, last = 2 - first, half = y->w / 2;
  // The first and the second chroma plane: U then V, except for YV12.
  const uint64_t uPlane = form == Form::kYv12 ? P + P / 2 : P, vPlane = form == Form::kYv12 ? P : P + P / 2;
  const uint64_t cols = convertedColumns(R, Rin, y->w);
  for (uint64_t b = 0; b < x->n; ++b) {
    const uint8_t* in = dataOf<const uint8_t>(*x) + b * x->c * Pin;
    uint8_t* out = dataOf<uint8_t>(*y) + b * y->c * P;
    for (uint64_t r = 0; r < y->h; ++r)
      for (uint64_t c = 0; c < cols; ++c) {
        uint8_t yuv[3];
        const uint64_t at = r * Rin + c;
        mf_ZelN_RgbToYuv_Q16(in[first * Pin + at], in[Pin + at], in[last * Pin + at], yuv);
        out[r * R + c] = yuv[0];
        // The chroma of a pair is its right pixel's; in 4:2:0 that of the lower row of a row pair.
        if (c % 2 == 0 || (form != Form::kYuv422P && r % 2 == 0)) continue;
        const uint64_t chroma =
            form == Form::kYuv422P ? (r & 1) * half + (r >> 1) * R + c / 2 : (r >> 1) * R + c / 2;
        out[uPlane + chroma] = yuv[1];
        out[vPlane + chroma] = yuv[2];
      }
  }
  return kZelNOk;
}

// The float form of the conversion: fused products in the order R, G, B, clamped and truncated.
void rgbToYuvFloat(float r, float g, float b, uint8_t yuv[3]) {
  const auto code = [](float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f)); };
  yuv[0] = code(std::fma(b, 0.114f, std::fma(g, 0.587f, r * 0.299f)));
  yuv[1] = code(std::fma(b, 0.5f, std::fma(g, -0.3313f, std::fma(r, -0.1687f, 128.0f))));
  yuv[2] = code(std::fma(b, -0.0813f, std::fma(g, -0.4187f, std::fma(r, 0.5f, 128.0f))));
}

// RGBToYUYV (8-bit) and RGBToNV21 (8-bit or float): Y of every pixel, the chroma of each pair (and,
// for NV21, row pair) from its last pixel. Only the real pixels' bytes are written.
uint32_t packedYuvForward(Net* net, uint32_t env, uint32_t layer, bool nv21) {
  const OpView op(net, env, layer);
  const auto [x, y, status] = operands(op);
  if (status != kZelNOk) return status;
  const bool isFloat = isType(*x, DType::kFloat32), bytesOut = isType(*y, DType::kUint8);
  const uint32_t order = op.params<ColourLayer>().order;
  if (nv21) {
    if (y->h % 2 != 0) {
      OVRA_REPORT("[ERROR] The height of NV21 should be even in RGBTONV21.");
      return kZelNUnsupported;
    }
    if (!isFloat && !isType(*x, DType::kUint8)) {
      OVRA_REPORT("[ERROR] Wrong input data type in RGBTONV21.");
      return kZelNBadArgument;
    }
    if (!bytesOut) {
      OVRA_REPORT(isFloat ? "[ERROR] The Data Type of output should be U8 in RGBToNV21(FL_C)!"
                          : "[ERROR] Unsupported data type in FixedBits RGBToNV21!");
      if (isFloat) OVRA_REPORT("[ERROR] mf_ZelN_RGBToNV21_Quant_OpEnv_FL_NEON.");
      return kZelNUnsupported;
    }
    if (order > kBgr) {
      if (!isFloat)
        OVRA_REPORT("[ERROR] Unsupported Input Data Layout(%d) in RGBToNV21.\n", static_cast<int>(order));
      OVRA_REPORT(isFloat ? "[ERROR] mf_ZelN_RGBToNV21_Quant_OpEnv_FL_NEON."
                          : "[ERROR] mf_ZelN_RGBToNV21_Quant_OpEnv_U8_NEON.");
      return kZelNUnsupported;
    }
  } else {
    if (isFloat) {
      OVRA_REPORT("[ERROR] Unsupported RGBTOYUYV(FL)");
      return kZelNUnsupported;
    }
    if (!isType(*x, DType::kUint8)) {
      OVRA_REPORT("[ERROR] Wrong input data type in RGBTOYUYV.");
      return kZelNBadArgument;
    }
    if (!bytesOut) {
      OVRA_REPORT("[ERROR] Unsupported data type in FixedBits RGBToYUYV!");
      return kZelNUnsupported;
    }
    if (order > kBgr) {
      OVRA_REPORT("[ERROR] Unsupported Input Data Layout(%d) in RGBToYUYV.\n", static_cast<int>(order));
      OVRA_REPORT("[ERROR] mf_ZelN_RGBToYUYV_Quant_OpEnv_U8_NEON.");
      return kZelNUnsupported;
    }
  }
  if (y->n < 1 || (nv21 && y->h < 2)) return kZelNOk;
  const uint64_t W = x->w;
  if (x->c < 3 || x->h < y->h || x->n < y->n || (nv21 ? y->c < 2 || y->w < W : y->w < 2 * W) ||
      !dataOf<void>(*x) || !dataOf<void>(*y)) {
    OVRA_REPORT("[ERROR] Colour conversion of %ux%ux%u into %ux%ux%u.", x->c, x->h, x->w, y->c, y->h, y->w);
    return kZelNBadArgument;
  }
  const uint64_t Rin = isFloat ? W : rowPitch(*x), Pin = isFloat ? floatPlane(*x) : x->h * Rin;
  const uint64_t R = rowPitch(*y), P = uint64_t{y->h} * R;
  const uint64_t first = order == kBgr ? 2 : 0, last = 2 - first;
  for (uint64_t b = 0; b < y->n; ++b) {
    uint8_t* out = dataOf<uint8_t>(*y) + b * y->c * P;
    for (uint64_t r = 0; r < y->h; ++r)
      for (uint64_t c = 0; c < W; ++c) {
        uint8_t yuv[3];
        const uint64_t at = (b * x->c) * Pin + r * Rin + c;
        if (isFloat) {
          const float* in = dataOf<const float>(*x);
          rgbToYuvFloat(in[at + first * Pin], in[at + Pin], in[at + last * Pin], yuv);
        } else {
          const uint8_t* in = dataOf<const uint8_t>(*x);
          mf_ZelN_RgbToYuv_Q16(in[at + first * Pin], in[at + Pin], in[at + last * Pin], yuv);
        }
        const bool pairEnd = c % 2 == 1 || c + 1 == W;
        if (!nv21) {
          // Y0 U Y1 V per pair; a last unpaired pixel gives its own chroma.
          out[r * R + 2 * c] = yuv[0];
          if (pairEnd) out[r * R + 2 * (c - c % 2) + 1] = yuv[1];
          if (c % 2 == 1) out[r * R + 2 * c + 1] = yuv[2];
          continue;
        }
        out[r * R + c] = yuv[0];
        if (!pairEnd || r % 2 == 0) continue;
        uint8_t* chroma = out + P + (r / 2) * R + (c - c % 2);
        chroma[0] = yuv[2];
        if (c % 2 == 1) chroma[1] = yuv[1];
      }
  }
  return kZelNOk;
}

uint32_t rgbToYuyv(Net* n, uint32_t e, uint32_t l) { return packedYuvForward(n, e, l, false); }
uint32_t rgbToNv21(Net* n, uint32_t e, uint32_t l) { return packedYuvForward(n, e, l, true); }

// The float twin of the Q16 conversion: no rounding and no clamp.
void yuvToRgbFloat(uint8_t y, uint8_t u, uint8_t v, float rgb[3]) {
  const float Y = y, d = static_cast<float>(u) - 128.0f, e = static_cast<float>(v) - 128.0f;
  rgb[0] = Y + 1.402f * e;
  rgb[1] = Y - (0.34414f * d + 0.71414f * e);
  rgb[2] = Y + 1.772f * d;
}

// The texts of the NV21 and YV12 kernels; NV21's come in a float and an 8-bit wording.
struct FrameTexts {
  const char* kernel;        ///< the forward's line after every refusal
  const char* wrongCount;    ///< NV21: neither one nor two inputs
  const char* wrongShape;    ///< NV21: the chroma tensor is not half the luma's height
  const char* wrongLayouts;  ///< NV21: the two tensors are not a Y and a UV or VU plane
  const char* interface;     ///< the name the conversion reports its unknown layout under
  const char* interfaceLine;
};

FrameTexts frameTexts(bool semiPlanar, bool floatOut) {
  if (!semiPlanar)
    return {"[ERROR] mf_ZelN_YV12ToRGB_OpEnv_U8_Neon",
            nullptr,
            nullptr,
            nullptr,
            "mf_ZelN_YV21ToRGB_Neon_Quant_Inferface",
            "[ERROR] mf_ZelN_YV21ToRGB_Neon_Quant_Inferface"};
  if (floatOut)
    return {"[ERROR] mf_ZelN_NV21ToRGB_OpEnv_FL_Neon",
            "[ERROR] The number of inputs is wrong (%d) in NV21ToRGB_FL_Neon.\n",
            "[ERROR] The parameter is wrong in NV21ToRGB_FL_Neon (B:%d %d, C:%d %d, H:%d %d, W:%d %d).\n",
            "[ERROR] Unsupported input's layout (%d, %d) in NV21ToRGB_FL_Neon.\n",
            "mf_ZelN_NV21ToRGB_Neon_FL_Inferface",
            "[ERROR] mf_ZelN_NV21ToRGB_Neon_FL_Inferface"};
  return {"[ERROR] mf_ZelN_NV21ToRGB_Quant_OpEnv_U8_Neon",
          "[ERROR] The number of inputs is wrong (%d) in NV21ToRGB_U8_Neon.\n",
          "[ERROR] The parameter is wrong in NV21ToRGB_U8_Neon (B:%d %d, C:%d %d, H:%d %d, W:%d %d).\n",
          "[ERROR] Unsupported input's layout (%d, %d) in NV21ToRGB_U8_Neon.\n",
          "mf_ZelN_NV21ToRGB_Neon_Quant_Inferface",
          "[ERROR] mf_ZelN_NV21ToRGB_Neon_Quant_Inferface"};
}

// Uint8 in, and uint8 out or (NV21 only) float out.
uint32_t checkFrameTypes(const Tensor& x, const Tensor& y, bool semiPlanar) {
  const bool bytesIn = isType(x, DType::kUint8), floatOut = isType(y, DType::kFloat32);
  if (!semiPlanar && bytesIn && floatOut) {
    OVRA_REPORT("[ERROR] Unsupported YV12ToRGB (FL).");
    return kZelNUnsupported;
  }
  if (!bytesIn || (!floatOut && !isType(y, DType::kUint8)) || (!semiPlanar && floatOut)) {
    OVRA_REPORT(semiPlanar ? "Error: Unsupported data element type in nv21torgb (input:%d output:%d).\n"
                           : "Error: Unsupported data element type in yv12torgb (input:%d output:%d).\n",
                static_cast<int>(x.dataType), static_cast<int>(y.dataType));
    return kZelNUnsupported;
  }
  return kZelNOk;
}

// The frame's layout: the first tensor's own when it holds the whole frame, else the one its planes
// make (NV12 or NV21 from a Y and a UV or VU tensor; YV12 from Y, V and U tensors).
uint32_t frameLayout(const OpView& op, bool semiPlanar, const FrameTexts& t, uint32_t& layout) {
  const Tensor* x = op.input();
  const uint32_t inputs = op.inputCount();
  layout = x->layout;
  if (semiPlanar) {
    if (inputs == 2) {
      if (!pairedFrameLayout(*x, *op.input(1), t.wrongShape, t.wrongLayouts, layout)) {
        OVRA_REPORT("%s", t.kernel);
        return kZelNBadArgument;
      }
    } else if (inputs != 1) {
      OVRA_REPORT(t.wrongCount, static_cast<int>(inputs));
      OVRA_REPORT("%s", t.kernel);
      return kZelNBadArgument;
    }
  } else if (inputs == 3) {
    if (!is(x->layout, Layout::kYPlane) || !is(op.input(1)->layout, Layout::kVPlane) ||
        !is(op.input(2)->layout, Layout::kUPlane)) {
      OVRA_REPORT("[ERROR] Unsupported data layout in YV12ToRGB_Neon_U8 inputs:3");
      OVRA_REPORT("%s", t.kernel);
      return kZelNBadArgument;
    }
    layout = static_cast<uint32_t>(Layout::kYv12);
  } else if (inputs != 1) {
    OVRA_REPORT("[ERROR] The number of inputs is wrong (%d) in YV12ToRGB_Neon_U8.\n",
                static_cast<int>(inputs));
    OVRA_REPORT("%s", t.kernel);
    return kZelNBadArgument;
  }
  return kZelNOk;
}

// Where the planes of a frame lie in the input tensors.
struct FramePlanes {
  uint64_t lumaPitch;
  uint64_t lumaRows;   ///< a one-tensor frame of one channel counts its chroma rows in its height
  uint64_t rows;       ///< the output rows converted: an even count
  uint64_t lumaImage;  ///< bytes from one image's luma to the next
  uint64_t chromaPitch;
  uint64_t chromaImage;  ///< bytes from one image's chroma to the next in a chroma tensor
};

// The frame's planes, or nothing (after the size line) when a sample read or written would lie outside
// its tensor.
bool framePlanes(const OpView& op, bool semiPlanar, FramePlanes& f) {
  const Tensor *x = op.input(), *y = op.output();
  const uint32_t inputs = op.inputCount();
  const uint64_t P = rowPitch(*x), Hin = x->h;
  f.lumaPitch = P;
  f.lumaRows = inputs == 1 && x->c == 1 ? Hin * 2 / 3 : Hin;
  f.rows = y->h & ~uint32_t{1};
  f.lumaImage = uint64_t{x->c} * P * Hin;
  f.chromaPitch = semiPlanar ? P : P / 2;
  f.chromaImage = 0;
  bool fits =
      y->c >= 3 && y->n <= x->n && y->h <= f.lumaRows && y->w <= x->w && dataOf<void>(*x) && dataOf<void>(*y);
  if (inputs == 1) {
    fits = fits && (semiPlanar ? (x->c >= 2 || f.lumaRows + f.lumaRows / 2 <= Hin) : x->c >= 2);
  } else {
    const Tensor& c = *op.input(1);
    const Tensor* c2 = inputs > 2 ? op.input(2) : nullptr;
    f.chromaPitch = semiPlanar ? P : rowPitch(c);
    f.chromaImage = semiPlanar ? uint64_t{c.c} * c.h * P : uint64_t{x->c} * f.chromaPitch * c.h;
    const uint64_t need = uint64_t{y->n} * f.chromaImage;
    fits =
        fits && uint64_t{c.h} * 2 >= f.rows && (semiPlanar || f.chromaPitch * 2 >= y->w) &&
        isType(c, DType::kUint8) && dataOf<void>(c) && cpuTensorBytes(c) >= need &&
        (c2 == nullptr || (isType(*c2, DType::kUint8) && dataOf<void>(*c2) && cpuTensorBytes(*c2) >= need));
  }
  if (!fits)
    OVRA_REPORT("[ERROR] Colour conversion of %ux%ux%u into %ux%ux%u.", x->c, x->h, x->w, y->c, y->h, y->w);
  return fits;
}

// Image b of the batch: its luma, and its chroma behind the luma or in the chroma tensors.
YuvImage frameImage(const OpView& op, const FramePlanes& f, bool semiPlanar, bool nv21, uint64_t b) {
  const uint32_t inputs = op.inputCount();
  const uint64_t P = f.lumaPitch, Hin = op.input()->h;
  const uint8_t* luma = dataOf<const uint8_t>(*op.input()) + b * f.lumaImage;
  YuvImage img{
      luma,         nullptr, nullptr, P, semiPlanar ? ChromaForm::kSemiPlanar : ChromaForm::kPlanar420,
      f.chromaPitch};
  if (semiPlanar) {
    const uint8_t* pairs =
        inputs == 1 ? luma + P * f.lumaRows : dataOf<const uint8_t>(*op.input(1)) + b * f.chromaImage;
    img.u = pairs + (nv21 ? 1 : 0);
    img.v = pairs + (nv21 ? 0 : 1);
  } else if (inputs == 1) {
    img.v = luma + P * Hin;
    img.u = img.v + P * Hin / 4;
  } else {
    img.v = dataOf<const uint8_t>(*op.input(1)) + b * f.chromaImage;
    img.u = dataOf<const uint8_t>(*op.input(2)) + b * f.chromaImage;
  }
  return img;
}

// The float twin of toRgb.
void toRgbFloat(const YuvImage& src, float* out, uint64_t rows, uint64_t cols, uint64_t pitch, uint64_t plane,
                uint32_t order) {
  const uint64_t first = order == kBgr ? 2 : 0, last = 2 - first;
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t x = 0; x < cols; ++x) {
      const uint64_t c = src.chroma(r, x);
      float rgb[3];
      yuvToRgbFloat(src.luma(r, x), src.u[c], src.v[c], rgb);
      out[first * plane + r * pitch + x] = rgb[0];
      out[plane + r * pitch + x] = rgb[1];
      out[last * plane + r * pitch + x] = rgb[2];
    }
}

// NV21ToRGB and YV12ToRGB: whole 4:2:0 frames in one tensor or in separate planes, converted row pair
// by row pair over the real columns; NV21ToRGB also writes float planes.
uint32_t frameToRgbForward(Net* net, uint32_t env, uint32_t layer, bool semiPlanar) {
  const OpView op(net, env, layer);
  const auto [x, y, status] = operands(op);
  if (status != kZelNOk) return status;
  if (const uint32_t status = checkFrameTypes(*x, *y, semiPlanar); status != kZelNOk) return status;
  const bool floatOut = isType(*y, DType::kFloat32);
  const FrameTexts texts = frameTexts(semiPlanar, floatOut);
  uint32_t layout = 0;
  if (const uint32_t status = frameLayout(op, semiPlanar, texts, layout); status != kZelNOk) return status;
  if (y->n < 1) return kZelNOk;
  const uint32_t order = op.params<ColourLayer>().order;
  const bool known =
      semiPlanar ? is(layout, Layout::kNv21) || is(layout, Layout::kNv12) : is(layout, Layout::kYv12);
  if (!known || order > kBgr) {
    // The interface's two lines under its own name, then the forward's.
    if (semiPlanar)
      report(texts.interface, __LINE__, "[ERROR] Unsupported Input Data Layout.");
    else
      report(texts.interface, __LINE__,
             "[ERROR] Unsupported Input Data Layout (datalayout:%d, chlorder:%d).\n",
             static_cast<int>(layout), static_cast<int>(order));
    report(texts.interface, __LINE__, "%s", texts.interfaceLine);
    OVRA_REPORT("%s", texts.kernel);
    return kZelNUnsupported;
  }
  FramePlanes planes;
  if (!framePlanes(op, semiPlanar, planes)) {
    OVRA_REPORT("%s", texts.kernel);
    return kZelNBadArgument;
  }
  const bool nv21 = is(layout, Layout::kNv21);
  const uint64_t Rout = floatOut ? y->w : rowPitch(*y),
                 Pout = floatOut ? floatPlane(*y) : uint64_t{y->h} * Rout;
  for (uint64_t b = 0; b < y->n; ++b) {
    const YuvImage img = frameImage(op, planes, semiPlanar, nv21, b);
    if (floatOut)
      toRgbFloat(img, dataOf<float>(*y) + b * y->c * Pout, planes.rows, y->w, Rout, Pout, order);
    else
      toRgb(img, dataOf<uint8_t>(*y) + b * y->c * Pout, planes.rows, y->w, Rout, Pout, order);
  }
  return kZelNOk;
}

uint32_t nv21ToRgb(Net* n, uint32_t e, uint32_t l) { return frameToRgbForward(n, e, l, true); }
uint32_t yv12ToRgb(Net* n, uint32_t e, uint32_t l) { return frameToRgbForward(n, e, l, false); }

constexpr Names kYuv422PNames = {"[ERROR] Unsupported YUV422PTORGB(FL)",
                                 "[ERROR] Wrong input data type in YUV422PTORGB.",
                                 "[ERROR] The number of inputs is wrong (%d) in YUV422PToRGB_Neon_U8.\n",
                                 "[ERROR] Unsupported Output Data Layout.",
                                 "[ERROR] mf_ZelN_YUV422PToRGB_Quant_OpEnv_U8_NEON.",
                                 "mf_ZelN_YUV422PToRGB_Neon_Quant_Inferface"};
constexpr Names kYuyvNames = {"[ERROR] Unsuppoted YUYVTORGB(FL)",
                              "",
                              "",
                              "[ERROR] Unsupported Output Data Layout in YUYVTORGB.",
                              "[ERROR] mf_ZelN_YUYVToRGB_Quant_OpEnv_U8_NEON",
                              "mf_ZelN_YUYVToRGB_Neon_Quant_Inferface"};
constexpr Names kI420Names = {"[ERROR] Unsupported I420ToRGB(FL)",
                              "[ERROR] Wrong input data type in I420TORGB.",
                              "[ERROR] The number of inputs is wrong (%d) in I420ToRGB.\n",
                              "[ERROR] Unsupported Output Data Layout.",
                              "[ERROR] mf_ZelN_I420ToRGB_Quant_OpEnv_U8_NEON.",
                              "mf_ZelN_I420ToRGB_Neon_Quant_Inferface"};
constexpr WriterNames kToYuv422PNames = {
    "[ERROR] The height or width of output should be even in RGBTOYUV422P",
    "[ERROR] Unsupported RGBToYUV422P(FL)",
    "[ERROR] Wrong input data type in RGBTOYUV422P.",
    "Unsupported data type in RGBToYUV422P OpEnv!",
    "[ERROR] Unsupported Input Data Layout(%d) in RGBToYUV422P.\n",
    "[ERROR] mf_ZelN_RGBToYUV422P_Quant_OpEnv_U8_NEON.",
    "mf_ZelN_RGBToYUV422P_Neon_Quant_Inferface"};
constexpr WriterNames kToI420Names = {"[ERROR] The height or width of output should be even in RGBTOI420",
                                      "[ERROR] Unspported RGBToI420(FL)",
                                      "[ERROR] Wrong input data type in RGBToI420_Neon_forward.",
                                      "[ERROR] Unsupported data type in RGBToI420!",
                                      "[ERROR] Unsupported Input Data Layout(%d) in RGBToI420.\n",
                                      "[ERROR] mf_ZelN_RGBToI420_Quant_OpEnv_U8_NEON.",
                                      "mf_ZelN_RGBToI420_Neon_Quant_Inferface"};
constexpr WriterNames kToYv12Names = {"[ERROR] The height or width of output should be even in RGBTOYV12",
                                      "[ERROR] Unsupported RGBToYV12 (FL).",
                                      "[ERROR] Wrong input data type in RGBTOYV12.",
                                      "Unsupported data type in RGBToYV12 OpEnv!",
                                      "[ERROR] Unsupported Input Data Layout(%d).\n",
                                      "[ERROR] mf_ZelN_RGBToYV12_Quant_OpEnv_U8_NEON.",
                                      "mf_ZelN_RGBToYV12_Neon_Quant_Inferface"};

// The forward of one reader or writer row: its form and its texts.
template <Form F, const Names& N>
uint32_t readerForward(Net* n, uint32_t e, uint32_t l) {
  return yuvToRgbForward(n, e, l, F, N);
}
template <Form F, const WriterNames& N>
uint32_t writerForward(Net* n, uint32_t e, uint32_t l) {
  return rgbToYuvForward(n, e, l, F, N);
}

}  // namespace

void mf_ZelN_YuvToRgb_Q16(uint8_t y, uint8_t u, uint8_t v, uint8_t rgb[3]) {
  const int32_t luma = (int32_t{y} << 16) | 32768, d = u - 128, e = v - 128;
  rgb[0] = saturate((luma + 91881 * e) >> 16);
  rgb[1] = saturate((luma - 22544 * d - 46793 * e) >> 16);
  rgb[2] = saturate((luma + 116130 * d) >> 16);
}

bool pairedFrameLayout(const Tensor& luma, const Tensor& pairs, const char* shape, const char* layouts,
                       uint32_t& layout) {
  if (pairs.h * 2 != luma.h || pairs.w != luma.w || pairs.c != luma.c || pairs.n != luma.n) {
    OVRA_REPORT(shape, static_cast<int>(pairs.n), static_cast<int>(luma.n), static_cast<int>(pairs.c),
                static_cast<int>(luma.c), static_cast<int>(pairs.h), static_cast<int>(luma.h),
                static_cast<int>(pairs.w), static_cast<int>(luma.w));
    return false;
  }
  if (!is(luma.layout, Layout::kYPlane) ||
      (!is(pairs.layout, Layout::kUvPlane) && !is(pairs.layout, Layout::kVuPlane))) {
    OVRA_REPORT(layouts, static_cast<int>(luma.layout), static_cast<int>(pairs.layout));
    return false;
  }
  layout = static_cast<uint32_t>(is(pairs.layout, Layout::kUvPlane) ? Layout::kNv12 : Layout::kNv21);
  return true;
}

void mf_ZelN_RgbToYuv_Q16(uint8_t r, uint8_t g, uint8_t b, uint8_t yuv[3]) {
  yuv[0] = saturate((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
  yuv[1] = saturate((-11056 * r - 21712 * g + 32768 * b + 8421376) >> 16);
  yuv[2] = saturate((32768 * r - 27440 * g - 5328 * b + 8421376) >> 16);
}

const OpEnvDef kRgbToYv12Def =
    plainOpEnvDef<kCpuRgbToYv12Class, kColourConvertEnvSize, writerForward<Form::kYv12, kToYv12Names>>();
const OpEnvDef kRgbToI420Def =
    plainOpEnvDef<kCpuRgbToI420Class, kColourConvertEnvSize, writerForward<Form::kI420, kToI420Names>>();
const OpEnvDef kRgbToYuv422PDef = plainOpEnvDef<kCpuRgbToYuv422PClass, kColourConvertEnvSize,
                                                writerForward<Form::kYuv422P, kToYuv422PNames>>();
const OpEnvDef kI420ToRgbDef =
    plainOpEnvDef<kCpuI420ToRgbClass, kColourConvertEnvSize, readerForward<Form::kI420, kI420Names>>();
const OpEnvDef kYuv422PToRgbDef = plainOpEnvDef<kCpuYuv422PToRgbClass, kColourConvertEnvSize,
                                                readerForward<Form::kYuv422P, kYuv422PNames>>();
const OpEnvDef kYuyvToRgbDef =
    plainOpEnvDef<kCpuYuyvToRgbClass, kColourConvertEnvSize, readerForward<Form::kYuyv, kYuyvNames>>();
const OpEnvDef kNv21ToRgbDef = plainOpEnvDef<kCpuNv21ToRgbClass, kColourConvertEnvSize, nv21ToRgb>();
const OpEnvDef kYv12ToRgbDef = plainOpEnvDef<kCpuYv12ToRgbClass, kColourConvertEnvSize, yv12ToRgb>();
const OpEnvDef kRgbToNv21Def = plainOpEnvDef<kCpuRgbToNv21Class, kColourConvertEnvSize, rgbToNv21>();
const OpEnvDef kRgbToYuyvDef = plainOpEnvDef<kCpuRgbToYuyvClass, kColourConvertEnvSize, rgbToYuyv>();

}  // namespace vorta::ovra::cpu
