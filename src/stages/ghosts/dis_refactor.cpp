/*
 * Runs one refactor pass in a fixed order: dis_rectalign fills the flow maps at the pair's slot,
 * the warps move frame b's images by that flow, a difference mask is measured on the warped
 * images, and the blends mix frames a and b under it. The two entry points only choose indices and
 * flags for refactor_pair. Besides the caller's `out`, the middle-and-low pass overwrites entries
 * of both grids.
 */
#include "stages/ghosts/dis_refactor.h"

#include "image/imgproc/bgr_max.h"
#include "image/imgproc/warp.h"
#include "image/mqv/mask_ops.h"
#include "stages/ghosts/dis_diff_mask.h"
#include "stages/ghosts/dis_rect_align.h"

namespace vorta {

namespace {

constexpr int kMaskBits = 8;

}  // namespace

void refactor_pair(mqv::DISOpticalFlow& dis, const mqv::Mat& mask, const mqv::Mat& mask_blur, ExposureGrid& g,
                   ExposureGrid& c, const RefactorPair& p, const RefactorSettings& settings,
                   const effect_param& effect, RefactorResults& out) {
  const int a = p.a, b = p.b, s = p.slot;
  // Both main grays are at b's exposure, so the flow matches like brightness; frame b is its own
  // companion, while frame a's is the gray at its own exposure.
  DisFlowImages pair{g[a][b], g[a][a], g[b][b], g[b][b]};
  DisRectOptions options;
  options.tag = p.tag;
  options.grid = settings.margin;
  options.whole_image = p.saturated;
  options.check_area = settings.check_area;
  options.second_whole_image = p.big_ghost;
  options.second_rect_search = settings.second_rect_search;
  options.dump = settings.dump;
  dis_rectalign(nullptr, dis, mask, pair, out.flow_x[s], out.flow_y[s], options,
                {&out.raw_x[s], &out.raw_y[s], out.single_region});
  mqv::warpByBlock(c[b][b], out.colour[b], out.flow_x[s], out.flow_y[s]);
  mqv::warpByBlock(g[b][b], out.gray[b], out.flow_x[s], out.flow_y[s]);
  if (p.midlow) {
    // Source and destination are one grid entry, so repeating the pass would warp it twice.
    mqv::warpByBlock(g[b][p.c], g[b][p.c], out.flow_x[s], out.flow_y[s]);
    mqv::warpByBlock(c[b][p.c], c[b][p.c], out.flow_x[s], out.flow_y[s]);
  }
  DisPairImages images{c[a][b],   out.colour[b],     g[a][b],      out.gray[b],
                       mask_blur, settings.portrait, settings.dump};
  if (p.midlow) {
    images.scale0_ref = g[a][p.c];
    images.scale0_cur = g[b][p.c];
  }
  mqv::Mat& diff = out.diff[s];
  if (p.midlow)
    calc_dis_diffmask_midlow(images, diff, settings.thres_scale, settings.portrait_ok, effect);
  else
    calc_dis_diffmask_norm(images, diff, settings.thres_scale, settings.portrait_ok, effect);
  // The blends overwrite images that the mask is measured on, so they must follow it; the channel
  // maximum comes last to match the blended colour.
  if (p.midlow) {
    mqv::blend_image(g[a][p.c], g[b][p.c], g[b][p.c], diff, kMaskBits);
    mqv::blend_image(c[a][p.c], c[b][p.c], c[b][p.c], diff, kMaskBits);
  }
  mqv::blend_image(g[a][b], out.gray[b], out.gray[b], diff, kMaskBits);
  mqv::blend_image(c[a][b], out.colour[b], out.colour[b], diff, kMaskBits);
  mqv::cvtColorBGR2Max(out.colour[b], out.max[b]);
}

void refactor_midlow(mqv::DISOpticalFlow& dis, const mqv::Mat& mask, const mqv::Mat& mask_blur,
                     ExposureGrid& g, ExposureGrid& c, bool saturated, const RefactorSettings& settings,
                     const effect_param& effect, RefactorResults& out) {
  // With this tag dis_rectalign skips its second rectangle search, so big_ghost has no effect.
  refactor_pair(dis, mask, mask_blur, g, c, {0, 1, 2, 1, "midlow_low", saturated, false, true}, settings,
                effect, out);
}

void refactor_norm(mqv::DISOpticalFlow& dis, const mqv::Mat& mask, const mqv::Mat& mask_blur, ExposureGrid& g,
                   ExposureGrid& c, int r, bool saturated, bool big_ghost, const RefactorSettings& settings,
                   const effect_param& effect, RefactorResults& out) {
  // Needs r >= 1: r = 2 pairs frames 1 and 2 in slot 2. The third index is read only when midlow
  // is set.
  refactor_pair(dis, mask, mask_blur, g, c, {r - 1, r, r, r, "norm_mid", saturated, big_ghost, false},
                settings, effect, out);
}

}  // namespace vorta
