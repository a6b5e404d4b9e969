#pragma once

// The fusion's debug dumps, written at the run's dump level: 8-bit previews of the 14-bit grays and
// the raw bytes of its 16-bit images, named folder/prefix_step_WxH.ext by mqv::dump_path.

#include <opencv2/core.hpp>
#include <string_view>

#include "image/mqv/dump.h"

namespace vorta::fusion {

/// folder/prefix_SHDR_fusion_g_<step>_WxH.gray, or folder/prefix_SHDR_fusion_g_WxH.gray for an empty
/// `step`: each sample / 64, truncated.
void dumpFusedGray(const mqv::DumpTarget& to, const cv::Mat& gray, std::string_view step);

/// The image's bytes unchanged (".gray16", ".bgr16") to folder/prefix_<name>_WxH.<ext>.
void dumpImageBytes(const mqv::DumpTarget& to, const cv::Mat& image, const char* name, const char* ext);

/// The 8-bit preview of a 16-bit linear gray, folder/<name>_lsc_out_adjustlum_WxH.gray with the frame's
/// width and height.
void dumpLinearGray(const mqv::DumpTarget& to, const cv::Mat& gray, const char* name, int W, int H);

}  // namespace vorta::fusion
