// The CPU concatenation layers: Concat along channels, rows or columns (float copies with an optional
// constant and fused activation; 8-bit values requantised per input), and ShuffleChannelConcat, which
// interleaves the channels of two inputs. Copies are moves: a damaged plan may give an input and the
// output one block.

#include "ovra/cpu/concat_op.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ovra/cpu/kernels/activation.h"
#include "ovra/cpu/kernels/requantise.h"
#include "ovra/format/layer_records.h"

namespace vorta::ovra::cpu {
namespace {

// The two forward steps turn a layer's input tensors into one output tensor. concatForward checks
// the axis, the output and the inputs, then lets the type of input 0 choose the path. floatConcat
// walks the inputs and an optional constant as one operand list, copies them image by image and
// runs the fused activation last. byteConcat reduces any axis to outer blocks and inner runs and
// rescales value by value. The shuffle step has its own checks but shares the multiplier lookup
// and the rescaling with byteConcat. Nothing is kept between calls.
constexpr uint32_t kMaxByteInputs = 10;  // one multiplier word per input
// Byte offset in the layer record. Input j's word lies at 36 + 4 * j, so ten inputs take bytes 36
// to 75 and end before the activation word at 80; a higher input limit would run into it.
constexpr uint32_t kMultipliersAt = 36;
constexpr uint32_t kActivationAt = 80;
// Both 8-bit paths refuse a shift outside 1..62 before they write a value.
constexpr int32_t kMaxShift = 62;
// byteConcat also uses these values as indices into dimsOf, where 0 is the image count, so they
// cannot be renumbered freely.
enum ConcatAxis : int32_t { kChannels = 1, kRows = 2, kColumns = 3 };

// x - zeroIn is formed in 64 bits: a zero point is a whole word.
uint8_t requantise(uint8_t x, int32_t zeroIn, int32_t multiplier, int32_t shift, int32_t zeroOut) {
  // With x 255 and zeroIn -2147483648 the difference is 2147483903, more than a signed 32-bit word
  // holds. The cast keeps the shift's value because both callers have already checked its range.
  return requantiseExact(int64_t{x} - zeroIn, multiplier, static_cast<uint32_t>(shift), zeroOut);
}

// Does no bounds check: j must be below kMaxByteInputs. byteConcat refuses more inputs than that,
// and the shuffle passes only 0 and 1.
int32_t multiplierOf(const OpView& op, uint32_t j) {
  return load<int32_t>(&op.head(), kMultipliersAt + 4 * j);
}

// One tensor with the start of its floats. The data may be null, which floatConcat tests before it
// copies.
struct Operand {
  const Tensor* t;
  const float* data;
};

// The inputs in order, then the constant when the layer appends it; read in place, so that a forward
// step allocates nothing.
class Operands {
 public:
  // The flag alone is not enough: without a constant 0 the list holds just the inputs.
  Operands(const OpView& op, const ConcatLayer& L)
      : op_(op), constant_(L.constantOperand == 1 && op.constant(0) != nullptr) {}
  size_t size() const { return op_.inputCount() + (constant_ ? 1 : 0); }
  // Index inputCount() is the constant and is valid only when size() counts it. Inputs are
  // dereferenced unchecked, since concatForward has refused null ones.
  Operand operator[](size_t j) const {
    if (j < op_.inputCount()) {
      const Tensor* t = op_.input(static_cast<uint32_t>(j));
      return {t, dataOf<const float>(*t)};
    }
    return {op_.constant(0), op_.constantData<float>(0)};
  }

 private:
  // Held by reference, so the OpView must outlive this list.
  const OpView& op_;
  bool constant_;
};

// All operands, the output's extents and the slopes are checked before the first write, so a
// refusal up to there leaves the output as it was.
uint32_t floatConcat(const OpView& op, const ConcatLayer& L, const Tensor& out) {
  const Operands ops(op, L);
  const Tensor& first = *ops[0].t;
  const bool constant = L.constantOperand == 1;
  // Every operand must match the first one across the axis, and together fill the output exactly.
  uint64_t along = 0;
  // Sums the extents along the axis in 64 bits. Inputs of 8 and 16 channels with a constant of 4
  // give 28, which must equal out.c.
  for (size_t j = 0; j < ops.size(); ++j) {
    const Tensor& t = *ops[j].t;
    const bool isConstant = constant && j + 1 == ops.size();
    const bool fits = (L.axis == kChannels && t.h == first.h && t.w == first.w) ||
                      (L.axis == kRows && t.c == first.c && t.w == first.w) ||
                      (L.axis == kColumns && t.c == first.c && t.h == first.h);
    // An operand may hold more images than the output; the extra ones are not read. One with fewer
    // is refused, the constant included.
    if (!fits || !ops[j].data || t.n < out.n || !isType(t, DType::kFloat32)) {
      if (isConstant) {
        OVRA_REPORT(L.axis == kChannels ? "[ERROR]: Dismatch H and W in concat const (C)"
                    : L.axis == kRows   ? "[ERROR]: Dismatch C and W in concat const (H)."
                                        : "[ERROR]: Dismatch C and H in concat const (W).");
      }
      OVRA_REPORT("[ERROR]: mf_ZelN_Concat_Neon_FL for Channel.");
      return kZelNBadArgument;
    }
    along += L.axis == kChannels ? t.c : L.axis == kRows ? t.h : t.w;
  }
  const uint64_t outAlong = L.axis == kChannels ? out.c : L.axis == kRows ? out.h : out.w;
  const bool outFits = (L.axis == kChannels && out.h == first.h && out.w == first.w) ||
                       (L.axis == kRows && out.c == first.c && out.w == first.w) ||
                       (L.axis == kColumns && out.c == first.c && out.h == first.h);
  if (along != outAlong || !outFits) {
    OVRA_REPORT("[ERROR]: mf_ZelN_Concat_Neon_FL for Channel.");
    return kZelNBadArgument;
  }
  const uint32_t activation = load<uint32_t>(&L, kActivationAt);
  // The slopes come from the last constant, because constant 0 may be the appended operand.
  const uint32_t last = op.constantCount() == 0 ? 0 : op.constantCount() - 1;
  const float* slopes = op.constantData<float>(last);
  // A null table reaches the rectifier, which reports it after the copies; a short one is
  // refused here, before any arithmetic, since the rectifier would read past it.
  if (activation == static_cast<uint32_t>(FusedActivation::kPrelu) && slopes &&
      uint64_t{op.constant(last)->n} * op.constant(last)->c * op.constant(last)->h * op.constant(last)->w <
          out.c) {
    OVRA_REPORT("Error: the slopes hold fewer than %u values.", out.c);
    return kZelNBadArgument;
  }
  const uint32_t outPlane = floatPlane(out);
  for (uint32_t n = 0; n < out.n; ++n) {
    float* dst = dataOf<float>(out) + uint64_t{n} * out.c * outPlane;
    uint64_t channel = 0, row = 0, column = 0;
    for (size_t j = 0; j < ops.size(); ++j) {
      const Operand o = ops[j];
      const Tensor& t = *o.t;
      const uint32_t plane = floatPlane(t);
      const float* src = o.data + uint64_t{n} * t.c * plane;
      for (uint32_t c = 0; c < t.c; ++c) {
        const float* s = src + uint64_t{c} * plane;
        if (L.axis == kChannels) {
          // Input and output planes can have different strides, so the shorter one bounds the copy
          // while each side steps by its own.
          std::memmove(dst + (channel + c) * outPlane, s, sizeof(float) * std::min(plane, outPlane));
        } else if (L.axis == kRows) {
          // Equal widths let an operand's rows go in one block per channel. After an operand of 2
          // rows and width 4, the next one starts 8 floats into each plane.
          std::memmove(dst + uint64_t{c} * outPlane + row * out.w, s, sizeof(float) * t.h * t.w);
        } else {
          // Columns of several operands alternate within a row, so each row is copied by itself.
          // With widths 3 and 5, the second operand's row y starts at float 8 * y + 3.
          for (uint32_t y = 0; y < t.h; ++y)
            std::memmove(dst + uint64_t{c} * outPlane + uint64_t{y} * out.w + column, s + uint64_t{y} * t.w,
                         sizeof(float) * t.w);
        }
      }
      // All three positions advance, but the copy reads only the one that belongs to the axis.
      channel += t.c;
      row += t.h;
      column += t.w;
    }
  }
  // The fused activation runs once every image is copied, over each image in turn; a failure leaves
  // the copies in place.
  if (activation == static_cast<uint32_t>(FusedActivation::kNone)) return kZelNOk;
  for (uint32_t n = 0; n < out.n; ++n) {
    if (fusedActivation(dataOf<float>(out) + uint64_t{n} * out.c * outPlane, slopes,
                        static_cast<int32_t>(out.c), static_cast<int32_t>(out.h), static_cast<int32_t>(out.w),
                        static_cast<int32_t>(outPlane), activation, SlopedValues::kNegative) != kZelNOk) {
      OVRA_REPORT("Error: mf_ZelN_Neon_Relu_For_NonReluOp_FL in concat.");
      return kZelNBadArgument;
    }
  }
  return kZelNOk;
}

// The 8-bit form: each input's part of every outer block is requantised with its own multiplier.
uint32_t byteConcat(const OpView& op, const ConcatLayer& L, const Tensor& out) {
  const uint32_t inputs = op.inputCount();
  const auto shift = static_cast<int32_t>(L.shift);
  if (inputs > kMaxByteInputs || shift < 1 || shift > kMaxShift) {
    OVRA_REPORT("Error: 8-bit concat of %u inputs, shift %d.", inputs, shift);
    return kZelNBadArgument;
  }
  const auto axis = static_cast<uint32_t>(L.axis);
  // The size a dimension takes up in memory: only the width is padded, to the tensor's row extent.
  // Width 5 with extent 8 counts as 8.
  auto span = [](const Tensor& t, uint32_t i) {
    return i == 3 ? roundUp(dimsOf(t)[i], t.extents[i]) : dimsOf(t)[i];
  };
  const Tensor& first = *op.input(0);
  uint64_t outer = 1, inner = 1;
  // Joining 2 and 3 channels of 4 rows with pitch 8 gives one outer block per image and an inner
  // run of 32 bytes. The second input then starts at byte 64 of each 160-byte output block and
  // fills 96.
  for (uint32_t i = 0; i < axis; ++i) outer *= span(first, i);
  for (uint32_t i = axis + 1; i < 4; ++i) inner *= span(first, i);
  uint64_t offset = 0, along = 0;
  for (uint32_t j = 0; j < inputs; ++j) {
    const Tensor& t = *op.input(j);
    // Stricter than concatForward: here the image counts must be equal as well, since they are
    // part of outer.
    for (uint32_t i = 0; i < 4; ++i)
      if (i != axis && span(t, i) != span(first, i)) {
        OVRA_REPORT("Error: 8-bit concat input %u does not match input 0.", j);
        return kZelNBadArgument;
      }
    along += dimsOf(t)[axis];
  }
  // Along columns, the output's padded width must equal the sum of the unpadded widths. Widths 3
  // and 5 fit an extent of 8, while 3 and 3 give 6 against 8 and are refused.
  for (uint32_t i = 0; i < 4; ++i)
    if ((i == axis && span(out, i) != along) || (i != axis && span(out, i) != span(first, i))) {
      OVRA_REPORT("Error: 8-bit concat output does not hold its inputs.");
      return kZelNBadArgument;
    }
  const uint64_t outAlong = span(out, axis);
  for (uint32_t j = 0; j < inputs; ++j) {
    const Tensor& t = *op.input(j);
    const uint8_t* src = dataOf<const uint8_t>(t);
    // Tested when the input's turn comes, so the inputs before it are already written when this
    // fails.
    if (!src) {
      OVRA_REPORT("Error: 8-bit concat input %u has no data.", j);
      return kZelNBadArgument;
    }
    // The source steps by the padded size a but only length bytes are taken, so along columns the
    // row padding is left out. Along the other axes it lies inside inner and is rescaled too.
    const uint64_t a = span(t, axis), length = uint64_t{dimsOf(t)[axis]} * inner;
    const int32_t m = multiplierOf(op, j);
    for (uint64_t o = 0; o < outer; ++o)
      for (uint64_t i = 0; i < length; ++i)
        dataOf<uint8_t>(out)[o * outAlong * inner + offset + i] =
            requantise(src[o * a * inner + i], t.zeroPoint, m, shift, out.zeroPoint);
    offset += length;
  }
  return kZelNOk;
}

}  // namespace

uint32_t concatForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto& L = op.params<ConcatLayer>();
  if (L.axis < kChannels || L.axis > kColumns) {
    OVRA_REPORT("[ERROR] The unsupported axis of concat (%d).\n", L.axis);
    return kZelNUnsupported;
  }
  const Tensor* out = op.output();
  if (op.inputCount() < 1 || !out || !dataOf<void>(*out)) {
    OVRA_REPORT("Error: concat without inputs or output.");
    return kZelNBadArgument;
  }
  // Input 0 is tested for null in the first round, before later rounds compare their type with its
  // own.
  for (uint32_t j = 0; j < op.inputCount(); ++j)
    if (!op.input(j) || op.input(j)->dataType != op.input(0)->dataType || op.input(j)->n < out->n) {
      OVRA_REPORT("Error: concat input %u differs in type or images.", j);
      return kZelNBadArgument;
    }
  if (isType(*op.input(0), DType::kFloat32)) {
    const uint32_t e = floatConcat(op, L, *out);
    if (e != kZelNOk) OVRA_REPORT("[ERROR]: mf_ZelN_ConcatCommon_Neon_FL");
    return e;
  }
  if (isType(*op.input(0), DType::kUint8)) return byteConcat(op, L, *out);
  OVRA_REPORT("Error: Unsupported Data Type (%u) in concat.", op.input(0)->dataType);
  return kZelNUnsupported;
}

// A forward that bears the engine's routine name reports, as every operator-level step does, under its
// own fixed tag.
#define OVRA_FORWARD_REPORT(...) report(hexTag(__FILE__, __func__).text, __LINE__, __VA_ARGS__)

// The order of the checks decides which message and code a bad layer gets: the type comes before
// the remaining axis test and the input count.
uint32_t mf_ZelN_ShuffleChannelConcat_Quant_OpEnv_Neon_FL(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto& L = op.params<ConcatLayer>();
  // Only axis 3 and above stop here; rows, 0 and negative values pass on to the channel test
  // below.
  if (L.axis >= kColumns) {
    OVRA_FORWARD_REPORT("Error: invalid concat_axis");
    return kZelNUnsupported;
  }
  const Tensor* out = op.output();
  const Tensor* a = op.input(0);
  const uint32_t type = a ? a->dataType : 0;
  const bool isFloat = a && isType(*a, DType::kFloat32);
  const bool isByte = a && isType(*a, DType::kUint8);
  if (!isFloat && !isByte) {
    OVRA_FORWARD_REPORT("[ERROR] Unsupported Data Type (%u) in ShuffleChannelConcat\n", type);
    return kZelNUnsupported;
  }
  if (L.axis != kChannels) {
    OVRA_FORWARD_REPORT("[ERROR] Unsupported Axis (%d) in ShuffleChannelConcat.\n", L.axis);
    OVRA_FORWARD_REPORT("[ERROR] mf_ZelN_ShuffleChannelConcat_Quant_OpEnv_Neon_FL");
    return kZelNUnsupported;
  }
  if (op.inputCount() != 2) {
    OVRA_FORWARD_REPORT("[ERROR] Unsupported input number (%u) in ShuffleChannelConcat.\n", op.inputCount());
    OVRA_FORWARD_REPORT("[ERROR] mf_ZelN_ShuffleChannelConcat_Quant_OpEnv_Neon_FL");
    return kZelNUnsupported;
  }
  // A missing output or one without images counts as done, but only after the layer itself has
  // been accepted.
  if (!out || out->n < 1) return kZelNOk;
  const Tensor* in[2] = {a, op.input(1)};
  const uint32_t shift = L.shift;
  // Interleaving needs equal halves that fill the output.
  if (in[1]->dataType != type || in[0]->c != in[1]->c || in[0]->c * 2 != out->c || in[0]->n < out->n ||
      in[1]->n < out->n || !dataOf<void>(*out) || (isByte && (shift < 1 || shift > kMaxShift))) {
    OVRA_FORWARD_REPORT(
        "[ERROR] ShuffleChannelConcat of %u and %u channels (types %u, %u) into %u, shift %u.", in[0]->c,
        in[1]->c, in[0]->dataType, in[1]->dataType, out->c, shift);
    return kZelNBadArgument;
  }
  for (const Tensor* t : in)
    if (t->h != out->h || t->w != out->w || !dataOf<void>(*t)) {
      report("mf_ZelN_ShuffleChannelConcat_Neon_FL", __LINE__,
             "[ERROR] mf_ZelN_ShuffleChannelConcat_Neon_FL");
      OVRA_FORWARD_REPORT("[ERROR] mf_ZelN_ShuffleChannelConcat_Quant_OpEnv_Neon_FL");
      return kZelNBadArgument;
    }
  for (uint32_t n = 0; n < out->n; ++n)
    for (uint32_t j = 0; j < 2; ++j)
      for (uint32_t c = 0; c < in[j]->c; ++c) {
        // Channel 3 of input 0 goes to output channel 6, and channel 3 of input 1 to channel 7.
        const uint32_t dstChannel = 2 * c + j;
        if (isFloat) {
          const uint64_t plane = floatPlane(*out);
          std::memmove(dataOf<float>(*out) + (uint64_t{n} * out->c + dstChannel) * plane,
                       dataOf<const float>(*in[j]) + (uint64_t{n} * in[j]->c + c) * floatPlane(*in[j]),
                       sizeof(float) * std::min(plane, floatPlane(*in[j])));
        } else {
          // Rows are rescaled up to the smaller pitch, including padding both sides have, so
          // neither row is overrun.
          const uint32_t pitch = std::min(rowPitch(*out), rowPitch(*in[j]));
          for (uint32_t y = 0; y < out->h; ++y) {
            // Rows are counted across images and channels: image 1, channel 1, row 1 of a tensor
            // with 4 channels, 2 rows and pitch 8 starts at ((4 + 1) * 2 + 1) * 8 = 88.
            const uint8_t* s = dataOf<const uint8_t>(*in[j]) +
                               ((uint64_t{n} * in[j]->c + c) * in[j]->h + y) * rowPitch(*in[j]);
            uint8_t* d =
                dataOf<uint8_t>(*out) + ((uint64_t{n} * out->c + dstChannel) * out->h + y) * rowPitch(*out);
            for (uint32_t x = 0; x < pitch; ++x)
              d[x] = requantise(s[x], in[j]->zeroPoint, multiplierOf(op, j), static_cast<int32_t>(shift),
                                out->zeroPoint);
          }
        }
      }
  return kZelNOk;
}
#undef OVRA_FORWARD_REPORT

// Neither layer keeps state, so both definitions share one env size and differ only in class and
// forward step.
const OpEnvDef kConcatDef = plainOpEnvDef<kCpuConcatClass, kConcatEnvSize, concatForward>();
const OpEnvDef kShuffleChannelConcatDef = plainOpEnvDef<kCpuShuffleChannelConcatClass, kConcatEnvSize,
                                                        mf_ZelN_ShuffleChannelConcat_Quant_OpEnv_Neon_FL>();

}  // namespace vorta::ovra::cpu
