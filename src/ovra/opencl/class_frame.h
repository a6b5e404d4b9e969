#pragma once

// The frame every OpenCL class runs in: the view of its layer and object, its arguments as bytes, the
// class as data (the names of its kernels, and their arguments and extents at the current shapes),
// and the one executor that creates, reshapes, runs and destroys the kernels of any class.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "ovra/core/class_ids.h"
#include "ovra/core/object_model.h"
#include "ovra/format/codes.h"
#include "ovra/format/constant_layout.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/layer_records.h"
#include "ovra/format/layer_view.h"
#include "ovra/format/net_header.h"
#include "ovra/format/tensor.h"
#include "ovra/opencl/backend_runtime.h"
#include "ovra/opencl/data.h"
#include "ovra/opencl/kernels.h"
#include "ovra/opencl/ocl_classes.h"

namespace vorta::ovra::ocl {

constexpr uint32_t kFloat = typecode::kFloat32, kHalf = typecode::kFloat16;
constexpr uint32_t kFailedData = 1, kFailedArgs = 2, kNoKernel = 3, kDimsDiffer = 4, kFailedRun = 7;

// ---- The frame every class runs in ----

/// The OpenCL operator's view: the layer's operands and the kernel slots kept in the OpEnv words.
struct Env : LayerView {
  using LayerView::LayerView;
  /// Where the class of the object keeps its words.
  const ClassLayout& layout() const { return layoutOf(classIdOfWord(words()[0])); }
  KernelObject* slot(uint32_t s) const { return handle<KernelObject>(1 + kSlotWords * s); }
  void setSlot(uint32_t s, KernelObject* k) const { setHandle(1 + kSlotWords * s, k); }
};

inline OclData* dataOfTensor(const Tensor* t) { return dataOf<OclData>(t); }
inline cl_mem memOf(const Tensor* t) { return mf_ZelN_OclDataMem(dataOfTensor(t)); }

/// (w, h, row pitch, slice pitch) of a tensor's object.
inline cl_int4 geometry(const Tensor* t) {
  const OclData* d = dataOfTensor(t);
  cl_int4 g{};
  if (t == nullptr || d == nullptr) return g;
  g.s[0] = static_cast<cl_int>(t->w);
  g.s[1] = static_cast<cl_int>(t->h);
  g.s[2] = static_cast<cl_int>(d->rowSize());
  g.s[3] = static_cast<cl_int>(d->sliceSize());
  return g;
}

/// One argument's bytes.
struct Arg {
  size_t size;
  uint8_t bytes[64];
  template <class T>
  static Arg of(const T& v) {
    static_assert(sizeof(T) <= 64);
    Arg a{sizeof(T), {}};
    std::memcpy(a.bytes, &v, sizeof(T));
    return a;
  }
};

/// One kernel of a class as data: its catalogue name, and at reshape its arguments and extents.
struct Launch {
  std::vector<Arg> args;
  uint32_t extents[5];  ///< w, h, d, c, n
  /// Non-zero for a kernel whose work-groups each run one reduction: their width, which the executor
  /// limits to the kernel's work-group limit and passes as the first extent and the local size.
  uint32_t groupWidth = 0;
};

/// The work-group width of a reduction over `size` elements: the largest power of two not above a
/// quarter of it (1 below 8), at most `cap`.
inline uint32_t groupWidthFor(uint64_t size, uint32_t cap) {
  uint32_t width = 1;
  while (width < cap && uint64_t{width} * 8 <= size) width *= 2;
  return width;
}

/// The first object words of a class's kernel records, in run order.
struct Records {
  uint32_t word[kChainSlots];
  uint32_t count = 0;
  void add(uint32_t w) {
    if (count < kChainSlots) word[count++] = w;
  }
  const uint32_t* begin() const { return word; }
  const uint32_t* end() const { return word + count; }
};

/// A class as data: the names of its kernels for the layer, and their launches at the current shapes.
/// Both return 0 or 2 for layer words the class does not serve.
struct ClassSpec {
  uint32_t (*names)(const Env& e, std::vector<std::string>& out);
  uint32_t (*launches)(const Env& e, std::vector<Launch>& out);
  /// The data objects the class owns, made at create after its kernels (0 or 1), and released.
  uint32_t (*prepare)(const Env& e) = nullptr;
  void (*release)(const Env& e) = nullptr;
  /// A forward that does more than enqueue each kernel once (repeated passes, a time loop).
  uint32_t (*forward)(const Env& e) = nullptr;
  /// The first object word of each kernel's record, in run order, for a class whose records are not
  /// its slots in that order; null for slots 0, 1, ... in run order.
  void (*records)(const Env& e, Records& out) = nullptr;
  /// For a kernel (by its place among the names) that runs another kernel of the engine under its own
  /// name: that kernel's name; null, or null for every kernel, when each runs as its name says.
  const char* (*runsAs)(const Env& e, uint32_t kernel) = nullptr;
  /// For a layer that has nothing to compute at its current words (a top-k of k = 0): reshape then
  /// sets nothing and answers 0; the class's forward enqueues nothing.
  bool (*idle)(const Env& e) = nullptr;
};

/// The first object word of kernel slot `s`.
constexpr uint32_t slotRecord(uint32_t s) { return 1 + kSlotWords * s; }

/// The records of a class's kernels in run order (see ClassSpec::records).
inline Records recordWords(const Env& e, const ClassSpec& spec) {
  Records out;
  if (spec.records != nullptr) {
    spec.records(e, out);
    return out;
  }
  for (uint32_t s = 0; s < e.layout().slots; ++s) out.add(slotRecord(s));
  return out;
}

/// The records of a chain class: its sixteen slots in order.
inline void chainRecords(const Env&, Records& out) {
  for (uint32_t s = 0; s < kChainSlots; ++s) out.add(slotRecord(s));
}

/// The names of a class of one fixed kernel over `inputs` inputs: `kernel`, or 2 for another count.
inline uint32_t fixedKernel(const Env& e, uint32_t inputs, const char* kernel,
                            std::vector<std::string>& out) {
  if (e.inputCount() != inputs) return kFailedArgs;
  out.push_back(kernel);
  return 0;
}

inline uint64_t countOf(const Tensor& t) { return uint64_t{t.n} * t.c * t.h * t.w; }
/// The planes of a tensor's object: one per depth slice of every channel of every item, plane
/// (n x c + channel) x d + slice.
inline uint32_t depthOf(const Tensor& t) { return t.d > 1 ? t.d : 1; }
inline uint32_t planesOf(const Tensor& t) { return t.n * t.c * depthOf(t); }
inline bool samePlanes(const Tensor& a, const Tensor& b) {
  return a.n == b.n && a.c == b.c && a.h == b.h && a.w == b.w;
}

/// How the kernels read a weight tensor (weights, bias, held operand): 0 packed floats, 1 packed halves
/// (half constants, and integer ones that create converted for half activations); -1 for any other
/// form, which no kernel reads. A missing tensor reads as floats.
inline int32_t weightForm(const Tensor* t) {
  if (t == nullptr || t->dataType == kFloat) return 0;
  if (t->dataType == kHalf) return 1;
  const OclData* d = dataOfTensor(t);
  return d != nullptr && d->dataType() == kHalf ? 1 : -1;
}
/// The forms of a kernel's weight tensors as one word: bit i set when tensor i is read as halves;
/// -1 when one of them has no form the kernels read.
inline cl_int weightForms(std::initializer_list<const Tensor*> tensors) {
  cl_int bits = 0, i = 0;
  for (const Tensor* t : tensors) {
    const int32_t form = weightForm(t);
    if (form < 0) return -1;
    bits |= form << i++;
  }
  return bits;
}

// The constants of a convolution hold what its kernel reads: out x in / groups x kh x kw weights and
// one bias per output channel.
inline bool convConstantsFit(const Tensor& in, const Tensor& out, const Tensor& w, const Tensor* b,
                             uint32_t group, uint32_t kh, uint32_t kw) {
  return in.n == out.n && countOf(w) >= uint64_t{out.c} * (in.c / group) * kh * kw &&
         (b == nullptr || countOf(*b) >= out.c) && weightForms({&w, b}) >= 0;
}

/// The depth words of the pooling kernel for a window of one plane.
inline cl_int8 planeDepth() { return {{1, 1, 0, 0, 0, 1, 1}}; }

inline uint32_t extentsOf(const Tensor* t, uint32_t out[5]) {
  out[0] = t->w, out[1] = t->h, out[2] = t->d, out[3] = t->c, out[4] = t->n;
  return 0;
}

/// The launch of a kernel with the arguments `args`, over the extents of `t`.
inline Launch launchOver(const Tensor* t, std::initializer_list<Arg> args) {
  Launch l{args, {}};
  extentsOf(t, l.extents);
  return l;
}

/// The launch of a kernel that reads `in` and writes `o`: their objects and geometries, then `more`,
/// over the output's extents.
inline Launch planeLaunch(const Tensor* in, const Tensor* o, std::initializer_list<Arg> more = {}) {
  Launch l =
      launchOver(o, {Arg::of(memOf(in)), Arg::of(memOf(o)), Arg::of(geometry(in)), Arg::of(geometry(o))});
  l.args.insert(l.args.end(), more);
  return l;
}

/// The widest work-group of a reduction over a whole plane, a row or a group of planes.
constexpr uint32_t kReductionGroupCap = 256;

/// The launch of "global_pooling_max" and "global_pooling_ave": each plane of `o` takes the largest
/// value, the average or (`sum`) the sum of `slices` consecutive planes of `in`, one work-group per
/// output plane, its width from a plane of rows of four. 2 when the planes do not so correspond.
inline uint32_t globalPoolLaunch(const Tensor* in, const Tensor* o, bool average, bool sum, uint32_t slices,
                                 std::vector<Launch>& out) {
  if (o->h != 1 || o->w != 1 || uint64_t{planesOf(*o)} * slices != planesOf(*in)) return kFailedArgs;
  const cl_int4 p = {{average, sum, static_cast<cl_int>(slices)}};
  Launch l{{Arg::of(memOf(in)), Arg::of(memOf(o)), Arg::of(geometry(in)), Arg::of(geometry(o)), Arg::of(p)},
           {1, planesOf(*o), 1, 1, 1}};
  l.groupWidth = groupWidthFor(uint64_t{in->h} * ((in->w + 3) & ~3u), kReductionGroupCap);
  out.push_back(std::move(l));
  return 0;
}

/// The launch of a kernel that reads `a` and `b` and writes `o`: their objects, their geometries, then
/// `more`, over the output's extents.
inline Launch pairLaunch(const Tensor* a, const Tensor* b, const Tensor* o,
                         std::initializer_list<Arg> more = {}) {
  Launch l{{Arg::of(memOf(a)), Arg::of(memOf(b)), Arg::of(memOf(o)), Arg::of(geometry(a)),
            Arg::of(geometry(b)), Arg::of(geometry(o))},
           {}};
  l.args.insert(l.args.end(), more);
  extentsOf(o, l.extents);
  return l;
}

/// The launch of "permute": output axis j (memory order n, c, d, h, w) runs along the input's axis
/// order[j]; false in `fits` when the output's extents are not the input's so permuted.
inline Launch permuteLaunch(const Tensor* in, const Tensor* o, const int32_t order[5], bool* fits) {
  const uint32_t inDims[5] = {in->n, in->c, std::max(in->d, 1u), in->h, in->w};
  const uint32_t outDims[5] = {o->n, o->c, std::max(o->d, 1u), o->h, o->w};
  uint32_t seen = 0;
  for (uint32_t j = 0; j < 5; ++j) seen |= order[j] >= 0 && order[j] < 5 ? 1u << order[j] : 32u;
  *fits = seen == 31;
  for (uint32_t j = 0; j < 5 && *fits; ++j) *fits = outDims[j] == inDims[order[j]];
  const cl_int8 axes = {{order[0], order[1], order[2], order[3], order[4]}};
  const cl_int4 q = {{static_cast<cl_int>(o->c), static_cast<cl_int>(outDims[2]), static_cast<cl_int>(in->c),
                      static_cast<cl_int>(inDims[2])}};
  return planeLaunch(in, o, {Arg::of(axes), Arg::of(q)});
}

inline std::string format(const char* pattern, auto... values) {
  char text[160];
  std::snprintf(text, sizeof(text), pattern, values...);
  return text;
}

/// The data object of block `slot` of the net's memory plan, where a class keeps scratch that the
/// plan shares across layers; null for slot -1 or one the plan does not hold.
inline OclData* ZelN_OclWorkspaceBlockData(Net* net, int32_t slot) {
  const uint32_t plan = load<uint32_t>(net, offsetof(NetHeader, memPlan));
  if (plan == 0 || slot < 0) return nullptr;
  const uint32_t* words = at<uint32_t>(net, plan);
  if (uint32_t(slot) >= words[5]) return nullptr;
  return dataOfTensor(at<Tensor>(net, at<uint32_t>(net, words[6])[slot] + 8));
}

/// Whether a layer's kernels are built for image storage: when one of its tensors is kept in an image
/// (a layer that meets only buffers, vector blocks in image storage among them, reads them as buffer
/// storage does); the runtime's storage for a layer whose tensors have no objects yet.
inline bool imageKernels(const Env& e) {
  bool any = false;
  for (uint32_t i = 0; i < e.inputCount() + e.outputCount(); ++i) {
    const OclData* d = dataOfTensor(i < e.inputCount() ? e.input(i) : e.output(i - e.inputCount()));
    if (d == nullptr) continue;
    if (d->kind() == DataKind::kImage3D || d->kind() == DataKind::kImage2D) return true;
    any = true;
  }
  return !any && imageMode();
}

/// The form of a data argument's object in image storage (common.cl): 2 for a 2-D image (a flat block),
/// 1 for a buffer of the layer's tensors or of the memory plan (a vector block), 3 for anything else:
/// 3-D images, and the float scratch and packed constants that the kernels declare as buffers
/// themselves.
inline int argumentForm(const Env& e, cl_mem m) {
  const auto formOf = [](const OclData& d) {
    return d.kind() == DataKind::kImage2D ? 2 : d.kind() == DataKind::kImage3D ? 3 : 1;
  };
  if (m == nullptr) return 3;
  for (uint32_t i = 0; i < e.inputCount() + e.outputCount(); ++i) {
    const OclData* d = dataOfTensor(i < e.inputCount() ? e.input(i) : e.output(i - e.inputCount()));
    if (d != nullptr && d->memory() == m) return formOf(*d);
    if (d != nullptr && d->madeRowBuffer() == m) return 1;
  }
  ScratchNeed need;
  const bool floats = scratchNeed(e.net(), e.head().opEnv, e.layerOffset(), &need) && need.floats != 0;
  const uint32_t* slots = e.layout().scratchSlot;
  const OclData* scratch =
      floats ? ZelN_OclWorkspaceBlockData(e.net(), static_cast<int32_t>(e.words()[slots[0]])) : nullptr;
  const OclData* second = floats && need.secondFloats != 0
                              ? ZelN_OclWorkspaceBlockData(e.net(), static_cast<int32_t>(e.words()[slots[1]]))
                              : nullptr;
  const uint32_t plan = load<uint32_t>(e.net(), offsetof(NetHeader, memPlan));
  const uint32_t blocks = plan == 0 ? 0 : at<uint32_t>(e.net(), plan)[5];
  for (uint32_t b = 0; b < blocks; ++b) {
    const OclData* d = ZelN_OclWorkspaceBlockData(e.net(), static_cast<int32_t>(b));
    if (d != nullptr && d != scratch && d != second && d->memory() == m) return formOf(*d);
  }
  return 3;
}

/// Replaces, in a launch's arguments, each output image whose texels hold several rows by its row
/// buffer, which the kernels write row by row (forwardSlot assembles the texels afterwards); the
/// layer's reads of that output go there too. 1 when the device refuses a row buffer.
inline uint32_t writeRowsThroughBuffers(const Env& e, Launch& l) {
  for (uint32_t i = 0; i < e.outputCount(); ++i) {
    OclData* d = dataOfTensor(e.output(i));
    if (d == nullptr || !d->rowsShareTexels()) continue;
    const cl_mem image = d->memory(), rows = d->rowBuffer();
    if (rows == nullptr) return kFailedData;
    for (Arg& a : l.args) {
      cl_mem m;
      if (a.size != sizeof m) continue;
      std::memcpy(&m, a.bytes, sizeof m);
      if (m == image) std::memcpy(a.bytes, &rows, sizeof rows);
    }
  }
  return 0;
}

/// Moves what a layer wrote into row buffers into their images' texels: 0, or 7 when a copy fails.
inline uint32_t assembleWrittenRows(const Env& e) {
  for (uint32_t i = 0; i < e.outputCount(); ++i) {
    const OclData* d = dataOfTensor(e.output(i));
    if (d != nullptr && !d->assembleRows()) return kFailedRun;
  }
  return 0;
}

/// The build options that give a launch's data arguments the forms of their objects ("" when all
/// are 3-D images), after the outputs whose texels hold several rows were given their row buffers.
inline uint32_t argumentForms(const Env& e, Launch& l, std::string* forms) {
  forms->clear();
  if (const uint32_t r = writeRowsThroughBuffers(e, l); r != 0) return r;
  for (size_t a = 0; a < l.args.size(); ++a) {
    if (l.args[a].size != sizeof(cl_mem)) continue;
    cl_mem m;
    std::memcpy(&m, l.args[a].bytes, sizeof m);
    if (const int form = argumentForm(e, m); form != 3) *forms += format(" -DFORM_%zu=%d", a, form);
  }
  return 0;
}

/// Shared virtual memory has no place in image storage: a layer that meets it there has no kernel (3).
inline uint32_t refuseSharedMemoryBesideImages(const Env& e) {
  if (!imageKernels(e)) return 0;
  for (uint32_t i = 0; i < e.inputCount() + e.outputCount(); ++i) {
    const OclData* d = dataOfTensor(i < e.inputCount() ? e.input(i) : e.output(i - e.inputCount()));
    if (d != nullptr && d->kind() == DataKind::kSvm) return kNoKernel;
  }
  return 0;
}

inline uint32_t executorCreate(const Env& e, const ClassSpec& spec) {
  const Tensor* out = e.output();
  if (out == nullptr) return kFailedArgs;
  if (const uint32_t r = refuseSharedMemoryBesideImages(e); r != 0) return r;
  std::vector<std::string> names;
  if (const uint32_t r = spec.names(e, names); r != 0) return r;
  const Records records = recordWords(e, spec);
  if (names.size() > records.count) return kFailedArgs;
  for (uint32_t s = 0; s < names.size(); ++s) {
    uint32_t* record = e.words() + records.word[s];
    // Built for 3-D images in image storage; reshape builds it again for the forms of the objects its
    // arguments name when they differ.
    const char* runsAs = spec.runsAs == nullptr ? nullptr : spec.runsAs(e, s);
    createKernelFor(record, names[s].c_str(), out->dataType, imageKernels(e),
                    runsAs == nullptr ? "" : runsAs);
    // A create that fails keeps what it made; destroy releases it.
    if (kernelOf(record) == nullptr) return kNoKernel;
  }
  // Half activations take integer weights as halves, converted before anything reads them.
  if (out->dataType == kHalf)
    if (const uint32_t r = mf_ZelN_OclUploadLayerWeights(e.net(), &e.head().constants); r != 0) return r;
  return spec.prepare == nullptr ? 0 : spec.prepare(e);
}

inline uint32_t executorReshape(const Env& e, const ClassSpec& spec) {
  if (spec.idle != nullptr && spec.idle(e)) return 0;
  std::vector<Launch> launches;
  if (const uint32_t r = spec.launches(e, launches); r != 0) return r;
  const Records records = recordWords(e, spec);
  uint32_t failed = launches.size() > records.count ? kFailedArgs : 0;
  for (uint32_t s = 0; s < records.count; ++s) {
    uint32_t* record = e.words() + records.word[s];
    if (s >= launches.size()) {
      if (kernelOf(record) != nullptr) failed = kFailedArgs;
      continue;
    }
    if (kernelOf(record) == nullptr) {
      failed = kFailedArgs;
      continue;
    }
    Launch& l = launches[s];
    if (kernelOf(record)->imageMode()) {
      std::string forms;
      if (const uint32_t r = argumentForms(e, l, &forms); r != 0) {
        failed = r;
        continue;
      }
      if (forms != kernelOf(record)->forms()) {
        KernelObject* rebuilt = kernelOf(record)->withForms(forms);
        if (rebuilt == nullptr) return kNoKernel;
        mf_ZelN_OclDestroyKernel(record);
        setKernelOf(record, rebuilt);
      }
    }
    // A reduction's group width, limited to the kernel's work-group limit, is its first extent and
    // its record's local size, G x 1 x 1, so that each work-group runs one reduction.
    if (l.groupWidth != 0) {
      l.extents[0] = std::min<uint32_t>(l.groupWidth, static_cast<uint32_t>(mf_ZelN_OclMaxWorkGroup(record)));
      record[kRecordLocalSize] = l.extents[0];
      record[kRecordLocalSize + 1] = record[kRecordLocalSize + 2] = 1;
    }
    // Arguments take consecutive indices from the record's next-argument word, which then returns to
    // 0 for the next reshape.
    for (const Arg& a : l.args)
      if (mf_ZelN_OclSetArg(record, a.size, a.bytes) != 0) failed = kFailedArgs;
    record[kRecordNextArg] = 0;
    if (mf_ZelN_OclSetWorkSize(record, l.extents[0], l.extents[1], l.extents[2], l.extents[3],
                               l.extents[4]) != 0)
      failed = kFailedArgs;
  }
  return failed;
}

inline uint32_t executorForward(const Env& e, const ClassSpec& spec) {
  uint32_t failed = 0;
  for (const uint32_t r : recordWords(e, spec))
    if (mf_ZelN_OclRunKernel(e.words() + r) != 0) failed = kFailedRun;
  return failed;
}

inline void destroySlots(const Env& e, const ClassSpec& spec = {}) {
  for (const uint32_t r : recordWords(e, spec)) mf_ZelN_OclDestroyKernel(e.words() + r);
}

template <const ClassSpec& Spec>
uint32_t createSlot(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  return executorCreate({net, env, layer}, Spec);
}
template <const ClassSpec& Spec>
uint32_t destroySlot(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  const Env e{net, env, layer};
  destroySlots(e, Spec);
  if (Spec.release != nullptr) Spec.release(e);
  // The padded copy is a borrowed workspace block: only its address goes.
  if (const uint32_t record = e.layout().paddedRecord; record != 0)
    store<uint64_t>(e.words(), 4 * (record + kRecordDataWord), 0);
  for (const uint32_t record : e.layout().scratchRecord)
    if (record != 0) store<uint64_t>(e.words(), 4 * (record + kRecordDataWord), 0);
  return 0;
}
template <const ClassSpec& Spec>
uint32_t reshapeSlot(Net* net, uint32_t env, uint32_t layer) {
  return executorReshape({net, env, layer}, Spec);
}
template <const ClassSpec& Spec>
uint32_t forwardSlot(Net* net, uint32_t env, uint32_t layer) {
  const Env e{net, env, layer};
  uint32_t r = 0;
  if constexpr (Spec.forward != nullptr) {
    r = Spec.forward(e);
  } else {
    r = executorForward(e, Spec);
  }
  return r != 0 ? r : assembleWrittenRows(e);
}

/// Sets argument `index` of the kernel in slot `s` and enqueues it: one step of a forward that
/// changes an argument between runs.
template <class T>
uint32_t runWith(const Env& e, uint32_t s, cl_uint index, const T& value) {
  KernelObject* k = e.slot(s);
  if (k == nullptr) return kFailedRun;
  return k->setArg(index, sizeof(T), &value) && k->run() == kOk ? 0 : kFailedRun;
}

template <uint32_t Id, uint32_t Size>
void initEnv(Net*, void* object) {
  auto* w = static_cast<uint32_t*>(object);
  std::memset(w, 0, Size);
  w[0] = tagOf(Id);
}
inline void noRelease(Net*, void*) {}

template <uint32_t Id, const ClassSpec& Spec, uint32_t Size = layoutOf(Id).size>
constexpr OpEnvDef specDef() {
  return {{Size, initEnv<Id, Size>, noRelease},
          createSlot<Spec>,
          destroySlot<Spec>,
          reshapeSlot<Spec>,
          forwardSlot<Spec>,
          nullptr,
          nullptr};
}

/// The float buffer block of the memory plan that a class keeps scratch `i` in (at its layout's
/// scratch slot word), when it holds at least `count` values; null otherwise. A class that keeps a
/// record of the block gets the block's address stored there.
inline OclData* scratchFloats(const Env& e, uint64_t count, uint32_t i = 0) {
  const ClassLayout& l = e.layout();
  OclData* d = ZelN_OclWorkspaceBlockData(e.net(), static_cast<int32_t>(e.words()[l.scratchSlot[i]]));
  if (d == nullptr || d->kind() != DataKind::kBuffer || d->dataType() != kFloat || d->rowSize() < count)
    d = nullptr;
  if (l.scratchRecord[i] != 0)
    store<uint64_t>(e.words(), 4 * (l.scratchRecord[i] + kRecordDataWord), reinterpret_cast<uint64_t>(d));
  return d;
}

/// The launch of the padding kernels: `value` fills the constant mode's border; p holds the mode, the
/// pads before the columns, rows and depth, and the input's and output's depth.
inline Launch padLaunch(const Tensor* in, const Tensor* o, float value, const cl_int8& p) {
  Launch l{{Arg::of(memOf(in)), Arg::of(memOf(o)), Arg::of(value), Arg::of(geometry(in)),
            Arg::of(geometry(o)), Arg::of(p)},
           {}};
  extentsOf(o, l.extents);
  return l;
}

// ---- The input padding stage of the convolution classes ----

/// A layer's border: pads before and after along w, h and d, the mode (0 constant, 1 reflect,
/// 2 symmetric, 3 replicate) and the constant border's value. `volume` names the 3-D kernels.
struct Border {
  int32_t before[3], after[3];
  uint32_t mode;
  float value;
  bool volume;
  bool padded() const {
    for (int a = 0; a < 3; ++a)
      if (before[a] != 0 || after[a] != 0) return true;
    return false;
  }
  /// Whether the kernels' own border, zeros, is not this one: the layer then needs the stage.
  bool needsStage() const { return padded() && (mode != 0 || value != 0.0f); }
};

/// The name of the stage's kernel; empty for a mode outside 0-3, which no kernel serves.
inline std::string paddingKernelName(const Border& b) {
  static constexpr const char* kModes[] = {"constant", "reflect", "symmetric", "replicate"};
  if (b.mode > 3) return {};
  return format(b.volume ? "padding3d_%s" : "padding_%s", kModes[b.mode]);
}

/// Where a class keeps the words of its input padding stage: the padding flag, the block of the
/// memory plan that holds the padded copy, and the copy's tensor record (0 for none). A flag word of
/// 0 takes all three from the class's layout.
struct PaddingWords {
  uint32_t flag = 0, slot = 0, record = 0;
};
inline PaddingWords paddingWords(const Env& e, PaddingWords w) {
  if (w.flag != 0) return w;
  const ClassLayout& l = e.layout();
  return {l.paddingFlag, l.paddedSlot, l.paddedRecord};
}

inline bool paddingFlag(const Env& e, PaddingWords w = {}) {
  const uint32_t flag = paddingWords(e, w).flag;
  return flag != 0 && e.words()[flag] != 0;
}

/// The records of a class with an input padding stage: the stage's kernel runs first but keeps its
/// record at `paddingRecord`, and the kernels after it keep `kernels`, given in run order.
inline void paddedRecords(const Env& e, uint32_t paddingRecord, std::initializer_list<uint32_t> kernels,
                          Records& out, PaddingWords w = {}) {
  if (paddingFlag(e, w)) out.add(paddingRecord);
  for (const uint32_t k : kernels) out.add(k);
}
/// The records of a class of one kernel in slot 0 and an input padding stage in slot 1.
inline void kernelThenPaddingRecords(const Env& e, Records& out) {
  paddedRecords(e, slotRecord(1), {slotRecord(0)}, out);
}

/// The padded copy of `in` under border `b`: its extents.
inline Tensor paddedExtents(const Tensor& in, const Border& b) {
  Tensor p = in;
  p.w = static_cast<uint32_t>(b.before[0] + static_cast<int64_t>(in.w) + b.after[0]);
  p.h = static_cast<uint32_t>(b.before[1] + static_cast<int64_t>(in.h) + b.after[1]);
  if (b.volume)
    p.d = static_cast<uint32_t>(b.before[2] + static_cast<int64_t>(std::max(in.d, 1u)) + b.after[2]);
  p.data = 0;
  return p;
}
/// Widens padded extents `p` so that the output `o` is a whole number of 4 x 4 tiles: the Winograd
/// steps read whole 6 x 6 input tiles.
inline void coverOutputTiles(const Tensor& o, Tensor& p) {
  p.w += ((o.w + 3) & ~3u) - o.w;
  p.h += ((o.h + 3) & ~3u) - o.h;
}

/// Tensor `t` in the block of the memory plan that object word `slotWord` names: its data is null
/// when the plan holds no such block, or one of another type or too small for it.
inline Tensor inBlock(const Env& e, Tensor t, uint32_t slotWord) {
  const OclData* d = ZelN_OclWorkspaceBlockData(e.net(), static_cast<int32_t>(e.words()[slotWord]));
  t.data = d != nullptr && d->dataType() == t.dataType && d->holds(t.w, t.h, planesOf(t))
               ? reinterpret_cast<uint64_t>(d)
               : 0;
  return t;
}

/// The stage in front of a class's kernels: with the padding flag set, the launch of the padding
/// kernel into `padded`, which the class's kernels then read with no pads of their own; without it,
/// `padded` is the input. 2 for pads that are negative, for a border that the flag does not serve
/// (the kernels pad with zeros alone), and for a missing block. With `coverTiles` the copy also
/// covers the output's last 4 x 4 tiles.
inline uint32_t paddingStage(const Env& e, const Border& b, Tensor* padded, std::vector<Launch>& out,
                             PaddingWords w = {}, bool coverTiles = false) {
  const Tensor* in = e.input();
  if (in == nullptr) return kFailedArgs;
  for (int a = 0; a < 3; ++a)
    if (b.before[a] < 0 || b.after[a] < 0) return kFailedArgs;
  w = paddingWords(e, w);
  if (!paddingFlag(e, w)) {
    *padded = *in;
    return b.needsStage() ? kFailedArgs : 0;
  }
  Tensor extents = paddedExtents(*in, b);
  if (coverTiles && e.output() != nullptr) coverOutputTiles(*e.output(), extents);
  if (w.record == 0) {
    *padded = inBlock(e, extents, w.slot);
  } else {
    // The record keeps the builder's type, items, channels (and, in 2-D, depth); reshape writes the
    // padded extents, the pitches rounded up to four and the block, and the kernels read it there.
    Tensor record = load<Tensor>(e.words(), 4 * w.record);
    if (record.dataType != in->dataType || record.n != in->n || record.c != in->c ||
        (!b.volume && depthOf(record) != depthOf(*in)))
      return kFailedArgs;
    record.w = extents.w, record.h = extents.h;
    if (b.volume) record.d = extents.d;
    record.extents[0] = (record.w + 3) & ~3u, record.extents[1] = (record.h + 3) & ~3u;
    record = inBlock(e, record, w.slot);
    store<Tensor>(e.words(), 4 * w.record, record);
    *padded = record;
  }
  if (padded->data == 0) return kFailedArgs;
  const cl_int8 p = {{static_cast<cl_int>(b.mode), b.before[0], b.before[1], b.volume ? b.before[2] : 0,
                      static_cast<cl_int>(std::max(in->d, 1u)),
                      static_cast<cl_int>(std::max(padded->d, 1u))}};
  out.push_back(padLaunch(in, padded, b.value, p));
  return 0;
}

// The floats of scratch that a layer of these classes needs at its current shapes (the memory plan
// gives it a buffer block of that size).
// The Winograd classes keep two: the transformed input tiles, and (`products`) their products with the
// transformed weights.
uint64_t winogradScratchFloats(const Env& e, bool products);
uint64_t winograd3dScratchFloats(const Env& e, bool products);
uint64_t lstmScratchFloats(const Env& e);

// The data objects that a class makes for itself, at the words of its layout.
inline OclData* ownedData(const Env& e, uint32_t i = 0) {
  const uint32_t word = e.layout().owned[i];
  return word == 0 ? nullptr
                   : reinterpret_cast<OclData*>(static_cast<uintptr_t>(load<uint64_t>(e.words(), 4 * word)));
}
inline void setOwnedData(const Env& e, OclData* d, uint32_t i = 0) {
  if (const uint32_t word = e.layout().owned[i]; word != 0)
    store<uint64_t>(e.words(), 4 * word, reinterpret_cast<uint64_t>(d));
}
/// Owned float buffer `i` of at least `count` elements: the one the class has when it is large
/// enough, else a new one in its place (the shapes grew since it was made). Null when none can be made.
inline OclData* floatsFor(const Env& e, uint32_t i, uint64_t count) {
  if (OclData* d = ownedData(e, i); d != nullptr && d->rowSize() >= count) return d;
  delete ownedData(e, i);
  setOwnedData(e, nullptr, i);
  if (count == 0 || count > UINT32_MAX / 4) return nullptr;
  OclData* d = OclData::create(DataKind::kBuffer, kFloat, static_cast<uint32_t>(count), 1, 1);
  setOwnedData(e, d, i);
  return d;
}
/// Releases both of the class's own data objects.
inline void releaseOwnedData(const Env& e) {
  for (uint32_t i = 0; i < 2; ++i) {
    delete ownedData(e, i);
    setOwnedData(e, nullptr, i);
  }
}

// The class records of each family.
extern const OpEnvDef kOclConvDef, kOclWinogradDef, kOclWinograd3dDef, kOclConv3dDef,
    kOclRuntimeWeightConvDef, kOclDeconvDef;
extern const OpEnvDef kOclPoolDef, kOclPool3dDef, kOclSoftmaxDef, kOclEltwiseDef, kOclEqualSelectDef,
    kOclScaleDef, kOclSharedLayoutScaleDef, kOclScaleBDef;
extern const OpEnvDef kOclReductionDef, kOclArgMaxDef, kOclArgMinDef, kOclTopKDef;
extern const OpEnvDef kOclResizeDef, kOclResizeNearestDef, kOclUpSampleDef, kOclUpSample3dDef, kOclPaddingDef,
    kOclPadding3dDef, kOclGridSampleDef;
extern const OpEnvDef kOclReluDef, kOclRelu6Def, kOclPreluDef, kOclSigmoidDef, kOclTanhDef, kOclHardSwishDef,
    kOclHardSigmoidDef, kOclEluDef, kOclSoftplusDef;
extern const OpEnvDef kOclConcatDef, kOclSliceDef, kOclReshapeDef, kOclPlainReshapeDef, kOclPermuteDef,
    kOclDepth2SpaceDef, kOclSpace2DepthDef, kOclBatch2SpaceDef, kOclSpace2BatchDef, kOclConstExpandDef;
extern const OpEnvDef kOclInputDef, kOclOutputDef;
extern const OpEnvDef kOclClampDef, kOclMathDef, kOclCompareDef, kOclCostVolumeDef, kOclGmanDef,
    kOclBilateralSliceDef;
extern const OpEnvDef kOclShuffleChannelDef, kOclTransposeDef, kOclTileDef, kOclShuffleChannelConcatDef,
    kOclStridedSliceDef, kOclGatherDef, kOclCropDef;
extern const OpEnvDef kOclInstanceNormDef, kOclGroupNormDef, kOclChannelMaxNormDef, kOclNormalizeNNDef,
    kOclInstanceNormMadDef, kOclGroupLayerNormDef, kOclMaxSelectDef;
extern const OpEnvDef kOclNv21ToRgbDef, kOclRgbToNv21Def;
extern const OpEnvDef kOclInnerProductDef, kOclPriorBoxDef, kOclMatMulDef, kOclLstmDef;

}  // namespace vorta::ovra::ocl
