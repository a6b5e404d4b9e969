// Orbel's entry points: the handle's images and net are made at init; a segmentation scales the image
// to 384 x 384, turns it upright, runs the net, cleans the mask, turns it back and resizes it.

#include "modules/orbel/orbel.h"

#include <chrono>
#include <cstring>
#include <new>

#include "modules/kovi/plane_rotate.h"
#include "modules/orbel/orbel_context.h"
#include "runtime/platform/memory_manager.h"

namespace vorta {
namespace {

using namespace orbel;

constexpr int32_t kMinArea = 276;
constexpr int32_t kClasses = 2;

constexpr ModuleVersion kVersion = {
    1, 0, 125235105, 142, "Morvane_Orbel_1.0.125235105.142", "07/22/2022", kModuleCopyright};

inline int32_t rowPitch(int32_t width, int32_t bitsPerPixel) {
  return ((width * bitsPerPixel + 31) / 32) * 4;
}

bool allocateImage(void* mm, Image& image, int32_t bytesPerPixel) {
  image.width = image.height = kSide;
  image.pitch = kSide * bytesPerPixel;
  image.data = static_cast<uint8_t*>(MMemAlloc(mm, image.pitch * kSide));
  return image.data != nullptr;
}

// The turn that makes the image upright, as an angle of RotatePlaneElements; 0 for none, -1 unknown.
int32_t uprightTurn(uint16_t orientation) {
  switch (orientation) {
    case 0: return 0;
    case 1:
    case 90: return 90;
    case 2:
    case 270: return 270;
    case 3:
    case 180: return 180;
    default: return -1;
  }
}

void turn(int32_t angle, const Image& src, Image& dst, int32_t bytesPerPixel) {
  const bool quarter = angle == 90 || angle == 270;
  dst.width = quarter ? src.height : src.width;
  dst.height = quarter ? src.width : src.height;
  dst.pitch = rowPitch(dst.width, 8 * bytesPerPixel);
  if (angle == 0) {
    for (int32_t y = 0; y < src.height; ++y)
      std::memcpy(dst.data + static_cast<int64_t>(y) * dst.pitch,
                  src.data + static_cast<int64_t>(y) * src.pitch,
                  static_cast<size_t>(src.width) * bytesPerPixel);
    return;
  }
  RotatePlaneElements(angle, bytesPerPixel, src.data, src.pitch, src.width, src.height, dst.data, dst.pitch,
                      dst.width, dst.height);
}

void release(Context* c) {
  void* mm = c->memoryManager;
  if (c->network != nullptr && c->ready) destroyNetwork(mm, c->network);
  for (Image* image : {&c->imageA, &c->imageB, &c->maskA, &c->maskB}) MMemFree(mm, image->data);
  MMemFree(mm, c);
}

}  // namespace

int32_t ORBEL_Init(void* memoryManager, void** handle, uint32_t mode) {
  if (handle == nullptr) return kBadArgument;
  *handle = nullptr;
  if (mode > static_cast<uint32_t>(NetMode::kHtp)) return kBadArgument;
  auto* c = static_cast<Context*>(MMemAlloc(memoryManager, sizeof(Context)));
  if (c == nullptr) return kNoMemory;
  new (c) Context{};
  c->memoryManager = memoryManager;
  c->mode = static_cast<NetMode>(mode);
  if (!allocateImage(memoryManager, c->imageA, 3) || !allocateImage(memoryManager, c->imageB, 3) ||
      !allocateImage(memoryManager, c->maskA, 1) || !allocateImage(memoryManager, c->maskB, 1)) {
    release(c);
    return kNoMemory;
  }
  std::memset(c->imageB.data, 0, static_cast<size_t>(c->imageB.pitch) * kSide);
  const int32_t status = createNetwork(memoryManager, c->mode, &c->network);
  if (status != kOk) {
    c->network = nullptr;
    release(c);
    return status;
  }
  c->ready = true;
  *handle = c;
  return kOk;
}

int32_t ORBEL_UnInit(void* handle) {
  if (handle != nullptr) release(static_cast<Context*>(handle));
  return kOk;
}

int32_t ORBEL_ORBELSegmentation(void* handle, const KoviOFFSCREEN* image, const uint16_t* orientation,
                                KoviOFFSCREEN* mask) {
  auto* c = static_cast<Context*>(handle);
  if (c == nullptr) return kNullHandle;
  if (image == nullptr || orientation == nullptr || mask == nullptr || mask->ppu8Plane[0] == nullptr ||
      c->imageA.data == nullptr || image->ppu8Plane[0] == nullptr || image->i32Width < kSide ||
      image->i32Height < kSide)
    return kBadArgument;
  const int32_t angle = uprightTurn(*orientation);
  c->startTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();

  c->imageA.width = c->imageA.height = kSide;
  c->imageA.pitch = kSide * 3;
  RETURN_IF_ERROR(scaleToRgb(*image, c->imageA));
  // An orientation without a turn leaves image B as it was (black before the first call) and the net
  // runs on it; its mask then comes back unturned.
  if (angle >= 0) turn(angle, c->imageA, c->imageB, 3);
  c->maskA.width = c->maskA.height = kSide;
  c->maskA.pitch = kSide;
  RETURN_IF_ERROR(runNetwork(*c->network, c->imageB, c->maskA));
  RETURN_IF_ERROR(cleanMask(c->memoryManager, c->maskA, kMinArea, kClasses));
  for (int32_t i = 0; i < kPixels; ++i)
    if (c->maskA.data[i] == 1) c->maskA.data[i] = kOrbelSky;
  turn(angle == 90 ? 270 : angle == 270 ? 90 : angle < 0 ? 0 : angle, c->maskA, c->maskB, 1);

  Image out{image->i32Width, image->i32Height, orbelMaskPitch(image->i32Width), mask->ppu8Plane[0]};
  mask->i32Width = out.width;
  mask->i32Height = out.height;
  mask->pi32Pitch[0] = out.pitch;
  // A resize without its index tables writes nothing; its status stays in the context and the call
  // answers the network's.
  c->resizeStatus = resizeMaskNearest(c->memoryManager, c->maskB, out);
  return kOk;
}

const ModuleVersion* ORBEL_GetVersion() { return &kVersion; }

}  // namespace vorta
