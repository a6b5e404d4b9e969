// The CPU Conv3D operator: checks the layer, then per batch item sets up the route's arguments,
// builds the padded copy and runs the route its weight packing and geometry choose. Each route stays
// inside the scratch it was granted and inside its weights, or the layer fails with 2.

#include "ovra/cpu/conv3d_op.h"

#include <cfloat>
#include <cstring>
#include <type_traits>

#include "ovra/cpu/kernels/conv3d.h"
#include "ovra/cpu/kernels/conv_extent.h"
#include "ovra/cpu/kernels/requantise.h"
#include "ovra/cpu/op_scratch.h"

namespace vorta::ovra::cpu {
namespace {

// Bytes of the Conv3D layer record.
enum Conv3DByte : uint32_t {
  kPadValueAt = 40,
  kPadModeAt = 44,
  kGroupAt = 48,
  kKernelAt = 56,    ///< depth, height, width
  kStrideAt = 68,    ///< depth, height, width
  kDilationAt = 80,  ///< depth, height, width
  kBiasTermAt = 116,
  kMultiplierAt = 136,
  kShiftAt = 143,
  kActivationAt = 156,
};
// Pads of the record by axis (depth, height, width): before at words 25, 23, 24, after at 28, 26, 27.
constexpr uint32_t kBeforeAt[3] = {100, 92, 96}, kAfterAt[3] = {112, 104, 108};

constexpr uint32_t kRelu6 = 2, kPrelu = 3;
constexpr float kRelu6Clip = 6.0f;

int32_t wordAt(const OpView& op, uint32_t byte) {
  int32_t v = 0;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&op.head()) + byte, sizeof v);
  return v;
}

// n x c x h x w x d, saturated.
uint64_t elements5D(const Tensor& t) { return mulSat(mulSat(mulSat(mulSat(t.n, t.c), t.h), t.w), t.d); }

template <class T>
struct Names {
  static constexpr const char* kForward = "mf_ZelN_Conv3D_FL_forward";
  static constexpr const char* kSet = "mf_ZelN_Conv3D_FL_Struct_Set";
  static constexpr const char* kInner = "mf_ZelN_Conv3D_SLIDEW_Forward_FL_Inner";
};
template <>
struct Names<uint8_t> {
  static constexpr const char* kForward = "mf_ZelN_Conv3D_U8_forward";
  static constexpr const char* kSet = "mf_ZelN_Conv3D_U8_Struct_Set";
  static constexpr const char* kInner = "mf_ZelN_Conv3D_SLIDEW_Forward_U8_Inner";
};

// Implementation tables: the geometry keys (kD, kH, kW, sD, sH, sW, dD, dH, dW, depthwise) and the
// route of the first matching row.
template <class T>
struct SlideImpl {
  uint32_t keys[10];
  void (*run)(const Conv3DArgs<T>&);
};
constexpr SlideImpl<float> kPlainFloat[] = {
    {{3, 3, 3, 1, 1, 1, 1, 1, 1, 0}, mf_ZelN_Conv3D_SLIDEW_K3S1_Direct_FL},
};
constexpr SlideImpl<uint8_t> kPlainBytes[] = {
    {{3, 3, 3, 1, 1, 1, 1, 1, 1, 0}, mf_ZelN_Conv3D_SLIDEW_K3S1_Direct_U8},
    {{3, 3, 3, 1, 2, 2, 1, 1, 1, 0}, mf_ZelN_Conv3D_SLIDEW_K3S122_Direct_U8},
};
constexpr SlideImpl<float> kTileFloat[] = {
    {{3, 3, 3, 1, 1, 1, 1, 1, 1, 0}, mf_ZelN_Conv3D_SLIDEW_K3S1_Tile4_FL},
    {{3, 3, 3, 2, 2, 2, 1, 1, 1, 0}, mf_ZelN_Conv3D_SLIDEW_K3S2_Tile4_FL},
};
constexpr SlideImpl<uint8_t> kTileBytes[] = {
    {{3, 3, 3, 1, 1, 1, 1, 1, 1, 0}, mf_ZelN_Conv3D_SLIDEW_K3S1_Tile4_U8},
    {{3, 3, 3, 2, 2, 2, 1, 1, 1, 0}, mf_ZelN_Conv3D_SLIDEW_K3S2_Tile4_U8},
};

template <class T, size_t N>
void (*lookUp(const SlideImpl<T> (&table)[N], const Conv3DWindow& g, bool depthwise))(const Conv3DArgs<T>&) {
  const uint32_t keys[10] = {g.k[0], g.k[1],  g.k[2],  g.s[0],  g.s[1],
                             g.s[2], g.dl[0], g.dl[1], g.dl[2], depthwise ? 1u : 0u};
  for (const SlideImpl<T>& row : table)
    if (std::memcmp(row.keys, keys, sizeof keys) == 0) return row.run;
  return nullptr;
}

// The tables and fixed kernels of each element type.
template <class T>
struct Routes {
  static constexpr const auto& kPlain = kPlainFloat;
  static constexpr const auto& kTile = kTileFloat;
  static constexpr auto kDepthwise = mf_ZelN_Conv3D_SLIDEW_DW_Tile4_FL;
  static constexpr auto kGeneric = mf_ZelN_Conv3D_SLIDEW_Group_Tile4_FL;
};
template <>
struct Routes<uint8_t> {
  static constexpr const auto& kPlain = kPlainBytes;
  static constexpr const auto& kTile = kTileBytes;
  static constexpr auto kDepthwise = mf_ZelN_Conv3D_SLIDEW_DW_Tile4_U8;
  static constexpr auto kGeneric = mf_ZelN_Conv3D_SLIDEW_Group_Tile4_U8;
};

template <class T>
Volume3D<T> volumeOf(const Tensor& t, uint32_t batch) {
  Volume3D<T> v{dataOf<T>(t), t.c, t.d, t.h, t.w, rowPitch5D(t)};
  v.data += batch * v.c * v.channel();
  return v;
}

// The layer as read from its words: window, pad value and packing.
struct Layer {
  Conv3DWindow win;
  uint32_t padWord;
  uint32_t packing;
  bool sane;  ///< extents at least 1, pads not negative, all addressable
  bool modeKnown;
};

Layer layerOf(const OpView& op) {
  Layer l{};
  l.sane = true;
  for (int a = 0; a < 3; ++a) {
    const int32_t k = wordAt(op, kKernelAt + 4 * a), s = wordAt(op, kStrideAt + 4 * a);
    const int32_t d = wordAt(op, kDilationAt + 4 * a), b = wordAt(op, kBeforeAt[a]),
                  e = wordAt(op, kAfterAt[a]);
    l.sane = l.sane && k >= 1 && s >= 1 && d >= 1 && b >= 0 && e >= 0 && k <= kMaxConvExtent &&
             s <= kMaxConvExtent && d <= kMaxConvExtent && b <= kMaxConvExtent && e <= kMaxConvExtent;
    l.win.k[a] = static_cast<uint32_t>(k), l.win.s[a] = static_cast<uint32_t>(s);
    l.win.dl[a] = static_cast<uint32_t>(d), l.win.before[a] = static_cast<uint32_t>(b);
    l.win.after[a] = static_cast<uint32_t>(e);
  }
  l.win.group = static_cast<uint32_t>(wordAt(op, kGroupAt));
  const auto mode = static_cast<uint32_t>(wordAt(op, kPadModeAt));
  l.modeKnown = mode <= static_cast<uint32_t>(Pad3DMode::kSymmetric);
  l.win.padMode = static_cast<Pad3DMode>(l.modeKnown ? mode : 0);
  l.padWord = static_cast<uint32_t>(wordAt(op, kPadValueAt));
  const Tensor* w = op.constant(0);
  l.packing = w ? w->layout : 0;
  return l;
}

// Scratch bytes of a layer over one batch item: the padded copy, Winograd's buffers behind it, or
// the column matrix. `padded` gets the copy's share.
template <class T>
uint64_t scratchNeed(const Layer& l, const Tensor& in, const Tensor& out, uint64_t* padded) {
  const Volume3D<const T> x = volumeOf<const T>(in, 0);
  const Volume3D<T> y = volumeOf<T>(out, 0);
  *padded = 0;
  if (l.packing == static_cast<uint32_t>(Layout::kWeights3DGemm)) return conv3dGemmScratch(x, y, l.win);
  *padded = mulSat(paddedElements(x, l.win), sizeof(T));
  if (l.packing != static_cast<uint32_t>(Layout::kWeights3DWinograd)) return *padded;
  const uint64_t winograd = conv3dWinogradScratch(sizeof(T) == 1, in.c, out.c);
  return *padded > UINT64_MAX - winograd ? UINT64_MAX : *padded + winograd;
}

// The weight elements a packing reads.
uint64_t weightsNeeded(uint32_t packing, const Conv3DWindow& g, uint32_t inC, uint32_t outC, bool depthwise) {
  const uint64_t taps = g.taps(), outC4 = (uint64_t{outC} + 3) & ~uint64_t{3};
  switch (static_cast<Layout>(packing)) {
    case Layout::kWeights3D: return mulSat(mulSat(outC, inC), 27);
    case Layout::kWeights3DOc4: {
      if (depthwise) return mulSat(outC4, taps);
      const uint64_t no = outC / g.group;
      return mulSat(mulSat(mulSat(g.group, (no + 3) & ~uint64_t{3}), inC / g.group), taps);
    }
    case Layout::kWeights3DWinograd: return mulSat(mulSat(64, outC4), inC);
    case Layout::kWeights3DGemm: return mulSat(mulSat(outC4, inC), taps);
    default: break;
  }
  return 0;
}

// Whether every output's window lies inside the padded input along each axis.
bool windowFits(const Conv3DWindow& g, const Tensor& in, const Tensor& out) {
  const uint64_t sizes[3] = {in.d, in.h, in.w}, outs[3] = {out.d, out.h, out.w};
  for (int a = 0; a < 3; ++a) {
    if (outs[a] == 0) continue;
    const uint64_t span = (outs[a] - 1) * g.s[a] + uint64_t{g.k[a] - 1} * g.dl[a] + 1;
    if (span > sizes[a] + g.before[a] + g.after[a]) return false;
  }
  return true;
}

// Whether the layout word names a packing that a route reads.
bool packingKnown(uint32_t packing) {
  return is(packing, Layout::kWeights3D) || is(packing, Layout::kWeights3DOc4) ||
         is(packing, Layout::kWeights3DWinograd) || is(packing, Layout::kWeights3DGemm);
}

// The scratch of one batch item, checked against the bytes granted; `padded` gets the padded copy's
// share. Null with need 0.
template <class T>
uint32_t takeScratch(const OpView& op, const Layer& l, void** scratch, uint64_t* padded) {
  const uint64_t need = scratchNeed<T>(l, *op.input(), *op.output(), padded);
  const uint32_t capacity = op.words()[2];
  *scratch = need == 0 ? nullptr : Scratch(op, op.words()[1], capacity).take(need);
  if (need > capacity || (need != 0 && *scratch == nullptr)) {
    report(Names<T>::kSet, __LINE__, "Prepare Memory is not match %llu %u\n",
           static_cast<unsigned long long>(need), capacity);
    return kZelNBadArgument;
  }
  return kZelNOk;
}

// Weights of the packing's length and type.
template <class T>
uint32_t checkWeights(const Tensor& w, const Layer& l, const Tensor& in, const Tensor& out, bool depthwise) {
  const bool winograd = is(l.packing, Layout::kWeights3DWinograd);
  const uint32_t weightBytes = sizeof(T) == 1 && winograd ? 2 : sizeof(T);
  if (elementSize(w.dataType) != weightBytes ||
      elements5D(w) < weightsNeeded(l.packing, l.win, in.c, out.c, depthwise)) {
    report(Names<T>::kSet, __LINE__, "Error: %llu weights of %u bytes do not fill packing %u.",
           static_cast<unsigned long long>(elements5D(w)), elementSize(w.dataType), l.packing);
    return kZelNBadArgument;
  }
  return kZelNOk;
}

// The constant of one value per output channel at `i`, of `type`; null when it is shorter or missing.
const void* channelConstant(const OpView& op, uint32_t i, DType type) {
  const Tensor* t = op.constant(i);
  return t && isType(*t, type) && elements5D(*t) >= op.output()->c ? op.constantData(i) : nullptr;
}

// What follows the sums: bias, then the requantisation of bytes or the activation of floats, with the
// pad value of the type.
template <class T>
uint32_t readEpilogue(const OpView& op, const Layer& l, Conv3DArgs<T>& a) {
  using Acc = typename Conv3DArgs<T>::Acc;
  constexpr bool kBytes = sizeof(T) == 1;
  const uint32_t outC = op.output()->c;
  if (wordAt(op, kBiasTermAt) != 0) {
    a.bias = static_cast<const Acc*>(channelConstant(op, 1, kBytes ? DType::kInt32 : DType::kFloat32));
    if (a.bias == nullptr) {
      report(Names<T>::kSet, __LINE__, "Error: the bias holds fewer than %u values of its type.", outC);
      return kZelNBadArgument;
    }
  }
  if constexpr (kBytes) {
    a.padValue = static_cast<uint8_t>(l.padWord);
    a.quant.inZero = static_cast<uint8_t>(op.input()->zeroPoint);
    a.quant.weightZero = static_cast<uint8_t>(op.constant(0)->zeroPoint);
    a.quant.outZero = static_cast<uint8_t>(op.output()->zeroPoint);
    a.quant.multiplier = wordAt(op, kMultiplierAt);
    a.quant.shift = reinterpret_cast<const uint8_t*>(&op.head())[kShiftAt];
    if (!requantShiftValid(a.quant.shift)) {
      report(Names<T>::kSet, __LINE__, "Error: requantisation shift %u outside 1..63.", a.quant.shift);
      return kZelNBadArgument;
    }
  } else {
    float pad = 0.0f;
    std::memcpy(&pad, &l.padWord, sizeof pad);
    a.padValue = pad;
    a.act.kind = static_cast<uint32_t>(wordAt(op, kActivationAt));
    a.act.clip = a.act.kind == kRelu6 ? kRelu6Clip : a.act.kind == kPrelu ? 0.0f : FLT_MAX;
    if (a.act.kind == kPrelu) {
      a.act.slopes = static_cast<const float*>(channelConstant(op, op.constantCount() - 1, DType::kFloat32));
      if (a.act.slopes == nullptr) {
        report(Names<T>::kSet, __LINE__, "Error: PReLU needs %u slopes.", outC);
        return kZelNBadArgument;
      }
    }
  }
  return kZelNOk;
}

// Every output's window inside the padded input. Winograd's packing implies a 3x3x3 window of
// strides and dilations 1, whatever the words say.
template <class T>
uint32_t checkWindow(const Layer& l, const Tensor& in, const Tensor& out) {
  Conv3DWindow fit = l.win;
  if (is(l.packing, Layout::kWeights3DWinograd))
    for (int x = 0; x < 3; ++x) fit.k[x] = 3, fit.s[x] = 1, fit.dl[x] = 1;
  if (!windowFits(fit, in, out)) {
    report(Names<T>::kSet, __LINE__, "Error: an output of %ux%ux%u does not fit the input of %ux%ux%u.",
           out.d, out.h, out.w, in.d, in.h, in.w);
    return kZelNBadArgument;
  }
  return kZelNOk;
}

// The route of the packing over the set-up arguments: the column matrix reads the input in place,
// the others its padded copy at the front of the scratch.
template <class T>
uint32_t runRoute(Conv3DArgs<T>& a, const Layer& l, void* scratch, uint64_t padded, bool depthwise) {
  const auto packing = static_cast<Layout>(l.packing);
  if (packing == Layout::kWeights3DGemm) {
    a.scratch = scratch;
    conv3dGemm(a);
    return kZelNOk;
  }
  void (*route)(const Conv3DArgs<T>&) = nullptr;
  if (packing == Layout::kWeights3D) {
    route = lookUp(Routes<T>::kPlain, l.win, false);
    if (route == nullptr) {
      report(Names<T>::kInner, __LINE__, "Don't have match implement in SLIDEW");
      return kZelNBadArgument;
    }
  }
  if constexpr (std::is_same_v<T, float>) {
    a.in = mf_ZelN_Conv3D_PadInput_FL(a.in, l.win, a.padValue, static_cast<T*>(scratch));
  } else {
    a.in = mf_ZelN_Conv3D_PadInput_U8(a.in, l.win, a.padValue, static_cast<T*>(scratch));
  }
  a.scratch = static_cast<uint8_t*>(scratch) + padded;
  if (packing == Layout::kWeights3DWinograd) {
    conv3dWinograd(a);
    return kZelNOk;
  }
  if (packing == Layout::kWeights3DOc4) {
    // A depthwise layer never matches the table (its rows carry key 0); others without a row run the
    // generic kernel.
    route = depthwise ? Routes<T>::kDepthwise : lookUp(Routes<T>::kTile, l.win, false);
    if (route == nullptr) route = Routes<T>::kGeneric;
  }
  route(a);
  return kZelNOk;
}

// One batch item: the set-up (its failures report under the Struct_Set name), then the route.
template <class T>
uint32_t runBatch(const OpView& op, const Layer& l, uint32_t batch) {
  const Tensor& in = *op.input();
  const Tensor& out = *op.output();
  Conv3DArgs<T> a;
  a.in = volumeOf<const T>(in, batch);
  a.out = volumeOf<T>(out, batch);
  a.win = l.win;
  a.weights = op.constantData(0);
  void* scratch = nullptr;
  uint64_t padded = 0;
  if (const uint32_t e = takeScratch<T>(op, l, &scratch, &padded); e != kZelNOk) return e;
  if (!packingKnown(l.packing)) return kZelNNotLoaded;
  const bool depthwise = in.c == out.c && in.c == l.win.group;
  if (const uint32_t e = checkWeights<T>(*op.constant(0), l, in, out, depthwise); e != kZelNOk) return e;
  if (const uint32_t e = readEpilogue(op, l, a); e != kZelNOk) return e;
  if (const uint32_t e = checkWindow<T>(l, in, out); e != kZelNOk) return e;
  return runRoute(a, l, scratch, padded, depthwise);
}

template <class T>
uint32_t forwardAll(const OpView& op) {
  const char* name = Names<T>::kForward;
  // The operator report goes out under the operator's own tag; the checks before it under its name.
  const auto fail = [&](uint32_t code) {
    OVRA_REPORT("[ERROR] %s", name);
    return code;
  };
  const Tensor& in = *op.input();
  const Tensor& out = *op.output();
  if (out.n != in.n) {
    report(name, __LINE__, "Error: The batch size of input and output is not equal.");
    return fail(kZelNBadArgument);
  }
  const void* weights = op.constantData(0);
  const void* bias = op.constantData(op.constantCount() == 1 ? 0 : 1);
  if (dataOf<void>(in) == nullptr || dataOf<void>(out) == nullptr || weights == nullptr || bias == nullptr) {
    report(name, __LINE__, "[PTR ERROR] In:%p Out:%p Knl:%p Bias:%p \n", dataOf<void>(in), dataOf<void>(out),
           weights, bias);
    return fail(kZelNBadArgument);
  }
  const Layer l = layerOf(op);
  const uint32_t g = l.win.group;
  const auto divides = [g](uint32_t c) { return g == 0 ? c == 0 : c == c / g * g; };
  if (!divides(in.c) || !divides(out.c)) {
    report(name, __LINE__, "[GRP ERROR]: In:%d Out:%d Grp:%d \n", in.c, out.c, g);
    return fail(kZelNBadArgument);
  }
  if (out.n < 1) return kZelNOk;
  // Group 0 passes with no channels on either side: every batch item chooses its route as the first
  // one does, and has nothing to compute.
  if (g == 0) {
    if (!packingKnown(l.packing)) return fail(kZelNNotLoaded);
    if (l.packing == static_cast<uint32_t>(Layout::kWeights3D) &&
        lookUp(Routes<T>::kPlain, l.win, false) == nullptr) {
      report(Names<T>::kInner, __LINE__, "Don't have match implement in SLIDEW");
      return fail(kZelNBadArgument);
    }
    return kZelNOk;
  }
  if (!l.sane) {
    report(name, __LINE__, "Error: a kernel, stride, dilation or group below 1, or a negative pad.");
    return fail(kZelNBadArgument);
  }
  if (in.extents[4] == 0 || out.extents[4] == 0) {
    report(name, __LINE__, "Error: a row pitch of 0 (input %u, output %u).", in.extents[4], out.extents[4]);
    return fail(kZelNBadArgument);
  }
  const uint32_t sizes[3] = {in.d, in.h, in.w};
  // An unpadded layer reads its input in place, whatever its pad mode says.
  bool addressable = l.modeKnown || !l.win.padded();
  for (int a = 0; a < 3; ++a)
    addressable = addressable && padsAddressable(l.win.padMode, sizes[a], l.win.before[a], l.win.after[a]);
  if (!addressable) {
    report(name, __LINE__, "Error: pad mode %d cannot fill these pads.", wordAt(op, kPadModeAt));
    return fail(kZelNUnsupported);
  }
  for (uint32_t b = 0; b < out.n; ++b) {
    const uint32_t r = runBatch<T>(op, l, b);
    if (r != kZelNOk) return fail(r);
  }
  return kZelNOk;
}

void mf_ZelN_Conv3D_OpEnvInit(Net*, void* object) {
  auto* words = static_cast<uint32_t*>(object);
  words[0] = tagOf(kCpuConv3DClass);
  words[1] = 0;
  for (uint32_t i = 3; i < kConv3DEnvSize / 4; ++i) words[i] = 0;
}

}  // namespace

uint32_t mf_ZelN_Conv3D_FL_forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const Tensor* in = op.input();
  const Tensor* out = op.output();
  // The input's type chooses the path; an output of another type would be written past.
  const bool typed = in && out && out->dataType == in->dataType;
  if (typed && isType(*in, DType::kFloat32)) return forwardAll<float>(op);
  if (typed && isType(*in, DType::kUint8)) return forwardAll<uint8_t>(op);
  if (in && out && !typed && (isType(*in, DType::kFloat32) || isType(*in, DType::kUint8)))
    OVRA_REPORT("Error: Conv3D writes its input's type %u, not %u.", in->dataType, out->dataType);
  else
    OVRA_REPORT("[Error]: Unsupported Data Type.");
  return kZelNUnsupported;
}

uint32_t conv3dScratchBytes(const Net* net, uint32_t layer) {
  const OpView op = layerOp(net, layer);
  const Tensor* in = op.input();
  const Tensor* out = op.output();
  if (!in || !out || op.constantCount() == 0 || in->extents[4] == 0 || out->extents[4] == 0) return 0;
  const Layer l = layerOf(op);
  if (!l.sane) return 0;
  uint64_t padded = 0;
  const uint64_t need = isType(*in, DType::kUint8) ? scratchNeed<uint8_t>(l, *in, *out, &padded)
                                                   : scratchNeed<float>(l, *in, *out, &padded);
  return scratchCapped(need);
}

const OpEnvDef kConv3DDef = {{kConv3DEnvSize, mf_ZelN_Conv3D_OpEnvInit, ZelN_ObjectReleaseNoOp},
                             mf_ZelN_OpEnvRebaseScratch,
                             ZelN_OpEnvNoOp,
                             mf_ZelN_Conv3D_OpEnvReshape,
                             mf_ZelN_Conv3D_FL_forward,
                             nullptr,
                             nullptr};

}  // namespace vorta::ovra::cpu
