#include "stages/pixels/frame_demosaic.h"

#include <cstring>
#include <vector>

#include "image/mqv/error.h"
#include "image/mqv/log.h"
#include "runtime/platform/log.h"
#include "stages/pixels/lens_shading_gain.h"
#include "stages/raw/demosaic.h"
#include "stages/raw/normalize14.h"
#include "stages/raw/yuv_output.h"

namespace vorta {
namespace {

constexpr int kPpg = 2;
constexpr char kMultiFrameSource[] = "mf_process";
constexpr int kOutputBits = 10;

bool packed_frame(const _tag_RAWImage& raw) {
  return raw.data != nullptr && raw.i32Width >= 2 && raw.i32Height >= 2 && raw.i32Width % 2 == 0 &&
         raw.i32Height % 2 == 0 && (raw.step == 0 || raw.step == 2 * raw.i32Width);
}

// Lens-shading planes of a frame, one block of four quarters.
struct GainPlanes {
  explicit GainPlanes(const _tag_RAWImage& raw)
      : quarter(static_cast<size_t>(raw.i32Width / 2) * (raw.i32Height / 2)), block(kGainPlanes * quarter) {
    for (int k = 0; k < kGainPlanes; ++k) planes[k] = block.data() + k * quarter;
  }
  Status fill(const _tag_RAWImage& raw, const _tag_ZEL_LenshadingTable* lsc) {
    return lsc_rescale(lsc, planes, raw.i32Width / 2, raw.i32Height / 2, raw.bayer, raw.fWbGains);
  }
  size_t quarter;
  std::vector<uint16_t> block;
  uint16_t* planes[kGainPlanes];
};

Status refuse(const char* what) {
  __android_log_print(ANDROID_LOG_ERROR, "QB", "BayerRaw_demosaic: %s", what);
  return kInvalidArgument;
}

}  // namespace

uint32_t combine_format(int bayer, int depth) {
  if (!valid_pattern(bayer)) return 0;
  switch (depth) {
    case 10: return KOVI_PAF_RAW10 + bayer;
    case 12: return KOVI_PAF_RAW12 + bayer;
    case 14: return KOVI_PAF_RAW14 + bayer;
    default: return 0;
  }
}

Status convertRaw2Kovi(const _tag_RAWImage& raw, KoviOFFSCREEN* out) {
  const uint32_t format = combine_format(raw.bayer, raw.depth);
  if (out == nullptr || format == 0) return kInvalidArgument;
  out->i32Width = raw.i32Width;
  out->i32Height = raw.i32Height;
  out->pi32Pitch[0] = raw.i32Width * 2;
  out->ppu8Plane[0] = reinterpret_cast<uint8_t*>(raw.data);
  out->u32PixelArrayFormat = format;
  return kOk;
}

Status BayerRaw_demosaic(const _tag_RAWImage& raw, const _tag_RAWImage& bgr) {
  if (!packed_frame(raw) || bgr.data == nullptr || bgr.i32Width != raw.i32Width ||
      bgr.i32Height != raw.i32Height) {
    return refuse("frame and picture differ or are not packed");
  }
  const mqv::Mat in(raw.i32Height, raw.i32Width, mqv::MQV_16SC1, raw.data);
  mqv::Mat out(raw.i32Height, raw.i32Width, mqv::MQV_16SC3, bgr.data);
  raw_engine::makeDemosaic(in, out, raw.bayer, kPpg);
  return kOk;
}

Status BayerRaw_demosaic_type(const _tag_RAWImage& input, const mqv::Mat& bgrout, int type) {
  // Reported as the multi-frame step's own checks: its source name and the lines they stand on there.
  const auto check = [](bool holds, const char* condition, int line) {
    if (!holds) mqv::logAssert(condition, "BayerRaw_demosaic_type", kMultiFrameSource, line);
    return holds;
  };
  if (!check(input.i32Width == bgrout.cols, "input.width == bgrout.width", 16) ||
      !check(input.i32Height == bgrout.rows, "input.height == bgrout.height", 17) ||
      !check(int64_t{3} * input.step == static_cast<int64_t>(bgrout.step), "3 * input.step == bgrout.step",
             18)) {
    return kInvalidArgument;
  }
  const mqv::Mat in(input.i32Height, input.i32Width, mqv::MQV_16SC1, input.data, input.step);
  mqv::Mat out(input.i32Height, input.i32Width, mqv::MQV_16SC3, bgrout.data, bgrout.step);
  raw_engine::makeDemosaic(in, out, input.bayer, type);
  return kOk;
}

Status BayerRaw_demosaic(_tag_RAWImage& raw, const _tag_ZEL_LenshadingTable* lsc, KoviOFFSCREEN* out,
                         const uint16_t* lut) {
  if (!packed_frame(raw) || out == nullptr || lut == nullptr || out->ppu8Plane[0] == nullptr ||
      out->ppu8Plane[1] == nullptr) {
    return refuse("no frame, picture or tone table");
  }
  const int w = raw.i32Width;
  const int h = raw.i32Height;
  GainPlanes gains(raw);
  RETURN_IF_ERROR(gains.fill(raw, lsc));
  RETURN_IF_ERROR(apply_lsc_digitalgain(raw, gains.planes));

  mqv::Mat bgr(h, w, mqv::MQV_16SC3);
  _tag_RAWImage picture = raw;
  picture.data = reinterpret_cast<uint16_t*>(bgr.data);
  picture.step = 3 * 2 * w;
  MQV_LOG_AT(2, "BayerRaw_demosaic begin");
  RETURN_IF_ERROR(BayerRaw_demosaic(raw, picture));
  MQV_LOG_AT(2, "BayerRaw_demosaic end");

  mqv::Mat y(h, w, mqv::MQV_16SC1, out->ppu8Plane[0], out->pi32Pitch[0] > 0 ? out->pi32Pitch[0] : -1);
  mqv::Mat uv(h / 2, w, mqv::MQV_16SC1, out->ppu8Plane[1], out->pi32Pitch[1] > 0 ? out->pi32Pitch[1] : -1);
  convert_bgr_to_yuv(bgr, y, uv, raw.depth, kOutputBits, raw.ccm, lut);
  return kOk;
}

Status BayerRaw_demosaic(const _tag_RAWImage& raw, const _tag_ZEL_LenshadingTable* lsc, void* bgr_data,
                         int bits) {
  if (!packed_frame(raw) || bgr_data == nullptr || bits < 10 || bits > 14) {
    return refuse("no frame or picture, or an output depth outside 10..14");
  }
  const int w = raw.i32Width;
  const int h = raw.i32Height;
  GainPlanes gains(raw);
  RETURN_IF_ERROR(gains.fill(raw, lsc));

  mqv::Mat samples(h, w, mqv::MQV_16SC1);
  std::memcpy(samples.data, raw.data, static_cast<size_t>(w) * h * 2);
  _tag_RAWImage copy = raw;
  copy.data = reinterpret_cast<uint16_t*>(samples.data);
  copy.step = 2 * w;
  CovertRawToCertainBit(samples.data, samples.data, w, h, copy.step, copy.depth, bits);
  // Black levels follow the samples, unless they are already on the 14-bit scale.
  if (copy.lBlackLevel[0] < kBlack14Threshold) {
    for (int& b : copy.lBlackLevel)
      b = bits >= copy.depth ? b << (bits - copy.depth) : b >> (copy.depth - bits);
  }
  copy.depth = bits;
  RETURN_IF_ERROR(apply_lsc_digitalgain(copy, gains.planes));
  _tag_RAWImage picture = copy;
  picture.data = static_cast<uint16_t*>(bgr_data);
  picture.step = 3 * copy.step;
  MQV_LOG_AT(2, "BayerRaw_demosaic begin");
  RETURN_IF_ERROR(BayerRaw_demosaic(copy, picture));
  MQV_LOG_AT(2, "BayerRaw_demosaic end");
  return kOk;
}

}  // namespace vorta
