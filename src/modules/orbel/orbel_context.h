#pragma once

// Orbel's handle and the steps of one segmentation: scaling to 384 x 384 RGB, the net, mask cleaning.

#include <vorta/kovi.h>

#include <cstdint>

#include "ovra/engine/zeln.h"
#include "runtime/base/status.h"
#include "runtime/platform/htp.h"

namespace vorta::orbel {

inline constexpr int32_t kSide = 384;
inline constexpr int32_t kPixels = kSide * kSide;
inline constexpr uint32_t kRgbCode = 0x204;

// Statuses: 0 and 4 are the library's own.
using ::vorta::kOk;
inline constexpr int32_t kNullHandle = 1;
inline constexpr int32_t kBadArgument = 2;
inline constexpr int32_t kBadFormat = 3;
using ::vorta::kNoMemory;
inline constexpr int32_t kNetFailed = -1;
/// Orbel's status for one of the HTP wrapper's, the one place where the wrapper's codes enter Orbel: each
/// reaches Orbel's caller as the same number.
constexpr int32_t orbelStatusOfHtp(uint32_t htpStatus) { return static_cast<int32_t>(htpStatus); }

enum class NetMode : uint32_t { kAccurate = 0, kLight = 1, kHtpAlt = 2, kHtp = 3 };

struct OvraNet {
  float* input = nullptr;   // 3 planes of kPixels
  float* output = nullptr;  // 2 planes of kPixels
  uint8_t* block = nullptr;
  uint8_t* param = nullptr;
  uint8_t* workspace = nullptr;
  ZelN_Net* net = nullptr;
};

struct HtpNet {
  HtpTensor input{};
  HtpTensor output{};
  void* handle = nullptr;
};

struct Network {
  NetMode mode;
  OvraNet ovra;
  HtpNet htp;
};

struct Image {
  int32_t width = 0, height = 0, pitch = 0;
  uint8_t* data = nullptr;
};

struct Context {
  void* memoryManager = nullptr;
  bool ready = false;
  Network* network = nullptr;
  Image imageA, imageB;  // RGB, 3 bytes a pixel
  Image maskA, maskB;
  int64_t startTime = 0;
  int32_t resizeStatus = 0;
  NetMode mode = NetMode::kAccurate;
};

/// Brings the image to 384 x 384 RGB by averaging four samples per pixel. 0 or kBadFormat.
Status scaleToRgb(const KoviOFFSCREEN& image, Image& out);

Status createNetwork(void* mm, NetMode mode, Network** out);
void destroyNetwork(void* mm, Network* network);
/// Scores `rgb` (384 x 384, pitch 1152) into `mask` (0, 1, or 255 where neither class is scored).
Status runNetwork(Network& network, const Image& rgb, Image& mask);

/// Replaces regions below `minArea` pixels by their neighbours' values. 0 or kNoMemory.
Status cleanMask(void* mm, Image& mask, int32_t minArea, int32_t classes);
/// Nearest-sample resize of `src` (384 x 384) into `dst` of its own size. 0 or kNoMemory.
Status resizeMaskNearest(void* mm, const Image& src, Image& dst);

}  // namespace vorta::orbel
