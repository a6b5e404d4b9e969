/*
 * Turns a rectangle of a YUV frame into a planar RGB or BGR image of the output size, computing
 * each output pixel directly from the source. Every operator defined at the end is cropYuv bound
 * to one source kind and one set of messages, and all of them run cropYuvForward. It checks types,
 * input count, order and mode, derives the plane geometry, tests that the crop fits, builds the
 * weight tables for bilinear mode, and then samples the batch image by image. The tables lie in
 * the caller's workspace, so the size given by cropYuvResizeScratchBytes and the space cropTables
 * takes must be changed together.
 */
#include "ovra/cpu/crop_yuv_resize_ops.h"

#include <initializer_list>

#include "ovra/cpu/io_layouts.h"
#include "ovra/cpu/kernels/resize_coefficients.h"
#include "ovra/cpu/op_scratch.h"
#include "ovra/cpu/yuv_image.h"
#include "runtime/base/arith.h"

namespace vorta::ovra::cpu {
namespace {

// Laid over the layer record in the net, so the order and width of the fields are a fixed format
// and not free to rearrange.
struct CropYuvLayer {
  LayerHead head;
  uint32_t x, y, h, w;  ///< the crop rectangle
  uint32_t order;       ///< 0 planes R, G, B; 1 B, G, R
  uint32_t mode;        ///< 0 bilinear, 1 nearest
  uint32_t outW, outH;
};

constexpr uint32_t kBilinear = 0, kNearest = 1, kBgr = 1;
constexpr uint32_t kModeWord = 13;
// Five words (x, y, h, w, order) stand between the head and mode, so word 13 also means that the
// head fills 8 words, or 32 bytes. The same word number is handed to the operator definitions
// below.
static_assert(offsetof(CropYuvLayer, mode) == 4 * kModeWord);
// Given both to the table builder and to every blend; the two must agree, or the weights would be
// read at the wrong scale.
constexpr int32_t kWeightBits = 22;

// kSemiPlanar covers NV21 and NV12, told apart at run time by the tensor layout. kI420 and kYv12
// differ only in which chroma plane comes first.
enum class Source { kI420, kYv12, kSemiPlanar, kYuyv, kYuv422P };

// The texts and return codes in which the operators differ while sharing one forward routine.
struct Names {
  const char* floatInput;
  uint32_t floatCode;
  const char* wrongType;
  const char* count;      ///< with the input count; null for the packed source, whose inputs are not counted
  const char* earlyMode;  ///< a mode refused before anything else, with `earlyModeCode`; null where none is
  uint32_t earlyModeCode;
  const char* order;  ///< channel order or mode out of range, under the driver's name
  const char* driver;
  const char* failed;
};

// One output image: every real pixel sampled, bilinearly or by nearest neighbour, and converted. The
// 4:2:0 sources interpolate their chroma at the half of each luma offset added to the half of the crop
// origin; the 4:2:2 sources take the chroma of each luma sample's own position.
void sampleImage(const CropYuvLayer& L, const YuvImage& f, uint32_t inH, uint32_t inW, const ResizeCoef* cols,
                 const ResizeCoef* rows, uint8_t* out, uint64_t pitch, uint64_t plane) {
  const float sy = static_cast<float>(L.h) / static_cast<float>(L.outH);
  const float sx = static_cast<float>(L.w) / static_cast<float>(L.outW);
  // Source pixels per output pixel in 16.16, used by the nearest path: a crop 300 wide into 200
  // columns gives 1.5, a step of 98304.
  const int32_t stepY = saturate_trunc<int32_t>(sy * 65536.0f),
                stepX = saturate_trunc<int32_t>(sx * 65536.0f);
  const bool halfOrigin = f.form == ChromaForm::kPlanar420 || f.form == ChromaForm::kSemiPlanar;
  // The table offsets r and c are relative to the crop, so the origin is added here. For 4:2:0 the
  // two halves are rounded down separately: origin 3 and offset 1 give chroma row 1 + 0 = 1, where
  // halving their sum would give 2.
  const auto chromaOf = [&](int32_t r, int32_t c) {
    return halfOrigin
               ? f.chromaAt((L.y >> 1) + (static_cast<uint64_t>(r) >> 1),
                            (L.x >> 1) + (static_cast<uint64_t>(c) >> 1))
               : f.chroma(uint64_t{L.y} + static_cast<uint64_t>(r), uint64_t{L.x} + static_cast<uint64_t>(c));
  };
  for (uint64_t r = 0; r < L.outH; ++r)
    for (uint64_t c = 0; c < L.outW; ++c) {
      uint8_t Y, U, V;
      // The tables exist in this mode only; for nearest, rows and cols are null and must not be
      // touched.
      if (L.mode == kBilinear) {
        const ResizeCoef& Yr = rows[r];
        const ResizeCoef& Xc = cols[c];
        Y = tableBlend(
            [&](int32_t rr, int32_t cc) {
              return f.luma(uint64_t{L.y} + static_cast<uint64_t>(rr),
                            uint64_t{L.x} + static_cast<uint64_t>(cc));
            },
            Yr, Xc, kWeightBits);
        // Chroma reuses the luma weights. In 4:2:0, offsets 2 and 3 both fall on chroma offset 1,
        // so that blend is between equal samples; offsets 3 and 4 fall on 1 and 2 and do mix.
        U = tableBlend([&](int32_t rr, int32_t cc) { return f.u[chromaOf(rr, cc)]; }, Yr, Xc, kWeightBits);
        V = tableBlend([&](int32_t rr, int32_t cc) { return f.v[chromaOf(rr, cc)]; }, Yr, Xc, kWeightBits);
      } else {
        // The limit passed is the frame's size, not the crop's, which is why cropFits lets a
        // nearest crop reach past the frame's edge.
        const uint64_t sy0 = mf_ZelN_NearestIndex(L.y, stepY, r, inH),
                       sx0 = mf_ZelN_NearestIndex(L.x, stepX, c, inW);
        // One index serves both chroma components, because the u and v pointers already carry the
        // offset between them.
        const uint64_t at = f.chroma(sy0, sx0);
        Y = f.luma(sy0, sx0);
        U = f.u[at];
        V = f.v[at];
      }
      // The offset within a plane is the same for all three colours; the plane size leads from one
      // colour to the next.
      storeRgb(out, plane, r * pitch + c, L.order == kBgr, Y, U, V);
    }
}

// Where the planes of one image lie in the input tensors.
// The four kernels of the crop-and-convert records are one sampler: they differ only in the source's
// chroma form (from the frame) and the mode (from the layer), which the sampler reads itself. The
// table keeps their names, planar or semi-planar source by mode.
using CropKernel = void (*)(const CropYuvLayer&, const YuvImage&, uint32_t, uint32_t, const ResizeCoef*,
                            const ResizeCoef*, uint8_t*, uint64_t, uint64_t);
constexpr CropKernel mf_ZelN_Crop_I420ToRGB_Resize_Bilinear_U8_NEON = sampleImage;
constexpr CropKernel mf_ZelN_Crop_I420ToRGB_Resize_Nearest_U8_NEON = sampleImage;
constexpr CropKernel mf_ZelN_Crop_NV21ToRGB_Resize_Bilinear_U8_NEON = sampleImage;
constexpr CropKernel mf_ZelN_Crop_NV21ToRGB_Resize_Nearest_U8_NEON = sampleImage;
// Indexed by semi-planar and then by mode, so the mode must have been checked to be 0 or 1 first.
// The packed and 4:2:2 sources use the first row too.
constexpr CropKernel kCropKernels[2][2] = {
    {mf_ZelN_Crop_I420ToRGB_Resize_Bilinear_U8_NEON, mf_ZelN_Crop_I420ToRGB_Resize_Nearest_U8_NEON},
    {mf_ZelN_Crop_NV21ToRGB_Resize_Bilinear_U8_NEON, mf_ZelN_Crop_NV21ToRGB_Resize_Nearest_U8_NEON}};

// Byte geometry worked out once per forward pass and shared by the fit test and the per-image
// pointers, so that both use the same layout.
struct CropPlanes {
  // lumaImage is one plane, height times pitch; successive images in the first tensor lie x.c such
  // planes apart.
  uint64_t lumaPitch, lumaImage;
  uint64_t chromaPitch, chromaImage;  ///< chromaImage: bytes between images in a chroma tensor
  uint32_t width;                     ///< pixels a row; a packed row holds two bytes a pixel
};

CropPlanes cropPlanes(const Tensor& x, const Tensor* c1, Source source, uint32_t inputs) {
  const bool semi = source == Source::kSemiPlanar, packed = source == Source::kYuyv,
             planar422 = source == Source::kYuv422P;
  CropPlanes f;
  f.lumaPitch = rowPitch(x);
  f.lumaImage = uint64_t{x.h} * f.lumaPitch;
  const uint64_t R = f.lumaPitch, P = f.lumaImage;
  // In 4:2:0 planar frames, separate chroma tensors bring their own pitch, while chroma behind the
  // luma has half the luma's: a pitch of 640 gives 320.
  f.chromaPitch = semi || packed || planar422 ? R : inputs == 3 ? rowPitch(*c1) : R / 2;
  // With one tensor c1 is null and must not be read; the chroma is then found from the luma
  // pointer and this distance is not used.
  f.chromaImage = inputs == 1 ? 0
                  : semi      ? uint64_t{c1->c} * c1->h * R
                  : planar422 ? uint64_t{x.c} * P / 2
                              : uint64_t{x.c} * c1->h * f.chromaPitch;
  f.width = packed ? x.w / 2 : x.w;
  return f;
}

// Bilinear reads the whole rectangle, nearest clamps to the frame; a frame in one tensor must hold
// its chroma after the luma, and separate chroma tensors every image.
bool cropFits(const CropYuvLayer& L, const Tensor& x, const Tensor& y, const Tensor* c1, const Tensor* c2,
              Source source, uint32_t inputs, const CropPlanes& f) {
  const bool semi = source == Source::kSemiPlanar, packed = source == Source::kYuyv,
             planar422 = source == Source::kYuv422P;
  // Widened to 64 bits before adding, since a 32-bit sum could wrap: x = 4294967295 with w = 2
  // would come to 1 and seem to fit.
  const bool inside = uint64_t{L.x} + L.w <= f.width && uint64_t{L.y} + L.h <= x.h;
  // The nearest steps of an empty crop are 0: every output pixel reads the crop's origin.
  bool fits = ((L.w >= 1 && L.h >= 1) || L.mode == kNearest) && L.outW >= 1 && L.outH >= 1 && f.width >= 1 &&
              (L.mode == kNearest || inside) && y.c >= 3 && y.n >= x.n && y.h == L.outH && y.w == L.outW &&
              isType(y, DType::kUint8) && dataOf<void>(x) && dataOf<void>(y);
  // Packed rows hold whole groups of four bytes, and planar 4:2:2 rows whole pairs of pixels.
  if (packed) fits = fits && f.lumaPitch >= roundUp(x.w, 4);
  if (planar422) fits = fits && x.w % 2 == 0;
  // With P bytes of luma, 4:2:0 takes P + P/2 and 4:2:2 takes P + P, so two channels of P bytes
  // hold either. Packed chroma lies inside the luma rows and needs no further channel.
  if (inputs == 1) return fits && (packed || x.c >= 2);
  // Covers the whole batch, because cropImage steps through each chroma tensor by chromaImage per
  // image.
  const uint64_t need = uint64_t{x.n} * f.chromaImage;
  for (const Tensor* c : {c1, c2}) {
    // Semi-planar input has one chroma tensor, so c2 is null there.
    if (c == nullptr) continue;
    fits = fits && isType(*c, DType::kUint8) && dataOf<void>(*c) && cpuTensorBytes(*c) >= need;
    // Compared by doubling so that odd sizes round up: 5 luma rows need 3 chroma rows. A
    // semi-planar row holds both components and must span the full luma width, a planar row only
    // half of it.
    if (!planar422) fits = fits && uint64_t{c->h} * 2 >= x.h && f.chromaPitch * (semi ? 1 : 2) >= x.w;
  }
  return fits;
}

// The bilinear column and row tables in the caller's workspace, or null when they do not fit there.
ResizeCoef* cropTables(const OpView& op, const CropYuvLayer& L, const Tensor& y) {
  // Columns and rows share one block: an output of 640x480 takes 1120 entries.
  const uint64_t need = (uint64_t{L.outW} + L.outH) * sizeof(ResizeCoef);
  // The net states no capacity for these tables: the caller's workspace bounds them.
  Scratch scratch(op, op.words()[1]);
  auto* cols = static_cast<ResizeCoef*>(scratch.take(need));
  // The tables are read for every pixel while the output is being written, so an overlap would
  // change weights still in use.
  if (cols == nullptr || !apart(cols, need, y)) {
    OVRA_REPORT("[ERROR] Crop tables of %llu bytes.", static_cast<unsigned long long>(need));
    return nullptr;
  }
  // The ratio is crop over output. cropFits must have passed before this, as it rules out an empty
  // crop in bilinear mode and a zero output size.
  mf_ZelN_ResizeCoefTable(static_cast<int32_t>(L.w), static_cast<int32_t>(L.outW), cols, kWeightBits,
                          static_cast<float>(L.w) / static_cast<float>(L.outW));
  // The row table starts right after the outW column entries; the caller finds it by the same
  // offset.
  mf_ZelN_ResizeCoefTable(static_cast<int32_t>(L.h), static_cast<int32_t>(L.outH), cols + L.outW, kWeightBits,
                          static_cast<float>(L.h) / static_cast<float>(L.outH));
  return cols;
}

// Image b of the batch: its luma, and its chroma inside the luma rows, behind the luma or in the chroma
// tensors.
YuvImage cropImage(const Tensor& x, const Tensor* c1, const Tensor* c2, Source source, uint32_t inputs,
                   bool uFirst, const CropPlanes& f, uint64_t b) {
  const uint64_t P = f.lumaImage;
  const uint8_t* luma = dataOf<const uint8_t>(x) + b * x.c * P;
  const ChromaForm form = source == Source::kSemiPlanar ? ChromaForm::kSemiPlanar
                          : source == Source::kYuyv     ? ChromaForm::kPacked
                          : source == Source::kYuv422P  ? ChromaForm::kPlanar422
                                                        : ChromaForm::kPlanar420;
  // The chroma pointers start null and are set by exactly one of the branches below.
  YuvImage img{luma, nullptr, nullptr, f.lumaPitch, form, f.chromaPitch, x.w / 2};
  if (source == Source::kYuyv) {
    // A packed group is Y U Y V, so U starts at byte 1 and V at byte 3.
    img.u = luma + 1;
    img.v = luma + 3;
  } else if (source == Source::kSemiPlanar) {
    const uint8_t* pairs = inputs == 1 ? luma + P : dataOf<const uint8_t>(*c1) + b * f.chromaImage;
    // NV12 stores U first in each pair and NV21 stores V first; both pointers run over the same
    // bytes, one apart.
    img.u = pairs + (uFirst ? 0 : 1);
    img.v = pairs + (uFirst ? 1 : 0);
  } else {
    // Offset of the second chroma plane behind the luma. For 640x480 without row padding P is
    // 307200: 4:2:2 planes of P/2 put it at 460800, 4:2:0 planes of P/4 at 384000.
    const uint64_t second = source == Source::kYuv422P ? P + P / 2 : P + P / 4;
    const uint8_t* first = inputs == 1 ? luma + P : dataOf<const uint8_t>(*c1) + b * f.chromaImage;
    // c2 may be read here because the forward routine admits planar sources with one or three
    // tensors only.
    const uint8_t* next = inputs == 1 ? luma + second : dataOf<const uint8_t>(*c2) + b * f.chromaImage;
    // YV12 stores the V plane before the U plane, so the two pointers swap.
    img.u = source == Source::kYv12 ? next : first;
    img.v = source == Source::kYv12 ? first : next;
  }
  return img;
}

// Runs one layer over the whole batch. The order of the checks decides which message and code a
// caller gets when several things are wrong, so moving one changes visible results.
uint32_t cropYuvForward(Net* net, uint32_t env, uint32_t layer, Source source, const Names& names) {
  const OpView op(net, env, layer);
  const ByteInputOperands io = OVRA_BYTE_INPUT_OPERANDS(op, names.floatCode, names.floatInput);
  if (io.status != kZelNOk) return io.status;
  const Tensor *x = io.x, *y = io.y;
  if (!isType(*x, DType::kUint8)) {
    OVRA_REPORT("%s", names.wrongType);
    return kZelNBadArgument;
  }
  const auto& L = op.params<CropYuvLayer>();
  const bool semi = source == Source::kSemiPlanar;
  // Only the sources with an early mode text stop here. Mode 2 on NV21 returns kZelNBadArgument,
  // while on I420 it passes on to the later check and returns kZelNUnsupported.
  if (names.earlyMode != nullptr && L.mode != kBilinear && L.mode != kNearest) {
    OVRA_REPORT("%s", names.earlyMode);
    OVRA_REPORT("%s", names.failed);
    return names.earlyModeCode;
  }
  // The packed source is taken as having one input whatever the layer lists, so the count message,
  // null in its names, is never used for it.
  const uint32_t inputs = source == Source::kYuyv ? 1 : op.inputCount();
  const Tensor* c1 = inputs > 1 ? op.input(1) : nullptr;
  const Tensor* c2 = inputs > 2 ? op.input(2) : nullptr;
  uint32_t layout = x->layout;
  // Luma and chroma come as two tensors here, and the layout that decides the U and V order is
  // settled from the pair rather than from the luma alone.
  if (semi && inputs == 2) {
    if (!pairedFrameLayout(*x, *c1,
                           "[ERROR] The parameter is wrong inCrop_NV21ToRGB_Resize_U8_Neon (B:%d %d, C:%d "
                           "%d, H:%d %d, W:%d %d).\n",
                           "[ERROR] Unsupported input's layout (%d, %d) in Crop_NV21ToRGB_Resize_U8_Neon.\n",
                           layout)) {
      OVRA_REPORT("%s", names.failed);
      return kZelNBadArgument;
    }
  } else if (inputs != 1 && (semi || inputs != 3)) {
    OVRA_REPORT(names.count, static_cast<int>(inputs));
    OVRA_REPORT("%s", names.failed);
    return kZelNBadArgument;
  }
  // An empty batch succeeds before order, later mode and geometry checks, so those faults go
  // unreported for it.
  if (x->n < 1) return kZelNOk;
  // Without one of these two layouts the order of U and V in a pair is unknown. The other sources
  // fix it by their kind.
  const bool known = !semi || is(layout, Layout::kNv21) || is(layout, Layout::kNv12);
  // Also keeps L.mode within the two columns of the kernel table indexed below.
  if (L.order > kBgr || L.mode > kNearest || !known) {
    report(names.driver, __LINE__, "%s", names.order);
    OVRA_REPORT("[ERROR] %s.", names.driver);
    OVRA_REPORT("%s", names.failed);
    return kZelNUnsupported;
  }
  // The count check above ensures that c1 is set whenever inputs is more than one, which
  // cropPlanes relies on.
  const CropPlanes planes = cropPlanes(*x, c1, source, inputs);
  if (!cropFits(L, *x, *y, c1, c2, source, inputs, planes)) {
    OVRA_REPORT("[ERROR] Crop of %ux%u at (%u, %u) from %ux%ux%u into %ux%ux%u.", L.w, L.h, L.x, L.y, x->c,
                x->h, x->w, y->c, y->h, y->w);
    OVRA_REPORT("%s", names.failed);
    return kZelNBadArgument;
  }
  // Stays null for nearest, which needs no workspace at all.
  ResizeCoef* cols = nullptr;
  if (L.mode == kBilinear) {
    cols = cropTables(op, L, *y);
    if (cols == nullptr) {
      OVRA_REPORT("%s", names.failed);
      return kZelNBadArgument;
    }
  }
  // Read by the semi-planar branch of cropImage only.
  const bool uFirst = is(layout, Layout::kNv12);
  const uint64_t Rout = rowPitch(*y), Pout = uint64_t{y->h} * Rout;
  const CropKernel kernel = kCropKernels[semi ? 1 : 0][L.mode];
  // Every image has the same crop and scale, so one pair of tables serves the batch. The output
  // steps by all of y's channels, which may be more than three.
  for (uint64_t b = 0; b < x->n; ++b)
    kernel(L, cropImage(*x, c1, c2, source, inputs, uFirst, planes, b), x->h, planes.width, cols,
           cols ? cols + L.outW : nullptr, dataOf<uint8_t>(*y) + b * y->c * Pout, Rout, Pout);
  return kZelNOk;
}

// Where the early mode text is null, as here, a bad mode is reported later with the channel order
// text.
constexpr Names kI420Names = {
    "[ERROR] Unsuuprted Crop_I420TORGB_Resize (FL)",
    kZelNUnsupported,
    "[ERROR] Wrong input data type in Crop_I420ToRGB_Resize_Neon_forward.",
    "[ERROR] The number of inputs is wrong (%d) in Crop_I420ToRGB_Resize_U8_Neon.\n",
    nullptr,
    kZelNOk,
    "[LOG] Unsupported Channel Order in Crop_I420ToRGB_Resize_U8.",
    "mf_ZelN_Crop_I420ToRGB_Resize_Neon_Quant_Inferface",
    "[ERROR] mf_ZelN_Crop_I420ToRGB_Resize_OpEnv_U8_NEON."};
// Unlike the other sources, float input is refused here with kZelNBadArgument.
constexpr Names kYv12Names = {
    "[ERROR] Unsupported Data Type (FLOAT) in Crop_YV12ToRGB_Resize.",
    kZelNBadArgument,
    "[ERROR] Wrong input data type in Crop_YV12ToRGB_Resize_Neon_forward.",
    "[ERROR] The number of inputs is wrong (%d) in Crop_YV12ToRGB_Resize_Neon_U8.\n",
    nullptr,
    kZelNOk,
    "[LOG] Unsupported Channel Order in Crop_YV12ToRGB_Resize_U8.",
    "mf_ZelN_Crop_YV12ToRGB_Resize_Neon_Quant_Inferface",
    "[ERROR] mf_ZelN_Crop_YV12ToRGB_Resize_OpEnv_U8_Neon."};
constexpr Names kNv21Names = {
    "[ERROR] Unsupported Crop_NV21TORGB_Resize(FL).",
    kZelNUnsupported,
    "[ERROR] Wrong input data type in Crop_NV21TORGB_Resize_Neon_forward.",
    "[ERROR] The number of inputs is wrong (%d) in Crop_NV21ToRGB_Resize_U8_Neon.\n",
    "[ERRO] Unsupported Resize Mode in Crop_NV21TORGB_Resize(U8_NEON).",
    kZelNBadArgument,
    "[ERROR] Unsupported Channel Order in Crop_NV21ToRGB_Resize_U8.",
    "mf_ZelN_Crop_NV21ToRGB_Resize_Neon_Quant_Inferface",
    "[ERROR] mf_ZelN_Crop_NV21ToRGB_Resize_U8_NEON."};
constexpr Names kYuyvNames = {"[ERROR] Unsupported Crop_YUYVToRGB_Resize(FL).",
                              kZelNUnsupported,
                              "[ERROR] Wrong input data type in Crop_YUYVTORGB_Resize.",
                              nullptr,
                              nullptr,
                              kZelNOk,
                              "[LOG] Unsupported Channel Order in Crop_YUYVToRGB_Resize_U8.",
                              "mf_ZelN_Crop_YUYVToRGB_Resize_Neon_Quant_Inferface",
                              "[ERROR] mf_ZelN_Crop_YUYVToRGB_Resize_U8_NEON."};
constexpr Names kYuv422PNames = {
    "[ERROR] Unsupported Crop_YUV422PToRGB_Resize(FL)",
    kZelNUnsupported,
    "[ERROR] Wrong input data type in Crop_YUV422PTORGB_Resize.",
    "[ERROR] The number of inputs is wrong (%d) in Crop_YUV422PToRGB_Resize_Neon_U8.\n",
    "[ERROR] Unspported Resize Mode in Crop_YUV422PToRGB_Resize(U8_NEON).",
    kZelNUnsupported,
    "[LOG] Unsupported Channel Order in Crop_YUV422PToRGB_Resize_U8.",
    "mf_ZelN_Crop_YUV422PToRGB_Resize_Neon_Quant_Inferface",
    "[ERROR] mf_ZelN_Crop_YUV422PToRGB_Resize_U8_NEON."};

// Binds source and messages at compile time, leaving the plain three-argument function that an
// operator definition takes. The names are passed by reference, so they must be objects with
// static storage.
template <Source S, const Names& N>
uint32_t cropYuv(Net* n, uint32_t e, uint32_t l) {
  return cropYuvForward(n, e, l, S, N);
}

}  // namespace

// Workspace bytes to reserve for the layer, worked out from the record alone before any forward
// pass.
uint32_t cropYuvResizeScratchBytes(const Net* net, uint32_t layer) {
  const auto& L = *at<CropYuvLayer>(net, layer);
  if (L.mode != kBilinear) return 0;
  // The same sum as in cropTables plus kScratchAlign, the slack for aligning the start of the
  // block. The 64-bit arithmetic keeps large output sizes from wrapping.
  const uint64_t bytes = (uint64_t{L.outW} + L.outH) * sizeof(ResizeCoef) + kScratchAlign;
  return scratchOrNone(bytes);
}

// The definitions differ only in class, source and messages; environment size and mode word are
// common to all five.
const OpEnvDef kCropYv12ToRgbResizeDef = cropOpEnvDef<kCpuCropYv12ToRgbResizeClass, kCropYuvResizeEnvSize,
                                                      kModeWord, cropYuv<Source::kYv12, kYv12Names>>();
const OpEnvDef kCropI420ToRgbResizeDef = cropOpEnvDef<kCpuCropI420ToRgbResizeClass, kCropYuvResizeEnvSize,
                                                      kModeWord, cropYuv<Source::kI420, kI420Names>>();
const OpEnvDef kCropNv21ToRgbResizeDef = cropOpEnvDef<kCpuCropNv21ToRgbResizeClass, kCropYuvResizeEnvSize,
                                                      kModeWord, cropYuv<Source::kSemiPlanar, kNv21Names>>();
const OpEnvDef kCropYuv422PToRgbResizeDef =
    cropOpEnvDef<kCpuCropYuv422PToRgbResizeClass, kCropYuvResizeEnvSize, kModeWord,
                 cropYuv<Source::kYuv422P, kYuv422PNames>>();
const OpEnvDef kCropYuyvToRgbResizeDef = cropOpEnvDef<kCpuCropYuyvToRgbResizeClass, kCropYuvResizeEnvSize,
                                                      kModeWord, cropYuv<Source::kYuyv, kYuyvNames>>();

}  // namespace vorta::ovra::cpu
