#pragma once

// The frame every Vulkan operator class runs in. An OpEnv object keeps its pipeline at words 1-2 and
// the work-group size at words 3-5 (stored with the net, or computed once and written back); the
// classes with more objects name their words in their own files. create builds the pipelines over
// the tensors' device objects, reshape records them into the net's one command buffer, and a reshape
// that changes a dispatch size builds the pipeline again.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "ovra/core/object_model.h"
#include "ovra/cpu/op_frame.h"
#include "ovra/format/codes.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/layer_view.h"
#include "ovra/format/net_header.h"
#include "ovra/format/tensor.h"
#include "ovra/vulkan/pipeline.h"
#include "ovra/vulkan/runtime.h"

namespace vorta::ovra::vk {

inline constexpr uint32_t kPipelineWord = 1;
inline constexpr uint32_t kLocalWord = 3;

/// The Vulkan operator's view: the layer's operands, the OpEnv words and the handles kept in them.
class VkOp : public LayerView {
 public:
  using LayerView::LayerView;

  /// The net's 1-based command-context index.
  uint32_t context() const { return netContext(net()); }
};

/// The device object of a tensor (null when it has none).
inline Data* dataOf(const Tensor* t) { return ovra::dataOf<Data>(t); }

/// Work-group size rules: stored-or-choose, and stored-or-fit to (32, 32, z0). Both write the size
/// they settle on back into the three words from `word` (3 in the common object).
void storedOrChoose(const VkOp& op, const uint32_t global[3], uint32_t local[3], uint32_t word = kLocalWord);
void storedOrFit(const VkOp& op, uint32_t z0, uint32_t local[3], uint32_t word = kLocalWord);

/// One kernel of an operator: its program, bindings with their access modes, constants and sizes.
struct KernelSpec {
  const char* name;
  std::span<Data* const> objects;
  std::span<const Access> access;
  std::span<const uint32_t> constants;
  uint32_t pushWords;
  uint32_t global[3];
  uint32_t local[3];
  uint32_t dtype;
};

/// A kernel's float form and its 8-bit form, with the push words each reads.
struct KernelForms {
  const char* name;
  uint32_t pushWords;
  const char* quantName;
  uint32_t quantPushWords;
};
/// The kernel of the float form of `forms`, or of its 8-bit form where `bytes`, its sizes still unset.
inline KernelSpec formSpec(const KernelForms& forms, bool bytes, std::span<Data* const> objects,
                           std::span<const Access> access, std::span<const uint32_t> constants,
                           uint32_t dtype) {
  return {bytes ? forms.quantName : forms.name,           objects, access, constants,
          bytes ? forms.quantPushWords : forms.pushWords, {},      {},     dtype};
}

void setAccessModes(std::span<Data* const> objects, std::span<const Access> access);
/// 0 when `global` dispatches in work groups of `local` on the device: every local axis non-zero and
/// within its limit, their product within the invocation limit, and the group counts within theirs;
/// otherwise 2 with a line naming kernel `name`.
uint32_t checkSizes(const char* name, const uint32_t global[3], const uint32_t local[3]);
/// 0 when a global size stored with the net has no empty axis, else 2 with a line naming `name`.
uint32_t checkStoredGlobal(const char* name, const uint32_t global[3]);
/// Builds the kernel's pipeline into words k, k + 1 (an earlier one there is destroyed first). 0, 2
/// when its sizes do not fit the device (checkSizes), or 1 with a log line when it cannot be built.
uint32_t buildKernel(const VkOp& op, uint32_t k, const KernelSpec& spec);
/// Destroys the pipeline of words k, k + 1 and clears them.
void destroyKernel(const VkOp& op, uint32_t k);
/// Sets the access modes and records the pipeline of words k, k + 1 with `push`; 1 when there is none.
uint32_t recordKernel(const VkOp& op, uint32_t k, std::span<Data* const> objects,
                      std::span<const Access> access, std::span<const uint32_t> push);
/// True when the pipeline of words k, k + 1 was built for `global`.
bool builtFor(const VkOp& op, uint32_t k, const uint32_t global[3]);

/// A constant's first `count` values in the parameter blob; null when it is not of `type` or they do not
/// lie inside the blob.
const void* constantValues(const VkOp& op, const Tensor& k, uint64_t count, DType type);
/// The same for a float32 constant.
const float* constantFloats(const VkOp& op, const Tensor& k, uint64_t count);
/// The first `count` values of a float32 or float16 constant as floats (halves widened, as the kernels
/// read float constants); false when it is of another type or they do not lie inside the blob.
bool floatsOf(const VkOp& op, const Tensor& k, uint64_t count, std::vector<float>& out);
/// Uploads float32 or float16 weights `k` once, as float32, in the runtime's weight form of their own
/// extents, group count `group`, layout word and type: image storage keeps them in a 3-D image (input
/// channels by output slices by taps), whose texels in order are the `stored` values of the blob, zero-padded
/// to the form's size. 0; 2 with a line naming `name` when the layout word names no weight form or the blob
/// does not hold the values; 1 when the object cannot be made.
uint32_t uploadWeights(const VkOp& op, Tensor& k, uint32_t group, uint64_t stored, const char* name);
/// Uploads a vector of one value per channel, padded with zeros to whole slices, once into *field:
/// the values of `k`, or zeros when `k` is null. 0, 2 when `k` holds fewer values, or 1.
uint32_t uploadChannels(const VkOp& op, const Tensor* k, uint32_t channels, uint64_t* field);

/// Uploads the 8-bit weights the builder packed in the convolution's 4 x 4 blocks (conv_weights.h),
/// `taps` planes of `inC` inputs by `outC` outputs, once. 0, 2 when the blob does not hold them, or 1.
uint32_t uploadQuantBlocks(const VkOp& op, Tensor& w, uint32_t taps, uint32_t inC, uint32_t outC,
                           const char* name);
/// Uploads an int32 bias padded with zeros to whole slices, once: the first `outC` values of `b` into
/// its data field, or zeros (`b` null) into the handle at words `zeroWord`, `zeroWord` + 1, which the
/// class destroys. 0, 2 when `b` holds fewer values, or 1.
uint32_t uploadQuantBias(const VkOp& op, Tensor* b, uint32_t outC, uint32_t zeroWord, const char* name);

/// The window of a convolution-family record in the order its kernels take it: kernel width and
/// height, dilations, strides, then the left and top pads.
template <class Layer>
std::vector<uint32_t> windowWords(const Layer& p) {
  return {p.kernelW,
          p.kernelH,
          p.dilationW,
          p.dilationH,
          p.strideW,
          p.strideH,
          static_cast<uint32_t>(p.padLeft),
          static_cast<uint32_t>(p.padTop)};
}

/// The words an 8-bit kernel of one input and one output appends to its push block:
/// The opening of many push blocks: {w, h, slices, w x h} of `in`, the same of `t`, then `rest`.
inline std::vector<uint32_t> planeShapesThen(const Tensor& in, const Tensor& t,
                                             std::initializer_list<uint32_t> rest) {
  std::vector<uint32_t> words{in.w, in.h, slices(in.c), in.w * in.h, t.w, t.h, slices(t.c), t.w * t.h};
  words.insert(words.end(), rest.begin(), rest.end());
  return words;
}
/// {I.zero point, T.zero point, I.scale, T.scale}, the scales as their bits.
inline std::array<uint32_t, 4> quantTail(const Tensor& in, const Tensor& t) {
  return {static_cast<uint32_t>(in.zeroPoint), static_cast<uint32_t>(t.zeroPoint),
          std::bit_cast<uint32_t>(in.scale), std::bit_cast<uint32_t>(t.scale)};
}
/// A float push block with the 8-bit tail of the layer's first input and output after its stated words,
/// that is before the last `appended` words.
inline std::vector<uint32_t> withQuantTail(std::vector<uint32_t> push, const VkOp& op, size_t appended = 0) {
  const std::array<uint32_t, 4> tail = quantTail(*op.input(), *op.output());
  push.insert(push.end() - static_cast<std::ptrdiff_t>(appended), tail.begin(), tail.end());
  return push;
}
/// Describes a scratch tensor of `like`'s type and batch with extents (c, h, w, d) to the net's memory
/// plan, takes a block for it and stores the block's 0-based index in object word `word`. 0, or 1
/// when the pool is full. The layer gives the block back once it has taken all of its blocks.
uint32_t takeScratchBlock(Net* net, uint32_t env, uint32_t plan, const Tensor& like, uint32_t c, uint32_t h,
                          uint32_t w, uint32_t d, uint32_t word);

/// Plans a layer's padded copy of its input: a scratch block like `in` with extents (c, h, w, d) whose
/// index goes to word `blockWord`, marked as planned in word `plannedWord` and given back at once, as the
/// copy lives only while the layer runs. 0, or 1 when the pool is full.
uint32_t planPaddedCopy(Net* net, uint32_t env, uint32_t plan, const Tensor& in, uint32_t c, uint32_t h,
                        uint32_t w, uint32_t d, uint32_t blockWord, uint32_t plannedWord);
/// Keeps the device object of the memory-plan block whose index is in word `blockWord` as the handle at
/// words `handleWord`, `handleWord` + 1. 0, or 2 with a line naming the class `name` when it has none.
uint32_t holdPlanBlock(const VkOp& op, uint32_t plan, const char* name, uint32_t blockWord,
                       uint32_t handleWord);
/// holdPlanBlock for the block of a layer's padded copy of its input: the block must hold (c, h, w, d)
/// over every batch item of the input, and must not be the block of any of the layer's inputs or
/// outputs (the copy would write over them). 0, or 2 with a line naming the class `name`.
uint32_t holdCopyBlock(const VkOp& op, uint32_t plan, const char* name, uint32_t blockWord,
                       uint32_t handleWord, uint32_t c, uint32_t h, uint32_t w, uint32_t d);

/// The end of a class's objects: destroys the pipelines at `pipelines` and the device object the class made
/// at `ownedWord` (0 for none), and forgets the handles at `borrowedWords`, objects of the memory plan.
uint32_t destroyObjects(const VkOp& op, std::span<const uint32_t> pipelines, uint32_t ownedWord,
                        std::span<const uint32_t> borrowedWords);

/// The push block of the padding kernel: `in` framed into planes of w x h, starting at (left, top).
std::vector<uint32_t> framePush(const Tensor& in, uint32_t w, uint32_t h, int32_t left, int32_t top);

/// A width and height of a layer's planes.
struct Extent {
  uint32_t w, h;
};
/// The extent of `in` framed by the pads of a convolution-family record.
template <class Layer>
Extent framedExtent(const Layer& p, const Tensor& in) {
  return {in.w + static_cast<uint32_t>(p.padLeft + p.padRight),
          in.h + static_cast<uint32_t>(p.padTop + p.padBottom)};
}
/// The padding kernel's push block for the pads of a convolution-family record.
template <class Layer>
std::vector<uint32_t> framePush(const Layer& p, const Tensor& in) {
  const Extent pd = framedExtent(p, in);
  return framePush(in, pd.w, pd.h, p.padLeft, p.padTop);
}
/// True when a convolution-family record has a pad on any side.
template <class Layer>
bool anyPad(const Layer& p) {
  return p.padTop != 0 || p.padLeft != 0 || p.padBottom != 0 || p.padRight != 0;
}

/// The common dispatch: every pixel of every output slice of every batch item.
void wholeOutput(const VkOp& op, uint32_t global[3]);

/// A class of one kernel: `build` checks the layer, uploads its constants and builds the pipeline at
/// `pipelineWord`; reshape builds it again when the dispatch size moved, then records it.
struct KernelClass {
  uint32_t pipelineWord;
  uint32_t (*build)(const VkOp& op);
  void (*global)(const VkOp& op, uint32_t global[3]);
  std::vector<Data*> (*objects)(const VkOp& op);
  std::vector<uint32_t> (*push)(const VkOp& op);
  std::span<const Access> access;
};

uint32_t reshapeKernelClass(const VkOp& op, const KernelClass& k);
/// The build of a class that serves float and 8-bit tensors by one routine.
template <uint32_t (*Build)(const VkOp& op, bool bytes), bool Bytes>
uint32_t buildAs(const VkOp& op) {
  return Build(op, Bytes);
}
uint32_t forwardNoOp(Net* net, uint32_t env, uint32_t layer);

/// The create of a class whose build takes the net's memory plan.
template <uint32_t (*Build)(const VkOp& op, uint32_t plan)>
uint32_t createWithPlan(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  return Build(VkOp(net, env, layer), plan);
}
template <const KernelClass& K>
uint32_t createKernelClass(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  return K.build(VkOp(net, env, layer));
}
template <const KernelClass& K>
uint32_t destroyKernelClass(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  destroyKernel(VkOp(net, env, layer), K.pipelineWord);
  return kZelNOk;
}
template <const KernelClass& K>
uint32_t reshapeKernelClass(Net* net, uint32_t env, uint32_t layer) {
  return reshapeKernelClass(VkOp(net, env, layer), K);
}

/// The classes that run a kernel for each piece of their work (a batch item by an operand) keep up to
/// kSlots pipelines, slot k in words 1 + 2k.
inline constexpr uint32_t kSlots = 8;
constexpr uint32_t slotWord(uint32_t k) { return 1 + 2 * k; }
/// Their handle words: the first word of every slot.
inline constexpr uint64_t kSlotHandles = [] {
  uint64_t bits = 0;
  for (uint32_t k = 0; k < kSlots; ++k) bits |= uint64_t{1} << slotWord(k);
  return bits;
}();
/// Destroys the pipelines of every slot.
void destroySlots(const VkOp& op);
/// True when the first `count` slots hold pipelines and the first was built for `global`: the first
/// stands for all, and a batch change adds pipelines. False when `count` is more than the slots.
bool slotsBuiltFor(const VkOp& op, uint32_t count, const uint32_t global[3]);
/// The create and destroy of such a class.
template <uint32_t (*Build)(const VkOp& op)>
uint32_t createSlotted(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  return Build(VkOp(net, env, layer));
}
uint32_t destroySlotted(Net* net, uint32_t env, uint32_t layer, uint32_t);

/// For the classes that are rows of a table: `F` of the operator and of the row that `Row` finds for
/// class `Id`.
template <auto Row, auto F, uint32_t Id>
auto onRow(const VkOp& op) {
  return F(op, Row(Id));
}

/// The record of an operator class of `Id` whose objects have `Size` bytes.
template <uint32_t Id, uint32_t Size, auto Create, auto Destroy, auto Reshape, auto Forward = forwardNoOp>
constexpr OpEnvDef opEnvDef() {
  return {.head = {Size, cpu::initOpEnv<Id, Size>, ZelN_NopRelease},
          .create = Create,
          .destroy = Destroy,
          .reshape = Reshape,
          .forward = Forward};
}

/// A record without an `init` slot: its objects always arrive with the net.
constexpr OpEnvDef withoutInit(OpEnvDef d) {
  d.head.init = nullptr;
  return d;
}

/// The record of a one-kernel class; a class that owns more than its pipeline, or checks at forward,
/// gives its own destroy or forward.
template <uint32_t Id, uint32_t Size, const KernelClass& K, auto Destroy = destroyKernelClass<K>,
          auto Forward = forwardNoOp>
constexpr OpEnvDef kernelClassDef() {
  return opEnvDef<Id, Size, createKernelClass<K>, Destroy, reshapeKernelClass<K>, Forward>();
}

}  // namespace vorta::ovra::vk
