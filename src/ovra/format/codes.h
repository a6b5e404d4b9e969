#pragma once

#include <cstdint>

namespace vorta::ovra {

/// Results of the engine's operations and of its C interface; 0 is success.
enum ReturnCode : uint32_t {
  kZelNOk = 0,
  kZelNNoMemory = 1,       ///< an allocation or object creation failed; a buffer is too small
  kZelNBadArgument = 2,    ///< null pointer, wrong counts, unfitting parameters, a damaged blob
  kZelNNoBackend = 3,      ///< unknown backend id, unavailable kernel
  kZelNIncompatible = 4,   ///< operands that cannot be combined
  kZelNWrongBlob = 5,      ///< version or model id mismatch, short workspace
  kZelNStopped = 6,        ///< a forward pass stopped before its end
  kZelNNotLoaded = 7,      ///< missing workspace, parameters or data
  kZelNNoGpu = 9,          ///< the GPU runtime did not start
  kZelNNullPlane = 100,    ///< a plane routine given a null source or destination
  kZelNUnsupported = 101,  ///< empty slot, mode off, unsupported type, axis or mode
  kZelNBusy = 1000,        ///< the DSP net is busy in another thread
};

/// Element types; the low four bits are the element size in bytes.
enum class DType : uint32_t {
  kNone = 0,
  kFloat32 = 20,
  kFloat16 = 34,
  kUint8 = 49,
  kInt32 = 68,
  kUint16 = 82,
};
inline constexpr uint32_t elementSize(uint32_t dtype) { return dtype & 15u; }
/// The element types as the words a tensor stores, for code that compares or switches over them.
namespace typecode {
inline constexpr uint32_t kFloat32 = static_cast<uint32_t>(DType::kFloat32);
inline constexpr uint32_t kFloat16 = static_cast<uint32_t>(DType::kFloat16);
inline constexpr uint32_t kUint8 = static_cast<uint32_t>(DType::kUint8);
inline constexpr uint32_t kInt32 = static_cast<uint32_t>(DType::kInt32);
inline constexpr uint32_t kUint16 = static_cast<uint32_t>(DType::kUint16);
}  // namespace typecode

/// Layout codes of tensors and of caller buffers.
enum class Layout : uint32_t {
  kPlanar = 0,
  kWeights = 1,  ///< 4-D weights, plain [output channel][input channel][kernel row][kernel column]
  kVector = 2,
  kWeightsB = 3,  ///< further 4-D weight codes, which the GPU backends keep as kWeights
  kNhwc = 4,
  kWeightsC = 15,
  kNv21 = 16,  ///< luma, then V U pairs
  kNv12 = 17,  ///< luma, then U V pairs
  kPlanar5D = 18,
  kNdhwc = 19,
  kWeights3D = 20,  ///< 5-D weights, plain [output channel][input channel][depth][kernel row][kernel column]
  kYv12 = 23,
  kI420 = 24,
  kYuv422P = 25,
  kYuyv = 26,
  kWeights3DOc4 = 32,  ///< Conv3D weights per group in quads of output channels, the four lanes innermost
  kYPlane = 39,
  kUPlane = 40,
  kVPlane = 41,
  kUvPlane = 42,
  kVuPlane = 43,
  kWeights3DWinograd = 44,  ///< Conv3D weights transformed for F(2x2x2, 3x3x3), dense
  kWeights3DGemm = 45,      ///< Conv3D weights in quads of output channels over the flattened kernel, dense
  kYuyvAlt = 46,
};

/// Image layouts of a luma plane and chroma that together take two luma planes' room (4:2:0 and 4:2:2).
inline constexpr bool isTwoPlaneImage(Layout l) {
  return l == Layout::kNv21 || l == Layout::kNv12 || l == Layout::kYv12 || l == Layout::kI420 ||
         l == Layout::kYuv422P;
}
/// Image layouts held as one plane of rows: packed 4:2:2 and the single planes of an image.
inline constexpr bool isOnePlaneImage(Layout l) {
  return l == Layout::kYuyv || l == Layout::kYuyvAlt || l == Layout::kYPlane || l == Layout::kUPlane ||
         l == Layout::kVPlane || l == Layout::kUvPlane || l == Layout::kVuPlane;
}

/// Whether a tensor's stored word names `layout` (or `type`).
inline constexpr bool is(uint32_t code, Layout layout) { return code == static_cast<uint32_t>(layout); }
inline constexpr bool is(uint32_t code, DType type) { return code == static_cast<uint32_t>(type); }

/// Backend ids of the net header.
enum class BackendId : uint32_t {
  kCpu = 2,
  kOpenCl = 3,
  kDsp = 4,
  kVpu = 6,
  kVulkan = 13,
};

/// Bits of the net header's flag word.
enum NetFlag : uint32_t {
  kInputsChanged = 1u << 0,
  kOutputsChanged = 1u << 1,
  kReshapeNeeded = 1u << 2,
  kOwnWorkspace = 1u << 5,
  kHasExternalOp = 1u << 6,
  kNetLive = 1u << 3,  ///< run time only: created and not yet destroyed (cleared when a create begins)
  kPartialRun = 1u << 7,
  kDynamicParams = 1u << 28,
};

/// Type words: a tag carries the class id with bit 31 set; an index (bit 31 clear) is the class's
/// position in the object table of this build.
inline constexpr uint32_t kTagBit = 0x80000000u;
inline constexpr uint32_t tagOf(uint32_t classId) { return kTagBit | classId; }

/// Class ids with a fixed role in the engine.
enum ClassId : uint32_t {
  kBaseLayerClass = 1,
  kConvLayerClass = 2,
  kInputLayerClass = 7,
  kOutputLayerClass = 8,
  kCpuPlanClass = 106,
  kOpenClPlanClass = 130,
  kVulkanPlanClass = 597,
// The CPU operator classes.
#define OVRA_CPU_CLASS(constant, id, ...) constant = id,
#include "ovra/format/cpu_classes.inc"
#undef OVRA_CPU_CLASS
};

/// The version the engine writes into and expects from its blobs.
inline constexpr uint32_t kEngineMajor = 1;
inline constexpr uint32_t kEngineMinor = 2;
inline constexpr uint32_t kEnginePatch = 0;
inline constexpr uint32_t kEngineBuild = 471;

}  // namespace vorta::ovra

/// Returns the engine result of `expr` from the calling function when it is not success.
#define RETURN_OVRA(expr)                       \
  do {                                          \
    const uint32_t ovra_result_ = (expr);       \
    if (ovra_result_ != 0) return ovra_result_; \
  } while (0)
