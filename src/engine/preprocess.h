#pragma once

// What each frame of the burst is for: the ordered multi-frame candidates, their gain normalisation,
// the selected multi-frame frames (reference first), the HDR bracket (EV ascending, reference last)
// and the reference's host position.

#include <array>
#include <vector>

#include "engine/records.h"
#include "image/mqv/mat.h"
#include "runtime/base/status.h"
#include "stages/effect_param.h"
#include "stages/pixels/burst_order.h"

namespace vorta {

/// Status of a run whose host-given reference is not among the multi-frame frames (input mode 4).
inline constexpr Status kNoReference = static_cast<Status>(21);
inline constexpr int kMaxHdrFrames = 3;

/// The frame lists that preprocess makes for the body.
struct BurstPlan {
  std::vector<_tag_RAWImage> mf;     ///< multi-frame frames, the reference first
  std::vector<_tag_RAWImage> hdr;    ///< HDR bracket, EV ascending, the reference (its own copy) last
  std::array<mqv::Mat, 4> pre_mats;  ///< 0: the reference's private pixels; 3: a synthesised frame's
  int mf_frame_count = 0;
  int fusion_num = 1;
  bool low_ev_flag = false;  ///< input mode 3: the bracket's dark frame lies 3 EV or more below
};

/// Orders the top EV group's frames into candidates by input mode; may propose a multi-frame mode.
/// kInvalidArgument (logged "invalid input mode!") for input mode 9 and modes outside 0..13.
/// The exchange of the input modes that keep a darker frame among the chosen: the (select_range - 1)-th
/// exposure-matched candidate (counted from 1; none for a range of 1, then the first) swaps places with
/// the last candidate that is not exposure-matched (or the first).
void exchange_candidates(std::vector<RAWImageSelect>& candidates, int select_range);

Status input_reorganize(const std::vector<_tag_RAWImage>& frames, const std::vector<EvGroup>& groups,
                        std::vector<RAWImageSelect>* out, int input_mode, int force_mode,
                        const faceInfo* faces, int* select_range, int* sr_mode);

/// Folds the ADRC gain out of the exposure-matched candidates, matching them to the first unmatched one.
void normalize_select_gains(std::vector<RAWImageSelect>* list);

/// The burst's plan for the full pipeline. 0; kInvalidArgument for an input the run can't take
/// (logged); the callback's cancel value; kNoReference.
Status preprocess_keshdr(std::vector<_tag_RAWImage>& work_frames, const std::vector<_tag_RAWImage>& host,
                         BurstPlan& plan, effect_param& e, BRHDR_Param& param, const MODE_HANDLE& switches,
                         BRHDR_ProgressCallback cb, void* user, BRHDR_Handle& handle);

/// The plan of the short pipeline: every frame a candidate, from the last to the first.
Status preprocess_keshdr_fastmode(std::vector<_tag_RAWImage>& work_frames,
                                  const std::vector<_tag_RAWImage>& host, BurstPlan& plan, effect_param& e,
                                  BRHDR_Param& param, const CameraProfile& profile, BRHDR_ProgressCallback cb,
                                  void* user);

/// One line per frame: its EV and its pixels ("input[%02d] EV:%9.6f Data:%p").
void log_frame_evs(const std::vector<_tag_RAWImage>& frames);

/// The EV of each frame from its exposure, relative to the largest one.
void calculate_ev(std::vector<_tag_RAWImage>& frames);

/// Checks what the run relies on before any frame is touched: sizes, depths, patterns, gains, lens
/// shading. kInvalidArgument with a log line.
Status check_burst(const std::vector<_tag_RAWImage>& frames, const BRHDR_Param& param);

/// The picture of a run whose preprocess failed: the last working frame, shaded with the shot's table
/// and demosaiced at 14 bits into `bgr` (w x h x 3 samples). kInvalidArgument, with nothing written,
/// when there is no such frame, it is unusable or its size is not w x h.
Status deliver_last_working_frame(const std::vector<_tag_RAWImage>& work_frames, const BRHDR_Param& param,
                                  int w, int h, uint16_t* bgr);

}  // namespace vorta
