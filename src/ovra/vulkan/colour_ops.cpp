// The colour conversions between planar RGB and 4:2:0 frames: NV21ToRGB (912), RGBToNV21 (913),
// I420ToRGB (1039, float and 8-bit tensors) and RGBToI420 (1043). Each is one kernel over every batch
// item whose invocations cover 2 x 2 blocks; frames lie in their tensors as the CPU operators lay
// them out (the programs say where). The stated push blocks are followed by the input's extents and
// the output's slices of all batches.

#include <cstdio>

#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 56;
constexpr uint32_t kOrderWord = 8;  // 1: planes B, G, R
constexpr uint32_t kBgr = 1;
constexpr uint32_t kFitZ = 32;
constexpr uint32_t kRgbChannels = 3, kFrameChannels = 2;
constexpr Access kAccess[] = {Access::kRead, Access::kWrite};

enum class Direction { kToRgb, kFromRgb };

struct Conversion {
  uint32_t id;
  const char* name;
  const char* shader;
  const char* quantShader;  ///< for 8-bit tensors; null: not served
  Direction direction;
  bool semiPlanar;
};

constexpr Conversion kConversions[] = {
    {kVkNv21ToRgbClass, "NV21ToRGB", "nv21_to_rgb", nullptr, Direction::kToRgb, true},
    {kVkRgbToNv21Class, "RGBToNV21", "rgb_to_nv21", nullptr, Direction::kFromRgb, true},
    {kVkI420ToRgbClass, "I420ToRGB", "I420_to_rgb", "I420_to_rgb_quant", Direction::kToRgb, false},
    {kVkRgbToI420Class, "RGBToI420", "rgb_to_I420", nullptr, Direction::kFromRgb, false},
};

constexpr const Conversion& rowOf(uint32_t id) {
  for (const Conversion& c : kConversions) {
    if (c.id == id) return c;
  }
  return kConversions[0];
}

bool bgr(const VkOp& op) { return op.layerWord(kOrderWord) == kBgr; }
bool uvOrder(const Tensor& t) { return t.layout == static_cast<uint32_t>(Layout::kNv12); }
bool quant(const Tensor& t) { return t.dataType == static_cast<uint32_t>(DType::kUint8); }

// Half the output's blocks in x and y, every slice of every batch item.
void blocks(const VkOp& op, uint32_t global[3]) {
  const Tensor& t = *op.output();
  global[0] = (t.w + 1) / 2;
  global[1] = (t.h + 1) / 2;
  global[2] = slices(t.c) * t.n;
}

std::vector<Data*> objectsOf(const VkOp& op) { return {dataOf(op.input()), dataOf(op.output())}; }

std::vector<uint32_t> pushOf(const VkOp& op, const Conversion& c) {
  const Tensor &i = *op.input(), &t = *op.output();
  std::vector<uint32_t> push = {t.w, t.h, slices(t.c)};
  if (c.direction == Direction::kFromRgb) push.push_back(bgr(op) ? 1 : 0);
  if (c.direction == Direction::kFromRgb && c.semiPlanar) push.push_back(uvOrder(t) ? 1 : 0);
  push.insert(push.end(), {i.w, i.h});
  if (c.direction == Direction::kToRgb && c.semiPlanar) push.push_back(i.c);
  push.push_back(slices(t.c) * t.n);
  return push;
}

// Whether the input holds the frame or the picture that the output's extents need.
bool fits(const VkOp& op, const Conversion& c) {
  const Tensor &i = *op.input(), &t = *op.output();
  if (i.n != t.n || i.w < t.w || i.w == 0 || t.w == 0 || t.h == 0) return false;
  if (c.direction == Direction::kFromRgb) {
    // NV21 of any size; I420 of whole block rows, since a last cut one has no row for its V samples
    // (they follow the U rows at the luma's pitch).
    return i.c == kRgbChannels && t.c == kFrameChannels && i.h >= t.h && (c.semiPlanar || t.h % 2 == 0);
  }
  if (t.c != kRgbChannels) return false;
  // A one-channel NV21 frame has its chroma rows below the luma; the other forms in channel 1.
  if (c.semiPlanar && i.c == 1) return i.h >= t.h + (t.h + 1) / 2;
  // I420: the U and V planes of ceil(w / 2) x ceil(h / 2) samples fill at most the chroma channel.
  const uint64_t chroma = 2 * uint64_t{(i.w + 1) / 2} * ((i.h + 1) / 2);
  return i.c == kFrameChannels && i.h >= t.h && (c.semiPlanar || chroma <= uint64_t{i.w} * i.h);
}

uint32_t build(const VkOp& op, const Conversion& c) {
  const Tensor &i = *op.input(), &t = *op.output();
  const char* shader = quant(t) ? c.quantShader : c.shader;
  if (op.inputCount() != 1 || i.dataType != t.dataType || shader == nullptr || !fits(op, c)) {
    std::printf("Vulkan %s: %ux%ux%ux%u into %ux%ux%ux%u of type %u is not served.\n", c.name, i.n, i.c, i.h,
                i.w, t.n, t.c, t.h, t.w, t.dataType);
    return kZelNUnsupported;
  }
  const std::vector<Data*> objects = objectsOf(op);
  std::vector<uint32_t> constants;
  if (c.direction == Direction::kToRgb && c.semiPlanar) constants.push_back(uvOrder(i) ? 1 : 0);
  if (c.direction == Direction::kToRgb) constants.push_back(bgr(op) ? 1 : 0);
  KernelSpec spec{shader, objects, kAccess,   constants, static_cast<uint32_t>(pushOf(op, c).size()),
                  {},     {},      t.dataType};
  blocks(op, spec.global);
  storedOrFit(op, kFitZ, spec.local);
  return buildKernel(op, kPipelineWord, spec);
}

template <uint32_t Id>
constexpr KernelClass kClass{kPipelineWord, onRow<rowOf, build, Id>,  blocks,
                             objectsOf,     onRow<rowOf, pushOf, Id>, kAccess};

template <uint32_t Id>
constexpr OpEnvDef conversionDef() {
  return kernelClassDef<Id, kEnvSize, kClass<Id>>();
}

}  // namespace

const OpEnvDef kVkNv21ToRgbDef = conversionDef<kVkNv21ToRgbClass>();
const OpEnvDef kVkRgbToNv21Def = conversionDef<kVkRgbToNv21Class>();
const OpEnvDef kVkI420ToRgbDef = conversionDef<kVkI420ToRgbClass>();
const OpEnvDef kVkRgbToI420Def = conversionDef<kVkRgbToI420Class>();

}  // namespace vorta::ovra::vk
