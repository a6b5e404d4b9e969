/*
 * Answers a version query with the address of one constant record built at compile time, which
 * callers share and never free.
 */
#include "image/mqv/engine_version.h"

namespace vorta {

const ModuleVersion* BrisenHDR_GetVersion() {
  static constexpr ModuleVersion kVersion = {
      .lCodebase = 3,
      .lMajor = 0,
      .lMinor = 125235105,
      .lBuild = 311,
      .Version = "Morvane_Keshdr_3.0.125235105.311",
      .BuildDate = "Jul 25 2024, 19:06:28",
      .CopyRight = "Copyright Vorta HDR contributors",
  };
  return &kVersion;
}

}  // namespace vorta
