// Normalize (class 914) and UnNormalize (915): one kernel each over every batch item, with the
// layer's four means and four scales (words 8 to 15) passed through. The tables hold four channels,
// so wider tensors are refused.

#include <cstdio>

#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kNormalizeEnvSize = 168, kUnNormalizeEnvSize = 72;
constexpr uint32_t kNormalizeLocalWord = 7;
constexpr uint32_t kFirstTableWord = 8, kTableWords = 8;
constexpr uint32_t kTableChannels = 4;
constexpr uint32_t kFitZ = 32;
constexpr Access kAccess[] = {Access::kRead, Access::kWrite};

// Binding order is input then output, and kAccess is matched to it by index, so a change to one
// has to be made in the other.
std::vector<Data*> objectsOf(const VkOp& op) { return {dataOf(op.input()), dataOf(op.output())}; }

// Twelve words in all: width, height, slices and batch count, then the eight table words copied
// without conversion. The count has to equal the 4 + kTableWords given to the pipeline in build.
std::vector<uint32_t> pushOf(const VkOp& op) {
  const Tensor& t = *op.output();
  std::vector<uint32_t> push = {t.w, t.h, slices(t.c), t.n};
  for (uint32_t k = 0; k < kTableWords; ++k) push.push_back(op.layerWord(kFirstTableWord + k));
  return push;
}

template <bool Inverse>
uint32_t build(const VkOp& op) {
  const char* shader = Inverse ? "unnormalize" : "normalize";
  const Tensor &in = *op.input(), &t = *op.output();
  // Shapes must agree on all four axes, and a five-channel tensor is turned away here before any
  // pipeline is created.
  if (in.c != t.c || in.h != t.h || in.w != t.w || in.n != t.n || t.c > kTableChannels) {
    std::printf("Vulkan %s: %ux%ux%u into %ux%ux%u is not served (at most %u channels).\n", shader, in.c,
                in.h, in.w, t.c, t.h, t.w, kTableChannels);
    return kZelNUnsupported;
  }
  const std::vector<Data*> objects = objectsOf(op);
  KernelSpec spec{shader, objects, kAccess, {}, 4 + kTableWords, {}, {}, t.dataType};
  // The same function fills the class's global entry, so builtFor finds equal sizes on the next
  // reshape and the pipeline is kept.
  wholeOutput(op, spec.global);
  // The work group size occupies three consecutive words of the operator's own object, starting at
  // kNormalizeLocalWord; these are not the layer words that pushOf reads.
  storedOrFit(op, kFitZ, spec.local, kNormalizeLocalWord);
  return buildKernel(op, kPipelineWord, spec);
}

constexpr KernelClass kNormalize{kPipelineWord, build<false>, wholeOutput, objectsOf, pushOf, kAccess};
constexpr KernelClass kUnNormalize{kPipelineWord, build<true>, wholeOutput, objectsOf, pushOf, kAccess};

}  // namespace

const OpEnvDef kVkNormalizeDef =
    withoutInit(kernelClassDef<kVkNormalizeClass, kNormalizeEnvSize, kNormalize>());
const OpEnvDef kVkUnNormalizeDef = kernelClassDef<kVkUnNormalizeClass, kUnNormalizeEnvSize, kUnNormalize>();

}  // namespace vorta::ovra::vk
