#pragma once

// The glue's private context and the multi-frame parameter record it converts the run record into.

#include <cstdint>
#include <vector>

#include "modules/plev/ocl_mf.h"
#include "modules/tolq/tolq.h"
#include "runtime/base/status.h"

namespace vorta {

/// The multi-frame pass's parameters, as the conversion fills them.
struct ZelMFPara {
  int32_t width = 0, height = 0;
  int32_t pack = 0;
  int32_t depth = 0;  // bits per sample
  int32_t patt = 0;   // Bayer pattern number of the format
  uint32_t u32PixelArrayFormat = 0;
  int32_t black_level[4] = {};
  float awb_gain[4] = {};
  float sensorGain = 0, ispGain = 0;
  bool isNeedLSC = false;
  float lsc[4][kTolqMaxLscCells] = {};
  int32_t lsc_w = 0, lsc_h = 0;
};

struct TolqContext {
  plev::OclMfContext* ocl = nullptr;
  uint32_t height = 0, width = 0, third = 0;
  // The run record of the last run.
  int32_t frame_num = 0;
  std::vector<void*> ppDataIn;
  void* pDataOut = nullptr;
  std::vector<int32_t> rpc_fd;
  uint8_t verbose = 0;
  ZelMFPara meta_para;
};

/// Converts the run record into *out: 0, or 2 (with a log line) for a format outside the RAW codes of 10, 12
/// and 14 bits or an enabled lens-shading grid that is empty, too large or missing (*out unchanged).
Status getZelMFParafromHXMF(ZelMFPara* out, const HX_TOLQ_Param* in);

}  // namespace vorta
