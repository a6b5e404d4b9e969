// The OpenCL classes that move elements without arithmetic: strided slicing and cropping, transposing,
// tiling, gathering and the channel shuffles.

#include <algorithm>

#include "ovra/opencl/class_frame.h"

namespace vorta::ovra::ocl {
namespace {

bool planar(const Tensor* in, const Tensor* o) {
  return in != nullptr && o != nullptr && in->d <= 1 && o->d <= 1;
}

// ---- StridedSlice (class 795): five begins at layer bytes 52-68 and five strides at bytes 92-108, in
// the order n, c, h, w for a 4-D input and in the memory order n, c, d, h, w for one of the 5-D layout
// 18, a negative begin counting from one past the end; Crop (class 889): the window from column byte
// 32 and row byte 36, unit strides. A Crop of a semi-planar 4:2:0 frame (layouts 16 and 17: a luma
// plane, then a plane whose first rows hold the interleaved chroma pairs) takes an even-sized window
// (bytes 40 and 44) of the luma and the chroma rows and pairs under it ----

constexpr uint32_t kPlanar5DLayout = 18, kSemiPlanarVu = 16, kSemiPlanarUv = 17;

struct Window {
  int32_t begin[5], stride[5];  ///< n, c, h, w, d
};

// The window stays inside the input: every index it names exists.
bool windowFits(const Window& s, const Tensor& in, const Tensor& o, bool clamped) {
  const uint32_t inDims[5] = {in.n, in.c, in.h, in.w, std::max(in.d, 1u)};
  const uint32_t outDims[5] = {o.n, o.c, o.h, o.w, std::max(o.d, 1u)};
  for (uint32_t a = 0; a < 5; ++a) {
    if (s.begin[a] < 0 || s.stride[a] < 1 || inDims[a] == 0 || outDims[a] == 0) return false;
    if (!clamped && uint64_t(s.begin[a]) + uint64_t{outDims[a] - 1} * uint32_t(s.stride[a]) >= inDims[a])
      return false;
  }
  return true;
}

uint32_t windowNames(const Env& e, std::vector<std::string>& out) {
  if (e.inputCount() != 1) return kFailedArgs;
  out.push_back("strided_slice");
  return 0;
}

// The chroma part of a semi-planar crop (rows, pairs' values and first column under the window), or
// false for a window of odd size or a frame without its chroma plane.
bool chromaWindow(const Env& e, const Tensor& in, const Tensor& o, cl_int4* chroma) {
  const int32_t x0 = std::max(load<int32_t>(&e.head(), 32), 0),
                y0 = std::max(load<int32_t>(&e.head(), 36), 0);
  const int32_t h = load<int32_t>(&e.head(), 40), w = load<int32_t>(&e.head(), 44);
  if (h % 2 != 0 || w % 2 != 0 || in.c != 2 || o.c != 2) return false;
  const int32_t column = x0 & ~1;
  const int32_t rows = std::min(y0 + h, int32_t(in.h)) / 2 - y0 / 2;
  const int32_t values = std::max((std::min(x0 + w, int32_t(in.w)) - column) & ~1, 0);
  *chroma = {{1, std::max(rows, 0), values, column}};
  return true;
}

template <bool Crop>
uint32_t windowLaunches(const Env& e, std::vector<Launch>& out) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr) return kFailedArgs;
  Window s{};
  cl_int4 chroma{};
  if (Crop) {
    // Rows and columns past the input repeat its last ones.
    s = {{0, 0, std::max(load<int32_t>(&e.head(), 36), 0), std::max(load<int32_t>(&e.head(), 32), 0), 0},
         {1, 1, 1, 1, 1}};
    if (o->n > in->n || o->c != in->c || in->d > 1 || o->d > 1) return kFailedArgs;
    if ((in->layout == kSemiPlanarVu || in->layout == kSemiPlanarUv) && !chromaWindow(e, *in, *o, &chroma))
      return kFailedArgs;
  } else {
    // The 5-D layout orders the five by memory, n, c, d, h, w; the kernel takes n, c, h, w, d.
    constexpr uint32_t kOrder4D[5] = {0, 1, 2, 3, 4}, kOrder5D[5] = {0, 1, 3, 4, 2};
    const bool deep = in->d > 1 || o->d > 1;
    if (deep && in->layout != kPlanar5DLayout) return kFailedArgs;
    const uint32_t* order = in->layout == kPlanar5DLayout ? kOrder5D : kOrder4D;
    // A negative begin counts from one past the end, as the shape rule reads it.
    const uint32_t extent[5] = {in->n, in->c, in->h, in->w, std::max(in->d, 1u)};
    for (uint32_t a = 0; a < 5; ++a) {
      s.begin[a] = load<int32_t>(&e.head(), 52 + 4 * order[a]);
      s.stride[a] = load<int32_t>(&e.head(), 92 + 4 * order[a]);
      if (s.begin[a] < 0) s.begin[a] += static_cast<int32_t>(extent[a]) + 1;
    }
    // A 4-D input has no fifth axis to cut.
    if (!deep) s.begin[4] = 0, s.stride[4] = 1;
  }
  if (!windowFits(s, *in, *o, Crop)) return kFailedArgs;
  const cl_int8 b = {{s.begin[0], s.begin[1], s.begin[2], s.begin[3], s.begin[4]}};
  const cl_int8 st = {{s.stride[0], s.stride[1], s.stride[2], s.stride[3], s.stride[4]}};
  const cl_int8 q = {{static_cast<cl_int>(o->c), static_cast<cl_int>(in->c), static_cast<cl_int>(in->n),
                      static_cast<cl_int>(std::max(o->d, 1u)), static_cast<cl_int>(std::max(in->d, 1u))}};
  out.push_back(planeLaunch(in, o, {Arg::of(b), Arg::of(st), Arg::of(q), Arg::of(chroma)}));
  return 0;
}

template <bool Crop>
constexpr ClassSpec kWindowSpec{windowNames, windowLaunches<Crop>};

// ---- Transpose (class 292): output axis j is the input's axis p_j of the permutation at layer bytes
// 40-56. The builder stores the mode in object word 19: 1 swaps the rows and columns of every plane
// ("transpose_axis_hw"); 0 and 2 swap the two factors of groups of b x a planes ("transpose_axis_c"),
// with (a, b) = (input d, input c) in mode 2, so that the channels and depths of a 5-D tensor trade
// places, and (layer word 19, layer word 18) in mode 0. Every other mode names "permute", which applies
// the permutation itself: whatever the mode, the layer's permutation words fix the result. A 5-D order
// (one zero among the five words) runs along the memory order n, c, d, h, w ----

constexpr uint32_t kTransposePlanes = 0, kTransposeRows = 1, kTransposeDepths = 2;

uint32_t transposeMode(const Env& e) { return e.words()[kTransposeModeWord]; }

uint32_t transposeNames(const Env& e, std::vector<std::string>& out) {
  if (e.inputCount() != 1) return kFailedArgs;
  const uint32_t mode = transposeMode(e);
  out.push_back(mode == kTransposePlanes || mode == kTransposeDepths ? "transpose_axis_c"
                : mode == kTransposeRows                             ? "transpose_axis_hw"
                                                                     : "permute");
  return 0;
}

uint32_t transposeLaunches(const Env& e, std::vector<Launch>& out) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr ||
      uint64_t{planesOf(*in)} * in->h * in->w != uint64_t{planesOf(*o)} * o->h * o->w)
    return kFailedArgs;
  const uint32_t mode = transposeMode(e);
  if (mode == kTransposeRows) {
    if (o->w != in->h || o->h != in->w) return kFailedArgs;
    out.push_back(planeLaunch(in, o));
    return 0;
  }
  if (mode == kTransposePlanes || mode == kTransposeDepths) {
    const uint32_t a = mode == kTransposeDepths ? in->d : load<uint32_t>(&e.head(), 76);
    const uint32_t b = mode == kTransposeDepths ? in->c : load<uint32_t>(&e.head(), 72);
    const uint64_t group = uint64_t{a} * b;
    if (group == 0 || planesOf(*in) % group != 0 || o->w != in->w || o->h != in->h) return kFailedArgs;
    const cl_int4 q = {{static_cast<cl_int>(a), static_cast<cl_int>(b)}};
    out.push_back(planeLaunch(in, o, {Arg::of(q)}));
    return 0;
  }
  // The permutation's rank: 4 when two of its five words are 0 (the fifth unused), 5 when one is.
  const auto* order = reinterpret_cast<const int32_t*>(reinterpret_cast<const uint8_t*>(&e.head()) + 40);
  const auto zeros = std::count(order, order + 5, 0);
  if (zeros != 1 && zeros != 2) return kFailedArgs;
  int32_t axes[5];
  if (zeros == 1) {
    std::copy_n(order, 5, axes);
  } else {
    // Axes n, c, h, w of a 4-D order sit at positions 0, 1, 3, 4 of the memory order.
    constexpr int32_t kAt[4] = {0, 1, 3, 4};
    for (uint32_t j = 0; j < 4; ++j)
      if (order[j] < 0 || order[j] > 3) return kFailedArgs;
    axes[0] = kAt[order[0]], axes[1] = kAt[order[1]], axes[2] = 2, axes[3] = kAt[order[2]],
    axes[4] = kAt[order[3]];
  }
  bool fits = false;
  out.push_back(permuteLaunch(in, o, axes, &fits));
  return fits ? 0 : kFailedArgs;
}

constexpr ClassSpec kTransposeSpec{transposeNames, transposeLaunches};

// ---- Tile (class 310): the input repeated along every axis, the depths of 5-D tensors included, to
// the output's extents. The mode word names the kernel: 0 "tile_axis_hw", 1 "tile_axis_c", others
// "tile_common"; each of them repeats along any axis ----

uint32_t tileNames(const Env& e, std::vector<std::string>& out) {
  if (e.inputCount() != 1 || e.input() == nullptr) return kFailedArgs;
  const uint32_t mode = e.words()[kTileModeWord];
  out.push_back(mode == 0 ? "tile_axis_hw" : mode == 1 ? "tile_axis_c" : "tile_common");
  return 0;
}

uint32_t tileLaunches(const Env& e, std::vector<Launch>& out) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr || planesOf(*in) == 0 || in->h == 0 || in->w == 0) return kFailedArgs;
  const cl_int8 q = {{static_cast<cl_int>(o->c), static_cast<cl_int>(in->c), static_cast<cl_int>(in->n),
                      static_cast<cl_int>(std::max(o->d, 1u)), static_cast<cl_int>(std::max(in->d, 1u))}};
  out.push_back(planeLaunch(in, o, {Arg::of(q)}));
  return 0;
}

constexpr ClassSpec kTileSpec{tileNames, tileLaunches};

// ---- Gather (class 888): input 1 holds the indices; layer byte 32 the axis (n, c, h, w), byte 40
// 1 for one index per position along the axis, else an index tensor of the output's shape. Indices
// outside the data are held at its ends ----

uint32_t gatherNames(const Env& e, std::vector<std::string>& out) {
  if (e.inputCount() != 2 || load<uint32_t>(&e.head(), 32) > 3) return kFailedArgs;
  out.push_back("gather");
  return 0;
}

uint32_t gatherLaunches(const Env& e, std::vector<Launch>& out) {
  const uint32_t axis = load<uint32_t>(&e.head(), 32);
  const bool list = load<uint32_t>(&e.head(), 40) == 1;
  const Tensor* data = e.input(0);
  const Tensor* idx = e.input(1);
  const Tensor* o = e.output();
  if (!planar(data, o) || idx == nullptr || idx->d > 1) return kFailedArgs;
  const uint32_t inDims[4] = {data->n, data->c, data->h, data->w}, outDims[4] = {o->n, o->c, o->h, o->w};
  for (uint32_t a = 0; a < 4; ++a)
    if (a != axis && inDims[a] != outDims[a]) return kFailedArgs;
  if (inDims[axis] == 0 || (list ? countOf(*idx) < outDims[axis] : !samePlanes(*idx, *o))) return kFailedArgs;
  const cl_int4 p = {
      {static_cast<cl_int>(axis), list, static_cast<cl_int>(o->c), static_cast<cl_int>(data->c)}};
  Launch l{
      {Arg::of(memOf(data)), Arg::of(memOf(idx)), Arg::of(memOf(o)), Arg::of(geometry(data)),
       Arg::of(geometry(idx)), Arg::of(geometry(o)), Arg::of(p), Arg::of(static_cast<cl_int>(inDims[axis]))},
      {}};
  extentsOf(o, l.extents);
  out.push_back(std::move(l));
  return 0;
}

constexpr ClassSpec kGatherSpec{gatherNames, gatherLaunches};

// ---- ShuffleChannel (class 288): layer byte 32 the group count G; byte 48 (word 12) splits the
// channels into that many equal segments, each shuffled on its own (0: one segment); byte 44 (word 11)
// non-zero undoes the shuffle ----

uint32_t shuffleNames(const Env& e, std::vector<std::string>& out) {
  if (e.inputCount() != 1 || load<uint32_t>(&e.head(), 32) == 0) return kFailedArgs;
  out.push_back("shuffle_channel");
  return 0;
}

uint32_t shuffleLaunches(const Env& e, std::vector<Launch>& out) {
  const uint32_t groups = load<uint32_t>(&e.head(), 32), segments = load<uint32_t>(&e.head(), 48);
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (!planar(in, o) || !samePlanes(*in, *o) || (segments != 0 && in->c % segments != 0)) return kFailedArgs;
  const uint32_t span = segments == 0 ? in->c : in->c / segments;
  if (span % groups != 0) return kFailedArgs;
  const cl_int4 p = {{static_cast<cl_int>(in->c), static_cast<cl_int>(groups), static_cast<cl_int>(span),
                      load<uint32_t>(&e.head(), 44) != 0}};
  out.push_back(planeLaunch(in, o, {Arg::of(p)}));
  return 0;
}

constexpr ClassSpec kShuffleSpec{shuffleNames, shuffleLaunches};

// ---- ShuffleChannelConcat (class 643): the sources' channels interleaved along the channel axis
// (layer byte 32 = 1). Step 0 writes inputs 0 and 1, step k input k + 1 ----

uint32_t shuffleConcatNames(const Env& e, std::vector<std::string>& out) {
  const uint32_t count = e.inputCount();
  if (load<uint32_t>(&e.head(), 32) != 1 || count < 2 || count - 1 > kShuffleConcatSlots) return kFailedArgs;
  for (uint32_t k = 0; k + 1 < count; ++k) out.push_back("shuffle_channel_concat");
  return 0;
}

uint32_t shuffleConcatLaunches(const Env& e, std::vector<Launch>& out) {
  const uint32_t count = e.inputCount();
  const Tensor* o = e.output();
  const Tensor* first = e.input(0);
  if (o == nullptr || first == nullptr || o->d > 1 || uint64_t{first->c} * count != o->c) return kFailedArgs;
  for (uint32_t i = 0; i < count; ++i) {
    const Tensor* t = e.input(i);
    if (t == nullptr || t->n != o->n || t->c != first->c || t->h != o->h || t->w != o->w || t->d > 1)
      return kFailedArgs;
  }
  for (uint32_t k = 0; k + 1 < count; ++k) {
    const uint32_t ja = k == 0 ? 0 : k + 1, jb = k + 1;
    const Tensor* a = e.input(ja);
    const Tensor* b = e.input(jb);
    const cl_int4 p = {{static_cast<cl_int>(count), static_cast<cl_int>(ja), static_cast<cl_int>(jb),
                        static_cast<cl_int>(first->c)}};
    out.push_back(
        launchOver(a, {Arg::of(memOf(a)), Arg::of(memOf(b)), Arg::of(memOf(o)), Arg::of(geometry(a)),
                       Arg::of(geometry(b)), Arg::of(geometry(o)), Arg::of(p)}));
  }
  return 0;
}

constexpr ClassSpec kShuffleConcatSpec{shuffleConcatNames, shuffleConcatLaunches};

}  // namespace

const OpEnvDef kOclShuffleChannelDef = specDef<kOclShuffleChannelClass, kShuffleSpec>();
const OpEnvDef kOclTransposeDef = specDef<kOclTransposeClass, kTransposeSpec>();
const OpEnvDef kOclTileDef = specDef<kOclTileClass, kTileSpec>();
const OpEnvDef kOclShuffleChannelConcatDef = specDef<kOclShuffleChannelConcatClass, kShuffleConcatSpec>();
const OpEnvDef kOclStridedSliceDef = specDef<kOclStridedSliceClass, kWindowSpec<false>>();
const OpEnvDef kOclGatherDef = specDef<kOclGatherClass, kGatherSpec>();
const OpEnvDef kOclCropDef = specDef<kOclCropClass, kWindowSpec<true>>();

}  // namespace vorta::ovra::ocl
