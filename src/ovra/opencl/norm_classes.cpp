// The OpenCL classes that normalise with statistics they compute first: instance and group
// normalisation, layer normalisation along the rows, the variant that scales and shifts by two more
// inputs, the channel-maximum mask and the division by the norm across the channels.

#include <array>
#include <initializer_list>

#include "ovra/opencl/class_frame.h"

namespace vorta::ovra::ocl {
namespace {

// ---- Instance norm (class 280), group norm (311), by groups or along rows (908), with two more
// inputs (840). Step 0 writes the mean and 1 / sqrt(var + eps) of each group into the class's two
// float buffers S0 and S1 (made at create from their records, ocl_classes.h); step 1 normalises
// each element with its group's values, then applies gamma and beta of its channel (of its column
// along rows) and the fused activation. A group is a run of consecutive planes (n, c, d order) of a
// batch item, its channels' whole volumes for instance norm ----

struct NormForm {
  bool rows;        ///< statistics of each row, else of groups of consecutive channels
  uint32_t groups;  ///< groups per batch item (channels for instance norm) among its channels x depth planes
  float epsilon;
  bool affine;          ///< constants 0 and 1 hold gamma and beta (beta constant 0 when alone)
  uint32_t activation;  ///< 0 none, 1 ReLU, 2 ReLU6, 3 PReLU with the last constant's slopes
};

constexpr uint32_t kAffineMode = 4, kPreluActivation = 3;

enum class Norm { kInstance, kGroup, kByGroups, kScaleShift };

// The layer's form; false for words the class does not serve.
template <Norm N>
bool normForm(const Env& e, NormForm& f) {
  const Tensor* in = e.input();
  if (in == nullptr || in->c == 0) return false;
  const auto word = [&](uint32_t byte) { return load<uint32_t>(&e.head(), byte); };
  switch (N) {
    case Norm::kInstance:
      f = {false, in->c, load<float>(&e.head(), 32), word(36) == kAffineMode, word(40)};
      break;
    case Norm::kGroup:
      f = {false, word(36), load<float>(&e.head(), 32), word(40) == kAffineMode, word(44)};
      break;
    case Norm::kByGroups:
      f = {word(36) == 0, std::max(e.words()[kNormGroupsWord], 1u), load<float>(&e.head(), 32),
           word(44) == kAffineMode, 0};
      break;
    case Norm::kScaleShift:
      // Word 8 must be clear; the epsilon follows it.
      if (word(32) != 0) return false;
      f = {false, in->c, load<float>(&e.head(), 36), word(40) == kAffineMode, 0};
      break;
  }
  return e.inputCount() == (N == Norm::kScaleShift ? 3u : 1u) && f.activation <= kPreluActivation &&
         (f.rows || (f.groups != 0 && in->c * depthOf(*in) % f.groups == 0)) &&
         (!f.affine || e.constant(0) != nullptr) &&
         (f.activation != kPreluActivation || e.head().constants.count != 0);
}

// Groups of the whole input: one per row along rows.
uint32_t groupCount(const NormForm& f, const Tensor& in) {
  return f.rows ? planesOf(in) * in.h : in.n * f.groups;
}

template <Norm N>
uint32_t normNames(const Env& e, std::vector<std::string>& out) {
  NormForm f;
  if (!normForm<N>(e, f)) return kFailedArgs;
  const char* steps = f.rows ? "layer_norm_w_step%d" : "instance_norm_step%d";
  out.push_back(format(steps, 0));
  out.push_back(N == Norm::kScaleShift ? "mad_in" : format(steps, 1));
  return 0;
}

OclData* statistics(const Env& e, uint32_t i) { return ownedData(e, i); }

// S0 and S1 as their records give them: float buffers of row pitch x rows x third extent values, or
// for the norm of two more inputs of the record's w x h x c (reshape checks that they hold the
// groups). Records of another type have no kernel (2).
template <Norm N>
uint32_t normPrepare(const Env& e) {
  NormForm f;
  if (!normForm<N>(e, f)) return kFailedArgs;
  for (uint32_t i = 0; i < 2; ++i) {
    const Tensor r = load<Tensor>(e.words(), 4 * statisticsRecord(e.layout().id, i));
    if (r.dataType != kFloat) return kFailedArgs;
    const std::array<uint32_t, 3> size = N == Norm::kScaleShift
                                             ? std::array{r.w, r.h, r.c}
                                             : std::array{r.extents[0], r.extents[1], r.extents[2]};
    const uint64_t count = uint64_t{size[0]} * size[1] * size[2];
    if (count == 0 || count > UINT32_MAX / 4) return kFailedData;
    OclData* d = OclData::create(DataKind::kBuffer, kFloat, size[0], size[1], size[2], 1);
    setOwnedData(e, d, i);
    if (d == nullptr) return kFailedData;
  }
  return 0;
}

template <Norm N>
uint32_t normLaunches(const Env& e, std::vector<Launch>& out) {
  NormForm f;
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (!normForm<N>(e, f) || o == nullptr || !samePlanes(*in, *o) || depthOf(*in) != depthOf(*o))
    return kFailedArgs;
  const OclData* mean = statistics(e, 0);
  const OclData* inverse = statistics(e, 1);
  const uint32_t count = groupCount(f, *in);
  if (mean == nullptr || inverse == nullptr || mean->byteSize() < 4 * uint64_t{count} ||
      inverse->byteSize() < 4 * uint64_t{count})
    return kFailedArgs;
  // Gamma and beta: one per channel, or one per column along rows; PReLU slopes: one per channel or
  // one for all.
  const uint32_t constants = e.head().constants.count;
  const Tensor* gamma = f.affine ? e.constant(0) : nullptr;
  const Tensor* beta = f.affine ? e.constant(constants > 1 ? 1 : 0) : nullptr;
  const Tensor* slopes = f.activation == kPreluActivation ? e.constant(constants - 1) : nullptr;
  const uint32_t perAffine = f.rows ? in->w : in->c;
  if (f.affine && (countOf(*gamma) < perAffine || countOf(*beta) < perAffine)) return kFailedArgs;
  if (slopes != nullptr && countOf(*slopes) != 1 && countOf(*slopes) < in->c) return kFailedArgs;
  // Float constants, or halves (half constants, and integer ones converted for half activations).
  const cl_int forms = weightForms({gamma, beta, slopes});
  if (forms < 0) return kFailedArgs;
  const uint32_t depth = depthOf(*in), cpg = f.rows ? 1 : in->c * depth / f.groups;
  const cl_int4 p = {
      {static_cast<cl_int>(cpg), f.rows, static_cast<cl_int>(in->c), static_cast<cl_int>(f.activation)}};
  const cl_int4 q = {{f.affine, slopes == nullptr ? 0 : static_cast<cl_int>(countOf(*slopes)), forms,
                      static_cast<cl_int>(depth)}};
  // Along rows one item takes each row of every plane; otherwise a work-group takes each group, its
  // width from the group's rows of four.
  Launch step0{{Arg::of(memOf(in)), Arg::of(mean->memory()), Arg::of(inverse->memory()),
                Arg::of(geometry(in)), Arg::of(p), Arg::of(f.epsilon)},
               {f.rows ? in->h : 1, f.rows ? planesOf(*in) : count, 1, 1, 1}};
  if (!f.rows)
    step0.groupWidth = groupWidthFor(uint64_t{(in->w + 3) & ~3u} * in->h * cpg, kReductionGroupCap);
  out.push_back(std::move(step0));
  const cl_mem none = nullptr;
  const Arg gammaArg = Arg::of(gamma != nullptr ? memOf(gamma) : none);
  const Arg betaArg = Arg::of(beta != nullptr ? memOf(beta) : none);
  Launch step1{{Arg::of(memOf(in))}, {}};
  if (N == Norm::kScaleShift) {
    const Tensor* scale = e.input(1);
    const Tensor* shift = e.input(2);
    if (scale == nullptr || shift == nullptr || !samePlanes(*scale, *o) || !samePlanes(*shift, *o) ||
        depthOf(*scale) != depth || depthOf(*shift) != depth)
      return kFailedArgs;
    step1.args.insert(
        step1.args.end(),
        {Arg::of(memOf(scale)), Arg::of(memOf(shift)), Arg::of(memOf(o)), Arg::of(mean->memory()),
         Arg::of(inverse->memory()), gammaArg, betaArg, Arg::of(geometry(in)), Arg::of(geometry(scale)),
         Arg::of(geometry(shift)), Arg::of(geometry(o)), Arg::of(p), Arg::of(q)});
  } else {
    step1.args.insert(step1.args.end(),
                      {Arg::of(memOf(o)), Arg::of(mean->memory()), Arg::of(inverse->memory()), gammaArg,
                       betaArg, Arg::of(slopes != nullptr ? memOf(slopes) : none), Arg::of(geometry(in)),
                       Arg::of(geometry(o)), Arg::of(p), Arg::of(q)});
  }
  extentsOf(o, step1.extents);
  out.push_back(std::move(step1));
  return 0;
}

template <Norm N>
constexpr ClassSpec kNormSpec{normNames<N>, normLaunches<N>, normPrepare<N>, releaseOwnedData};

// With dynamic parameters, instance norm (280, 840) keeps its statistics in the caller's buffer: the
// dynamic block's u32 at byte 72 is the byte offset, in the block, of the u64 address of the caller's
// data object, and two object words (statisticsOffsetWord) are the byte offsets of the means and of
// the inverse deviations in it. While bit 0 of the block's u32 at byte 56 is clear the statistics are the
// caller's and only step 1 runs.
constexpr uint32_t kHandleOffsetAt = 72, kDynamicFlagsAt = 56, kNoDynamicBlock = 101;

bool dynamicNet(const Net* net) {
  return (header(net)->flags & kDynamicParams) != 0 && header(net)->dynLevel != 0;
}
const uint8_t* dynamicBlock(const Net* net) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(header(net)->dynBlock));
}

template <Norm N>
uint32_t normPreForward(Net* net, uint32_t env, uint32_t layer) {
  const Env e{net, env, layer};
  if (!dynamicNet(net)) return 0;
  const uint8_t* block = dynamicBlock(net);
  if (block == nullptr) return kNoDynamicBlock;
  const auto* parent = reinterpret_cast<const OclData*>(
      static_cast<uintptr_t>(load<uint64_t>(block, load<uint32_t>(block, kHandleOffsetAt))));
  NormForm f;
  if (parent == nullptr || !normForm<N>(e, f)) return kFailedArgs;
  const uint32_t bytes = 4 * groupCount(f, *e.input());
  releaseOwnedData(e);
  for (uint32_t i = 0; i < 2; ++i) {
    OclData* d = OclData::createOver(parent, e.words()[statisticsOffsetWord(e.layout().id, i)], bytes);
    setOwnedData(e, d, i);
    if (d == nullptr) return kFailedData;
  }
  // The kernels take the new objects at the next reshape.
  header(net)->flags |= kReshapeNeeded;
  return 0;
}

uint32_t normForward(Net* net, uint32_t env, uint32_t layer) {
  const Env e{net, env, layer};
  const uint8_t* block = dynamicNet(net) ? dynamicBlock(net) : nullptr;
  const bool callerStatistics = block != nullptr && (load<uint32_t>(block, kDynamicFlagsAt) & 1u) == 0;
  for (uint32_t s = callerStatistics ? 1 : 0; s < 2; ++s)
    if (const KernelObject* k = e.slot(s); k == nullptr || k->run() != kOk) return kFailedRun;
  return assembleWrittenRows(e);
}

template <uint32_t Id, Norm N>
constexpr OpEnvDef instanceNormDef() {
  OpEnvDef d = specDef<Id, kNormSpec<N>>();
  d.forward = normForward;
  d.preForward = normPreForward<N>;
  return d;
}

// ---- Channel max normalisation (class 413): at every position the channels whose value comes within
// a margin (f32 layer word 10, 0 by default: equal values only) of the largest across the channels
// get the on value (f32 layer word 9; 0, the default, stands for 1), the others 0. Step 0 writes each
// element's value less its position's largest, plus the margin, into the scratch, a workspace block
// of the input's geometry (its slot word 65, its record 37-64, where reshape keeps the block's
// address, and whose row pitch, rows and planes, words 43, 44 and 49, the kernels take); step 1
// marks the scratch's elements that are not negative ----

uint32_t maxNormNames(const Env& e, std::vector<std::string>& out) {
  if (e.inputCount() != 1 || e.input() == nullptr) return kFailedArgs;
  for (int step = 0; step < 2; ++step) out.push_back(format("max_select_norm_step%d", step));
  return 0;
}

uint32_t maxNormLaunches(const Env& e, std::vector<Launch>& out) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  const ClassLayout& l = e.layout();
  const OclData* scratch =
      ZelN_OclWorkspaceBlockData(e.net(), static_cast<int32_t>(e.words()[l.scratchSlot[0]]));
  store<uint64_t>(e.words(), 4 * (l.scratchRecord[0] + kRecordDataWord), reinterpret_cast<uint64_t>(scratch));
  // The record's pitches and planes must hold the input, and lie within the block.
  const Tensor record = load<Tensor>(e.words(), 4 * l.scratchRecord[0]);
  const uint32_t pitch = record.extents[0], rows = record.extents[1];
  if (in == nullptr || o == nullptr || !samePlanes(*in, *o) || depthOf(*in) != depthOf(*o) ||
      scratch == nullptr || pitch < in->w || rows < in->h || record.c < planesOf(*in) ||
      scratch->planes() < record.c || scratch->rowSize() < pitch ||
      scratch->sliceSize() < uint64_t{pitch} * rows)
    return kFailedArgs;
  const cl_int4 scratchGeometry = {{static_cast<cl_int>(in->w), static_cast<cl_int>(in->h),
                                    static_cast<cl_int>(pitch), static_cast<cl_int>(pitch * rows)}};
  const cl_int4 p = {{static_cast<cl_int>(in->c), static_cast<cl_int>(depthOf(*in))}};
  const uint32_t on = load<uint32_t>(&e.head(), 36), margin = load<uint32_t>(&e.head(), 40);
  Launch step0{{Arg::of(memOf(in)), Arg::of(scratch->memory()), Arg::of(margin), Arg::of(on),
                Arg::of(geometry(in)), Arg::of(scratchGeometry), Arg::of(p)},
               {}};
  extentsOf(in, step0.extents);
  out.push_back(std::move(step0));
  Launch step1{{Arg::of(scratch->memory()), Arg::of(memOf(o)), Arg::of(on), Arg::of(scratchGeometry),
                Arg::of(geometry(o)), Arg::of(p)},
               {}};
  extentsOf(o, step1.extents);
  out.push_back(std::move(step1));
  return 0;
}

constexpr ClassSpec kMaxNormSpec{maxNormNames, maxNormLaunches};

// ---- Max select (class 617): the channel max mask of class 413 at its defaults (no margin, on value 1)
// in one kernel and without scratch ----

uint32_t maxSelectNames(const Env& e, std::vector<std::string>& out) {
  if (e.inputCount() != 1) return kFailedArgs;
  out.push_back("max_select");
  return 0;
}

// The launch of a kernel across the channels of every position of an input whose planes and depth the
// output shares: its channels and depth, then `more`.
uint32_t acrossChannelsLaunch(const Env& e, std::initializer_list<Arg> more, std::vector<Launch>& out) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr || !samePlanes(*in, *o) || depthOf(*in) != depthOf(*o))
    return kFailedArgs;
  const cl_int4 p = {{static_cast<cl_int>(in->c), static_cast<cl_int>(depthOf(*in))}};
  Launch l = planeLaunch(in, o, {Arg::of(p)});
  l.args.insert(l.args.end(), more);
  out.push_back(std::move(l));
  return 0;
}

uint32_t maxSelectLaunches(const Env& e, std::vector<Launch>& out) {
  return acrossChannelsLaunch(e, {}, out);
}

constexpr ClassSpec kMaxSelectSpec{maxSelectNames, maxSelectLaunches};

// ---- NormalizeNN (class 832): each element divided by the norm of its position across the channels;
// layer byte 32 the order (a float), byte 36 the axis (1, the channels), byte 40 epsilon ----

constexpr uint32_t kChannelAxis = 1;

uint32_t normalizeNames(const Env& e, std::vector<std::string>& out) {
  if (e.inputCount() != 1 || !(load<float>(&e.head(), 32) > 0.0f) ||
      load<uint32_t>(&e.head(), 36) != kChannelAxis)
    return kFailedArgs;
  out.push_back("normalizenn_axis_c");
  return 0;
}

uint32_t normalizeLaunches(const Env& e, std::vector<Launch>& out) {
  const cl_float2 q = {{load<float>(&e.head(), 32), load<float>(&e.head(), 40)}};
  return acrossChannelsLaunch(e, {Arg::of(q)}, out);
}

constexpr ClassSpec kNormalizeSpec{normalizeNames, normalizeLaunches};

// The groups of a normalisation's statistics at the stored shapes: 0 for words it does not serve.
template <Norm N>
uint32_t storedGroups(const Env& e) {
  NormForm f;
  return normForm<N>(e, f) ? groupCount(f, *e.input()) : 0;
}

}  // namespace

void storeStatistics(Net* net, uint32_t env, uint32_t layer) {
  const Env e{net, env, layer};
  const uint32_t id = e.layout().id;
  if (id == kOclGroupLayerNormClass) e.words()[kNormGroupsWord] = load<uint32_t>(&e.head(), 40);
  uint32_t groups = 0;
  switch (id) {
    case kOclInstanceNormClass: groups = storedGroups<Norm::kInstance>(e); break;
    case kOclGroupNormClass: groups = storedGroups<Norm::kGroup>(e); break;
    case kOclGroupLayerNormClass: groups = storedGroups<Norm::kByGroups>(e); break;
    case kOclInstanceNormMadClass: groups = storedGroups<Norm::kScaleShift>(e); break;
    default: return;
  }
  for (uint32_t i = 0; i < 2; ++i) {
    Tensor r{};
    r.dataType = kFloat, r.layout = static_cast<uint32_t>(Layout::kVector);
    r.extents[0] = groups, r.extents[1] = 1, r.extents[2] = 1;
    r.n = 1, r.c = 1, r.h = 1, r.w = groups, r.d = 1;
    store<Tensor>(e.words(), 4 * statisticsRecord(id, i), r);
  }
  if (const uint32_t word = statisticsOffsetWord(id, 0); word != 0) {
    e.words()[word] = 0;
    e.words()[word + 1] = (4 * groups + 127) & ~127u;
  }
}

const OpEnvDef kOclInstanceNormDef = instanceNormDef<kOclInstanceNormClass, Norm::kInstance>();
const OpEnvDef kOclGroupNormDef = specDef<kOclGroupNormClass, kNormSpec<Norm::kGroup>>();
const OpEnvDef kOclChannelMaxNormDef = specDef<kOclChannelMaxNormClass, kMaxNormSpec>();
const OpEnvDef kOclNormalizeNNDef = specDef<kOclNormalizeNNClass, kNormalizeSpec>();
const OpEnvDef kOclInstanceNormMadDef = instanceNormDef<kOclInstanceNormMadClass, Norm::kScaleShift>();
const OpEnvDef kOclGroupLayerNormDef = specDef<kOclGroupLayerNormClass, kNormSpec<Norm::kByGroups>>();
const OpEnvDef kOclMaxSelectDef = specDef<kOclMaxSelectClass, kMaxSelectSpec>();

}  // namespace vorta::ovra::ocl
