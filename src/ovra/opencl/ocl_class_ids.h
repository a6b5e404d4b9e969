#pragma once

// The ids of the OpenCL backend's classes, one constant a row of format/opencl_classes.inc, and of its
// memory plan.

#include <cstdint>

#include "ovra/format/codes.h"

namespace vorta::ovra::ocl {

#define OVRA_OCL_CLASS(constant, id, ...) inline constexpr uint32_t constant = id;
#include "ovra/format/opencl_classes.inc"
#undef OVRA_OCL_CLASS
inline constexpr uint32_t kOclPlanClass = kOpenClPlanClass;

}  // namespace vorta::ovra::ocl
