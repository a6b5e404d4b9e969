// The CPU pooling operator: border each image as the window rule asks, then a window kernel, a
// whole-plane routine or the generic routine; a float max with two outputs also writes the positions
// of the maxima.

#include "ovra/cpu/pooling_op.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

#include "ovra/core/cpu_plan.h"
#include "ovra/core/memory.h"
#include "ovra/cpu/kernels/border.h"
#include "ovra/cpu/kernels/pooling.h"
#include "ovra/cpu/op_scratch.h"
#include "ovra/format/layer_records.h"

namespace vorta::ovra::cpu {
namespace {

constexpr uint32_t kGlobalMaxMin = 5;
constexpr uint32_t kGlobalAverageMin = 4;
constexpr uint32_t kCommonMaxKernel = 13;  // the 8-bit 13x13 stride-1 max runs the generic routine
constexpr float kLowest = -std::numeric_limits<float>::max();

struct Window {
  PoolPads effective;
  PoolPads average;
};

bool anyPositive(const PoolPads& p) { return p.left > 0 || p.right > 0 || p.top > 0 || p.bottom > 0; }
bool anyNegative(const PoolPads& p) { return p.left < 0 || p.right < 0 || p.top < 0 || p.bottom < 0; }

constexpr int64_t kMaxExtent = 1 << 24;

// Windows whose positions the engine's 32-bit offsets can address.
bool windowAddressable(const PoolingLayer& L, const Tensor& y) {
  for (const uint32_t v : {L.kernelH, L.kernelW, L.strideH, L.strideW})
    if (v > kMaxExtent) return false;
  return int64_t{y.h} * L.strideH + L.kernelH <= INT32_MAX / 2 &&
         int64_t{y.w} * L.strideW + L.kernelW <= INT32_MAX / 2;
}

// A bordered source the engine's 32-bit offsets can address.
bool addressable(const PoolPads& p, const Tensor& x) {
  const int64_t h = int64_t{p.top} + x.h + p.bottom, w = int64_t{p.left} + x.w + p.right;
  bool small = true;
  for (const int32_t v : {p.top, p.left, p.bottom, p.right})
    small = small && v <= kMaxExtent && v >= -kMaxExtent;
  if (small && h <= kMaxExtent && w <= kMaxExtent && h * w <= INT32_MAX / 4) return true;
  OVRA_REPORT("Error: a bordered source of %lldx%lld.", static_cast<long long>(h), static_cast<long long>(w));
  return false;
}

Window windowOf(const PoolingLayer& L, const Tensor& x, const Tensor& y) {
  const PoolPads declared{L.padLeft, L.padRight, L.padTop, L.padBottom};
  const bool asDeclared = L.sizeRule == 1 || (L.sizeRule != 0 && L.word92 != 0);
  if (asDeclared) return {declared, {}};
  PoolPads e;
  e.left = L.padLeft;
  e.top = L.padTop;
  e.right = static_cast<int32_t>((y.w - 1) * L.strideW + L.kernelW - x.w) - L.padLeft;
  e.bottom = static_cast<int32_t>((y.h - 1) * L.strideH + L.kernelH - x.h) - L.padTop;
  return {e, declared};
}

// The scratch of one forward call: the layer's workspace slice, or the heap for early nets.
class PoolScratch {
 public:
  explicit PoolScratch(const OpView& op) {
    if (op.revision() >= kScratchRevision) {
      slice_ = op.scratch();
      remaining_ = op.scratchSize();
    }
  }
  ~PoolScratch() {
    if (block_) mf_ZelN_WorkspaceFree(block_, slice_ != nullptr);
  }
  void* get(uint64_t bytes) {
    if (!block_) block_ = mf_ZelN_WorkspaceAlloc(bytes, &remaining_, &slice_);
    return block_;
  }

 private:
  void* slice_ = nullptr;
  int32_t remaining_ = 0;
  void* block_ = nullptr;
};

uint32_t checkLayer(const PoolingLayer& L, const Tensor& x, const Tensor& y) {
  if (L.kernelH < 1 || L.kernelW < 1 || L.strideH < 1 || L.strideW < 1 || y.c != x.c || y.h < 1 || y.w < 1 ||
      x.h < 1 || x.w < 1) {
    OVRA_REPORT("Error: pooling %ux%u stride %ux%u from %u to %u channels.", L.kernelH, L.kernelW, L.strideH,
                L.strideW, x.c, y.c);
    return kZelNBadArgument;
  }
  return kZelNOk;
}

uint32_t noData() {
  OVRA_REPORT("Error: pooling without input or output data.");
  return kZelNBadArgument;
}

// Every window of Y must lie inside the bordered source.
uint32_t checkCover(const Tensor& x, const Tensor& y, const PoolingLayer& L, int32_t srcH, int32_t srcW) {
  if (static_cast<int64_t>(y.h - 1) * L.strideH + L.kernelH > srcH ||
      static_cast<int64_t>(y.w - 1) * L.strideW + L.kernelW > srcW) {
    OVRA_REPORT("Error: %ux%u windows pass the %dx%d source of a %ux%u input.", y.h, y.w, srcH, srcW, x.h,
                x.w);
    return kZelNBadArgument;
  }
  return kZelNOk;
}

uint32_t maskForward(const OpView& op, const PoolingLayer& L, const Tensor& x, const Tensor& y) {
  if (L.method != static_cast<uint32_t>(PoolMethod::kMax)) {
    OVRA_REPORT("[ERROR] Unsupported pooling method for unpooling in pooling.");
    return kZelNUnsupported;
  }
  const Tensor& m = *op.output(1);
  if (m.n != y.n || !sameExtents(m, y) || !dataOf<void>(m)) {
    OVRA_REPORT(
        "[ERROR] The shape between output(n:%d c:%d h:%d w:%d) and mask(n:%d c:%d h:%d w:%d) in pooling "
        "(FL).\n",
        y.n, y.c, y.h, y.w, m.n, m.c, m.h, m.w);
    return kZelNBadArgument;
  }
  const uint32_t inPlane = floatPlane(x), outPlane = floatPlane(y);
  for (uint32_t b = 0; b < y.n; ++b) {
    for (uint32_t ch = 0; ch < y.c; ++ch) {
      const float* in = dataOf<const float>(x) + (uint64_t{b} * x.c + ch) * inPlane;
      const uint64_t at = (uint64_t{b} * y.c + ch) * outPlane;
      for (uint32_t oh = 0; oh < y.h; ++oh) {
        for (uint32_t ow = 0; ow < y.w; ++ow) {
          const int32_t hs = static_cast<int32_t>(oh * L.strideH) - L.padTop;
          const int32_t ws = static_cast<int32_t>(ow * L.strideW) - L.padLeft;
          const int32_t he = std::min(hs + static_cast<int32_t>(L.kernelH), static_cast<int32_t>(x.h));
          const int32_t we = std::min(ws + static_cast<int32_t>(L.kernelW), static_cast<int32_t>(x.w));
          float v = kLowest;
          // A window without any input keeps position 0, so that unpooling stays inside the plane.
          float index = 0.0f;
          for (int32_t yy = std::max(hs, 0); yy < he; ++yy)
            for (int32_t xx = std::max(ws, 0); xx < we; ++xx) {
              const float e = in[static_cast<int64_t>(yy) * x.w + xx];
              if (!(v >= e)) {
                v = e;
                index = static_cast<float>(yy * static_cast<int32_t>(x.w) + xx);
              }
            }
          dataOf<float>(y)[at + uint64_t{oh} * y.w + ow] = v;
          dataOf<float>(m)[at + uint64_t{oh} * y.w + ow] = index;
        }
      }
    }
  }
  return kZelNOk;
}

// The source a window route reads: the input, or the input bordered by the positive pads.
struct Source {
  bool padded;
  int32_t h, w;
};
Source sourceOf(const PoolPads& p, const Tensor& x) {
  const bool padded = anyPositive(p);
  const int32_t h = padded ? p.top + static_cast<int32_t>(x.h) + p.bottom : static_cast<int32_t>(x.h);
  const int32_t w = padded ? p.left + static_cast<int32_t>(x.w) + p.right : static_cast<int32_t>(x.w);
  return {padded, h, w};
}

// The float routes besides the generic one: a window kernel, or the whole-plane routine for a window
// the size of an unpadded input.
struct FloatRoute {
  PoolKernelFloat kernel;
  bool global;
};
FloatRoute floatRoute(const PoolingLayer& L, const Tensor& x, const Tensor& y, const PoolPads& p) {
  const auto method = static_cast<PoolMethod>(L.method);
  const PoolKernelFloat kernel =
      choosePoolKernelFloat(method, static_cast<int32_t>(L.kernelH), static_cast<int32_t>(L.kernelW),
                            static_cast<int32_t>(L.strideH), static_cast<int32_t>(L.strideW));
  const bool global =
      !kernel && x.h == L.kernelH && x.w == L.kernelW && y.h == 1 && y.w == 1 && !anyPositive(p) &&
      !anyNegative(p) &&
      ((method == PoolMethod::kMax && L.kernelH >= kGlobalMaxMin && L.kernelW >= kGlobalMaxMin) ||
       (method == PoolMethod::kAverage && L.kernelH >= kGlobalAverageMin && L.kernelW >= kGlobalAverageMin));
  return {kernel, global};
}

// The float border copy's two failure lines.
uint32_t borderFailed() {
  report("mf_ZelN_Neon_MakeBorder_Run_FL", __LINE__, "[ERROR] mf_ZelN_MakeBorder3D_Neon_FL");
  OVRA_REPORT("[ERROR] mf_ZelN_Neon_MakeBorder_Run_FL.");
  return kZelNBadArgument;
}

// The bordered copy of one float image, made in the scratch whenever a pad is positive, whatever
// routine then runs: the scratch is cleared, then the border copy fills it.
uint32_t floatBorder(PoolScratch& scratch, const PoolingLayer& L, const PoolPads& p, const Source& s,
                     const Tensor& x, const float* image, float*& buffer) {
  // Negative pads that leave no row or column have nothing to border, nor to size a scratch by.
  if (s.h < 1 || s.w < 1) return borderFailed();
  const uint32_t srcPlane = roundUp(static_cast<uint32_t>(s.h * s.w), x.extents[1]);
  const uint64_t bytes = uint64_t{x.c} * srcPlane * sizeof(float);
  buffer = static_cast<float*>(scratch.get(bytes));
  if (!buffer) {
    OVRA_REPORT("Fast Malloc Error!");
    return kZelNNoMemory;
  }
  std::memset(buffer, 0, bytes);
  // The border copy takes no negative width.
  if (anyNegative(p)) return borderFailed();
  const int32_t type = static_cast<PoolMethod>(L.method) == PoolMethod::kMax ? 1 : 0;
  if (const uint32_t e = mf_ZelN_MakeBorder3D_Neon_FL(
          image, static_cast<int32_t>(x.c), static_cast<int32_t>(x.h), static_cast<int32_t>(x.w),
          static_cast<int32_t>(floatPlane(x)), {p.top, p.left, p.bottom, p.right}, type, 0.0f, buffer,
          static_cast<int32_t>(srcPlane));
      e != kZelNOk) {
    borderFailed();
    return e;
  }
  return kZelNOk;
}

// One float image by its window kernel or the whole-plane routine; a kernel of a padded layer reads
// the bordered copy.
uint32_t floatFastImage(const FloatRoute& route, const PoolingLayer& L, const Window& win, const Source& s,
                        const Tensor& x, const Tensor& y, const float* image, const float* bordered,
                        float* result) {
  const PoolPads& p = win.effective;
  const uint32_t inPlane = floatPlane(x), outPlane = floatPlane(y);
  const uint32_t srcPlane = roundUp(static_cast<uint32_t>(s.h * s.w), x.extents[1]);
  const int32_t c = static_cast<int32_t>(x.c);
  const bool fromCopy = bordered && route.kernel;
  const float* src = fromCopy ? bordered : image;
  PoolArgsFloat a{src,
                  static_cast<int32_t>(x.h),
                  static_cast<int32_t>(x.w),
                  c,
                  s.h,
                  s.w,
                  static_cast<int32_t>(fromCopy ? srcPlane : inPlane),
                  result,
                  static_cast<int32_t>(y.c),
                  static_cast<int32_t>(y.h),
                  static_cast<int32_t>(y.w),
                  static_cast<int32_t>(outPlane),
                  static_cast<int32_t>(L.method),
                  p,
                  win.average};
  if (route.kernel) {
    route.kernel(&a);
  } else if (globalPoolFloat(&a) != kZelNOk) {
    OVRA_REPORT("[Error]: mf_ZelN_GlobalPooling_Neon_FL.");
    return kZelNBadArgument;
  }
  return kZelNOk;
}

// One float image by the generic routine, which takes the layer's own pads.
uint32_t floatGenericImage(const PoolingLayer& L, const Window& win, const Tensor& x, const Tensor& y,
                           const float* image, float* result) {
  const GenericPoolFloat g{image,
                           static_cast<int32_t>(x.h),
                           static_cast<int32_t>(x.w),
                           static_cast<int32_t>(floatPlane(x)),
                           result,
                           static_cast<int32_t>(y.c),
                           static_cast<int32_t>(y.h),
                           static_cast<int32_t>(y.w),
                           static_cast<int32_t>(floatPlane(y)),
                           static_cast<int32_t>(L.strideH),
                           static_cast<int32_t>(L.strideW),
                           static_cast<int32_t>(L.kernelH),
                           static_cast<int32_t>(L.kernelW),
                           static_cast<int32_t>(L.method),
                           L.padTop,
                           L.padLeft,
                           win.average};
  if (const uint32_t e = genericPoolFloat(g); e != kZelNOk) {
    OVRA_REPORT("mf_ZelN_Pooling_C_FL Err: %x \n", e);
    return e;
  }
  return kZelNOk;
}

uint32_t floatForward(const OpView& op, const PoolingLayer& L, const Tensor& x, const Tensor& y) {
  if (x.n != y.n) return kZelNBadArgument;
  const bool noInput = !dataOf<void>(x);
  if (noInput && (op.outputCount() == 2 || !anyPositive(windowOf(L, x, y).effective))) return noData();
  if (op.outputCount() == 2) return maskForward(op, L, x, y);
  const Window win = windowOf(L, x, y);
  const PoolPads& p = win.effective;
  if (!addressable(p, x) || !windowAddressable(L, y)) return kZelNBadArgument;
  const Source s = sourceOf(p, x);
  PoolScratch scratch(op);
  FloatRoute route{};
  const uint32_t inPlane = floatPlane(x), outPlane = floatPlane(y);
  for (uint32_t b = 0; b < y.n; ++b) {
    const float* image =
        dataOf<const float>(x) ? dataOf<const float>(x) + uint64_t{b} * x.c * inPlane : nullptr;
    float* result = dataOf<float>(y) + uint64_t{b} * y.c * outPlane;
    float* bordered = nullptr;
    if (s.padded) {
      if (const uint32_t e = floatBorder(scratch, L, p, s, x, image, bordered); e != kZelNOk) return e;
    }
    // The routine is chosen once the first image is bordered, and the method checked there.
    if (b == 0) {
      if (L.method > 1) {
        OVRA_REPORT("[ERROR] The type of pooling");
        return kZelNBadArgument;
      }
      route = floatRoute(L, x, y, p);
      if (route.kernel) {
        if (const uint32_t e = checkCover(x, y, L, s.h, s.w); e != kZelNOk) return e;
      }
    }
    const uint32_t e = route.kernel || route.global
                           ? floatFastImage(route, L, win, s, x, y, image, bordered, result)
                           : floatGenericImage(L, win, x, y, image, result);
    if (e != kZelNOk) return e;
  }
  return kZelNOk;
}

// The 8-bit border: rows above and below repeat the first and last rows for a max, else every added
// position takes the pad byte; negative bottom and right pads drop input rows and columns.
void borderBytes(const Tensor& x, const uint8_t* image, const PoolPads& p, bool replicate, uint8_t fill,
                 uint8_t* out, int32_t srcH, int32_t srcW, uint32_t pitch) {
  const uint32_t inPitch = rowPitch(x);
  const int32_t h = static_cast<int32_t>(x.h), w = static_cast<int32_t>(x.w);
  for (uint32_t ch = 0; ch < x.c; ++ch) {
    const uint8_t* plane = image + uint64_t{ch} * x.h * inPitch;
    uint8_t* dst = out + uint64_t{ch} * static_cast<uint32_t>(srcH) * pitch;
    for (int32_t r = 0; r < srcH; ++r) {
      const int32_t sy = std::clamp(r - p.top, 0, h - 1);
      const bool inside = r - p.top >= 0 && r - p.top < h;
      const uint8_t* row = plane + static_cast<int64_t>(sy) * inPitch;
      for (int32_t c = 0; c < srcW; ++c) {
        const int32_t sx = c - p.left;
        const bool inRow = sx >= 0 && sx < w;
        uint8_t v;
        if (replicate)
          v = row[std::clamp(sx, 0, w - 1)];
        else
          v = inside && inRow ? row[sx] : fill;
        dst[static_cast<int64_t>(r) * pitch + c] = v;
      }
    }
  }
}

// The 8-bit routes besides the generic one: a window kernel, or a whole-plane routine for a window the
// size of an unpadded input. The 13x13 stride-1 max row names the generic routine itself, before the
// whole-plane test; a padded whole-plane window fails.
struct ByteRoute {
  PoolKernelU8 kernel = nullptr;
  void (*global)(const PoolArgsU8*) = nullptr;
};
uint32_t byteRoute(const PoolingLayer& L, const Tensor& x, bool padded, ByteRoute& r) {
  const auto method = static_cast<PoolMethod>(L.method);
  r.kernel = choosePoolKernelU8(method, static_cast<int32_t>(L.kernelH), static_cast<int32_t>(L.kernelW),
                                static_cast<int32_t>(L.strideH), static_cast<int32_t>(L.strideW));
  const bool commonRow = method == PoolMethod::kMax && L.kernelH == kCommonMaxKernel &&
                         L.kernelW == kCommonMaxKernel && L.strideH == 1 && L.strideW == 1;
  if (commonRow) r.kernel = nullptr;
  if (r.kernel || commonRow || x.h != L.kernelH || x.w != L.kernelW) return kZelNOk;
  if (padded) {
    OVRA_REPORT(method == PoolMethod::kMax ? "[ERROR]: Global Pooling Max Error"
                                           : "[ERROR]: Global Pooling Ave Error");
    return kZelNBadArgument;
  }
  if (method == PoolMethod::kMax && L.kernelH >= kGlobalMaxMin && L.kernelW >= kGlobalMaxMin)
    r.global = globalMaxPoolU8;
  if (method == PoolMethod::kAverage && L.kernelH >= kGlobalAverageMin && L.kernelW >= kGlobalAverageMin)
    r.global = globalAveragePoolU8;
  return kZelNOk;
}

// The bordered copy of one 8-bit image, made in the scratch whenever a pad is positive, whatever routine
// then runs.
uint32_t byteBorder(PoolScratch& scratch, const PoolingLayer& L, const PoolPads& p, const Source& s,
                    const Tensor& x, const uint8_t* image, uint8_t*& buffer) {
  const uint32_t srcPitch = roundUp(static_cast<uint32_t>(s.w), x.extents[3]);
  if (s.h < 1 || s.w < 1) {
    OVRA_REPORT("Error: a bordered source of %dx%d.", s.h, s.w);
    return kZelNBadArgument;
  }
  buffer = static_cast<uint8_t*>(scratch.get(uint64_t{x.c} * static_cast<uint32_t>(s.h) * srcPitch));
  if (!buffer) {
    OVRA_REPORT("[ERROR]: Fast Malloc Error!");
    return kZelNNoMemory;
  }
  borderBytes(x, image, p, static_cast<PoolMethod>(L.method) == PoolMethod::kMax,
              static_cast<uint8_t>(L.words40[0] & 0xFF), buffer, s.h, s.w, srcPitch);
  return kZelNOk;
}

// One 8-bit image by its window kernel or a whole-plane routine; a kernel of a padded layer reads the
// bordered copy.
void byteFastImage(const ByteRoute& route, const Window& win, const Source& s, const Tensor& x,
                   const Tensor& y, const uint8_t* image, const uint8_t* buffer, uint8_t* result) {
  const PoolPads& p = win.effective;
  const uint32_t srcPitch = s.padded ? roundUp(static_cast<uint32_t>(s.w), x.extents[3]) : rowPitch(x);
  const uint32_t inPlane = x.h * rowPitch(x), outPlane = y.h * rowPitch(y);
  const bool bordered = buffer && route.kernel;
  const uint8_t* src = bordered ? buffer : image;
  const PoolArgsU8 a{static_cast<int32_t>(x.h),
                     static_cast<int32_t>(x.w),
                     static_cast<int32_t>(x.c),
                     s.h,
                     s.w,
                     static_cast<int32_t>(bordered ? srcPitch : rowPitch(x)),
                     static_cast<int32_t>(bordered ? static_cast<uint32_t>(s.h) * srcPitch : inPlane),
                     static_cast<int32_t>(y.c),
                     static_cast<int32_t>(y.h),
                     static_cast<int32_t>(y.w),
                     static_cast<int32_t>(rowPitch(y)),
                     static_cast<int32_t>(outPlane),
                     src,
                     result,
                     p,
                     win.average};
  (route.kernel ? route.kernel : route.global)(&a);
}

// One 8-bit image by the generic routine of its method, which takes the layer's own pads.
void byteGenericImage(const PoolingLayer& L, const Window& win, const Tensor& x, const Tensor& y,
                      const uint8_t* image, uint8_t* result) {
  const GenericPoolU8 g{image,
                        static_cast<int32_t>(x.h),
                        static_cast<int32_t>(x.w),
                        static_cast<int32_t>(rowPitch(x)),
                        static_cast<int32_t>(x.h * rowPitch(x)),
                        result,
                        static_cast<int32_t>(y.c),
                        static_cast<int32_t>(y.h),
                        static_cast<int32_t>(y.w),
                        static_cast<int32_t>(rowPitch(y)),
                        static_cast<int32_t>(y.h * rowPitch(y)),
                        static_cast<int32_t>(L.strideH),
                        static_cast<int32_t>(L.strideW),
                        static_cast<int32_t>(L.kernelH),
                        static_cast<int32_t>(L.kernelW),
                        L.padTop,
                        L.padLeft,
                        win.average,
                        static_cast<uint8_t>(L.words40[0] & 0xFF)};
  if (static_cast<PoolMethod>(L.method) == PoolMethod::kMax)
    genericMaxPoolU8(g);
  else
    genericAveragePoolU8(g);
}

uint32_t byteForward(const OpView& op, const PoolingLayer& L, const Tensor& x, const Tensor& y) {
  if (x.n != y.n) return kZelNBadArgument;
  const Window win = windowOf(L, x, y);
  const PoolPads& p = win.effective;
  if (p.top < 0 || p.left < 0) {
    OVRA_REPORT("Error: negative top or left pad %d, %d.", p.top, p.left);
    return kZelNBadArgument;
  }
  if (!addressable(p, x) || !windowAddressable(L, y)) return kZelNBadArgument;
  const Source s = sourceOf(p, x);
  PoolScratch scratch(op);
  ByteRoute route;
  const uint32_t inPlane = x.h * rowPitch(x), outPlane = y.h * rowPitch(y);
  for (uint32_t b = 0; b < y.n; ++b) {
    const uint8_t* image = dataOf<const uint8_t>(x) + uint64_t{b} * x.c * inPlane;
    uint8_t* result = dataOf<uint8_t>(y) + uint64_t{b} * y.c * outPlane;
    uint8_t* bordered = nullptr;
    if (s.padded) {
      if (const uint32_t e = byteBorder(scratch, L, p, s, x, image, bordered); e != kZelNOk) return e;
    }
    // The routine is chosen once the first image is bordered: the method, and a padded whole-plane
    // window, are checked there.
    if (b == 0) {
      if (L.method > 1) {
        OVRA_REPORT("[ERROR] The type of pooling is wrong.");
        return kZelNBadArgument;
      }
      if (const uint32_t e = byteRoute(L, x, s.padded, route); e != kZelNOk) return e;
      if (route.kernel) {
        if (const uint32_t e = checkCover(x, y, L, s.h, s.w); e != kZelNOk) return e;
      }
    }
    if (route.kernel || route.global)
      byteFastImage(route, win, s, x, y, image, bordered, result);
    else
      byteGenericImage(L, win, x, y, image, result);
  }
  return kZelNOk;
}

}  // namespace

uint32_t poolingScratchBytes(const Net* net, uint32_t layer) {
  const OpView op = layerOp(net, layer);
  const auto [x, y, status] = operands(op);
  if (status != kZelNOk) return 0;
  const auto& L = op.params<PoolingLayer>();
  const PoolPads p = windowOf(L, *x, *y).effective;
  if (!anyPositive(p) || anyNegative(p) || !addressable(p, *x)) return 0;
  const int64_t srcH = int64_t{p.top} + x->h + p.bottom, srcW = int64_t{p.left} + x->w + p.right;
  uint64_t bytes;
  if (isType(*x, DType::kFloat32))
    bytes = uint64_t{x->c} * roundUp(static_cast<uint32_t>(srcH * srcW), x->extents[1]) * sizeof(float);
  else
    bytes =
        uint64_t{x->c} * static_cast<uint64_t>(srcH) * roundUp(static_cast<uint32_t>(srcW), x->extents[3]);
  return scratchCapped(bytes);
}

void mf_ZelN_Pooling_OpEnv_Init(Net*, void* object) {
  auto* words = static_cast<uint32_t*>(object);
  words[0] = tagOf(kCpuPoolingClass);
  for (uint32_t i = 3; i < kPoolingEnvSize / 4; ++i) words[i] = 0;
}

uint32_t mf_ZelN_Pooling_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const Tensor* x = op.input();
  const Tensor* y = op.output();
  if (!x || !y || !dataOf<void>(*y)) return noData();
  const auto& L = op.params<PoolingLayer>();
  const bool isFloat = isType(*x, DType::kFloat32);
  const bool isByte = isType(*x, DType::kUint8);
  // A null float input reaches the border copy, which answers it when a pad is positive.
  if (!isFloat && !dataOf<void>(*x)) return noData();
  if (!isFloat && !isByte) {
    OVRA_REPORT("Error: Unsupported Data Type in pooling.");
    return kZelNUnsupported;
  }
  // Y.n must equal X.n, even when it is 0; nothing more happens then, except on the mask path, which
  // checks its method and its mask whatever the count.
  if (x->n != y->n) return kZelNBadArgument;
  if (y->n < 1 && !(isFloat && op.outputCount() == 2)) return kZelNOk;
  if (const uint32_t e = checkLayer(L, *x, *y); e != kZelNOk) return e;
  return isFloat ? floatForward(op, L, *x, *y) : byteForward(op, L, *x, *y);
}

const OpEnvDef kPoolingDef = opEnvDef<kPoolingEnvSize, mf_ZelN_Pooling_OpEnv_Init,
                                      mf_ZelN_Pooling_OpEnv_Create, mf_ZelN_Pooling_OpEnv_Forward>();

}  // namespace vorta::ovra::cpu
