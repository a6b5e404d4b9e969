/*
 * Fills the run's shared state in the handle from the burst and its parameters, and writes the
 * run's inputs to the log. set_run_globals finds the frames with the highest and lowest EV and
 * takes the gains and the lux index from them, so later steps can read one place instead of
 * searching the burst again. param_log changes none of its arguments.
 */
#include <algorithm>
#include <cstdio>

#include "engine/records.h"
#include "image/mqv/error.h"
#include "image/mqv/log.h"

namespace vorta {

namespace {

// Indexed by a frame's bayer value, so the order must stay that of the codes 0 to 3.
constexpr const char* kPatternNames[] = {"ZBP_RGGB", "ZBP_GRBG", "ZBP_GBRG", "ZBP_BGGR"};

// A null pointer must not reach a %s conversion, which is undefined for it.
const char* or_empty(const char* s) { return s ? s : ""; }

}  // namespace

// The handle keeps param as a pointer, so param must live as long as anything reads g.param.
void set_run_globals(BRHDR_Handle* handle, const std::vector<_tag_RAWImage>& frames, BRHDR_Param* param) {
  RunGlobals& g = handle->run;
  g.profile = camera_profile(param->cameramode);
  MQV_LOG_AT(2, "GlobalCameraMode %d", g.profile.camera_mode);
  g.dump.folder = param->dumppath ? param->dumppath : ".";
  g.dump.prefix = or_empty(param->dumpname);
  g.dump.log_level = param->loglevel;
  MQV_LOG_AT(2, "GlobalDumpName %s", g.dump.prefix);

  // Ties keep the first frame: only a strictly larger (smaller) EV replaces the extreme.
  float max_ev = -100.0f;
  // The extremes start outside the EV range expected; if no frame beats a start value, its index
  // stays 0.
  float min_ev = 100.0f;
  size_t max_i = 0;
  size_t min_i = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    // With EVs 0, -2, 0, -4 the highest stays frame 0, since the later 0 is not larger, and the
    // lowest ends as frame 3.
    if (frames[i].ev > max_ev) max_ev = frames[i].ev, max_i = i;
    if (frames[i].ev < min_ev) min_ev = frames[i].ev, min_i = i;
  }
  MQV_LOG_AT(2, "MaxEVIndex %d,MinEVIndex %d", static_cast<int>(max_i), static_cast<int>(min_i));
  // An empty burst has no frame 0 to index, so the gains, lux index and rotation keep their
  // earlier values and are logged as such.
  if (!frames.empty()) {
    g.lux_index = frames[max_i].lLuxIndex;
    g.total_gain = frames[max_i].totalGain;
    g.isp_gain = frames[max_i].ispGain;
    g.low_total_gain = frames[min_i].totalGain;
    g.low_isp_gain = frames[min_i].ispGain;
    // The rotation comes from the last frame, whatever its EV.
    g.rotation = frames.back().angle;
  }
  MQV_LOG_AT(2, "GlobalLuxIndex %d", g.lux_index);
  MQV_LOG_AT(2, "GlobalTotalGain %f", g.total_gain);
  MQV_LOG_AT(2, "GlobalIspGain %f", g.isp_gain);
  MQV_LOG_AT(2, "GlobalLowTotalGain %f", g.low_total_gain);
  MQV_LOG_AT(2, "GlobalLowIspGain %f", g.low_isp_gain);
  MQV_LOG_AT(2, "GlobalRotation %d", g.rotation);
  g.param = param;
  g.handle = handle;
  MQV_LOG_AT(2, "GlobalBrharamVoid %p", static_cast<void*>(param));
  MQV_LOG_AT(2, "GlobalhandleVoid %p", static_cast<void*>(handle));
  MQV_LOG_AT(2, "GlobalDumpPath %s", g.dump.folder);
}

int param_log(void* mem_mgr, const BRHDR_Handle* handle, const std::vector<_tag_RAWImage>& frames, int fnum,
              const BRHDR_Param* param, const KoviOFFSCREEN* out) {
  // Below level 1 nothing is read or checked, so the bayer report further down is skipped too.
  if (mqv::logLevel() < 1) return 0;
  MQV_LOG("function %s in", "param_log");
  MQV_LOG("input size=%d,fnum=%d", static_cast<int>(frames.size()), fnum);
  MQV_LOG("work_buffer=%p,handle=%p", mem_mgr, static_cast<const void*>(handle));
  MQV_LOG("log_level=%d,faceNum=%d,enable_lsc=%d", param->loglevel, param->faces.lFaceNum,
          static_cast<int>(param->lscTable.enable_lsc));
  const _tag_ZEL_LenshadingTable& lsc = param->lscTable;
  if (lsc.enable_lsc)
    MQV_LOG("lsc_w=%d,lsc_h=%d,table[0~3][0]={%.6f,%.6f,%.6f,%.6f}", lsc.lsc_w, lsc.lsc_h,
            lsc.flscTable[0][0], lsc.flscTable[1][0], lsc.flscTable[2][0], lsc.flscTable[3][0]);
  // The first rectangle is read only when both the count and the pointer allow it.
  if (param->faces.lFaceNum > 0 && param->faces.pFaceRects) {
    const __tag_rect& r = param->faces.pFaceRects[0];
    MQV_LOG("face rect=[%d,%d,%d,%d]", r.left, r.top, r.right, r.bottom);
  }
  // fnum may exceed the burst: 6 with 4 frames lists 4. The two later loops go over the whole
  // vector and ignore fnum.
  const int n = std::min(fnum, static_cast<int>(frames.size()));
  for (int i = 0; i < n; ++i) {
    const _tag_RAWImage& f = frames[i];
    const char* pattern = "ZBP_RGGB";
    // A code outside 0 to 3 would index past kPatternNames; it is reported, and pattern keeps its
    // starting name.
    if (f.bayer >= 0 && f.bayer <= 3)
      pattern = kPatternNames[f.bayer];
    else
      MQV_ReportError(mqv::kStsBadArg, "wrong input bayer format");
    MQV_LOG("Input[%02d]# width=%d,height=%d,step=%d,ppu8plane[0]=%p,bayer=%s,depth=%d", i, f.i32Width,
            f.i32Height, f.step, static_cast<const void*>(f.data), pattern, f.depth);
  }
  if (out)
    MQV_LOG("Output   # width=%d,height=%d,step=%d,ppu8plane[0]=%p", out->i32Width, out->i32Height,
            out->pi32Pitch[0], static_cast<const void*>(out->ppu8Plane[0]));
  MQV_LOG("%s", "");
  for (size_t i = 0; i < frames.size(); ++i) {
    const _tag_RAWImage& f = frames[i];
    MQV_LOG(
        "Input[%02d]# sensorGain=%5.2f,ispGain=%3.1f,totalGain=%6.2f,ev=%5.1f,shutter=%4.1f,lux_index=%4d",
        static_cast<int>(i), f.sensorGain, f.ispGain, f.totalGain, f.ev, f.shutter, f.lLuxIndex);
  }
  MQV_LOG("%s", "");
  for (size_t i = 0; i < frames.size(); ++i) {
    const _tag_RAWImage& f = frames[i];
    MQV_LOG("Input[%02d]# awb_gain={%.6f,%.6f,%.6f},black_level={%d,%d,%d,%d}", static_cast<int>(i),
            f.fWbGains[0], f.fWbGains[1], f.fWbGains[2], f.lBlackLevel[0], f.lBlackLevel[1], f.lBlackLevel[2],
            f.lBlackLevel[3]);
  }
  MQV_LOG("function %s out", "param_log");
  return 0;
}

}  // namespace vorta
