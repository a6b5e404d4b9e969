#pragma once

#include <cstdint>

// Which accelerator runtime the process uses: FastRPC where it loads, else the MediaTek VPU with its
// ION libraries and an ION client, else none. The choice is made once, on the first use of an
// accelerator backend, and undone at exit.

namespace vorta::ovra {

struct AcceleratorRuntimes {
  bool fastRpc;
  bool vpu;
  int ionClient;  ///< 0 when none was opened (always where FastRPC loaded)
};

/// The process's runtimes, chosen on the first call.
const AcceleratorRuntimes& acceleratorRuntimes();

}  // namespace vorta::ovra
