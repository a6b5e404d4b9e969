#pragma once

#include "ovra/offload/backend_records.h"

// The MediaTek VPU backend (id 6): the VPU keeps nothing between calls. Create asks it to load the
// net once; every forward hands it the net block, parameters, workspace and all inputs and outputs
// again, addressed by the share descriptors of their VPU-visible blocks. Descriptor edits are made in
// the net block by the graph core, where the VPU reads them.

namespace vorta::ovra {

extern const NetOps kVpuNetOps;

}  // namespace vorta::ovra
