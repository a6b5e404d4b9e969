#include "stages/ghosts/ghost_area_pyramid.h"

#include <algorithm>
#include <array>

#include <opencv2/imgproc.hpp>

#include "image/imgproc/box_filter.h"
#include "image/imgproc/mask_morphology.h"
#include "image/mqv/cv_view.h"
#include "image/mqv/diff_maps.h"
#include "image/mqv/dump.h"
#include "image/mqv/error.h"
#include "image/mqv/log.h"
#include "stages/ghosts/ghost_regions.h"
#include "stages/ghosts/region_table.h"

namespace vorta {

namespace {

constexpr int kLevels = 3;
constexpr float kAbsentEv = -8.0f;  // frames below this EV take no part
constexpr int32_t kMinRegion = 16, kMinCleanRegion = 64;
constexpr int32_t kMidHighlight = 252;

using Pyramid = std::array<mqv::Mat, kLevels>;

mqv::Mat resized(const mqv::Mat& src, int32_t cols, int32_t rows, int interpolation) {
  mqv::Mat dst(rows, cols, src.type());
  cv::resize(mqv::cvView(src), mqv::cvView(dst), cv::Size(cols, rows), 0, 0, interpolation);
  return dst;
}

// Resizes into `dst`, keeping its storage when it already has the size.
void resize_into(const mqv::Mat& src, mqv::Mat& dst, int32_t cols, int32_t rows) {
  dst.create(rows, cols, src.type());
  cv::resize(mqv::cvView(src), mqv::cvView(dst), cv::Size(cols, rows), 0, 0, cv::INTER_LINEAR);
}

mqv::Mat copy_of(const mqv::Mat& src) {
  mqv::Mat dst;
  src.copyTo(dst);
  return dst;
}

Pyramid build_pyramid(const mqv::Mat& base) {
  Pyramid p;
  p[0] = base;
  for (int l = 1; l < kLevels; ++l) {
    const mqv::Mat& fine = p[l - 1];
    p[l] = mqv::Mat((fine.rows + 1) / 2, (fine.cols + 1) / 2, fine.type());
    cv::pyrDown(mqv::cvView(fine), mqv::cvView(p[l]), cv::Size(p[l].cols, p[l].rows), cv::BORDER_REFLECT_101);
  }
  return p;
}

mqv::Mat pyr_up(const mqv::Mat& coarse) {
  mqv::Mat up(coarse.rows * 2, coarse.cols * 2, coarse.type());
  cv::pyrUp(mqv::cvView(coarse), mqv::cvView(up), cv::Size(up.cols, up.rows), cv::BORDER_REFLECT_101);
  return up;
}

void box3(mqv::Mat& m) { mqv::boxFilter(m, m, -1, mqv::Size(3, 3)); }

void binarise(mqv::Mat& m) {
  for (int32_t y = 0; y < m.rows; ++y) {
    uint8_t* p = m.ptr<uint8_t>(y);
    for (int32_t x = 0; x < m.cols; ++x) p[x] = p[x] ? 255 : 0;
  }
}

void erode(mqv::Mat& m, int32_t n) { mqv::mask_erode_u8(m.data, m.step, m.cols, m.rows, n); }
void dilate(mqv::Mat& m, int32_t n) { mqv::mask_fill_u8(m.data, m.step, m.cols, m.rows, n); }

void dump_gray(const mqv::DumpTarget& to, const mqv::Mat& m, std::string_view label, int32_t width,
               int32_t height) {
  mqv::dump_raw(to, m.data, m.rows * m.cols, mqv::dump_path(to, label, width, height, "gray"));
}

// 1 / g in Q10 for a Q10 gain g, kept in 16 bits (0 for g = 0).
mqv::Mat shading_reciprocal(const mqv::Mat& gain, int32_t cols, int32_t rows) {
  mqv::Mat s = resized(gain, cols, rows, cv::INTER_AREA);
  for (int32_t y = 0; y < rows; ++y) {
    uint16_t* p = s.ptr<uint16_t>(y);
    for (int32_t x = 0; x < cols; ++x) p[x] = p[x] ? static_cast<uint16_t>(1048576u / p[x]) : 0;
  }
  return s;
}

int32_t highlight_threshold(bool follows_gain, float gain) {
  if (!follows_gain) return 252;
  return std::min(static_cast<int32_t>(gain / 50.0f + 240.0f), 250);
}

bool valid_inputs(const GhostPyramidInputs& in) {
  const int32_t n = static_cast<int32_t>(in.compare.size());
  if ((n != 2 && n != 3) || in.ref_id != n - 1 ||
      static_cast<int32_t>(in.matched.size()) < (n == 3 ? 4 : 2) ||
      static_cast<int32_t>(in.highlight.size()) < n || static_cast<int32_t>(in.ev.size()) < n ||
      static_cast<int32_t>(in.valid.size()) < n || (n == 3 && in.lsc_gain.empty())) {
    return false;
  }
  const mqv::Mat& c0 = in.compare[0];
  auto fits = [&](const mqv::Mat& m) {
    return m.type() == mqv::MQV_8UC1 && m.rows == c0.rows && m.cols == c0.cols;
  };
  if (c0.rows < 8 || c0.cols < 8) return false;
  for (const mqv::Mat& m : in.compare) {
    if (!fits(m)) return false;
  }
  for (size_t i = 0; i < in.matched.size(); ++i) {
    if (!fits(in.matched[i])) return false;
  }
  for (int32_t i = 0; i < n; ++i) {
    const __tag_rect& r = in.valid[i];
    if (!fits(in.highlight[i]) || r.left < 0 || r.top < 0 || r.right > c0.cols || r.bottom > c0.rows)
      return false;
  }
  return in.lsc_gain.empty() || in.lsc_gain.type() == mqv::MQV_16UC1;
}

// The bracket's two pyramids per frame: of the brightness-matched grays (entry 3 standing in for
// frame 0 of three, median-filtered) and of the grays that each frame is compared in.
struct BracketPyramids {
  std::vector<Pyramid> matched, compare;
};

BracketPyramids build_bracket_pyramids(const GhostPyramidInputs& in, int32_t n) {
  std::vector<mqv::Mat> a(n), c(n);
  a[0] = copy_of(in.matched[n == 3 ? 3 : 0]);
  for (int32_t i = 1; i < n; ++i) a[i] = copy_of(in.matched[i]);
  for (int32_t i = 0; i < n; ++i) c[i] = copy_of(in.compare[i]);
  cv::medianBlur(mqv::cvView(copy_of(a[0])), mqv::cvView(a[0]), 3);
  BracketPyramids p{std::vector<Pyramid>(n), std::vector<Pyramid>(n)};
  for (int32_t i = n - 1; i >= 0; --i) {
    p.matched[i] = build_pyramid(a[i]);
    p.compare[i] = build_pyramid(c[i]);
  }
  return p;
}

// Difference of every frame against its successor, per level, gathered into one pyramid; frame 0 of
// three is also compared box-median at level 0 and scaled by the lens shading.
Pyramid difference_pyramid(const GhostPyramidInputs& in, int32_t n, BracketPyramids& p) {
  const int32_t ref = in.ref_id;
  const mqv::Mat shading =
      n == 3 ? shading_reciprocal(in.lsc_gain, in.compare[0].cols, in.compare[0].rows) : mqv::Mat();
  std::vector<Pyramid>& pa = p.matched;
  std::vector<Pyramid>& pc = p.compare;
  std::vector<Pyramid> d(n);
  for (int32_t i = ref - 1; i >= 0; --i) {
    for (int l = 0; l < kLevels; ++l) {
      d[i][l] = mqv::Mat(pa[ref][l].rows, pa[ref][l].cols, mqv::MQV_8UC1);
      d[i][l].setTo(0);
    }
    if (in.ev[i] < kAbsentEv) continue;
    for (int l = kLevels - 1; l >= 0; --l) {
      __tag_rect r = {in.valid[i].left >> l, in.valid[i].top >> l, in.valid[i].right >> l,
                      in.valid[i].bottom >> l};
      if (l == 0) {
        dump_gray(in.dump, pa[i][0], mqv::dump_label("deghost_input_%d_%d_ref", i, 0), pa[i][0].cols,
                  pa[i][0].rows);
        dump_gray(in.dump, pc[i + 1][0], mqv::dump_label("deghost_input_%d_%d_cur", i, 0), pc[i + 1][0].cols,
                  pc[i + 1][0].rows);
      }
      box3(pc[i + 1][l]);
      box3(pa[i][l]);
      mqv::get_diffMap(pa[i][l], pc[i + 1][l], d[i][l], r);
      if (n == 3 && i == 0) {
        const mqv::Mat& dl = d[0][l];
        dump_gray(in.dump, dl, mqv::dump_label("deghost_pym_diffmask0_%d_%d", 0, l), dl.cols, dl.rows);
        mqv::Mat scale = resized(shading, dl.cols, dl.rows, cv::INTER_AREA);
        if (l == 0) mqv::calc_diff_boxmedian(in.matched[0], in.matched[1], d[0][0], r);
        dump_gray(in.dump, dl, mqv::dump_label("deghost_pym_diffmask1_%d_%d", 0, l), dl.cols, dl.rows);
        mqv::shiftMask(d[0][l], scale);
        dump_gray(in.dump, dl, "deghost_pym_diffmask2", dl.cols, dl.rows);
      }
      mqv::maxMask(d[ref - 1][l], d[i][l]);
    }
  }
  return d[ref - 1];
}

// Coarse-to-fine merge: each level takes the maximum with the level above, raised.
void merge_coarse_to_fine(Pyramid& dm, const mqv::DumpTarget& dump) {
  for (int l = kLevels - 2; l >= 0; --l) {
    mqv::Mat up = pyr_up(dm[l + 1]);
    mqv::maxMask(dm[l], up);
    dump_gray(dump, dm[l], mqv::dump_label("deghost_pym_diffmask_%d", l + 1), dm[l].cols, dm[l].rows);
  }
}

// The level-0 hard mask, merged up from the levels above, and a second, differently tuned large mask.
struct HardMasks {
  mqv::Mat hard, large;
};

HardMasks hard_masks(const Pyramid& dm, const Pyramid& ref, const GhostPyramidInputs& in,
                     const effect_param& effect) {
  const int32_t thres = effect.ghost_diff_thresh;
  Pyramid hard;
  mqv::Mat large;
  for (int l = kLevels - 1; l >= 0; --l) {
    mqv::get_hard_diffMap1(dm[l], hard[l], ref[l], thres, in.gain);
    dump_gray(in.dump, hard[l], mqv::dump_label("deghost_pym_hardmask_%d", l), hard[l].cols, hard[l].rows);
    if (l == 0) {
      large = copy_of(dm[0]);
      mqv::get_hard_diffMap2(large, large, ref[0], thres, in.gain, in.lux_index, effect.input_mode);
      dump_gray(in.dump, large, mqv::dump_label("deghost_pym_hardmask_large1_%d", 0), large.cols, large.rows);
      dilate(large, 1);
      erode(large, 2);
      dilate(large, 1);
      dump_gray(in.dump, large, mqv::dump_label("deghost_pym_hardmask_large2_%d", 0), large.cols, large.rows);
    }
    erode(hard[l], 1);
    dilate(hard[l], 1);
    dump_gray(in.dump, hard[l], mqv::dump_label("deghost_pym_hardmaskerode_%d", l), hard[l].cols,
              hard[l].rows);
    if (l < kLevels - 1) {
      mqv::Mat up = pyr_up(hard[l + 1]);
      mqv::maxMaskPyr(hard[l], up);
      if (l == 0) mqv::maxMaskPyr(large, up);
    }
  }
  return {hard[0], large};
}

// Region rules on the half-size binary mask m: drop specks, grow into touching regions of the large
// mask, fill holes.
void apply_region_rules(mqv::Mat& m, const mqv::Mat& large_half, const mqv::DumpTarget& dump) {
  const int32_t w = m.cols, h = m.rows;
  RegionTable r1, r2;
  MQV_Assert(region_table_create(nullptr, &r1, 0, 0, w, h, w, h, kRegionCapacity) == kOk);
  MQV_Assert(region_table_create(nullptr, &r2, 0, 0, w, h, w, h, kRegionCapacity) == kOk);
  auto label = [](RegionTable& t, const mqv::Mat& mask) {
    label_mask_runs(nullptr, &t, mask.data, Connectivity::kEight, 255, true);
  };
  dilate(m, 1);
  erode(m, 1);
  label(r1, m);
  remove_small_regions(r1, m.data, w, kMinRegion);
  dump_gray(dump, m, "deghost_diffmask2", w, h);
  label(r1, m);
  label(r2, large_half);
  add_overlap_regions(r1, m.data, w, h, r2, large_half.data, true);
  dump_gray(dump, m, "deghost_diffmask_add1", w, h);
  label(r2, m);
  add_overlap_regions(r1, m.data, w, h, r2, large_half.data, false);
  erode(m, 1);
  dilate(m, 3);
  label(r1, m);
  remove_small_regions(r1, m.data, w, kMinCleanRegion);
  label(r1, m);
  static_cast<void>(fill_mask_holes(nullptr, &r1, m.data, (w * h) / 8));  // refuses only a null table
  region_table_free(nullptr, &r2);
  region_table_free(nullptr, &r1);
}

// Splits the half-size ghost mask m: ghosts bright in the reference go to the highlight map, those
// also bright in the middle frame on to the middle map; each map is raised to the output size.
void split_highlight_ghosts(const mqv::Mat& m, const GhostPyramidInputs& in, int32_t n, GhostMaps& out) {
  const int32_t w = m.cols, h = m.rows, ref = in.ref_id;
  const int32_t out_cols = in.matched[0].cols, out_rows = in.matched[0].rows;
  mqv::Mat ref_half = resized(in.matched[ref], w, h, cv::INTER_AREA);
  mqv::Mat mid_half = resized(in.highlight[ref - 1], w, h, cv::INTER_AREA);
  dump_gray(in.dump, ref_half, "deghost_ref_gray8", w, h);
  dump_gray(in.dump, mid_half, "deghost_mid_gray8", w, h);
  mqv::Mat g = copy_of(m);
  mqv::Mat hl(h, w, mqv::MQV_8UC1);
  hl.setTo(0);
  resize_into(m, out.total, out_cols, out_rows);
  dump_gray(in.dump, out.total, "deghost_ghost_total", out_cols, out_rows);
  // The reference's channel maximum is read beside its matched gray, and a pixel is bright when either
  // is above the threshold. A static highlight that clips in one channel only (a lit window whose red
  // is at the white) keeps its gray below the threshold: from the gray alone it would stay an ordinary
  // ghost and be painted from the reference, the frame in which that channel is clipped.
  mqv::Mat bright = resized(in.highlight[ref], w, h, cv::INTER_AREA);
  mqv::maxMask(bright, ref_half);
  move_highlight_regions(nullptr, hl.data, g.data, bright.data, w, h, w,
                         highlight_threshold(in.gain_highlight_threshold, in.gain), &out.hl_count);
  check_highlight_ghost(hl.data, g.data, w, h, w);
  dump_gray(in.dump, g, "deghost_ghost_map_thumb", w, h);
  resize_into(g, out.ghost, out_cols, out_rows);
  g.setTo(0);
  if (n == 3) {
    move_highlight_regions(nullptr, g.data, hl.data, mid_half.data, w, h, w, kMidHighlight, &out.mid_count);
    check_highlight_ghost(g.data, hl.data, w, h, w);
  }
  dump_gray(in.dump, g, "deghost_hl_ghost_mid_thumb", w, h);
  dump_gray(in.dump, hl, "deghost_hl_ghost_thumb", w, h);
  resize_into(g, out.mid_hl_ghost, out_cols, out_rows);
  resize_into(hl, out.hl_ghost, out_cols, out_rows);
  dump_gray(in.dump, out.ghost, "deghost_ghost_map", out_cols, out_rows);
  dump_gray(in.dump, out.hl_ghost, "deghost_hl_ghost", out_cols, out_rows);
  dump_gray(in.dump, out.mid_hl_ghost, "deghost_hl_ghost_mid", out_cols, out_rows);
  out.hl_count -= out.mid_count;
}

}  // namespace

Status calc_ghost_area_pyramid(const GhostPyramidInputs& in, const effect_param& effect, GhostMaps& out) {
  if (in.ref_id < 0) mqv::assertFailed("ref_id >= 0", "calc_ghost_area_pyramid", "deghost", __LINE__);
  if (in.ref_id == 0) return kOk;
  if (!valid_inputs(in)) {
    MQV_LOG_AT(0, "calc_ghost_area_pyramid: the grays do not describe a bracket of 2 or 3 frames");
    return kInvalidArgument;
  }
  const int32_t n = static_cast<int32_t>(in.compare.size());
  BracketPyramids pyramids = build_bracket_pyramids(in, n);
  Pyramid diff = difference_pyramid(in, n, pyramids);
  merge_coarse_to_fine(diff, in.dump);
  diff[0].copyTo(out.diff);
  const HardMasks masks = hard_masks(diff, pyramids.matched[in.ref_id], in, effect);

  const int32_t w = in.compare[0].cols / 2, h = in.compare[0].rows / 2;
  mqv::Mat large_half = resized(masks.large, w, h, cv::INTER_AREA);
  mqv::Mat m = resized(masks.hard, w, h, cv::INTER_AREA);
  binarise(large_half);
  binarise(m);
  dump_gray(in.dump, large_half, "deghost_diffmask_large", w, h);
  dump_gray(in.dump, m, "deghost_diffmask", w, h);
  apply_region_rules(m, large_half, in.dump);
  split_highlight_ghosts(m, in, n, out);
  return kOk;
}

}  // namespace vorta
