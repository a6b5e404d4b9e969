#pragma once

#include <cstdint>

namespace vorta::ovra {

/// Results of the CPU kernels, the engine's own codes.
enum KernelResult : uint32_t {
  kKernelOk = 0,
  kKernelNoMemory = 1,
  kKernelBadArgument = 2,
  kKernelUnsupported = 101,
};

}  // namespace vorta::ovra
