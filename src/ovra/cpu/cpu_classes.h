#pragma once

#include "ovra/cpu/op_frame.h"

// Every CPU implementation class of this build, made from the rows of format/cpu_classes.inc. The
// engine's object table takes its OpEnv records from here.

namespace vorta::ovra::cpu {

inline constexpr CpuClass kCpuClasses[] = {
#define OVRA_CPU_CLASS(constant, id, opType, columns, record) {constant, &record, nullptr},
#define OVRA_CPU_SCRATCH_CLASS(constant, id, opType, columns, record, scratchBytes, sizeWord) \
  {constant, &record, scratchBytes, sizeWord},
#define OVRA_CPU_PLACED_CLASS(constant, id, opType, columns, record, scratchBytes, sizeWord, placeScratch) \
  {constant, &record, scratchBytes, sizeWord, placeScratch},
#include "ovra/format/cpu_classes.inc"
#undef OVRA_CPU_PLACED_CLASS
#undef OVRA_CPU_SCRATCH_CLASS
#undef OVRA_CPU_CLASS
};

}  // namespace vorta::ovra::cpu
