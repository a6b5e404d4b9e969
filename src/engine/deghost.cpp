/*
 * Warps the frames below the reference onto it, derives the bracket's ghost masks, decides from
 * them whether fusion is refused and turns them into one hard mask per frame. All state travels in
 * the FrameSetPlan: deghost_hardmask_p1 fills the warped grays and fs.ghosts, then corrects fs.ev.
 * check_ghost_area also reads the DIS pass's flows, difference masks and face mask, so that pass
 * belongs between the two. deghost_hardmask_p2 comes last, because it frees the face mask and
 * gives away the gray_adjust buffers. The two counts in ghosts.dis_refine, middle frame at 0 and
 * highlights at 1, gate the DIS-based branches of both later steps.
 */
#include "engine/deghost.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

#include "engine/ghost_mask_images.h"
#include "image/imgproc/warp.h"
#include "image/mqv/cv_view.h"
#include "image/mqv/diff_maps.h"
#include "image/mqv/log.h"
#include "image/mqv/mask_ops.h"
#include "image/mqv/stopwatch.h"
#include "stages/ghosts/dis_thresholds.h"
#include "stages/ghosts/flow_distance.h"
#include "stages/ghosts/ghost_area_pyramid.h"
#include "stages/ghosts/ghost_weights.h"
#include "stages/ghosts/hard_mask_refine.h"
#include "stages/ghosts/linear_gray_warp.h"
#include "stages/ghosts/mask_kernels.h"
#include "stages/pixels/exposure_refine.h"
#include "stages/raw/homography.h"
#include "stages/raw/raw_warp.h"

namespace vorta {

// The image core names the one input mode that its hard difference maps read.
static_assert(mqv::kMiddleReferenceInputMode == static_cast<int>(InputMode::kMiddleReference));

namespace {

using ghost_masks::kMaskBits;
using ghost_masks::non_zero;
using ghost_masks::zeros;

constexpr int kOffsetDumpZero = 128;  ///< the byte of a zero offset in the dumps

// Several callers pass one Mat as both src and dst, so the warp used here has to cope with aliased
// arguments.
void warp_into(mqv::Mat& src, mqv::Mat& dst, mqv::Mat& map_x, mqv::Mat& map_y) {
  mqv::warpBilinear(src, dst, map_x, map_y);
}

// Disjoint inputs are not clamped to an empty rectangle: spans 0 to 100 and 120 to 200 give left
// 120 and right 100.
__tag_rect intersect(const __tag_rect& a, const __tag_rect& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}

// Quarter-size images of frame `index`, named <stem>_<index>.
void dump_gray(const mqv::DumpTarget& to, const mqv::Mat& m, const char* stem, int index) {
  if (!to.dumps() || m.empty()) return;
  // Writes rows * cols bytes straight from data, so the image must hold one byte per pixel without
  // row padding.
  mqv::dump_raw(to, m.data, m.rows * m.cols,
                mqv::dump_path(to, mqv::dump_label("%s_%d", stem, index), m.cols, m.rows, "gray"));
}

// Offsets as 128 + pixels, map positions spread over the bytes.
void dump_field(const mqv::DumpTarget& to, const mqv::Mat& f, int offset, float scale, const char* stem,
                int index) {
  if (!to.dumps() || f.empty()) return;
  // The step is in bytes, while the dump wants the row stride in floats.
  mqv::dump_f32_gray(to, f.ptr<float>(0), f.cols, f.rows, static_cast<int32_t>(f.step / sizeof(float)),
                     offset, scale,
                     mqv::dump_path(to, mqv::dump_label("%s_%d", stem, index), f.cols, f.rows, "gray"));
}

// Warps frame i's quarter-size images onto the reference by its homography offsets.
void warp_frame_images(FrameSetPlan& fs, int i, const mqv::DumpTarget& dump) {
  mqv::Mat map_x, map_y;
  // The flow fields hold offsets relative to each pixel; the maps hold the absolute positions that
  // the warps sample.
  convert2Maps(fs.optical_flow_x[i], fs.optical_flow_y[i], map_x, map_y);
  dump_field(dump, fs.optical_flow_x[i], kOffsetDumpZero, 1.0f, "optical_flow_x_indeghostp1", i);
  dump_field(dump, fs.optical_flow_y[i], kOffsetDumpZero, 1.0f, "optical_flow_y_indeghostp1", i);
  // Column 500 of a map 1000 wide lands at 127.5. The max with 1 is needed because the division is
  // evaluated before dump_field gets to reject an empty map.
  dump_field(dump, map_x, 0, 255.0f / static_cast<float>(std::max(map_x.cols, 1)), "map_x_indeghostp1", i);
  dump_field(dump, map_y, 0, 255.0f / static_cast<float>(std::max(map_y.rows, 1)), "map_y_indeghostp1", i);
  mqv::Mat scratch;
  // This has to precede the warps below, since it needs gray[i] unwarped. Only the rectangle is
  // used afterwards; the scratch image is dropped.
  __tag_rect filled = fs.valid_rect[i];
  get_warp_croprect(fs.images.gray[i], scratch, fs.homographies[i], &filled);
  // Intersecting means the valid area can shrink here but not grow.
  fs.valid_rect[i] = intersect(fs.valid_rect[i], filled);
  // Most images are replaced in place, so a second call for the same frame would warp them twice.
  // The two gray_adjust kinds go to separate fields and leave their sources unwarped.
  warp_into(fs.images.gray[i], fs.images.gray[i], map_x, map_y);
  warp_into(fs.images.gray_max[i], fs.images.gray_max[i], map_x, map_y);
  warp_into(fs.images.gray_adjust[i], fs.warp_gray_adjust[i], map_x, map_y);
  warp_into(fs.images.gray_lsc[i], fs.images.gray_lsc[i], map_x, map_y);
  warp_into(fs.images.gray_max_lsc[i], fs.images.gray_max_lsc[i], map_x, map_y);
  warp_into(fs.images.gray_adjust_lsc[i], fs.warp_gray_adjust_lsc[i], map_x, map_y);
  warp_into(fs.images.small_bgr[i], fs.images.small_bgr[i], map_x, map_y);
  warp_into(fs.images.small_bgr2[i], fs.images.small_bgr2[i], map_x, map_y);
  dump_gray(dump, fs.warp_gray_adjust[i], "warp_gray_adjust_indeghostp1", i);
  // A three-frame bracket has an extra image at index 3, which moves with frame 0's maps. It is
  // the reason warp_gray_adjust has n + 1 slots.
  if (i == 0 && fs.fusion_num == 3) {
    warp_into(fs.images.gray_adjust[3], fs.warp_gray_adjust[3], map_x, map_y);
    warp_into(fs.images.small_bgr[3], fs.images.small_bgr[3], map_x, map_y);
    dump_gray(dump, fs.warp_gray_adjust[3], "w_gray_adjust_warp", 3);
  }
  if (fs.use_linear_g) warp_linear_gray(fs.linear_g[i], map_x, map_y);
}

// The pyramid ghost areas of a bracket of two or more frames; a bracket whose pyramid fails keeps
// empty masks.
GhostMasks find_ghost_areas(const FrameSetPlan& fs, const mqv::Mat& lsc_mat, const effect_param& effect,
                            bool gain_highlight_threshold, const mqv::DumpTarget& dump) {
  const int n = fs.fusion_num;
  const int rows = fs.small_height;
  const int cols = fs.small_width;
  GhostMasks g;
  g.ghost_map = zeros(rows, cols);
  g.hl_ghost = zeros(rows, cols);
  g.hl_ghost_mid = zeros(rows, cols);
  g.ghost_total = zeros(rows, cols);
  g.pym_diffmask = zeros(rows, cols);
  if (n < 2) return g;
  GhostPyramidInputs in;
  in.lsc_gain = lsc_mat;
  in.compare = fs.images.gray;
  in.matched = fs.warp_gray_adjust;
  // warp_gray_adjust has n + 1 entries. With two frames the third is an empty Mat and is cut off;
  // with three, the fourth holds the extra image and stays.
  if (n == 2) in.matched.resize(2);
  in.highlight = fs.images.gray_max;
  in.ev = fs.ev;
  in.valid = fs.valid_rect;
  in.gain = fs.total_gain;
  in.ref_id = fs.ref_index;
  in.lux_index = fs.lux_index;
  in.gain_highlight_threshold = gain_highlight_threshold;
  in.dump = dump;
  GhostMaps maps{g.ghost_map, g.hl_ghost, g.hl_ghost_mid, g.ghost_total, g.pym_diffmask};
  // The maps and counts are taken over only on success. The middle count goes to index 0 and the
  // highlight count to index 1, an order that the later steps rely on.
  if (calc_ghost_area_pyramid(in, effect, maps) == kOk) {
    g.ghost_map = maps.ghost;
    g.hl_ghost = maps.hl_ghost;
    g.hl_ghost_mid = maps.mid_hl_ghost;
    g.ghost_total = maps.total;
    g.pym_diffmask = maps.diff;
    g.dis_refine[0] = maps.mid_count;
    g.dis_refine[1] = maps.hl_count;
  }
  return g;
}

// A two-frame bracket has one set of highlight ghosts; the single-ghost input mode drops the ghosts
// of a bracket with no middle-frame highlight ghosts. Then the blend weights of the ghost map.
void settle_bracket_ghosts(GhostMasks& g, int fusion_num, const effect_param& effect) {
  const int n = fusion_num;
  // The middle-reference layout keeps only the middle frame's highlight ghosts.
  const bool single_ghost_mode = effect.input_mode == static_cast<int32_t>(InputMode::kMiddleReference);
  // The middle mask is folded into hl_ghost and then cleared, so from here on a two-frame bracket
  // has just dis_refine[1] to report highlight ghosts.
  if (n == 2) {
    mqv::Mat both;
    mqv::addImage(g.hl_ghost_mid, g.hl_ghost, both, kMaskBits);
    g.hl_ghost = both;
    g.hl_ghost_mid.setTo(0);
    g.dis_refine[0] = 0;
  }
  // In this mode two frames lose their ghosts unconditionally, and three frames only with a middle
  // count of 0; a count of 40 keeps them. ghost_total is left alone, so check_ghost_area still
  // sees the full ghost area.
  if (single_ghost_mode && (n == 2 || (n == 3 && g.dis_refine[0] == 0))) {
    g.ghost_map.setTo(0);
    g.hl_ghost.setTo(0);
    g.dis_refine[1] = 0;
  }
  g.hl_ghost_blur = zeros(g.ghost_map.rows, g.ghost_map.cols);
  g.hl_ghost_mid_blur = zeros(g.ghost_map.rows, g.ghost_map.cols);
  // The weights must be computed after the clearing above, or they would still carry the dropped
  // ghosts.
  g.ghost_map_blur = ghost_blend_weights(g.ghost_map);
}

// With linear grays, the frames' EVs are measured again outside the ghosts.
void refine_evs(FrameSetPlan& fs) {
  MQV_LOG_AT(2, "b_refine_ev = %d", fs.use_linear_g ? 1 : 0);
  if (!fs.use_linear_g) return;
  // The input holds pointers into fs, so it must not outlive this call.
  EvRefineInput in;
  in.gray = &fs.images.gray;
  in.linear = &fs.linear_g;
  in.ghost_map = &fs.ghosts.ghost_map;
  in.hl_ghost = &fs.ghosts.hl_ghost;
  in.shutter = &fs.shutter;
  in.bits = fs.linear_g_param;
  in.frame_count = fs.fusion_num;
  refine_frame_ev(in, fs.ev);
  // ev_dark mirrors the first frame's EV and has to be copied again once refinement has changed
  // it.
  fs.ev_dark = fs.ev.front();
}

}  // namespace

void deghost_hardmask_p1(FrameSetPlan& fs, const mqv::Mat& lsc_mat, const effect_param& effect,
                         bool gain_highlight_threshold, const mqv::DumpTarget& dump) {
  mqv::StopWatch sw("deghost_hardmask_p1");
  const int n = fs.fusion_num;
  const int r = fs.ref_index;
  fs.warp_gray_adjust.assign(n + 1, mqv::Mat());
  fs.warp_gray_adjust_lsc.assign(n, mqv::Mat());
  // Only frames before the reference are warped. The reference's own images are taken over as they
  // are below, so that the matched lists have an entry at r.
  for (int i = 0; i < r; ++i) warp_frame_images(fs, i, dump);
  fs.warp_gray_adjust[r] = fs.images.gray_adjust[r];
  fs.warp_gray_adjust_lsc[r] = fs.images.gray_adjust_lsc[r];
  for (int i = 0; i < n; ++i) dump_gray(dump, fs.warp_gray_adjust[i], "w_gray_adjust_warp", i);
  mqv::stopwatch_step(&sw, "global warp");

  fs.ghosts = find_ghost_areas(fs, lsc_mat, effect, gain_highlight_threshold, dump);
  mqv::stopwatch_step(&sw, "calc_ghost_area_pyramid");

  // Settling comes before the EV refinement, which reads ghost_map and hl_ghost and must see them
  // after the bracket rules.
  settle_bracket_ghosts(fs.ghosts, n, effect);
  refine_evs(fs);
  mqv::stopwatch_step(&sw, "refineEV");
}

// Compares the ghost pixel count with a share of the image area, half by default and less when the
// DIS flows show much motion. Moved faces refuse the bracket whatever the area.
bool check_ghost_area(const FrameSetPlan& fs, bool face_check, const faceInfo& faces) {
  const int ghost_sum = non_zero(fs.ghosts.ghost_total);
  MQV_LOG_AT(2, "ghost_sum = %d", ghost_sum);
  const int r = fs.ref_index;
  const bool dis_ran = (fs.ghosts.dis_refine[0] >= 1 || fs.ghosts.dis_refine[1] >= 1) &&
                       static_cast<int>(fs.dis_flow_x.size()) == fs.fusion_num && !fs.dis_flow_x[r].empty();
  float scale = 0.5f;
  const mqv::Mat no_mask;
  if (dis_ran) {
    // The limit is a sixteenth of the ghost pixels: counts of 800 and 160 give 60. Below 16 pixels
    // in total it is 0, so a single counted pixel exceeds it.
    const int limit = (fs.ghosts.dis_refine[0] + fs.ghosts.dis_refine[1]) >> 4;
    for (int i = r; i >= 1; --i) {
      if (fs.dis_flow_x[i].empty()) continue;
      const int c95 = calc_dist_count(fs.dis_flow_x[i], fs.dis_flow_y[i], no_mask, 95);
      MQV_LOG_AT(2, "img_%d dist_count = %d", i, c95);
      const int c90 = calc_dist_count(fs.dis_flow_x[i], fs.dis_flow_y[i], no_mask, 90);
      MQV_LOG_AT(2, "img_%d dist_count = %d", i, c90);
      // The count made with 90 is tested first because it brings the stricter share, 0.08 against
      // 0.16. A frame over neither limit leaves the share as it was.
      if (c90 > limit)
        scale = 0.08f;
      else if (c95 > limit)
        scale = 0.16f;
    }
  }
  bool face_flag = false;
  if (faces.lFaceNum >= 1 && !fs.face_mask.empty()) {
    const int face_sum = non_zero(fs.face_mask);
    if (dis_ran) {
      for (int i = r; i >= 1; --i) {
        if (fs.dis_flow_x[i].empty()) continue;
        const int c = calc_dist_count(fs.dis_flow_x[i], fs.dis_flow_y[i], fs.face_mask, 95);
        MQV_LOG_AT(2, "img_%d face dist_count = %d", i, c);
        // More than a quarter of the face pixels must count as moved: with 4000 face pixels, 1001
        // set the flag and 1000 do not.
        if (static_cast<float>(c) > 0.25f * static_cast<float>(face_sum)) face_flag = true;
      }
    }
    // This test does not depend on dis_ran, only on the caller's face_check and a difference mask
    // for the reference; the size test guards the index. The threshold works out as 32 * 2 = 64.
    if (face_check && static_cast<int>(fs.dis_diff_mask.size()) > r && !fs.dis_diff_mask[r].empty() &&
        face_ghosted(fs.face_mask, fs.dis_diff_mask[r], 32 * kGhostFaceLevel))
      face_flag = true;
  }
  const float area =
      static_cast<float>(fs.ghosts.ghost_total.rows) * static_cast<float>(fs.ghosts.ghost_total.cols);
  // For a 1000 by 750 mask the bracket is refused above 375000 ghost pixels, above 120000 at share
  // 0.16 and above 60000 at 0.08.
  return scale * area < static_cast<float>(ghost_sum) || face_flag;
}

Status deghost_hardmask_p2(FrameSetPlan& fs, const std::vector<_tag_RAWImage>& hdr) {
  mqv::StopWatch sw("deghost_hardmask_p2");
  const int n = fs.fusion_num;
  const int r = fs.ref_index;
  fs.face_mask.release();  // the DIS pass's face mask has no reader after the ghost-area check
  // The masks take the matched grays' buffers, which nothing reads as grays any more.
  fs.hard_mask.assign(fs.images.gray_adjust.begin(), fs.images.gray_adjust.begin() + n);
  // Released only after hard_mask has taken the entries. The loop stops at n, so a three-frame
  // bracket's extra image at index 3 is kept.
  for (int i = 0; i < n; ++i) fs.images.gray_adjust[i].release();
  // A single frame has nothing to be compared with, so its mask is filled directly and the raws
  // are not read.
  if (n < 2) {
    fs.hard_mask[r].create(fs.small_height, fs.small_width, mqv::MQV_8UC1);
    fill_hard_mask(fs.hard_mask[r]);
    mqv::stopwatch_step(&sw, "calc_hardmask");
    return kOk;
  }
  // The DIS pass leaves its refactored images wherever it found a highlight ghost.
  const bool dis_ran = (fs.ghosts.dis_refine[0] > 0 || fs.ghosts.dis_refine[1] >= 1) &&
                       static_cast<int>(fs.refactor_gray.size()) == n && !fs.refactor_gray[r].empty();
  HardMaskInputs in;
  // The grays and the bright images switch together, so the comparison does not mix DIS-refactored
  // images with merely warped ones.
  in.grays = dis_ran ? fs.refactor_gray : fs.images.gray;
  in.bright = dis_ran ? fs.refactor_max : fs.images.gray_max;
  for (const _tag_RAWImage& f : hdr)
    in.raws.emplace_back(f.i32Height, f.i32Width, mqv::MQV_16SC1, f.data, f.step);
  in.pattern = static_cast<_tag_ZEL_BAYER_PATITEMN>(fs.bayer);
  in.bits = fs.depth;
  in.ghost = fs.ghosts.ghost_map;
  in.hl_ghost = fs.ghosts.hl_ghost;
  in.mid_hl_ghost = fs.ghosts.hl_ghost_mid;
  in.ref_weights = fs.ghosts.ghost_map_blur;
  in.hl_weights = fs.ghosts.hl_ghost_blur;
  in.weights = fs.ghosts.hl_ghost_mid_blur;
  in.dis_diff = fs.dis_diff_mask;
  // The list is brought to one entry per frame and the gaps become zero masks, which stand for no
  // DIS difference.
  in.dis_diff.resize(n);
  for (mqv::Mat& d : in.dis_diff)
    if (d.empty()) d = zeros(fs.small_height, fs.small_width);
  in.ref = r;
  // The indices run against the field order here: 1 is the highlight count, 0 the middle count.
  in.hl_count = fs.ghosts.dis_refine[1];
  in.mid_count = fs.ghosts.dis_refine[0];
  const Status s = calc_hardmask_dis_refine(in, fs.hard_mask);
  mqv::stopwatch_step(&sw, "calc_hardmask");
  return s;
}

// For a two-frame bracket the middle mask was already folded in and zeroed, so the result equals
// hl_ghost.
void merge_ghost_masks(const GhostMasks& ghosts, mqv::Mat& out) {
  join_highlight_ghosts(ghosts.hl_ghost, ghosts.hl_ghost_mid, out);
}

}  // namespace vorta
