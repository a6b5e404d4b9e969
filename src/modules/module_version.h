#pragma once

#include <cstdint>

namespace vorta {

/// What a module's version function answers. The texts are static.
struct ModuleVersion {
  int64_t lCodebase;
  int64_t lMajor;
  int64_t lMinor;
  int64_t lBuild;
  const char* Version;
  const char* BuildDate;
  const char* CopyRight;
};

inline constexpr char kModuleCopyright[] = "Copyright Vorta HDR contributors";

}  // namespace vorta
