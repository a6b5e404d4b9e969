#pragma once

#include <vorta/kovi.h>

#include <cstdint>

#include "runtime/base/status.h"
#include "stages/ghosts/scratch.h"

namespace vorta {

/// Window means of the guided-filter coefficients of one 8-bit plane of `input` guided by the same
/// plane of `guide` (8-bit gray, 0x604, the first byte of 8-bit BGR or 0x401, or the luma of NV12 and
/// NV21; both images of one format and size). For every pixel of `rect` (exclusive right and bottom;
/// null means the whole guide) it writes `mean_a` in Q10 and `mean_b` in Q10 at index
/// y * out_pitch + x * sample step, where the filtered value is (I * mean_a + mean_b + 512) >> 10.
/// The window is (2r + 1) squared; `eps` regularises the variance.
Status guided_filter_coeffs(MHandle mm, const KoviOFFSCREEN* guide, const KoviOFFSCREEN* input, int32_t r,
                            const __tag_rect* rect, int16_t* mean_a, int32_t* mean_b, float eps,
                            int32_t out_pitch);

}  // namespace vorta
