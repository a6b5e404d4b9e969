/*
 * Multiplies input vectors by a weight matrix, adds an optional bias and, for floats, can apply an
 * activation to the result in place. The forward function validates operands and bias, then takes
 * the 8-bit or the float path by the input's type. The float path picks one of three forms from
 * the shapes: a batch of vectors, a matrix product over the rows of each plane, or one flattened
 * image at a time. Padded inputs are packed and padded outputs staged in scratch blocks where a
 * kernel needs dense data. innerProductScratchBytes has to cover what these paths take.
 */
#include "ovra/cpu/inner_product_op.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ovra/cpu/kernels/activation.h"
#include "ovra/cpu/kernels/requantise.h"
#include "ovra/cpu/op_scratch.h"

namespace vorta::ovra::cpu {
namespace {

// Words of the InnerProduct layer record.
constexpr uint32_t kMultiplierAt = 32, kShiftAt = 36, kBiasTermAt = 44, kReluTypeAt = 64;

// Reads one 32-bit word of the layer record, at a byte offset counted from its head. Copying the
// bytes avoids reading the record through a pointer of another type.
uint32_t word(const OpView& op, uint32_t byte) {
  uint32_t v = 0;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&op.head()) + byte, sizeof v);
  return v;
}

// Lanes by k mod 4 in steps of 8 from 0; returns them.
void lanes(const float* x, const float* w, uint64_t end, float (&lane)[4]) {
  // With an end below 8 the lanes stay at zero, and the caller's tail loop does the whole sum.
  lane[0] = lane[1] = lane[2] = lane[3] = 0.0f;
  for (uint64_t k = 0; k + 8 <= end; k += 8)
    for (int half = 0; half < 2; ++half)
      for (int l = 0; l < 4; ++l) lane[l] = std::fma(x[k + 4 * half + l], w[k + 4 * half + l], lane[l]);
}

// The forward function fills this and rejects null pointers before either path runs. Only bias may
// be null, which means that no bias is added. The element types behind w and bias depend on the
// path, which casts them.
struct Operands {
  const Tensor* in;
  const Tensor* out;
  const Tensor* weights;
  const void* w;
  const void* bias;
};

// Input planes back to back, or the data itself when they already are. `planeStride`: the caller steps
// from batch to batch by whole planes, so a single plane per batch is read in place too.
const float* packedInput(const Tensor& in, SliceBlocks& scratch, uint32_t& status, bool planeStride) {
  // The two differ when planes are padded: a 3 x 3 plane with a pitch of 12 has 9 values to keep
  // and 3 to skip.
  const uint64_t plane = floatPlane(in), hw = uint64_t{in.h} * in.w;
  const float* data = dataOf<const float>(in);
  // Data returned in place under planeStride may still be padded between batches, so that caller
  // must step by the plane and not by h * w.
  if (plane == hw || (planeStride && in.c == 1)) return data;
  // The block belongs to the scratch object, so the caller does not free it. On failure the status
  // is set as well, since the null return alone carries no code.
  auto* packed = static_cast<float*>(scratch.take(elementsOf(in) * sizeof(float)));
  if (!packed) {
    report("mf_ZelN_InnerProduct_Float_OpEnv_Neon", __LINE__, "[ERROR] Failed to malloc in FC.");
    status = kZelNNoMemory;
    return nullptr;
  }
  for (uint64_t p = 0; p < uint64_t{in.n} * in.c; ++p)
    std::memcpy(packed + p * hw, data + p * plane, hw * sizeof(float));
  return packed;
}

// The bias values a form reads: one per output channel (batched), per output column (row-wise) or per
// output (general).
uint64_t biasNeed(const Tensor& in, const Tensor& out, const Tensor& wt, bool bytes) {
  // These tests repeat the choice of form in the float path, in the same order. If one side
  // changes without the other, the bias is checked against the wrong count. The 8-bit path has
  // only the general form, hence the bytes test.
  if (!bytes && in.n >= 2 && in.w != wt.c && out.h == 1 && out.w == 1 && out.n == in.n) return out.c;
  if (!bytes && in.w == wt.c && out.n == in.n) return out.w;
  return uint64_t{out.c} * out.h * out.w;
}

// The float path; its reports go out under its own name.
uint32_t mf_ZelN_InnerProduct_Float_OpEnv_Neon(const OpView& op, const Operands& o, SliceBlocks& scratch) {
  const Tensor& in = *o.in;
  const Tensor& out = *o.out;
  const Tensor& wt = *o.weights;
  const auto* w = static_cast<const float*>(o.w);
  const auto* bias = static_cast<const float*>(o.bias);
  // The general and row-wise kernels add the bias only under the flag 1; the batched one whenever bound.
  const float* flagged = word(op, kBiasTermAt) == 1 ? bias : nullptr;
  // The length of one flattened input image, which is also the length of a weight row in the
  // batched and general forms.
  const uint64_t k = uint64_t{in.c} * in.h * in.w;
  const uint32_t outPlane = floatPlane(out);
  if (!isType(wt, DType::kFloat32)) {
    OVRA_REPORT("Error: float InnerProduct weights of type %u.", wt.dataType);
    return kZelNBadArgument;
  }
  // This form needs at least two items and one value per output channel. An input whose width
  // equals wt.c is left to the row-wise form below.
  if (in.n >= 2 && in.w != wt.c && out.h == 1 && out.w == 1 && out.n == in.n) {
    // The count must match exactly here, while the other two forms accept a weight tensor with
    // values to spare.
    if (uint64_t{out.c} * k != elementsOf(wt)) {
      OVRA_REPORT("[ERROR] The number of weight is wrong. Need: %dx%dx%dx%d  Real: %dx%dx%dx%d", out.c, in.c,
                  in.h, in.w, wt.n, wt.c, wt.h, wt.w);
      return kZelNBadArgument;
    }
    uint32_t status = kZelNOk;
    // The batched kernel steps k values from item to item, so even a single padded plane per item
    // has to be packed.
    const float* x = packedInput(in, scratch, status, false);
    if (!x) return status;
    mf_ZelN_InnerProduct_Neon_FL_Batch(x, out.n, k, w, out.c, bias, dataOf<float>(out), outPlane);
  } else if (in.w == wt.c && out.n == in.n) {
    // Each input plane is multiplied on its own and gives the output plane of the same index, so
    // the channel counts must agree.
    if (in.c != out.c) {
      OVRA_REPORT("[ERROR] Unsupported Matmul in fc.");
      return kZelNUnsupported;
    }
    const uint32_t cols = out.w, width = in.w;
    // The weights hold one row of width values for each output column. A plane of 2 rows of 5 with
    // 4 columns needs 20 weights and gives 2 rows of 4, so the output must have at least as many
    // rows as the input.
    if (elementsOf(wt) < uint64_t{cols} * width || out.h < in.h) {
      OVRA_REPORT("Error: %u weight rows of %u do not fit the rows.", cols, width);
      return kZelNBadArgument;
    }
    const uint32_t inPlane = floatPlane(in);
    // No packing is needed: padding comes after a whole float plane, its rows are contiguous, and
    // the loop steps by the padded plane on both sides.
    for (uint32_t b = 0; b < in.n; ++b)
      for (uint32_t ch = 0; ch < in.c; ++ch)
        mf_ZelN_InnerProduct_Neon_FL_Rows(dataOf<const float>(in) + (uint64_t{b} * in.c + ch) * inPlane, in.h,
                                          width, w, cols, flagged,
                                          dataOf<float>(out) + (uint64_t{b} * out.c + ch) * outPlane);
  } else {
    const uint64_t outputs = uint64_t{out.c} * out.h * out.w;
    // Every input image writes one output image, so an output with fewer images would be written
    // past its end.
    if (elementsOf(wt) < outputs * k || out.n < in.n) {
      OVRA_REPORT("[ERROR] The number of weight is wrong. Need: %llux%llu  Real: %llu",
                  static_cast<unsigned long long>(outputs), static_cast<unsigned long long>(k),
                  static_cast<unsigned long long>(elementsOf(wt)));
      return kZelNBadArgument;
    }
    uint32_t status = kZelNOk;
    // Planes may stay in place here because the loop below steps by inStride, which allows for
    // their padding.
    const float* x = packedInput(in, scratch, status, true);
    if (!x) return status;
    const uint64_t hw = uint64_t{out.h} * out.w;
    // Outputs whose planes are padded are staged in a block of the scratch, then spread to their planes.
    void* block = outPlane == hw ? nullptr : scratch.take(outputs * sizeof(float));
    // If the block could not be taken, remain is 0 and the kernel refuses to stage. The cap keeps
    // the byte count within the signed field; a larger need is then refused too, as remain falls
    // short of it.
    int32_t remain = block ? static_cast<int32_t>(std::min<uint64_t>(outputs * sizeof(float), INT32_MAX)) : 0;
    // Must follow the choice packedInput made. With 3 x 3 planes at a pitch of 12, one channel is
    // read in place at a stride of 12, while two channels are packed and have a stride of 18.
    const uint64_t inStride =
        in.c == 1 || floatPlane(in) == in.h * in.w ? uint64_t{in.c} * floatPlane(in) : k;
    for (uint32_t b = 0; b < in.n; ++b) {
      const ZelN_InnerProductFlParam p{x + b * inStride,
                                       static_cast<int32_t>(in.c),
                                       static_cast<int32_t>(in.h),
                                       static_cast<int32_t>(in.w),
                                       dataOf<float>(out) + uint64_t{b} * out.c * outPlane,
                                       block,
                                       &remain,
                                       static_cast<int32_t>(out.c),
                                       static_cast<int32_t>(out.h),
                                       static_cast<int32_t>(out.w),
                                       static_cast<int32_t>(outPlane),
                                       w,
                                       static_cast<int32_t>(word(op, kBiasTermAt)),
                                       bias};
      if (mf_ZelN_InnerProduct_Neon_FL(&p) != kZelNOk) {
        OVRA_REPORT("[ERROR] mf_ZelN_InnerProduct_Neon_FL.");
        OVRA_REPORT("[ERROR] mf_ZelN_NEON_InnerProduct_FL_Run_With_Thread.");
        return kZelNBadArgument;
      }
    }
  }
  const uint32_t kind = word(op, kReluTypeAt);
  if (kind == 0) return kZelNOk;
  // Kind 3 takes one slope per output channel from the last constant tensor. The forward function
  // has already required constant 0, so the count is at least 1 and the subtraction cannot wrap.
  const float* slopes = kind == 3 ? op.constantData<float>(op.constantCount() - 1) : nullptr;
  if (kind == 3 && (!slopes || elementsOf(*op.constant(op.constantCount() - 1)) < out.c)) {
    OVRA_REPORT("Error: the slopes hold fewer than %u values.", out.c);
    return kZelNBadArgument;
  }
  // The activation runs after every image is computed and overwrites the results, one image per
  // call.
  for (uint32_t b = 0; b < out.n; ++b) {
    float* data = dataOf<float>(out) + uint64_t{b} * out.c * outPlane;
    if (fusedActivation(data, slopes, static_cast<int32_t>(out.c), static_cast<int32_t>(out.h),
                        static_cast<int32_t>(out.w), static_cast<int32_t>(outPlane), kind) != kZelNOk) {
      OVRA_REPORT("Error: mf_ZelN_Neon_Relu_For_NonReluOp_FL in innerproduct.");
      return kZelNBadArgument;
    }
  }
  return kZelNOk;
}

// The 8-bit path; its reports go out under its own name.
uint32_t mf_ZelN_InnerProduct_Quant_OpEnv_Neon(const OpView& op, const Operands& o, SliceBlocks& scratch) {
  const Tensor& in = *o.in;
  const Tensor& out = *o.out;
  const Tensor& wt = *o.weights;
  const uint32_t shift = word(op, kShiftAt);
  const auto multiplier = static_cast<int32_t>(word(op, kMultiplierAt));
  const uint64_t k = uint64_t{in.c} * in.h * in.w, outputs = uint64_t{out.c} * out.h * out.w;
  // Every output image is computed from the input image of its index: an output of more images than
  // the input would be left unwritten (or read past the input), one of fewer would be written past.
  if (!isType(wt, DType::kUint8) || !isType(out, DType::kUint8) || elementsOf(wt) < outputs * k ||
      out.n != in.n || !requantShiftValid(shift)) {
    OVRA_REPORT("Error: 8-bit InnerProduct of %llu inputs to %llu outputs with %llu weights, shift %u.",
                static_cast<unsigned long long>(k), static_cast<unsigned long long>(outputs),
                static_cast<unsigned long long>(elementsOf(wt)), shift);
    return kZelNBadArgument;
  }
  const uint32_t inPitch = rowPitch(in), outPitch = rowPitch(out);
  const auto* w = static_cast<const uint8_t*>(o.w);
  const auto* bias = static_cast<const int32_t*>(o.bias);
  // Padded rows are packed back to back; padded output rows are staged, then spread.
  const bool packs = in.w != inPitch && !(in.c == 1 && in.h == 1);
  uint8_t* packed = nullptr;
  // The block has room for the whole batch, but each image is packed to its start, so an image
  // replaces the one before it.
  if (packs && !(packed = static_cast<uint8_t*>(scratch.take(uint64_t{in.n} * in.c * in.h * in.w)))) {
    OVRA_REPORT("[ERROR] Failed to Malloc.");
    return kZelNNoMemory;
  }
  uint8_t* staged = nullptr;
  // One image of results is enough, because the loop spreads it to the output before computing the
  // next.
  if (out.w != outPitch && !(staged = static_cast<uint8_t*>(scratch.take(outputs)))) {
    report("mf_ZelN_InnerProduct_Neon_Quant", __LINE__, "[ERROR] malloc fail in FC: %lu .\n",
           static_cast<unsigned long>(outputs));
    OVRA_REPORT("[ERROR] FC U8 Single Thread.");
    OVRA_REPORT("[ERROR] mf_ZelN_NEON_InnerProduct_U8_Run_With_Thread.");
    return kZelNBadArgument;
  }
  // Only the low byte of a zero point counts, so a stored -1 acts as 255.
  const int32_t zx = in.zeroPoint & 0xFF, zw = wt.zeroPoint & 0xFF;
  for (uint32_t b = 0; b < in.n; ++b) {
    const uint8_t* image = dataOf<const uint8_t>(in) + uint64_t{b} * in.c * in.h * inPitch;
    const uint8_t* x = image;
    if (packs) {
      x = packed;
      for (uint64_t r = 0; r < uint64_t{in.c} * in.h; ++r)
        std::memcpy(packed + r * in.w, image + r * inPitch, in.w);
    }
    uint8_t* result = dataOf<uint8_t>(out) + uint64_t{b} * out.c * out.h * outPitch;
    uint8_t* dst = staged ? staged : result;
    // The kernel writes its outputs back to back, which matches the tensor only when rows are
    // unpadded; otherwise dst is the staging block.
    mf_ZelN_InnerProduct_Neon_Quant(dst, x, w, bias, zx, zw, k, outputs, multiplier, out.zeroPoint & 0xFF,
                                    shift);
    // For 10 channels of 1 x 1 with a row pitch of 8, the ten staged bytes go to offsets 0, 8, 16
    // and so on up to 72. The padding bytes are not written.
    if (staged)
      for (uint64_t r = 0; r < uint64_t{out.c} * out.h; ++r)
        std::memcpy(result + r * outPitch, staged + r * out.w, out.w);
  }
  return kZelNOk;
}

}  // namespace

// Computes one image: each output is the dot product of the flattened input with its own row of k
// weights. The input must be dense. When the output pitch differs from h * w, the caller must also
// supply a scratch block and its size in bytes, and the results pass through that block.
uint32_t mf_ZelN_InnerProduct_Neon_FL(const ZelN_InnerProductFlParam* p) {
  const uint64_t k = uint64_t(p->iInpChnl) * uint64_t(p->iInpHgt) * uint64_t(p->iInpWth);
  const uint64_t hw = uint64_t(p->iOutHgt) * uint64_t(p->iOutWth), outputs = uint64_t(p->iOutChnl) * hw;
  const bool staged = uint64_t(p->iOutPitch) != hw;
  // A negative remainder is raised to 0 first, since a plain conversion to unsigned would make it
  // look like a huge block.
  if (staged &&
      (!p->pScratch || !p->piRemain || uint64_t(std::max(*p->piRemain, 0)) < outputs * sizeof(float))) {
    OVRA_REPORT("[ERROR] malloc fail in FC: %lu .\n", static_cast<unsigned long>(outputs * sizeof(float)));
    return kZelNBadArgument;
  }
  float* dst = staged ? static_cast<float*>(p->pScratch) : p->pfOutImg;
  // Only the flag value 1 turns the bias on; with any other value the pointer is ignored.
  const float* bias = p->iBiasTerm == 1 ? p->pfBias : nullptr;
  // For k = 19 the lanes take elements 0 to 15 and the tail 16 to 18. For 10 outputs, quads is 8,
  // so outputs 8 and 9 use the second way of summing below.
  const uint64_t body = k / 8 * 8, quads = outputs / 4 * 4;
  for (uint64_t t = 0; t < outputs; ++t) {
    const float* row = p->pfWeight + t * k;
    float lane[4];
    lanes(p->pfInpVec, row, body, lane);
    // The tail starts from the bias, so the bias is rounded together with the leftover elements
    // before the lanes are added.
    float tail = bias ? bias[t] : 0.0f;
    for (uint64_t i = body; i < k; ++i) tail = std::fma(p->pfInpVec[i], row[i], tail);
    // Both expressions add the same terms, but float addition rounds at every step, so the
    // grouping decides the last bits. Outputs in full groups of four add the tail last; the
    // remaining ones add it to the upper lane pair first.
    dst[t] = t < quads ? ((lane[0] + lane[1]) + (lane[2] + lane[3])) + tail
                       : (lane[0] + lane[1]) + ((lane[2] + lane[3]) + tail);
  }
  // Only the h * w real values of each plane are copied, and the padding after them keeps its
  // contents.
  if (staged)
    for (int32_t j = 0; j < p->iOutChnl; ++j)
      std::memcpy(p->pfOutImg + uint64_t(j) * uint64_t(p->iOutPitch), dst + uint64_t(j) * hw,
                  hw * sizeof(float));
  return kZelNOk;
}

// Computes one value per item and channel and writes it to the first element of that channel's
// plane. With 3 channels and a plane of 4, item 1, channel 2 lands at (1 * 3 + 2) * 4 = 20. Items
// must lie k values apart.
void mf_ZelN_InnerProduct_Neon_FL_Batch(const float* in, uint32_t items, uint64_t k, const float* weights,
                                        uint32_t channels, const float* bias, float* out, uint64_t outPlane) {
  for (uint32_t b = 0; b < items; ++b)
    for (uint32_t j = 0; j < channels; ++j) {
      const float* x = in + b * k;
      const float* row = weights + j * k;
      float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      uint64_t i = 0;
      // This loop steps by 4, not by 8 as lanes does, so with k = 12 all the elements go through
      // the lanes and none through the tail.
      for (; i + 4 <= k; i += 4)
        for (int l = 0; l < 4; ++l) lane[l] = std::fma(x[i + l], row[i + l], lane[l]);
      float sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
      for (; i < k; ++i) sum = std::fma(x[i], row[i], sum);
      // The bias is added last, to the finished sum, whereas the other float kernels start their
      // tail with it. Moving it could change the rounding.
      out[(uint64_t{b} * channels + j) * outPlane] = (bias ? bias[j] : 0.0f) + sum;
    }
}

// A matrix product of one plane: each input row is multiplied by every weight row, giving one
// output column per weight row. Input and output rows must be dense, width and columns values
// apart.
void mf_ZelN_InnerProduct_Neon_FL_Rows(const float* in, uint32_t rows, uint32_t width, const float* weights,
                                       uint32_t columns, const float* bias, float* out) {
  const uint64_t body = width / 8 * 8;
  for (uint32_t y = 0; y < rows; ++y) {
    const float* x = in + uint64_t{y} * width;
    float* dst = out + uint64_t{y} * columns;
    for (uint32_t u = 0; u < columns; ++u) {
      const float* row = weights + uint64_t{u} * width;
      float lane[4];
      lanes(x, row, body, lane);
      // The bias goes with the output column, so every row of the plane adds the same values.
      float tail = bias ? bias[u] : 0.0f;
      for (uint64_t i = body; i < width; ++i) tail = std::fma(x[i], row[i], tail);
      // This is the grouping the general kernel uses for its leftover outputs, applied here to
      // every column.
      dst[u] = (lane[0] + lane[1]) + ((lane[2] + lane[3]) + tail);
    }
  }
}

// Sums the products of zero-point-corrected bytes in 32 bits, adds the bias and requantises to a
// byte. For x = {130, 120} with zx = 128 and w = {10, 20} with zw = 12, the sum is 2 * -2 + -8 * 8
// = -68, and a bias of 100 makes it 32 before requantising.
void mf_ZelN_InnerProduct_Neon_U8_Dot(uint8_t* dst, const uint8_t* x, const uint8_t* w, const int32_t* bias,
                                      int32_t zx, int32_t zw, uint64_t k, uint64_t rows, int32_t multiplier,
                                      int32_t zo, uint32_t shift) {
  for (uint64_t t = 0; t < rows; ++t) {
    uint32_t acc = 0;  // wraps like the processor's 32-bit sums
    // The differences are taken as signed values and the sum as unsigned, because signed overflow
    // would be undefined while unsigned wrapping is not.
    for (uint64_t i = 0; i < k; ++i)
      acc += static_cast<uint32_t>((int32_t{x[i]} - zx) * (int32_t{w[t * k + i]} - zw));
    // The bias is added before requantising, so its values are on the scale of the products and
    // not of the output bytes.
    if (bias) acc += static_cast<uint32_t>(bias[t]);
    dst[t] = requantiseExact(static_cast<int32_t>(acc), multiplier, shift, zo);
  }
}

// Entry point of the layer. It checks everything both paths share, so they can use the tensors,
// weights and bias without testing for null. An error from a path is returned unchanged after one
// closing report.
uint32_t mf_ZelN_InnerProduct_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  Operands o{op.input(), op.output(), op.constant(0), op.constantData<void>(0), nullptr};
  if (!o.in || !o.out || !o.weights || !o.w || !dataOf<void>(*o.in) || !dataOf<void>(*o.out)) {
    OVRA_REPORT("Error: InnerProduct needs its input, output and weights.");
    return kZelNBadArgument;
  }
  const bool bytes = isType(*o.in, DType::kUint8);
  if (!bytes && !isType(*o.in, DType::kFloat32)) {
    OVRA_REPORT("Error: Unsupported Data Type (%u) in InnerProduct.", o.in->dataType);
    return kZelNUnsupported;
  }
  // Any nonzero flag binds and checks the bias, but the general and row-wise float kernels add it
  // only for the value 1.
  if (word(op, kBiasTermAt) != 0) {
    const Tensor* b = op.constant(1);
    o.bias = op.constantData<void>(1);
    const uint64_t need = biasNeed(*o.in, *o.out, *o.weights, bytes);
    // The test is on the element size, not the type: the float path reads the values as floats and
    // the 8-bit path as 32-bit integers, both 4 bytes wide.
    if (!b || !o.bias || elementsOf(*b) < need || elementSize(b->dataType) != 4) {
      OVRA_REPORT("Error: the bias holds fewer than %llu values.", static_cast<unsigned long long>(need));
      return kZelNBadArgument;
    }
  }
  SliceBlocks scratch(op);
  const uint32_t e = bytes ? mf_ZelN_InnerProduct_Quant_OpEnv_Neon(op, o, scratch)
                           : mf_ZelN_InnerProduct_Float_OpEnv_Neon(op, o, scratch);
  if (e != kZelNOk)
    OVRA_REPORT(bytes ? "[ERROR] mf_ZelN_InnerProduct_Quant_OpEnv_Neon"
                      : "[ERROR] mf_ZelN_InnerProduct_Float_OpEnv_Neon");
  return e;
}

// Gives the scratch size for a layer, or 0 when its operands do not resolve.
uint32_t innerProductScratchBytes(const Net* net, uint32_t layer) {
  const OpView op = layerOp(net, layer);
  const auto [in, out, status] = operands(op);
  if (status != kZelNOk) return 0;
  const uint64_t size = isType(*in, DType::kUint8) ? 1 : sizeof(float);
  // Covers the packed input batch and one staged output image, the two blocks a run can take, with
  // one alignment unit for each. Another take in either path needs its share added here.
  const uint64_t bytes =
      elementsOf(*in) * size + uint64_t{out->c} * out->h * out->w * size + 2 * kScratchAlign;
  return scratchCapped(bytes);
}

const OpEnvDef kInnerProductDef =
    opEnvDef<kInnerProductEnvSize, initKeepingScratchAndSize<kCpuInnerProductClass, kInnerProductEnvSize>,
             mf_ZelN_OpEnvRebaseScratch, mf_ZelN_InnerProduct_OpEnv_Forward>();

}  // namespace vorta::ovra::cpu
