// The OpenCL dense and detection classes: inner product, matrix product and prior boxes.

#include <algorithm>
#include <cmath>

#include "ovra/opencl/class_frame.h"

namespace vorta::ovra::ocl {
namespace {

constexpr uint32_t kPrelu = 3;

inline cl_int asInt(uint32_t v) { return static_cast<cl_int>(v); }

// The slopes of a fused PReLU are the layer's last constant, one per output channel.
uint32_t slopesOf(const Env& e, uint32_t kind, uint32_t channels, cl_mem& out) {
  if (kind > kPrelu) return kFailedArgs;
  out = nullptr;
  if (kind != kPrelu) return 0;
  const uint32_t count = e.head().constants.count;
  const Tensor* s = count == 0 ? nullptr : e.constant(count - 1);
  if (s == nullptr || s->dataType != kFloat || countOf(*s) < channels) return kFailedArgs;
  out = memOf(s);
  return 0;
}

// ---- InnerProduct (class 127) ----
//
// Object word 19, written by the builder, names the product's axis.

constexpr uint32_t kBiasFlagAt = 44, kActivationAt = 64;
/// The widest work-group of a product over the whole input.
constexpr uint32_t kInnerProductGroupCap = 64;

uint32_t innerProductNames(const Env& e, std::vector<std::string>& out) {
  static constexpr const char* kNames[] = {"inner_product_axis_chw", "inner_product_axis_c",
                                           "inner_product_axis_w"};
  const uint32_t mode = e.words()[kInnerProductAxisWord];
  if (e.inputCount() != 1) return kFailedArgs;
  if (mode > 2) return kNoKernel;
  out.push_back(kNames[mode]);
  return 0;
}

uint32_t innerProductLaunches(const Env& e, std::vector<Launch>& out) {
  const uint32_t mode = e.words()[kInnerProductAxisWord];
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  const Tensor* w = e.constant(0);
  const bool hasBias = load<uint32_t>(&e.head(), kBiasFlagAt) != 0;
  const Tensor* b = hasBias ? e.constant(1) : nullptr;
  const cl_int forms = weightForms({w, b});
  if (in == nullptr || o == nullptr || w == nullptr || (hasBias && b == nullptr) || forms < 0 ||
      in->n != o->n)
    return kFailedArgs;
  // The weights and biases each output value reads.
  uint64_t weights = 0, biases = 0;
  if (mode == 0) {
    biases = uint64_t{o->c} * o->h * o->w;
    weights = biases * in->c * in->h * in->w;
  } else if (mode == 1) {
    if (in->h != o->h || in->w != o->w) return kFailedArgs;
    biases = o->c, weights = uint64_t{o->c} * in->c;
  } else {
    if (in->c != o->c || in->h != o->h) return kFailedArgs;
    biases = o->w, weights = uint64_t{o->w} * in->w;
  }
  if (countOf(*w) < weights || (b != nullptr && countOf(*b) < biases)) return kFailedArgs;
  const uint32_t kind = load<uint32_t>(&e.head(), kActivationAt);
  cl_mem slopes = nullptr;
  if (const uint32_t r = slopesOf(e, kind, o->c, slopes); r != 0) return r;
  const cl_int4 p = {{asInt(in->c), asInt(o->c), b != nullptr, asInt(kind)}};
  Launch l{{Arg::of(memOf(in)), Arg::of(memOf(o)), Arg::of(memOf(w)), Arg::of(b ? memOf(b) : memOf(w)),
            Arg::of(slopes ? slopes : memOf(w)), Arg::of(geometry(in)), Arg::of(geometry(o)), Arg::of(p),
            Arg::of(forms)},
           {}};
  extentsOf(o, l.extents);
  if (mode == 0) {
    // One work-group per four output values along the rows, its width from the input's rows of four.
    l.groupWidth = groupWidthFor(uint64_t{in->h} * in->c * ((in->w + 3) & ~3u), kInnerProductGroupCap);
    const uint32_t quads = (o->w + 3) / 4 * o->h;
    l.extents[0] = l.groupWidth, l.extents[1] = o->c, l.extents[2] = 1, l.extents[3] = quads;
  }
  out.push_back(std::move(l));
  return 0;
}

constexpr ClassSpec kInnerProductSpec{innerProductNames, innerProductLaunches};

// ---- MatMul (class 734): the operand order of layer word 9. The bias, one value per output column,
// is constant 1 when the layer holds more than one constant, else constant 0; a layer has none when
// that constant is its held operand or the slopes of a fused PReLU ----

constexpr uint32_t kMatMulActivationAt = 32, kMatMulOrderAt = 36;

uint32_t matMulNames(const Env& e, std::vector<std::string>& out) {
  if (e.inputCount() < 1 || e.inputCount() > 2) return kFailedArgs;
  // Only the product along the rows has a kernel.
  if (e.words()[kMatMulKernelWord] != 0) return kNoKernel;
  out.push_back("matmul_axis_w");
  return 0;
}

cl_int4 dimsOf4(const Tensor& t) { return {{asInt(t.c), asInt(t.h), asInt(t.w), asInt(t.n)}}; }

uint32_t matMulLaunches(const Env& e, std::vector<Launch>& out) {
  const uint32_t order = load<uint32_t>(&e.head(), kMatMulOrderAt);
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr || order > 2) return kFailedArgs;
  const Tensor* held = order == 0 ? nullptr : e.constant(0);
  if (order != 0 && (held == nullptr || weightForm(held) < 0)) return kFailedArgs;
  const Tensor* A = order == 1 ? held : in;
  const Tensor* B = order == 2 ? held : order == 1 ? in : e.inputCount() == 2 ? e.input(1) : in;
  // Held operands of one batch item serve every item; the others must hold each item.
  const auto covers = [&](const Tensor& t) { return (&t == held && t.n == 1) || t.n >= in->n; };
  const bool vectors = order == 2 && A->h == 1 && A->w == 1;
  uint32_t k = 0;
  if (vectors) {
    k = A->c;
    if (B->h != k || o->w != B->w || o->n < A->n || o->c != 1 || o->h != 1) return kFailedArgs;
  } else {
    k = A->w;
    if (o->h != A->h || B->w != o->w || B->h != k || A->c < o->c || B->c < o->c || o->n < in->n ||
        !covers(*A) || !covers(*B))
      return kFailedArgs;
  }
  const uint32_t kind = load<uint32_t>(&e.head(), kMatMulActivationAt);
  cl_mem slopes = nullptr;
  if (const uint32_t r = slopesOf(e, kind, o->c, slopes); r != 0) return r;
  const uint32_t constants = e.head().constants.count, biasAt = constants > 1 ? 1 : 0;
  const bool hasBias =
      biasAt < constants && !(held != nullptr && biasAt == 0) && !(kind == kPrelu && biasAt == constants - 1);
  const Tensor* bias = hasBias ? e.constant(biasAt) : nullptr;
  if (bias != nullptr && (weightForm(bias) < 0 || countOf(*bias) < o->w)) return kFailedArgs;
  const cl_int4 a = dimsOf4(*A), bd = dimsOf4(*B);
  const cl_int16 p = {{asInt(k), asInt(o->c), a.s[0], a.s[1], a.s[2], a.s[3], A == held, bd.s[0], bd.s[1],
                       bd.s[2], bd.s[3], B == held, vectors, asInt(kind), hasBias,
                       weightForms({held, bias})}};
  // Held operands are read from their packed buffers; the slots of those a layer lacks take the input.
  const cl_mem heldMem = held ? memOf(held) : memOf(in);
  out.push_back(launchOver(
      o, {Arg::of(memOf(A == held ? in : A)), Arg::of(memOf(o)), Arg::of(memOf(B == held ? in : B)),
          Arg::of(heldMem), Arg::of(heldMem), Arg::of(slopes ? slopes : heldMem),
          Arg::of(bias ? memOf(bias) : heldMem), Arg::of(geometry(A == held ? in : A)), Arg::of(geometry(o)),
          Arg::of(geometry(B == held ? in : B)), Arg::of(p)}));
  return 0;
}

constexpr ClassSpec kMatMulSpec{matMulNames, matMulLaunches};

// ---- PriorBox (class 283): the lists of minimum sizes, maximum sizes and aspect ratios are the
// layer's constants 0 to 2, each of n entries ----

struct PriorBoxWords {
  uint32_t imageH, imageW;
  float stepH, stepW;
  float variances[4];
};
constexpr uint32_t kOffsetAt = 440, kPriorsAt = 444, kClipAt = 452;

uint32_t priorBoxNames(const Env& e, std::vector<std::string>& out) {
  if (e.inputCount() < 1 || e.inputCount() > 2) return kFailedArgs;
  out.push_back("priorbox");
  return 0;
}

uint32_t priorBoxLaunches(const Env& e, std::vector<Launch>& out) {
  const auto& L = *reinterpret_cast<const PriorBoxWords*>(reinterpret_cast<const uint8_t*>(&e.head()) + 32);
  const Tensor* feature = e.input(0);
  const Tensor* image = e.inputCount() == 2 ? e.input(1) : feature;
  const Tensor* o = e.output();
  // A list the layer leaves out is empty.
  const Tensor* lists[3] = {e.constant(0), e.constant(1), e.constant(2)};
  if (feature == nullptr || o == nullptr || lists[0] == nullptr || feature->w == 0 || feature->h == 0)
    return kFailedArgs;
  for (const Tensor* t : lists)
    if (t != nullptr && t->dataType != kFloat) return kFailedArgs;
  const auto length = [](const Tensor* t) { return t == nullptr ? 0u : t->n; };
  const uint32_t mins = length(lists[0]), maxs = length(lists[1]), aspects = length(lists[2]);
  const uint32_t priors = load<uint32_t>(&e.head(), kPriorsAt);
  // Every maximum size pairs with a minimum size, and a cell's boxes stay inside its priors.
  uint64_t ratios = 0;
  if (aspects > 0) {
    // The list lies in the parameter blob beside the net, so its values are at hand here.
    ConstantLayout g;
    const auto* v = reinterpret_cast<const float*>(constantSource(e.net(), *lists[2]));
    if (v == nullptr || !constantLayout(*lists[2], &g) || g.values() < aspects) return kFailedArgs;
    for (uint32_t a = 0; a < aspects; ++a) ratios += std::fabs(v[g.elementOf(a)] - 1.0f) < 1e-6f ? 0 : 1;
  }
  const uint64_t boxes = uint64_t{mins} * (1 + (maxs > 0 ? 1 : 0) + ratios);
  for (const Tensor* t : lists)
    if (t != nullptr && countOf(*t) < t->n) return kFailedArgs;
  if ((maxs != 0 && maxs < mins) || boxes > priors || o->c < 2 || o->w != 1 ||
      uint64_t{feature->h} * feature->w * priors * 4 > o->h)
    return kFailedArgs;
  const bool stored = L.imageH != 0 && L.imageW != 0;
  const uint32_t imageW = stored ? L.imageW : image->w, imageH = stored ? L.imageH : image->h;
  if (imageW == 0 || imageH == 0) return kFailedArgs;
  const bool steps = L.stepH != 0.0f && L.stepW != 0.0f;
  const float stepW = steps ? L.stepW : static_cast<float>(imageW) / static_cast<float>(feature->w);
  const float stepH = steps ? L.stepH : static_cast<float>(imageH) / static_cast<float>(feature->h);
  const cl_int16 q = {{asInt(mins), asInt(maxs), asInt(aspects), asInt(priors), asInt(feature->w),
                       asInt(feature->h), asInt(imageW), asInt(imageH),
                       load<uint32_t>(&e.head(), kClipAt) != 0}};
  const cl_float8 f = {{stepW, stepH, load<float>(&e.head(), kOffsetAt), L.variances[0], L.variances[1],
                        L.variances[2], L.variances[3]}};
  const auto listMem = [&](const Tensor* t) { return memOf(t != nullptr ? t : lists[0]); };
  Launch l{{Arg::of(listMem(lists[0])), Arg::of(listMem(lists[1])), Arg::of(listMem(lists[2])),
            Arg::of(memOf(o)), Arg::of(geometry(o)), Arg::of(q), Arg::of(f)},
           {feature->w, feature->h, 1, 1, 1}};
  out.push_back(std::move(l));
  return 0;
}

constexpr ClassSpec kPriorBoxSpec{priorBoxNames, priorBoxLaunches};

// ---- LSTM (class 678): the layer's constants are the input weights, the recurrent weights and the
// bias; byte 36 the hidden size. The gates of every step lie in the float buffer block of the memory
// plan that word 139 names (its record at word 55); the hidden and the cell state are float buffers
// that create makes from their records (words 83 and 111) ----

constexpr cl_uint kStepArg = 0;

struct LstmShape {
  uint32_t steps, hidden, width, sequences;
  uint64_t gateFloats() const { return uint64_t{sequences} * steps * 4 * hidden; }
};

LstmShape lstmShape(const Env& e) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr) return {};
  return {in->h, o->w, in->w, in->n * in->c};
}

uint32_t lstmNames(const Env& e, std::vector<std::string>& out) {
  if (e.inputCount() != 1) return kFailedArgs;
  out.insert(out.end(), {"lstm_step0", "lstm_step1", "lstm_step2"});
  return 0;
}

// A state buffer from its record: w values in each of c x d x n rows, the rows four-aligned.
OclData* lstmState(const Env& e, uint32_t record) {
  const Tensor r = load<Tensor>(e.words(), 4 * record);
  if (r.dataType != kFloat) return nullptr;
  const uint64_t rows = uint64_t{r.c} * std::max(r.d, 1u) * r.n;
  if (rows == 0 || rows > UINT32_MAX) return nullptr;
  return mf_ZelN_OclCreateBuffer(r.dataType, r.w, std::max(r.h, 1u), static_cast<uint32_t>(rows), 4, 1, 1);
}

uint32_t lstmPrepare(const Env& e) {
  for (uint32_t i = 0; i < 2; ++i) {
    OclData* d = lstmState(e, i == 0 ? kLstmHiddenRecord : kLstmCellRecord);
    if (d == nullptr) return kFailedData;
    setOwnedData(e, d, i);
  }
  return 0;
}

// Whether a state buffer holds a row of `hidden` floats for each of `sequences`.
bool holdsStates(const OclData* d, uint32_t hidden, uint32_t sequences) {
  return d != nullptr && d->kind() == DataKind::kBuffer && d->dataType() == kFloat &&
         d->rowSize() >= hidden &&
         uint64_t{d->rowSize()} * sequences <= uint64_t{d->sliceSize()} * d->planes();
}

uint32_t lstmLaunches(const Env& e, std::vector<Launch>& out) {
  const LstmShape shape = lstmShape(e);
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  const Tensor* w = e.constant(0);
  const Tensor* r = e.constant(1);
  const Tensor* b = e.constant(2);
  const uint64_t gates = 4 * uint64_t{shape.hidden};
  const cl_int forms = weightForms({w, r, b});
  if (in == nullptr || o == nullptr || w == nullptr || r == nullptr || b == nullptr || forms < 0 ||
      o->n != in->n || o->c != in->c || o->h != in->h || countOf(*w) < gates * shape.width ||
      countOf(*r) < gates * shape.hidden || countOf(*b) < gates)
    return kFailedArgs;
  const OclData* gateData = scratchFloats(e, shape.gateFloats());
  const OclData* hidden = ownedData(e, 0);
  const OclData* cell = ownedData(e, 1);
  if (gateData == nullptr || !holdsStates(hidden, shape.hidden, shape.sequences) ||
      !holdsStates(cell, shape.hidden, shape.sequences))
    return kFailedArgs;
  const cl_int8 q = {{asInt(shape.steps), asInt(shape.hidden), asInt(shape.width), asInt(shape.sequences),
                      forms, asInt(hidden->rowSize()), asInt(cell->rowSize())}};
  const cl_mem g = gateData->memory();
  out.push_back({{Arg::of(memOf(in)), Arg::of(g), Arg::of(memOf(w)), Arg::of(memOf(b)), Arg::of(geometry(in)),
                  Arg::of(q)},
                 {shape.hidden, 4, shape.steps, in->c, in->n}});
  out.push_back({{Arg::of(cl_int{0}), Arg::of(g), Arg::of(hidden->memory()), Arg::of(memOf(r)), Arg::of(q)},
                 {shape.hidden, 4, 1, in->c, in->n}});
  out.push_back({{Arg::of(cl_int{0}), Arg::of(g), Arg::of(hidden->memory()), Arg::of(cell->memory()),
                  Arg::of(memOf(o)), Arg::of(geometry(o)), Arg::of(q)},
                 {shape.hidden, 1, 1, in->c, in->n}});
  return 0;
}

// The input's part of every step at once, then each step's recurrence and states in turn.
uint32_t lstmForward(const Env& e) {
  const KernelObject* first = e.slot(0);
  if (first == nullptr || first->run() != kOk) return kFailedRun;
  const uint32_t steps = lstmShape(e).steps;
  for (cl_int t = 0; t < static_cast<cl_int>(steps); ++t)
    if (runWith(e, 1, kStepArg, t) != 0 || runWith(e, 2, kStepArg, t) != 0) return kFailedRun;
  return 0;
}

constexpr ClassSpec kLstmSpec{.names = lstmNames,
                              .launches = lstmLaunches,
                              .prepare = lstmPrepare,
                              .release = releaseOwnedData,
                              .forward = lstmForward};

}  // namespace

uint64_t lstmScratchFloats(const Env& e) { return lstmShape(e).gateFloats(); }

void storeLstmStateRecords(Net* net, uint32_t env, uint32_t layer) {
  const Env e{net, env, layer};
  const LstmShape shape = lstmShape(e);
  const Tensor* in = e.input();
  for (const uint32_t record : {kLstmHiddenRecord, kLstmCellRecord}) {
    Tensor r{};
    r.dataType = kFloat;
    r.layout = static_cast<uint32_t>(Layout::kVector);
    r.n = in == nullptr ? 0 : in->n, r.c = in == nullptr ? 0 : in->c;
    r.h = 1, r.w = shape.hidden, r.d = 1;
    r.extents[0] = (shape.hidden + 3) & ~3u, r.extents[1] = 1, r.extents[2] = r.n * r.c;
    store<Tensor>(e.words(), 4 * record, r);
  }
  Tensor g{};
  g.dataType = kFloat;
  g.layout = static_cast<uint32_t>(Layout::kVector);
  const uint64_t floats = shape.gateFloats();
  g.n = g.c = g.h = g.d = 1;
  g.w = floats > UINT32_MAX ? 0 : static_cast<uint32_t>(floats);
  g.extents[0] = g.w, g.extents[1] = 1, g.extents[2] = 1;
  store<Tensor>(e.words(), 4 * kLstmGateRecord, g);
}

const OpEnvDef kOclInnerProductDef = specDef<kOclInnerProductClass, kInnerProductSpec>();
const OpEnvDef kOclPriorBoxDef = specDef<kOclPriorBoxClass, kPriorBoxSpec>();
const OpEnvDef kOclLstmDef = specDef<kOclLstmClass, kLstmSpec>();
const OpEnvDef kOclMatMulDef = specDef<kOclMatMulClass, kMatMulSpec>();

}  // namespace vorta::ovra::ocl
