/*
 * Prepares a single BGR picture for the fusion chain and runs the chain on it. Single_BGR_hdrplus
 * derives a 20-bit linear image and a quarter-size 8-bit preview from the picture, and the
 * preview's cumulative gray histogram, together with the lux index, chooses the bit offset. A
 * FusionShot then hands the chain pointers to the caller's images and to local ones, so the pool
 * images and the empty mask must live until the chain returns.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "image/imgproc/bgr_gray.h"
#include "image/mqv/cv_view.h"
#include "image/mqv/error.h"
#include "image/mqv/stopwatch.h"
#include "stages/fusion/fusion_dumps.h"
#include "stages/fusion/hdr_fusion.h"
#include "stages/raw/linear_fusion_scale.h"

namespace vorta {
namespace {

constexpr float kLinearScale = 64.0f;  // 14-bit samples to 20-bit linear values
constexpr int kLinearBits = 20;
constexpr int kDarkLevel = 4;
constexpr int kExtremeLowLevel = 16;
constexpr float kNearlyBlackShare = 0.8f;
constexpr int kBrightLux = 300;
constexpr int kReservedPlanes = 3;

}  // namespace

mqv::Mat previewGray(const mqv::Mat& preview) {
  mqv::Mat gray;
  mqv::cvtColorBGR2Gray(preview, gray);
  return gray;
}

void getImhist(const mqv::Mat& src, float hist[256]) {
  if (src.depth() != mqv::MQV_8U) {
    mqv::logAssert("src.depth() == 0", "getImhist", fusion::kSource, __LINE__);
    std::fill_n(hist, 256, 0.0f);
    return;
  }
  std::array<uint64_t, 256> count{};
  for (int y = 0; y < src.rows; ++y) {
    const uint8_t* row = src.ptr<uint8_t>(y);
    for (int x = 0; x < src.cols * src.channels(); ++x) ++count[row[x]];
  }
  const float pixels = static_cast<float>(src.rows) * static_cast<float>(src.cols * src.channels());
  uint64_t below = 0;
  // Each entry is the share of samples at or below its level. With 100 samples, 30 at level 0 and
  // 50 at level 4, hist[3] is 0.3 and hist[4] is 0.8.
  for (int k = 0; k < 256; ++k) {
    below += count[k];
    hist[k] = static_cast<float>(below) / pixels;
  }
}

float fastPathBitOffset(float cdfLevel4, int lux_index, float fEVBase) {
  // Darkness is tested first, so a share of 0.85 gives 0.1 whatever the lux index. A lux index of
  // exactly 300 still takes the base value.
  if (cdfLevel4 > kNearlyBlackShare) return 0.1f;
  if (lux_index > kBrightLux) return 0.8f;
  return fEVBase;
}

Status Single_BGR_hdrplus(const FastFrame& first, std::vector<mqv::Mat>& raw_frames, mqv::Mat& bgr,
                          mqv::Mat& full_gray, effect_param& effect, mqv::ZiziRad* pool, mqv::Mat& lum_map,
                          const mqv::DumpTarget& dump) {
  mqv::StopWatch sw("Single_BGR_hdrplus -|||");
  const int H = bgr.rows;
  const int W = bgr.cols;
  // An image the quarter-size preview cannot be made from is refused with the assertion line and
  // left as it was.
  if (bgr.empty() || bgr.channels() != 3 || H < 8 || W < 8) {
    mqv::logAssert("bgr.channels() == 3 && bgr.rows >= 8 && bgr.cols >= 8", "Single_BGR_hdrplus",
                   fusion::kSource, __LINE__);
    return kInvalidArgument;
  }
  // The division rounds down, and the size check above leaves the preview at least 2 by 2 pixels.
  const int h = H / 4;
  const int w = W / 4;
  // An ev of 0 gives a gain of 1/64, and each further stop of ev halves it.
  const float previewGain = std::exp2(-6.0f - first.ev);
  fusion::dumpImageBytes(dump, mqv::cvView(bgr), "bgr_ref", "bgr16");

  mqv::ez_unreserve_mem(pool);
  fusion::PoolImage previewImage(pool, h, w, mqv::MQV_8UC3);
  fusion::PoolImage grayImage(pool, h, w, mqv::MQV_8UC1);
  fusion::PoolImage lowImage(pool, H, W, mqv::MQV_16UC3);
  mqv::Mat& preview = previewImage.image();
  mqv::Mat& gray = grayImage.image();
  mqv::Mat& low = lowImage.image();
  bgr16_to_bgr32_scale_separate_down4(bgr, low, kLinearScale, kLinearBits, preview, previewGain);
  mqv::stopwatch_step(&sw, "bgr_scale_linearfusion_separate_down4");
  mqv::cvtColorBGR2Gray(preview, gray);
  mqv::stopwatch_step(&sw, "cvtColorBGR2Gray");
  // Room kept for the chain's full-size scratch; the gain map hands it back.
  for (int i = 0; i < kReservedPlanes; ++i) mqv::ez_reserve_mem(pool, W * H * 4);

  float hist[256];
  getImhist(gray, hist);
  const float dark = hist[kDarkLevel];
  FUSION_LOG(2, "extreme_low=%f,dark=%f", hist[kExtremeLowLevel], dark);
  const float offset = fastPathBitOffset(dark, first.lux_index, effect.fEVBase);
  FUSION_LOG(2, "hdr_bit_offset=%f", offset);

  // The RAW buffers serve as the chain's scratch; there is no face, no sky and no cancel point.
  effect.sky_protect_level = -1;
  // Both settings are written to the caller's effect and stay changed after the return.
  effect.por_ovp_ratio = 0;
  const mqv::Mat noMask;
  FusionShot shot;
  shot.bgr_high = &bgr;
  shot.bgr_low = &low;
  shot.buffer_raws = &raw_frames;
  shot.full_gray = &full_gray;
  shot.face_mask = &noMask;
  shot.sky_mask = &noMask;
  shot.bgr_bits = kLinearBits;
  // The range grows as the frame's ev falls: an offset of 0.8 with an ev of -2 gives 2.8.
  shot.ev_range = offset - first.ev;
  shot.ev_base = offset;
  shot.lum_map = &lum_map;
  shot.mode = &kDefaultModeSwitches;
  shot.face_outline = first.face_outline;
  shot.plain_maximum_gray = first.plain_maximum_gray;
  shot.pool = pool;
  shot.dump = dump;
  FUSION_LOG(2, "Single_BGR_HDR begin");
  // The chain's status is the caller's: status 0 means the picture in `bgr` was really made.
  const Status status = Single_BGR_HDR(shot, effect, nullptr, nullptr);
  FUSION_LOG(2, "Single_BGR_HDR end");
  mqv::stopwatch_step(&sw, "Single_BGR_HDR");
  return status;
}

}  // namespace vorta
