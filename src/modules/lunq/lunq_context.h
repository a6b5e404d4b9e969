#pragma once

// Lunq's context, model descriptors and net wrappers, and the stages that segmentation runs.

#include <vorta/kovi.h>
#include <initializer_list>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "modules/lunq/lunq.h"
#include "ovra/engine/zeln.h"
#include "runtime/base/arith.h"
#include "runtime/base/status.h"

namespace vorta::lunq {

// Statuses: 0 and 4 are the library's own.
using ::vorta::kOk;
inline constexpr int32_t kBadArgument = 2;
using ::vorta::kNoMemory;
inline constexpr int32_t kBadModel = 5;
inline constexpr int32_t kNotLoaded = 7;
inline constexpr int32_t kUnsupported = 101;
inline constexpr int32_t kNoFile = -1;
inline constexpr int32_t kFileNoMemory = -2;
inline constexpr int32_t kShortFile = -3;
inline constexpr int32_t kNotOverridden = -1;
/// Lunq's status for one of Ovra's, the one place where Ovra's codes enter Lunq: each reaches Lunq's
/// caller as the same number.
constexpr int32_t lunqStatusOfOvra(uint32_t ovraStatus) { return static_cast<int32_t>(ovraStatus); }

inline constexpr int32_t kMaxModelId = 19998;
inline constexpr int32_t kMaxNets = 8;
inline constexpr int32_t kNoDescriptorKind = 25;

/// A model's kind: what its first net is fed, which buffers it needs and which stage follows.
enum ModelKind : int32_t {
  kKindImage = 0,             ///< the image alone
  kKindImageRgb = 1,          ///< the image with red and blue exchanged
  kKindRecurrent = 2,         ///< the image and a recurrent state
  kKindPrior = 3,             ///< the image and the last mask, which the model's prior rule updates
  kKindGray = 4,              ///< a gray copy of the image, and no net of its own
  kKindPrior2 = 5,            ///< the image and the second prior plane
  kKindTwoPriors = 6,         ///< the image and both prior planes
  kKindPrior2Gray = 7,        ///< the image, the second prior plane and the gray copy
  kKindPriorGray = 8,         ///< the last mask and the gray copy, and no net of its own
  kKindInstances = 9,         ///< instance scores from the first net's two outputs
  kKindPrior2Single = 10,     ///< as kKindPrior2, written as one channel
  kKindImageSingle = 11,      ///< as kKindImage, written as one channel
  kKindMatting = 12,          ///< two-net matting whose coarse net sees the image alone
  kKindMattingAdaptive = 13,  ///< two-net matting, the trimap sized by the coarse mask's bounds
  kKindMattingRects = 14,     ///< two-net matting refined inside the refine rectangles
  kKindMattingPrior = 16,     ///< two-net matting whose coarse net reads the last mask
  kKindClassDetail = 17,      ///< one net: a class map and a detail map
  kKindFullSmall = 18,        ///< one net run on the full image and on a small one
  kKindMultiOutput = 20,      ///< every output of the net, one after the other
  kKindRefineRects = 22,      ///< the image and the second prior plane inside the refine rectangles
};

inline bool kindIn(int32_t kind, std::initializer_list<int32_t> kinds) {
  for (int32_t k : kinds)
    if (k == kind) return true;
  return false;
}

struct TensorDesc {
  uint32_t height = 320, width = 320, channels = 3;
  std::array<float, 256> mean{};
  std::array<float, 256> scale{};
  uint64_t outputNHWC = 0;
  uint64_t activated = 0;
  uint64_t rawInput = 0;
  double quantScale = 1.0;
  double quantZeroPoint = 0.0;
  uint64_t elements() const { return static_cast<uint64_t>(height) * width * channels; }
};

struct NetDesc {
  const void* net = nullptr;
  uint32_t netSize = 0;
  const void* weights = nullptr;
  uint32_t weightSize = 0;
  int32_t inputCount = 0, outputCount = 0;
  std::vector<TensorDesc> inputs, outputs;
  std::vector<int32_t> stateOffsets, outputStateSlots;
  uint64_t netFromFile = 0, weightFromFile = 0, quantizedIo = 0;
  uint32_t backendKind = 0;
};

/// The `stateInitMode` of a recurrent model whose state starts from the net's own initial values
/// (in the init state pair); any other value starts it from zeros (in the plain pair).
inline constexpr int32_t kStateFromNetValues = 1;

struct ModelDesc {
  int32_t kind = 0, netCount = 0;
  int32_t inHeight = 0, inWidth = 0;
  int32_t maskHeight = 0, maskWidth = 0, maskChannels = 0;
  int32_t stateInitMode = 0, singleChannel = 0;
  std::array<NetDesc, kMaxNets> nets;
};

/// Fills a descriptor and returns it, or returns null for a model whose data the library lacks.
using DescriptorFn = ModelDesc* (*)(ModelDesc*);

/// Fills the registry (the same entries on every call); thread-safe.
void LunqRegistryFill();
/// The descriptor function of an id, or null.
DescriptorFn registryLookup(int32_t modelId);
/// Registers a further model (data that the library does not hold, such as a test's); thread-safe.
/// Entries survive LunqRegistryFill.
void registerModel(int32_t modelId, DescriptorFn fn);

class NetBase {
 public:
  virtual ~NetBase() = default;
  virtual int32_t Load() { return kNotOverridden; }
  virtual int32_t Run(const uint8_t* const* inputs, float* const* outputs, int32_t layoutMode,
                      const uint32_t (*dims)[5]) {
    (void)inputs, (void)outputs, (void)layoutMode, (void)dims;
    return kNotOverridden;
  }
  virtual int32_t Reserved1() { return kNotOverridden; }
  virtual int32_t Reserved2() { return kNotOverridden; }
  virtual int32_t RunWithState(const uint8_t* const* inputs, uint8_t* stateIn, uint8_t* stateOut,
                               float* const* outputs) {
    (void)inputs, (void)stateIn, (void)stateOut, (void)outputs;
    return kNotOverridden;
  }
  virtual int32_t RunWithInitState(const uint8_t* const*, uint8_t*, uint8_t*, float* const*, int32_t,
                                   const void*) {
    return kNotOverridden;
  }
  virtual int32_t GetStateSize(uint64_t* bytes) {
    (void)bytes;
    return kNotOverridden;
  }
  virtual int32_t GetStateOffsets(std::vector<int32_t>*) { return kNotOverridden; }
  virtual int32_t GetStateInitValues(std::vector<uint32_t>*) { return kNotOverridden; }
  virtual int32_t Release() { return kNotOverridden; }

  int32_t inputCount = 0, outputCount = 0;
  std::vector<TensorDesc> inputs, outputs;
};

/// A net of the Ovra engine, from the library's data or from model files.
class Net final : public NetBase {
 public:
  Net(const NetDesc& d, void* memoryManager);
  ~Net() override;
  int32_t Load() override;
  int32_t Run(const uint8_t* const* inputs, float* const* outputs, int32_t layoutMode,
              const uint32_t (*dims)[5]) override;
  int32_t RunWithState(const uint8_t* const* inputs, uint8_t* stateIn, uint8_t* stateOut,
                       float* const* outputs) override;
  int32_t GetStateSize(uint64_t* bytes) override;
  int32_t Release() override;

 private:
  const void* netSource_;
  const void* weightSource_;
  uint32_t netSize_, weightSize_;
  ZelN_Net* net_ = nullptr;
  uint8_t* netBlock_ = nullptr;
  uint8_t* paramBlock_ = nullptr;
  uint8_t* workspace_ = nullptr;
  void* memoryManager_;
  uint64_t netFromFile_, weightFromFile_, quantizedIo_;
  std::vector<int32_t> stateOffsets_, outputStateSlots_;
};

/// Reads a model file from the model folder into a block of `*size` bytes (0: the whole file). A
/// file shorter than the block fills its start; the rest is zero.
Status readModelFile(void* mm, const char* name, uint8_t** block, uint64_t* size);

struct Rect {
  int32_t left, top, right, bottom;
};

struct Context {
  std::vector<std::unique_ptr<NetBase>> nets;
  int32_t modelId = 0;
  void* memoryManager = nullptr;
  int32_t netCount = 0;
  int32_t inHeight = 0, inWidth = 0;
  int32_t maskHeight = 0, maskWidth = 0, maskChannels = 0;
  int32_t kind = kNoDescriptorKind;
  uint8_t* priorMask = nullptr;
  KoviOFFSCREEN grayImage{};
  uint8_t* priorMask2 = nullptr;
  uint64_t smoothFirst = 1, smoothEnabled = 0;
  uint8_t* prevMask = nullptr;
  uint8_t* prevImage = nullptr;
  float smoothAlpha = 0;
  int32_t smoothAdaptive = 0;
  std::array<float, 256> smoothWeights{};
  std::vector<Rect> refineRects;
  float* outScores1 = nullptr;
  float* outScores0 = nullptr;
  int32_t singleChannel = 0, stateInitMode = 0;
  uint8_t* stateIn = nullptr;
  uint8_t* stateOut = nullptr;
  uint8_t* initStateIn = nullptr;
  uint8_t* initStateOut = nullptr;
  bool ready = false;  // created with every net loaded and every buffer of its kind
};

uint8_t* allocBytes(void* mm, uint64_t bytes);

/// The low 8 bits of trunc(v x 255), in single precision; a score that is not a number gives 0.
inline uint8_t scoreByte(float v) { return static_cast<uint8_t>(saturate_trunc<int64_t>(v * 255.0f)); }

// The driver's steps after the stages: the writer that the model's id and kind choose, the single-channel
// writer, the temporal smoothing (5 when it is off) and the border clean-up.
Status writeMask(Context& c, float* scores, uint8_t* mask);
Status LunqSingleChannelMask(Context& c, const float* scores, uint8_t* mask);
Status LunqSmoothMask(Context& c, uint8_t* mask, const uint8_t* input);
Status LunqCleanBorders(Context& c, uint8_t* mask);

// Stages and writers.
Status LunqRunScores(Context& c, const uint8_t* input, float* scores);
Status LunqRunToMask(Context& c, const uint8_t* input, uint8_t* mask);
Status LunqChannelMask(Context& c, float* scores, uint8_t* mask, int32_t skipChannel);
Status LunqSoftmaxPlanes(void* mm, float* data, int32_t width, int32_t height, int32_t channels);
Status LunqClassMask(Context& c, float* scores, uint8_t* mask, uint32_t skipChannel,
                     int64_t secondOutputFirst, const uint64_t* backgroundFlags, int32_t flagCount);
Status LunqPlaneMask(Context& c, float* scores, uint8_t* mask);
Status LunqRegionMask(Context& c, float* scores, uint8_t* mask);
Status LunqSoftmaxWinner(void* mm, float* data, int32_t width, int32_t height, int32_t channels,
                         uint64_t background);

// Helpers shared by the stages.
void LunqTrimap(const uint8_t* src, uint8_t* dst, int32_t height, int32_t width, int32_t hi, int32_t lo,
                int32_t erodeCount, int32_t dilateCount);
bool LunqMaskBounds(const uint8_t* plane, int32_t height, int32_t width, Rect* out);
Status LunqAlignRect(int32_t height, int32_t width, Rect* r);
/// `LunqAlignRect` on every rectangle of the list (a side below 2 leaves them as they are).
std::vector<Rect> LunqAlignRects(int32_t height, int32_t width, std::vector<Rect> list);
std::vector<Rect> LunqExpandRects(const std::vector<Rect>& in, Rect bounds, float l, float t, float r,
                                  float b);
std::vector<Rect> LunqMergeRects(const std::vector<Rect>& in);
/// A gray plane resized bilinearly (12 x dstW bytes of work from `mm`, 4 when they cannot be had).
Status LunqResizePrior(void* mm, const uint8_t* src, int32_t srcW, int32_t srcH, uint8_t* dst, int32_t dstW,
                       int32_t dstH);
/// The rectangle `r` of a gray plane (the whole plane when null) resized as by `LunqResizePrior`.
Status LunqCropResizeGray(void* mm, const uint8_t* src, int32_t srcW, int32_t srcH, uint8_t* dst,
                          int32_t dstW, int32_t dstH, const Rect* r);
/// The rectangle `r` of a packed BGR image resized by the pixel-area relation; 4 when its scratch
/// cannot be had.
Status LunqCropResizeBGR(void* mm, const uint8_t* src, int32_t srcW, int32_t srcH, uint8_t* dst, int32_t dstW,
                         int32_t dstH, const Rect* r);
/// The whole packed BGR image (pitch 3 x width) resized by the pixel-area relation; no scratch, so 0.
Status LunqResizeBGR(void* mm, const uint8_t* src, int32_t srcW, int32_t srcH, uint8_t* dst, int32_t dstW,
                     int32_t dstH);

/// The three-level map of the two-net matting: thresholds above which a coarse value is sure (hi) or
/// possible (lo), and the erosions of the sure and dilations of the possible plane.
struct TrimapParams {
  int32_t hi, lo, erode, dilate;
};
/// The map's parameters for the context's model and kind; the adaptive kind sizes its counts from the
/// bounds of the coarse mask (w0 x h0).
TrimapParams trimapParams(const Context& c, const uint8_t* coarse, int32_t w0, int32_t h0);

/// Resizes a packed 8-bit image by the pixel-area relation (taps: 2).
void ResizePixelArea8(const uint8_t* src, int32_t srcStep, int32_t srcW, int32_t srcH, uint8_t* dst,
                      int32_t dstStep, int32_t dstW, int32_t dstH, int32_t channels, int32_t taps);

// Instance decoding of grid models.
struct Instances {
  std::vector<int32_t> cells, classes;
};
Instances LunqDecodeInstances(const float* masks, const float* categories, int32_t maskRows, int32_t maskCols,
                              int32_t grid, int32_t classCount, int32_t preLimit, int32_t maxInstances,
                              float scoreThreshold, float qualityWeight, float keepThreshold,
                              float maskThreshold, int32_t method);
void LunqSoftSuppress(std::vector<float>& scores, const std::vector<int32_t>& classes,
                      const std::vector<int32_t>& masks, int32_t k, int32_t m, float sigma);
void LunqMatrixSuppress(std::vector<float>& scores, const std::vector<int32_t>& classes,
                        const std::vector<int32_t>& masks, int32_t k, int32_t m, int32_t kernel, float sigma);
std::vector<int32_t> LunqArgsort(const std::vector<float>& values, bool descending);
/// Transposes a row-major rows x cols matrix in place into a cols x rows one.
void LunqTransposeInts(int32_t* matrix, int32_t rows, int32_t cols);
void LunqTransposeFloats(float* matrix, int32_t rows, int32_t cols);

// Mask regions.
struct LunqRegionBox {
  int32_t left, top, right, bottom;
};
/// The boxes a region step found: `count` boxes at `boxes`, room for `room`; the block comes from the
/// memory manager.
struct LunqBoxList {
  int32_t count = 0;
  LunqRegionBox* boxes = nullptr;
  int32_t room = 0;
};
/// The region writer's first room: 100 boxes, 1,600 bytes.
inline constexpr int32_t kLunqBoxRoom = 100;
/// Takes room for kLunqBoxRoom boxes from the memory manager, count kLunqBoxRoom as the region step
/// expects before it fills the list. 0, or 4 when the block cannot be had (the list stays empty).
Status LunqBoxListCreate(void* mm, LunqBoxList& list);
void LunqBoxListFree(void* mm, LunqBoxList& list);
/// Fills the list with the boxes of the regions whose area is above `fraction` of the largest; the
/// room grows (from the memory manager) when more regions qualify than it holds. 0, or 4 when a table
/// or the larger room cannot be had (the list is then unchanged).
Status LunqRegionBoxes(void* mm, uint8_t* plane, LunqBoxList& boxes, int32_t rows, int32_t cols,
                       int32_t threshold, float fraction);
Status LunqKeepRegions(void* mm, uint8_t* mask, const LunqBoxList& boxes, int32_t rows, int32_t cols,
                       int32_t threshold);

/// Model ids first .. last, both included: the rows of the module's id tables.
struct IdRange {
  int32_t first, last;
  constexpr bool contains(int32_t id) const { return id >= first && id <= last; }
};

}  // namespace vorta::lunq
