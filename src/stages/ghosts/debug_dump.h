#pragma once

// Debug dumps of the ghost stages: raw bytes without a header, written at log level 6 and above to
// folder/prefix_step_WxH.gray. The engine sets the folder and the prefix at the start of a run.

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "image/mqv/log.h"

namespace vorta::ghost_dump {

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

}  // namespace vorta::ghost_dump
