// Pre-processing: the optional region is cut out of the camera image, resampled to the model's input
// size, turned by the orientation and delivered as packed B, G, R bytes (one byte a pixel for gray).

#include <algorithm>
#include <cstring>
#include <new>

#include "image/quib/fourcc_buffer.h"
#include "image/quib/log.h"
#include "image/quib/resize.h"
#include "modules/kovi/area_downscale.h"
#include "modules/kovi/bgr_bilinear.h"
#include "modules/kovi/colour_convert.h"
#include "modules/kovi/plane_rotate.h"
#include "modules/kovi/whole_image_resize.h"
#include "modules/lunq/lunq_context.h"
#include "runtime/platform/memory_manager.h"

namespace vorta {
namespace {

using namespace lunq;

// Turns a camera image into the model's input bytes. LUNQ_PreProcess checks its arguments and
// settles the mode, then LunqPreProcessImage picks a path by pixel format. YUV images go through
// prepYuv, which cuts, resamples, turns and converts; gray and three-byte images are resampled
// straight into the caller's buffer and then turned, and if need be channel-swapped, through
// scratch copies. Both paths share regionCut. The enum's numbers matter, because callers pass the
// mode as a byte.
enum class Mode : uint8_t { kBilinear = 0, kArea = 1, kPixelArea = 2, kConvertFirst = 3 };

constexpr uint32_t kBgr = 0x201, kRgb = 0x204, kGray = 0x701, kNv12 = 0x801, kNv21 = 0x802;

constexpr IdRange kPixelAreaModels[] = {
    {55, 55},     {60, 60},     {74, 74},     {121, 121},   {126, 126},   {134, 134},   {157, 157},
    {159, 159},   {163, 163},   {165, 165},   {177, 177},   {853, 853},   {1038, 1038}, {1041, 1042},
    {1045, 1045}, {1048, 1048}, {1060, 1060}, {5007, 5008}, {5015, 5018}, {5025, 5034}, {5037, 5049},
    {5053, 5056}, {5058, 5058}, {5062, 5064}, {5068, 5069}, {5071, 5072}, {5075, 5075}, {5087, 5087},
    {7996, 7997}, {8014, 8014}, {8224, 8224}, {8303, 8303},
};

// A match here overrides the caller's mode, so adding a kind or an id changes the resampling that
// model gets for three-byte and YUV images.
bool forcesPixelArea(const Context& c) {
  if (c.kind == kKindMatting || c.kind == kKindMattingPrior || c.kind == kKindClassDetail ||
      c.kind == kKindFullSmall)
    return true;
  for (const IdRange& r : kPixelAreaModels)
    if (r.contains(c.modelId)) return true;
  return false;
}

// The cut of one axis: [start, end] inclusive, of even length.
struct Cut {
  int32_t xs, xe, ys, ye;
  int32_t width() const { return xe - xs + 1; }
  int32_t height() const { return ye - ys + 1; }
};

// Gives an even start and an odd end inside [0, n - 1], for n of at least 2; a and b may come in
// either order. For n = 10, a = 3, b = 8 the cut is 2..7, six pixels. With a = b = 4 the end would
// fall to 3, before the start, so it becomes 5. With n = 5 and a = b = 4 the pair 4..5 leaves the
// image and moves to 2..3.
void axisCut(int32_t a, int32_t b, int32_t n, int32_t* s, int32_t* e) {
  const int32_t lo = std::clamp(std::min(a, b), 0, n - 1), hi = std::clamp(std::max(a, b), 0, n - 1);
  *s = lo & ~1;
  const int32_t even = hi + (hi & 1);
  *e = even - 1 < *s ? even + 1 : even - 1;
  // A cut of the last column of an odd width would end past the image: it moves one pair left.
  if (*e > n - 1) *s -= 2, *e -= 2;
}

int32_t regionCut(const KoviOFFSCREEN& src, const __tag_rect* region, Cut* cut) {
  // Even rounding and the minimum size apply only to a given region. Without one the cut is the
  // whole image, whose width or height may be odd.
  if (region == nullptr) {
    *cut = {0, src.i32Width - 1, 0, src.i32Height - 1};
    return kOk;
  }
  // axisCut needs a full pair on each axis: with n = 1 its move to the left would give a start of
  // -2.
  if (src.i32Width < 2 || src.i32Height < 2) return kBadArgument;
  axisCut(region->left, region->right, src.i32Width, &cut->xs, &cut->xe);
  axisCut(region->top, region->bottom, src.i32Height, &cut->ys, &cut->ye);
  return kOk;
}

// Owns one block for the length of a scope, so early returns free it too. The constructor reports
// no failure: test p before use.
struct Scratch {
  void* mm;
  uint8_t* p = nullptr;
  Scratch(void* m, uint64_t bytes) : mm(m), p(allocBytes(m, bytes)) {}
  ~Scratch() { MMemFree(mm, p); }
};

// Shortcut for an image that already has the output's size. It ignores the formats, so an RGB
// source is copied as it is and gets its channel swap later, in LunqPreProcessImage.
bool wholeCopy(const KoviOFFSCREEN& src, const __tag_rect* region, const KoviOFFSCREEN& out, int32_t bpp) {
  if (region != nullptr || src.i32Width != out.i32Width || src.i32Height != out.i32Height) return false;
  for (int32_t y = 0; y < src.i32Height; ++y)
    std::memcpy(out.ppu8Plane[0] + static_cast<int64_t>(y) * out.pi32Pitch[0],
                src.ppu8Plane[0] + static_cast<int64_t>(y) * src.pi32Pitch[0],
                static_cast<size_t>(bpp) * src.i32Width);
  return true;
}

const uint8_t* at(const KoviOFFSCREEN& s, int32_t x, int32_t y, int32_t bpp) {
  return s.ppu8Plane[0] + static_cast<int64_t>(y) * s.pi32Pitch[0] + static_cast<int64_t>(bpp) * x;
}

int32_t prepThreeByte(void* mm, Mode mode, const KoviOFFSCREEN& src, KoviOFFSCREEN& out,
                      const __tag_rect* region) {
  if (out.u32PixelArrayFormat != kBgr) return kBadArgument;
  Cut cut;
  RETURN_IF_ERROR(regionCut(src, region, &cut));
  if (wholeCopy(src, region, out, 3)) return kOk;
  const int32_t ow = out.i32Width, oh = out.i32Height, cw = cut.width(), ch = cut.height();
  if (mode == Mode::kArea) {
    // The view borrows the source's pixels from the cut's corner on and keeps the source's pitch,
    // so no pixels are copied for the cut.
    KoviOFFSCREEN view{kBgr, cw, ch, {const_cast<uint8_t*>(at(src, cut.xs, cut.ys, 3))}, {src.pi32Pitch[0]}};
    return KoviResizeAreaBGR(&view, &out);
  }
  if (mode == Mode::kPixelArea) {
    ResizePixelArea8(at(src, cut.xs, cut.ys, 3), src.pi32Pitch[0], cw, ch, out.ppu8Plane[0], out.pi32Pitch[0],
                     ow, oh, 3, 2);
    return kOk;
  }
  if (cw == ow && ch == oh) {
    for (int32_t y = 0; y < oh; ++y)
      std::memcpy(out.ppu8Plane[0] + static_cast<int64_t>(y) * out.pi32Pitch[0],
                  at(src, cut.xs, cut.ys + y, 3), 3ull * ow);
    return kOk;
  }
  Scratch work(mm, 32ull * ow);
  if (work.p == nullptr) return kNoMemory;
  return ResizeBGRBilinear(work.p, 32 * ow, at(src, cut.xs, cut.ys, 3), cw, ch, src.pi32Pitch[0],
                           out.ppu8Plane[0], ow, oh, 3 * ow);
}

// Gray is resampled bilinearly whatever the mode, which is not even passed in.
int32_t prepGray(void* mm, const KoviOFFSCREEN& src, KoviOFFSCREEN& out, const __tag_rect* region) {
  Cut cut;
  RETURN_IF_ERROR(regionCut(src, region, &cut));
  if (wholeCopy(src, region, out, 1)) return kOk;
  const int32_t ow = out.i32Width;
  Scratch work(mm, 16ull * ow);
  if (work.p == nullptr) return kNoMemory;
  return ResizeGray8Bilinear(work.p, 16 * ow, at(src, cut.xs, cut.ys, 1), cut.width(), cut.height(),
                             src.pi32Pitch[0], out.ppu8Plane[0], ow, out.i32Height, out.pi32Pitch[0]);
}

int32_t LunqRotatePacked(int32_t orientation, const uint8_t* src, uint8_t* dst, int32_t n, int32_t w,
                         int32_t h) {
  if (orientation == 0 || orientation == 360) {
    std::memcpy(dst, src, static_cast<size_t>(n) * w * h);
    return kOk;
  }
  if (orientation != 90 && orientation != 180 && orientation != 270) return kBadArgument;
  const bool quarter = orientation != 180;
  // Both buffers are packed. A quarter turn swaps the sides: n = 3, w = 4, h = 6 reads six rows of
  // 12 bytes and writes four rows of 18.
  RotatePlaneElements(orientation, n, src, n * w, w, h, dst, n * (quarter ? h : w), quarter ? h : w,
                      quarter ? w : h);
  return kOk;
}

// The YUV routines: a view of the cut, resampled (or converted first), turned, converted to BGR.
int32_t prepYuv(void* mm, Mode mode, int32_t orientation, const KoviOFFSCREEN& src, KoviOFFSCREEN& out,
                const __tag_rect* region) {
  if (out.u32PixelArrayFormat != kBgr) return kBadArgument;
  Cut cut;
  RETURN_IF_ERROR(regionCut(src, region, &cut));
  const bool nv12 = src.u32PixelArrayFormat == kNv12;
  const int32_t ow = out.i32Width, oh = out.i32Height, cw = cut.width(), ch = cut.height();
  const bool quarter = orientation == 90 || orientation == 270;
  // The size before the turn. For an output of 192 x 256 and a turn of 90 degrees the cut is
  // resampled to 256 x 192, which the turn brings to 192 x 256.
  const int32_t tw = quarter ? oh : ow, th = quarter ? ow : oh;
  KoviOFFSCREEN view{src.u32PixelArrayFormat, cw, ch, {}, {src.pi32Pitch[0], src.pi32Pitch[1]}};
  view.ppu8Plane[0] = src.ppu8Plane[0] + static_cast<int64_t>(cut.ys) * src.pi32Pitch[0] + cut.xs;
  // Chroma has half the rows and one two-byte pair for two columns, so the byte offset along a row
  // is xs itself. With xs = 6 and ys = 10 the view starts in chroma row 5 at byte 6, the fourth
  // pair. An odd xs would start inside a pair and exchange the two chroma channels.
  view.ppu8Plane[1] = src.ppu8Plane[1] + static_cast<int64_t>(cut.ys / 2) * src.pi32Pitch[1] + cut.xs;

  if (mode == Mode::kBilinear || mode == Mode::kArea) {
    const uint64_t nvBytes = static_cast<uint64_t>(tw) * th * 3 / 2;
    Scratch nv(mm, nvBytes);
    if (nv.p == nullptr) return kNoMemory;
    KoviOFFSCREEN small{
        src.u32PixelArrayFormat, tw, th, {nv.p, nv.p + static_cast<int64_t>(tw) * th}, {tw, tw}};
    if (mode == Mode::kBilinear) {
      Scratch work(mm, 18ull * tw);
      if (work.p == nullptr) return kNoMemory;
      RETURN_IF_ERROR(KoviResizeNV12Bilinear(work.p, 18 * tw, &view, &small));
    } else {
      try {
        const qb::FourccBuffer from = qb::cvtFourccFrom(view), to = qb::cvtFourccFrom(small);
        for (int i = 0; i < 2; ++i) {
          qb::Mat dstPlane = to.plane(i);
          qb::resize(from.plane(i), dstPlane, dstPlane.size(), qb::QB_INTER_AREA, 0, 0);
        }
      } catch (const qb::ErrorCode&) {
        // The library's errors stop here: the interface reports statuses only.
        return kBadArgument;
      } catch (const std::bad_alloc&) {
        return kNoMemory;
      }
    }
    KoviOFFSCREEN turned = small;
    // Declared outside the if so that the block outlives it: the conversion at the end still reads
    // these pixels through turned. With no turn, turned keeps pointing into nv.
    Scratch second(mm, quarter || orientation == 180 ? nvBytes : 0);
    if (quarter || orientation == 180) {
      if (second.p == nullptr) return kNoMemory;
      turned = {
          src.u32PixelArrayFormat, ow, oh, {second.p, second.p + static_cast<int64_t>(ow) * oh}, {ow, ow}};
      RotatePlane8(orientation, small.ppu8Plane[0], tw, tw, th, turned.ppu8Plane[0], ow, ow, oh);
      // Chroma turns in whole pairs, so the byte order inside a pair, which tells NV12 from NV21,
      // survives.
      RotatePlanePairs8(orientation, small.ppu8Plane[1], tw, tw, th / 2, turned.ppu8Plane[1], ow, ow, oh / 2);
    } else {
      turned.i32Width = ow, turned.i32Height = oh;
    }
    return nv12 ? KoviNV12ToBGR(&turned, &out) : KoviNV21ToBGR(&turned, &out);
  }
  Scratch bgr(mm, 3ull * cw * ch);
  Scratch resized(mm, 3ull * tw * th);
  if (bgr.p == nullptr || resized.p == nullptr) return kNoMemory;
  KoviOFFSCREEN cutBgr{kBgr, cw, ch, {bgr.p}, {3 * cw}};
  RETURN_IF_ERROR(nv12 ? KoviNV12ToBGR(&view, &cutBgr) : KoviNV21ToBGR(&view, &cutBgr));
  KoviOFFSCREEN small{kBgr, tw, th, {resized.p}, {3 * tw}};
  if (mode == Mode::kPixelArea) {
    ResizePixelArea8(bgr.p, 3 * cw, cw, ch, resized.p, 3 * tw, tw, th, 3, 2);
  } else if (!nv12) {
    // In convert-first mode the two layouts are filtered differently: NV21 by area, NV12
    // bilinearly, or by plain copy when the size already fits.
    RETURN_IF_ERROR(KoviResizeAreaBGR(&cutBgr, &small));
  } else if (cw == tw && ch == th) {
    std::memcpy(resized.p, bgr.p, 3ull * tw * th);
  } else {
    Scratch work(mm, 32ull * tw);
    if (work.p == nullptr) return kNoMemory;
    RETURN_IF_ERROR(ResizeBGRBilinear(work.p, 32 * tw, bgr.p, cw, ch, 3 * cw, resized.p, tw, th, 3 * tw));
  }
  return LunqRotatePacked(orientation, resized.p, out.ppu8Plane[0], 3, tw, th);
}

int32_t LunqPreProcessImage(Context& c, const KoviOFFSCREEN& src, const __tag_rect* region,
                            int32_t orientation, uint8_t* dst, Mode mode) {
  const uint32_t code = src.u32PixelArrayFormat;
  const int32_t w = c.inWidth, h = c.inHeight;
  const bool threeByte = code == kBgr || code == kRgb, yuv = code == kNv12 || code == kNv21;
  if (!threeByte && !yuv && code != kGray) return kBadArgument;
  KoviOFFSCREEN out{};
  // The size to resample to before the turn. Gray and three-byte images are turned afterwards in
  // this function; prepYuv swaps the sides itself, so for YUV these stay w and h.
  int32_t wt = w, ht = h;
  if (!yuv) {
    if (orientation != 0 && orientation != 90 && orientation != 180 && orientation != 270)
      return kBadArgument;
    if (orientation == 90 || orientation == 270) wt = h, ht = w;
  }
  const int32_t bpp = code == kGray ? 1 : 3;
  out = {code == kGray ? kGray : kBgr, wt, ht, {dst}, {bpp * wt}};
  if (threeByte && mode == Mode::kConvertFirst) mode = Mode::kBilinear;
  // The area filter is kept for shrinking: if the region or the image is smaller than the target
  // on either axis, bilinear takes over. With a 256 x 256 target, a region 300 wide and 200 high
  // switches. A forced kPixelArea is left alone.
  if (mode == Mode::kArea) {
    if (region != nullptr && (region->bottom - region->top < ht || region->right - region->left < wt))
      mode = Mode::kBilinear;
    if (src.i32Height < ht || src.i32Width < wt) mode = Mode::kBilinear;
  }
  if (yuv) return prepYuv(c.memoryManager, mode, orientation, src, out, region);
  RETURN_IF_ERROR(code == kGray ? prepGray(c.memoryManager, src, out, region)
                                : prepThreeByte(c.memoryManager, mode, src, out, region));
  const uint64_t bytes = static_cast<uint64_t>(bpp) * w * h;
  // dst holds wt x ht pixels at this point. As wt * ht equals w * h, one byte count serves the
  // scratch block and the copy back.
  if (orientation != 0) {
    Scratch turned(c.memoryManager, bytes);
    if (turned.p == nullptr) return kNoMemory;
    if (bpp == 3) {
      RETURN_IF_ERROR(LunqRotatePacked(orientation, dst, turned.p, 3, wt, ht));
    } else {
      RotatePlane8(orientation, dst, wt, wt, ht, turned.p, w, w, h);
    }
    std::memcpy(dst, turned.p, bytes);
  }
  // Until here an RGB source was handled under the kBgr label; swapping last touches just the
  // model-sized result, not the whole source.
  if (code == kRgb) {
    Scratch swapped(c.memoryManager, bytes);
    if (swapped.p == nullptr) return kNoMemory;
    // Both buffers are set; an empty image has nothing to swap.
    static_cast<void>(SwapRedBlue24(dst, swapped.p, w, h));
    std::memcpy(dst, swapped.p, bytes);
  }
  return kOk;
}

}  // namespace

int32_t LUNQ_PreProcess(LUNQ_HANDLE handle, const KoviOFFSCREEN* src, const __tag_rect* region,
                        int32_t orientation, uint8_t* dst, uint8_t mode) {
  if (handle == nullptr || src == nullptr || dst == nullptr) return kBadArgument;
  auto& c = *static_cast<Context*>(handle);
  if (c.inWidth <= 0 || c.inHeight <= 0) return kBadArgument;
  Mode chosen;
  // For these models the caller's byte is not checked at all, so even 9 is accepted. For other
  // models 2, the value of kPixelArea, is refused like an unknown mode.
  if (forcesPixelArea(c)) {
    chosen = Mode::kPixelArea;
  } else if (mode == static_cast<uint8_t>(Mode::kBilinear) || mode == static_cast<uint8_t>(Mode::kArea) ||
             mode == static_cast<uint8_t>(Mode::kConvertFirst)) {
    chosen = static_cast<Mode>(mode);
  } else {
    return kBadArgument;
  }
  return LunqPreProcessImage(c, *src, region, orientation, dst, chosen);
}

}  // namespace vorta
