#include "engine/preprocess.h"

#include <algorithm>
#include <cmath>

#include "engine/camera_profile.h"
#include "engine/iso_tuning.h"
#include "image/mqv/error.h"
#include "image/mqv/log.h"
#include "image/mqv/parallel.h"
#include "image/mqv/stopwatch.h"
#include "runtime/base/progress.h"
#include "stages/pixels/frame_demosaic.h"
#include "stages/raw/frame_select.h"
#include "stages/raw/lens_shading.h"

namespace vorta {

namespace {

constexpr float kPreprocessEvTolerance = 1.5f;
constexpr float kPslAdrcLimit = 3.0f;
// The start of the search for the dark frame nearest the reference: farther than any burst.
constexpr int kNoNearestFrame = 1000;

void push(std::vector<RAWImageSelect>* out, const _tag_RAWImage& image, int penalty, int matched) {
  RAWImageSelect s;
  s.image = image;
  s.blur_offset = penalty;
  s.exposure_matched = static_cast<uint8_t>(matched);
  s.adrc_gain = image.adrcGain;  // defined until frame selection or the gain normalisation writes it
  out->push_back(s);
}

std::vector<EvGroup> group_frames(const std::vector<_tag_RAWImage>& frames, float tolerance) {
  std::vector<float> evs;
  for (const _tag_RAWImage& f : frames) evs.push_back(f.ev);
  return group_by_ev(evs, tolerance);
}

void keep_listed_candidates(std::vector<RAWImageSelect>* list, const std::vector<int>& indices) {
  std::vector<RAWImageSelect> kept;
  for (const RAWImageSelect& s : *list)
    if (std::find(indices.begin(), indices.end(), s.image.input_index) != indices.end()) kept.push_back(s);
  *list = std::move(kept);
}

int host_position(const std::vector<_tag_RAWImage>& host, const uint16_t* data, bool last) {
  int found = -1;
  for (size_t i = 0; i < host.size(); ++i)
    if (host[i].data == data) {
      found = static_cast<int>(i);
      if (!last) break;
    }
  return found;
}

void fold_adrc(_tag_RAWImage& f) {
  f.ispGain *= f.adrcGain;
  f.totalGain *= f.adrcGain;
  f.adrcGain = 1.0f;
}

// The progress hand-off of preprocess: the host's record learns where the reference index lives.
Status hand_off(BRHDR_Param& param, BRHDR_ProgressCallback cb, void* user) {
  if (!cb) return kOk;
  if (!user) {
    MQV_LOG("user_data is nullptr");
    return kOk;
  }
  auto* record = static_cast<VortaHdrUserData*>(user);
  if (record->lreserved1) {
    // The third word, when the host gave one, becomes the address it reads the reference from.
    record->lreserved1 = &param.ref_idx;
    MQV_LOG("user_data->ref_idx=%d", param.ref_idx);
  }
  return static_cast<long>(cb(0, 0, user)) == kCancelled ? kCancelled : kOk;
}

}  // namespace

void log_frame_evs(const std::vector<_tag_RAWImage>& frames) {
  for (size_t i = 0; i < frames.size(); ++i)
    MQV_LOG("input[%02d] EV:%9.6f Data:%p", static_cast<int>(i), frames[i].ev,
            static_cast<void*>(frames[i].data));
}

namespace {

// Gains below unity are taken as unity.
void floor_gains(std::vector<_tag_RAWImage>& work_frames) {
  for (size_t i = 0; i < work_frames.size(); ++i) {
    _tag_RAWImage& f = work_frames[i];
    f.ispGain = std::max(f.ispGain, 1.0f);
    f.adrcGain = std::max(f.adrcGain, 1.0f);
    MQV_LOG("input[%02d] EV:%9.6f Data:%p", static_cast<int>(i), f.ev, static_cast<void*>(f.data));
    MQV_LOG("input[%02d] Ori_Idx:%d", static_cast<int>(i), f.input_index);
  }
}

// The under-exposed frames of the bracket, one per exposure group; a bracket cut to F frames keeps
// the groups that it takes.
void pick_bracket(const std::vector<_tag_RAWImage>& W, std::vector<EvGroup>& groups, int F, int input_mode,
                  std::vector<_tag_RAWImage>& work_frames) {
  const int G = static_cast<int>(groups.size());
  if (static_cast<InputMode>(input_mode) >= InputMode::kTopGroupOnly && G >= 2) {
    std::vector<EvGroup> kept;
    for (int g = 0; g <= F - 3; ++g) {
      _tag_RAWImage f = W[groups[g].members.front()];
      fold_adrc(f);
      work_frames.push_back(f);
      kept.push_back(groups[g]);
    }
    _tag_RAWImage f = W[groups[G - 2].members.front()];
    fold_adrc(f);
    work_frames.push_back(f);
    if (F < G) {
      kept.push_back(groups[G - 2]);
      kept.push_back(groups[G - 1]);
      groups = kept;
    }
  } else if (F >= 2) {
    for (int g = 0; g <= F - 2; ++g) work_frames.push_back(W[groups[g].members.front()]);
    if (F < G) {
      std::vector<EvGroup> kept(groups.begin(), groups.begin() + (F - 1));
      kept.push_back(groups.back());
      groups = kept;
    }
  }
}

// Without lens shading the black level stays what intake gave it; the gains fold into the sensor gain.
void fold_gains_into_sensor(std::vector<_tag_RAWImage>& work_frames) {
  for (_tag_RAWImage& f : work_frames) {
    f.sensorGain = f.totalGain;
    f.ispGain = 1.0f;
  }
}

// A face that reaches outside the frame drops the face list, or becomes the whole frame in the camera
// modes that say so.
void keep_faces_inside(BRHDR_Param& param, int w, int h, bool clamp_to_frame) {
  for (int i = 0; i < param.faces.lFaceNum && param.faces.pFaceRects; ++i) {
    __tag_rect& r = param.faces.pFaceRects[i];
    if (r.left < 0 || r.top < 0 || r.right > w || r.bottom > h) {
      if (clamp_to_frame) {
        r = {0, 0, w, h};
      } else {
        param.faces.lFaceNum = 0;
        break;
      }
    }
  }
}

// The dark frame is the one of its exposure group taken nearest to the reference.
void take_nearest_dark_frame(const std::vector<_tag_RAWImage>& W, const std::vector<EvGroup>& groups, int F,
                             const BurstPlan& plan, std::vector<_tag_RAWImage>& work_frames) {
  int ref_pos = -1;
  for (int m : groups.back().members)
    if (W[m].data == plan.mf[0].data) {
      ref_pos = m;
      break;
    }
  int nearest = -1;
  int best = kNoNearestFrame;
  const std::vector<int>& dark = groups[F - 2].members;
  for (auto it = dark.rbegin(); it != dark.rend(); ++it)
    if (std::abs(*it - ref_pos) < best) {
      best = std::abs(*it - ref_pos);
      nearest = *it;
    }
  if (nearest >= 0 && work_frames[F - 2].data != W[nearest].data) {
    _tag_RAWImage f = W[nearest];
    fold_adrc(f);
    work_frames[F - 2] = f;
    calculate_ev(work_frames);
  }
}

// Input mode 3: the reference takes the dark frame's pixels, gained up to the reference's exposure.
void merge_dark_into_reference(BurstPlan& plan, const _tag_RAWImage& dark, int w, int h) {
  _tag_RAWImage& ref = plan.mf[0];
  const float d = ref.ev - dark.ev;
  _tag_RAWImage merged = dark;
  merged.data = ref.data;
  merged.fd = ref.fd;
  merged.ev = ref.ev;
  merged.step = ref.step;
  mqv::copy_rows(dark.data, static_cast<size_t>(dark.step), merged.data, static_cast<size_t>(merged.step), h,
                 static_cast<size_t>(w) * 2);
  merged.ispGain *= std::exp2(d);
  ref = merged;
  plan.low_ev_flag = dark.ev <= -3.0f;
}

// The most multi-frame frames an input mode takes at a lux index.
int multi_frame_limit(int input_mode, int lux, const MODE_HANDLE& switches) {
  using enum InputMode;
  const InputMode m = static_cast<InputMode>(input_mode);
  int limit = 1 << 30;
  if (m == kTopByDistance)
    limit = lux < 360 ? 4 : 5;
  else if (m >= kTopByDistancePenalised && m <= kHostReference)
    limit = (switches.frame_limit == 0 || lux > 359) ? 6 : 5;
  return limit;
}

// The frame's pixels copied into a matrix of its own, which the frame then points at.
void own_pixels(mqv::Mat& own, _tag_RAWImage& frame, int w, int h) {
  own = mqv::Mat(h, w, mqv::MQV_16SC1);
  mqv::copy_rows(frame.data, static_cast<size_t>(frame.step), own.data, own.step, h,
                 static_cast<size_t>(w) * 2);
  frame.data = reinterpret_cast<uint16_t*>(own.data);
  frame.step = static_cast<int>(own.step);
}

// The bracket's reference gets pixels of its own, which the later stages write.
void own_reference_pixels(BurstPlan& plan, int w, int h) {
  own_pixels(plan.pre_mats[0], plan.hdr.back(), w, h);
}

// The top group alone, newest first; the multi-frame mode follows the first frame's shutter and gain,
// and the faces.
void take_top_group(const std::vector<_tag_RAWImage>& frames, const std::vector<int>& top, bool has_faces,
                    std::vector<RAWImageSelect>* out, int* select_range, int* sr_mode) {
  for (auto it = top.rbegin(); it != top.rend(); ++it) push(out, frames[*it], 0, 1);
  *select_range = static_cast<int>(out->size());
  const _tag_RAWImage& c = out->front().image;
  const float g = c.sensorGain * c.ispGain;
  if (c.shutter < 10.0f)
    *sr_mode = static_cast<int>(MultiFrameMode::kDravikLow);
  else if (!has_faces && g > 4.0f && g < 24.0f)
    *sr_mode = static_cast<int>(MultiFrameMode::kDravik);
  else
    *sr_mode = static_cast<int>(MultiFrameMode::kPlev);
  normalize_select_gains(out);
}

bool by_distance(InputMode m) {
  using enum InputMode;
  return m == kTopByDistance || m == kTopByDistancePenalised || m == kTopByDistanceUncapped ||
         m == kTopByDistancePenalisedUncapped;
}

// The top group by EV and by distance from the reference position: the middle of the group, or the
// first frame of the group below it. The penalised modes penalise the first two.
void take_top_by_distance(const std::vector<_tag_RAWImage>& frames, const std::vector<EvGroup>& groups,
                          InputMode m, std::vector<RAWImageSelect>* out, int* select_range) {
  using enum InputMode;
  const std::vector<int>& t = groups.back().members;
  *select_range = 2;
  const int r = groups.size() == 1 ? t[t.size() / 2] : groups[groups.size() - 2].members.front();
  std::vector<RAWImageOrderItem> items;
  for (int i : t) items.push_back({frames[i], std::abs(i - r)});
  sort_frames_by_ev(items);
  const bool penalise = m == kTopByDistancePenalised || m == kTopByDistancePenalisedUncapped;
  for (size_t k = 0; k < items.size(); ++k) push(out, items[k].image, penalise && k < 2 ? 1 : 0, 0);
}

// The order of the top group's last frame and the frames from the one before it downward: which comes
// first, and which is penalised as the less likely reference.
struct LastAndLower {
  bool last_first;
  bool penalise_last;
};
constexpr LastAndLower kLastLeads{.last_first = true, .penalise_last = false};
constexpr LastAndLower kLowerLead{.last_first = false, .penalise_last = true};
constexpr LastAndLower kLowerBeforeLast{.last_first = false, .penalise_last = false};

void push_last_and_lower(const std::vector<_tag_RAWImage>& frames, int idx_n0, int idx_m0, LastAndLower o,
                         std::vector<RAWImageSelect>* out) {
  const int last_penalty = o.penalise_last ? 1 : 0;
  if (o.last_first) push(out, frames[idx_n0], last_penalty, 0);
  for (int i = idx_m0; i >= 0; --i) push(out, frames[i], 1 - last_penalty, 1);
  if (!o.last_first) push(out, frames[idx_n0], last_penalty, 0);
}

// The by-gain modes: the multi-frame mode that the last frame's gain gives, or the host's forced one,
// and the order that goes with it.
LastAndLower order_by_gain(const _tag_RAWImage& n0, const _tag_RAWImage& m0, int idx_m0, int force_mode,
                           int* sr_mode) {
  constexpr int kDravikLow = static_cast<int>(MultiFrameMode::kDravikLow);
  constexpr int kDravik = static_cast<int>(MultiFrameMode::kDravik);
  if (force_mode == kChooseMultiFrameMode) {
    const float g = n0.sensorGain * n0.ispGain * n0.adrcGain;
    if (g < 2.0f) {
      *sr_mode = kDravikLow;
      return kLastLeads;
    }
    if (idx_m0 >= 5 && g < 16.0f) {
      *sr_mode = kDravik;
      return kLowerLead;
    }
    *sr_mode = static_cast<int>(MultiFrameMode::kPlev);
    return kLastLeads;
  }
  if (force_mode == kDravikLow) {
    *sr_mode = kDravikLow;
    return kLastLeads;
  }
  if (force_mode == kDravik) {
    *sr_mode = kDravik;
    return kLowerLead;
  }
  if (force_mode >= static_cast<int>(MultiFrameMode::kReference) &&
      force_mode <= static_cast<int>(MultiFrameMode::kPlev))
    *sr_mode = force_mode;
  return n0.shutter >= m0.shutter ? kLastLeads : kLowerLead;
}

}  // namespace

void exchange_candidates(std::vector<RAWImageSelect>& candidates, int select_range) {
  const int n = static_cast<int>(candidates.size());
  int e_pos = 0;
  int matched_seen = 0;
  for (int i = 0; i < n; ++i)
    if (candidates[i].exposure_matched && ++matched_seen == select_range - 1) e_pos = i;
  int u_pos = 0;
  for (int i = 0; i < n; ++i)
    if (!candidates[i].exposure_matched) u_pos = i;
  if (e_pos != u_pos) std::swap(candidates[e_pos], candidates[u_pos]);
}

Status input_reorganize(const std::vector<_tag_RAWImage>& frames, const std::vector<EvGroup>& groups,
                        std::vector<RAWImageSelect>* out, int input_mode, int force_mode,
                        const faceInfo* faces, int* select_range, int* sr_mode) {
  using enum InputMode;
  const InputMode m = static_cast<InputMode>(input_mode);
  if (input_mode < 0 || input_mode >= kInputModes || m == kFast || groups.empty()) {
    MQV_ReportError(mqv::kStsBadArg, "invalid input mode!");
    return kInvalidArgument;
  }
  const std::vector<int>& t = groups.back().members;
  if (m >= kTopGroupOnly) {
    take_top_group(frames, t, faces && faces->lFaceNum > 0, out, select_range, sr_mode);
    return kOk;
  }
  if (by_distance(m)) {
    take_top_by_distance(frames, groups, m, out, select_range);
    return kOk;
  }
  // The top group's last frame against the frames from the one before it downward.
  const int idx_n0 = t.back();
  const int idx_m0 = t.size() >= 2 ? t[t.size() - 2] : idx_n0;
  MQV_LOG("idx_n0 = %d, idx_m0 = %d", idx_n0, idx_m0);
  const _tag_RAWImage& n0 = frames[idx_n0];
  const _tag_RAWImage& m0 = frames[idx_m0];
  *select_range = 1;
  int logged_ref = 0;
  LastAndLower order;
  if (m == kLastFirstByGain || m == kLastFirstByGainUncapped) {
    logged_ref = idx_n0;
    order = order_by_gain(n0, m0, idx_m0, force_mode, sr_mode);
  } else if (m == kMiddleReference || m == kMiddleReferenceUncapped) {
    logged_ref = idx_m0;
    order = kLowerBeforeLast;
  } else {  // kHostReference
    order = n0.shutter <= m0.shutter ? kLowerLead : kLowerBeforeLast;
  }
  push_last_and_lower(frames, idx_n0, idx_m0, order, out);
  MQV_LOG_AT(2, "input_mode=%d,ref_idx=%d", input_mode, logged_ref);
  keep_listed_candidates(out, t);
  normalize_select_gains(out);
  return kOk;
}

void normalize_select_gains(std::vector<RAWImageSelect>* list) {
  auto unmatched = std::find_if(list->begin(), list->end(),
                                [](const RAWImageSelect& s) { return s.exposure_matched == 0; });
  if (unmatched == list->end()) {
    for (RAWImageSelect& s : *list) {
      s.adrc_gain = s.image.adrcGain;
      s.image.ispGain *= s.image.adrcGain;
      s.image.totalGain *= s.image.adrcGain;
      s.image.adrcGain = 1.0f;
      s.image.ev = 0;
    }
    return;
  }
  _tag_RAWImage& r = unmatched->image;
  r.ispGain *= r.adrcGain;
  r.adrcGain = 1.0f;
  const double ref_exposure = static_cast<double>(r.shutter) * r.sensorGain * r.ispGain;
  for (RAWImageSelect& s : *list) {
    if (!s.exposure_matched) continue;
    _tag_RAWImage& f = s.image;
    s.adrc_gain = f.adrcGain;
    f.adrcGain = 1.0f;
    const double exposure = static_cast<double>(f.shutter) * f.sensorGain * f.ispGain;
    const float factor = exposure > 0 ? static_cast<float>(ref_exposure / exposure) : 1.0f;
    f.ispGain *= factor;
    f.totalGain *= factor;
    f.ev = 0;
  }
}

void calculate_ev(std::vector<_tag_RAWImage>& frames) {
  double max_exposure = 0;
  for (const _tag_RAWImage& f : frames)
    max_exposure = std::max(max_exposure, static_cast<double>(f.shutter) * f.sensorGain * f.ispGain);
  for (_tag_RAWImage& f : frames) {
    const double exposure = static_cast<double>(f.shutter) * f.sensorGain * f.ispGain;
    f.ev = max_exposure > 0 && exposure > 0 ? static_cast<float>(std::log2(exposure / max_exposure)) : 0.0f;
  }
}

Status check_burst(const std::vector<_tag_RAWImage>& frames, const BRHDR_Param& param) {
  if (frames.empty()) {
    MQV_LOG("preprocess: no frames");
    return kInvalidArgument;
  }
  const _tag_RAWImage& f0 = frames.front();
  for (size_t i = 0; i < frames.size(); ++i) {
    const _tag_RAWImage& f = frames[i];
    const bool depth_ok = f.depth == 10 || f.depth == 12 || f.depth == 14 || f.depth == 16;
    if (!f.data || f.i32Width != f0.i32Width || f.i32Height != f0.i32Height || f.i32Width < 16 ||
        f.i32Height < 16 || (f.i32Width & 1) || (f.i32Height & 1) || f.step != 2 * f.i32Width || !depth_ok ||
        f.bayer < 0 || f.bayer > 3) {
      MQV_LOG("preprocess: frame %d is not a packed even-sized RAW frame of the burst's size",
              static_cast<int>(i));
      return kInvalidArgument;
    }
    if (!(f.shutter > 0) || !(f.sensorGain > 0) || !std::isfinite(f.ispGain) || !std::isfinite(f.adrcGain) ||
        !std::isfinite(f.shutter) || !std::isfinite(f.sensorGain)) {
      MQV_LOG("preprocess: frame %d has a shutter or gain that is not a positive number",
              static_cast<int>(i));
      return kInvalidArgument;
    }
  }
  const _tag_ZEL_LenshadingTable& lsc = param.lscTable;
  if (lsc.enable_lsc) {
    if (f0.lBlackLevel[0] <= 0 || !(lsc.flscTable[0][0] > 0.0f)) {
      MQV_LOG("preprocess: lens shading needs a black level and a grid above 0");
      return kInvalidArgument;
    }
    for (const _tag_RAWImage& f : frames) RETURN_IF_ERROR(check_lens_shading(lsc, f.fWbGains));
  }
  return kOk;
}

namespace {

// The multi-frame candidates of the burst in the order the input mode reorganises them, and how many
// of them the selection may take.
Status gather_candidates(const std::vector<_tag_RAWImage>& W, const std::vector<EvGroup>& groups,
                         int input_mode, BRHDR_Param& param, BRHDR_Handle& handle,
                         std::vector<RAWImageSelect>& candidates, int& select_range, mqv::StopWatch& sw) {
  int proposal = handle.sr_mode;
  MQV_LOG("[preprocess] input_mode = %d, force_mode = %d, select_range = %d", input_mode, handle.force_mode,
          1);
  if (input_reorganize(W, groups, &candidates, input_mode, handle.force_mode, &param.faces, &select_range,
                       &proposal) != kOk) {
    MQV_LOG("ret = %d", 2);
    return kInvalidArgument;
  }
  MQV_LOG("[preprocess] MFArraySelect_num = %d", static_cast<int>(candidates.size()));
  stopwatch_step(&sw, "input_reorganize");
  for (size_t i = 0; i < candidates.size(); ++i)
    MQV_LOG("reorganize input[%02d] Data:%p", static_cast<int>(i),
            static_cast<void*>(candidates[i].image.data));
  if (candidates.empty()) {
    MQV_LOG("preprocess: no multi-frame candidate");
    return kInvalidArgument;
  }
  return kOk;
}

// The camera modes of the tuned selection widen its range; input modes 3 and 8 also drop the blur
// penalties and move an unmatched candidate into the range. Returns whether the selection weighs faces.
bool tune_selection(std::vector<RAWImageSelect>& candidates, int input_mode, int F, const BRHDR_Param& param,
                    const CameraProfile& profile, int& select_range) {
  if (!profile.has(kSelectionTuned)) return false;
  const int n = static_cast<int>(candidates.size());
  const InputMode m = static_cast<InputMode>(input_mode);
  if (m == InputMode::kMiddleReference || m == InputMode::kMiddleReferenceUncapped) {
    select_range = F == 1 ? n : 3;
    for (RAWImageSelect& s : candidates) s.blur_offset = 0;
    exchange_candidates(candidates, select_range);
  } else {
    select_range = F == 1 ? n : 2;
  }
  return param.faces.lFaceNum > 0;
}

// A one-frame bracket of input modes 2, 3, 4, 7 and 8 with an exposure-matched candidate: an ADRC
// gain above kPslAdrcLimit gives a synthesised dark frame (the bracket grows to two); otherwise the
// matched candidates take their ADRC gains out of their exposure and the shot is low-dynamic.
void split_adrc_frame(std::vector<RAWImageSelect>& candidates, int input_mode, int w, int h, BurstPlan& plan,
                      effect_param& e, std::vector<_tag_RAWImage>& work_frames, int& F) {
  e.low_dynamic = 0;
  e.low_dynamic_offset = 0;
  using enum InputMode;
  const InputMode m = static_cast<InputMode>(input_mode);
  const bool psl_mode = m == kLastFirstByGain || m == kMiddleReference || m == kHostReference ||
                        m == kLastFirstByGainUncapped || m == kMiddleReferenceUncapped;
  auto matched = std::find_if(candidates.begin(), candidates.end(),
                              [](const RAWImageSelect& s) { return s.exposure_matched != 0; });
  if (F != 1 || !psl_mode || matched == candidates.end()) return;
  if (matched->adrc_gain > kPslAdrcLimit) {
    F = 2;
    _tag_RAWImage synth = matched->image;
    synth.ispGain /= matched->adrc_gain;
    synth.ev = std::log2(1.0f / matched->adrc_gain);
    // The synthesised dark frame gets its own copy of the candidate's pixels.
    own_pixels(plan.pre_mats[3], synth, w, h);
    synth.fd = -1;
    work_frames.insert(work_frames.begin(), synth);
  } else {
    for (RAWImageSelect& s : candidates)
      if (s.exposure_matched) {
        s.image.ispGain /= s.adrc_gain;
        s.image.ev = std::log2(1.0f / s.adrc_gain);
      }
    e.low_dynamic = 1;
  }
}

// The selection's frames follow the bracket in the working list, with the EVs worked out again.
// A moving scene (the selection's ghost flag) is remembered in the effect's mode option.
void select_multi_frames(std::vector<RAWImageSelect>& candidates, int select_range, bool has_faces,
                         BRHDR_Param& param, BurstPlan& plan, effect_param& e,
                         std::vector<_tag_RAWImage>& work_frames, mqv::StopWatch& sw) {
  plan.mf_frame_count = static_cast<int>(candidates.size());
  MQV_LOG_AT(2, "pBrharam->ref_idx=%d", param.ref_idx);
  const int select_count = std::min(static_cast<int>(candidates.size()), select_range);
  int reference_index = 0;
  select_frames_keshdr(candidates, select_count, reference_index, &param.faces, has_faces, e.mode_option);
  stopwatch_step(&sw, "select_frames");

  for (const RAWImageSelect& s : candidates) work_frames.push_back(s.image);
  for (size_t i = 0; i < work_frames.size(); ++i)
    MQV_LOG("reorganize input[%02d] EV:%9.6f Data:%p", static_cast<int>(i), work_frames[i].ev,
            static_cast<void*>(work_frames[i].data));
  calculate_ev(work_frames);
  stopwatch_step(&sw, "calculateEV");
  MQV_LOG("real ev");
  for (size_t i = 0; i < work_frames.size(); ++i)
    MQV_LOG("reorganize input[%02d] EV:%9.6f", static_cast<int>(i), work_frames[i].ev);
  if (param.enable_bpc) stopwatch_step(&sw, "bad_pixels_correct_bacth");
}

// The host's index of the multi-frame reference. Input mode 4 keeps the host's own reference and
// moves it to the front of the multi-frame list; a reference outside that list is refused.
Status place_reference(const std::vector<_tag_RAWImage>& host, int input_mode, BurstPlan& plan,
                       BRHDR_Param& param) {
  MQV_LOG_AT(2, "pBrharam->ref_idx input=%d", param.ref_idx);
  const int i = host_position(host, plan.mf[0].data, false);
  if (static_cast<InputMode>(input_mode) != InputMode::kHostReference) {
    if (i >= 0) param.ref_idx = i;
  } else if (param.ref_idx != i) {
    int p = -1;
    if (param.ref_idx >= 0 && param.ref_idx < static_cast<int>(host.size()))
      for (size_t k = 0; k < plan.mf.size(); ++k)
        if (plan.mf[k].data == host[param.ref_idx].data) p = static_cast<int>(k);
    if (p < 0) {
      MQV_LOG_AT(2, "pBrharam->ref_idx=%d, ref_idx_output=%d", param.ref_idx, i);
      return kNoReference;
    }
    std::swap(plan.mf[0], plan.mf[p]);
  }
  MQV_LOG_AT(2, "pBrharam->ref_idx output=%d", param.ref_idx);
  return kOk;
}

// Checks the burst; the output rectangle is then its frames' size.
Status open_burst(const std::vector<_tag_RAWImage>& frames, BRHDR_Param& param) {
  RETURN_IF_ERROR(check_burst(frames, param));
  param.out_rect = {0, 0, frames[0].i32Width, frames[0].i32Height};
  return kOk;
}

}  // namespace

Status preprocess_keshdr(std::vector<_tag_RAWImage>& work_frames, const std::vector<_tag_RAWImage>& host,
                         BurstPlan& plan, effect_param& e, BRHDR_Param& param, const MODE_HANDLE& switches,
                         BRHDR_ProgressCallback cb, void* user, BRHDR_Handle& handle) {
  mqv::StopWatch sw("preprocess");
  RETURN_IF_ERROR(open_burst(work_frames, param));
  const int w = work_frames[0].i32Width;
  const int h = work_frames[0].i32Height;
  floor_gains(work_frames);

  std::vector<EvGroup> groups = group_frames(work_frames, kPreprocessEvTolerance);
  const int G = static_cast<int>(groups.size());
  int F = std::min(G, kMaxHdrFrames);
  MQV_LOG("mf_denoise frames=%d,keshdr_fusion frames=%d", groups.back().count, F);
  MQV_LOG("input_mode=%d", param.input_mode);
  for (size_t i = 0; i < work_frames.size(); ++i) work_frames[i].input_index = static_cast<int>(i);
  const std::vector<_tag_RAWImage> W = work_frames;
  work_frames.clear();

  const int input_mode = param.input_mode;
  pick_bracket(W, groups, F, input_mode, work_frames);

  std::vector<RAWImageSelect> candidates;
  int select_range = 1;
  RETURN_IF_ERROR(gather_candidates(W, groups, input_mode, param, handle, candidates, select_range, sw));
  const bool has_faces = tune_selection(candidates, input_mode, F, param, handle.run.profile, select_range);
  split_adrc_frame(candidates, input_mode, w, h, plan, e, work_frames, F);
  select_multi_frames(candidates, select_range, has_faces, param, plan, e, work_frames, sw);

  if (!param.lscTable.enable_lsc) fold_gains_into_sensor(work_frames);

  keep_faces_inside(param, w, h, handle.run.profile.has(kFacesClampToFrame));

  // The multi-frame frames are the candidates as the selection left them: the EVs worked out again
  // and the gains folded for a burst without lens shading serve the bracket frames only.
  plan.mf.clear();
  const size_t hdr_count = static_cast<size_t>(F - 1);
  for (const RAWImageSelect& s : candidates) plan.mf.push_back(s.image);
  if (plan.mf.empty()) return kInvalidArgument;

  const InputMode m = static_cast<InputMode>(input_mode);
  if (m >= InputMode::kTopGroupOnly && F >= 2) take_nearest_dark_frame(W, groups, F, plan, work_frames);

  if (m == InputMode::kMiddleReference && F >= 2) merge_dark_into_reference(plan, work_frames[F - 2], w, h);

  const MultiFrameMode mode = static_cast<MultiFrameMode>(handle.sr_mode);
  e.b_PSL_single_frame_clm = (mode == MultiFrameMode::kDravikLow || mode == MultiFrameMode::kReference ||
                              mode == MultiFrameMode::kPlevSingle)
                                 ? 1
                                 : 0;

  plan.mf_frame_count =
      std::min(plan.mf_frame_count, multi_frame_limit(input_mode, plan.mf[0].lLuxIndex, switches));

  RETURN_IF_ERROR(place_reference(host, input_mode, plan, param));

  set_effect_param_by_iso(param, e, handle.run.profile, W, W.back().lLuxIndex, handle.sr_mode,
                          W.back().totalGain);
  stopwatch_step(&sw, "config_sn_param");
  e.input_mode = input_mode;
  if (work_frames[0].ev > -3.0f) e.awb_low_mode = 0;

  RETURN_IF_ERROR(hand_off(param, cb, user));

  plan.fusion_num = F;
  plan.hdr.assign(work_frames.begin(), work_frames.begin() + static_cast<long>(hdr_count));
  plan.hdr.push_back(plan.mf[0]);
  own_reference_pixels(plan, w, h);
  stopwatch_step(&sw, "matBuffer alloc");
  return kOk;
}

Status preprocess_keshdr_fastmode(std::vector<_tag_RAWImage>& work_frames,
                                  const std::vector<_tag_RAWImage>& host, BurstPlan& plan, effect_param& e,
                                  BRHDR_Param& param, const CameraProfile& profile, BRHDR_ProgressCallback cb,
                                  void* user) {
  mqv::StopWatch sw("preprocess");
  RETURN_IF_ERROR(open_burst(work_frames, param));
  const int w = work_frames[0].i32Width;
  const int h = work_frames[0].i32Height;
  log_frame_evs(work_frames);
  plan.fusion_num = 1;
  // The candidates: every working frame from the last to the first.
  log_frame_evs(std::vector<_tag_RAWImage>(work_frames.rbegin(), work_frames.rend()));
  // They are taken before the gains of a burst without lens shading are folded into the working frames.
  plan.mf.assign(work_frames.rbegin(), work_frames.rend());
  if (!param.lscTable.enable_lsc) fold_gains_into_sensor(work_frames);
  // The short pipeline drops the faces whatever the camera mode.
  keep_faces_inside(param, w, h, false);
  if (param.enable_bpc) stopwatch_step(&sw, "bad_pixels_correct_bacth");
  plan.mf_frame_count = static_cast<int>(plan.mf.size());
  MQV_LOG_AT(2, "pBrharam->ref_idx=%d", param.ref_idx);
  stopwatch_step(&sw, "select_frames");
  const float ev = std::log2(1.0f / plan.mf[0].adrcGain);
  for (_tag_RAWImage& f : plan.mf) f.ev = ev;
  stopwatch_step(&sw, "calculateEV");
  MQV_LOG("real ev");
  for (size_t i = 0; i < work_frames.size(); ++i)
    MQV_LOG("input[%02d] EV:%9.6f", static_cast<int>(i), work_frames[i].ev);
  const int lux = plan.mf[0].lLuxIndex;
  using enum InputMode;
  const InputMode m = static_cast<InputMode>(param.input_mode);
  int limit = 1 << 30;
  if (m == kTopByDistance)
    limit = lux < 360 ? 4 : 5;
  else if (m >= kTopByDistancePenalised && m <= kHostReference)
    limit = lux > 359 ? 6 : 5;
  else if (m == kFast)
    limit = 3;
  plan.mf_frame_count = std::min(plan.mf_frame_count, limit);
  const int ref = host_position(host, plan.mf[0].data, true);
  if (ref >= 0) param.ref_idx = ref;
  MQV_LOG_AT(2, "pBrharam->ref_idx=%d", param.ref_idx);
  set_effect_param_by_iso(param, e, profile, work_frames, work_frames.back().lLuxIndex,
                          static_cast<int>(MultiFrameMode::kTolq), work_frames.back().totalGain);
  stopwatch_step(&sw, "config_sn_param");
  RETURN_IF_ERROR(hand_off(param, cb, user));
  stopwatch_step(&sw, "matBuffer alloc");
  return kOk;
}

Status deliver_last_working_frame(const std::vector<_tag_RAWImage>& work_frames, const BRHDR_Param& param,
                                  int w, int h, uint16_t* bgr) {
  constexpr int kBgrBits = 14;
  if (work_frames.empty()) return kInvalidArgument;
  const _tag_RAWImage& last = work_frames.back();
  if (last.i32Width != w || last.i32Height != h) {
    MQV_LOG("preprocess: the last working frame is %dx%d, not %dx%d", last.i32Width, last.i32Height, w, h);
    return kInvalidArgument;
  }
  RETURN_IF_ERROR(check_burst({last}, param));
  return BayerRaw_demosaic(last, &param.lscTable, bgr, kBgrBits);
}

}  // namespace vorta
