#pragma once

// Debug dumps of the ghost stages at log level 6 and above, until the image core's dump writers and
// the run's dump names are there to take their place.

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "image/mqv/log.h"

namespace vorta::pending {

inline constexpr int kDumpLevel = 6;
inline const char* GlobalDumpPath = ".";
inline const char* GlobalDumpName = "vorta";

inline void write_file(const char* path, const void* bytes, size_t size) {
  if (FILE* f = std::fopen(path, "wb")) {
    std::fwrite(bytes, 1, size, f);
    std::fclose(f);
  }
}

/// Writes `bytes` bytes unchanged to the formatted path.
inline void dump_raw(const void* data, int32_t bytes, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
inline void dump_raw(const void* data, int32_t bytes, const char* format, ...) {
  if (mqv::logLevel() < kDumpLevel) return;
  char path[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(path, sizeof path, format, args);
  va_end(args);
  write_file(path, data, static_cast<size_t>(std::max(bytes, 0)));
}

/// Writes a float plane as bytes v * scale + offset, rounded and limited to 0..255.
inline void dump_f32_gray(const float* plane, int32_t width, int32_t height, int32_t step, int32_t offset,
                          float scale, const char* format, ...) __attribute__((format(printf, 7, 8)));
inline void dump_f32_gray(const float* plane, int32_t width, int32_t height, int32_t step, int32_t offset,
                          float scale, const char* format, ...) {
  if (mqv::logLevel() < kDumpLevel) return;
  std::vector<uint8_t> out(static_cast<size_t>(width) * height);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const float v = std::trunc(plane[static_cast<ptrdiff_t>(y) * step + x] * scale + offset + 0.5f);
      out[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
    }
  }
  char path[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(path, sizeof path, format, args);
  va_end(args);
  write_file(path, out.data(), out.size());
}

}  // namespace vorta::pending

namespace vorta {
enum _tag_ZEL_BAYER_PATITEMN : int32_t { ZBP_RGGB = 0, ZBP_GRBG = 1, ZBP_GBRG = 2, ZBP_BGGR = 3 };
}  // namespace vorta

// Difference maps and mask filters of the pyramid and DIS stages, declared here until their headers
// land.
#include <vorta/kovi.h>

#include "image/mqv/mat.h"

namespace vorta::mqv {
void get_diffMap(Mat& a, Mat& b, Mat& out, __tag_rect& rect);
void calc_diff_boxmedian(Mat& a, Mat& b, Mat& acc, __tag_rect& rect);
void get_hard_diffMap1(Mat& D, Mat& H, Mat R, int thres, float gain);
void get_hard_diffMap2(Mat& D, Mat& H, Mat R, int thres, float gain, int lux_index, int mode);
void maxMask(Mat& dst, Mat& src);
void maxMaskPyr(Mat& dst, Mat& src);
void addtransMask2(Mat& mask, Mat& trans);
void shiftMask(Mat& mask, Mat& scale);
}  // namespace vorta::mqv

namespace vorta {
void max_filter(mqv::Mat& mask, int r);
void min_filter(mqv::Mat& mask, int r);
void blend_image(mqv::Mat a, mqv::Mat b, mqv::Mat& dst, mqv::Mat mask, int bits);
}  // namespace vorta
