#pragma once

// Debug dumps of the stages' intermediate images: raw bytes with no header, the size in the file
// name ("%s/%s_SHDR_fusion_g_%dx%d.gray"). The writers act only when the log level is 6 or more, so
// below that a dump costs a test. A dump never fails its caller: a file that cannot be written, or a
// path too long for its buffer, is skipped. Absolute device paths are opened below the device root.

#include <cstddef>
#include <cstdint>

#include "image/mqv/mat.h"

namespace vorta::mqv {

/// The log level from which the writers act.
inline constexpr int kDumpLevel = 6;

/// Formats a path into the caller's buffer; false (and an empty buffer) when it does not fit.
bool dump_format_path(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/// Writes the bytes to the file in one write, whatever the level; logs "Dump data: %s" at level 1.
void dump_data(const char* path, const void* buffer, int32_t bytes);

/// The buffer unchanged (".raw", ".bgr16", ".gray16").
void dump_raw(const void* buffer, int32_t bytes, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/// bytes / 2 samples, each written as the low 8 bits of trunc(sample x scale).
void dump_u16_scaled_gray(const uint16_t* samples, int32_t bytes, double scale, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
/// A 3-channel signed 16-bit image as B, G, R bytes min(max(trunc(v / divisor + offset), 0), 255).
void dump_bgr16_bgr24(const int16_t* image, int32_t width, int32_t height, int32_t rowStep, float divisor,
                      float offset, const char* format, ...) __attribute__((format(printf, 7, 8)));
/// One channel of signed 16-bit samples, converted as dump_bgr16_bgr24 does.
void dump_gray16_gray8(const int16_t* plane, int32_t width, int32_t height, int32_t rowStep, float divisor,
                       float offset, const char* format, ...) __attribute__((format(printf, 7, 8)));
/// Floats as bytes min(max(trunc(v x scale + offset + 0.5), 0), 255).
void dump_f32_gray(const float* plane, int32_t width, int32_t height, int32_t rowStep, int32_t offset,
                   float scale, const char* format, ...) __attribute__((format(printf, 7, 8)));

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
