#pragma once

// The engine's entries as the camera API calls them: the handle's two-stage init and its release,
// the per-shot run, the reference-frame query and the single-frame correction.
//
// Per API handle: BrisenHDR_Init once, BrisenHDR_Init_Step2 once, any number of BrisenHDR_RGB_Run,
// BrisenHDR_Uninit once (also after a failed init). Calls on one handle must not overlap.

#include <vorta/hdr.h>
#include <vorta/kovi.h>

#include <vector>

#include "engine/records.h"
#include "runtime/base/status.h"
#include "stages/raw/raw_image.h"

namespace vorta {

/// First stage: sets the process's log switches from param and makes the handle with its portrait
/// segmentation. *out holds the handle whenever one was made, also when the status is not 0.
/// kInvalidArgument (no handle made) for sides below 4 or ai_workmode outside 0..2.
Status BrisenHDR_Init(void* mem_mgr, BRHDR_Handle** out, const BRHDR_Param* param);

/// Second stage: the pool, the shared-buffer kind, the Bayer denoise (ai_workmode >= 1) and the
/// scene segmentation. A module's failure status is returned; what was made stays for Uninit.
Status BrisenHDR_Init_Step2(void* mem_mgr, BRHDR_Handle* handle, const BRHDR_Param* param);

/// Releases whatever the handle holds and frees it. Null does nothing and answers 0.
Status BrisenHDR_Uninit(void* mem_mgr, BRHDR_Handle* handle);

/// One shot: frames (the host's order, at least 3) in, out written as 10-bit P010 (output_mode 0)
/// or as a Bayer plane (output_mode 1). cb is asked at fixed points; its value other than 0 ends the
/// run with that status. Writes param's out_rect, ref_idx, sr_mode, AlgProcessMode and RGBAIModel.
/// The smallest side every road of a run takes: the fusion's luminance pyramid needs one level of 128.
inline constexpr int32_t kSmallestFrameSide = 256;

/// The smallest frame side that multi-frame mode `mode` takes: modes 0 and 1 warp whole 672 x 672
/// windows, modes 4 and 5 and the automatic choice (any other value), which may take them, fuse
/// blocks of 544 x 544, and modes 2 and 3 take kSmallestFrameSide.
int32_t smallest_frame_side(int32_t mode);

/// After a failure or cancel the output holds only defined contents.
Status BrisenHDR_RGB_Run(void* mem_mgr, BRHDR_Handle* handle, const std::vector<_tag_RAWImage>* frames,
                         BRHDR_Param* param, KoviOFFSCREEN* out, BRHDR_ProgressCallback cb, void* user);

/// Arguments of the reference-frame query.
struct SelectRefArgs {
  const faceInfo* faces = nullptr;
  int32_t camera_lens = 0;
  int32_t input_mode = 0;
};

/// The frame that a run of this burst would take as its reference, as a host position; -1 when the
/// burst gives no candidate.
int32_t selectrefindex(const std::vector<_tag_RAWImage>* frames, const SelectRefArgs* args);

/// Single-frame correction: lens shading and digital gain applied to raw in place, demosaic, and the
/// 10-bit YUV picture through the frame's colour matrix and the built-in output tone curve into out's
/// planes 0 (Y) and 1 (interleaved UV, half height).
Status BayerRaw_demosaic(_tag_RAWImage& raw, const _tag_ZEL_LenshadingTable* lsc, KoviOFFSCREEN* out);

/// The built-in output tone curve: 1024 entries from a 10-bit level to a 10-bit level.
const uint16_t* builtin_output_curve();

}  // namespace vorta
