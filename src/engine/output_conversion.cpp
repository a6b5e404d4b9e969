/*
 * Turns the run's BGR result into the host's output image and builds the 1024-entry tone curves.
 * rgb_to_res() chooses by `output_mode`: a Bayer plane is mosaicked and scaled to the host's
 * depth, while P010 takes a colour matrix and a curve, either the host's gamma list or the
 * built-in one. Both write into the host's planes through views over them. The built-in curves are
 * filled by monotone_curve() from short point lists.
 */
#include "engine/output_conversion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "engine/engine.h"
#include "engine/gpu_twins.h"
#include "image/imgproc/tone_curve.h"
#include "image/mqv/log.h"
#include "image/mqv/stopwatch.h"
#include "stages/pixels/channel_mosaic.h"
#include "stages/pixels/frame_demosaic.h"
#include "stages/raw/white_balance.h"
#include "stages/raw/yuv_output.h"

namespace vorta {

namespace {

constexpr int kMaxLevel = kCurveEntries - 1;
constexpr uint16_t kNeutralChroma = 512;

// The points lie closer together towards black, where the curve is steepest: it starts at 5 output
// levels per input level.
constexpr CurvePoint kOutputCurvePoints[] = {{0, 0},     {1, 5},     {2, 10},    {3, 14},      {4, 19},
                                             {8, 35},    {16, 64},   {32, 108},  {64, 176},    {128, 282},
                                             {256, 441}, {512, 678}, {768, 865}, {1000, 1011}, {1023, 1023}};

// The pipeline reads this curve at 4 * (3 * t + 192) for t from -10 to 10, which is entries 648 to
// 888 in steps of 12. Each of those is a point of this list, so it gets the listed value itself: t
// = 0 reads entry 768, which is 630.
constexpr CurvePoint kFaceCurvePoints[] = {
    {0, 0},     {2, 0},     {648, 476}, {660, 490}, {672, 504}, {684, 520}, {696, 535}, {708, 551},
    {720, 566}, {732, 581}, {744, 597}, {756, 613}, {768, 630}, {780, 647}, {792, 663}, {804, 680},
    {816, 697}, {828, 714}, {840, 732}, {852, 749}, {864, 766}, {876, 786}, {888, 803}, {1023, 1023}};

template <size_t N>
std::array<uint16_t, kCurveEntries> make_curve(const CurvePoint (&points)[N]) {
  std::array<uint16_t, kCurveEntries> lut{};
  monotone_curve(points, static_cast<int>(N), lut.data());
  return lut;
}

bool all_zero(const float* m) {
  for (int i = 0; i < 9; ++i)
    if (m[i] != 0) return false;
  return true;
}

}  // namespace

// Fritsch-Carlson: secant slopes, end slopes one-sided, interior slopes limited so that no segment
// overshoots; a flat segment stays flat.
void monotone_curve(const CurvePoint* p, int n, uint16_t* lut) {
  // Needs at least two points with strictly rising x: the slopes divide by the x distance, and the
  // end slopes read `d[0]` and `d[n - 2]`.
  std::vector<double> d(static_cast<size_t>(n - 1));
  std::vector<double> m(static_cast<size_t>(n));
  for (int i = 0; i + 1 < n; ++i) d[i] = static_cast<double>(p[i + 1].y - p[i].y) / (p[i + 1].x - p[i].x);
  m[0] = d[0];
  m[n - 1] = d[n - 2];
  // Secants of opposite sign, or a flat one, mean a turning point or a plateau, where only a zero
  // slope keeps the curve from overshooting.
  for (int i = 1; i + 1 < n; ++i) m[i] = d[i - 1] * d[i] <= 0 ? 0.0 : (d[i - 1] + d[i]) / 2;
  for (int i = 0; i + 1 < n; ++i) {
    if (d[i] == 0) {
      m[i] = m[i + 1] = 0;
      continue;
    }
    const double a = m[i] / d[i];
    const double b = m[i + 1] / d[i];
    const double s = a * a + b * b;
    // Slopes relative to the secant are held within a circle of radius 3, which is enough to keep
    // the segment monotone. With a = 4 and b = 3, s is 25 and t is 0.6, so they shrink to 2.4 and
    // 1.8.
    if (s > 9) {
      const double t = 3 / std::sqrt(s);
      m[i] = t * a * d[i];
      m[i + 1] = t * b * d[i];
    }
  }
  int seg = 0;
  for (int x = 0; x < kCurveEntries; ++x) {
    while (seg + 2 < n && x > p[seg + 1].x) ++seg;
    const double h = p[seg + 1].x - p[seg].x;
    // The clamp holds the curve at the first y before the first point and at the last y beyond the
    // last one.
    const double t = std::clamp((x - p[seg].x) / h, 0.0, 1.0);
    const double t2 = t * t;
    const double t3 = t2 * t;
    // Cubic Hermite form, with the slopes scaled by the segment width. In the output curve, x = 24
    // lies midway between (16, 64) and (32, 108) with slopes 3.1875 and 2.4375: 32 + 6.375 + 54 -
    // 4.875 = 87.5, stored as 88.
    const double v = (2 * t3 - 3 * t2 + 1) * p[seg].y + (t3 - 2 * t2 + t) * h * m[seg] +
                     (-2 * t3 + 3 * t2) * p[seg + 1].y + (t3 - t2) * h * m[seg + 1];
    lut[x] = static_cast<uint16_t>(std::clamp(std::lround(v), 0L, static_cast<long>(kMaxLevel)));
  }
}

const uint16_t* builtin_output_curve() {
  // Built on the first call and kept for the program's life, so callers may hold the pointer; the
  // language makes concurrent first calls wait for one initialisation.
  static const std::array<uint16_t, kCurveEntries> lut = make_curve(kOutputCurvePoints);
  return lut.data();
}

const uint16_t* builtin_face_curve() {
  static const std::array<uint16_t, kCurveEntries> lut = make_curve(kFaceCurvePoints);
  return lut.data();
}

void write_black_output(KoviOFFSCREEN* out) {
  const int w = out->i32Width;
  const int h = out->i32Height;
  for (int y = 0; y < h; ++y)
    std::memset(out->ppu8Plane[0] + static_cast<size_t>(y) * out->pi32Pitch[0], 0, w * 2u);
  // An output with a single plane, such as a Bayer one, has no chroma to fill.
  if (!out->ppu8Plane[1]) return;
  for (int y = 0; y < h / 2; ++y) {
    auto* row = reinterpret_cast<uint16_t*>(out->ppu8Plane[1] + static_cast<size_t>(y) * out->pi32Pitch[1]);
    std::fill(row, row + w, kNeutralChroma);
  }
}

Status rgb_to_res(const mqv::Mat& bgr_in, const std::vector<_tag_RAWImage>& frames, BRHDR_Param* param,
                  KoviOFFSCREEN* out, int in_bits, int bgr_bits, void* gpu) {
  mqv::StopWatch sw("rgb_to_res");
  const _tag_RAWImage& f0 = frames[0];
  const int w = f0.i32Width;
  const int h = f0.i32Height;
  mqv::Mat bgr = bgr_in;
  // Two to the power of the depth difference: from 14 bits to a 10-bit host it is 1/16.
  const float scale = std::exp2(static_cast<float>(in_bits - bgr_bits));
  if (param->output_mode == static_cast<int32_t>(OutputMode::kBayer)) {
    mqv::Mat view(h, w, mqv::MQV_16SC1, out->ppu8Plane[0], out->pi32Pitch[0]);
    // The mosaic stays at the result's depth; the white-balance gains and the change to `in_bits`
    // follow in one pass over the same view.
    if (const Status s = rgb_to_bayer(bgr, view, f0.bayer, bgr_bits, bgr_bits); s != kOk) return s;
    apply_awbgain_scale(view, f0.fWbGains, f0.bayer, scale, bgr_bits, in_bits, true);
    return kOk;
  }
  // Another mode leaves the output untouched and still answers kOk.
  if (param->output_mode != static_cast<int32_t>(OutputMode::kP010)) return kOk;

  std::array<uint16_t, kCurveEntries> table{};
  const uint16_t* lut = builtin_output_curve();
  GammaTable& g = param->gammaTable;
  const int n = g.gamma_table_len;
  // An empty or oversized list keeps the built-in curve.
  if (n > 0 && n <= kGammaCapacity) {
    mqv::ToneCurve curve(kMaxLevel);
    if (g.gamma_table_y[1] != 0) {
      for (int i = 0; i < n; ++i) curve.addPoint(g.gamma_table_x[i], g.gamma_table_y[i]);
      // Closes the host's points at full scale, so that the curve is defined up to the top level.
      curve.addPoint(kMaxLevel, kMaxLevel);
    } else {
      // One list of values: spread them evenly over the input range.
      for (int i = 0; i < n; ++i) g.gamma_table_y[i] = g.gamma_table_x[i];
      for (int i = 0; i < n - 1; ++i)
        g.gamma_table_x[i] = static_cast<uint16_t>(n > 1 ? i * 1024 / (n - 1) : 0);
      // The even spread would put the last point at 1024, one past the table: five values land on
      // 0, 256, 512, 768 and then 1023.
      g.gamma_table_x[n - 1] = kMaxLevel;
      for (int i = 0; i < n; ++i) curve.addPoint(g.gamma_table_x[i], g.gamma_table_y[i]);
    }
    static_cast<void>(curve.toLUT(table.data()));  // always kOk
    lut = table.data();
  }
  stopwatch_step(&sw, "calcCurve");
  static constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // A matrix of zeros would wipe out the picture, so it counts as not given and the colours pass
  // unchanged.
  const float* ccm = all_zero(f0.ccm) ? kIdentity : f0.ccm;
  mqv::Mat y(h, w, mqv::MQV_16SC1, out->ppu8Plane[0], out->pi32Pitch[0]);
  // Half the rows at full width: each chroma row holds w / 2 interleaved pairs.
  mqv::Mat uv(h / 2, w, mqv::MQV_16SC1, out->ppu8Plane[1], out->pi32Pitch[1]);
  const Status status = output_yuv(gpu, bgr, y, uv, bgr_bits, 10, ccm, lut);
  stopwatch_step(&sw, "convert_bgr_to_yuv");
  return status;
}

Status BayerRaw_demosaic(_tag_RAWImage& raw, const _tag_ZEL_LenshadingTable* lsc, KoviOFFSCREEN* out) {
  return BayerRaw_demosaic(raw, lsc, out, builtin_output_curve());
}

void log_output_image(const KoviOFFSCREEN* out) {
  MQV_LOG("Output   # width=%d,height=%d,step0=%d,step1=%d,ppu8plane[0]=%p,ppu8plane[1]=%p", out->i32Width,
          out->i32Height, out->pi32Pitch[0], out->pi32Pitch[1], static_cast<void*>(out->ppu8Plane[0]),
          static_cast<void*>(out->ppu8Plane[1]));
}

}  // namespace vorta
