#include "engine/deghost_dis.h"

#include <algorithm>
#include <memory>

#include "engine/face_masks.h"
#include "engine/ghost_mask_images.h"
#include "image/imgproc/dis_flow.h"
#include "image/mqv/dump.h"
#include "image/mqv/log.h"
#include "image/mqv/mask_ops.h"
#include "image/mqv/stopwatch.h"
#include "stages/ghosts/dis_rect_align.h"
#include "stages/ghosts/dis_refactor.h"
#include "stages/ghosts/dis_thresholds.h"
#include "stages/ghosts/ghost_weights.h"
#include "stages/ghosts/mask_kernels.h"
#include "stages/ghosts/region_rects.h"

namespace vorta {

namespace {

using ghost_masks::kMaskBits;
using ghost_masks::non_zero;
using ghost_masks::zeros;

constexpr int kDisPreset = 1;
constexpr int kMaxMargin = 32;

mqv::Mat copy_of(const mqv::Mat& m) {
  mqv::Mat c;
  m.copyTo(c);
  return c;
}

// Entry [a][b] holds frame a at frame b's exposure, aligned to the reference when b is the reference.
// Only the entries that the passes change get their own pixels: the low frame's of a three-frame
// bracket (smoothed here) and the middle frame's at the reference's exposure (warped and blended by
// the midlow pass); the others share the frame set's images, which the passes only read.
void build_pair_grids(ExposureGrid& g, ExposureGrid& c, const FrameSetPlan& fs) {
  const int n = fs.fusion_num;
  g.assign(n, std::vector<mqv::Mat>(n));
  c.assign(n, std::vector<mqv::Mat>(n));
  for (int a = 0; a < n; ++a) {
    g[a][a] = fs.images.gray[a];
    c[a][a] = fs.images.small_bgr2[a];
  }
  for (int i = 0; i + 1 < n; ++i) {
    g[i][n - 1] = fs.warp_gray_adjust[i];
    c[i][n - 1] = fs.images.small_bgr[i];
  }
  if (n == 3) {
    g[1][2] = copy_of(g[1][2]);
    c[1][2] = copy_of(c[1][2]);
    g[0][1] = fs.warp_gray_adjust[3];
    c[0][1] = fs.images.small_bgr[3];
    for (mqv::Mat* m : {&g[0][0], &c[0][0], &g[0][1], &c[0][1]}) *m = median3(*m);
  }
}

void modify_highghost_skin(FrameSetPlan& fs, faceInfo* faces, mqv::ZiziRad* pool) {
  if (faces && faces->lFaceNum >= 1) {
    // A mask that Vismet can't make marks no face.
    fs.face_mask.create(fs.small_height, fs.small_width, mqv::MQV_8UC1);
    fs.face_mask.setTo(0);
    const Status s = get_face_mask_deg(*faces, fs.images.small_bgr2[fs.ref_index], fs.face_mask, pool);
    if (s != kOk)
      MQV_LOG("get_face_mask failed with %d; the highlight ghosts keep their faces", static_cast<int>(s));
    if (face_moved(fs.face_mask, fs.ghosts.pym_diffmask)) {
      const int w = fs.small_width, h = fs.small_height;
      if (fs.ghosts.dis_refine[0] >= 1) {
        filter_mask_regions(nullptr, fs.face_mask.data, fs.ghosts.hl_ghost_mid.data, w, h, fs.face_mask.step,
                            fs.ghosts.hl_ghost_mid.step, false);
        filter_mask_regions(nullptr, fs.ghosts.hl_ghost.data, fs.ghosts.hl_ghost_mid.data, w, h,
                            fs.ghosts.hl_ghost.step, fs.ghosts.hl_ghost_mid.step, true);
        fs.ghosts.dis_refine[1] = non_zero(fs.ghosts.hl_ghost);
      }
      if (fs.ghosts.dis_refine[1] >= 1)
        filter_mask_regions(nullptr, fs.face_mask.data, fs.ghosts.hl_ghost.data, w, h, fs.face_mask.step,
                            fs.ghosts.hl_ghost.step, false);
    }
  }
  fs.ghosts.dis_refine[1] = non_zero(fs.ghosts.hl_ghost);
  fs.ghosts.dis_refine[0] = non_zero(fs.ghosts.hl_ghost_mid);
  fs.ghosts.hl_ghost_blur = ghost_blend_weights(fs.ghosts.hl_ghost);
  fs.ghosts.hl_ghost_mid_blur = ghost_blend_weights(fs.ghosts.hl_ghost_mid);
}

// Narrows each frame's valid rectangle to where its total offsets stay inside the image.
void narrow_valid_rects(FrameSetPlan& fs, const std::vector<mqv::Mat>& dis_x,
                        const std::vector<mqv::Mat>& dis_y) {
  for (int i = 1; i < fs.fusion_num; ++i) {
    const bool ref = i == fs.ref_index;
    narrow_valid_rect_by_flow(fs.valid_rect[i], dis_x[i], dis_y[i], ref ? nullptr : &fs.optical_flow_x[i],
                              ref ? nullptr : &fs.optical_flow_y[i]);
  }
}

// Where the highlight ghosts clip in the frames that should show them (the camera mode's
// saturation test), and whether a two-frame bracket's ghost covers more than half the image.
struct GhostSaturation {
  bool ref = false;
  bool mid = false;
  bool big_ghost = false;
};

GhostSaturation test_saturation(const FrameSetPlan& fs, bool saturation_checks) {
  GhostSaturation sat;
  if (!saturation_checks) return sat;
  if (fs.fusion_num == 3) {
    sat.ref = highlight_saturated(fs.ghosts.hl_ghost, fs.images.gray[1], fs.images.gray[2]);
    sat.mid = highlight_saturated(fs.ghosts.hl_ghost_mid, fs.images.gray[0], fs.images.gray[2]);
  } else {
    sat.ref = highlight_saturated(fs.ghosts.hl_ghost, fs.images.gray[0], fs.images.gray[1]);
    sat.big_ghost = count_equal(fs.ghosts.hl_ghost, 255) > ((fs.small_height * fs.small_width) >> 1);
  }
  return sat;
}

// The reference's portrait masks from both of its small colour images; returns whether the
// difference masks take the portrait rule.
bool make_portrait_masks(FrameSetPlan& fs, const DisPassContext& ctx) {
  const int rows = fs.small_height, cols = fs.small_width;
  const int r = fs.ref_index;
  bool portrait_ok = ctx.portrait_rule;
  fs.portrait_ref = zeros(rows, cols, mqv::MQV_8UC1);
  fs.portrait_ref_uchar = zeros(rows, cols, mqv::MQV_8UC1);
  if (ctx.faces && ctx.faces->lFaceNum >= 1 && ctx.lunq) {
    // modify_highghost_skin has put the orientation codes in degrees.
    const int orientation = ctx.faces->i32FaceOrientation ? ctx.faces->i32FaceOrientation[0] : 0;
    const Status s1 = get_portrait_mask_process(fs.images.small_bgr_uchar[r], fs.portrait_ref_uchar,
                                                orientation, ctx.lunq, ctx.dump);
    const Status s2 =
        get_portrait_mask_process(fs.images.small_bgr2[r], fs.portrait_ref, orientation, ctx.lunq, ctx.dump);
    if (s1 != kOk || s2 != kOk)
      MQV_LOG("get_portrait_mask_process failed; no portrait rule in the DIS masks");
    // A failed segmentation leaves its mask at zero, and the agreement rule then decides.
    portrait_ok = ctx.portrait_rule && portraits_agree(fs.portrait_ref, fs.portrait_ref_uchar);
  }
  return portrait_ok;
}

void dump_skin_modified(const GhostMasks& g, const mqv::DumpTarget& to) {
  if (!to.dumps()) return;
  const int rows = g.hl_ghost.rows, cols = g.hl_ghost.cols;
  mqv::dump_raw(to, g.hl_ghost.data, rows * cols,
                mqv::dump_path(to, "skin_modify_hl_ghost", cols, rows, "gray"));
  mqv::dump_raw(to, g.hl_ghost_mid.data, rows * cols,
                mqv::dump_path(to, "skin_modify_hl_ghost_mid", cols, rows, "gray"));
}

// The passes write their results at index 1 and r: frame 0's offsets stay zero fields, and it shares
// its plain images.
void start_pass_results(FrameSetPlan& fs, std::vector<mqv::Mat>& raw_x, std::vector<mqv::Mat>& raw_y,
                        std::vector<mqv::Mat>& colour) {
  const int rows = fs.small_height, cols = fs.small_width;
  fs.dis_diff_mask[0] = zeros(rows, cols, mqv::MQV_8UC1);
  fs.refactor_gray[0] = fs.images.gray[0];
  fs.refactor_max[0] = fs.images.gray_max[0];
  for (int i = 0; i < fs.fusion_num; ++i)
    for (mqv::Mat* m : {&fs.dis_flow_x[i], &fs.dis_flow_y[i], &raw_x[i], &raw_y[i]})
      *m = zeros(rows, cols, mqv::MQV_32FC1);
  for (int i = 1; i < fs.fusion_num; ++i) {
    fs.dis_diff_mask[i] = zeros(rows, cols, mqv::MQV_8UC1);
    fs.refactor_gray[i] = copy_of(fs.images.gray[i]);
    colour[i] = copy_of(fs.images.small_bgr2[i]);
    fs.refactor_max[i] = copy_of(fs.images.gray_max[i]);
  }
}

// The valid rectangles narrowed by the passes' flow; where only the reference's highlight ghosts
// clipped, by the second flow as well, and a two-frame bracket's single region loses two pixels.
void narrow_after_passes(FrameSetPlan& fs, const std::vector<mqv::Mat>& raw_x,
                         const std::vector<mqv::Mat>& raw_y, bool sat, bool big_ghost,
                         uint8_t single_region) {
  narrow_valid_rects(fs, fs.dis_flow_x, fs.dis_flow_y);
  if (fs.ghosts.dis_refine[0] == 0 && sat && fs.ghosts.dis_refine[1] >= 1) {
    narrow_valid_rects(fs, raw_x, raw_y);
    if (fs.fusion_num == 2 && !big_ghost && single_region) {
      __tag_rect& v = fs.valid_rect[fs.ref_index];
      v = {v.left + 2, v.top + 2, v.right - 2, v.bottom - 2};
    }
  }
}

// The DIS flow with the camera mode's patch size and stride, and its finest scale for frames of `rows`.
std::shared_ptr<mqv::DISOpticalFlow> make_dis(const MODE_HANDLE& switches, int rows) {
  std::shared_ptr<mqv::DISOpticalFlow> dis = mqv::DISOpticalFlow::create(kDisPreset);
  dis->setPatchSize(switches.dis_patch_size);
  dis->setPatchStride(switches.dis_patch_stride);
  dis->setFinestScale(dis_finest_scale_for(switches.dis_finest_scale, rows));
  return dis;
}

}  // namespace

int dis_finest_scale_for(int finest, int rows) {
  int drop = 0;
  while (drop < finest && (int64_t{rows} << drop) < kDisProfileRows) ++drop;
  return finest - drop;
}

void deghost_hardmask_dis(FrameSetPlan& fs, const DisPassContext& ctx, const effect_param& effect) {
  mqv::StopWatch sw("deghost_hardmask_dis");
  const int n = fs.fusion_num;
  const int r = fs.ref_index;
  fs.dis_flow_x.assign(n, mqv::Mat());
  fs.dis_flow_y.assign(n, mqv::Mat());
  fs.refactor_gray.assign(n, mqv::Mat());
  fs.refactor_max.assign(n, mqv::Mat());
  fs.dis_diff_mask.assign(n, mqv::Mat());
  mqv::stopwatch_step(&sw, "init");
  if (n < 2 || (fs.ghosts.dis_refine[0] < 1 && fs.ghosts.dis_refine[1] < 1)) {
    mqv::stopwatch_step(&sw, "end");
    return;
  }
  ExposureGrid g, c;
  build_pair_grids(g, c, fs);

  const GhostSaturation saturation = test_saturation(fs, ctx.saturation_checks);
  const bool sat = saturation.ref || saturation.mid;
  mqv::stopwatch_step(&sw, "adjust lum");
  modify_highghost_skin(fs, ctx.faces, ctx.pool);
  mqv::stopwatch_step(&sw, "modify_highghost_skin");

  const bool portrait_ok = make_portrait_masks(fs, ctx);

  const float thres_scale = calc_diff_thres_scale(fs.warp_gray_adjust, fs.ghosts.hl_ghost_mid,
                                                  fs.ghosts.hl_ghost, fs.ev, r, fs.total_gain);
  mqv::stopwatch_step(&sw, "calc_diff_thres_scale");
  dump_skin_modified(fs.ghosts, ctx.dump);

  std::vector<mqv::Mat> raw_x(n), raw_y(n), colour(n);
  start_pass_results(fs, raw_x, raw_y, colour);
  std::shared_ptr<mqv::DISOpticalFlow> dis = make_dis(fs.switches, fs.height);
  const int margin = std::min(dis->getPatchSize() << dis->getFinestScale(), kMaxMargin);
  mqv::stopwatch_step(&sw, "dis init");
  uint8_t single_region = 0;
  RefactorSettings settings;
  settings.margin = margin;
  settings.thres_scale = thres_scale;
  settings.portrait_ok = portrait_ok;
  settings.check_area = ctx.saturation_checks;
  settings.second_rect_search = ctx.second_rect_search;
  settings.portrait = fs.portrait_ref_uchar;
  settings.dump = ctx.dump;
  RefactorResults out{fs.dis_flow_x,    fs.dis_flow_y,   raw_x,  raw_y,         fs.dis_diff_mask,
                      fs.refactor_gray, fs.refactor_max, colour, &single_region};

  if (n == 3 && fs.ghosts.dis_refine[0] >= 1)
    refactor_midlow(*dis, fs.ghosts.hl_ghost_mid, fs.ghosts.hl_ghost_mid_blur, g, c, saturation.mid, settings,
                    effect, out);
  if (fs.ghosts.dis_refine[1] >= 1 || fs.ghosts.dis_refine[0] >= 1) {
    mqv::Mat both;
    mqv::addImage(fs.ghosts.hl_ghost, fs.ghosts.hl_ghost_mid, both, kMaskBits);
    refactor_norm(*dis, both, ghost_blend_weights(both), g, c, r, sat, saturation.big_ghost, settings, effect,
                  out);
  }
  mqv::stopwatch_step(&sw, "calc_dis_diffmask_norm");

  narrow_after_passes(fs, raw_x, raw_y, sat, saturation.big_ghost, single_region);
  mqv::stopwatch_step(&sw, "end");
}

}  // namespace vorta
