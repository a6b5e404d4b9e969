#include "ovra/offload/accelerators.h"

#include <cstdlib>
#include <mutex>

#include "ovra/offload/fastrpc_loader.h"
#include "ovra/offload/vpu_glue.h"

namespace vorta::ovra {
namespace {

AcceleratorRuntimes gRuntimes{};

// The exit handler: the block table empties (its blocks are not released), then the runtime goes.
void atExit() {
  mf_ZelN_IonClearTable();
  if (gRuntimes.ionClient != 0) {
    mf_ZelN_IonCloseClient(gRuntimes.ionClient);
    mf_ZelN_VpuUnloadLibs();
  } else {
    mf_ZelN_UnloadFastRpc();
  }
  gRuntimes = {};
}

}  // namespace

const AcceleratorRuntimes& acceleratorRuntimes() {
  static std::once_flag once;
  std::call_once(once, [] {
    mf_ZelN_IonClearTable();
    // FastRPC first; the MediaTek libraries only where it is missing.
    gRuntimes.fastRpc = mf_ZelN_LoadFastRpc() == 0;
    if (!gRuntimes.fastRpc && mf_ZelN_VpuLoadLibs(0) == 0) {
      gRuntimes.vpu = true;
      gRuntimes.ionClient = mf_ZelN_IonOpen("zel_mtk");
    }
    std::atexit(atExit);
  });
  return gRuntimes;
}

}  // namespace vorta::ovra
