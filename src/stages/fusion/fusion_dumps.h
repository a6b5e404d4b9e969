#pragma once

// The fusion's debug dumps, written at the run's dump level: 8-bit previews of the 14-bit grays and
// the raw bytes of its 16-bit images, named folder/prefix_step_WxH.

#include <opencv2/core.hpp>

#include "image/mqv/dump.h"

namespace vorta::fusion {

/// "%s/%s_SHDR_fusion_g_<step>%dx%d.gray": each sample / 64, truncated. `step` ends with '_' or is "".
void dumpFusedGray(const mqv::DumpTarget& to, const cv::Mat& gray, const char* step);

/// The image's bytes unchanged (".gray16", ".bgr16") to "%s/%s_<name>_%dx%d.<ext>".
void dumpImageBytes(const mqv::DumpTarget& to, const cv::Mat& image, const char* name, const char* ext);

/// The 8-bit preview of a 16-bit linear gray, named with the frame's width and height.
void dumpLinearGray(const mqv::DumpTarget& to, const cv::Mat& gray, const char* name, int W, int H);

}  // namespace vorta::fusion
