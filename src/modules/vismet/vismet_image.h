#pragma once

// Vismet's image and mask records: its own format codes, views on host images, crops, the
// nearest-sample resize, quarter turns and 8-bit masks, all on memory from the caller's manager.

#include <vorta/kovi.h>

#include <cstdint>

#include "modules/vismet/vismet.h"
#include "runtime/base/status.h"

namespace vorta::vismet {

// Format codes: channels in bits 0-3, bytes per sample in 4-7, the sample order in 24-27, planar in
// bit 28, chroma subsampling in 29-31.
enum Format : uint32_t {
  kBgr = 0x500013,
  kRgb = 0x400013,
  kYcc = 0x13,          // Y, Cb, Cr per pixel
  kRgb565 = 0x1400013,  // little-endian words, R in the top five bits
  kGray = 0x10000011,
  kYuyv = 0x20000013,     // Y0 U Y1 V (0x501)
  kUyvy = 0x21000013,     // U Y0 V Y1
  kGroups8 = 0x22000013,  // Y0..Y7, four U, four V
  kYyuv = 0x23000013,     // Y0 Y1 U V
  kYvyuAlt = 0x24000013,  // Y1 V Y0 U (0x502)
  kI444 = 0x10000013,     // Y, U, V planes of full size
  kI422 = 0x30000013,     // Y, U, V planes, chroma halved horizontally
  kI420 = 0x50000013,     // Y, U, V planes (0x601)
  kNv12 = 0x51000013,
  kNv21 = 0x52800013,
  kNv16 = 0x35000013,  // Y, then U V pairs on every row (0x803)
};

inline constexpr int32_t kNetSide = 384;

struct Image {
  int32_t width = 0, height = 0;
  uint32_t format = 0;
  int32_t pitch[4] = {};
  uint8_t* plane[4] = {};
};

struct Mask {
  uint8_t* data = nullptr;
  int64_t pitch = 0, width = 0, height = 0;
};

inline constexpr int64_t align4(int64_t x) { return (x + 3) & ~int64_t{3}; }

Image imageFromKovi(const KoviOFFSCREEN& k);
KoviOFFSCREEN imageToKovi(const Image& image);
/// Derives the chroma planes of a planar block allocated by allocImage. 0 or kVismetBadFormat.
Status setPlanes(Image& image);
Status allocImage(void* mm, Image& out, uint32_t format, int32_t w, int32_t h);
void freeImage(void* mm, Image& image);
/// Makes `image` a view whose pixel (0, 0) is its pixel (x, y); the caller sets the size.
void cropImage(Image& image, int32_t x, int32_t y);
Status copyImage(const Image& src, Image& dst);
/// Nearest-sample resize of an interleaved image; the grid starts at source pixel (0, 0).
Status resizeNearest(const Image& src, Image& dst);
/// Quarter or half turn of a BGR or gray image: 90 clockwise, 180, 270 counter-clockwise.
Status rotateImage(int32_t angle, const Image& src, Image& dst);
/// Converts `src` into `dst` of the same size; -101 for a pair of formats without a kernel.
Status convertImage(const Image& src, Image& dst);

Status allocMask(void* mm, Mask& out, int64_t w, int64_t h);
void freeMask(void* mm, Mask& mask);
/// Copies src's rows into dst: 0, or kVismetSizeMismatch when the sizes differ. A record that shares
/// its data with the other is left as it is.
Status copyMask(const Mask& src, Mask& dst);
void fillMask(Mask& mask, uint8_t value);
Image maskAsImage(const Mask& mask);
Status resizeMask(void* mm, const Mask& src, Mask& dst);

/// The cut of a face out of the source, on a grid of 4, and its orientation bucket (0 to 3 for 0, 90,
/// 180 and 270 degrees).
struct FaceCrop {
  int32_t bucket;
  int32_t left, top, right, bottom;
};
/// Widens the face's rectangle to its kVismetLandmarkCount points, enlarges it by its bucket and clamps
/// it to the source: 0, or kVismetBadGeometry for an empty cut.
Status faceCrop(VismetRect rect, const VismetPoint* points, int64_t orient, int32_t srcW, int32_t srcH,
                FaceCrop* out);
/// A label per mask pixel, `pitch` (align4(width)) labels a row; 0 is background, regions are 1 to n.
struct VismetLabelMap {
  int32_t width = 0, height = 0, pitch = 0;
  int32_t* labels = nullptr;
};
/// Takes the labels from `mm`: 0, kVismetBadGeometry for a null record, kVismetOutOfMemory.
Status VismetLabelMapAlloc(void* mm, VismetLabelMap* map, int32_t w, int32_t h);
/// Frees the labels when set and clears the record; null does nothing.
void VismetLabelMapFree(void* mm, VismetLabelMap* map);
/// Labels the 8-connected regions of `mask` into `labels` (of the mask's size) with the first row and
/// column as background, clears the map's outer ring, and counts each region's area inside the ring
/// into `*areas` (from `mm`, freed by the caller). A labelling that needs more provisional labels than
/// its table holds (w x h / 32, or 1024 up to 32,799 pixels) gives up: 0, `*areas` null and `*n` as it
/// was. 0, kVismetBadGeometry for a null pointer or a map of another size, kVismetOutOfMemory.
Status VismetLabelComponents(void* mm, const Mask* mask, VismetLabelMap* labels, int32_t** areas, int32_t* n);
/// Keeps the large regions of a face mask: with two regions or more (8-connected, labelled with the
/// first row and column as background), those whose area is not above half the largest one's go, and
/// so does the outer one-pixel ring. A mask whose labelling needs more provisional labels than its
/// table holds (w x h / 32, or 1024 up to 32,799 pixels) stays as it is. 0 or kVismetOutOfMemory.
Status cleanFaceMask(void* mm, Mask& mask);
/// Runs the face net on a 384 x 384 BGR image and keeps its large regions in `mask` (0 or 255).
Status segmentFace(void* mm, const Image& input, Mask* mask);

}  // namespace vorta::vismet
