// The OpenCL classes that compute each output element from a window or a line of the input: pooling,
// softmax, element-wise, equal-select, activations, and the maps by two constants (clamp, scale).

#include <algorithm>
#include <bit>

#include "ovra/opencl/class_frame.h"

namespace vorta::ovra::ocl {
namespace {

// ---- Pooling (class 126) ----

// The border of a window pooling's padding stage: the layer's pad value (word 10) around an average,
// the edge replicated around a maximum.
Border poolBorder(const PoolingLayer& L) {
  return {{L.padLeft, L.padTop, 0},
          {L.padRight, L.padBottom, 0},
          L.method ? 0u : 3u,
          std::bit_cast<float>(L.words40[0]),
          false};
}

// Averages count the declared pads, unless the size rule takes the pads as they stand.
bool countsPads(const PoolingLayer& L) { return !(L.sizeRule == 1 || (L.sizeRule != 0 && L.word92 != 0)); }

bool rowPooling(const Env& e) {
  const uint32_t word = e.layout().rowPooling;
  return word != 0 && e.words()[word] != 0;
}

bool globalPooling(const Env& e) { return e.params<PoolingLayer>().globalPooling != 0; }

// The records of a pooling class: its kernel in slot 0, behind the padding stage in slot 1. A global
// window reads the input as it stands: it has no pads, so the padded copy would be the input itself,
// and the padding flag adds no stage there.
template <bool (*Global)(const Env&)>
void poolRecords(const Env& e, Records& out) {
  if (paddingFlag(e) && !Global(e)) out.add(slotRecord(1));
  out.add(slotRecord(0));
}

// The window kernels' names; a global pooling that also has the row word set keeps them, and runs
// the global kernel under them.
uint32_t poolNames(const Env& e, std::vector<std::string>& out) {
  const auto& L = e.params<PoolingLayer>();
  if (L.method > 1) return kFailedArgs;
  const char* method = L.method ? "ave" : "max";
  if (L.globalPooling) {
    // The global kernel reduces each plane as it stands to one value; pads, which move the window over
    // a bordered plane, ask for more than that.
    if (L.padTop || L.padLeft || L.padBottom || L.padRight) return kFailedArgs;
    if (!rowPooling(e)) {
      out.push_back(format("global_pooling_%s", method));
      return 0;
    }
  }
  if (paddingFlag(e) && !L.globalPooling) out.push_back(paddingKernelName(poolBorder(L)));
  if (rowPooling(e) && !L.globalPooling) {
    out.push_back(format("global_pooling_%s_axis_w", method));
  } else if (L.kernelH == 1 && L.kernelW == 1) {
    // A window of one element picks it whatever the method ("pooling_k1x1_s2x2" for stride 2).
    out.push_back(
        format("pooling_k%dx%d_s%dx%d", 1, 1, static_cast<int>(L.strideH), static_cast<int>(L.strideW)));
  } else {
    out.push_back(format("pooling_%s_k%ux%u_s%ux%u", method, L.kernelH, L.kernelW, L.strideH, L.strideW));
  }
  return 0;
}

const char* poolRunsAs(const Env& e, uint32_t) {
  const auto& L = e.params<PoolingLayer>();
  if (!L.globalPooling || !rowPooling(e)) return nullptr;
  return L.method ? "global_pooling_ave" : "global_pooling_max";
}

// Without the padding stage the kernel pads by itself: the maximum skips the pads, the average counts
// them as zeros. With it, the kernel pools the padded copy with no pads of its own.
uint32_t poolLaunches(const Env& e, std::vector<Launch>& out) {
  const auto& L = e.params<PoolingLayer>();
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr) return kFailedArgs;
  if (in->n != o->n || in->c != o->c) return kFailedArgs;
  if (L.globalPooling) return globalPoolLaunch(in, o, L.method == 1, false, 1, out);
  Tensor source = *in;
  if (paddingFlag(e))
    if (const uint32_t r = paddingStage(e, poolBorder(L), &source, out); r != 0) return r;
  const bool copied = paddingFlag(e);
  const cl_int left = copied ? 0 : L.padLeft, top = copied ? 0 : L.padTop;
  const bool counted = countsPads(L) && !copied;
  const cl_int16 p = {{static_cast<cl_int>(L.kernelW), static_cast<cl_int>(L.kernelH),
                       static_cast<cl_int>(L.strideW), static_cast<cl_int>(L.strideH), left, top,
                       static_cast<cl_int>(L.method), counted ? L.padLeft : 0, counted ? L.padTop : 0,
                       counted ? L.padRight : 0, counted ? L.padBottom : 0}};
  out.push_back(planeLaunch(&source, o, {Arg::of(p), Arg::of(planeDepth())}));
  return 0;
}

constexpr ClassSpec kPoolSpec{poolNames, poolLaunches, nullptr, nullptr, nullptr, poolRecords<globalPooling>,
                              poolRunsAs};

// ---- Pooling3D (class 829): windows over depth, rows and columns of every volume ----

struct Pool3DWords {
  uint32_t sizeRule, padMode, padValue, word44;
  uint32_t kernel[3], stride[3];  ///< depth, height, width
  int32_t front, top, left, bottom, right, back;
  uint32_t global, method;
};

const Pool3DWords& pool3dOf(const Env& e) {
  return *reinterpret_cast<const Pool3DWords*>(reinterpret_cast<const uint8_t*>(&e.head()) + 32);
}

// The border of a 3-D pooling's padding stage: the layer's pad value (word 10) around an average, the
// edge replicated around a maximum.
Border pool3dBorder(const Pool3DWords& L) {
  return {{L.left, L.top, L.front},
          {L.right, L.bottom, L.back},
          L.method ? 0u : 3u,
          std::bit_cast<float>(L.padValue),
          true};
}

uint32_t pool3dNames(const Env& e, std::vector<std::string>& out) {
  const Pool3DWords& L = pool3dOf(e);
  const char* method = L.method ? "ave" : "max";
  if (L.method > 1 || e.inputCount() != 1) return kFailedArgs;
  if (L.global != 0) {
    // One value per volume as it stands, as in 2-D: pads ask for more, and without them the padding
    // flag adds no stage.
    if (L.front || L.top || L.left || L.bottom || L.right || L.back) return kFailedArgs;
    out.push_back(format("global_pooling_%s", method));
    return 0;
  }
  if (paddingFlag(e)) out.push_back(paddingKernelName(pool3dBorder(L)));
  if (L.kernel[0] == 1 && L.kernel[1] == 1 && L.kernel[2] == 1) {
    out.push_back(format("pooling3d_k%dx%dx%d_s%dx%dx%d", 1, 1, 1, static_cast<int>(L.stride[0]),
                         static_cast<int>(L.stride[1]), static_cast<int>(L.stride[2])));
  } else {
    out.push_back(format("pooling3d_%s_k%ux%ux%u_s%ux%ux%u", method, L.kernel[0], L.kernel[1], L.kernel[2],
                         L.stride[0], L.stride[1], L.stride[2]));
  }
  return 0;
}

// As in 2-D, the kernel pads by itself without the padding stage, and pools the padded copy with no
// pads of its own with it.
uint32_t pool3dLaunches(const Env& e, std::vector<Launch>& out) {
  const Pool3DWords& L = pool3dOf(e);
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr || in->n != o->n || in->c != o->c) return kFailedArgs;
  // A whole volume reduces to one value per channel.
  if (L.global != 0) return globalPoolLaunch(in, o, L.method == 1, false, std::max(in->d, 1u), out);
  for (uint32_t a = 0; a < 3; ++a)
    if (L.kernel[a] < 1 || L.stride[a] < 1) return kFailedArgs;
  for (const int32_t pad : {L.front, L.top, L.left, L.bottom, L.right, L.back})
    if (pad < 0) return kFailedArgs;
  Tensor source = *in;
  const bool copied = paddingFlag(e);
  if (copied)
    if (const uint32_t r = paddingStage(e, pool3dBorder(L), &source, out); r != 0) return r;
  const int32_t front = copied ? 0 : L.front, top = copied ? 0 : L.top, left = copied ? 0 : L.left;
  // Averages count the pads, unless size rule 1 takes the input alone.
  const int32_t c = L.sizeRule == 1 || copied ? 0 : 1;
  const cl_int16 p = {{static_cast<cl_int>(L.kernel[2]), static_cast<cl_int>(L.kernel[1]),
                       static_cast<cl_int>(L.stride[2]), static_cast<cl_int>(L.stride[1]), left, top,
                       static_cast<cl_int>(L.method), c * L.left, c * L.top, c * L.right, c * L.bottom}};
  const cl_int8 q = {{static_cast<cl_int>(L.kernel[0]), static_cast<cl_int>(L.stride[0]), front, c * L.front,
                      c * L.back, static_cast<cl_int>(std::max(source.d, 1u)),
                      static_cast<cl_int>(std::max(o->d, 1u))}};
  out.push_back(planeLaunch(&source, o, {Arg::of(p), Arg::of(q)}));
  return 0;
}

bool globalPooling3d(const Env& e) { return pool3dOf(e).global != 0; }

constexpr ClassSpec kPool3dSpec{pool3dNames, pool3dLaunches, nullptr,
                                nullptr,     nullptr,        poolRecords<globalPooling3d>};

// ---- Softmax (class 129) ----

uint32_t softmaxAxis(const Env& e) { return load<uint32_t>(&e.head(), 32); }
constexpr uint32_t kLongSoftmaxRow = 96, kRowAxis = 3;

uint32_t& softmaxReduceMode(const Env& e) { return e.words()[kSoftmaxReduceWord]; }
bool softmaxRowReduce(const Env& e) {
  return softmaxAxis(e) == kRowAxis && softmaxReduceMode(e) == kSoftmaxRowReduce;
}

uint32_t softmaxNames(const Env& e, std::vector<std::string>& out) {
  static constexpr const char* kNames[] = {"softmax_axis_c", "softmax_axis_h", "softmax_axis_w"};
  const uint32_t axis = softmaxAxis(e);
  if (axis < 1 || axis > 3) return kFailedArgs;
  // Rows of 96 or more go to the work-group reduction, and keep it for later shapes.
  if (axis == kRowAxis && (e.output()->w + 3) / 4 * 4 >= kLongSoftmaxRow)
    softmaxReduceMode(e) = kSoftmaxRowReduce;
  out.push_back(softmaxRowReduce(e) ? "softmax_axis_w_reduce" : kNames[axis - 1]);
  return 0;
}

// The work-group of a row reduction: 256 items for rows of 1024 or more (rounded up to 4), halving
// with the row down to 16.
uint32_t softmaxGroupWidth(uint32_t w) {
  const uint32_t row = (w + 3) / 4 * 4;
  uint32_t width = 256;
  for (uint32_t least = 1024; width > 16 && row < least; least /= 2) width /= 2;
  return width;
}

uint32_t softmaxLaunches(const Env& e, std::vector<Launch>& out) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr) return kFailedArgs;
  if (!samePlanes(*in, *o)) return kFailedArgs;
  if (softmaxRowReduce(e)) {
    Launch l = planeLaunch(in, o);
    l.groupWidth = softmaxGroupWidth(in->w);
    out.push_back(std::move(l));
    return 0;
  }
  const cl_int4 p = {{static_cast<cl_int>(in->c), static_cast<cl_int>(softmaxAxis(e))}};
  out.push_back(planeLaunch(in, o, {Arg::of(p)}));
  return 0;
}

constexpr ClassSpec kSoftmaxSpec{softmaxNames, softmaxLaunches};

// ---- Eltwise (class 265): a chain of two-operand steps. Step 0 combines inputs 0 and 1, step k the
// running result with input k + 1; the last step writes the output, step k before it intermediate k
// (a workspace block of the output's geometry), which step k + 1 reads. In each step the second operand
// is full, per channel, a single value or of fewer channels; a first operand of fewer values than the
// second changes places with it. Depth slices spread as channels do: each of the second's serves
// consecutive slices of the first, as many as its depth goes into the first's ----

// 0 full, 1 per channel, 2 a single value, 3 fewer channels that divide the first's; 4 for shapes
// that no kernel serves.
uint32_t eltwiseShape(const Tensor& a, const Tensor& b) {
  if (depthOf(a) % depthOf(b) != 0) return 4;
  if (b.h == a.h && b.w == a.w && b.c == a.c) return 0;
  if (b.h == 1 && b.w == 1 && b.c == a.c) return 1;
  if (b.h == 1 && b.w == 1 && b.c == 1) return 2;
  if (b.h == a.h && b.w == a.w && b.c != 0 && b.c < a.c && a.c % b.c == 0) return 3;
  return 4;
}

/// One step's operands: input 0 or the previous step's intermediate (null), and the next input.
struct EltwiseStep {
  const Tensor* a;
  const Tensor* b;
};

std::vector<EltwiseStep> eltwiseSteps(const Env& e) {
  std::vector<EltwiseStep> out;
  for (uint32_t k = 0; k + 1 < e.inputCount(); ++k)
    out.push_back({k == 0 ? e.input(0) : nullptr, e.input(k + 1)});
  return out;
}

// The kind of a step, its operands ordered so that the first has the most values.
uint32_t stepKind(const Tensor& a, const Tensor& b, bool* swapped) {
  const uint32_t kind = eltwiseShape(a, b);
  *swapped = kind == 4 && eltwiseShape(b, a) < 4;
  return *swapped ? eltwiseShape(b, a) : kind;
}

// The stored kind of a step of `kind`: 0 a map (also of fewer channels), 1 a vector, 2 a scalar; 3
// for shapes that no kernel serves.
uint32_t storedKind(uint32_t kind) { return kind == 3 ? 0 : std::min(kind, 3u); }

// The first operand of each step, as the shapes give it: an intermediate has the output's shape.
const Tensor& firstOperand(const Env& e, const EltwiseStep& s) { return s.a != nullptr ? *s.a : *e.output(); }

// Each step's kernel is named by its stored kind (object word 301 + k).
uint32_t eltwiseNames(const Env& e, std::vector<std::string>& out) {
  static constexpr const char* kNames[] = {"eltwise_matrix_matrix", "eltwise_matrix_vector",
                                           "eltwise_matrix_scalar"};
  const uint32_t method = load<uint32_t>(&e.head(), 32), activation = load<uint32_t>(&e.head(), 80);
  if (e.inputCount() == 0 || e.inputCount() - 1 > kEltwiseSteps || method > 3 || activation > 2 ||
      e.output() == nullptr)
    return kFailedArgs;
  // One input makes no kernel; the reshape then finds slot 0 empty and fails.
  for (uint32_t k = 0; k + 1 < e.inputCount(); ++k) {
    const uint32_t kind = e.words()[kEltwiseKindWord + k];
    if (kind > 2) return kFailedArgs;
    out.push_back(kNames[kind]);
  }
  return 0;
}

// Intermediate k as reshape writes it: the output's extents and pitches in the block of word 295 + k,
// stored as the output is; its items and channels are the builder's. Its data is null when the plan
// holds no such block.
Tensor eltwiseIntermediate(const Env& e, uint32_t k) {
  const Tensor* o = e.output();
  Tensor t = load<Tensor>(e.words(), 4 * (kEltwiseIntermediateWord + kTensorWords * k));
  t.w = o->w, t.h = o->h, t.d = o->d;
  t.extents[0] = o->extents[0], t.extents[1] = o->extents[1];
  OclData* d =
      ZelN_OclWorkspaceBlockData(e.net(), static_cast<int32_t>(e.words()[kEltwiseIntermediateSlotWord + k]));
  const OclData* out = dataOfTensor(o);
  t.data = d != nullptr && d->kind() == out->kind() && d->dataType() == o->dataType &&
                   d->holds(o->w, o->h, planesOf(*o))
               ? reinterpret_cast<uint64_t>(d)
               : 0;
  store<Tensor>(e.words(), 4 * (kEltwiseIntermediateWord + kTensorWords * k), t);
  return t;
}

uint32_t eltwiseLaunches(const Env& e, std::vector<Launch>& out) {
  const Tensor* o = e.output();
  if (o == nullptr || e.inputCount() < 2 || dataOfTensor(o) == nullptr) return kFailedArgs;
  const std::vector<EltwiseStep> steps = eltwiseSteps(e);
  Tensor previous{}, next{};
  for (size_t k = 0; k < steps.size(); ++k) {
    const EltwiseStep& s = steps[k];
    const bool last = k + 1 == steps.size();
    if (s.b == nullptr || (k == 0 && s.a == nullptr)) return kFailedArgs;
    if (!last) {
      next = eltwiseIntermediate(e, static_cast<uint32_t>(k));
      if (next.data == 0 || !samePlanes(next, *o)) return kFailedArgs;
    }
    const Tensor& a = s.a != nullptr ? *s.a : previous;
    bool swapped = false;
    const uint32_t kind = stepKind(a, *s.b, &swapped);
    // The shapes must be of the kind whose kernel create made.
    if (storedKind(kind) != e.words()[kEltwiseKindWord + k]) return kFailedArgs;
    const Tensor& first = swapped ? *s.b : a;
    const Tensor& second = swapped ? a : *s.b;
    // The second operand covers every batch item of the first, or is shared by all of them; the first
    // has the output's planes and depth.
    if (kind > 3 || !samePlanes(first, *o) || depthOf(first) != depthOf(*o) ||
        (second.n != first.n && second.n != 1))
      return kFailedArgs;
    const Tensor& destination = last ? *o : next;
    const cl_int4 p = {{static_cast<cl_int>(load<uint32_t>(&e.head(), 32)), static_cast<cl_int>(kind), 0,
                        last ? static_cast<cl_int>(load<uint32_t>(&e.head(), 80)) : 0}};
    const cl_int8 q = {{static_cast<cl_int>(first.c), static_cast<cl_int>(second.c),
                        static_cast<cl_int>(second.n), static_cast<cl_int>(depthOf(first)),
                        static_cast<cl_int>(depthOf(second))}};
    out.push_back(
        launchOver(o, {Arg::of(memOf(&first)), Arg::of(memOf(&second)), Arg::of(memOf(&destination)),
                       Arg::of(geometry(&first)), Arg::of(geometry(&second)), Arg::of(geometry(&destination)),
                       Arg::of(p), Arg::of(q)}));
    previous = next;
  }
  return 0;
}

// Intermediates' blocks are borrowed from the memory plan: destroy clears their addresses.
void eltwiseRelease(const Env& e) {
  for (uint32_t k = 0; k < kEltwiseIntermediates; ++k)
    store<uint64_t>(e.words(), 4 * (kEltwiseIntermediateWord + kTensorWords * k) + 80, 0);
}

constexpr ClassSpec kEltwiseSpec{eltwiseNames, eltwiseLaunches, nullptr, eltwiseRelease};

}  // namespace

void storeEltwiseKinds(Net* net, uint32_t env, uint32_t layer) {
  const Env e{net, env, layer};
  if (e.output() == nullptr || e.inputCount() < 2 || e.inputCount() - 1 > kEltwiseSteps) return;
  const std::vector<EltwiseStep> steps = eltwiseSteps(e);
  for (uint32_t k = 0; k < steps.size(); ++k) {
    bool swapped = false;
    e.words()[kEltwiseKindWord + k] =
        steps[k].b == nullptr ? 3 : storedKind(stepKind(firstOperand(e, steps[k]), *steps[k].b, &swapped));
  }
  // Every step but the last writes an intermediate of the output's type, layout, items and channels.
  const Tensor* o = e.output();
  for (uint32_t k = 0; k + 1 < steps.size(); ++k) {
    Tensor t{};
    t.dataType = o->dataType, t.layout = o->layout, t.n = o->n, t.c = o->c;
    store<Tensor>(e.words(), 4 * (kEltwiseIntermediateWord + kTensorWords * k), t);
  }
}

namespace {

// ---- EqualSelect (class 462): the first operand where both agree, else 0 ----

uint32_t equalSelectNames(const Env& e, std::vector<std::string>& out) {
  return fixedKernel(e, 2, "equal_select", out);
}

uint32_t equalSelectLaunches(const Env& e, std::vector<Launch>& out) {
  const Tensor* a = e.input(0);
  const Tensor* b = e.input(1);
  const Tensor* o = e.output();
  if (a == nullptr || b == nullptr || o == nullptr || !samePlanes(*a, *o) || !samePlanes(*b, *o))
    return kFailedArgs;
  out.push_back(pairLaunch(a, b, o));
  return 0;
}

constexpr ClassSpec kEqualSelectSpec{equalSelectNames, equalSelectLaunches};

// ---- Activations (classes 128 ReLU, 282 ReLU6, 284 PReLU, 289 sigmoid, 296 tanh, 469 hardswish,
// 1040 hardsigmoid, 876 ELU, 315 softplus): one kernel, the function chosen by a code ----

struct Activation {
  uint32_t classId;
  const char* kernel;
  int32_t code;
};
constexpr Activation kActivations[] = {
    {kOclReluClass, "relu", 0},
    {kOclRelu6Class, "relu", 1},
    {kOclPreluClass, "relu", 2},
    {kOclSigmoidClass, "sigmoid", 3},
    {kOclTanhClass, "tanh", 4},
    {kOclHardSwishClass, "hardswish", 5},
    {kOclHardSigmoidClass, "hardsigmoid", 6},
    {kOclEluClass, "elu", 7},
    {kOclSoftplusClass, "softplus", 8},
};

template <uint32_t Id>
const Activation& activationOf() {
  for (const Activation& a : kActivations)
    if (a.classId == Id) return a;
  return kActivations[0];
}

template <uint32_t Id>
uint32_t activationNames(const Env& e, std::vector<std::string>& out) {
  if (e.inputCount() != 1) return kFailedArgs;
  if (Id == kOclPreluClass && e.constant(0) == nullptr) return kFailedArgs;
  out.push_back(activationOf<Id>().kernel);
  return 0;
}

template <uint32_t Id>
uint32_t activationLaunches(const Env& e, std::vector<Launch>& out) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr) return kFailedArgs;
  if (!samePlanes(*in, *o)) return kFailedArgs;
  const Tensor* slopes = Id == kOclPreluClass ? e.constant(0) : nullptr;
  const uint32_t slopeCount = slopes == nullptr ? 1 : slopes->n * slopes->c * slopes->h * slopes->w;
  if (slopes != nullptr && ((slopeCount != 1 && slopeCount < o->c) || weightForm(slopes) < 0))
    return kFailedArgs;
  const cl_int4 p = {{activationOf<Id>().code, static_cast<cl_int>(o->c), static_cast<cl_int>(slopeCount),
                      weightForm(slopes)}};
  // HardSigmoid's slope and offset, and ELU's alpha, follow the layer head.
  const bool hasWords = Id == kOclHardSigmoidClass || Id == kOclEluClass;
  const cl_float2 q = {{hasWords ? load<float>(&e.head(), 32) : 0.0f,
                        Id == kOclHardSigmoidClass ? load<float>(&e.head(), 36) : 0.0f}};
  // Without slopes the kernel still takes a buffer; the output's stands in and is never read.
  const cl_mem slopeMem = slopes != nullptr ? memOf(slopes) : memOf(o);
  out.push_back(launchOver(o, {Arg::of(memOf(in)), Arg::of(memOf(o)), Arg::of(slopeMem),
                               Arg::of(geometry(in)), Arg::of(geometry(o)), Arg::of(p), Arg::of(q)}));
  return 0;
}

template <uint32_t Id>
constexpr ClassSpec kActivationSpec{activationNames<Id>, activationLaunches<Id>};

// ---- Element-wise maps by two constants a and b, one value per channel (layout 2) or, where the class
// takes them so, per element (layout 0): Clamp (class 301: a the upper and b the lower bound of each
// channel) and Scale (classes 823, 701 and 287: x a + b, then the activation of layer word 44, 0 none,
// 1 ReLU, 2 ReLU6, 3 PReLU by the slopes of the third owned tensor, one per channel) ----

struct ConstantPairMap {
  const char* kernel;
  bool perElement;  ///< layout-0 constants hold one value per element
  bool activation;  ///< layer word 44 names a fused activation
};
constexpr ConstantPairMap kClampMap{"clamp", false, false}, kScaleMap{"scale", true, true};
constexpr uint32_t kPairActivationAt = 44, kChannelLayout = 2, kElementLayout = 0, kPreluActivation = 3;

/// The owned tensors a class passes in positions a, b and (Scale) the slopes: entries 0, 1 and 2 of
/// three or more. A single one stands in every position of Scale 823 and 701, and in a and b of the
/// others; of two, the third position has none.
struct PairOperands {
  const Tensor* a;
  const Tensor* b;
  const Tensor* slopes;
};
template <const ConstantPairMap& M>
PairOperands pairOperands(const Env& e) {
  const uint32_t count = e.constantCount();
  const uint32_t id = e.layout().id;
  if (count == 1)
    return {e.constant(0), e.constant(0),
            M.activation && (id == kOclScaleClass || id == kOclScaleBClass) ? e.constant(0) : nullptr};
  return {e.constant(0), e.constant(1), M.activation && count >= 3 ? e.constant(2) : nullptr};
}

template <const ConstantPairMap& M>
uint32_t pairActivation(const Env& e) {
  return M.activation ? load<uint32_t>(&e.head(), kPairActivationAt) : 0;
}

template <const ConstantPairMap& M>
uint32_t pairNames(const Env& e, std::vector<std::string>& out) {
  const PairOperands c = pairOperands<M>(e);
  const uint32_t activation = pairActivation<M>(e);
  if (e.inputCount() != 1 || c.a == nullptr || c.b == nullptr || activation > kPreluActivation ||
      (activation == kPreluActivation && c.slopes == nullptr) ||
      (c.a->layout != kChannelLayout && !(M.perElement && c.a->layout == kElementLayout)))
    return kFailedArgs;
  out.push_back(M.kernel);
  return 0;
}

// The kernels take p = (per element, channels, activation, h x w).
template <const ConstantPairMap& M>
uint32_t pairLaunches(const Env& e, std::vector<Launch>& out) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  const PairOperands c = pairOperands<M>(e);
  const uint32_t activation = pairActivation<M>(e);
  if (in == nullptr || o == nullptr || !samePlanes(*in, *o)) return kFailedArgs;
  const bool perElement = M.perElement && c.a->layout == kElementLayout;
  const uint64_t need = perElement ? countOf(*o) : o->c;
  const Tensor* slopes = activation == kPreluActivation ? c.slopes : nullptr;
  const cl_int forms = weightForms({c.a, c.b, slopes});
  if (countOf(*c.a) < need || countOf(*c.b) < need || forms < 0 ||
      (slopes != nullptr && countOf(*slopes) < o->c))
    return kFailedArgs;
  const cl_int4 p = {{perElement, static_cast<cl_int>(o->c), static_cast<cl_int>(activation),
                      static_cast<cl_int>(o->h * o->w)}};
  Launch l{{Arg::of(memOf(in)), Arg::of(memOf(o)), Arg::of(memOf(c.a)), Arg::of(memOf(c.b))}, {}};
  // Clamp's kernel takes two constants; Scale's a third, the slopes, which only PReLU reads (the
  // factors stand in for them otherwise).
  if (M.activation) l.args.push_back(Arg::of(memOf(slopes != nullptr ? slopes : c.a)));
  l.args.insert(l.args.end(), {Arg::of(geometry(in)), Arg::of(geometry(o)), Arg::of(p), Arg::of(forms)});
  extentsOf(o, l.extents);
  out.push_back(std::move(l));
  return 0;
}

template <const ConstantPairMap& M>
constexpr ClassSpec kPairSpec{pairNames<M>, pairLaunches<M>};

}  // namespace

const OpEnvDef kOclPoolDef = specDef<kOclPoolingClass, kPoolSpec>();
const OpEnvDef kOclPool3dDef = specDef<kOclPooling3dClass, kPool3dSpec>();
const OpEnvDef kOclSoftmaxDef = specDef<kOclSoftmaxClass, kSoftmaxSpec>();
static_assert(layoutOf(kOclEltwiseClass).size == kEltwiseEnvSize &&
              layoutOf(kOclEltwiseClass).slots == kEltwiseSteps);
const OpEnvDef kOclEltwiseDef = specDef<kOclEltwiseClass, kEltwiseSpec>();
const OpEnvDef kOclEqualSelectDef = specDef<kOclEqualSelectClass, kEqualSelectSpec>();
const OpEnvDef kOclClampDef = specDef<kOclClampClass, kPairSpec<kClampMap>>();
const OpEnvDef kOclScaleDef = specDef<kOclScaleClass, kPairSpec<kScaleMap>>();
// Two more Scale records of stored nets; their kernel tells per-channel from per-element factors by
// the factors' own layout.
const OpEnvDef kOclSharedLayoutScaleDef = specDef<kOclSharedLayoutScaleClass, kPairSpec<kScaleMap>>();
const OpEnvDef kOclScaleBDef = specDef<kOclScaleBClass, kPairSpec<kScaleMap>>();
const OpEnvDef kOclReluDef = specDef<kOclReluClass, kActivationSpec<kOclReluClass>>();
const OpEnvDef kOclRelu6Def = specDef<kOclRelu6Class, kActivationSpec<kOclRelu6Class>>();
const OpEnvDef kOclPreluDef = specDef<kOclPreluClass, kActivationSpec<kOclPreluClass>>();
const OpEnvDef kOclSigmoidDef = specDef<kOclSigmoidClass, kActivationSpec<kOclSigmoidClass>>();
const OpEnvDef kOclTanhDef = specDef<kOclTanhClass, kActivationSpec<kOclTanhClass>>();
const OpEnvDef kOclHardSwishDef = specDef<kOclHardSwishClass, kActivationSpec<kOclHardSwishClass>>();
const OpEnvDef kOclHardSigmoidDef = specDef<kOclHardSigmoidClass, kActivationSpec<kOclHardSigmoidClass>>();
const OpEnvDef kOclEluDef = specDef<kOclEluClass, kActivationSpec<kOclEluClass>>();
const OpEnvDef kOclSoftplusDef = specDef<kOclSoftplusClass, kActivationSpec<kOclSoftplusClass>>();

}  // namespace vorta::ovra::ocl
