#pragma once

// Debug dumps of the stages' intermediate images: raw bytes with no header, the size in the file
// name (folder/prefix_SHDR_fusion_g_WxH.gray, built by dump_path). The writers act only when the log level is
// 6 or more, so below that a dump costs a test. A dump never fails its caller: a file that cannot be written,
// or a path too long for its buffer, is skipped. Absolute device paths are opened below the device root.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "image/mqv/mat.h"

namespace vorta::mqv {

/// The log level from which the writers act.
inline constexpr int kDumpLevel = 6;

/// Where one run writes its dumps and at which log level: the engine fills one per run and hands it to
/// the stages, so that runs on different handles never share a folder by accident. The forms of the
/// writers that take it act on its level rather than the process-wide one.
struct DumpTarget {
  const char* folder = ".";  ///< the first %s of a dump path
  const char* prefix = "";   ///< the second %s: the run's name prefix
  int log_level = 0;

  bool dumps() const { return log_level >= kDumpLevel; }
};

/// A dump's file name, "<folder>/<prefix>_<label>_<width>x<height>.<extension>": a reader takes the
/// image's size from it. A null folder leaves out "<folder>/" and a null prefix "<prefix>_"; an empty
/// one keeps its separator, so that a run with no name prefix still writes "folder/_label_WxH.ext".
std::string dump_path(const char* folder, const char* prefix, std::string_view label, int32_t width,
                      int32_t height, std::string_view extension);
/// The run's folder and prefix.
inline std::string dump_path(const DumpTarget& to, std::string_view label, int32_t width, int32_t height,
                             std::string_view extension) {
  return dump_path(to.folder, to.prefix, label, width, height, extension);
}
/// A frame of an array, whose index follows the size: "<folder>/<prefix>_<label>_<W>x<H>_<index>.<ext>".
std::string dump_frame_path(const DumpTarget& to, std::string_view label, int32_t width, int32_t height,
                            int32_t index, std::string_view extension);
/// A label that carries an index or a tag ("gray_adjust_before_%d", "bgr_ccm[%02d]").
std::string dump_label(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Formats a path into the caller's buffer; false (and an empty buffer) when it does not fit.
bool dump_format_path(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/// Writes the bytes to the file in one write, whatever the level; logs "Dump data: %s" at level 1.
void dump_data(const char* path, const void* buffer, int32_t bytes);

/// The buffer unchanged (".raw", ".bgr16", ".gray16").
void dump_raw(const void* buffer, int32_t bytes, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void dump_raw(const DumpTarget& to, const void* buffer, int32_t bytes, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
/// bytes / 2 samples, each written as the low 8 bits of trunc(sample x scale).
void dump_u16_scaled_gray(const uint16_t* samples, int32_t bytes, double scale, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void dump_u16_scaled_gray(const DumpTarget& to, const uint16_t* samples, int32_t bytes, double scale,
                          const char* format, ...) __attribute__((format(printf, 5, 6)));
/// An 8-bit preview of unsigned 16-bit samples: low..high spread over 0..255, limited to it.
void dump_u16_gray_range(const DumpTarget& to, const uint16_t* plane, int32_t width, int32_t height,
                         int32_t rowStep, float low, float high, const char* format, ...)
    __attribute__((format(printf, 8, 9)));
/// A 3-channel signed 16-bit image as B, G, R bytes min(max(trunc(v / divisor + offset), 0), 255).
void dump_bgr16_bgr24(const int16_t* image, int32_t width, int32_t height, int32_t rowStep, float divisor,
                      float offset, const char* format, ...) __attribute__((format(printf, 7, 8)));
/// One channel of signed 16-bit samples, converted as dump_bgr16_bgr24 does.
void dump_gray16_gray8(const int16_t* plane, int32_t width, int32_t height, int32_t rowStep, float divisor,
                       float offset, const char* format, ...) __attribute__((format(printf, 7, 8)));
/// Floats as bytes min(max(trunc(v x scale + offset + 0.5), 0), 255).
void dump_f32_gray(const float* plane, int32_t width, int32_t height, int32_t rowStep, int32_t offset,
                   float scale, const char* format, ...) __attribute__((format(printf, 7, 8)));
void dump_f32_gray(const DumpTarget& to, const float* plane, int32_t width, int32_t height, int32_t rowStep,
                   int32_t offset, float scale, const char* format, ...)
    __attribute__((format(printf, 8, 9)));

/// The writers above, to a path that dump_path built. The path is formatted into the writer's buffer
/// as any other, so that one too long for it is skipped alike.
inline void dump_raw(const DumpTarget& to, const void* buffer, int32_t bytes, const std::string& path) {
  dump_raw(to, buffer, bytes, "%s", path.c_str());
}
inline void dump_u16_scaled_gray(const DumpTarget& to, const uint16_t* samples, int32_t bytes, double scale,
                                 const std::string& path) {
  dump_u16_scaled_gray(to, samples, bytes, scale, "%s", path.c_str());
}
inline void dump_u16_gray_range(const DumpTarget& to, const uint16_t* plane, int32_t width, int32_t height,
                                int32_t rowStep, float low, float high, const std::string& path) {
  dump_u16_gray_range(to, plane, width, height, rowStep, low, high, "%s", path.c_str());
}
inline void dump_bgr16_bgr24(const int16_t* image, int32_t width, int32_t height, int32_t rowStep,
                             float divisor, float offset, const std::string& path) {
  dump_bgr16_bgr24(image, width, height, rowStep, divisor, offset, "%s", path.c_str());
}
inline void dump_f32_gray(const DumpTarget& to, const float* plane, int32_t width, int32_t height,
                          int32_t rowStep, int32_t offset, float scale, const std::string& path) {
  dump_f32_gray(to, plane, width, height, rowStep, offset, scale, "%s", path.c_str());
}

/// The hooks that name the stages' picture dumps. There is no image-file encoder: they write no
/// file. dump_raw16_path answers 1.
void dump_jpg(const Mat& image, const char* format, ...) __attribute__((format(printf, 2, 3)));
void dump_jpg_f(const Mat& image, float scale, const char* format, ...) __attribute__((format(printf, 3, 4)));
int32_t dump_raw16_path(const void* plane, int32_t bytes, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/// Converts a 16-bit BGR image with 14 significant bits to 8 bits and hands it to imwrite.
void dump_offscreen_jpg(const Mat& bgr16, const char* path);
/// The image-file writer behind the picture dumps: writes nothing, answers 0.
int32_t imwrite(const char* path, const Mat& image);

}  // namespace vorta::mqv
