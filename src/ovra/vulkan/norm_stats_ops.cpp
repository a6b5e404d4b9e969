// The normalisations through statistics in scratch blocks of the memory plan, chosen when the net is
// converted (the planning routines at the end). InstanceNorm (class 836): a reduction kernel writes
// the mean and the variance of every plane, and a second kernel normalises with them; a third block
// of the input's shape is reserved beside them, as the stored objects expect. GroupNorm (927): the
// means of every group of channels, the squared differences from them, their means, then the
// normalisation, four kernels over one push block. The OpType 105 class (1033): InstanceNorm's two
// kernels, the normalised element then times input 1 plus input 2 at its position, then the fused
// activation of word 11.

#include <algorithm>
#include <bit>
#include <cstdio>
#include <span>

#include "ovra/format/layer_records.h"
#include "ovra/vulkan/memory_plan.h"
#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 244;
constexpr uint32_t kPipelineWords[4] = {1, 3, 5, 7};

// Where a pipeline keeps its global and local sizes and the flag that says they are preset.
struct SizeWords {
  uint32_t global, local, preset;
};
constexpr SizeWords kSizeWords[4] = {{19, 31, 43}, {22, 34, 44}, {25, 37, 45}, {28, 40, 46}};
// Scratch objects A, B (or X) and C (or S), from the plan's blocks named in words 47, 48 and 49.
constexpr uint32_t kScratchWords[3] = {9, 11, 13};
constexpr uint32_t kBlockWords[3] = {47, 48, 49};
constexpr uint32_t kZerosWord = 15;  // a zero vector these classes make for absent constants
constexpr uint32_t kEpsilonWord = 8;
constexpr uint32_t kAffineMode = 4;
constexpr uint32_t kReduceWidth = 16;
constexpr uint32_t kGroupReduceLocal[3] = {8, 8, 1};

// The layer words of the two records: affine flag and activation.
struct Words {
  uint32_t affine, activation;
};
constexpr Words kInstanceWords{9, 10};
constexpr Words kGroupWords{10, 11};
constexpr uint32_t kGroupCountWord = 9;

Data* scratch(const VkOp& op, uint32_t k) { return op.handle<Data>(kScratchWords[k]); }
bool affine(const VkOp& op, const Words& w) { return op.layerWord(w.affine) == kAffineMode; }
bool prelu(const VkOp& op, const Words& w) {
  return op.layerWord(w.activation) == static_cast<uint32_t>(FusedActivation::kPrelu);
}

// The stored sizes of a pipeline when its preset flag is set; otherwise the computed ones, written back.
// 2 with a line when stored ones have an empty axis (the local size is checked as the kernel is built).
uint32_t sizesOf(const VkOp& op, const SizeWords& at, const uint32_t computedGlobal[3],
                 const uint32_t computedLocal[3], const char* name, uint32_t global[3], uint32_t local[3]) {
  uint32_t* w = op.words();
  for (int i = 0; i < 3; ++i) {
    if (w[at.preset] == 0) w[at.global + i] = computedGlobal[i], w[at.local + i] = computedLocal[i];
    global[i] = w[at.global + i];
    local[i] = w[at.local + i];
  }
  return w[at.preset] == 0 ? kZelNOk : checkStoredGlobal(name, global);
}

// The scratch objects in `scratchWords`: the data objects of the memory plan's blocks in `blockWords`.
uint32_t lookUpScratch(const VkOp& op, uint32_t plan, const char* name, std::span<const uint32_t> blockWords,
                       std::span<const uint32_t> scratchWords) {
  for (size_t i = 0; i < blockWords.size(); ++i)
    RETURN_OVRA(holdPlanBlock(op, plan, name, blockWords[i], scratchWords[i]));
  return kZelNOk;
}

// Every constant as one value per channel, and the zeros (kept in `zerosWord`) that stand for absent
// ones; `needed` when the layer must have a constant.
uint32_t uploadConstants(const VkOp& op, bool needed, const char* name, uint32_t zerosWord = kZerosWord) {
  const uint32_t channels = op.output()->c, count = op.constantCount();
  if (needed && count < 1) {
    std::printf("Vulkan %s: the layer has no constants.\n", name);
    return kZelNBadArgument;
  }
  for (uint32_t i = 0; i < count; ++i)
    RETURN_OVRA(uploadChannels(op, op.constant(i), channels, &op.constant(i)->data));
  auto zeros = reinterpret_cast<uint64_t>(op.handle<Data>(zerosWord));
  const uint32_t r = uploadChannels(op, nullptr, channels, &zeros);
  op.setHandle(zerosWord, reinterpret_cast<Data*>(static_cast<uintptr_t>(zeros)));
  return r;
}

Data* scaleOf(const VkOp& op, const Words& w, uint32_t zerosWord = kZerosWord) {
  return affine(op, w) ? dataOf(op.constant(0)) : op.handle<Data>(zerosWord);
}
Data* shiftOf(const VkOp& op, const Words& w, uint32_t zerosWord = kZerosWord) {
  return affine(op, w) ? dataOf(op.constant(op.constantCount() > 1 ? 1 : 0)) : op.handle<Data>(zerosWord);
}

bool sameShapes(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  return in.c == t.c && in.h == t.h && in.w == t.w && in.n == t.n && in.h * in.w != 0;
}

// Destroys the pipelines and the zero vector at their words and forgets the scratch objects.
uint32_t destroyAll(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  return destroyObjects(VkOp(net, env, layer), kPipelineWords, kZerosWord, kScratchWords);
}

// The pipelines follow the shapes they were built for; a change needs the net created again.
bool stillFits(const VkOp& op, uint32_t last) {
  const Tensor& t = *op.output();
  const uint32_t global[3] = {t.w, t.h, slices(t.c) * t.n};
  if (builtFor(op, kPipelineWords[last], global)) return true;
  std::printf("Vulkan normalisation: the shapes changed after creation.\n");
  return false;
}

// A scratch block of one depth.
uint32_t takeBlock(Net* net, uint32_t env, uint32_t plan, const Tensor& like, uint32_t c, uint32_t h,
                   uint32_t w, uint32_t word) {
  return takeScratchBlock(net, env, plan, like, c, h, w, 1, word);
}

// --- InstanceNorm

constexpr Access kReduceAccess[] = {Access::kRead, Access::kWrite, Access::kWrite};
constexpr Access kNormaliseAccess[] = {Access::kRead, Access::kRead,  Access::kRead, Access::kNone,
                                       Access::kNone, Access::kWrite, Access::kNone};

std::vector<Data*> instanceReduceObjects(const VkOp& op) {
  return {dataOf(op.input()), scratch(op, 0), scratch(op, 2)};
}

// Scale and shift, then the slopes (the third constant) or the shift again.
std::vector<Data*> instanceNormaliseObjects(const VkOp& op) {
  Data* shift = shiftOf(op, kInstanceWords);
  return {dataOf(op.input()),
          scratch(op, 0),
          scratch(op, 2),
          scaleOf(op, kInstanceWords),
          shift,
          dataOf(op.output()),
          prelu(op, kInstanceWords) ? dataOf(op.constant(2)) : shift};
}

// The block of every normalisation here: the shapes, the batches, 1 / elements per statistic and
// the epsilon of layer word `epsilonWord`.
std::vector<uint32_t> normPush(const VkOp& op, uint32_t perStatistic, uint32_t epsilonWord) {
  const Tensor &in = *op.input(), &t = *op.output();
  const float inverse = 1.0f / static_cast<float>(perStatistic);
  return planeShapesThen(in, t, {t.n, std::bit_cast<uint32_t>(inverse), op.layerWord(epsilonWord)});
}

// The block of InstanceNorm and of OpType 105, whose epsilon is in `epsilonWord`.
std::vector<uint32_t> instancePush(const VkOp& op, uint32_t epsilonWord = kEpsilonWord) {
  return normPush(op, op.input()->h * op.input()->w, epsilonWord);
}

// The reduction's default sizes for InstanceNorm and OpType 105.
void instanceReduceSizes(const VkOp& op, uint32_t global[3], uint32_t local[3]) {
  const Tensor &in = *op.input(), &t = *op.output();
  const uint32_t lx = std::min(in.w, kReduceWidth);
  global[0] = 1, global[1] = 1, global[2] = slices(t.c) * t.n;
  local[0] = lx, local[1] = std::min(in.h, maxInvocations() / lx), local[2] = 1;
}

// The normalisation's default local size for InstanceNorm and OpType 105.
void instanceNormaliseLocal(const VkOp& op, uint32_t local[3]) {
  fitLocalSize(runtime()->device, 32, 32, static_cast<int32_t>((op.output()->c + 7) / 8), local);
}

// What InstanceNorm and OpType 105 differ in when their two kernels are built: the name their lines
// give, their layer and scratch words, their bindings and the normalising kernel.
struct InstanceRoute {
  const char* name;
  Words words;
  std::span<const uint32_t> blockWords, scratchWords;
  uint32_t zerosWord;
  const SizeWords* sizeWords;     // the reduction's, then the normalisation's
  const uint32_t* pipelineWords;  // likewise
  std::vector<Data*> (*reduceObjects)(const VkOp&);
  std::vector<Data*> (*normaliseObjects)(const VkOp&);
  const char* normaliseShader;
  std::span<const Access> normaliseAccess;
  bool preluNeedsConstants;  // whether PReLU alone makes the constants required
};

// The scratch, the constants and both kernels of InstanceNorm or OpType 105, once its shapes and
// activation are accepted.
uint32_t buildInstanceKernels(const VkOp& op, uint32_t plan, const InstanceRoute& r, uint32_t activation) {
  const Tensor& t = *op.output();
  if (prelu(op, r.words) && op.constantCount() < 3) {
    std::printf("Vulkan %s: PReLU needs a third constant; the layer has %u.\n", r.name, op.constantCount());
    return kZelNBadArgument;
  }
  RETURN_OVRA(lookUpScratch(op, plan, r.name, r.blockWords, r.scratchWords));
  RETURN_OVRA(uploadConstants(op, affine(op, r.words) || (r.preluNeedsConstants && prelu(op, r.words)),
                              r.name, r.zerosWord));
  uint32_t reduceGlobal[3], reduceLocal[3];
  instanceReduceSizes(op, reduceGlobal, reduceLocal);
  std::vector<Data*> objects = r.reduceObjects(op);
  KernelSpec reduce{"instancenorm_reduce", objects, kReduceAccess, {}, 11, {}, {}, t.dataType};
  RETURN_OVRA(
      sizesOf(op, r.sizeWords[0], reduceGlobal, reduceLocal, reduce.name, reduce.global, reduce.local));
  RETURN_OVRA(buildKernel(op, r.pipelineWords[0], reduce));
  objects = r.normaliseObjects(op);
  const uint32_t constants[] = {activation, op.layerWord(r.words.affine)};
  KernelSpec normalise{r.normaliseShader, objects, r.normaliseAccess, constants, 11, {}, {}, t.dataType};
  const uint32_t global[3] = {t.w, t.h, slices(t.c) * t.n};
  uint32_t local[3] = {};
  instanceNormaliseLocal(op, local);
  RETURN_OVRA(sizesOf(op, r.sizeWords[1], global, local, normalise.name, normalise.global, normalise.local));
  return buildKernel(op, r.pipelineWords[1], normalise);
}

constexpr InstanceRoute kInstanceRoute{"InstanceNorm",
                                       kInstanceWords,
                                       kBlockWords,
                                       kScratchWords,
                                       kZerosWord,
                                       kSizeWords,
                                       kPipelineWords,
                                       instanceReduceObjects,
                                       instanceNormaliseObjects,
                                       "instancenorm",
                                       kNormaliseAccess,
                                       true};

uint32_t createInstanceNorm(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  const VkOp op(net, env, layer);
  const Tensor &in = *op.input(), &t = *op.output();
  const uint32_t activation = op.layerWord(kInstanceWords.activation);
  if (!sameShapes(op) || activation > static_cast<uint32_t>(FusedActivation::kPrelu)) {
    std::printf("Vulkan InstanceNorm: %ux%ux%u into %ux%ux%u with activation %u is not served.\n", in.c, in.h,
                in.w, t.c, t.h, t.w, activation);
    return kZelNUnsupported;
  }
  return buildInstanceKernels(op, plan, kInstanceRoute, activation);
}

uint32_t reshapeInstanceNorm(Net* net, uint32_t env, uint32_t layer) {
  const VkOp op(net, env, layer);
  if (!stillFits(op, 1)) return kZelNUnsupported;
  const std::vector<uint32_t> push = instancePush(op);
  RETURN_OVRA(recordKernel(op, kPipelineWords[0], instanceReduceObjects(op), kReduceAccess, push));
  return recordKernel(op, kPipelineWords[1], instanceNormaliseObjects(op), kNormaliseAccess, push);
}

// --- GroupNorm

constexpr Access kMeanAccess[] = {Access::kRead, Access::kWrite};
constexpr Access kSquareAccess[] = {Access::kRead, Access::kRead, Access::kWrite};
constexpr Access kGroupNormaliseAccess[] = {Access::kRead, Access::kRead, Access::kRead,
                                            Access::kNone, Access::kNone, Access::kWrite};
constexpr uint32_t kChannelsPerSlice = 4;

struct GroupStep {
  const char* shader;
  std::span<const Access> access;
};
constexpr GroupStep kGroupSteps[] = {{"groupnorm_reduce_mean", kMeanAccess},
                                     {"groupnorm_sub_mean_square", kSquareAccess},
                                     {"groupnorm_reduce_square", kMeanAccess},
                                     {"groupnorm", kGroupNormaliseAccess}};

uint32_t groupsOf(const VkOp& op) { return op.layerWord(kGroupCountWord); }

// Means, squares, variances, normalisation: the objects of step k.
std::vector<Data*> groupObjects(const VkOp& op, uint32_t k) {
  Data* in = dataOf(op.input());
  switch (k) {
    case 0: return {in, scratch(op, 0)};
    case 1: return {in, scratch(op, 0), scratch(op, 1)};
    case 2: return {scratch(op, 1), scratch(op, 2)};
    default:
      return {in,
              scratch(op, 0),
              scratch(op, 2),
              scaleOf(op, kGroupWords),
              shiftOf(op, kGroupWords),
              dataOf(op.output())};
  }
}

std::vector<uint32_t> groupPush(const VkOp& op) {
  const Tensor& in = *op.input();
  const uint32_t g = groupsOf(op);
  std::vector<uint32_t> push = normPush(op, in.c * in.h * in.w / g, kEpsilonWord);
  push.push_back(g);
  return push;
}

uint32_t createGroupNorm(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  const VkOp op(net, env, layer);
  const Tensor &in = *op.input(), &t = *op.output();
  const uint32_t g = groupsOf(op), activation = op.layerWord(kGroupWords.activation);
  if ((g == 0 ? 0 : in.c / g) % kChannelsPerSlice != 0) {
    std::printf("Unsupported channel size\n");
    return kZelNNoBackend;
  }
  // No groups pass the check above with 0 channels each; there is nothing to divide the channels by.
  if (g == 0) {
    std::printf("Vulkan GroupNorm: the layer has a group count of 0.\n");
    return kZelNBadArgument;
  }
  if (!sameShapes(op) || in.c % g != 0 || activation > static_cast<uint32_t>(FusedActivation::kRelu6)) {
    std::printf("Vulkan GroupNorm: %u groups of %ux%ux%u with activation %u are not served.\n", g, in.c, in.h,
                in.w, activation);
    return kZelNUnsupported;
  }
  RETURN_OVRA(lookUpScratch(op, plan, "GroupNorm", kBlockWords, kScratchWords));
  RETURN_OVRA(uploadConstants(op, affine(op, kGroupWords) || prelu(op, kGroupWords), "GroupNorm"));
  const uint32_t statGlobal[3] = {1, 1, slices(g) * t.n}, wholeGlobal[3] = {t.w, t.h, slices(t.c) * t.n};
  uint32_t wholeLocal[3] = {};
  fitLocalSize(runtime()->device, 32, 32, static_cast<int32_t>((t.c + 7) / 8), wholeLocal);
  const uint32_t constants[] = {activation, op.layerWord(kGroupWords.affine)};
  for (uint32_t k = 0; k < 4; ++k) {
    const bool reduction = k == 0 || k == 2;
    const std::vector<Data*> objects = groupObjects(op, k);
    KernelSpec spec{kGroupSteps[k].shader,
                    objects,
                    kGroupSteps[k].access,
                    k == 3 ? std::span<const uint32_t>(constants) : std::span<const uint32_t>(),
                    12,
                    {},
                    {},
                    t.dataType};
    RETURN_OVRA(sizesOf(op, kSizeWords[k], reduction ? statGlobal : wholeGlobal,
                        reduction ? kGroupReduceLocal : wholeLocal, spec.name, spec.global, spec.local));
    RETURN_OVRA(buildKernel(op, kPipelineWords[k], spec));
  }
  return kZelNOk;
}

uint32_t reshapeGroupNorm(Net* net, uint32_t env, uint32_t layer) {
  const VkOp op(net, env, layer);
  if (!stillFits(op, 3)) return kZelNUnsupported;
  const std::vector<uint32_t> push = groupPush(op);
  for (uint32_t k = 0; k < 4; ++k)
    RETURN_OVRA(recordKernel(op, kPipelineWords[k], groupObjects(op, k), kGroupSteps[k].access, push));
  return kZelNOk;
}

// --- OpType 105

constexpr uint32_t kMadEnvSize = 236;
constexpr uint32_t kMadPipelineWords[2] = {1, 3};
constexpr SizeWords kMadSizeWords[2] = {{11, 17, 23}, {14, 20, 24}};
// Scratch A (means) and B (variances), from the plan's blocks named in words 25 and 26.
constexpr uint32_t kMadScratchWords[2] = {5, 7};
constexpr uint32_t kMadBlockWords[2] = {25, 26};
constexpr uint32_t kMadZerosWord = 9;
// Word 8 must be 0; word 9 is the epsilon, word 10 the affine flag and word 11 the fused activation.
constexpr uint32_t kMadModeWord = 8, kMadEpsilonWord = 9;
constexpr Words kMadWords{10, 11};

constexpr Access kMadNormaliseAccess[] = {Access::kRead, Access::kRead,  Access::kRead,
                                          Access::kRead, Access::kRead,  Access::kNone,
                                          Access::kNone, Access::kWrite, Access::kNone};

std::vector<Data*> madReduceObjects(const VkOp& op) {
  return {dataOf(op.input()), op.handle<Data>(kMadScratchWords[0]), op.handle<Data>(kMadScratchWords[1])};
}

// The ninth binding: constant 2, the slopes, under PReLU; else the second constant (or its zeros).
std::vector<Data*> madNormaliseObjects(const VkOp& op) {
  Data* shift = shiftOf(op, kMadWords, kMadZerosWord);
  return {dataOf(op.input()),
          dataOf(op.input(1)),
          dataOf(op.input(2)),
          op.handle<Data>(kMadScratchWords[0]),
          op.handle<Data>(kMadScratchWords[1]),
          scaleOf(op, kMadWords, kMadZerosWord),
          shift,
          dataOf(op.output()),
          prelu(op, kMadWords) ? dataOf(op.constant(2)) : shift};
}

constexpr InstanceRoute kMadRoute{"OpType 105",        kMadWords,     kMadBlockWords,      kMadScratchWords,
                                  kMadZerosWord,       kMadSizeWords, kMadPipelineWords,   madReduceObjects,
                                  madNormaliseObjects, "mad_in",      kMadNormaliseAccess, false};

uint32_t createMad(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  const VkOp op(net, env, layer);
  const Tensor &in = *op.input(), &t = *op.output();
  if (op.layerWord(kMadModeWord) != 0) {
    std::printf("Vulkan OpType 105: mode %u is not served.\n", op.layerWord(kMadModeWord));
    return kZelNUnsupported;
  }
  const auto fits = [&t](const Tensor* m) {
    return m != nullptr && m->c == t.c && m->h == t.h && m->w == t.w && m->n == t.n;
  };
  // Inputs 1 and 2 scale and shift every element.
  if (!sameShapes(op) || op.inputCount() != 3 || !fits(op.input(1)) || !fits(op.input(2))) {
    std::printf("Vulkan OpType 105: %u inputs of %ux%ux%u into %ux%ux%u are not served.\n", op.inputCount(),
                in.c, in.h, in.w, t.c, t.h, t.w);
    return kZelNIncompatible;
  }
  const uint32_t activation = op.layerWord(kMadWords.activation);
  if (activation > static_cast<uint32_t>(FusedActivation::kPrelu)) {
    std::printf("Vulkan OpType 105: activation %u is not served.\n", activation);
    return kZelNUnsupported;
  }
  return buildInstanceKernels(op, plan, kMadRoute, activation);
}

uint32_t destroyMad(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  return destroyObjects(VkOp(net, env, layer), kMadPipelineWords, kMadZerosWord, kMadScratchWords);
}

uint32_t reshapeMad(Net* net, uint32_t env, uint32_t layer) {
  const VkOp op(net, env, layer);
  if (!stillFits(op, 1)) return kZelNUnsupported;
  const std::vector<uint32_t> push = instancePush(op, kMadEpsilonWord);
  RETURN_OVRA(recordKernel(op, kMadPipelineWords[0], madReduceObjects(op), kReduceAccess, push));
  return recordKernel(op, kMadPipelineWords[1], madNormaliseObjects(op), kMadNormaliseAccess, push);
}

}  // namespace

const uint64_t kVkNormHandles =
    handleWords({kPipelineWords[0], kPipelineWords[1], kPipelineWords[2], kPipelineWords[3], kScratchWords[0],
                 kScratchWords[1], kScratchWords[2], kZerosWord});
const uint64_t kVkInstanceNormMadHandles = handleWords(
    {kMadPipelineWords[0], kMadPipelineWords[1], kMadScratchWords[0], kMadScratchWords[1], kMadZerosWord});
const OpEnvDef kVkInstanceNormDef =
    opEnvDef<kVkInstanceNormClass, kEnvSize, createInstanceNorm, destroyAll, reshapeInstanceNorm>();

const OpEnvDef kVkGroupNormDef =
    opEnvDef<kVkGroupNormClass, kEnvSize, createGroupNorm, destroyAll, reshapeGroupNorm>();

// No init slot, and a preForward that does nothing.
const OpEnvDef kVkInstanceNormMadDef = [] {
  OpEnvDef d =
      withoutInit(opEnvDef<kVkInstanceNormMadClass, kMadEnvSize, createMad, destroyMad, reshapeMad>());
  d.preForward = forwardNoOp;
  return d;
}();

// Blocks A and C hold a value per channel (InstanceNorm) or per group (GroupNorm) of every batch item,
// block B the input's shape; all are free again for later layers.
uint32_t planNormScratch(Net* net, uint32_t env, uint32_t layer, uint32_t plan, bool groups) {
  const VkOp op(net, env, layer);
  const Tensor& in = *op.input();
  const uint32_t c = groups ? std::max(groupsOf(op), 1u) : in.c;
  RETURN_OVRA(takeBlock(net, env, plan, in, c, 1, 1, kBlockWords[0]));
  RETURN_OVRA(takeBlock(net, env, plan, in, c, 1, 1, kBlockWords[2]));
  RETURN_OVRA(takeBlock(net, env, plan, in, in.c, in.h, in.w, kBlockWords[1]));
  for (const uint32_t k : {kBlockWords[0], kBlockWords[2], kBlockWords[1]})
    mf_ZelN_VkMemPlanRelease(net, plan, op.words()[k]);
  return kZelNOk;
}

// Blocks A and B of OpType 105 hold a value per channel of every batch item; both are free again for
// later layers.
uint32_t planMadScratch(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  const VkOp op(net, env, layer);
  const Tensor& in = *op.input();
  for (const uint32_t k : kMadBlockWords) RETURN_OVRA(takeBlock(net, env, plan, in, in.c, 1, 1, k));
  for (const uint32_t k : kMadBlockWords) mf_ZelN_VkMemPlanRelease(net, plan, op.words()[k]);
  return kZelNOk;
}

}  // namespace vorta::ovra::vk
