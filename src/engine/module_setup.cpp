/*
 * Prepares what the multi-frame modules need from the engine's frame records: gains and output
 * image, per-frame input records with their descriptors, and a region kept off the picture's
 * border. Nothing here copies pixels.
 */
#include "engine/module_setup.h"

#include <algorithm>

#include "engine/records.h"
#include "image/mqv/log.h"
#include "stages/pixels/frame_demosaic.h"

namespace vorta {

namespace {

constexpr float kSensorGainScale = 0.125f;
constexpr int kRoiMargin = 4;
constexpr int kOutputBytesPerPixel = 6;

bool scaled_sensor_gain(int input_mode) {
  using enum InputMode;
  const InputMode m = static_cast<InputMode>(input_mode);
  // Modes from kTopGroupOnly up to, but not including, kInputModes all scale; below that only the
  // listed ones do.
  if (m >= kTopGroupOnly && input_mode < kInputModes) return true;
  switch (m) {
    case kTopByDistancePenalised:
    case kLastFirstByGain:
    case kMiddleReference:
    case kHostReference:
    case kLastFirstByGainUncapped:
    case kMiddleReferenceUncapped: return true;
    default: return false;
  }
}

}  // namespace

ModuleFrameSetup module_frame_setup(const _tag_RAWImage& first, int input_mode, const mqv::Mat& result) {
  ModuleFrameSetup s;
  s.black_level = first.lBlackLevel[0];
  // The gains are stored in the opposite channel order: {2.0, 1.0, 1.5} becomes {1.5, 1.0, 2.0}.
  s.wb_bgr[0] = first.fWbGains[2];
  s.wb_bgr[1] = first.fWbGains[1];
  s.wb_bgr[2] = first.fWbGains[0];
  s.sensor_gain = first.sensorGain * (scaled_sensor_gain(input_mode) ? kSensorGainScale : 1.0f);
  s.isp_gain = first.ispGain;
  s.output.u32PixelArrayFormat = KOVI_PAF_MULTIFRAME_OUT;
  s.output.i32Width = first.i32Width;
  s.output.i32Height = first.i32Height;
  s.output.ppu8Plane[0] = result.data;
  // The pitch comes from the width, not from result's step, so result must have unpadded rows:
  // 4000 pixels give 24000 bytes.
  s.output.pi32Pitch[0] = first.i32Width * kOutputBytesPerPixel;
  return s;
}

// rpc_fd needs n + 1 entries, the last for the output. Descriptors that are not positive become 0.
// A failed conversion returns at once and leaves the later entries unwritten.
Status module_frame_records(const std::vector<_tag_RAWImage>& frames, int n, KoviOFFSCREEN* records,
                            int32_t* rpc_fd, int32_t result_fd) {
  for (int i = 0; i < n; ++i) {
    RETURN_IF_ERROR(convertRaw2Kovi(frames[i], &records[i]));
    rpc_fd[i] = frames[i].fd > 0 ? frames[i].fd : 0;
  }
  rpc_fd[n] = result_fd > 0 ? result_fd : 0;
  for (int i = 0; i < n; ++i) MQV_LOG_AT(2, "input[%02d] rpc_fd=%d", i, rpc_fd[i]);
  MQV_LOG_AT(2, "output rpc_fd=%d", rpc_fd[n]);
  return kOk;
}

// In a 4000 x 3000 picture {0, 10, 4000, 2990} becomes {4, 10, 3996, 2990}.
void keep_roi_inside(int32_t* roi, int width, int height) {
  roi[0] = std::max(roi[0], kRoiMargin);
  roi[1] = std::max(roi[1], kRoiMargin);
  roi[2] = std::min(roi[2], width - kRoiMargin);
  roi[3] = std::min(roi[3], height - kRoiMargin);
}

}  // namespace vorta
