// The OpenCL classes that move elements: concatenation, slicing and reshaping.

#include "ovra/opencl/class_frame.h"

namespace vorta::ovra::ocl {
namespace {

// ---- Concat (class 194): one copy per source ----

uint32_t concatNames(const Env& e, std::vector<std::string>& out) {
  const int32_t axis = e.params<ConcatLayer>().axis;
  if (axis < 0 || axis > 2 || e.inputCount() == 0 || e.inputCount() > kMaxSlots) return kFailedArgs;
  for (uint32_t i = 0; i < e.inputCount(); ++i) out.push_back("concat_common");
  return 0;
}

uint32_t concatLaunches(const Env& e, std::vector<Launch>& out) {
  const int32_t axis = e.params<ConcatLayer>().axis;
  const Tensor* o = e.output();
  uint32_t offset = 0;
  if (o == nullptr) return kFailedArgs;
  for (uint32_t i = 0; i < e.inputCount(); ++i) {
    const Tensor* in = e.input(i);
    if (in == nullptr) return kFailedArgs;
    // Every source lands inside the output: equal extents but along the axis, and room along it.
    const uint32_t along = axis == 0 ? in->n : axis == 1 ? in->c : in->h;
    const uint32_t room = axis == 0 ? o->n : axis == 1 ? o->c : o->h;
    if (in->w != o->w || (axis != 2 && in->h != o->h) || (axis != 1 && in->c != o->c) ||
        (axis != 0 && in->n != o->n) || uint64_t{offset} + along > room)
      return kFailedArgs;
    const cl_int4 p = {
        {axis, static_cast<cl_int>(offset), static_cast<cl_int>(in->c), static_cast<cl_int>(o->c)}};
    Launch l{{Arg::of(memOf(in)), Arg::of(memOf(o)), Arg::of(geometry(in)), Arg::of(geometry(o)), Arg::of(p)},
             {}};
    extentsOf(in, l.extents);
    out.push_back(std::move(l));
    offset += axis == 0 ? in->n : axis == 1 ? in->c : in->h;
  }
  return 0;
}

constexpr ClassSpec kConcatSpec{concatNames, concatLaunches};

// ---- Slice (class 290): one copy per piece, the pieces in output order along the axis ----

uint32_t sliceNames(const Env& e, std::vector<std::string>& out) {
  const uint32_t axis = load<uint32_t>(&e.head(), 32);
  const uint32_t pieces = e.head().outputs.count;
  if (axis > 3 || e.inputCount() != 1 || pieces == 0 || pieces > kMaxSlots) return kFailedArgs;
  for (uint32_t i = 0; i < pieces; ++i) out.push_back(axis == 3 ? "slice_axis_w" : "slice_common");
  return 0;
}

uint32_t sliceLaunches(const Env& e, std::vector<Launch>& out) {
  const uint32_t axis = load<uint32_t>(&e.head(), 32);
  const Tensor* in = e.input();
  if (in == nullptr) return kFailedArgs;
  const uint32_t inExtent[4] = {in->n, in->c, in->h, in->w};
  uint32_t offset = 0;
  for (uint32_t i = 0; i < e.head().outputs.count; ++i) {
    const Tensor* o = e.output(i);
    if (o == nullptr) return kFailedArgs;
    const uint32_t extent[4] = {o->n, o->c, o->h, o->w};
    for (uint32_t a = 0; a < 4; ++a)
      if (a != axis && extent[a] != inExtent[a]) return kFailedArgs;
    if (uint64_t{offset} + extent[axis] > inExtent[axis]) return kFailedArgs;
    const cl_int4 p = {{static_cast<cl_int>(axis), static_cast<cl_int>(offset), static_cast<cl_int>(in->c),
                        static_cast<cl_int>(o->c)}};
    Launch l{{Arg::of(memOf(in)), Arg::of(memOf(o)), Arg::of(geometry(in)), Arg::of(geometry(o)), Arg::of(p)},
             {}};
    extentsOf(o, l.extents);
    out.push_back(std::move(l));
    offset += extent[axis];
  }
  return 0;
}

constexpr ClassSpec kSliceSpec{sliceNames, sliceLaunches};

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
  Launch l{{Arg::of(memOf(in)), Arg::of(memOf(o)), Arg::of(geometry(in)), Arg::of(geometry(o)), Arg::of(p)},
           {}};
  extentsOf(o, l.extents);
  out.push_back(std::move(l));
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
  Launch l{{Arg::of(memOf(in)), Arg::of(memOf(o)), Arg::of(load<float>(&e.head(), 32)), Arg::of(geometry(in)),
            Arg::of(geometry(o)), Arg::of(p)},
           {}};
  extentsOf(o, l.extents);
  out.push_back(std::move(l));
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
