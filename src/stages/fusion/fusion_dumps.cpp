#include "stages/fusion/fusion_dumps.h"

#include <cstdint>

namespace vorta::fusion {
namespace {

constexpr double kFourteenToEightBits = 1.0 / 64;
constexpr float kLinearTop = 65535.0f;

// The writers take packed rows.
cv::Mat packed(const cv::Mat& m) { return m.isContinuous() ? m : m.clone(); }

}  // namespace

void dumpFusedGray(const mqv::DumpTarget& to, const cv::Mat& gray, const char* step) {
  if (!to.dumps() || gray.empty()) return;
  const cv::Mat p = packed(gray);
  mqv::dump_u16_scaled_gray(to, p.ptr<uint16_t>(), static_cast<int32_t>(p.total() * p.elemSize()),
                            kFourteenToEightBits, "%s/%s_SHDR_fusion_g_%s%dx%d.gray", to.folder, to.prefix,
                            step, p.cols, p.rows);
}

void dumpImageBytes(const mqv::DumpTarget& to, const cv::Mat& image, const char* name, const char* ext) {
  if (!to.dumps() || image.empty()) return;
  const cv::Mat p = packed(image);
  mqv::dump_raw(to, p.data, static_cast<int32_t>(p.total() * p.elemSize()), "%s/%s_%s_%dx%d.%s", to.folder,
                to.prefix, name, p.cols, p.rows, ext);
}

void dumpLinearGray(const mqv::DumpTarget& to, const cv::Mat& gray, const char* name, int W, int H) {
  if (!to.dumps() || gray.empty()) return;
  mqv::dump_u16_gray_range(to, gray.ptr<uint16_t>(), gray.cols, gray.rows, static_cast<int32_t>(gray.step1()),
                           0.0f, kLinearTop, "%s/%s_lsc_out_adjustlum_%dx%d.gray", to.folder, name, W, H);
}

}  // namespace vorta::fusion
