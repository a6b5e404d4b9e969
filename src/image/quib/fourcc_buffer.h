#pragma once

// An image in one of 18 pixel formats as up to four planes, over caller memory or over one counted
// block. A fixed table of descriptors gives every size, step and offset.

#include <cstdint>

#include <vorta/kovi.h>
#include "image/quib/mat.h"

namespace vorta::qb {

inline constexpr int PIX_FMT_NONE = -1;
inline constexpr int kPixFmtCount = 18;
inline constexpr uint64_t kPixFmtPlanar = 0x10, kPixFmtRgb = 0x20, kPixFmtAlpha = 0x80;

struct ComponentDescriptor {
  uint8_t plane, step, offset, shift, depth;
};

struct PlaneDescriptor {
  uint8_t channels, bits;
};

struct PixFmtDescriptor {
  uint32_t id;
  const char* name;
  uint8_t nb_components;
  uint8_t log2_chroma_w, log2_chroma_h;
  ComponentDescriptor comp[4];
  uint32_t depth;
  uint8_t nb_planes;
  PlaneDescriptor plane[4];
  uint64_t flags;
  const char* aliases;
};

const PixFmtDescriptor* getPixFmtDescriptor(int format);
const char* getPixFmtName(int format);

class FourccBuffer {
 public:
  FourccBuffer() = default;
  /// Over caller memory; nothing is copied.
  FourccBuffer(int width, int height, int format, uint8_t* const* planes, const int32_t* steps);
  /// Over a matrix's block; the format replaces the one derived from the matrix when it fits.
  FourccBuffer(const Mat& m, int format);
  /// A sub-rectangle view.
  FourccBuffer(const FourccBuffer& m, int offx, int offy, int subw, int subh);
  FourccBuffer(const FourccBuffer& b);
  FourccBuffer& operator=(const FourccBuffer& b);
  ~FourccBuffer() { release(); }

  void create(int width, int height, int format);
  void copyTo(FourccBuffer& dst) const;
  Mat plane(int i) const;
  void release();
  void deallocate();

  int32_t* refcount = nullptr;
  int32_t format = PIX_FMT_NONE;
  int32_t width = 0;
  int32_t height = 0;
  int32_t steps[4] = {0, 0, 0, 0};
  uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
  uint8_t* datastart = nullptr;
  uint8_t* dataend = nullptr;

 private:
  void clear();
  void addref() const;
};

/// The host's image record as a fixed buffer over the same memory.
FourccBuffer cvtFourccFrom(const KoviOFFSCREEN& image);

int pixelFormatFromName(const char* text);
int pixelFormatFromPath(const char* path);
bool sizeFromPath(Size& size, const char* path);

}  // namespace vorta::qb
