// The OpenCL classes that move elements: concatenation, slicing and reshaping.

#include <array>

#include "ovra/opencl/class_frame.h"

namespace vorta::ovra::ocl {
namespace {

// ---- Concat (class 194): the inputs, then the layer's constant where its shape counts it (a single
// input, or layer byte 84 set), joined along the batch (axis 0), the channels (1) or the rows (2).
// Step 0 writes input 0 and the second source, each later step one more source. Volumes join along
// the batch or the channels: a channel's depth slices are consecutive planes, so with every source of
// one depth D the join is that of planar maps of D times the channels. Along axis 2 a single input
// and its constant join rows, plane by plane; two or more inputs with depths join in depth, as the
// shape rule sized the output: each channel of each item holds its sources' depth slices one after
// another, which is a join of items of n × c, each of its source's depth in planes ----

// The constant joins the sources where the shape rule gave the output its extent.
const Tensor* concatConstant(const Env& e) {
  const Tensor* k = e.constant(0);
  return k != nullptr && (e.inputCount() == 1 || e.params<ConcatLayer>().constantOperand == 1) ? k : nullptr;
}

uint32_t concatSources(const Env& e) { return e.inputCount() + (concatConstant(e) != nullptr ? 1 : 0); }

// Create keeps whether the constant joins, and the sources' count, in the object.
uint32_t concatPrepare(const Env& e) {
  e.words()[kConcatConstantWord] = concatConstant(e) != nullptr ? 1 : 0;
  e.words()[kConcatSourcesWord] = e.words()[kConcatConstantWord] + e.inputCount();
  return 0;
}

uint32_t concatNames(const Env& e, std::vector<std::string>& out) {
  const int32_t axis = e.params<ConcatLayer>().axis;
  const uint32_t sources = concatSources(e);
  if (axis < 0 || axis > 2 || e.inputCount() == 0 || sources < 2 || sources - 1 > kChainSlots)
    return kFailedArgs;
  for (uint32_t k = 0; k + 1 < sources; ++k) out.push_back("concat_common");
  return 0;
}

uint32_t concatLaunches(const Env& e, std::vector<Launch>& out) {
  const int32_t axis = e.params<ConcatLayer>().axis;
  const Tensor* o = e.output();
  const Tensor* first = e.input(0);
  const Tensor* constant = e.words()[kConcatConstantWord] != 0 ? e.constant(0) : nullptr;
  const uint32_t sources = e.words()[kConcatSourcesWord];
  if (o == nullptr || first == nullptr || weightForm(constant) < 0 || sources < 2 ||
      sources != e.inputCount() + (constant != nullptr ? 1 : 0))
    return kFailedArgs;
  const uint32_t depth = depthOf(*o);
  // Two or more inputs of which the first is a volume join in depth along axis 2; the kernel then
  // joins along its channel axis items of n × c, each of its source's depth in planes.
  const bool inDepth = axis == 2 && e.inputCount() > 1 && depthOf(*first) > 1;
  const int32_t kernelAxis = inDepth ? 1 : axis;
  // Channel planes of a source: its channels times the common depth, or its depth alone.
  const auto planes = [depth, inDepth](const Tensor& t) { return inDepth ? depthOf(t) : t.c * depth; };
  const auto along = [kernelAxis, &planes](const Tensor& t) {
    return kernelAxis == 0 ? t.n : kernelAxis == 1 ? planes(t) : t.h;
  };
  // Every source has the output's extents but along the axis (a constant at least its items), and
  // together they fill the output along it.
  uint64_t filled = 0;
  for (uint32_t j = 0; j < sources; ++j) {
    const Tensor* t = j < e.inputCount() ? e.input(j) : constant;
    if (t == nullptr || (!inDepth && depthOf(*t) != depth) || t->w != o->w || (axis != 2 && t->h != o->h) ||
        (inDepth && (t->h != o->h || t->n != o->n)) || (axis != 1 && t->c != o->c) ||
        (axis != 0 && (t == constant ? t->n < o->n : t->n != o->n)))
      return kFailedArgs;
    filled += along(*t);
  }
  if (filled != along(*o)) return kFailedArgs;
  const uint32_t items = inDepth ? o->n * o->c : o->n;
  uint32_t offset = 0;
  for (uint32_t k = 0; k + 1 < sources; ++k) {
    const Tensor* src = k + 1 < e.inputCount() ? e.input(k + 1) : constant;
    const bool held = src == constant;
    // Step 0 covers input 0 and its source; the others their source alone.
    const uint32_t from = k == 0 ? 0 : offset, split = k == 0 ? along(*first) : offset;
    const uint32_t covered = split + along(*src) - from;
    uint32_t extents[5] = {o->w, o->h, 1, planes(*o), items};
    extents[kernelAxis == 0 ? 4 : kernelAxis == 1 ? 3 : 1] = covered;
    const cl_int8 p = {{kernelAxis, static_cast<cl_int>(from), static_cast<cl_int>(split),
                        static_cast<cl_int>(planes(*o)), static_cast<cl_int>(planes(*first)),
                        static_cast<cl_int>(planes(*src)), held ? weightForm(src) : -1,
                        static_cast<cl_int>(extents[3])}};
    // A constant is read packed; a tensor argument then names input 0, and the held one the output
    // where no constant is read.
    const cl_int4 heldGeometry = {{static_cast<cl_int>(src->w), static_cast<cl_int>(src->h)}};
    Launch l{{Arg::of(memOf(first)), Arg::of(memOf(held ? first : src)), Arg::of(memOf(held ? src : o)),
              Arg::of(memOf(o)), Arg::of(geometry(first)), Arg::of(held ? heldGeometry : geometry(src)),
              Arg::of(geometry(o)), Arg::of(p)},
             {extents[0], extents[1], extents[2], extents[3], extents[4]}};
    out.push_back(std::move(l));
    offset = split + along(*src);
  }
  return 0;
}

constexpr ClassSpec kConcatSpec{
    .names = concatNames, .launches = concatLaunches, .prepare = concatPrepare, .records = chainRecords};

// ---- Slice (class 290): one copy per piece, the pieces in output order along the axis of layer byte
// 32, which numbers the five axes of a 5-D input n, c, d, h, w and the four of any other n, c, h, w ----

constexpr uint32_t kSliceAxisW = 4;

// The axis in the five-axis numbering, as the shape rule reads it; above 4 for one it refuses.
uint32_t sliceAxis(const Env& e) {
  constexpr uint32_t kFourAxes[4] = {0, 1, 3, 4};
  const uint32_t axis = load<uint32_t>(&e.head(), 32);
  const Tensor* in = e.input();
  if (in != nullptr && depthOf(*in) > 1) return axis;
  return axis < 4 ? kFourAxes[axis] : 5;
}

uint32_t sliceNames(const Env& e, std::vector<std::string>& out) {
  const uint32_t axis = sliceAxis(e);
  const uint32_t pieces = e.head().outputs.count;
  if (axis > 4 || e.inputCount() != 1 || pieces == 0 || pieces > kChainSlots) return kFailedArgs;
  for (uint32_t i = 0; i < pieces; ++i) out.push_back(axis == kSliceAxisW ? "slice_axis_w" : "slice_common");
  return 0;
}

// Create keeps the axis in the object, and destroy clears it.
uint32_t slicePrepare(const Env& e) {
  e.words()[kSliceAxisWord] = sliceAxis(e);
  return 0;
}
void sliceRelease(const Env& e) { e.words()[kSliceAxisWord] = 0; }

uint32_t sliceLaunches(const Env& e, std::vector<Launch>& out) {
  const uint32_t axis = e.words()[kSliceAxisWord];
  const Tensor* in = e.input();
  if (in == nullptr || axis > 4) return kFailedArgs;
  const auto extentsOf5 = [](const Tensor& t) {
    return std::array<uint32_t, 5>{t.n, t.c, depthOf(t), t.h, t.w};
  };
  const auto inExtent = extentsOf5(*in);
  uint32_t offset = 0;
  for (uint32_t i = 0; i < e.head().outputs.count; ++i) {
    const Tensor* o = e.output(i);
    if (o == nullptr) return kFailedArgs;
    const auto extent = extentsOf5(*o);
    for (uint32_t a = 0; a < 5; ++a)
      if (a != axis && extent[a] != inExtent[a]) return kFailedArgs;
    if (uint64_t{offset} + extent[axis] > inExtent[axis]) return kFailedArgs;
    const cl_int8 p = {{static_cast<cl_int>(axis), static_cast<cl_int>(offset), static_cast<cl_int>(in->c),
                        static_cast<cl_int>(inExtent[2]), static_cast<cl_int>(o->c),
                        static_cast<cl_int>(extent[2])}};
    out.push_back(planeLaunch(in, o, {Arg::of(p)}));
    offset += extent[axis];
  }
  return 0;
}

constexpr ClassSpec kSliceSpec{.names = sliceNames,
                               .launches = sliceLaunches,
                               .prepare = slicePrepare,
                               .release = sliceRelease,
                               .records = chainRecords};

// ---- Reshape (class 285): the element order kept, channels first or last (layer byte 48 = 4) ----

constexpr uint32_t kChannelsLastOrder = 4;

uint32_t reshapeNames(const Env& e, std::vector<std::string>& out) {
  if (e.inputCount() != 1) return kFailedArgs;
  out.push_back(load<uint32_t>(&e.head(), 48) == kChannelsLastOrder ? "reshape_hwc" : "reshape_chw");
  return 0;
}

uint32_t reshapeLaunch(const Env& e, bool channelsLast, std::vector<Launch>& out) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr || countOf(*in) != countOf(*o) || in->d > 1 || o->d > 1)
    return kFailedArgs;
  const cl_int8 p = {{channelsLast, static_cast<cl_int>(o->c), static_cast<cl_int>(o->h),
                      static_cast<cl_int>(o->w), static_cast<cl_int>(in->c), static_cast<cl_int>(in->h),
                      static_cast<cl_int>(in->w)}};
  out.push_back(planeLaunch(in, o, {Arg::of(p)}));
  return 0;
}

uint32_t reshapeLaunches(const Env& e, std::vector<Launch>& out) {
  return reshapeLaunch(e, load<uint32_t>(&e.head(), 48) == kChannelsLastOrder, out);
}

constexpr ClassSpec kReshapeSpec{reshapeNames, reshapeLaunches};

// Reshape (class 279) keeps the channels first whatever the layer asks.
uint32_t plainReshapeNames(const Env& e, std::vector<std::string>& out) {
  if (e.inputCount() != 1) return kFailedArgs;
  out.push_back("reshape_chw");
  return 0;
}

uint32_t plainReshapeLaunches(const Env& e, std::vector<Launch>& out) { return reshapeLaunch(e, false, out); }

constexpr ClassSpec kPlainReshapeSpec{plainReshapeNames, plainReshapeLaunches};

// ---- Permute (class 281): layer bytes 32-44 the input axis of each output axis n, c, h, w ----

const uint32_t* permuteOrder(const Env& e) {
  return reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(&e.head()) + 32);
}

uint32_t permuteNames(const Env& e, std::vector<std::string>& out) {
  const uint32_t* order = permuteOrder(e);
  uint32_t seen = 0;
  for (uint32_t j = 0; j < 4; ++j) seen |= order[j] < 4 ? 1u << order[j] : 16u;
  if (e.inputCount() != 1 || seen != 15) return kFailedArgs;
  out.push_back("permute");
  return 0;
}

uint32_t permuteLaunches(const Env& e, std::vector<Launch>& out) {
  const uint32_t* order = permuteOrder(e);
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr || in->d > 1 || o->d > 1) return kFailedArgs;
  // Axes n, c, h, w sit at positions 0, 1, 3, 4 of the memory order, the depth between.
  constexpr int32_t kAt[4] = {0, 1, 3, 4};
  const int32_t axes[5] = {kAt[order[0]], kAt[order[1]], 2, kAt[order[2]], kAt[order[3]]};
  bool fits = false;
  out.push_back(permuteLaunch(in, o, axes, &fits));
  return fits ? 0 : kFailedArgs;
}

constexpr ClassSpec kPermuteSpec{permuteNames, permuteLaunches};

// ---- Depth2Space (class 277), Space2Depth (class 291): layer byte 36 the block size, byte 44 the
// mode (0 block offset outside the channel, 1 inside) ----

template <bool ToDeep>
uint32_t spaceDepthNames(const Env& e, std::vector<std::string>& out) {
  const uint32_t block = load<uint32_t>(&e.head(), 36), mode = load<uint32_t>(&e.head(), 44);
  if (e.inputCount() != 1 || block < 1 || mode > 1) return kFailedArgs;
  out.push_back(format("%s%s", ToDeep ? "space2depth" : "depth2space", block == 2 ? "" : "_common"));
  return 0;
}

template <bool ToDeep>
uint32_t spaceDepthLaunches(const Env& e, std::vector<Launch>& out) {
  const uint32_t block = load<uint32_t>(&e.head(), 36);
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr || in->n != o->n) return kFailedArgs;
  const Tensor& spatial = ToDeep ? *in : *o;
  const Tensor& deep = ToDeep ? *o : *in;
  if (uint64_t{deep.c} != uint64_t{spatial.c} * block * block || uint64_t{deep.h} * block != spatial.h ||
      uint64_t{deep.w} * block != spatial.w)
    return kFailedArgs;
  const cl_int4 p = {{static_cast<cl_int>(block), static_cast<cl_int>(load<uint32_t>(&e.head(), 44)),
                      static_cast<cl_int>(spatial.c), ToDeep}};
  out.push_back(planeLaunch(in, o, {Arg::of(p)}));
  return 0;
}

template <bool ToDeep>
constexpr ClassSpec kSpaceDepthSpec{spaceDepthNames<ToDeep>, spaceDepthLaunches<ToDeep>};

// ---- Batch2Space (class 698), Space2Batch (class 699): layer byte 32 the block size b. Item
// i b^2 + dy b + dx of the batched side holds the cell (dy, dx) of item i of the spatial side, so
// that b^2 consecutive items read as the b^2 c channels of a depth-space rearrangement ----

template <bool ToBatch>
uint32_t batchSpaceNames(const Env& e, std::vector<std::string>& out) {
  if (e.inputCount() != 1 || load<uint32_t>(&e.head(), 32) < 1) return kFailedArgs;
  out.push_back(ToBatch ? "space2depth" : "depth2space");
  return 0;
}

template <bool ToBatch>
uint32_t batchSpaceLaunches(const Env& e, std::vector<Launch>& out) {
  const uint32_t block = load<uint32_t>(&e.head(), 32);
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr || in->c != o->c || in->d > 1 || o->d > 1) return kFailedArgs;
  const Tensor& spatial = ToBatch ? *in : *o;
  const Tensor& batched = ToBatch ? *o : *in;
  if (uint64_t{batched.n} != uint64_t{spatial.n} * block * block ||
      uint64_t{batched.h} * block != spatial.h || uint64_t{batched.w} * block != spatial.w)
    return kFailedArgs;
  const cl_int4 p = {{static_cast<cl_int>(block), 0, static_cast<cl_int>(spatial.c), ToBatch}};
  out.push_back(planeLaunch(in, o, {Arg::of(p)}));
  return 0;
}

template <bool ToBatch>
constexpr ClassSpec kBatchSpaceSpec{batchSpaceNames<ToBatch>, batchSpaceLaunches<ToBatch>};

// ---- Constant channel expansion (class 450): the input's channels, then layer word 9 more filled with
// the f32 value of word 8; word 10, the axis, must be 1 (the channels) ----

constexpr uint32_t kChannelAxis = 1;

uint32_t constExpandNames(const Env& e, std::vector<std::string>& out) {
  if (e.inputCount() != 1 || load<uint32_t>(&e.head(), 40) != kChannelAxis) return kFailedArgs;
  out.push_back("constexpand_axis_c");
  return 0;
}

uint32_t constExpandLaunches(const Env& e, std::vector<Launch>& out) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr || in->n != o->n || in->h != o->h || in->w != o->w ||
      std::max(in->d, 1u) != std::max(o->d, 1u) || o->c < in->c)
    return kFailedArgs;
  const cl_int4 p = {
      {static_cast<cl_int>(in->c), static_cast<cl_int>(o->c), static_cast<cl_int>(std::max(o->d, 1u))}};
  out.push_back(launchOver(o, {Arg::of(memOf(in)), Arg::of(memOf(o)), Arg::of(load<float>(&e.head(), 32)),
                               Arg::of(geometry(in)), Arg::of(geometry(o)), Arg::of(p)}));
  return 0;
}

constexpr ClassSpec kConstExpandSpec{constExpandNames, constExpandLaunches};

}  // namespace

const OpEnvDef kOclConcatDef = specDef<kOclConcatClass, kConcatSpec>();
const OpEnvDef kOclSliceDef = specDef<kOclSliceClass, kSliceSpec>();
const OpEnvDef kOclReshapeDef = specDef<kOclReshapeClass, kReshapeSpec>();
const OpEnvDef kOclPlainReshapeDef = specDef<kOclPlainReshapeClass, kPlainReshapeSpec>();
const OpEnvDef kOclPermuteDef = specDef<kOclPermuteClass, kPermuteSpec>();
const OpEnvDef kOclDepth2SpaceDef = specDef<kOclDepth2SpaceClass, kSpaceDepthSpec<false>>();
const OpEnvDef kOclSpace2DepthDef = specDef<kOclSpace2DepthClass, kSpaceDepthSpec<true>>();
const OpEnvDef kOclBatch2SpaceDef = specDef<kOclBatch2SpaceClass, kBatchSpaceSpec<false>>();
const OpEnvDef kOclSpace2BatchDef = specDef<kOclSpace2BatchClass, kBatchSpaceSpec<true>>();
const OpEnvDef kOclConstExpandDef = specDef<kOclConstExpandClass, kConstExpandSpec>();

}  // namespace vorta::ovra::ocl
