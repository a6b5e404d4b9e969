/*
 * Writes intermediate buffers to disk for inspection, either raw or converted to packed 8-bit
 * samples. The variadic entry points check a gate, which is the global log level or the DumpTarget
 * passed in, and hand their va_list to shared helpers that convert, format the path and write. A
 * path that does not fit its buffer suppresses the file. Other functions only build path and label
 * strings, and they do so whether or not dumping is on.
 */
#include "image/mqv/dump.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "image/mqv/log.h"
#include "runtime/base/arith.h"
#include "runtime/platform/device_path.h"

namespace vorta::mqv {
namespace {

constexpr size_t kLongPath = 1024;
constexpr size_t kShortPath = 256;
constexpr int kFourteenToEightBits = 6;

bool dumping() { return logLevel() >= kDumpLevel; }

bool formatPath(char* buffer, size_t size, const char* format, va_list ap) {
  const int length = std::vsnprintf(buffer, size, format, ap);
  // The length leaves out the terminator, so a length equal to size is already cut: a 256-byte
  // buffer holds at most 255 characters.
  if (length < 0 || static_cast<size_t>(length) >= size) {
    if (size) buffer[0] = '\0';  // a cut path could name another file
    return false;
  }
  return true;
}

// Opens, writes in one write and closes; a file that cannot be created is skipped.
void writeFile(const char* path, const void* buffer, size_t bytes) {
  // Unlike dump_data, this logs nothing, so files from the convertRows writers leave no line in
  // the log.
  std::FILE* file = std::fopen(platform::devicePath(path).c_str(), "wb");
  if (!file) return;
  std::fwrite(buffer, 1, bytes, file);
  std::fclose(file);
}

uint8_t clampedByte(float v) { return static_cast<uint8_t>(std::clamp(saturate_trunc<int32_t>(v), 0, 255)); }

// The converting writers share one shape: convert every row into a packed buffer, then write it.
template <typename Sample, typename Convert>
void convertRows(const Sample* plane, int32_t rowSamples, int32_t height, int32_t rowStep, Convert convert,
                 const char* format, va_list ap) {
  // A null plane or an empty size ends here, before the path is formatted, so no empty file
  // appears.
  if (!plane || rowSamples <= 0 || height <= 0) return;
  std::vector<uint8_t> out(static_cast<size_t>(rowSamples) * height);
  for (int32_t y = 0; y < height; ++y) {
    // rowStep counts samples, not bytes, because it moves a Sample pointer. Padding between rows
    // is skipped, and the output rows are packed.
    const Sample* row = plane + static_cast<ptrdiff_t>(y) * rowStep;
    for (int32_t x = 0; x < rowSamples; ++x) out[static_cast<size_t>(y) * rowSamples + x] = convert(row[x]);
  }
  char path[kShortPath];
  if (formatPath(path, sizeof path, format, ap)) writeFile(path, out.data(), out.size());
}

void rawTo(bool on, const void* buffer, int32_t bytes, const char* format, va_list ap) {
  if (!on) return;
  char path[kLongPath];
  if (formatPath(path, sizeof path, format, ap)) dump_data(path, buffer, bytes);
}

void scaledGrayTo(bool on, const uint16_t* samples, int32_t bytes, double scale, const char* format,
                  va_list ap) {
  if (!on || !samples || bytes < 0) return;
  // bytes is the size of the 16-bit input, so half as many output bytes result; an odd last byte
  // is ignored.
  std::vector<uint8_t> out(static_cast<size_t>(bytes / 2));
  // The low byte of the product, unclamped: callers choose scales that stay within a byte.
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(saturate_trunc<int64_t>(samples[i] * scale));
  char path[kLongPath];
  // The buffer now holds one byte per sample, so its own size is passed on, not the bytes
  // argument.
  if (formatPath(path, sizeof path, format, ap))
    dump_data(path, out.data(), static_cast<int32_t>(out.size()));
}

void floatGray(const float* plane, int32_t width, int32_t height, int32_t rowStep, int32_t offset,
               float scale, const char* format, va_list ap) {
  convertRows(
      plane, width, height, rowStep,
      [&](float v) {
        // The offset is in output codes and is added after scaling; the 0.5 makes the truncation
        // round. With scale 255 and offset 0, v = 0.5 gives 127.5 + 0.5 = 128.
        const double shifted = static_cast<double>(v * scale + static_cast<float>(offset)) + 0.5;
        return static_cast<uint8_t>(std::clamp(saturate_trunc<int32_t>(shifted), 0, 255));
      },
      format, ap);
}

// Signed 16-bit samples, `width` of them a row, as bytes of v / divisor + offset.
void signedBytes(bool on, const int16_t* rows, int32_t width, int32_t height, int32_t rowStep, float divisor,
                 float offset, const char* format, va_list ap) {
  if (!on) return;
  // The offset lets negative samples show: with divisor 16 and offset 128, v = -320 becomes -20 +
  // 128 = 108, and 0 becomes mid-gray 128.
  convertRows(
      rows, width, height, rowStep, [&](int16_t v) { return clampedByte(v / divisor + offset); }, format, ap);
}

}  // namespace

// A null folder or prefix drops its separator too. Folder out, prefix s, label gray, 640 by 480
// and extension raw give out/s_gray_640x480.raw; with both null the result is gray_640x480.raw.
std::string dump_path(const char* folder, const char* prefix, std::string_view label, int32_t width,
                      int32_t height, std::string_view extension) {
  std::string path;
  if (folder) path.append(folder).push_back('/');
  if (prefix) path.append(prefix).push_back('_');
  path.append(label).push_back('_');
  path.append(std::to_string(width)).push_back('x');
  path.append(std::to_string(height)).push_back('.');
  path.append(extension);
  return path;
}

std::string dump_frame_path(const DumpTarget& to, std::string_view label, int32_t width, int32_t height,
                            int32_t index, std::string_view extension) {
  std::string sized = dump_path(to, label, width, height, "");
  sized.pop_back();  // the '.' that the extension follows
  return sized.append("_").append(std::to_string(index)).append(".").append(extension);
}

std::string dump_label(const char* format, ...) {
  va_list ap, again;
  va_start(ap, format);
  // The measuring pass below uses up ap, so the writing pass needs its own copy, taken before
  // that.
  va_copy(again, ap);
  const int length = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string label(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // The extra 1 makes room for the terminator, which lands on the string's own closing null;
  // without it the last character would be cut. A failed or empty format skips this and returns an
  // empty string.
  if (length > 0) std::vsnprintf(label.data(), label.size() + 1, format, again);
  va_end(again);
  return label;
}

// On false the buffer holds an empty string, provided size is not 0, so a caller must test the
// result before using the path.
bool dump_format_path(char* buffer, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const bool fits = formatPath(buffer, size, format, ap);
  va_end(ap);
  return fits;
}

// This checks no gate of its own: a direct call writes at any log level. Zero bytes with a valid
// buffer still create an empty file, and an existing file is replaced.
void dump_data(const char* path, const void* buffer, int32_t bytes) {
  if (!path || !buffer || bytes < 0) return;
  std::FILE* file = std::fopen(platform::devicePath(path).c_str(), "wb");
  if (!file) return;
  MQV_LOG("Dump data: %s", path);
  std::fwrite(buffer, 1, static_cast<size_t>(bytes), file);
  std::fclose(file);
}

void dump_raw(const void* buffer, int32_t bytes, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  rawTo(dumping(), buffer, bytes, format, ap);
  va_end(ap);
}

void dump_raw(const DumpTarget& to, const void* buffer, int32_t bytes, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // Here the target decides alone; the global log level is not consulted, unlike in the overload
  // above.
  rawTo(to.dumps(), buffer, bytes, format, ap);
  va_end(ap);
}

void dump_u16_scaled_gray(const uint16_t* samples, int32_t bytes, double scale, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  scaledGrayTo(dumping(), samples, bytes, scale, format, ap);
  va_end(ap);
}

void dump_u16_scaled_gray(const DumpTarget& to, const uint16_t* samples, int32_t bytes, double scale,
                          const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  scaledGrayTo(to.dumps(), samples, bytes, scale, format, ap);
  va_end(ap);
}

void dump_u16_gray_range(const DumpTarget& to, const uint16_t* plane, int32_t width, int32_t height,
                         int32_t rowStep, float low, float high, const char* format, ...) {
  // Written as a negation so that a NaN bound is refused as well as an empty range, which would
  // divide by zero below. Returning before va_start leaves no va_end owed.
  if (!to.dumps() || !(high > low)) return;
  // Maps low to 0 and high to 255: low 100 and high 610 give 0.5 codes per unit, so a sample of
  // 300 becomes 100. Samples outside the range clamp to 0 or 255.
  const float perCode = 255.0f / (high - low);
  va_list ap;
  va_start(ap, format);
  convertRows(
      plane, width, height, rowStep, [&](uint16_t v) { return clampedByte((v - low) * perCode); }, format,
      ap);
  va_end(ap);
}

void dump_bgr16_bgr24(const int16_t* image, int32_t width, int32_t height, int32_t rowStep, float divisor,
                      float offset, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // Each pixel has three interleaved samples, so a row of 640 pixels is passed as 1920. rowStep is
  // not multiplied: the caller must already give it in samples.
  signedBytes(dumping(), image, 3 * width, height, rowStep, divisor, offset, format, ap);
  va_end(ap);
}

void dump_gray16_gray8(const int16_t* plane, int32_t width, int32_t height, int32_t rowStep, float divisor,
                       float offset, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  signedBytes(dumping(), plane, width, height, rowStep, divisor, offset, format, ap);
  va_end(ap);
}

void dump_f32_gray(const float* plane, int32_t width, int32_t height, int32_t rowStep, int32_t offset,
                   float scale, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // Only the call is conditional, because va_end must run once va_start has.
  if (dumping()) floatGray(plane, width, height, rowStep, offset, scale, format, ap);
  va_end(ap);
}

void dump_f32_gray(const DumpTarget& to, const float* plane, int32_t width, int32_t height, int32_t rowStep,
                   int32_t offset, float scale, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  if (to.dumps()) floatGray(plane, width, height, rowStep, offset, scale, format, ap);
  va_end(ap);
}

// No image-file encoder: the picture hooks write nothing.
void dump_jpg(const Mat&, const char*, ...) {}

void dump_jpg_f(const Mat&, float, const char*, ...) {}

int32_t dump_raw16_path(const void*, int32_t, const char* format, ...) {
  if (!dumping()) return 1;
  char path[kShortPath];
  va_list ap;
  va_start(ap, format);
  formatPath(path, sizeof path, format, ap);
  va_end(ap);
  return 1;
}

void dump_offscreen_jpg(const Mat& bgr16, const char* path) {
  if (!dumping() || bgr16.empty() || bgr16.type() != MQV_16UC3) return;
  Mat bgr8(bgr16.rows, bgr16.cols, MQV_8UC3);
  for (int y = 0; y < bgr16.rows; ++y) {
    const uint16_t* in = bgr16.ptr<uint16_t>(y);
    uint8_t* out = bgr8.ptr<uint8_t>(y);
    // The shift takes a 14-bit sample to 8 bits, 16383 to 255; larger samples would pass 255 and
    // are clamped before the cast.
    for (int x = 0; x < 3 * bgr16.cols; ++x)
      out[x] = static_cast<uint8_t>(std::min(in[x] >> kFourteenToEightBits, 255));
  }
  imwrite(path, bgr8);
}

int32_t imwrite(const char*, const Mat&) { return 0; }

}  // namespace vorta::mqv
