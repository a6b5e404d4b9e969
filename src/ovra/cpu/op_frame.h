#pragma once

#include <cstdint>

#include "ovra/core/object_model.h"
#include "ovra/cpu/kernels/kernel_log.h"
#include "ovra/format/codes.h"
#include "ovra/format/constant_layout.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/layer_view.h"
#include "ovra/format/net_header.h"
#include "ovra/format/tensor.h"

// The frame every CPU operator runs in. The graph core calls an operator's slots with the net block
// and u32 offsets; an operator finds its layer, tensors, constants and scratch through OpView.

namespace vorta::ovra::cpu {

/// Revisions at which operators take their scratch from the workspace instead of the heap.
inline constexpr uint32_t kScratchRevision = 283;
inline constexpr uint32_t kEarlyScratchRevision = 45;

/// A constant's values, packed: in place in the parameter blob, or the packed copy that the binding
/// made of one that the blob pads (its backend data); null when it has none.
inline const void* constantValues(const Net* net, const Tensor& t) {
  return t.data != 0 ? dataOf<const void>(t) : constantSource(net, t);
}

/// The CPU operator's view: the layer's operands, its constants' data and its scratch slice.
class OpView : public LayerView {
 public:
  using LayerView::LayerView;

  /// A constant tensor's values, packed; null when it has none.
  template <class T = void>
  const T* constantData(uint32_t i = 0) const {
    const Tensor* t = constant(i);
    return t == nullptr ? nullptr : static_cast<const T*>(constantValues(net(), *t));
  }

  /// The operator's scratch slice (word 1 rebased from the workspace base at create; word 2 bytes).
  void* scratch() const;
  int32_t scratchSize() const { return static_cast<int32_t>(words()[2]); }
  /// The engine revision the net was written for.
  uint32_t revision() const { return header(net())->buildNo; }
};

// Layouts of the CPU backend.

inline bool isType(const Tensor& t, DType type) { return t.dataType == static_cast<uint32_t>(type); }
/// True for the two types most kernels compute, float32 and uint8.
inline bool isFloatOrBytes(const Tensor& t) { return isType(t, DType::kFloat32) || isType(t, DType::kUint8); }
/// True when b has the channels, height and width of a.
inline bool sameExtents(const Tensor& a, const Tensor& b) { return a.c == b.c && a.h == b.h && a.w == b.w; }

/// Float plane: h x w rounded up to the plane quantum (extents[1]), in 64 bits: h and w may each reach
/// 2^24 before cpuTensorBytes refuses the tensor.
inline uint64_t floatPlane(const Tensor& t) { return roundUp(uint64_t{t.h} * t.w, t.extents[1]); }
/// 8- and 16-bit row pitch in elements: w rounded up to the row quantum (extents[3]). 32 bits hold it for
/// every tensor that cpuTensorBytes sizes (w at most 2^24).
inline uint32_t rowPitch(const Tensor& t) { return static_cast<uint32_t>(roundUp(t.w, t.extents[3])); }
/// 5-D row pitch in elements: w rounded up to extents[4].
inline uint32_t rowPitch5D(const Tensor& t) { return static_cast<uint32_t>(roundUp(t.w, t.extents[4])); }
/// Bytes a tensor occupies on the CPU in its data type and layout; 0 when they are unknown, and
/// UINT64_MAX when the size does not fit the engine's 32-bit arithmetic.
uint64_t cpuTensorBytes(const Tensor& t);

/// The tag of a report. A function named after the engine's routine it implements ("mf_ZelN_...")
/// reports under that name; an operator's forward ("..._OpEnv_Forward") and any other reporting function,
/// an operator's own step, report operator-level lines under a fixed tag of 32 uppercase hexadecimal
/// digits that belongs to the function: two 64-bit FNV-1a hashes (of two offset bases) of
/// "file:function", the source file's name and its own, so the same function gives the same tag in
/// every build.
struct OperatorTag {
  const char* name;
  char hex[33];
  const char* text() const { return name != nullptr ? name : hex; }
};
constexpr OperatorTag operatorTag(const char* file, const char* function) {
  OperatorTag tag{};
  constexpr char kRoutinePrefix[] = "mf_ZelN_";
  bool routine = true;
  for (int i = 0; kRoutinePrefix[i] != '\0'; ++i) routine = routine && function[i] == kRoutinePrefix[i];
  constexpr char kForwardSuffix[] = "_OpEnv_Forward";
  int length = 0, suffix = 0;
  while (function[length] != '\0') ++length;
  while (kForwardSuffix[suffix] != '\0') ++suffix;
  bool forward = length >= suffix;
  for (int i = 0; forward && i < suffix; ++i) forward = function[length - suffix + i] == kForwardSuffix[i];
  if (routine && !forward) {
    tag.name = function;
    return tag;
  }
  const HexTag hex = hexTag(file, function);
  for (int i = 0; i < 33; ++i) tag.hex[i] = hex.text[i];
  return tag;
}
/// The report tag of the function where it is written.
#define OVRA_OPERATOR_TAG ::vorta::ovra::cpu::operatorTag(__FILE__, __func__).text()

/// Prints "tag@line: " and the message to standard output; a newline is added when the message does
/// not end in one.
void report(const char* tag, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
#define OVRA_REPORT(...) ::vorta::ovra::cpu::report(OVRA_OPERATOR_TAG, __LINE__, __VA_ARGS__)

/// The type gate of the operators that compute float32 and 8-bit tensors alike: true for those two
/// types; for any other, "Error: Unsupported Data Type." under the caller's tag, and false (101).
bool floatOrBytes(const Tensor& x, const char* tag, int line);
#define OVRA_FLOAT_OR_BYTES(x) ::vorta::ovra::cpu::floatOrBytes(x, OVRA_OPERATOR_TAG, __LINE__)

/// True when x is of `type`, which the operator refuses, after `message` under the caller's tag.
bool refuseType(const Tensor& x, DType type, const char* message, const char* tag, int line);
#define OVRA_REFUSE_TYPE(x, type, message) \
  ::vorta::ovra::cpu::refuseType(x, type, message, OVRA_OPERATOR_TAG, __LINE__)

/// The input and output of an operator, and 2 when either tensor is missing.
struct InOut {
  const Tensor* x;
  Tensor* y;
  uint32_t status;
};
InOut operands(const OpView& op);
/// The same, with `missing` under the caller's tag when a tensor is missing.
InOut operands(const OpView& op, const char* missing, const char* tag, int line);
#define OVRA_OPERANDS_AS(op, missing) ::vorta::ovra::cpu::operands(op, missing, OVRA_OPERATOR_TAG, __LINE__)
#define OVRA_OPERANDS(op) OVRA_OPERANDS_AS(op, "Error: the layer has no input or output tensor.")

/// The view of a layer's own OpEnv, for the functions that size its scratch before it runs.
inline OpView layerOp(const Net* net, uint32_t layer) {
  return OpView(const_cast<Net*>(net), at<LayerHead>(net, layer)->opEnv, layer);
}

/// The input and output of such an operator, and its gate: 2 when either tensor is missing, 101 with
/// the report above for another input type.
struct FloatOrBytesOperands {
  const Tensor* x;
  const Tensor* y;
  uint32_t status;
  bool isFloat;
};
FloatOrBytesOperands floatOrBytesOperands(const OpView& op, const char* tag, int line);
#define OVRA_FLOAT_OR_BYTES_OPERANDS(op) \
  ::vorta::ovra::cpu::floatOrBytesOperands(op, OVRA_OPERATOR_TAG, __LINE__)
/// The same gate with the operator's own refusal of another input type: `wrongType`, and `message`
/// under the caller's tag, given the input's type code for a message that names it (%u or %d).
FloatOrBytesOperands floatOrBytesOperands(const OpView& op, uint32_t wrongType, const char* message,
                                          const char* tag, int line);
#define OVRA_FLOAT_OR_BYTES_OPERANDS_AS(op, wrongType, message) \
  ::vorta::ovra::cpu::floatOrBytesOperands(op, wrongType, message, OVRA_OPERATOR_TAG, __LINE__)

/// The input and output of an operator that takes no float input: 2 when either tensor is missing;
/// for a float32 input, `floatMessage` under the caller's tag and `floatCode`. Other input types are
/// the operator's to judge.
struct ByteInputOperands {
  const Tensor* x;
  const Tensor* y;
  uint32_t status;
};
ByteInputOperands byteInputOperands(const OpView& op, uint32_t floatCode, const char* floatMessage,
                                    const char* tag, int line);
#define OVRA_BYTE_INPUT_OPERANDS(op, floatCode, floatMessage) \
  ::vorta::ovra::cpu::byteInputOperands(op, floatCode, floatMessage, OVRA_OPERATOR_TAG, __LINE__)

// Shared slots.

/// Adds the memory plan's region offset to the OpEnv's word 1, and checks the slice of word 2 bytes
/// there: inside the workspace, 8-byte aligned and apart from the layer's own tensors; else 2.
uint32_t mf_ZelN_OpEnvRebaseScratch(Net* net, uint32_t env, uint32_t layer, uint32_t plan);
/// Adds it to words 1 and 2, the offsets of two blocks of `bytes[0]` and `bytes[1]` (0: unused) that
/// the operator takes from the next 16-byte address on, and checks each as above and the two apart.
uint32_t mf_ZelN_OpEnvRebaseScratch2(Net* net, uint32_t env, uint32_t layer, uint32_t plan,
                                     const uint64_t bytes[2]);
inline void ZelN_ObjectReleaseNoOp(Net*, void*) {}

/// The init of an OpEnv of `Size` bytes: its tag, the rest zeroed.
template <uint32_t Id, uint32_t Size>
void initOpEnv(Net*, void* object) {
  auto* words = static_cast<uint32_t*>(object);
  words[0] = tagOf(Id);
  for (uint32_t i = 1; i < Size / 4; ++i) words[i] = 0;
}

/// The init of an OpEnv of `Size` bytes whose word 1, the scratch offset, comes with the net: its tag,
/// word 1 kept, the rest zeroed.
template <uint32_t Id, uint32_t Size>
void initKeepingScratch(Net*, void* object) {
  auto* words = static_cast<uint32_t*>(object);
  words[0] = tagOf(Id);
  for (uint32_t i = 2; i < Size / 4; ++i) words[i] = 0;
}

/// The init of an OpEnv of `Size` bytes whose words 1 and 2, the scratch offset and capacity, come with
/// the net: its tag, both kept, the rest zeroed.
template <uint32_t Id, uint32_t Size>
void initKeepingScratchAndSize(Net*, void* object) {
  auto* words = static_cast<uint32_t*>(object);
  words[0] = tagOf(Id);
  for (uint32_t i = 3; i < Size / 4; ++i) words[i] = 0;
}

/// The create of the crop-and-resize operators: word 1 is rebased only when the layer's resize mode,
/// its word `ModeWord` read unsigned, is 0 or 1, the modes that use the scratch.
template <uint32_t ModeWord>
uint32_t rebaseForResizeMode(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  return at<uint32_t>(net, layer)[ModeWord] <= 1 ? mf_ZelN_OpEnvRebaseScratch(net, env, layer, plan)
                                                 : kZelNOk;
}

/// An operator's record from its slots: destroy and reshape are the shared no-ops; no hook, no bind.
template <uint32_t Size, void (*Init)(Net*, void*), uint32_t (*Create)(Net*, uint32_t, uint32_t, uint32_t),
          uint32_t (*Forward)(Net*, uint32_t, uint32_t)>
constexpr OpEnvDef opEnvDef() {
  return {{Size, Init, ZelN_ObjectReleaseNoOp},
          Create,
          ZelN_OpEnvNoOp,
          ZelN_OpEnvReshapeNoOp,
          Forward,
          nullptr,
          nullptr};
}

/// The record of a crop-and-resize operator: scratch offset kept by init, rebased by create as above.
template <uint32_t Id, uint32_t Size, uint32_t ModeWord, uint32_t (*Forward)(Net*, uint32_t, uint32_t)>
constexpr OpEnvDef cropOpEnvDef() {
  return opEnvDef<Size, initKeepingScratch<Id, Size>, rebaseForResizeMode<ModeWord>, Forward>();
}

/// The record of an operator without state: its tag and zeroed words, nothing to create, destroy or
/// reshape, and `Forward`.
template <uint32_t Id, uint32_t Size, uint32_t (*Forward)(Net*, uint32_t, uint32_t)>
constexpr OpEnvDef plainOpEnvDef() {
  return opEnvDef<Size, initOpEnv<Id, Size>, ZelN_OpEnvNoOp, Forward>();
}

/// One CPU implementation class: its record and what the net builder needs of it.
struct CpuClass {
  uint32_t id;
  const OpEnvDef* def;
  /// Scratch bytes the operator needs for the layer at its current shapes; null when none.
  uint32_t (*scratchBytes)(const Net* net, uint32_t layer);
  /// The OpEnv word that holds the scratch's size (its offset is word 1); 0 when none does.
  uint32_t sizeWord = 2;
  /// Writes the scratch block at plan offset `start` into the OpEnv words where the class keeps them
  /// some other way; null: word 1 and `sizeWord`.
  void (*placeScratch)(Net* net, uint32_t env, uint32_t layer, uint32_t start) = nullptr;
};

// Each class's record and scratch functions, declared from its row with the types CpuClass keeps. Every
// operator's source sees these beside its own definitions, so a record or function whose type differs
// from its row fails to compile there, and one that no source defines fails to link.
#define OVRA_CPU_CLASS(constant, id, opType, columns, record) extern const OpEnvDef record;
#define OVRA_CPU_SCRATCH_CLASS(constant, id, opType, columns, record, scratchBytes, sizeWord) \
  extern const OpEnvDef record;                                                               \
  uint32_t scratchBytes(const Net* net, uint32_t layer);
#define OVRA_CPU_PLACED_CLASS(constant, id, opType, columns, record, scratchBytes, sizeWord, placeScratch) \
  OVRA_CPU_SCRATCH_CLASS(constant, id, opType, columns, record, scratchBytes, sizeWord)                    \
  void placeScratch(Net* net, uint32_t env, uint32_t layer, uint32_t start);
#include "ovra/format/cpu_classes.inc"
#undef OVRA_CPU_PLACED_CLASS
#undef OVRA_CPU_SCRATCH_CLASS
#undef OVRA_CPU_CLASS

}  // namespace vorta::ovra::cpu
