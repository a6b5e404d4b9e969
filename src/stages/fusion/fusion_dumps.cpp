/*
 * Writes intermediate images to disk for debugging and does nothing when the target has dumps off
 * or the image is empty. Two of the functions copy images with padded rows into packed ones before
 * passing a bare pointer to the writer; the linear gray goes out with its row step instead.
 */
#include "stages/fusion/fusion_dumps.h"

#include <cstdint>
#include <string>

namespace vorta::fusion {
namespace {

// Brings the 14-bit top of 16383 to 255.98, which is written as 255.
constexpr double kFourteenToEightBits = 1.0 / 64;
constexpr float kLinearTop = 65535.0f;

// The writers take packed rows.
cv::Mat packed(const cv::Mat& m) { return m.isContinuous() ? m : m.clone(); }

}  // namespace

void dumpFusedGray(const mqv::DumpTarget& to, const cv::Mat& gray, std::string_view step) {
  if (!to.dumps() || gray.empty()) return;
  // The local keeps a possible copy alive until the writer has read from its pointer.
  const cv::Mat p = packed(gray);
  std::string label = "SHDR_fusion_g";
  if (!step.empty()) label.append("_").append(step);
  mqv::dump_u16_scaled_gray(to, p.ptr<uint16_t>(), static_cast<int32_t>(p.total() * p.elemSize()),
                            kFourteenToEightBits, mqv::dump_path(to, label, p.cols, p.rows, "gray"));
}

void dumpImageBytes(const mqv::DumpTarget& to, const cv::Mat& image, const char* name, const char* ext) {
  if (!to.dumps() || image.empty()) return;
  const cv::Mat p = packed(image);
  mqv::dump_raw(to, p.data, static_cast<int32_t>(p.total() * p.elemSize()),
                mqv::dump_path(to, name, p.cols, p.rows, ext));
}

void dumpLinearGray(const mqv::DumpTarget& to, const cv::Mat& gray, const char* name, int W, int H) {
  if (!to.dumps() || gray.empty()) return;
  // step1 counts samples, not bytes, so padded rows are read correctly without a copy.
  mqv::dump_u16_gray_range(to, gray.ptr<uint16_t>(), gray.cols, gray.rows, static_cast<int32_t>(gray.step1()),
                           0.0f, kLinearTop,
                           mqv::dump_path(to.folder, name, "lsc_out_adjustlum", W, H, "gray"));
}

}  // namespace vorta::fusion
