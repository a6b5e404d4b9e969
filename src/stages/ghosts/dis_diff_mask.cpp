/*
 * Turns the difference between two aligned exposures into a blend weight of 0 to 128. Both public
 * functions run dis_diffmask with their own PairRules. Gray and colour differences are merged by
 * maximum, then optionally damped in the dark or discarded as a failed warp. A ramp then maps them
 * to weights, scaled by coverage, and the mask is spread and smoothed. diff carries each
 * intermediate result to the next step, so the order of the steps matters.
 */
#include "stages/ghosts/dis_diff_mask.h"

#include <algorithm>
#include <cstdlib>

#include "image/imgproc/box_filter.h"
#include "image/imgproc/mask_morphology.h"
#include "image/mqv/dump.h"
#include "image/mqv/error.h"
#include "image/mqv/mask_ops.h"
#include "image/mqv/parallel.h"

namespace vorta {

namespace {

// What tells the two exposure pairs apart.
struct PairRules {
  const char* name;        // in the dump names
  bool smooth_colour;      // 3 x 3 mean of both colour images first
  bool damp_dark;          // with faces on, differences fade out below gray 80
  bool sanity_test;        // a frame that differs almost everywhere is taken as a failed warp
  int face_growth;         // dilation steps of the face map; 0 takes the faces where the map is 255
  float face_lo, face_hi;  // ramp thresholds on faces, times the threshold scale
  float off_lo, off_hi;    // elsewhere when faces are treated
  bool face_erosion;       // faces pull the mask down to its 3 x 3 minimum
};

constexpr PairRules kMidLow = {"mid", false, false, true, 10, 16, 64, 8, 32, false};
// Here the off-face thresholds, 4 and 16, are half the plain ones, so switching face mode on makes
// the rest of the picture more sensitive.
constexpr PairRules kNorm = {"norm", true, true, false, 0, 8, 32, 4, 16, true};
constexpr float kPlainLo = 8, kPlainHi = 32;  // the ramp when faces are not treated

constexpr int kMaxRadius = 3;     // 7 x 7 maximum
constexpr int kMinRadius = 1;     // 3 x 3 minimum of the face erosion
constexpr int kFullWeight = 128;  // D is in 128ths
constexpr uint8_t kWellCovered = 128;
constexpr int kDarkGray = 16, kBrightGray = 80;

// Maps a difference to 0 up to lo and to 128 from hi, linearly between: with 8 and 32, a
// difference of 20 gives 12 * 128 / 24 = 64.
struct Ramp {
  int32_t lo, hi;
  static Ramp scaled(float lo, float hi, float x) {
    // Adding 0.5 before the cast rounds non-negative thresholds to the nearest integer.
    return {static_cast<int32_t>(lo * x + 0.5f), static_cast<int32_t>(hi * x + 0.5f)};
  }
  int32_t operator()(int32_t d) const {
    if (d < lo) return 0;
    if (d > hi) return kFullWeight;
    // Small scales can round both thresholds to the same value; this avoids dividing by zero when
    // d equals it.
    if (hi == lo) return 0;
    return static_cast<int32_t>(static_cast<float>(d - lo) * 128.0f / static_cast<float>(hi - lo));
  }
};

double stripes(const mqv::Mat& m) { return static_cast<double>(m.rows * m.cols / 65536); }

template <typename Body>
void for_rows(const mqv::Mat& m, const Body& body) {
  mqv::parallel_for(
      mqv::Range(0, m.rows),
      [&](const mqv::Range& range) {
        for (int32_t y = range.start; y < range.end; ++y) body(y);
      },
      stripes(m));
}

void dump(const mqv::DumpTarget& to, const mqv::Mat& image, const PairRules& rules, const char* step) {
  mqv::dump_raw(to, image.data, image.rows * image.cols,
                mqv::dump_path(to, mqv::dump_label("dis_diff_%s_%s", rules.name, step), image.cols,
                               image.rows, "gray"));
}

void dis_diffmask(const PairRules& rules, const DisPairImages& pair, mqv::Mat& diff, float x, bool face_mode,
                  const effect_param& effect) {
  const int32_t rows = pair.ref_gray.rows, cols = pair.ref_gray.cols;
  for (const mqv::Mat* m : {&pair.ref_bgr, &pair.cur_bgr, &pair.cur_gray, &pair.valid, &pair.face}) {
    MQV_Assert(m->rows == rows && m->cols == cols);
  }
  MQV_Assert(pair.ref_bgr.type() == mqv::MQV_8UC3 && pair.cur_bgr.type() == mqv::MQV_8UC3);
  // Only a newly created mask is cleared. A mask that already fits keeps its old values at invalid
  // pixels, which the difference loop skips and the failed-warp count still reads, so the caller
  // must clear it.
  if (diff.rows != rows || diff.cols != cols || diff.type() != mqv::MQV_8UC1) {
    diff.create(rows, cols, mqv::MQV_8UC1);
    diff.setTo(0);
  }
  if (rules.smooth_colour) {
    mqv::Mat ref = pair.ref_bgr, cur = pair.cur_bgr;
    mqv::boxFilter(ref, ref, -1, mqv::Size(3, 3));
    mqv::boxFilter(cur, cur, -1, mqv::Size(3, 3));
  }
  mqv::Mat colour(rows, cols, mqv::MQV_8UC1);
  // The difference loop skips invalid pixels, and the merge by maximum reads them all the same.
  colour.setTo(0);
  dump(pair.dump, pair.ref_gray, rules, "ref");
  dump(pair.dump, pair.cur_gray, rules, "cur");
  dump(pair.dump, pair.ref_bgr, rules, "bgr_ref");
  dump(pair.dump, pair.cur_bgr, rules, "bgr_cur");
  if (!pair.scale0_ref.empty()) dump(pair.dump, pair.scale0_ref, rules, "scale0_ref");
  if (!pair.scale0_cur.empty()) dump(pair.dump, pair.scale0_cur, rules, "scale0_cur");

  for_rows(diff, [&](int32_t y) {
    const uint8_t* v = pair.valid.ptr<uint8_t>(y);
    const uint8_t* gr = pair.ref_gray.ptr<uint8_t>(y);
    const uint8_t* gc = pair.cur_gray.ptr<uint8_t>(y);
    const uint8_t* cr = pair.ref_bgr.ptr<uint8_t>(y);
    const uint8_t* cc = pair.cur_bgr.ptr<uint8_t>(y);
    uint8_t* d = diff.ptr<uint8_t>(y);
    uint8_t* w = colour.ptr<uint8_t>(y);
    for (int32_t i = 0; i < cols; ++i) {
      if (!v[i]) continue;
      d[i] = static_cast<uint8_t>(std::abs(gr[i] - gc[i]));
      int32_t c = 0;
      // The largest of the three channel differences counts, so a shift in one channel is not
      // averaged away.
      for (int k = 0; k < 3; ++k) c = std::max(c, std::abs(cr[3 * i + k] - cc[3 * i + k]));
      w[i] = static_cast<uint8_t>(c);
    }
  });
  dump(pair.dump, diff, rules, "map_ori");
  dump(pair.dump, colour, rules, "bgr_map_ori");

  for (int32_t y = 0; y < rows; ++y) {
    const uint8_t* w = colour.ptr<uint8_t>(y);
    const uint8_t* g = pair.ref_gray.ptr<uint8_t>(y);
    uint8_t* d = diff.ptr<uint8_t>(y);
    for (int32_t i = 0; i < cols; ++i) {
      const int32_t m = std::max(d[i], w[i]);
      if (!rules.damp_dark || !face_mode || g[i] >= kBrightGray) {
        d[i] = static_cast<uint8_t>(m);
      } else {
        // The factor climbs from 0 at gray 16 to 64/64 at gray 80, so it meets the undamped branch
        // without a jump. At gray 48 a difference of 100 becomes (32 * 100 + 32) >> 6 = 50.
        d[i] = g[i] < kDarkGray ? 0 : static_cast<uint8_t>(((g[i] - kDarkGray) * m + 32) >> 6);
      }
    }
  }
  dump(pair.dump, diff, rules, "map_1");

  const Ramp plain = Ramp::scaled(kPlainLo, kPlainHi, x);
  // Must run before the ramp, while diff still holds raw differences that can be compared with
  // plain.hi.
  if (rules.sanity_test) {
    int64_t covered = 0, strong = 0;
    for (int32_t y = 0; y < rows; ++y) {
      const uint8_t* v = pair.valid.ptr<uint8_t>(y);
      const uint8_t* d = diff.ptr<uint8_t>(y);
      for (int32_t i = 0; i < cols; ++i) {
        covered += v[i] > kWellCovered;
        strong += d[i] > plain.hi;
      }
    }
    // Needs more than an eighth of the frame well covered, over 38400 pixels at 640 x 480, so that
    // a few pixels cannot decide. If strong differences then outnumber half of the covered pixels,
    // the whole mask is dropped.
    if (covered > ((static_cast<int64_t>(rows) * cols) >> 3) && strong > (covered >> 1)) diff.setTo(0);
  }

  const bool faces = face_mode && effect.face_num >= 1;
  mqv::Mat face = pair.face;
  if (faces && rules.face_growth > 0) {
    // Growing works in place, so it gets its own copy; pair.face has to keep the detected shape.
    face = mqv::Mat(pair.face.rows, pair.face.cols, mqv::MQV_8UC1);
    pair.face.copyTo(face);
    mqv::mask_fill_u8(face.data, face.step, face.cols, face.rows, rules.face_growth);
  }
  // The ramps follow face_mode alone, not the face count: with the mode on and no face found,
  // off_face applies to the whole picture.
  const Ramp on_face = face_mode ? Ramp::scaled(rules.face_lo, rules.face_hi, x) : plain;
  const Ramp off_face = face_mode ? Ramp::scaled(rules.off_lo, rules.off_hi, x) : plain;
  for_rows(diff, [&](int32_t y) {
    const uint8_t* v = pair.valid.ptr<uint8_t>(y);
    const uint8_t* f = faces ? face.ptr<uint8_t>(y) : nullptr;
    uint8_t* d = diff.ptr<uint8_t>(y);
    for (int32_t i = 0; i < cols; ++i) {
      if (!v[i]) {
        d[i] = 0;
        continue;
      }
      // f is null when there are no faces to treat. A grown map counts wherever it is nonzero, an
      // ungrown one only at 255.
      const bool on = f && (rules.face_growth > 0 ? f[i] != 0 : f[i] == 255);
      const int32_t t = (on ? on_face : off_face)(d[i]);
      // Coverage scales the weight and the rounding keeps the top value exact: v = 255 and t = 128
      // give (32640 + 128) >> 8 = 128, while v = 128 gives 64.
      d[i] = static_cast<uint8_t>((v[i] * t + 128) >> 8);
    }
  });
  dump(pair.dump, diff, rules, "map_2");

  mqv::Mat before_max;
  // The copy must be taken before the maximum filter, which overwrites diff; the face minimum has
  // to come from the mask before it was spread.
  if (rules.face_erosion && face_mode) diff.copyTo(before_max);
  mqv::max_filter(diff, kMaxRadius);
  if (rules.face_erosion && face_mode) {
    mqv::min_filter(before_max, kMinRadius);
    // The ungrown face map steers this blend.
    mqv::blend_image(before_max, diff, diff, pair.face, 8);
  }
  // Smoothing comes last, so it also softens the edges left by the maximum filter and the face
  // blend.
  mqv::boxFilter(diff, diff, -1, mqv::Size(7, 7));
  dump(pair.dump, diff, rules, "map_final");
}

}  // namespace

void calc_dis_diffmask_midlow(const DisPairImages& pair, mqv::Mat& diff, float thres_scale, bool face_mode,
                              const effect_param& effect) {
  dis_diffmask(kMidLow, pair, diff, thres_scale, face_mode, effect);
}

void calc_dis_diffmask_norm(const DisPairImages& pair, mqv::Mat& diff, float thres_scale, bool face_mode,
                            const effect_param& effect) {
  dis_diffmask(kNorm, pair, diff, thres_scale, face_mode, effect);
}

}  // namespace vorta
