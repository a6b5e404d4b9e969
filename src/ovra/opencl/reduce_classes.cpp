// The OpenCL classes that reduce a dimension: Reduction over the channels or the plane, and the
// position of the first largest or smallest value (ArgMax, ArgMin).

#include "ovra/opencl/class_frame.h"

namespace vorta::ovra::ocl {
namespace {

// ---- Reduction (class 316): byte 32 the method, bytes 36-52 one flag per axis in memory order: n, c,
// h, w (and a clear fifth flag) for an input without depth, n, c, d, h, w for one with depth ----

enum class Reduce : uint32_t { kMean = 0, kSum = 1, kMax = 5, kMin = 6 };

struct ReductionWords {
  Reduce method;
  uint32_t axis[5];
};

const ReductionWords& reductionOf(const Env& e) {
  return *reinterpret_cast<const ReductionWords*>(reinterpret_cast<const uint8_t*>(&e.head()) + 32);
}

// 1 across the channels, 0 across each plane, 2 for the axes no kernel serves.
uint32_t reductionMode(const ReductionWords& L, const Tensor& in) {
  const uint32_t* f = L.axis;
  if (f[0] == 0 && f[1] == 1 && f[2] == 0 && f[3] == 0 && f[4] == 0) return 1;
  // The rows and the columns: flags 2 and 3 without depth, 3 and 4 with it.
  const uint32_t plane[3] = {in.d > 1 ? 0u : 1u, 1, in.d > 1 ? 1u : 0u};
  return f[0] == 0 && f[1] == 0 && std::equal(plane, plane + 3, f + 2) ? 0 : 2;
}

// The object's mode word names the kernel; the builder writes it from the layer's axis flags.
uint32_t storedMode(const Env& e) { return e.words()[kReductionModeWord]; }

uint32_t reductionNames(const Env& e, std::vector<std::string>& out) {
  const ReductionWords& L = reductionOf(e);
  if (e.inputCount() != 1 || e.input() == nullptr) return kFailedArgs;
  const uint32_t mode = storedMode(e);
  if (mode > 1) return kFailedArgs;
  switch (L.method) {
    case Reduce::kMean:
    case Reduce::kSum: out.push_back(mode ? "reduce_mean_axis_c" : "global_pooling_ave"); return 0;
    case Reduce::kMax: out.push_back(mode ? "reduce_max_axis_c" : "global_pooling_max"); return 0;
    case Reduce::kMin:
      if (mode == 0) return kFailedArgs;
      out.push_back("reduce_min_axis_c");
      return 0;
  }
  return kFailedArgs;
}

uint32_t reductionLaunches(const Env& e, std::vector<Launch>& out) {
  const ReductionWords& L = reductionOf(e);
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr || in->n != o->n || in->c == 0 || depthOf(*o) != depthOf(*in))
    return kFailedArgs;
  // The whole of every plane, each depth slice apart: a sum is an average left undivided.
  if (storedMode(e) == 0) {
    if (o->c != in->c) return kFailedArgs;
    // Word 20 keeps the mean's scale over the whole volume; the kernel divides each slice by its own
    // plane.
    if (L.method == Reduce::kMean)
      store<float>(e.words(), 4 * kReductionScaleWord,
                   1.0f / static_cast<float>(uint64_t{in->h} * in->w * depthOf(*in)));
    if (L.method == Reduce::kSum) store<float>(e.words(), 4 * kReductionScaleWord, 1.0f);
    return globalPoolLaunch(in, o, L.method != Reduce::kMax, L.method == Reduce::kSum, 1, out);
  }
  if (o->c != 1 || o->h != in->h || o->w != in->w) return kFailedArgs;
  const cl_int4 p = {{L.method == Reduce::kMax   ? 5
                      : L.method == Reduce::kMin ? 6
                                                 : 0,
                      static_cast<cl_int>(in->c), static_cast<cl_int>(depthOf(*in))}};
  // The maximum and minimum leave word 20 as it stands: their kernel does not scale.
  if (L.method == Reduce::kMean || L.method == Reduce::kSum)
    store<float>(e.words(), 4 * kReductionScaleWord,
                 L.method == Reduce::kMean ? 1.0f / static_cast<float>(in->c) : 1.0f);
  out.push_back(
      planeLaunch(in, o, {Arg::of(p), Arg::of(load<uint32_t>(e.words(), 4 * kReductionScaleWord))}));
  return 0;
}

void reductionRelease(const Env& e) { store<float>(e.words(), 4 * kReductionScaleWord, 1.0f); }

constexpr ClassSpec kReductionSpec{reductionNames, reductionLaunches, nullptr, reductionRelease};

// ---- ArgMax (class 835), ArgMin (class 873): byte 32 the axis code, 1 channels or 7 d, h and w ----

constexpr uint32_t kChannelAxis = 1, kPlaneAxis = 7;

template <bool Largest>
uint32_t argNames(const Env& e, std::vector<std::string>& out) {
  const uint32_t axis = load<uint32_t>(&e.head(), 32);
  if (e.inputCount() != 1 || (axis != kChannelAxis && axis != kPlaneAxis)) return kFailedArgs;
  out.push_back(format("%s_axis_%s", Largest ? "argmax" : "argmin", axis == kChannelAxis ? "c" : "dhw"));
  return 0;
}

template <bool Largest>
uint32_t argLaunches(const Env& e, std::vector<Launch>& out) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr || in->n != o->n || in->c == 0 || in->w == 0 || in->h == 0)
    return kFailedArgs;
  const uint32_t depth = depthOf(*in);
  const cl_int4 p = {{Largest, static_cast<cl_int>(in->c), static_cast<cl_int>(depth)}};
  Launch l{{Arg::of(memOf(in)), Arg::of(memOf(o)), Arg::of(geometry(in)), Arg::of(geometry(o)), Arg::of(p)},
           {}};
  // One plane of channel indices per depth slice, over the output's extents.
  if (load<uint32_t>(&e.head(), 32) == kChannelAxis) {
    if (o->c != 1 || o->h != in->h || o->w != in->w || depthOf(*o) != depth) return kFailedArgs;
    extentsOf(o, l.extents);
    out.push_back(std::move(l));
    return 0;
  }
  // Per channel the row (d, h, w) of the extreme's position: one work-group per channel and batch
  // item, its width from the volume's rows.
  if (o->c != in->c || o->h != 1 || o->w != 3 || o->d > 1) return kFailedArgs;
  l.groupWidth = groupWidthFor(uint64_t{depth} * in->h, kReductionGroupCap);
  l.extents[0] = 1, l.extents[1] = o->c, l.extents[2] = o->n, l.extents[3] = 1, l.extents[4] = 1;
  out.push_back(std::move(l));
  return 0;
}

template <bool Largest>
constexpr ClassSpec kArgSpec{argNames<Largest>, argLaunches<Largest>};

// ---- Top-k (class 887): byte 32 the axis (0 n, 1 c, 2 h, 3 w, 4 d), byte 36 k; outputs 0 the values,
// 1 their indices along the axis. One kernel run per pass; the passes' picks lie in the float buffer
// that create makes from the object's record at word 19 (its type and extents the builder's) ----

constexpr uint32_t kTopKAxisAt = 32, kTopKCountAt = 36;
constexpr cl_uint kPassArg = 7;
/// The widest work-group of a top-k search.
constexpr uint32_t kTopKGroupCap = 256;

uint32_t topKNames(const Env& e, std::vector<std::string>& out) {
  if (e.inputCount() != 1 || e.output(1) == nullptr || load<uint32_t>(&e.head(), kTopKAxisAt) > 4)
    return kFailedArgs;
  out.push_back("topk");
  return 0;
}

// The picks of every position and pass: two floats each.
uint64_t topKPicks(const Tensor& values) { return uint64_t{planesOf(values)} * values.h * values.w * 2; }

uint32_t topKLaunches(const Env& e, std::vector<Launch>& out) {
  const uint32_t axis = load<uint32_t>(&e.head(), kTopKAxisAt), k = load<uint32_t>(&e.head(), kTopKCountAt);
  const Tensor* in = e.input();
  const Tensor* values = e.output(0);
  const Tensor* indices = e.output(1);
  if (in == nullptr || values == nullptr || indices == nullptr || !samePlanes(*values, *indices) ||
      std::max(values->d, 1u) != std::max(indices->d, 1u))
    return kFailedArgs;
  // The picks buffer holds two floats for every output position and pass.
  const OclData* picks = ownedData(e);
  if (picks == nullptr || picks->kind() != DataKind::kBuffer || picks->dataType() != kFloat ||
      picks->rowSize() < topKPicks(*values))
    return kFailedArgs;
  // The outputs are the input with k along the axis, and k is at most the axis's extent.
  // A depth of 0 counts as 1.
  const auto dim = [](const Tensor& t, uint32_t i) { return i == 4 ? std::max(t.d, 1u) : dimsOf(t)[i]; };
  const uint32_t extent = dim(*in, axis);
  for (uint32_t i = 0; i < 5; ++i)
    if (dim(*values, i) != (i == axis ? k : dim(*in, i))) return kFailedArgs;
  if (k == 0 || k > extent) return kFailedArgs;
  const uint32_t inner = axis == 0 ? in->c * dim(*in, 4) : axis == 1 ? dim(*in, 4) : 1;
  const cl_int8 q = {{static_cast<cl_int>(axis), static_cast<cl_int>(extent), static_cast<cl_int>(k),
                      static_cast<cl_int>(inner)}};
  Launch l{{Arg::of(memOf(in)), Arg::of(memOf(values)), Arg::of(memOf(indices)), Arg::of(picks->memory()),
            Arg::of(geometry(in)), Arg::of(geometry(values)), Arg::of(q), Arg::of(cl_int{0})},
           {}};
  // One work-group per four positions along the rows (per row for the axis w), over the rows of
  // every plane not on the axis; its width the largest power of two not above the axis's extent.
  const uint32_t rowW = axis == 3 ? 1 : values->w, rows = axis == 2 ? 1 : values->h;
  const uint32_t planes = axis == 2 || axis == 3 ? planesOf(*values) : planesOf(*values) / k;
  l.groupWidth = 1;
  while (l.groupWidth < kTopKGroupCap && l.groupWidth * 2 <= extent) l.groupWidth *= 2;
  l.extents[0] = l.groupWidth, l.extents[1] = (rowW + 3) / 4, l.extents[2] = 1, l.extents[3] = rows;
  l.extents[4] = planes;
  out.push_back(std::move(l));
  return 0;
}

uint32_t topKForward(const Env& e) {
  const uint32_t k = load<uint32_t>(&e.head(), kTopKCountAt);
  for (cl_int pass = 0; pass < static_cast<cl_int>(k); ++pass)
    if (runWith(e, 0, kPassArg, pass) != 0) return kFailedRun;
  return 0;
}

// The picks buffer, made from the record's type and extents (row pitch, rows, planes); 1 when none can
// be made.
uint32_t topKPrepare(const Env& e) {
  const uint32_t* r = e.words() + kTopKScratchRecord;
  OclData* d = mf_ZelN_OclCreateBuffer(r[4], r[6], r[7], r[8], 1, 1, 1);
  if (d == nullptr) return kFailedData;
  setOwnedData(e, d);
  return 0;
}

// A k of 0 picks nothing: no argument is set and no pass runs.
bool topKIdle(const Env& e) { return load<uint32_t>(&e.head(), kTopKCountAt) == 0; }

constexpr ClassSpec kTopKSpec{.names = topKNames,
                              .launches = topKLaunches,
                              .prepare = topKPrepare,
                              .release = releaseOwnedData,
                              .forward = topKForward,
                              .idle = topKIdle};

}  // namespace

void storeTopKScratchRecord(Net* net, uint32_t env, uint32_t layer) {
  const Env e{net, env, layer};
  const Tensor* values = e.output(0);
  Tensor r{};
  r.dataType = kFloat;
  r.layout = static_cast<uint32_t>(Layout::kVector);
  const uint64_t floats = values == nullptr ? 0 : topKPicks(*values);
  r.w = floats > UINT32_MAX ? 0 : static_cast<uint32_t>(floats);
  r.n = r.c = r.h = r.d = 1;
  r.extents[0] = r.w, r.extents[1] = 1, r.extents[2] = 1;
  store<Tensor>(e.words(), 4 * kTopKScratchRecord, r);
}

void storeReductionMode(Net* net, uint32_t env, uint32_t layer) {
  const Env e{net, env, layer};
  if (e.input() != nullptr) e.words()[kReductionModeWord] = reductionMode(reductionOf(e), *e.input());
}

const OpEnvDef kOclReductionDef = specDef<kOclReductionClass, kReductionSpec>();
const OpEnvDef kOclArgMaxDef = specDef<kOclArgMaxClass, kArgSpec<true>>();
const OpEnvDef kOclArgMinDef = specDef<kOclArgMinClass, kArgSpec<false>>();
const OpEnvDef kOclTopKDef = specDef<kOclTopKClass, kTopKSpec>();

}  // namespace vorta::ovra::ocl
