#include "api/raw_info_dump.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>

#include "api/api_log.h"
#include "api/frame_format.h"
#include "api/handle.h"
#include "runtime/platform/device_path.h"
#include "runtime/platform/properties.h"

namespace vorta::api {
namespace {

constexpr char kSwitch[] = "persist.vendor.morvane.vortahdr.dumprawinfo";
constexpr int kValuesPerLine = ZEL_VORTA_HDR_LSC_WIDTH;
constexpr const char* kChannelTitles[4] = {
    " =======LSC Table R=======",
    " =======LSC Table Gr=======",
    " =======LSC Table Gb=======",
    " =======LSC Table B=======",
};

/// Numbers the dump files of the process.
std::atomic<int32_t> g_dumpCounter{1};

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

void writeLensShading(FILE* f, const ZEL_HDR_RAWINFO& r0) {
  std::fprintf(f, "\r\n");
  std::fprintf(f, "bEnableLSC:%ld\r\n", static_cast<long>(r0.bEnableLSC));
  std::fprintf(f, "nLscChannelLength:%d\r\n", r0.nLscChannelLength[0]);
  std::fprintf(f, "i32LSCWidth:%d\r\n", ZEL_VORTA_HDR_LSC_WIDTH);
  std::fprintf(f, "i32LSCHeight:%d\r\n", ZEL_VORTA_HDR_LSC_HEIGHT);
  for (int c = 0; c < 4; ++c) {
    std::fprintf(f, "%s\r\n", kChannelTitles[c]);
    // A length outside the grid's 1,024 values writes what the grid holds, and nothing for none.
    const int n = std::clamp(r0.nLscChannelLength[c], 0, static_cast<int32_t>(ZEL_VORTA_HDR_LSC_CAPACITY));
    const float* v = r0.fLensShadingTable[c];
    std::string text;
    char value[32];
    for (int i = 0; i + 1 < n; ++i) {
      std::snprintf(value, sizeof value, "%f, ", static_cast<double>(v[i]));
      text += value;
      if ((i + 1) % kValuesPerLine == 0) text += "\r\n";
    }
    if (n > 0) {
      std::snprintf(value, sizeof value, "%f", static_cast<double>(v[n - 1]));
      text += value;
    }
    text += "\r\n\r\n";
    std::fwrite(text.data(), 1, text.size(), f);
  }
}

}  // namespace

std::string rawInfoDumpKey() {
  // Built at run time so that the value is not one string of the library.
  const char parts[] = {'r', 'a', 'w', '-', 'd', 'u', 'm', 'p'};
  return std::string(parts, sizeof parts);
}

Status SaveRawInfo(const VortaHdrHandle* handle, const ZEL_HDR_FACEINFO* faces, int32_t sceneMode) {
  PerformanceScope scope("SaveRawInfo");
  if (!handle || !handle->m_pAlgInputInfo) return kInvalidArgument;
  if (platform::property(kSwitch) != rawInfoDumpKey()) return kOk;

  const ZEL_HDR_INPUTINFO& info = *handle->m_pAlgInputInfo;
  const KoviOFFSCREEN& first = info.InputImages[0];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[160];
  std::snprintf(name, sizeof name, "/data/vendor/camera/%d%02d%02d%02d%02d%02d%04d_%dx%d.txt",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, g_dumpCounter.fetch_add(1), first.i32Width, first.i32Height);
  File file(std::fopen(platform::devicePath(name).c_str(), "wb"), &std::fclose);
  if (!file) return kOk;
  FILE* f = file.get();
  std::fprintf(f, "Morvane VortaHDR Algorithm\r\n");

  uint16_t depth = 0;
  uint32_t pattern = 0;
  RawFormatToDepthBayer(first.u32PixelArrayFormat, &depth, &pattern);
  // Red sits at raster position p of the cell and blue opposite it.
  const int red = static_cast<int>(pattern);
  const int blue = 3 - red;

  const int frames = std::clamp(info.i32ImgNum, 0, static_cast<int32_t>(ZEL_VORTA_HDR_MAX_FRAMES));
  for (int i = 0; i < frames; ++i) {
    const ZEL_HDR_RAWINFO& r = handle->m_RawInfo[i];
    if (i > 0) std::fprintf(f, "\r\n");
    std::fprintf(f, "[InputFrameIndex:%d]\r\n", i);
    std::fprintf(f, "redGain:%f\r\n", static_cast<double>(r.fChannelGains[red]));
    std::fprintf(f, "blueGain:%f\r\n", static_cast<double>(r.fChannelGains[blue]));
    std::fprintf(f, "totalGain:%f\r\n", static_cast<double>(r.fTotalGain));
    std::fprintf(f, "sensorGain:%f\r\n", static_cast<double>(r.sensorGain));
    std::fprintf(f, "ispGain:%f\r\n", static_cast<double>(r.ispGain));
    std::fprintf(f, "adrc_gain:%f\r\n", static_cast<double>(r.adrc_gain));
    std::fprintf(f, "EV[%d]:%f\r\n", i, static_cast<double>(info.InputImagesEV[i]));
    std::fprintf(f, "bFlashUsed:%d\r\n", 0);
    std::fprintf(f, "ColorTemperature:%f\r\n", static_cast<double>(r.ColorTemperature));
    std::fprintf(f, "CCM:");
    for (int k = 0; k < 9; ++k) std::fprintf(f, k < 8 ? "%f, " : "%f\r\n", 1.0);
    std::fprintf(f, "shutter:%f\r\n", static_cast<double>(r.shutter));
    std::fprintf(f, "luxIndex:%d\r\n", r.luxIndex);
    std::fprintf(f, "expIndex:%d\r\n", r.expIndex);
    for (int k = 0; k < 4; ++k) std::fprintf(f, "blackLevel[%d]:%d\r\n", k, r.blackLevel[k]);
    std::fprintf(f, "scene_mode:%d\r\n", sceneMode);
    std::fprintf(f, "camera_state:%d\r\n", info.i32CameraState);
    std::fprintf(f, "camera_mode:%d\r\n", handle->nCameraMode);
    std::fprintf(f, "raw_format:%d\r\n", static_cast<int>(first.u32PixelArrayFormat));
    const bool hasFaces = faces && faces->i32FaceNum >= 1;
    std::fprintf(f, "face_cnt:%d\r\n", hasFaces ? faces->i32FaceNum : 0);
    for (int j = 0; hasFaces && faces->pFaceRects && j < faces->i32FaceNum; ++j) {
      const __tag_rect& rect = faces->pFaceRects[j];
      std::fprintf(f, "left:%d\r\ntop:%d\r\nright:%d\r\nbottom:%d\r\nrotation:%d\r\n", rect.left, rect.top,
                   rect.right, rect.bottom, faces->i32Orientation);
    }
  }
  if (handle->m_bIsPureRAW) writeLensShading(f, handle->m_RawInfo[0]);
  return kOk;
}

}  // namespace vorta::api
