/*
 * Converts the valid rectangle of a picture to 8-bit RGB and saves it as a PNG that takes its
 * final name only once it is complete. write comes first and publish second, with withdraw to undo
 * a publish. The temporary name stays in temporary_ until publish has renamed the file, and the
 * destructor unlinks whatever name is still there. A cancel or an exception therefore needs no
 * file cleanup by the caller.
 */
#include "png_output.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorta::host {
namespace {

constexpr int kCompressionLevel = 1;  // zlib's fastest
constexpr float kChromaZero = 512.0f;
constexpr float kTenBitsToEight = 255.0f / 1023.0f;

// The added 0.5 makes the cast round to nearest: 512 scales to about 127.6 and becomes 128. The
// clamp has to precede the cast, because converting a float outside the byte's range is undefined.
uint8_t toByte(float tenBit) {
  return static_cast<uint8_t>(std::clamp(tenBit * kTenBitsToEight + 0.5f, 0.0f, 255.0f));
}

}  // namespace

PngFile::PngFile(std::filesystem::path file) : file_(std::move(file)) {}

PngFile::~PngFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

bool PngFile::write(const YuvPicture& picture, const std::atomic<bool>& cancel) {
  // Each far edge is clamped to no less than its near edge, so an inverted rectangle becomes empty
  // and is refused below.
  __tag_rect r = picture.valid;
  r.left = std::clamp(r.left, 0, picture.width);
  r.right = std::clamp(r.right, r.left, picture.width);
  r.top = std::clamp(r.top, 0, picture.height);
  r.bottom = std::clamp(r.bottom, r.top, picture.height);
  const int w = r.right - r.left;
  const int h = r.bottom - r.top;
  if (w <= 0 || h <= 0) throw PngError("the picture for " + file_.string() + " is empty");

  // A name of this process's own, made new: a file that is there already is never written through.
  temporary_ = file_;
  temporary_ += '.';
  temporary_ += std::to_string(::getpid());
  temporary_ += ".tmp";
  const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Cleared so that the destructor does not unlink a file that this object did not create.
    temporary_.clear();
    throw PngError("cannot create " + file_.string() + ": " + std::strerror(errno));
  }
  std::unique_ptr<FILE, int (*)(FILE*)> out(::fdopen(fd, "wb"), &std::fclose);
  if (!out) {
    ::close(fd);
    throw PngError("cannot create " + file_.string());
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw PngError("cannot start a PNG for " + file_.string());
  }
  // Allocated before setjmp: libpng reports errors by longjmp, which runs no destructors, so no
  // object that has one may be created between setjmp and the last libpng call.
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw PngError("cannot write " + file_.string());
  }
  png_init_io(png, out.get());
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, kCompressionLevel);
  png_write_info(png, info);
  for (int y = r.top; y < r.bottom; ++y) {
    if (cancel.load()) {
      png_destroy_write_struct(&png, &info);
      return false;
    }
    const uint16_t* luma = picture.y.data() + static_cast<size_t>(y) * picture.width;
    const uint16_t* chroma = picture.uv.data() + static_cast<size_t>(y / 2) * picture.width;
    for (int x = r.left; x < r.right; ++x) {
      const float Y = luma[x];
      // Two columns and two rows share one chroma pair: x = 5, y = 7 reads chroma row 3, with U at
      // index 4 and V at index 5.
      const float U = chroma[x & ~1] - kChromaZero;
      const float V = chroma[x | 1] - kChromaZero;
      uint8_t* rgb = &row[static_cast<size_t>(x - r.left) * 3];
      rgb[0] = toByte(Y + 1.402f * V);
      rgb[1] = toByte(Y - 0.344136f * U - 0.714136f * V);
      rgb[2] = toByte(Y + 1.772f * U);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // fclose flushes the last buffered bytes, so a full disk may show only here. release keeps the
  // pointer from closing the stream again.
  if (std::fclose(out.release()) != 0) throw PngError("cannot write " + file_.string());
  return true;
}

void PngFile::publish() {
  if (::rename(temporary_.c_str(), file_.c_str()) != 0)
    throw PngError("cannot write " + file_.string() + ": " + std::strerror(errno));
  temporary_.clear();
  published_ = true;
}

void PngFile::withdraw() {
  // Without a successful publish the file under the final name is not this object's, so it stays.
  if (published_) ::unlink(file_.c_str());
  published_ = false;
}

}  // namespace vorta::host
