#pragma once

#include <cstdint>

#include "ovra/format/block.h"

namespace vorta::ovra {

/// Checks the structure of a net block before it is created: header sizes and lists, every layer,
/// OpEnv, memory plan and tensor lying inside the stored part of the block and naming a class of its
/// kind, every list array in bounds, every constant's data inside the parameter blob. 0, or 2 with a
/// line on standard output that names the first fault.
uint32_t checkNetBlock(const Net* net, const void* param, uint32_t paramSize);

}  // namespace vorta::ovra
