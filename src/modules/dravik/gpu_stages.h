#pragma once

// The frame stages of the module's runs, on the process's OpenCL device. The module has no CPU form
// of its own, so it takes any device, a CPU-type one too, when there is no GPU.

#include <memory>

#include "modules/dravik/frame_stages.h"

namespace vorta::dravik {

struct OclAIBayerContext;

// The frame stages' launches on a context whose run buffers are bound. Each returns 0 or the status of
// its first failure; a failed launch has printed its call's line, and the callers add their stage's.

/// Packs the record's grid into `table_mem` (once per binding) and fills the four gain planes of
/// cols x rows cells, the grid spread over the half-size plane of a fullcols x fullrows frame and
/// offset by half the crop (left, top).
Status lens_shade_kernel_ocl(OclAIBayerContext& ocl, const OclAIBayerPara& para, int cols, int rows,
                             int fullcols, int fullrows, int left, int top);
/// The luminance plane of frame `i`, each sample above black weighted by the gain of its phase.
Status Luminary_kernel_ocl(OclAIBayerContext& ocl, const OclAIBayerPara& para, int i, float g0, float g1,
                           float g2, float g3);
/// The luminance stage: the frames in, the gain planes (with a grid) and every frame's luminance
/// plane, read with the phase word `lumPhases`, out.
Status OclAIBayerLenshadeandLuminary(OclAIBayerContext& ocl, const OclAIBayerPara& para, uint32_t lumPhases);
/// Normalises `window` of frame `i` with `para.normalise`: the reference into network buffer `buf`,
/// any other frame into the staging image, which first takes the quantised zero everywhere.
Status VST_kernel_ocl(OclAIBayerContext& ocl, const OclAIBayerPara& para, int i, hx::Rect window, int buf);
/// The block step: the network input of one block in network buffer `buf`, every frame but the
/// reference warped onto it through its flow field, then copied out when the buffer is not shared.
Status OclAIBayerVstWarp(OclAIBayerContext& ocl, const OclAIBayerPara& para, const BlockJob& job, int buf);

/// Starts the module's OpenCL runtime and builds its kernels; the start's status on failure (no
/// library, no platform, no device, or VORTA_OPENCL=off).
Status makeGpuStages(std::unique_ptr<FrameStages>* out);

}  // namespace vorta::dravik
