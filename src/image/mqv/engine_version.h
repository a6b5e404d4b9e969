#pragma once

#include <vorta/hdr.h>

namespace vorta {

/// The engine's version record: static, the same on every call.
const ModuleVersion* BrisenHDR_GetVersion();

}  // namespace vorta
