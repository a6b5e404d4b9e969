#include "modules/plev/dumps.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "image/hx/error.h"
#include "modules/plev/cv_bridge.h"
#include "modules/plev/plev.h"
#include "runtime/platform/device_path.h"

namespace vorta::plev {

void write_dump_file(const char* path, const void* data, int cols, int rows, int type) {
  if (!path || !data || cols == 0 || rows == 0) {
    printf(0, "failed.\n");
    return;
  }
  std::FILE* f = std::fopen(platform::devicePath(path).c_str(), "wb");
  if (!f) return;
  const size_t bytes = hx::HX_ELEM_SIZE(type) * static_cast<size_t>(cols) * static_cast<size_t>(rows);
  std::fwrite(data, 1, bytes, f);
  std::fclose(f);
}

namespace {

// The pixels without row padding.
Mat dense(const Mat& image) {
  if (image.isContinuous()) return image;
  Mat copy;
  image.copyTo(copy);
  return copy;
}

}  // namespace

void dump_mat(const Mat& image, const std::string& name, const std::string& ext) {
  const std::string path = std::string(kDumpFolder) + "/" + name + "_" + std::to_string(image.cols) + "_" +
                           std::to_string(image.rows) + "_" + std::to_string(image.channels()) + ext;
  const Mat m = dense(image);
  write_dump_file(path.c_str(), m.data, m.cols, m.rows, m.type());
}

void dump_mat_scaled(const Mat& image, const std::string& name, int rtype, const std::string& ext,
                     float scale) {
  const int cn = image.channels();
  Mat converted(image.rows, image.cols, hx::HX_MAKETYPE(hx::HX_MAT_DEPTH(rtype), cn));
  cv::Mat out = cvView(converted);
  cvView(image).convertTo(out, out.type(), scale, 0);
  const int W = rtype != 0 ? (cn * image.cols) / 3 : cn * image.cols;
  const std::string path = std::string(kDumpFolder) + "/" + name + "_" + std::to_string(W) + "x" +
                           std::to_string(image.rows) + ext;
  write_dump_file(path.c_str(), converted.data, converted.cols, converted.rows, converted.type());
}

void lap_timer::start(const char* name, int verbose) {
  *this = lap_timer();
  ms_per_tick = 1000 / getTickFrequency();
  if (!(verbose & kVerboseTiming)) return;
  last = getTickCount();
  std::snprintf(label, sizeof label, "%s", name);
  enabled = verbose & kVerboseTiming;
}

void lap_timer::lap(const char* fmt, ...) {
  if (!enabled) return;
  const int64_t now = getTickCount();
  delta = now - last;
  total += delta;
  last = now;
  ++step;
  const int n = std::snprintf(
      line, sizeof line, "%40s  step:%2d  total_perf:%11.6f  module_perf:%11.6f  module_name:", label, step,
      static_cast<double>(total) * ms_per_tick, static_cast<double>(delta) * ms_per_tick);
  va_list ap;
  va_start(ap, fmt);
  const int m = std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n), fmt, ap);
  va_end(ap);
  const int p = std::min(n + m, 254);
  line[p] = '\n';
  line[p + 1] = '\0';
  printf(0, "%s", line);
}

}  // namespace vorta::plev
