// Vismet's entry points. Per face: an enlarged box by orientation, brought to 384 x 384 BGR and turned
// upright, the face net, the mask turned back, scaled to the box and merged by maximum.

#include "modules/vismet/vismet.h"

#include <algorithm>
#include <cstring>

#include "modules/kovi/image_resize.h"
#include "modules/kovi/whole_image_resize.h"
#include "modules/vismet/vismet_image.h"
#include "runtime/platform/memory_manager.h"

namespace vorta {
namespace {

using namespace vismet;

constexpr int32_t kNullArgument = 2;
constexpr int32_t kNoHandleMemory = 4;
// Scratch bytes for the two Kovi resizers in netInput: 20 for each of the 384 output columns, 7680
// in all, whatever the size of the crop.
constexpr int32_t kResizeWork = 20 * kNetSide;

constexpr ModuleVersion kVersion = {
    3, 3, 125235105, 10, "Morvane_Vismet_3.3.125235105.10", "12/05/2022", kModuleCopyright};

// The handle holds nothing but the memory manager, which every later allocation of a call goes
// through.
struct VismetContext {
  void* memoryManager;
};

// The turn that brings each bucket upright, and its inverse.
constexpr int32_t kUpright[4] = {0, 90, 180, 270};
// Indexed by the same bucket as kUpright. The two turns add up to 0 or 360 degrees, such as 90 and
// 270 for bucket 1, so the mask lines up with the unturned crop again.
constexpr int32_t kBack[4] = {0, 270, 180, 90};

// Each code listed here also has a row in kFormats. A code without one would leave imageFromKovi's
// planes unfilled, so this test has to come before the planes are used.
bool sourceFormat(uint32_t code) {
  return code == 0x201 || code == 0x501 || code == 0x502 || code == 0x601 || code == 0x801 || code == 0x802;
}

// Brings the crop to a 384 x 384 BGR network input.
int32_t netInput(void* mm, const KoviOFFSCREEN& src, const Image& crop, Image& input) {
  // BGR is sampled directly. NV12 and NV21 are scaled first, so the colour conversion only touches
  // 384 x 384 pixels; the remaining formats are converted at crop size and then sampled.
  if (src.u32PixelArrayFormat == 0x201) return resizeNearest(crop, input);
  if (src.u32PixelArrayFormat == 0x801 || src.u32PixelArrayFormat == 0x802) {
    void* work = MMemAlloc(mm, kResizeWork);
    Image nv;
    if (work == nullptr || allocImage(mm, nv, crop.format, kNetSide, kNetSide) != 0) {
      MMemFree(mm, work);
      return kVismetOutOfMemory;
    }
    nv.pitch[0] = kNetSide;
    // Only a planar format without a layout is refused, and it keeps its planes as they are.
    static_cast<void>(setPlanes(nv));
    const KoviOFFSCREEN from = imageToKovi(crop);
    KoviOFFSCREEN to = imageToKovi(nv);
    int32_t status = src.u32PixelArrayFormat == 0x801
                         ? KoviResizeNV12Bilinear(work, kResizeWork, &from, &to)
                         : KoviResize(work, kResizeWork, &from, &to, 0, 0, kNetSide);
    // The scratch block goes back before the status is looked at, and nv after the conversion, so
    // a failing resize releases both as well.
    MMemFree(mm, work);
    if (status == 0) status = convertImage(nv, input);
    freeImage(mm, nv);
    return status;
  }
  // This copy has the size of the crop, so its memory grows with the face box, unlike the fixed
  // buffers of the branch above.
  Image bgr;
  if (allocImage(mm, bgr, kBgr, crop.width, crop.height) != 0) return kVismetOutOfMemory;
  int32_t status = convertImage(crop, bgr);
  if (status == 0) status = resizeNearest(bgr, input);
  freeImage(mm, bgr);
  return status;
}

// Owns the buffers of one face and releases them on every return from extractFace. It relies on
// freeImage and freeMask nulling the pointer: input is released early, and the destructor must not
// free that block again.
struct FaceBuffers {
  void* mm;
  Image input, turned;
  Mask face, back, scaled;
  ~FaceBuffers() {
    freeImage(mm, input), freeImage(mm, turned);
    freeMask(mm, face), freeMask(mm, back), freeMask(mm, scaled);
  }
};

int32_t extractFace(void* mm, const KoviOFFSCREEN& src, const Image& source, const VismetFaceInfo& faces,
                    int64_t i, const Image& maskImage) {
  if (faces.landmarks == nullptr) return kNullArgument;
  const VismetLandmarkSet& marks = faces.landmarks[i];
  if (marks.points == nullptr) return kVismetNoLandmarks;
  if (marks.count != kVismetLandmarkCount) return kVismetBadLandmarkCount;
  const int32_t srcW = source.width, srcH = source.height;
  FaceCrop box;
  // From here the box lies inside the source, and its left and top are multiples of 4. The halved
  // chroma offsets in cropImage are therefore exact, and a packed pair is never split.
  RETURN_IF_ERROR(faceCrop(faces.rects[i], marks.points, faces.orient[i], srcW, srcH, &box));
  const int32_t bucket = box.bucket, L = box.left, T = box.top, R = box.right, B = box.bottom;

  Image crop = source;
  // Only a planar format without a layout is refused, and it keeps its planes as they are.
  static_cast<void>(setPlanes(crop));
  // The planes had to be derived before this point: setPlanes computes them from the full width
  // and height, which the next line replaces with those of the box.
  cropImage(crop, L, T);
  crop.width = R - L, crop.height = B - T;
  FaceBuffers f{mm, {}, {}, {}, {}, {}};
  if (allocImage(mm, f.input, kBgr, kNetSide, kNetSide) != 0) return kVismetOutOfMemory;
  RETURN_IF_ERROR(netInput(mm, src, crop, f.input));
  if (allocImage(mm, f.turned, kBgr, kNetSide, kNetSide) != 0) return kVismetOutOfMemory;
  RETURN_IF_ERROR(rotateImage(kUpright[bucket], f.input, f.turned));
  // The upright copy is all the net needs, so this block is returned before the net runs to keep
  // the peak memory down.
  freeImage(mm, f.input);
  RETURN_IF_ERROR(allocMask(mm, f.face, kNetSide, kNetSide));
  fillMask(f.face, 0);
  RETURN_IF_ERROR(segmentFace(mm, f.turned, &f.face));

  const float maskW = static_cast<float>(maskImage.width), maskH = static_cast<float>(maskImage.height);
  // The box goes to the mask as fractions of the source, since the two may differ in size. With a
  // source 1024 wide, a box from 256 to 768 and a mask 512 wide, the fractions 0.25 and 0.75 give
  // columns 128 to 384.
  const float l = static_cast<float>(L) / srcW, rr = static_cast<float>(R) / srcW;
  const float t = static_cast<float>(T) / srcH, b = static_cast<float>(B) / srcH;
  const auto x0 = static_cast<int32_t>(l * maskW), x1 = static_cast<int32_t>(rr * maskW);
  const auto y0 = static_cast<int32_t>(t * maskH), y1 = static_cast<int32_t>(b * maskH);
  // A box that is valid in the source can still vanish in a small mask: columns 0 to 40 of 4000
  // become 0 to 0 in a mask 64 wide.
  if (rr - l < 1e-6f || b - t < 1e-6f || x1 - x0 < 1 || y1 - y0 < 1) return kVismetBadGeometry;
  RETURN_IF_ERROR(allocMask(mm, f.back, kNetSide, kNetSide));
  Image backImage = maskAsImage(f.back);
  // backImage shares its pixels with f.back, so this turn fills the mask itself. Both are square,
  // so a quarter turn passes rotateImage's size check.
  RETURN_IF_ERROR(rotateImage(kBack[bucket], maskAsImage(f.face), backImage));
  RETURN_IF_ERROR(allocMask(mm, f.scaled, x1 - x0, y1 - y0));
  RETURN_IF_ERROR(resizeMask(mm, f.back, f.scaled));
  for (int32_t y = y0; y < y1; ++y) {
    uint8_t* row = maskImage.plane[0] + static_cast<int64_t>(y) * maskImage.pitch[0];
    const uint8_t* s = f.scaled.data + (y - y0) * f.scaled.pitch;
    // Taking the maximum keeps earlier faces where boxes overlap: 200 already in the mask survives
    // a 0 or a 90 from this face.
    for (int32_t x = x0; x < x1; ++x) row[x] = std::max(row[x], s[x - x0]);
  }
  return 0;
}

}  // namespace

namespace vismet {

// Enlargement of the face box per orientation bucket: fractions of the width and height added on the
// left, top, right and bottom.
struct Enlargement {
  float left, top, right, bottom;
};
// The rows are one set of margins turned with the face: 0.7 lies at the bottom, right, top and
// left for buckets 0 to 3, with 0.4 opposite it and 0.2 on the other two sides.
constexpr Enlargement kEnlargement[4] = {
    {0.2f, 0.4f, 0.2f, 0.7f}, {0.4f, 0.2f, 0.7f, 0.2f}, {0.2f, 0.7f, 0.2f, 0.4f}, {0.7f, 0.2f, 0.4f, 0.2f}};

// Widens the rectangle to hold all points, adds the bucket's margins and rounds outwards to
// multiples of 4. A box from 100 to 200 both ways at 0 degrees becomes left 80, top 60, right 220
// and bottom 272 (270 rounded up), if the image is that large.
Status faceCrop(VismetRect r, const VismetPoint* points, int64_t orient, int32_t srcW, int32_t srcH,
                FaceCrop* out) {
  for (int64_t k = 0; k < kVismetLandmarkCount; ++k) {
    const VismetPoint p = points[k];
    r.left = std::max(std::min(p.x, r.left), 0), r.top = std::max(std::min(p.y, r.top), 0);
    r.right = std::min(std::max(p.x, r.right), srcW), r.bottom = std::min(std::max(p.y, r.bottom), srcH);
  }
  const int64_t degrees = std::max<int64_t>(orient, 0);
  // Each bucket is centred on its angle: 45 to 134 degrees give 1, and 350 gives (395 % 360) / 90
  // = 0.
  const auto bucket = static_cast<int32_t>(((degrees + 45) % 360) / 90);
  const Enlargement& e = kEnlargement[bucket];
  const auto w = static_cast<float>(r.right - r.left), h = static_cast<float>(r.bottom - r.top);
  // Clearing the two low bits rounds down for negative values too, so -5 becomes -8 before the
  // clamp to 0.
  const auto cut = [](float v) { return static_cast<int32_t>(v) & ~3; };
  out->bucket = bucket;
  out->left = std::max(cut(static_cast<float>(r.left) - e.left * w), 0);
  out->top = std::max(cut(static_cast<float>(r.top) - e.top * h), 0);
  // Clamping to the source comes last, so right and bottom need not be multiples of 4 at the
  // image's edge.
  out->right = std::min((static_cast<int32_t>(static_cast<float>(r.right) + e.right * w) + 3) & ~3, srcW);
  out->bottom = std::min((static_cast<int32_t>(static_cast<float>(r.bottom) + e.bottom * h) + 3) & ~3, srcH);
  return out->right <= out->left || out->bottom <= out->top ? kVismetBadGeometry : 0;
}

}  // namespace vismet

int32_t VISMET_Create(void* hMemMgr, void** handle) {
  if (handle == nullptr) return kNullArgument;
  *handle = nullptr;
  // The context comes from the caller's manager, so that manager has to outlive the handle.
  auto* c = static_cast<VismetContext*>(MMemAlloc(hMemMgr, sizeof(VismetContext)));
  if (c == nullptr) return kNoHandleMemory;
  c->memoryManager = hMemMgr;
  *handle = c;
  return 0;
}

void VISMET_Release(void* handle) {
  // The manager is read out of the context before the call that frees it.
  if (handle != nullptr) MMemFree(static_cast<VismetContext*>(handle)->memoryManager, handle);
}

int32_t VISMET_VismetExtract(void* handle, const KoviOFFSCREEN* src, const VismetFaceInfo* faces,
                             KoviOFFSCREEN* mask) {
  if (handle == nullptr || src == nullptr || faces == nullptr || mask == nullptr) return kNullArgument;
  // Both checks come before the clearing below, so a refused call leaves the mask as it was.
  if (!sourceFormat(src->u32PixelArrayFormat) || mask->u32PixelArrayFormat != 0x701) return kVismetBadFormat;
  void* mm = static_cast<VismetContext*>(handle)->memoryManager;
  const Image source = imageFromKovi(*src);
  const Image maskImage = imageFromKovi(*mask);
  // Only the mask's own width of every row is cleared: the mask may be a view into a wider image.
  for (int32_t y = 0; y < maskImage.height; ++y)
    std::memset(maskImage.plane[0] + static_cast<int64_t>(y) * maskImage.pitch[0], 0, maskImage.width);
  // With a count of 0 the call returns 0 and the mask is simply cleared.
  for (int64_t i = 0; i < faces->count; ++i)
    RETURN_IF_ERROR(extractFace(mm, *src, source, *faces, i, maskImage));
  return 0;
}

const ModuleVersion* VISMET_GetVersion() { return &kVersion; }

}  // namespace vorta
