/*
 * Shared groundwork for the Vulkan operators: work group sizing, pipeline building and recording,
 * constant upload, and scratch blocks. Pipelines and device objects live as handles in numbered
 * words of each operator's object, and that is the state these functions share. On reshape,
 * reshapeKernelClass computes the global size, rebuilds through the class's build function only if
 * that size changed, then records the dispatch with fresh push words. Constants are checked
 * against the parameter blob before they are copied to the device, and a nonzero data field marks
 * an upload already done. Scratch blocks are reserved during planning by index and turned into
 * handles later by holdPlanBlock or holdCopyBlock.
 */
#include "ovra/vulkan/op_frame.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "ovra/format/pool.h"
#include "ovra/vulkan/half.h"
#include "ovra/vulkan/memory_plan.h"

namespace vorta::ovra::vk {
namespace {

// A stored size counts only if all three axes are nonzero: {8, 4, 0} is treated as absent, and
// local is then left untouched for the caller to fill.
bool storedLocal(const VkOp& op, uint32_t local[3], uint32_t word) {
  const uint32_t* w = op.words() + word;
  if (w[0] == 0 || w[1] == 0 || w[2] == 0) return false;
  for (int i = 0; i < 3; ++i) local[i] = w[i];
  return true;
}

void storeLocal(const VkOp& op, const uint32_t local[3], uint32_t word) {
  for (int i = 0; i < 3; ++i) op.words()[word + i] = local[i];
}

}  // namespace

// chooseLocalSize gets a copy of the global size, so the caller's values stay as they were. The
// choice is written back to the operator's words, and later calls reuse it even if the global size
// has changed since.
void storedOrChoose(const VkOp& op, const uint32_t global[3], uint32_t local[3], uint32_t word) {
  if (storedLocal(op, local, word)) return;
  uint32_t rounded[3] = {global[0], global[1], global[2]};
  chooseLocalSize(runtime()->device, rounded, local);
  storeLocal(op, local, word);
}

// Unlike storedOrChoose, the fit does not depend on the global size: it starts from 32 x 32 x z0
// and the device, so a resize does not make the stored result stale.
void storedOrFit(const VkOp& op, uint32_t z0, uint32_t local[3], uint32_t word) {
  if (storedLocal(op, local, word)) return;
  fitLocalSize(runtime()->device, 32, 32, static_cast<int32_t>(z0), local);
  storeLocal(op, local, word);
}

// Null objects are skipped but still use up their index, so access must hold one entry per
// binding, empty ones included.
void setAccessModes(std::span<Data* const> objects, std::span<const Access> access) {
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i] != nullptr) setAccess(objects[i], static_cast<int32_t>(access[i]));
  }
}

uint32_t checkSizes(const char* name, const uint32_t global[3], const uint32_t local[3]) {
  const DeviceInfo& d = runtime()->device;
  uint64_t invocations = 1;
  bool fits = true;
  for (int i = 0; i < 3; ++i) {
    invocations *= local[i];
    // Group counts round up: a global size of 33 in groups of 32 gives (33 + 31) / 32 = 2. The sum
    // is taken in 64 bits so a global size near the 32-bit limit cannot wrap, and a zero local
    // size skips the division and fails the test below.
    const uint64_t groups = local[i] == 0 ? 0 : (uint64_t{global[i]} + local[i] - 1) / local[i];
    fits = fits && local[i] != 0 && local[i] <= d.maxComputeWorkGroupSize[i] &&
           groups <= d.maxComputeWorkGroupCount[i];
  }
  if (fits && invocations <= d.maxComputeWorkGroupInvocations) return kZelNOk;
  std::printf("Vulkan %s: global size %ux%ux%u in work groups of %ux%ux%u does not fit the device.\n", name,
              global[0], global[1], global[2], local[0], local[1], local[2]);
  return kZelNBadArgument;
}

// A zero axis gives zero groups, which checkSizes accepts, so global sizes read from a stored
// object need this separate test.
uint32_t checkStoredGlobal(const char* name, const uint32_t global[3]) {
  if (global[0] != 0 && global[1] != 0 && global[2] != 0) return kZelNOk;
  std::printf("Vulkan %s: the stored global size %ux%ux%u has an empty axis.\n", name, global[0], global[1],
              global[2]);
  return kZelNBadArgument;
}

uint32_t buildKernel(const VkOp& op, uint32_t k, const KernelSpec& spec) {
  // The old pipeline goes first, so after any failure below the word holds null; builtFor then
  // reports false and recordKernel refuses to dispatch.
  destroyKernel(op, k);
  // Sizes may come from the stored object: a damaged one is refused before it reaches a dispatch.
  RETURN_OVRA(checkSizes(spec.name, spec.global, spec.local));
  for (size_t i = 0; i < spec.objects.size(); ++i) {
    // Tensors must have their device objects; only a declared-empty binding may be null.
    if (spec.objects[i] == nullptr && spec.access[i] != Access::kNone) {
      std::printf("Vulkan %s: binding %zu has no device object.\n", spec.name, i);
      return kZelNNoMemory;
    }
  }
  setAccessModes(spec.objects, spec.access);
  Pipeline* p = createPipeline(spec.constants, spec.objects, spec.pushWords, spec.name, spec.global,
                               spec.local, spec.dtype, op.context());
  if (p == nullptr) {
    std::printf("Vulkan %s: the pipeline could not be built.\n", spec.name);
    return kZelNNoMemory;
  }
  op.setHandle(k, p);
  return kZelNOk;
}

// Clearing the word makes a second call harmless, and a word that never held a pipeline is
// accepted too.
void destroyKernel(const VkOp& op, uint32_t k) {
  if (Pipeline* p = op.handle<Pipeline>(k)) destroyPipeline(p);
  op.setHandle<Pipeline>(k, nullptr);
}

// Needs an earlier successful buildKernel on the same word. Access modes are set again before each
// dispatch because other operators may have set different ones on the same objects.
uint32_t recordKernel(const VkOp& op, uint32_t k, std::span<Data* const> objects,
                      std::span<const Access> access, std::span<const uint32_t> push) {
  Pipeline* p = op.handle<Pipeline>(k);
  if (p == nullptr) return kZelNNoMemory;
  setAccessModes(objects, access);
  recordDispatch(p, objects, push);
  return kZelNOk;
}

// Only the global size is compared. Push words are supplied at each recording and need no rebuild,
// but a change to specialization constants or the local size alone goes unnoticed here.
bool builtFor(const VkOp& op, uint32_t k, const uint32_t global[3]) {
  const Pipeline* p = op.handle<Pipeline>(k);
  return p != nullptr && p->global[0] == global[0] && p->global[1] == global[1] && p->global[2] == global[2];
}

// Returns null unless the type matches exactly and all count elements lie inside the parameter
// blob. The first test keeps the subtraction from wrapping. The bias is taken off only for the
// bounds check: 16 floats at unbiased offset 64 need a blob of at least 64 + 64 = 128 bytes. The
// pointer adds dataRef as it stands.
const void* constantValues(const VkOp& op, const Tensor& k, uint64_t count, DType type) {
  const NetHeader* h = header(op.net());
  const auto code = static_cast<uint32_t>(type);
  if (k.dataRef < kBaseBias || k.dataType != code ||
      uint64_t{k.dataRef} - kBaseBias + count * elementSize(code) > h->paramSize)
    return nullptr;
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(h->paramBase + k.dataRef));
}

const float* constantFloats(const VkOp& op, const Tensor& k, uint64_t count) {
  return static_cast<const float*>(constantValues(op, k, count, DType::kFloat32));
}

// Tries 32-bit floats first and then half floats, which are widened one by one. A type mismatch in
// the first lookup is therefore an expected outcome, and out is not touched when both fail.
bool floatsOf(const VkOp& op, const Tensor& k, uint64_t count, std::vector<float>& out) {
  if (const float* values = constantFloats(op, k, count)) {
    out.assign(values, values + count);
    return true;
  }
  const auto* halves = static_cast<const uint16_t*>(constantValues(op, k, count, DType::kFloat16));
  if (halves == nullptr) return false;
  out.resize(count);
  for (uint64_t i = 0; i < count; ++i) out[i] = floatFromHalf(halves[i]);
  return true;
}

namespace {
// The count takes the n position of createDataFromHost, with width, height, depth and channels all
// 1.
Data* uploadVector(const VkOp& op, const float* values, uint32_t count) {
  return createDataFromHost(values, 1, 1, 1, 1, count, 1, static_cast<uint32_t>(Layout::kVector),
                            static_cast<uint32_t>(DType::kFloat32), op.context());
}
}  // namespace

// Widens the constant to 32-bit floats and leaves the device object in k.data, where the next call
// finds it and returns early.
uint32_t uploadWeights(const VkOp& op, Tensor& k, uint32_t group, uint64_t stored, const char* name) {
  if (k.data != 0) return kZelNOk;
  const uint32_t layout = k.layout;
  const bool weights = layout == static_cast<uint32_t>(Layout::kWeights) ||
                       layout == static_cast<uint32_t>(Layout::kWeightsB) ||
                       layout == static_cast<uint32_t>(Layout::kWeightsC) ||
                       layout == static_cast<uint32_t>(Layout::kWeights3D);
  const uint32_t depth = std::max(k.d, 1u);
  const auto f32 = static_cast<uint32_t>(DType::kFloat32);
  // The form is the byte size of the whole weight layout, which can exceed the stored values. It
  // stays 0 for other layouts, for which hostFormBytes is not asked.
  const uint64_t form =
      weights ? hostFormBytes(k.w, k.h, depth, k.c, k.n, static_cast<int32_t>(group), layout, f32) : 0;
  std::vector<float> staged;
  if (!weights || !floatsOf(op, k, stored, staged) || form < stored * sizeof(float)) {
    std::printf("Vulkan %s: weights of layout %u and type %u do not hold %llu values in a weight form.\n",
                name, layout, k.dataType, static_cast<unsigned long long>(stored));
    return kZelNBadArgument;
  }
  // Fills the tail with zeros so the upload has a full form to read: 10 stored values in a 64-byte
  // form become 16 floats, the last 6 zero. The test above ensures that this resize never cuts
  // values off.
  staged.resize(form / sizeof(float), 0.0f);
  k.data = reinterpret_cast<uint64_t>(createDataFromHost(
      staged.data(), k.w, k.h, depth, k.c, k.n, static_cast<int32_t>(group), layout, f32, op.context()));
  return k.data == 0 ? kZelNNoMemory : kZelNOk;
}

// The vector is padded with zeros to a multiple of four, so 6 channels upload 8 floats. A null k
// uploads all zeros, which lets a kernel keep its binding when the layer has no such constant. A
// constant with more values than channels is accepted and its first ones are used.
uint32_t uploadChannels(const VkOp& op, const Tensor* k, uint32_t channels, uint64_t* field) {
  if (*field != 0) return kZelNOk;
  std::vector<float> padded(align4(channels), 0.0f);
  if (k != nullptr) {
    const uint64_t held = uint64_t{k->n} * k->c * k->h * k->w;
    std::vector<float> values;
    if (held < channels || !floatsOf(op, *k, channels, values)) {
      std::printf("Vulkan: a constant holds %llu of %u channel values.\n",
                  static_cast<unsigned long long>(held), channels);
      return kZelNBadArgument;
    }
    std::copy(values.begin(), values.end(), padded.begin());
  }
  *field = reinterpret_cast<uint64_t>(uploadVector(op, padded.data(), static_cast<uint32_t>(padded.size())));
  return *field == 0 ? kZelNNoMemory : kZelNOk;
}

// The weights are uploaded straight from the blob, so they must already be packed in blocks of 16
// bytes. With 9 taps, one input slice and two output slices that is 9 * 1 * 2 * 16 = 288 bytes.
// The range is checked even when the device object already exists.
uint32_t uploadQuantBlocks(const VkOp& op, Tensor& w, uint32_t taps, uint32_t inC, uint32_t outC,
                           const char* name) {
  const NetHeader* h = header(op.net());
  const uint64_t packedBytes = uint64_t{taps} * slices(inC) * slices(outC) * 16;
  if (w.dataType != typecode::kUint8 || w.dataRef < kBaseBias ||
      uint64_t{w.dataRef} - kBaseBias + packedBytes > h->paramSize) {
    std::printf("Vulkan %s (8-bit): the packed weights are not bytes inside the parameter blob.\n", name);
    return kZelNBadArgument;
  }
  if (w.data != 0) return kZelNOk;
  const void* packed = reinterpret_cast<const void*>(static_cast<uintptr_t>(h->paramBase + w.dataRef));
  w.data = reinterpret_cast<uint64_t>(
      createDataFromHost(packed, taps, 1, 1, inC, outC, 1, kWeightLayout, typecode::kUint8, op.context()));
  return w.data == 0 ? kZelNNoMemory : kZelNOk;
}

// With a bias tensor the device object is kept in b->data; without one, a zero vector is kept in
// the operator's zeroWord and reused by later calls.
uint32_t uploadQuantBias(const VkOp& op, Tensor* b, uint32_t outC, uint32_t zeroWord, const char* name) {
  std::vector<int32_t> bias(align4(outC), 0);
  if (b != nullptr) {
    const auto* values = static_cast<const int32_t*>(constantValues(op, *b, outC, DType::kInt32));
    if (values == nullptr) {
      std::printf("Vulkan %s (8-bit): the bias is not %u int32 values.\n", name, outC);
      return kZelNBadArgument;
    }
    std::copy(values, values + outC, bias.begin());
  }
  uint64_t zeros = reinterpret_cast<uint64_t>(op.handle<Data>(zeroWord));
  // Without a bias, field points at a local copy of the handle, which is why the value has to be
  // written back to zeroWord at the end.
  uint64_t* field = b != nullptr ? &b->data : &zeros;
  if (*field == 0) {
    *field = reinterpret_cast<uint64_t>(createDataFromHost(bias.data(), 1, 1, 1, 1, align4(outC), 1,
                                                           static_cast<uint32_t>(Layout::kVector),
                                                           typecode::kInt32, op.context()));
    if (*field == 0) return kZelNNoMemory;
  }
  if (b == nullptr) op.setHandle(zeroWord, reinterpret_cast<Data*>(static_cast<uintptr_t>(zeros)));
  return kZelNOk;
}

// The temporary tensor exists only to tell the planner the type and size wanted, and it is freed
// before returning. What remains is the block index in the given word, one less than the tensor's
// dataRef. That word is written even if the assignment fails, so callers must look at the result
// first.
uint32_t takeScratchBlock(Net* net, uint32_t env, uint32_t plan, const Tensor& like, uint32_t c, uint32_t h,
                          uint32_t w, uint32_t d, uint32_t word) {
  const uint32_t t = mf_ZelN_NewTensor(net);
  if (t == 0) return kZelNNoMemory;
  Tensor& s = *at<Tensor>(net, t);
  s.dataType = like.dataType, s.n = like.n, s.c = c, s.h = h, s.w = w, s.d = d;
  const uint32_t r = mf_ZelN_VkMemPlanAssign(net, plan, t);
  at<uint32_t>(net, env)[word] = s.dataRef - 1;
  mf_ZelN_PoolFreeTensor(net, t);
  return r;
}

uint32_t planPaddedCopy(Net* net, uint32_t env, uint32_t plan, const Tensor& in, uint32_t c, uint32_t h,
                        uint32_t w, uint32_t d, uint32_t blockWord, uint32_t plannedWord) {
  const uint32_t r = takeScratchBlock(net, env, plan, in, c, h, w, d, blockWord);
  uint32_t* words = at<uint32_t>(net, env);
  words[plannedWord] = 1;
  // Releasing the block at once lets the planner hand it to later tensors, since the padded copy
  // is needed only within this operator. holdCopyBlock checks for the overlap this could cause
  // with the layer's own tensors.
  if (r == kZelNOk) mf_ZelN_VkMemPlanRelease(net, plan, words[blockWord]);
  return r;
}

// The handle is borrowed from the plan, which keeps ownership: teardown should list handleWord
// among the borrowed words of destroyObjects, not as the owned one.
uint32_t holdPlanBlock(const VkOp& op, uint32_t plan, const char* name, uint32_t blockWord,
                       uint32_t handleWord) {
  const uint32_t index = op.words()[blockWord];
  const VkPlanBlock* b = plan == 0 ? nullptr : vkPlanBlock(op.net(), plan, index);
  if (b == nullptr || b->data == 0) {
    std::printf("Vulkan %s: scratch block %u has no device object.\n", name, index);
    return kZelNBadArgument;
  }
  op.setHandle(handleWord, reinterpret_cast<Data*>(static_cast<uintptr_t>(b->data)));
  return kZelNOk;
}

uint32_t holdCopyBlock(const VkOp& op, uint32_t plan, const char* name, uint32_t blockWord,
                       uint32_t handleWord, uint32_t c, uint32_t h, uint32_t w, uint32_t d) {
  const uint32_t index = op.words()[blockWord];
  // A tensor's dataRef is its block index plus one, so scratch block 2 clashes with a tensor whose
  // dataRef is 3. Writing the padded copy there would overwrite an input still being read, or
  // share memory with the output.
  const auto owns = [index](const Tensor* t) { return t != nullptr && t->dataRef == index + 1; };
  for (uint32_t i = 0; i < op.inputCount(); ++i) {
    if (owns(op.input(i))) {
      std::printf("Vulkan %s: scratch block %u holds input %u of the layer.\n", name, index, i);
      return kZelNBadArgument;
    }
  }
  for (uint32_t i = 0; i < op.outputCount(); ++i) {
    if (owns(op.output(i))) {
      std::printf("Vulkan %s: scratch block %u holds output %u of the layer.\n", name, index, i);
      return kZelNBadArgument;
    }
  }
  RETURN_OVRA(holdPlanBlock(op, plan, name, blockWord, handleWord));
  const VkPlanBlock& b = *vkPlanBlock(op.net(), plan, index);
  const uint32_t n = op.input()->n;
  // Each axis is compared by itself, so a block 8 wide and 2 high does not serve a copy 2 wide and
  // 8 high. A depth of 0 counts as 1 on both sides.
  if (b.w < w || b.h < h || b.c < c || std::max(b.d, 1u) < std::max(d, 1u) || b.n < n) {
    std::printf(
        "Vulkan %s: scratch block %u of %ux%ux%ux%ux%u does not hold the %ux%ux%ux%ux%u padded input.\n",
        name, index, b.n, b.c, std::max(b.d, 1u), b.h, b.w, n, c, std::max(d, 1u), h, w);
    // holdPlanBlock has already stored the handle, so it is cleared to keep a block that is too
    // small from being bound later.
    op.setHandle<Data>(handleWord, nullptr);
    return kZelNBadArgument;
  }
  return kZelNOk;
}

// An ownedWord of 0 means there is nothing to destroy. Borrowed words are only set to null,
// because their objects belong to someone else.
uint32_t destroyObjects(const VkOp& op, std::span<const uint32_t> pipelines, uint32_t ownedWord,
                        std::span<const uint32_t> borrowedWords) {
  for (const uint32_t k : pipelines) destroyKernel(op, k);
  if (ownedWord != 0) {
    if (Data* owned = op.handle<Data>(ownedWord)) destroyData(owned);
    op.setHandle<Data>(ownedWord, nullptr);
  }
  for (const uint32_t k : borrowedWords) op.setHandle<Data>(k, nullptr);
  return kZelNOk;
}

// Batch items are stacked along z: two slices and three items give a z size of 6, so one dispatch
// covers the whole batch.
void wholeOutput(const VkOp& op, uint32_t global[3]) {
  const Tensor& t = *op.output();
  global[0] = t.w;
  global[1] = t.h;
  global[2] = slices(t.c) * t.n;
}

// Objects and push words are gathered again on each call, so a pipeline that is kept still sees
// new tensors and parameters.
uint32_t reshapeKernelClass(const VkOp& op, const KernelClass& k) {
  uint32_t global[3];
  k.global(op, global);
  if (!builtFor(op, k.pipelineWord, global)) RETURN_OVRA(k.build(op));
  return recordKernel(op, k.pipelineWord, k.objects(op), k.access, k.push(op));
}

// Thirteen words whose order the shader depends on: five for the source frame, five for the
// target, the batch count, then the offsets. Both frames use the input's slices, as only width and
// height differ. A negative offset keeps its bit pattern, so -1 is passed as 0xFFFFFFFF.
std::vector<uint32_t> framePush(const Tensor& in, uint32_t w, uint32_t h, int32_t left, int32_t top) {
  return {3,
          in.w,
          in.h,
          slices(in.c),
          in.w * in.h,
          3,
          w,
          h,
          slices(in.c),
          w * h,
          in.n,
          static_cast<uint32_t>(left),
          static_cast<uint32_t>(top)};
}

void destroySlots(const VkOp& op) {
  for (uint32_t k = 0; k < kSlots; ++k) destroyKernel(op, slotWord(k));
}

// Looks only at the last slot's presence and the first slot's size, so slots have to be built in
// ascending order and together. The count tests come first because count - 1 would wrap at zero.
bool slotsBuiltFor(const VkOp& op, uint32_t count, const uint32_t global[3]) {
  return count <= kSlots && count > 0 && op.handle<Pipeline>(slotWord(count - 1)) != nullptr &&
         builtFor(op, slotWord(0), global);
}

uint32_t destroySlotted(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  destroySlots(VkOp(net, env, layer));
  return kZelNOk;
}

uint32_t forwardNoOp(Net*, uint32_t, uint32_t) { return kZelNOk; }

}  // namespace vorta::ovra::vk
