// InstanceNorm (class 836): a reduction kernel writes the mean and the variance of every plane into
// two scratch blocks of the memory plan, and a second kernel normalises with them. The blocks are
// chosen when the net is converted (planInstanceNormScratch); a third block of the input's shape is
// reserved beside them, as the stored objects expect.

#include <algorithm>
#include <bit>
#include <cstdio>

#include "ovra/format/layer_records.h"
#include "ovra/format/pool.h"
#include "ovra/vulkan/memory_plan.h"
#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 244;
constexpr uint32_t kReducePipelineWord = 1, kNormalisePipelineWord = 3;
constexpr uint32_t kMeansWord = 9, kSpareWord = 11, kVariancesWord = 13;
// Each entry starts a run of three words, x, y and z, for the reduction (index 0) or the
// normalisation (index 1): the global sizes fill words 19 to 21 and 22 to 24.
constexpr uint32_t kGlobalWords[2] = {19, 22};
constexpr uint32_t kLocalWords[2] = {31, 34};
constexpr uint32_t kPresetWords[2] = {43, 44};
constexpr uint32_t kZerosWord = 15;  // a zero vector this class makes for absent constants
constexpr uint32_t kMeansBlockWord = 47, kSpareBlockWord = 48, kVariancesBlockWord = 49;
// These index the layer's words, not the env's, so the 9 here does not clash with kMeansWord.
constexpr uint32_t kEpsilonWord = 8, kAffineWord = 9, kActivationWord = 10;
constexpr uint32_t kAffineMode = 4;
constexpr uint32_t kReduceWidth = 16;
constexpr Access kReduceAccess[] = {Access::kRead, Access::kWrite, Access::kWrite};
// Entry by entry the order of normaliseObjects, as kReduceAccess follows reduceObjects; a change
// to one list needs the same change in the other.
constexpr Access kNormaliseAccess[] = {Access::kRead, Access::kRead,  Access::kRead, Access::kNone,
                                       Access::kNone, Access::kWrite, Access::kNone};

uint32_t activationOf(const VkOp& op) { return op.layerWord(kActivationWord); }
bool affine(const VkOp& op) { return op.layerWord(kAffineWord) == kAffineMode; }

std::vector<Data*> reduceObjects(const VkOp& op) {
  return {dataOf(op.input()), op.handle<Data>(kMeansWord), op.handle<Data>(kVariancesWord)};
}

// Scale and shift (zeros, unread, without them), then the slopes (or the shift again).
std::vector<Data*> normaliseObjects(const VkOp& op) {
  Data* means = op.handle<Data>(kMeansWord);
  Data* zeros = op.handle<Data>(kZerosWord);
  Data* scale = affine(op) ? dataOf(op.constant(0)) : zeros;
  // With a single constant, index 0 is bound for the shift as well, so no index past the constants
  // is used.
  Data* shift = affine(op) ? dataOf(op.constant(op.constantCount() > 1 ? 1 : 0)) : zeros;
  // The slopes are the last constant whatever stands before them: index 2 after a scale and a
  // shift, index 0 when they are alone.
  const bool slopes = activationOf(op) == static_cast<uint32_t>(FusedActivation::kPrelu);
  return {dataOf(op.input()),
          means,
          op.handle<Data>(kVariancesWord),
          scale,
          shift,
          dataOf(op.output()),
          slopes ? dataOf(op.constant(op.constantCount() - 1)) : shift};
}

// Both kernels take this same block; its eleven words must match the 11 stated in each KernelSpec.
std::vector<uint32_t> pushOf(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  // Lets the reduction multiply instead of divide; a plane of 8 x 4 gives 1/32 = 0.03125. The
  // build has refused planes without pixels, so the divisor is not zero there.
  const float perPixel = 1.0f / static_cast<float>(in.h * in.w);
  return {in.w,
          in.h,
          slices(in.c),
          in.w * in.h,
          t.w,
          t.h,
          slices(t.c),
          t.w * t.h,
          t.n,
          std::bit_cast<uint32_t>(perPixel),
          op.layerWord(kEpsilonWord)};
}

// The stored sizes of pipeline k when its preset flag is set; otherwise `computed` is written back.
void sizesOf(const VkOp& op, uint32_t k, const uint32_t computedGlobal[3], const uint32_t computedLocal[3],
             uint32_t global[3], uint32_t local[3]) {
  // The env words are the record of the sizes: computed values are written there first, and the
  // kernel's sizes are then read back from them in both cases.
  uint32_t* w = op.words();
  for (int i = 0; i < 3; ++i) {
    if (w[kPresetWords[k]] == 0)
      w[kGlobalWords[k] + i] = computedGlobal[i], w[kLocalWords[k] + i] = computedLocal[i];
    global[i] = w[kGlobalWords[k] + i];
    local[i] = w[kLocalWords[k] + i];
  }
}

// The data object of a memory-plan block, or null.
Data* blockData(const VkOp& op, uint32_t plan, uint32_t index) {
  // Plan 0 means that there is no plan, so it is tested before any block is looked up.
  const VkPlanBlock* b = plan == 0 ? nullptr : vkPlanBlock(op.net(), plan, index);
  return b == nullptr ? nullptr : reinterpret_cast<Data*>(static_cast<uintptr_t>(b->data));
}

uint32_t uploadConstants(const VkOp& op) {
  const uint32_t channels = op.output()->c, count = op.constantCount();
  const bool slopes = activationOf(op) == static_cast<uint32_t>(FusedActivation::kPrelu);
  if ((affine(op) && count < 1) || (slopes && count < 1)) {
    std::printf("Vulkan InstanceNorm: the layer has %u constants.\n", count);
    return kZelNBadArgument;
  }
  // Scale, shift and slopes alike are uploaded with one value per output channel.
  for (uint32_t i = 0; i < count; ++i)
    RETURN_OVRA(uploadChannels(op, op.constant(i), channels, &op.constant(i)->data));
  // uploadChannels works on a 64-bit handle, so the env's pointer goes through a local. It is
  // stored back before the result is returned, so that destroy finds whatever was made even when
  // the upload reports an error.
  auto zeros = reinterpret_cast<uint64_t>(op.handle<Data>(kZerosWord));
  const uint32_t r = uploadChannels(op, nullptr, channels, &zeros);
  op.setHandle(kZerosWord, reinterpret_cast<Data*>(static_cast<uintptr_t>(zeros)));
  return r;
}

// The order matters: the scratch handles and the constants must be in place before reduceObjects
// and normaliseObjects gather them for the kernels.
uint32_t build(const VkOp& op, uint32_t plan) {
  const Tensor &in = *op.input(), &t = *op.output();
  if (in.c != t.c || in.h != t.h || in.w != t.w || in.n != t.n || in.h * in.w == 0 ||
      activationOf(op) > static_cast<uint32_t>(FusedActivation::kPrelu)) {
    std::printf("Vulkan InstanceNorm: %ux%ux%u into %ux%ux%u with activation %u is not served.\n", in.c, in.h,
                in.w, t.c, t.h, t.w, activationOf(op));
    return kZelNUnsupported;
  }
  const uint32_t blocks[] = {kMeansBlockWord, kSpareBlockWord, kVariancesBlockWord};
  const uint32_t handles[] = {kMeansWord, kSpareWord, kVariancesWord};
  // blocks[i] belongs to handles[i]. The spare block must have a device object too, although
  // neither kernel binds it.
  for (int i = 0; i < 3; ++i) {
    Data* d = blockData(op, plan, op.words()[blocks[i]]);
    if (d == nullptr) {
      std::printf("Vulkan InstanceNorm: scratch block %u has no device object.\n", op.words()[blocks[i]]);
      return kZelNBadArgument;
    }
    op.setHandle(handles[i], d);
  }
  RETURN_OVRA(uploadConstants(op));
  // The slices of all batch items are stacked along z: 10 channels and 2 items give 3 x 2 = 6.
  const uint32_t z = slices(t.c) * t.n;
  const uint32_t lx = std::min(in.w, kReduceWidth);
  // The group covers as much of a plane as the device's invocation limit allows: a 40 x 100 plane
  // under a limit of 128 gives lx = 16 and ly = min(100, 128 / 16) = 8. The check above keeps
  // in.w, and so the divisor lx, above zero.
  const uint32_t reduceGlobal[3] = {1, 1, z}, reduceLocal[3] = {lx, std::min(in.h, maxInvocations() / lx), 1};
  std::vector<Data*> objects = reduceObjects(op);
  KernelSpec reduce{"instancenorm_reduce", objects, kReduceAccess, {}, 11, {}, {}, t.dataType};
  sizesOf(op, 0, reduceGlobal, reduceLocal, reduce.global, reduce.local);
  RETURN_OVRA(buildKernel(op, kReducePipelineWord, reduce));
  objects = normaliseObjects(op);
  const uint32_t constants[] = {activationOf(op), op.layerWord(kAffineWord)};
  KernelSpec normalise{"instancenorm", objects, kNormaliseAccess, constants, 11, {}, {}, t.dataType};
  const uint32_t global[3] = {t.w, t.h, z};
  uint32_t local[3] = {};
  // The z bound is half the slices of one item, rounded up: 20 channels make 5 slices and a bound
  // of 27 / 8 = 3.
  fitLocalSize(runtime()->device, 32, 32, static_cast<int32_t>((t.c + 7) / 8), local);
  sizesOf(op, 1, global, local, normalise.global, normalise.local);
  return buildKernel(op, kNormalisePipelineWord, normalise);
}

uint32_t create(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  return build(VkOp(net, env, layer), plan);
}

uint32_t destroy(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  const VkOp op(net, env, layer);
  destroyKernel(op, kReducePipelineWord);
  destroyKernel(op, kNormalisePipelineWord);
  // The zero vector is the one data object this env owns. Clearing its handle keeps a second call
  // from destroying it again; the uploaded constants stay with their tensors.
  if (Data* zeros = op.handle<Data>(kZerosWord)) destroyData(zeros);
  op.setHandle<Data>(kZerosWord, nullptr);
  // The scratch objects belong to the memory plan.
  for (const uint32_t k : {kMeansWord, kSpareWord, kVariancesWord}) op.setHandle<Data>(k, nullptr);
  return kZelNOk;
}

uint32_t reshape(Net* net, uint32_t env, uint32_t layer) {
  const VkOp op(net, env, layer);
  const Tensor& t = *op.output();
  const uint32_t global[3] = {t.w, t.h, slices(t.c) * t.n};
  // Unlike classes that rebuild here, this one refuses a new size: build needs the memory plan,
  // which reshape is not given.
  if (!builtFor(op, kNormalisePipelineWord, global)) {
    std::printf("Vulkan InstanceNorm: the shapes changed after creation.\n");
    return kZelNUnsupported;
  }
  const std::vector<uint32_t> push = pushOf(op);
  // The reduction must be recorded first, because the normalisation reads the means and variances
  // that it writes.
  RETURN_OVRA(recordKernel(op, kReducePipelineWord, reduceObjects(op), kReduceAccess, push));
  return recordKernel(op, kNormalisePipelineWord, normaliseObjects(op), kNormaliseAccess, push);
}

// Describes a scratch tensor to the plan, takes a block for it and stores the block's index in `word`.
uint32_t takeBlock(Net* net, uint32_t env, uint32_t plan, const Tensor& like, uint32_t h, uint32_t w,
                   uint32_t word) {
  // The tensor only carries a type and a shape to the plan. It is freed before the result is
  // returned, so a failed assignment does not leave it behind.
  const uint32_t scratch = mf_ZelN_NewTensor(net);
  if (scratch == 0) return kZelNNoMemory;
  Tensor& s = *at<Tensor>(net, scratch);
  s.dataType = like.dataType, s.n = like.n, s.c = like.c, s.h = h, s.w = w, s.d = 1;
  const uint32_t r = mf_ZelN_VkMemPlanAssign(net, plan, scratch);
  // The plan leaves the block's index plus one in dataRef, hence the subtraction.
  at<uint32_t>(net, env)[word] = s.dataRef - 1;
  mf_ZelN_PoolFreeTensor(net, scratch);
  return r;
}

}  // namespace

const OpEnvDef kVkInstanceNormDef = {
    .head = {kEnvSize, cpu::initOpEnv<kVkInstanceNormClass, kEnvSize>, ZelN_NopRelease},
    .create = create,
    .destroy = destroy,
    .reshape = reshape,
    .forward = forwardNoOp,
};

// All three blocks are taken before the first is released; releasing one earlier could let the
// plan hand it out again for the next, and the kernels need means and variances apart. After the
// release, later layers may reuse the memory.
uint32_t planInstanceNormScratch(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  const VkOp op(net, env, layer);
  const Tensor& in = *op.input();
  // Means and variances hold one value per plane, so they keep the input's batch and channels with
  // a height and width of 1.
  RETURN_OVRA(takeBlock(net, env, plan, in, 1, 1, kMeansBlockWord));
  RETURN_OVRA(takeBlock(net, env, plan, in, 1, 1, kVariancesBlockWord));
  RETURN_OVRA(takeBlock(net, env, plan, in, in.h, in.w, kSpareBlockWord));
  for (const uint32_t k : {kMeansBlockWord, kVariancesBlockWord, kSpareBlockWord})
    mf_ZelN_VkMemPlanRelease(net, plan, op.words()[k]);
  return kZelNOk;
}

}  // namespace vorta::ovra::vk
