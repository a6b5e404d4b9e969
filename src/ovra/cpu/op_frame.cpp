#include "ovra/cpu/op_frame.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "ovra/core/cpu_plan.h"
#include "ovra/format/lists.h"
#include "runtime/platform/log.h"

namespace vorta::ovra::cpu {

void* OpView::scratch() const {
  const uint32_t offset = words()[1];
  if (offset == 0) return nullptr;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(header(net())->workspaceBase + offset));
}

uint64_t cpuTensorBytes(const Tensor& t) {
  const uint64_t esize = elementSize(t.dataType);
  const uint64_t n = t.n, c = t.c, h = t.h, w = t.w, d = t.d;
  const uint64_t pitch = roundUp(w, t.extents[3]);
  uint64_t bytes = 0;
  const Layout layout = static_cast<Layout>(t.layout);
  if (isTwoPlaneImage(layout)) {
    bytes = n * 2 * h * pitch * esize;
  } else if (isOnePlaneImage(layout)) {
    bytes = n * c * h * pitch * esize;
  } else {
    switch (layout) {
      case Layout::kNhwc: bytes = n * h * w * c * esize; break;
      case Layout::kPlanar5D: bytes = n * c * d * h * roundUp(t.w, t.extents[4]) * esize; break;
      case Layout::kVector: bytes = n * c * h * w * d * esize; break;
      case Layout::kPlanar:
      default: {
        // Int32 tensors are laid out like float32 ones; a fifth extent adds planes of its own.
        const uint64_t planes = n * c * (d == 0 ? 1 : d);
        if (isType(t, DType::kFloat32) || isType(t, DType::kInt32)) {
          bytes = planes * floatPlane(t) * esize;
        } else {
          bytes = planes * h * pitch * esize;
        }
        break;
      }
    }
  }
  // Dims whose products wrap in 32 bits cannot be addressed by the operators.
  if (n > 0xFFFF || c > 0xFFFFFF || h > 0xFFFFFF || w > 0xFFFFFF || d > 0xFFFFFF || bytes > 0xFFFFFFFFull) {
    return UINT64_MAX;
  }
  return bytes;
}

void report(const char* tag, int line, const char* format, ...) {
  // The whole line is made first and written at once, so that reports of threads that run operators
  // side by side never interleave.
  va_list args;
  va_start(args, format);
  std::string text = taggedText(tag, line, format, args);
  va_end(args);
  if (text.empty()) return;
  const size_t length = std::strlen(format);
  if (length == 0 || format[length - 1] != '\n') text += '\n';
  platform::writeLine(platform::LineSinks::kOutput, ANDROID_LOG_INFO, nullptr, text.c_str());
}

bool floatOrBytes(const Tensor& x, const char* tag, int line) {
  if (isFloatOrBytes(x)) return true;
  report(tag, line, "Error: Unsupported Data Type.");
  return false;
}

bool refuseType(const Tensor& x, DType type, const char* message, const char* tag, int line) {
  if (!isType(x, type)) return false;
  report(tag, line, "%s", message);
  return true;
}

InOut operands(const OpView& op) {
  Tensor* y = op.output();
  const Tensor* x = op.input();
  return {x, y, x && y ? kZelNOk : kZelNBadArgument};
}

InOut operands(const OpView& op, const char* missing, const char* tag, int line) {
  const InOut io = operands(op);
  if (io.status != kZelNOk) report(tag, line, "%s", missing);
  return io;
}

FloatOrBytesOperands floatOrBytesOperands(const OpView& op, const char* tag, int line) {
  const Tensor* x = op.input();
  const Tensor* y = op.output();
  if (!x || !y) return {x, y, kZelNBadArgument, false};
  if (!floatOrBytes(*x, tag, line)) return {x, y, kZelNUnsupported, false};
  return {x, y, kZelNOk, isType(*x, DType::kFloat32)};
}

FloatOrBytesOperands floatOrBytesOperands(const OpView& op, uint32_t wrongType, const char* message,
                                          const char* tag, int line) {
  const Tensor* x = op.input();
  const Tensor* y = op.output();
  if (!x || !y) return {x, y, kZelNBadArgument, false};
  if (!isFloatOrBytes(*x)) {
    report(tag, line, message, x->dataType);
    return {x, y, wrongType, false};
  }
  return {x, y, kZelNOk, isType(*x, DType::kFloat32)};
}

ByteInputOperands byteInputOperands(const OpView& op, uint32_t floatCode, const char* floatMessage,
                                    const char* tag, int line) {
  const Tensor* x = op.input();
  const Tensor* y = op.output();
  if (!x || !y) return {x, y, kZelNBadArgument};
  if (isType(*x, DType::kFloat32)) {
    report(tag, line, "%s", floatMessage);
    return {x, y, floatCode};
  }
  return {x, y, kZelNOk};
}

namespace {

constexpr uint64_t kBlockAlign = 16;

// Whether the workspace range [start, end) meets a block of the layer's own input or output tensors,
// or of the net's shared scratch tensor.
bool meetsOwnTensors(const Net* net, uint32_t layer, uint32_t plan, uint64_t start, uint64_t end) {
  const CpuPlan& p = *at<CpuPlan>(net, plan);
  const auto meets = [&](uint32_t tensor) {
    const uint32_t block = at<Tensor>(net, tensor)->dataRef;
    if (block == 0 || block > p.blocks.count) return false;
    const uint64_t from = uint64_t{p.base} + listAt(net, p.blocks, block - 1);
    return from < end && start < from + cpuPlanBlockCapacity(net, plan, block);
  };
  const LayerHead& l = *at<LayerHead>(net, layer);
  for (const IndexList* list : {&l.inputs, &l.outputs})
    for (uint32_t k = 0; k < list->count; ++k)
      if (meets(listAt(net, *list, k))) return true;
  const NetHeader& h = *header(net);
  return h.dynLevel != 0 && (h.flags & kDynamicParams) != 0 && h.dynParamSize != 0 && meets(h.dynParamSize);
}

}  // namespace

uint32_t mf_ZelN_OpEnvRebaseScratch(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  if (plan == 0) return kZelNOk;
  uint32_t* words = at<uint32_t>(net, env);
  words[1] += at<CpuPlan>(net, plan)->base;
  // The slice must lie inside the caller's workspace (offsets count from its address - 8), 8-byte
  // aligned as the plan's blocks are, for the operators read it as arrays of their element type, and
  // apart from the layer's own tensors, which the operators read while they write it.
  const uint64_t end = uint64_t{words[1]} + words[2];
  if (words[2] != 0 && (words[1] < kBaseBias || end > uint64_t{header(net)->workspaceSize} + kBaseBias ||
                        words[1] % 8 != 0 || meetsOwnTensors(net, layer, plan, words[1], end))) {
    OVRA_REPORT("Error: scratch %u+%u outside the workspace of %u bytes, unaligned or over its tensors.",
                words[1], words[2], header(net)->workspaceSize);
    return kZelNBadArgument;
  }
  return kZelNOk;
}

uint32_t mf_ZelN_OpEnvRebaseScratch2(Net* net, uint32_t env, uint32_t layer, uint32_t plan,
                                     const uint64_t bytes[2]) {
  if (plan == 0) return kZelNOk;
  uint32_t* words = at<uint32_t>(net, env);
  const uint64_t base = header(net)->workspaceBase, limit = uint64_t{header(net)->workspaceSize} + kBaseBias;
  uint64_t from[2], to[2];
  for (int k = 0; k < 2; ++k) {
    words[1 + k] += at<CpuPlan>(net, plan)->base;
    // The operator's cursor starts each block on the next 16-byte address.
    from[k] = ((base + words[1 + k] + kBlockAlign - 1) & ~uint64_t{kBlockAlign - 1}) - base;
    to[k] = from[k] + bytes[k];
  }
  // Each block inside the caller's workspace and apart from the layer's own tensors, as above, and the
  // two apart from each other.
  const auto misplaced = [&](int k) {
    return bytes[k] != 0 &&
           (words[1 + k] < kBaseBias || to[k] > limit || meetsOwnTensors(net, layer, plan, from[k], to[k]));
  };
  if (misplaced(0) || misplaced(1) ||
      (bytes[0] != 0 && bytes[1] != 0 && from[0] < to[1] && from[1] < to[0])) {
    OVRA_REPORT(
        "Error: scratch blocks %u+%llu and %u+%llu outside the workspace of %u bytes, over its tensors "
        "or over each other.",
        words[1], static_cast<unsigned long long>(bytes[0]), words[2],
        static_cast<unsigned long long>(bytes[1]), header(net)->workspaceSize);
    return kZelNBadArgument;
  }
  return kZelNOk;
}

}  // namespace vorta::ovra::cpu
