#pragma once

// The multi-frame super-resolution road (mode 3 and input mode 9): the module's context for the
// run, its run over the frames, and the picture of that road. The module writes no pixel, so the
// road delivers frame 0 shaded and demosaiced, as mode 2 does.

#include <vector>

#include "engine/records.h"
#include "image/mqv/mat.h"
#include "runtime/base/status.h"

namespace vorta {

/// Makes the handle's pool buffer and the module's context for the run. The module's status.
Status tolq_init(BRHDR_Handle* handle, const std::vector<_tag_RAWImage>& frames, const BRHDR_Param* param);
/// Releases both; harmless when nothing is held.
void tolq_uninit(BRHDR_Handle* handle);

/// Runs the module over the first n frames (brought to 14 bits in place, on the GPU module `gpu` of
/// the calling thread when there is one) and writes frame 0, shaded and demosaiced from its samples
/// as they were on entry, into result (16SC3). The module's own answer is logged, not returned: 0, or
/// the failure that left the result unwritten (no module context, the GPU's error, a frame record
/// that cannot be formed). result_fd is the result buffer's descriptor (0 for none), the module's
/// output descriptor.
Status run_tolq_bgr(BRHDR_Handle* handle, std::vector<_tag_RAWImage>& frames, int n,
                    const _tag_ZEL_LenshadingTable& lsc, BRHDR_Param* param, mqv::Mat& result,
                    int32_t result_fd, BRHDR_ProgressCallback cb, void* user, void* gpu);

}  // namespace vorta
