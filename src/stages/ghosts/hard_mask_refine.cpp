/*
 * Turns the brightness and ghost maps of a bracket into one weight mask per frame.
 * calc_hardmask_dis_refine drives the work: it checks the inputs, thresholds brightness, forces
 * masks on under ghosts, then passes the same mask list to refine_hardmask_half and
 * refine_hardmask_disdiff. That order matters because masks run from 0 to 255 until
 * refine_hardmask_half brings them to 0..128, the scale on which the difference maps are blended.
 * A snapshot taken before the ghosts are forced on carries the plain validity past the smoothing
 * to the last step.
 */
#include "stages/ghosts/hard_mask_refine.h"

#include <algorithm>

#include "image/imgproc/mask_morphology.h"
#include "image/mqv/diff_maps.h"
#include "image/mqv/dump.h"
#include "image/mqv/error.h"
#include "image/mqv/log.h"
#include "image/mqv/parallel.h"
#include "image/mqv/stopwatch.h"
#include "stages/ghosts/guided_filter_coeffs.h"

namespace vorta {

namespace {

constexpr int kSaturated = 248;  // a frame is valid below this brightness
constexpr int kSoftStart = 233;  // from here up the validity falls in steps of 16
constexpr int kCleanIterations = 2;
constexpr int32_t kOtherRadius = 4, kRefRadius = 8;
constexpr float kEps = 1.0f;
constexpr int32_t kFullWeight = 128;
constexpr int32_t kBrightGreen = 2049;  // 12-bit green above which the reference loses weight
// The folder named in the picture dumps of the hard masks.
constexpr char kDumpFolder[] = "D:/tmp/Keshdr_debug";

double stripes(const mqv::Mat& m) { return static_cast<double>(m.rows * m.cols / 65536); }

// Rows may run at the same time on several threads, so a body may write only to row y of its
// outputs.
template <typename Body>
void for_rows(int32_t rows, double nstripes, const Body& body) {
  mqv::parallel_for(
      mqv::Range(0, rows),
      [&](const mqv::Range& range) {
        for (int32_t y = range.start; y < range.end; ++y) body(y);
      },
      nstripes);
}

bool same_size(const mqv::Mat& a, const mqv::Mat& b) { return a.rows == b.rows && a.cols == b.cols; }

// The later steps index without checks of their own, so their needs are tested here. ref starts at
// 1 because masks[ref - 1] is written, and bits within 10..16 keep the shift in downsample4_G
// between 1 and 7.
bool valid_inputs(const HardMaskInputs& in, const std::vector<mqv::Mat>& masks) {
  const size_t n = in.grays.size();
  if (n < 2 || in.ref < 1 || in.ref >= static_cast<int32_t>(n) || in.bright.size() != n ||
      masks.size() != n || in.raws.size() != n || in.dis_diff.size() != n || in.bits < 10 || in.bits > 16) {
    return false;
  }
  const mqv::Mat& g0 = in.grays[0];
  for (size_t i = 0; i < n; ++i) {
    const int32_t type = in.grays[i].type();
    if (!same_size(in.grays[i], g0) || !same_size(in.bright[i], g0) ||
        (type != mqv::MQV_8UC1 && type != mqv::MQV_8UC3) || !in.grays[i].isContinuous() ||
        in.bright[i].type() != mqv::MQV_8UC1) {
      return false;
    }
  }
  for (const mqv::Mat* m :
       {&in.ghost, &in.hl_ghost, &in.mid_hl_ghost, &in.ref_weights, &in.weights, &in.hl_weights}) {
    if (!same_size(*m, g0)) return false;
  }
  // The difference maps are read only when a ghost count is positive, so the matrices may be empty
  // otherwise; the list itself must still have n entries.
  if (in.mid_count >= 1 || in.hl_count >= 1) {
    for (const mqv::Mat& d : in.dis_diff) {
      if (!same_size(d, g0)) return false;
    }
  }
  const mqv::Mat& raw = in.raws[in.ref];
  return raw.rows >= 4 * g0.rows && raw.cols >= 4 * g0.cols && raw.isContinuous() && raw.elemSize() == 2 &&
         raw.channels() == 1;
}

// The guided filter's view of an 8-bit matrix: the first byte of each pixel of a three-channel one.
KoviOFFSCREEN filter_image(const mqv::Mat& m) {
  const uint32_t format = m.channels() == 3 ? KOVI_PAF_BGR24 : KOVI_PAF_GRAY8;
  return {format, m.cols, m.rows, {m.data}, {static_cast<int32_t>(m.step)}};
}

// Guided-filter smoothing of frames 1 .. N - 1; their masks end as 0..128 weights. A three-channel
// guide filters its first byte: the mask then goes in as the first byte of a three-channel copy, so
// that both images share the guide's layout, and the coefficients come out at the guide's layout.
// A guided filter that cannot run (its working memory cannot be had) ends the step with its status.
Status refine_hardmask_half(const HardMaskInputs& in, std::vector<mqv::Mat>& masks) {
  const int32_t n = static_cast<int32_t>(in.grays.size());
  const int32_t rows = in.grays[0].rows, cols = in.grays[0].cols;
  mqv::Mat green(rows, cols, mqv::MQV_16SC1);
  std::vector<int16_t> mean_a;
  std::vector<int32_t> mean_b;
  for (int32_t j = 1; j < n; ++j) {
    mqv::Mat& mask = masks[j];
    const mqv::Mat& guide = in.grays[j];
    // The guide's byte pitch doubles as the row length of the coefficients in elements, so a
    // pixel's coefficients sit at its byte offset in the guide.
    const int32_t step = guide.channels(), pitch = static_cast<int32_t>(guide.step);
    mean_a.resize(static_cast<size_t>(rows) * pitch);
    mean_b.resize(mean_a.size());
    // Maps 0..255 to 0..128 with rounding: 255 gives 128, 16 gives 8 and 0 stays 0.
    for (int32_t y = 0; y < rows; ++y) {
      uint8_t* m = mask.ptr<uint8_t>(y);
      for (int32_t x = 0; x < cols; ++x) m[x] = static_cast<uint8_t>((m[x] + 1) >> 1);
    }
    mqv::dump_jpg(mask, "%s/hard_mask5_half_%d.jpg", kDumpFolder, j);
    mqv::Mat halved;
    mask.copyTo(halved);
    mqv::Mat input = halved;
    if (step == 3) {
      input = mqv::Mat(rows, cols, mqv::MQV_8UC3);
      input.setTo(0);
      for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* h = halved.ptr<uint8_t>(y);
        uint8_t* p = input.ptr<uint8_t>(y);
        for (int32_t x = 0; x < cols; ++x) p[3 * x] = h[x];
      }
    }
    const KoviOFFSCREEN guide_image = filter_image(guide), mask_image = filter_image(input);
    const bool is_ref = j == in.ref;
    if (is_ref) mqv::dump_jpg(mask, "%s/hard_mask6_boxblur_%d.jpg", kDumpFolder, j);
    const Status filtered =
        guided_filter_coeffs(nullptr, &guide_image, &mask_image, is_ref ? kRefRadius : kOtherRadius, nullptr,
                             mean_a.data(), mean_b.data(), kEps, pitch);
    // On failure the frames before j are finished, frame j is only halved and later ones are still
    // on the 0..255 scale.
    if (filtered != kOk) {
      MQV_LOG_AT(0, "calc_hardmask_dis_refine: guided filter of frame %d failed with status %d", j,
                 static_cast<int>(filtered));
      return filtered;
    }
    if (is_ref) downsample4_G(in.raws[j], green, in.pattern, in.bits);
    const mqv::Mat& weights = is_ref ? in.ref_weights : in.weights;
    for_rows(rows, stripes(mask), [&](int32_t y) {
      const uint8_t* guide_row = guide.ptr<uint8_t>(y);
      const uint8_t* h = halved.ptr<uint8_t>(y);
      const uint8_t* w = weights.ptr<uint8_t>(y);
      const int16_t* g = green.ptr<int16_t>(y);
      uint8_t* out = mask.ptr<uint8_t>(y);
      for (int32_t x = 0; x < cols; ++x) {
        const size_t at = static_cast<size_t>(y) * pitch + static_cast<size_t>(x) * step;
        // Q10 with rounding: guide 100, mean_a 512 and mean_b 20480 give (51200 + 20480 + 512) >>
        // 10 = 70. The linear fit can leave 0..128, hence the clamp below.
        int32_t q = (guide_row[x * step] * mean_a[at] + mean_b[at] + 512) >> 10;
        // Takes off one unit for each full 64 that green lies above 2048: 2112 loses 1, 3072 loses
        // 16 and 4095 loses 31.
        if (is_ref && g[x] >= kBrightGreen) q = std::max(q - ((g[x] * 32 - 65536) >> 11), 0);
        // w is the share of the unsmoothed mask out of 256: h 128, w 128 and q 64 give (16384 +
        // 8192 + 128) >> 8 = 96. At w 0 the formula would return q itself, so skipping it changes
        // nothing.
        if (w[x]) q = (h[x] * w[x] + q * (256 - w[x]) + 128) >> 8;
        out[x] = static_cast<uint8_t>(std::clamp(q, 0, kFullWeight));
      }
    });
    if (!is_ref) mqv::dump_jpg(mask, "%s/hard_mask6_boxblur_%d.jpg", kDumpFolder, j);
    mqv::dump_jpg(mask, "%s/hard_mask6_final_%d.jpg", kDumpFolder, j);
  }
  return kOk;
}

// Blends the masks with the DIS difference maps where the DIS passes found highlight ghosts.
void refine_hardmask_disdiff(const HardMaskInputs& in, std::vector<mqv::Mat>& masks,
                             const std::vector<mqv::Mat>& snapshot) {
  if (in.mid_count < 1 && in.hl_count < 1) return;
  const int32_t n = static_cast<int32_t>(masks.size());
  const int32_t rows = in.hl_weights.rows, cols = in.hl_weights.cols;
  auto blend = [&](int32_t f, int32_t y, const uint8_t* w) {
    // The snapshot of frame 0 is never filled, so that frame is left alone; with n 2 it is the
    // first target of the middle pass.
    if (snapshot[f].empty()) return;
    const uint8_t* d = in.dis_diff[f].ptr<uint8_t>(y);
    const uint8_t* s = snapshot[f].ptr<uint8_t>(y);
    uint8_t* m = masks[f].ptr<uint8_t>(y);
    for (int32_t x = 0; x < cols; ++x) {
      if (!w[x]) continue;
      // A difference d counts as weight 128 - d. With d 28, w 128 and m 60, t is (12800 + 7680 +
      // 128) >> 8 = 80.
      const int32_t t = ((kFullWeight - d[x]) * w[x] + (256 - w[x]) * m[x] + 128) >> 8;
      // Scaling by the snapshot pulls a pixel back to 0 where the snapshot is 0, even if a ghost
      // map had forced it on. At s 255 a t of 128 stays 128; at s 128 a t of 80 becomes 40.
      m[x] = static_cast<uint8_t>(std::clamp((t * s[x] + 128) >> 8, 0, 255));
    }
  };
  if (in.mid_count >= 1) {
    for_rows(rows, stripes(in.hl_weights), [&](int32_t y) {
      const uint8_t* w = in.weights.ptr<uint8_t>(y);
      blend(std::max(n, 2) - 2, y, w);
      blend(n - 1, y, w);
    });
  }
  // Runs on the result of the middle pass, so with both counts positive the last frame is blended
  // and scaled by its snapshot twice wherever both weights are nonzero.
  if (in.hl_count >= 1) {
    for_rows(rows, stripes(in.hl_weights),
             [&](int32_t y) { blend(n - 1, y, in.hl_weights.ptr<uint8_t>(y)); });
  }
}

}  // namespace

// Averages eight greens per output pixel, two from each of the four 2 x 2 cells of a 4 x 4 block.
// The raw rows must be stored without gaps, because the offset to the next sample row is raw.cols.
void downsample4_G(const mqv::Mat& raw, mqv::Mat& green, _tag_ZEL_BAYER_PATITEMN pattern, int32_t bits) {
  // The size checks report the names of the deghosting module's own sources.
  if (raw.rows < 4 * green.rows) mqv::assertFailed("src_h >= (4 * dst_h)", "downsample4_G", "deghost", 1848);
  if (raw.cols < 4 * green.cols) mqv::assertFailed("src_w >= (4 * dst_w)", "downsample4_G", "deghost", 1849);
  const int32_t w = raw.cols;
  int32_t o1 = 0, o2 = 0;  // the two greens of a 2 x 2 cell, from its top-left sample
  switch (pattern) {
    case ZBP_RGGB: o1 = 1, o2 = w; break;
    case ZBP_GRBG: o1 = 0, o2 = w + 1; break;
    case ZBP_GBRG: o1 = w + 1, o2 = 0; break;
    case ZBP_BGGR: o1 = w, o2 = 1; break;
  }
  // Averaging eight samples takes 3 bits and going to the 12-bit scale takes bits - 12, together
  // bits - 9. For 14 bits, eight samples of 16383 sum to 131064, and >> 5 gives 4095.
  const int32_t shift = bits - 9;
  for_rows(green.rows, stripes(green), [&](int32_t y) {
    int16_t* out = green.ptr<int16_t>(y);
    for (int32_t x = 0; x < green.cols; ++x) {
      int32_t sum = 0;
      for (int32_t dy = 0; dy <= 2; dy += 2) {
        const int16_t* row = raw.ptr<int16_t>(4 * y + dy);
        for (int32_t dx = 0; dx <= 2; dx += 2) {
          const int16_t* cell = row + 4 * x + dx;
          sum += std::max<int32_t>(cell[o1], 0) + std::max<int32_t>(cell[o2], 0);
        }
      }
      out[x] = static_cast<int16_t>(sum >> shift);
    }
  });
}

// Invalid inputs return before the masks are touched; a filter failure returns before the
// difference maps are blended in.
Status calc_hardmask_dis_refine(const HardMaskInputs& in, std::vector<mqv::Mat>& masks) {
  if (!valid_inputs(in, masks)) {
    MQV_LOG_AT(0, "calc_hardmask_dis_refine: inputs do not describe a bracket");
    return kInvalidArgument;
  }
  mqv::StopWatch sw("calc_hardmask_dis_refine");
  const int32_t n = static_cast<int32_t>(in.grays.size());
  const int32_t rows = in.grays[0].rows, cols = in.grays[0].cols;

  // Validity: a frame counts below saturation, with a soft band just under it.
  std::vector<mqv::Mat> transition(n);
  for (int32_t i = 0; i < n; ++i) mqv::dump_jpg(in.bright[i], "%s/hardmask_bgr_max_%d.jpg", kDumpFolder, i);
  for (int32_t i = 0; i < n; ++i) {
    masks[i].create(rows, cols, mqv::MQV_8UC1);
    transition[i].create(rows, cols, mqv::MQV_8UC1);
    for_rows(rows, stripes(masks[i]), [&](int32_t y) {
      const uint8_t* v = in.bright[i].ptr<uint8_t>(y);
      uint8_t* m = masks[i].ptr<uint8_t>(y);
      uint8_t* t = transition[i].ptr<uint8_t>(y);
      for (int32_t x = 0; x < cols; ++x) {
        m[x] = v[x] < kSaturated ? 255 : 0;
        // The soft band loses 16 per brightness level: 233 gives 240, 240 gives 128 and 247 gives
        // 16.
        t[x] = v[x] < kSoftStart   ? 255
               : v[x] < kSaturated ? static_cast<uint8_t>((kSaturated - v[x]) * 16)
                                   : 0;
      }
    });
  }
  mqv::stopwatch_step(&sw, "hardmask_initiate");
  for (int32_t j = 1; j < n; ++j) {
    mqv::dump_jpg(masks[j], "%s/hard_mask1_%d.jpg", kDumpFolder, j);
    mqv::dump_jpg(transition[j], "%s/hard_trans_mask_%d.jpg", kDumpFolder, j);
    mqv::mask_erode_u8(masks[j].data, masks[j].step, cols, rows, kCleanIterations);
    mqv::mask_fill_u8(masks[j].data, masks[j].step, cols, rows, kCleanIterations);
    mqv::dump_jpg(masks[j], "%s/hard_mask2_Er_Di_%d.jpg", kDumpFolder, j);
    mqv::addtransMask2(masks[j], transition[j]);
    mqv::dump_jpg(masks[j], "%s/hard_mask3_add_tran_%d.jpg", kDumpFolder, j);
  }
  mqv::stopwatch_step(&sw, "hardmask_erode_dilate");
  std::vector<mqv::Mat> snapshot(n);
  // Must come before the ghosts are forced on below, or the last step could no longer tell forced
  // pixels from valid ones.
  for (int32_t j = 1; j < n; ++j) masks[j].copyTo(snapshot[j]);

  // Under a ghost the frame that shows it consistently takes over.
  const int32_t ref = in.ref;
  // With ref 2, the highlight map sets frame 1, the ghost map frame 2 and the middle map frame 0.
  // The 255 is full weight on the present scale and becomes 128 when halved, except in frame 0,
  // which is not halved.
  for_rows(rows, stripes(masks[0]), [&](int32_t y) {
    const uint8_t* hl = in.hl_ghost.ptr<uint8_t>(y);
    const uint8_t* g = in.ghost.ptr<uint8_t>(y);
    const uint8_t* mid = in.mid_hl_ghost.ptr<uint8_t>(y);
    uint8_t* before = masks[ref - 1].ptr<uint8_t>(y);
    uint8_t* own = masks[ref].ptr<uint8_t>(y);
    uint8_t* second = ref >= 2 ? masks[ref - 2].ptr<uint8_t>(y) : nullptr;
    for (int32_t x = 0; x < cols; ++x) {
      if (hl[x]) before[x] = 255;
      if (g[x]) own[x] = 255;
      if (mid[x] && second) second[x] = 255;
    }
  });
  mqv::stopwatch_step(&sw, "highlight_ghost_refine");
  mqv::stopwatch_step(&sw, "dis_mask_refine");
  for (int32_t j = 1; j < n; ++j) mqv::dump_jpg(masks[j], "%s/hard_mask4_deghost_%d.jpg", kDumpFolder, j);
  const Status refined = refine_hardmask_half(in, masks);
  if (refined != kOk) return refined;
  mqv::stopwatch_step(&sw, "guidefilter_refine");
  refine_hardmask_disdiff(in, masks, snapshot);
  mqv::stopwatch_step(&sw, "refine_hardmask_disdiff");
  for (int32_t j = 1; j < n; ++j) mqv::dump_jpg(masks[j], "%s/hard_mask7_deghost_%d.jpg", kDumpFolder, j);
  return kOk;
}

}  // namespace vorta
