#pragma once

#include <vorta/hdr.h>

namespace vorta {

/// What a module's version function answers: the record of the public header. The texts are static.
using ModuleVersion = ::ModuleVersion;

inline constexpr char kModuleCopyright[] = "Copyright Vorta HDR contributors";

}  // namespace vorta
