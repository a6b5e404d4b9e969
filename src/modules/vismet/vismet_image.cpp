/*
 * Translates between the caller's KoviOFFSCREEN records and the module's own images, and
 * allocates, crops, copies, scales and turns images and masks. An Image is a view: copying one
 * copies pointers, and only blocks from allocImage or allocMask belong in freeImage or freeMask.
 * allocImage fills in the first plane alone, and setPlanes derives the others from the pitch or
 * size. That has to happen while width and height still describe the whole block, so before
 * cropImage and any change of size. Masks pass through the image functions by way of maskAsImage,
 * which lends their pixels.
 */
#include "modules/vismet/vismet_image.h"

#include <cstring>
#include <iterator>

#include "modules/kovi/plane_rotate.h"
#include "modules/kovi/whole_image_resize.h"
#include "runtime/platform/memory_manager.h"

namespace vorta::vismet {
namespace {

struct FormatRow {
  uint32_t kovi;
  uint32_t format;
  bool multiPlane;
};
// Formats without a row, such as kRgb or kI444, work inside the module but leave imageToKovi with
// a zero code and null planes.
constexpr FormatRow kFormats[] = {
    {0x201, kBgr, false}, {0x501, kYuyv, false}, {0x502, kYvyuAlt, false}, {0x701, kGray, false},
    {0x801, kNv12, true}, {0x802, kNv21, true},  {0x601, kI420, true},     {0x803, kNv16, true},
};

// Both columns are checked because formatRow searches the table in either direction.
constexpr bool codesUnique() {
  for (size_t i = 0; i < std::size(kFormats); ++i)
    for (size_t j = i + 1; j < std::size(kFormats); ++j)
      if (kFormats[i].kovi == kFormats[j].kovi || kFormats[i].format == kFormats[j].format) return false;
  return true;
}
static_assert(codesUnique(), "a code names one row, so the first row that matches is the only one");

// The row whose code `field` is `code`, or null.
const FormatRow* formatRow(uint32_t FormatRow::*field, uint32_t code) {
  for (const FormatRow& row : kFormats)
    if (row.*field == code) return &row;
  return nullptr;
}

// The plane pointers and pitches that a row's format carries between the two records: four, or one.
void carryPlanes(const FormatRow& row, uint8_t* const* plane, const int32_t* pitch, uint8_t** toPlane,
                 int32_t* toPitch) {
  // For a one-plane format the remaining pointers are not carried over, so leftovers in the
  // caller's record never reach the image.
  for (int i = 0; i < (row.multiPlane ? 4 : 1); ++i) toPlane[i] = plane[i], toPitch[i] = pitch[i];
}

// Bit 28 of the module's format code marks planar layouts; setPlanes and allocImage handle gray on
// this side too.
bool planar(uint32_t format) { return (format >> 28) & 1; }
bool packed422(uint32_t format) {
  return format == kYuyv || format == kUyvy || format == kGroups8 || format == kYyuv || format == kYvyuAlt;
}
int32_t bytesPerPixel(uint32_t format) {
  if (format == kBgr || format == kRgb || format == kYcc) return 3;
  // Packed 4:2:2 averages two bytes a pixel, since two pixels share a 4-byte pair.
  if (format == kRgb565 || packed422(format)) return 2;
  return 1;
}

// Rows and row bytes of plane i of a w x h image; 0 rows for a plane the format lacks.
void planeSize(uint32_t format, int32_t i, int32_t w, int32_t h, int32_t* rowBytes, int32_t* rows) {
  *rows = 0, *rowBytes = 0;
  if (i == 0) {
    *rowBytes = w * bytesPerPixel(format), *rows = h;
  } else if (format == kNv12 || format == kNv21) {
    if (i == 1) *rowBytes = w, *rows = h / 2;
  } else if (format == kNv16) {
    if (i == 1) *rowBytes = w, *rows = h;
  } else if (format == kI420) {
    // Halves round down, so a 5 x 5 image has 2 x 2 chroma samples in each plane.
    if (i <= 2) *rowBytes = w / 2, *rows = h / 2;
  } else if (format == kI422) {
    if (i <= 2) *rowBytes = w / 2, *rows = h;
  } else if (format == kI444) {
    if (i <= 2) *rowBytes = w, *rows = h;
  }
}

}  // namespace

// The result borrows the caller's pixels. A chroma pointer the caller left null stays null here
// until setPlanes derives it.
Image imageFromKovi(const KoviOFFSCREEN& k) {
  Image image;
  image.width = k.i32Width, image.height = k.i32Height;
  if (const FormatRow* row = formatRow(&FormatRow::kovi, k.u32PixelArrayFormat)) {
    image.format = row->format;
    carryPlanes(*row, k.ppu8Plane, k.pi32Pitch, image.plane, image.pitch);
  }
  return image;
}

KoviOFFSCREEN imageToKovi(const Image& source) {
  // setPlanes works on this copy, so the source keeps its own pointers and pitches.
  Image image = source;
  // Only a planar format without a layout is refused, and it keeps its planes as they are.
  static_cast<void>(setPlanes(image));
  KoviOFFSCREEN k{};
  k.i32Width = image.width, k.i32Height = image.height;
  if (const FormatRow* row = formatRow(&FormatRow::format, image.format)) {
    k.u32PixelArrayFormat = row->kovi;
    carryPlanes(*row, image.plane, image.pitch, k.ppu8Plane, k.pi32Pitch);
  }
  return k;
}

Status setPlanes(Image& image) {
  // A second plane that is already set ends the call. Planes supplied by the caller are kept, and
  // repeated calls change nothing.
  if (!planar(image.format) || image.format == kGray || image.plane[1] != nullptr) return 0;
  const int32_t w = image.width, h = image.height;
  uint8_t* block = image.plane[0];
  switch (image.format) {
    case kNv12:
    case kNv21:
    case kNv16:
      image.plane[1] = block + static_cast<int64_t>(image.pitch[0]) * h;
      image.pitch[1] = image.pitch[0];
      return 0;
    case kI420:
    case kI422:
    case kI444: {
      // These three formats ignore the incoming pitch and replace it by the width rounded up to 4,
      // so the rows must be stored that way. For a 6 x 4 kI420 image the pitches are 8 and 4, U
      // starts at byte 32 and V at byte 40.
      const auto p0 = static_cast<int32_t>(align4(w));
      const auto p1 = image.format == kI444 ? p0 : static_cast<int32_t>(align4(w / 2));
      const int32_t chromaRows = image.format == kI420 ? h / 2 : h;
      image.plane[1] = block + static_cast<int64_t>(p0) * h;
      image.plane[2] = image.plane[1] + static_cast<int64_t>(p1) * chromaRows;
      image.pitch[0] = p0, image.pitch[1] = image.pitch[2] = p1;
      return 0;
    }
    default: return kVismetBadFormat;
  }
}

// The output is overwritten without freeing anything, so it must not own a block on entry. After a
// failure its first plane is null.
Status allocImage(void* mm, Image& out, uint32_t format, int32_t w, int32_t h) {
  out = {};
  out.width = w, out.height = h, out.format = format;
  int64_t bytes = 0;
  if (!planar(format)) {
    // The accepted formats are listed because bytesPerPixel answers 1 for a code it does not know,
    // which would pass as a size.
    if (format != kBgr && format != kRgb && format != kYcc && format != kRgb565 && !packed422(format))
      return kVismetBadFormat;
    out.pitch[0] = static_cast<int32_t>(align4(static_cast<int64_t>(bytesPerPixel(format)) * w));
    bytes = static_cast<int64_t>(out.pitch[0]) * h;
  } else {
    out.pitch[0] = static_cast<int32_t>(align4(w));
    bytes = static_cast<int64_t>(out.pitch[0]) * h;
    // These sums must agree with the offsets in setPlanes. For kNv12 at 384 x 384 they give 147456
    // + 73728 = 221184 bytes.
    if (format == kNv12 || format == kNv21)
      bytes += static_cast<int64_t>(out.pitch[0]) * (h / 2);
    else if (format == kNv16)
      bytes *= 2;
    else if (format == kI420)
      bytes += 2 * align4(w / 2) * (h / 2);
    else if (format == kI422)
      bytes += 2 * align4(w / 2) * h;
    else if (format == kI444)
      bytes *= 3;
    else if (format != kGray)
      return kVismetBadFormat;
  }
  // The allocator is given a 32-bit size, so a larger sum is refused here before the cast could
  // cut it.
  if (bytes > INT32_MAX) return kVismetOutOfMemory;
  out.plane[0] = static_cast<uint8_t*>(MMemAlloc(mm, static_cast<int32_t>(bytes)));
  return out.plane[0] == nullptr ? kVismetOutOfMemory : 0;
}

// Needs plane 0 as allocImage returned it; after cropImage the pointer no longer marks the start
// of the block.
void freeImage(void* mm, Image& image) {
  MMemFree(mm, image.plane[0]);
  image.plane[0] = nullptr;
}

// Moves the plane pointers only; the caller sets the new width and height. Planar formats need
// their chroma planes set beforehand.
void cropImage(Image& image, int32_t x, int32_t y) {
  const uint32_t f = image.format;
  if (!planar(f)) {
    image.plane[0] += static_cast<int64_t>(bytesPerPixel(f)) * x + static_cast<int64_t>(y) * image.pitch[0];
    return;
  }
  image.plane[0] += x + static_cast<int64_t>(y) * image.pitch[0];
  // Chroma pairs take two bytes for two pixels, so the column offset is x itself, and x must be
  // even to land on the first byte of a pair. With a pitch of 100, x = 8 and y = 4, luma moves by
  // 408 bytes and chroma by 208.
  if (f == kNv12 || f == kNv21) image.plane[1] += x + static_cast<int64_t>(y / 2) * image.pitch[1];
  if (f == kNv16) image.plane[1] += x + static_cast<int64_t>(y) * image.pitch[1];
  if (f == kI420 || f == kI422 || f == kI444) {
    const int32_t cx = f == kI444 ? x : x / 2, cy = f == kI420 ? y / 2 : y;
    for (int i = 1; i <= 2; ++i) image.plane[i] += cx + static_cast<int64_t>(cy) * image.pitch[i];
  }
}

// The extent comes from the source, so the destination must be at least as large. Rows are copied
// one by one because the pitches may differ.
Status copyImage(const Image& s, Image& d) {
  if (&s == &d) return 0;
  if (s.format != d.format) return kVismetBadFormat;
  Image src = s, dst = d;
  // Only a planar format without a layout is refused, and it keeps its planes as they are.
  static_cast<void>(setPlanes(src)), static_cast<void>(setPlanes(dst));
  for (int32_t i = 0; i < 4; ++i) {
    int32_t rowBytes, rows;
    planeSize(src.format, i, src.width, src.height, &rowBytes, &rows);
    for (int32_t r = 0; r < rows; ++r)
      if (dst.plane[i] != src.plane[i])
        std::memcpy(dst.plane[i] + static_cast<int64_t>(r) * dst.pitch[i],
                    src.plane[i] + static_cast<int64_t>(r) * src.pitch[i], rowBytes);
  }
  return 0;
}

// Handles plane 0 alone, in whole pixels, and needs a destination with non-zero sides.
Status resizeNearest(const Image& src, Image& dst) {
  if (src.width == dst.width && src.height == dst.height) {
    // The sizes are equal, so copying cannot refuse.
    static_cast<void>(copyImage(src, dst));
    return 0;
  }
  const int32_t n = bytesPerPixel(src.format) == 2 ? 2 : bytesPerPixel(src.format);
  // The step is in 16.16 fixed point and rounds down, so the last sample stays inside the source.
  // From 1000 to 384 columns it is 170666, and column 383 reads source column 997.
  const int64_t sx = (static_cast<int64_t>(src.width) << 16) / dst.width;
  const int64_t sy = (static_cast<int64_t>(src.height) << 16) / dst.height;
  for (int32_t y = 0; y < dst.height; ++y) {
    const uint8_t* s = src.plane[0] + ((y * sy) >> 16) * src.pitch[0];
    uint8_t* d = dst.plane[0] + static_cast<int64_t>(y) * dst.pitch[0];
    for (int32_t x = 0; x < dst.width; ++x) std::memcpy(d + n * x, s + n * ((x * sx) >> 16), n);
  }
  return 0;
}

Status rotateImage(int32_t angle, const Image& src, Image& dst) {
  if (src.format != dst.format) return kVismetBadGeometry;
  const bool quarter = angle == 90 || angle == 270;
  // A quarter turn swaps the sides: a 300 x 200 source needs a 200 x 300 destination.
  if (dst.width != (quarter ? src.height : src.width) || dst.height != (quarter ? src.width : src.height))
    return kVismetBadGeometry;
  // In these two formats a pixel is one whole element of a single plane, 3 bytes or 1, which is
  // what the plane rotation moves.
  if (src.format != kBgr && src.format != kGray) return kVismetBadFormat;
  if (angle == 0) return copyImage(src, dst);
  RotatePlaneElements(angle, bytesPerPixel(src.format), src.plane[0], src.pitch[0], src.width, src.height,
                      dst.plane[0], dst.pitch[0], dst.width, dst.height);
  return 0;
}

// The new pixels are not cleared, so extractFace fills the face mask with 0 before the net runs.
// On failure the size fields are left as they were.
Status allocMask(void* mm, Mask& out, int64_t w, int64_t h) {
  const int64_t bytes = align4(w) * h;
  out.data = bytes > INT32_MAX ? nullptr : static_cast<uint8_t*>(MMemAlloc(mm, static_cast<int32_t>(bytes)));
  if (out.data == nullptr) return kVismetOutOfMemory;
  out.width = w, out.height = h, out.pitch = align4(w);
  return 0;
}

void freeMask(void* mm, Mask& mask) {
  MMemFree(mm, mask.data);
  mask.data = nullptr;
}

Status copyMask(const Mask& src, Mask& dst) {
  if (src.width != dst.width || src.height != dst.height) return kVismetSizeMismatch;
  if (&src == &dst || src.data == dst.data) return 0;
  for (int64_t y = 0; y < src.height; ++y)
    std::memcpy(dst.data + y * dst.pitch, src.data + y * src.pitch, static_cast<size_t>(src.width));
  return 0;
}

void fillMask(Mask& mask, uint8_t value) {
  // Only the width of each row is written; the padding up to the pitch keeps its bytes.
  for (int64_t y = 0; y < mask.height; ++y) std::memset(mask.data + y * mask.pitch, value, mask.width);
}

// The image shares the mask's pixels: writing to it changes the mask, and the block is still
// released through freeMask alone.
Image maskAsImage(const Mask& mask) {
  Image image;
  image.width = static_cast<int32_t>(mask.width), image.height = static_cast<int32_t>(mask.height);
  image.format = kGray, image.pitch[0] = static_cast<int32_t>(mask.pitch), image.plane[0] = mask.data;
  return image;
}

Status resizeMask(void* mm, const Mask& src, Mask& dst) {
  // The resizer's scratch space depends on the output width only: 12 bytes a column, so 3072 for a
  // mask 256 wide.
  const int64_t workBytes = 12 * dst.width;
  void* work = workBytes > INT32_MAX ? nullptr : MMemAlloc(mm, static_cast<int32_t>(workBytes));
  if (work == nullptr) return kVismetOutOfMemory;
  const int32_t status = ResizeGray8Bilinear(
      work, static_cast<int32_t>(workBytes), src.data, static_cast<int32_t>(src.width),
      static_cast<int32_t>(src.height), static_cast<int32_t>(src.pitch), dst.data,
      static_cast<int32_t>(dst.width), static_cast<int32_t>(dst.height), static_cast<int32_t>(dst.pitch));
  MMemFree(mm, work);
  return status;
}

}  // namespace vorta::vismet
