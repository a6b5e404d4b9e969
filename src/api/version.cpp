/*
 * Keeps the version record as a compile-time static, so the reference handed out stays valid and
 * callers share one object.
 */
#include "api/version.h"

namespace vorta::api {

const ModuleVersion& apiVersion() {
  static constexpr ModuleVersion kVersion = {
      6,
      0,
      12523,
      31101,
      "Morvane_VortaHDR_3.0.125235105.31101_#22647-12-B51836-R387529",
      "07/25/2024",
      "Vorta HDR: multi-frame HDR of bracketed RAW bursts. Its networks are classical stand-ins, not trained "
      "models.",
  };
  return kVersion;
}

}  // namespace vorta::api
