#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <span>

#include "ovra/cpu/kernels/kernel_log.h"
#include "ovra/offload/external_op.h"

// The bridges of the external-SDK layer: kind 8 the SNAP SDK, kind 9 SNPE through a wrapper library,
// kind 10 QNN on the HTP through the HTP wrapper. Each init finds the model in the op's container,
// loads its SDK at run time and keeps its engine in the op's state slot; a missing SDK leaves the
// slot empty (the init still answers 0) and process then answers 11.

namespace vorta::ovra {

uint32_t Zel_SNAP_Init(const ExternalOp& op, const uint32_t* options);
uint32_t Zel_SNAP_Process(const ExternalOp& op);
uint32_t Zel_SNAP_Uninit(const ExternalOp& op);
uint32_t Zel_SNPE_Init(const ExternalOp& op, const uint32_t* options);
uint32_t Zel_SNPE_Process(const ExternalOp& op);
uint32_t Zel_SNPE_Uninit(const ExternalOp& op);
uint32_t Zel_QNN_Init(const ExternalOp& op, const uint32_t* options);
uint32_t Zel_QNN_Process(const ExternalOp& op);
uint32_t Zel_QNN_Uninit(const ExternalOp& op);

/// An SDK library that a bridge tries, and the line it logs for it.
struct BridgeLibrary {
  const char* name;
  const char* message;
};
struct OpenedLibrary {
  void* handle;         ///< null when none opens
  const char* message;  ///< the opened library's line, or the last one's when none opens
};
/// Opens the first of the libraries, in turn, that loads.
inline OpenedLibrary openFirstLibrary(std::span<const BridgeLibrary> libraries) {
  for (const BridgeLibrary& l : libraries)
    if (void* handle = dlopen(l.name, RTLD_NOW | RTLD_GLOBAL)) return {handle, l.message};
  return {nullptr, libraries.back().message};
}

/// The external op's engine-less result.
inline constexpr uint32_t kZelNNoEngine = 11;

/// Bridges' log lines carry the function and the line.
#define BRIDGE_LOG OVRA_FUNCTION_LOG

}  // namespace vorta::ovra
