// The net's Input and Output classes: staging buffers in the caller's element type, the conversion
// kernels between them and the tensors, and the framing of the net's one command buffer (the first
// Input opens it, the last Output closes it, the last Input's forward submits it). The quantised
// classes keep their staging buffer two words further on and convert 8-bit tensors with their own
// kernels; over tensors of other types they run as the float classes.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ovra/core/class_ids.h"
#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kStagingWord = 3;
constexpr uint32_t kQuantStagingWord = 5;
constexpr uint32_t kQuantSecondBufferWord = 3;  // never filled here; destroyed when set
using typecode::kFloat32;
constexpr Access kInputAccess[] = {Access::kRead, Access::kRead, Access::kRead, Access::kWrite};
constexpr Access kOutputAccess[] = {Access::kRead, Access::kWrite, Access::kWrite, Access::kWrite};

bool planeLayout(uint32_t layout) {
  return layout == static_cast<uint32_t>(Layout::kNv21) || layout == static_cast<uint32_t>(Layout::kNv12) ||
         layout == static_cast<uint32_t>(Layout::kI420);
}
bool denseLayout(uint32_t layout) {
  return layout == static_cast<uint32_t>(Layout::kPlanar) || layout == static_cast<uint32_t>(Layout::kNhwc);
}

LayerIo& ioOf(const VkOp& op) { return *at<LayerIo>(op.net(), op.layerOffset()); }

bool isFirstInput(const VkOp& op) {
  const U32Array& inputs = header(op.net())->inputs;
  return inputs.count != 0 && arrayData(op.net(), inputs)[0] == op.layerOffset();
}
bool isLastInput(const VkOp& op) {
  const U32Array& inputs = header(op.net())->inputs;
  return inputs.count != 0 && arrayData(op.net(), inputs)[inputs.count - 1] == op.layerOffset();
}
bool isLastOutput(const VkOp& op) {
  const U32Array& outputs = header(op.net())->outputs;
  return outputs.count != 0 && arrayData(op.net(), outputs)[outputs.count - 1] == op.layerOffset();
}

// The elements of one 4:2:0 camera frame of w x h: the luma plane, then chroma for ceil(h / 2) rows,
// so that the last row of an odd height keeps its chroma row (h - 1) / 2; an I420 frame's U and V
// planes hold ceil(w / 2) samples a row. Both directions move whole frames, one after the other.
uint32_t frameElements(uint32_t layout, uint32_t w, uint32_t h) {
  const uint32_t chromaRows = (h + 1) / 2;
  const uint32_t chroma =
      layout == static_cast<uint32_t>(Layout::kI420) ? 2 * ((w + 1) / 2) * chromaRows : w * chromaRows;
  return w * h + chroma;
}

// The caller's buffer as the host copies move it: w, h, c and n of dense elements (a 4:2:0 frame as
// one run of elements).
struct CallerShape {
  uint32_t w, h, c, n;
};
bool callerShape(const LayerIo& io, bool output, CallerShape* s) {
  const uint32_t n = io.dims[0], c = io.dims[1], h = io.dims[2], w = io.dims[3], d = std::max(io.dims[4], 1u);
  // Volumes travel in the dense planar layouts only.
  if (d > 1 && io.layout == static_cast<uint32_t>(Layout::kNhwc)) return false;
  if (planeLayout(io.layout)) {
    *s = {frameElements(io.layout, w, h), 1, 1, n};
  } else if (denseLayout(io.layout) || (output && io.layout == static_cast<uint32_t>(Layout::kPlanar5D))) {
    *s = {w, h, c * d, n};
  } else {
    return false;
  }
  return true;
}

// The elements between the caller's items in the Input's staging buffer: one whole frame for the
// 4:2:0 layouts, whose frames lie there as the caller gave them, so that frames of any element type
// fit; else blocks of align4(c) planes.
uint64_t stagedItem(const LayerIo& io, const CallerShape& s) {
  return planeLayout(io.layout) ? uint64_t{s.w} : uint64_t{align4(s.c)} * s.w * s.h;
}

bool quantClass(const VkOp& op) {
  const uint32_t id = classIdOfWord(op.words()[0]);
  return id == kVkInputQuantClass || id == kVkOutputQuantClass;
}
uint32_t stagingWord(const VkOp& op) { return quantClass(op) ? kQuantStagingWord : kStagingWord; }
Data* staging(const VkOp& op) { return op.handle<Data>(stagingWord(op)); }
bool quantKernel(const VkOp& op, const Tensor& t) {
  return quantClass(op) && t.dataType == static_cast<uint32_t>(DType::kUint8);
}

uint64_t stagingBytes(const Data* data) {
  return data == nullptr ? 0 : static_cast<uint64_t>(data->byteSize);
}

uint32_t depthOf(const Tensor& t) { return std::max(t.d, 1u); }

// Input: the caller's buffer into T; a volume from a dense (n, c, d, h, w) buffer.
void inputGlobal(const Tensor& t, uint32_t global[3]) {
  global[0] = align4(t.w);
  global[1] = t.h;
  global[2] = slices(t.c) * depthOf(t) * t.n;
}

uint32_t inputBuild(const VkOp& op) {
  const Tensor& t = *op.output();
  Data* stage = staging(op);
  const uint32_t count = t.w * t.h * t.n * align4(t.c * depthOf(t));
  if (stage == nullptr || stagingBytes(stage) < uint64_t{count} * 4) {
    if (stage != nullptr) destroyData(stage);
    stage = createBuffer(count, kFloat32);
    op.setHandle(stagingWord(op), stage);
    if (stage == nullptr) {
      std::printf("Vulkan Input: no staging buffer of %u elements.\n", count);
      return kZelNNoMemory;
    }
  }
  Data* objects[] = {stage, stage, stage, dataOf(&t)};
  const bool quant = quantKernel(op, t);
  KernelSpec spec{useImage() ? (quant ? "buffer_to_image_quant" : "buffer_to_image")
                             : (quant ? "buffer_to_buffer_quant" : "buffer_to_buffer"),
                  objects,
                  kInputAccess,
                  {},
                  11,
                  {},
                  {16, 16, 1},
                  t.dataType};
  inputGlobal(t, spec.global);
  return buildKernel(op, kPipelineWord, spec);
}

uint32_t inputCreate(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  return inputBuild(VkOp(net, env, layer));
}

uint32_t ioDestroy(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  const VkOp op(net, env, layer);
  if (Data* stage = staging(op)) destroyData(stage);
  op.setHandle<Data>(stagingWord(op), nullptr);
  if (quantClass(op)) {
    if (Data* second = op.handle<Data>(kQuantSecondBufferWord)) destroyData(second);
    op.setHandle<Data>(kQuantSecondBufferWord, nullptr);
  }
  destroyKernel(op, kPipelineWord);
  return kZelNOk;
}

uint32_t inputReshape(Net* net, uint32_t env, uint32_t layer) {
  const VkOp op(net, env, layer);
  if (isFirstInput(op) && beginCommands(op.context()) != VK_SUCCESS) {
    std::printf("Vulkan Input: the command buffer could not be opened.\n");
    return kZelNNoGpu;
  }
  const LayerIo& io = ioOf(op);
  if (io.data == 0) return kZelNOk;
  const Tensor& t = *op.output();
  uint32_t global[3];
  inputGlobal(t, global);
  if (!builtFor(op, kPipelineWord, global)) RETURN_OVRA(inputBuild(op));
  Data* stage = staging(op);
  Data* objects[] = {stage, stage, stage, dataOf(&t)};
  // The stated block, then the depth and the elements between the caller's items in the staging
  // buffer (a 4:2:0 frame as one run of elements, for the image layouts).
  CallerShape s{};
  const uint32_t itemElements = callerShape(io, false, &s) ? static_cast<uint32_t>(stagedItem(io, s)) : 0;
  const uint32_t push[] = {t.w,         t.w * t.h, t.w,        t.h,         t.c, t.n, slices(t.c) * t.n,
                           io.dataType, io.layout, depthOf(t), itemElements};
  return recordKernel(op, kPipelineWord, objects, kInputAccess, push);
}

// A 4:2:0 frame is given as two channels of the image's height: the transfers move the luma and
// chroma elements of each item, which a single channel does not hold.
uint32_t frameChannelCheck(const LayerIo& io) {
  if (!planeLayout(io.layout) || io.dims[1] == 2) return kZelNOk;
  std::printf(io.layout == static_cast<uint32_t>(Layout::kI420)
                  ? "[ERROR] Wrong channel size in YV12 or I420 format!\n"
                  : "[ERROR] Wrong channel size in NV21 or NV12 format!\n");
  return kZelNBadArgument;
}

uint32_t inputForward(Net* net, uint32_t env, uint32_t layer) {
  const VkOp op(net, env, layer);
  const LayerIo& io = ioOf(op);
  if (io.data != 0) {
    CallerShape s;
    if (!callerShape(io, false, &s)) {
      std::printf("Unsupported data layout in Input OpEnv!\n");
      return kZelNNoBackend;
    }
    RETURN_OVRA(frameChannelCheck(io));
    const uint64_t bytes = uint64_t{s.n} * stagedItem(io, s) * elementSize(io.dataType);
    if (bytes > stagingBytes(staging(op))) {
      std::printf("Vulkan Input: %ux%ux%ux%u caller elements do not fit the staging buffer.\n", s.n, s.c, s.h,
                  s.w);
      return kZelNBadArgument;
    }
    const void* host = reinterpret_cast<const void*>(static_cast<uintptr_t>(io.data));
    if (planeLayout(io.layout)) {
      uploadC4(staging(op), host, s.w * s.n, 1, 1, 1, io.dataType);  // the frames as one run
    } else {
      uploadC4(staging(op), host, s.w, s.h, s.c, s.n, io.dataType);
    }
  }
  if (isLastInput(op) && submitAndWait(op.context()) != VK_SUCCESS) {
    std::printf("Vulkan Input: the net's commands failed.\n");
    return kZelNNoGpu;
  }
  return kZelNOk;
}

// Output: I into the caller's buffer.
void outputGlobal(const Tensor& i, uint32_t global[3]) {
  global[0] = i.w;
  global[1] = i.h;
  global[2] = slices(i.c) * depthOf(i) * i.n;
}

uint32_t outputBuild(const VkOp& op) {
  const Tensor& in = *op.input();
  Data* stage = staging(op);
  const uint32_t count = slices(in.c) * depthOf(in) * 4 * align4(in.w) * in.h * in.n;
  if (stage == nullptr || stagingBytes(stage) < uint64_t{count} * 4) {
    if (stage != nullptr) destroyData(stage);
    stage = createBuffer(count, kFloat32);
    op.setHandle(stagingWord(op), stage);
    if (stage == nullptr) {
      std::printf("Vulkan Output: no staging buffer of %u elements.\n", count);
      return kZelNNoMemory;
    }
  }
  Data* objects[] = {dataOf(&in), stage, stage, stage};
  const bool quant = quantKernel(op, in);
  const char* name = useImage() ? (quant ? "image_out_buffer_quant" : "image_to_buffer")
                                : (quant ? "buffer_out_buffer_quant" : "buffer_out_buffer");
  KernelSpec spec{name,       objects, kOutputAccess, {}, 9, {}, {32, std::max(maxInvocations() / 32, 1u), 1},
                  in.dataType};
  outputGlobal(in, spec.global);
  return buildKernel(op, kPipelineWord, spec);
}

uint32_t outputCreate(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  return outputBuild(VkOp(net, env, layer));
}

uint32_t outputReshape(Net* net, uint32_t env, uint32_t layer) {
  const VkOp op(net, env, layer);
  const LayerIo& io = ioOf(op);
  if (io.data != 0) {
    const Tensor& in = *op.input();
    uint32_t global[3];
    outputGlobal(in, global);
    if (!builtFor(op, kPipelineWord, global)) RETURN_OVRA(outputBuild(op));
    Data* stage = staging(op);
    Data* objects[] = {dataOf(&in), stage, stage, stage};
    const uint32_t w4 = align4(in.w);
    const uint32_t push[] = {w4,          w4 * in.h,          in.w,
                             in.h,        std::max(in.d, 1u), in.c,
                             io.dataType, io.layout,          slices(in.c) * depthOf(in) * in.n};
    RETURN_OVRA(recordKernel(op, kPipelineWord, objects, kOutputAccess, push));
    recordHostReadBarrier(op.context(), stage);
  }
  if (isLastOutput(op) && endCommands(op.context()) != VK_SUCCESS) {
    std::printf("Vulkan Output: the command buffer could not be closed.\n");
    return kZelNNoGpu;
  }
  return kZelNOk;
}

// Where an Output's staging buffer keeps one item's planes, in elements: rows of `w` taken `pitch`
// apart, `item` apart, `rows` of them written by the kernel.
struct StagedPlanes {
  uint32_t w;
  uint64_t pitch, item, rows;
};

// Whole camera frames of s.w elements each, one after the other, out of the planes: the frame's
// elements in rows of w, the last of them cut short. A frame of a few pixels can hold more chroma
// than a plane: its rows past the planes are zeros.
void downloadFrames(Data* stage, void* host, const CallerShape& s, const StagedPlanes& from, uint32_t dtype) {
  if (from.w == 0) return;
  const uint64_t esize = elementSize(dtype);
  const auto* src = static_cast<const uint8_t*>(mapData(stage));
  auto* dst = static_cast<uint8_t*>(host);
  for (uint64_t b = 0; b < s.n; ++b)
    for (uint64_t at = 0, row = 0; at < s.w; at += from.w, ++row) {
      uint8_t* to = dst + (b * s.w + at) * esize;
      const uint64_t bytes = std::min<uint64_t>(from.w, s.w - at) * esize;
      if (row < from.rows) {
        std::memcpy(to, src + (b * from.item + row * from.pitch) * esize, bytes);
      } else {
        std::memset(to, 0, bytes);
      }
    }
  unmapData(stage);
}

uint32_t outputForward(Net* net, uint32_t env, uint32_t layer) {
  const VkOp op(net, env, layer);
  const LayerIo& io = ioOf(op);
  if (io.data == 0) return kZelNOk;
  CallerShape s;
  if (!callerShape(io, true, &s)) {
    std::printf("Unsupported data layout in Output OpEnv!\n");
    return kZelNNoBackend;
  }
  RETURN_OVRA(frameChannelCheck(io));
  // The download kernel leaves each item's planes in rows of W4 elements, align4(c x d) planes an
  // item; a 4:2:0 frame is read out of them row by row.
  const Tensor& in = *op.input();
  const uint64_t w4 = align4(in.w), item = uint64_t{align4(in.c * depthOf(in))} * in.h * w4;
  const bool frames = planeLayout(io.layout);
  const uint32_t w = io.dims[3];
  // A frame's rows must stay inside its item: the caller's width inside the row pitch.
  const bool framesFit = w <= w4 && (w == 0 || (uint64_t{s.w} + w - 1) / w * w4 <= item);
  const uint64_t bytes = frames ? (framesFit ? s.n * item * elementSize(io.dataType) : UINT64_MAX)
                                : uint64_t{s.n} * align4(s.c) * align4(s.w) * s.h * elementSize(io.dataType);
  if (bytes > stagingBytes(staging(op))) {
    std::printf("Vulkan Output: %ux%ux%ux%u caller elements exceed the staging buffer.\n", s.n, s.c, s.h,
                s.w);
    return kZelNBadArgument;
  }
  void* host = reinterpret_cast<void*>(static_cast<uintptr_t>(io.data));
  if (frames) {
    downloadFrames(staging(op), host, s, {w, w4, item, uint64_t{in.c} * depthOf(in) * in.h}, io.dataType);
  } else {
    downloadC4(staging(op), host, s.w, s.h, s.c, s.n, io.dataType);
  }
  return kZelNOk;
}

void bindHook(Net*, uint32_t, uint32_t) {}

}  // namespace

const uint64_t kVkIoHandles = handleWords({kPipelineWord, kStagingWord});
const uint64_t kVkIoQuantHandles = handleWords({kPipelineWord, kQuantSecondBufferWord, kQuantStagingWord});
const OpEnvDef kVkInputDef = {
    .head = {20, cpu::initOpEnv<kVkInputClass, 20>, ZelN_NopRelease},
    .create = inputCreate,
    .destroy = ioDestroy,
    .reshape = inputReshape,
    .forward = inputForward,
    .bind = bindHook,
};

const OpEnvDef kVkInputQuantDef = {
    .head = {28, cpu::initOpEnv<kVkInputQuantClass, 28>, ZelN_NopRelease},
    .create = inputCreate,
    .destroy = ioDestroy,
    .reshape = inputReshape,
    .forward = inputForward,
    .bind = bindHook,
};

const OpEnvDef kVkOutputQuantDef = {
    .head = {28, cpu::initOpEnv<kVkOutputQuantClass, 28>, ZelN_NopRelease},
    .create = outputCreate,
    .destroy = ioDestroy,
    .reshape = outputReshape,
    .forward = outputForward,
    .bind = bindHook,
};

const OpEnvDef kVkOutputDef = {
    .head = {20, cpu::initOpEnv<kVkOutputClass, 20>, ZelN_NopRelease},
    .create = outputCreate,
    .destroy = ioDestroy,
    .reshape = outputReshape,
    .forward = outputForward,
    .bind = bindHook,
};

}  // namespace vorta::ovra::vk
