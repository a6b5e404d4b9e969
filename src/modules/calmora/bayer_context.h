#pragma once

// The private context behind a Calmora Bayer handle, shared by the set-up and the run.

#include <cstdint>
#include <memory>
#include <vector>

#include "image/mqv/task_pool.h"
#include "modules/calmora/calmora_bayer.h"
#include "modules/calmora/cpu_net.h"
#include "modules/calmora/gpu_stage.h"
#include "runtime/platform/memory_manager.h"

namespace vorta {

inline constexpr char kCalmoraBayerTag[] = "Zel_Calmora_L2";
inline constexpr uint32_t kCalmoraBayerChannels = 4;
inline constexpr uint32_t kCalmoraBayerBlock = 512;  // cells
inline constexpr uint32_t kCalmoraBayerOverlap = 32;
inline constexpr uint32_t kCalmoraBayerMaxContexts = 16;

/// A block from a platform memory manager, given back to the same manager.
template <class T>
class ManagedArray {
 public:
  ManagedArray() = default;
  ~ManagedArray() { reset(); }
  ManagedArray(const ManagedArray&) = delete;
  ManagedArray& operator=(const ManagedArray&) = delete;

  /// `count` elements from `manager`; false (and empty) when they do not fit.
  bool allocate(MHandle manager, size_t count) {
    reset();
    const size_t bytes = count * sizeof(T);
    if (count == 0 || bytes / sizeof(T) != count || bytes > size_t{INT32_MAX}) return false;
    data_ = static_cast<T*>(MMemAlloc(manager, static_cast<int32_t>(bytes)));
    if (data_ == nullptr) return false;
    manager_ = manager;
    size_ = count;
    return true;
  }
  void reset() {
    if (data_ != nullptr) MMemFree(manager_, data_);
    data_ = nullptr;
    size_ = 0;
  }
  T* data() const { return data_; }
  size_t size() const { return size_; }
  T& operator[](size_t i) const { return data_[i]; }

 private:
  MHandle manager_ = nullptr;
  T* data_ = nullptr;
  size_t size_ = 0;
};

/// FastRPC shared memory for the HTP tensors.
class RpcBuffer {
 public:
  RpcBuffer() = default;
  ~RpcBuffer() { reset(); }
  RpcBuffer(const RpcBuffer&) = delete;
  RpcBuffer& operator=(const RpcBuffer&) = delete;
  bool allocate(size_t bytes);
  void reset();
  uint16_t* data() const { return data_; }

 private:
  uint16_t* data_ = nullptr;
};

/// Where the tiles lie, in cells of the half-size image.
struct CalmoraTilePlan {
  uint32_t rows = 0, columns = 0;  // image size in pixels the plan is for
  CalmoraPattern netPattern = CalmoraPattern::kRggb;
  uint32_t paddedRows = 0, paddedColumns = 0;  // pixels
  uint32_t tileRows = 0, tileColumns = 0;
  ManagedArray<uint32_t> rowOrigin, columnOrigin;  // per tile
  uint32_t htpTiles = 0, cpuTiles = 0;
  uint32_t tiles() const { return tileRows * tileColumns; }
};

struct CalmoraBayerContext {
  // From the parameters.
  uint32_t bitDepthIn = 14, bitDepthOut = 14;
  uint32_t rows = 0, columns = 0;
  uint32_t modelId = 0;
  CalmoraMode mode = CalmoraMode::kGpu;
  uint32_t reserved = 0;
  float gainR = 1, gainG = 1, gainB = 1;
  bool addNoise = false;
  CalmoraPattern pattern = CalmoraPattern::kRggb;
  const uint8_t* levelMap = nullptr;

  uint32_t nContexts = 0;
  void* htp = nullptr;                 // the network, once it started
  mqv::TaskPool pool;                  // one worker per HTP context; stopped after the network goes
  std::unique_ptr<CalmoraCpuNet> net;  // mode 1 on the CPU, mode 0 on OpenCL

  // Made by Calmoracpu_Init.
  MHandle memory = nullptr;
  bool planned = false;
  CalmoraTilePlan plan;
  RpcBuffer htpIn, htpOut;                         // one slice of block x block x 4 per context
  ManagedArray<uint16_t> flipped;                  // the padded image in the network's pattern
  std::vector<float> noise;                        // block x block, added to every tile's result
  ManagedArray<float> cpuIn, cpuOut;               // mode 1: four planes of block x block
  std::unique_ptr<calmora::CalmoraOclParams> gpu;  // mode 0: the GPU stage's record, once it is set up
  ManagedArray<float> levels;                      // mode 0, level models: the net's input 1, as cpuIn
};

/// Whether the GPU mode of a model feeds its net the level map as a second input.
inline constexpr uint32_t kCalmoraLevelModels[] = {34513, 34517};
inline bool calmoraReadsLevels(uint32_t modelId) {
  return modelId == kCalmoraLevelModels[0] || modelId == kCalmoraLevelModels[1];
}

/// The network pattern of a model for an image pattern.
CalmoraPattern calmoraNetPattern(uint32_t modelId, CalmoraPattern image);
/// Checks the run parameters of p (depths, gains, size, pattern); false with a log line.
bool calmoraBayerParamsValid(const ZCMParam& p);
/// Copies the run parameters of p into the context.
void calmoraBayerTakeParams(CalmoraBayerContext& c, const ZCMParam& p);
/// Plans the tiles of the context's size and takes the plan's buffers from the context's manager:
/// 0 or 4.
int32_t calmoraBayerPlan(CalmoraBayerContext& c);
/// The image mirrored out to the padded size: each row continues with its own samples backwards from
/// its last one (work[c + k] = row[c - 1 - k]), and the rows past the end repeat the rows above them
/// backwards from the last one (row r copies row 2 rows - 1 - r); an image under half the padded size
/// reflects again.
void calmoraBayerPad(const uint16_t* image, uint32_t rows, uint32_t columns, uint16_t* work,
                     uint32_t paddedRows, uint32_t paddedColumns);
/// Mode 0: makes the OpenCL net when the handle has none and sets the GPU stage up for the plan,
/// releasing an earlier set-up first. 0, or the failing step's status.
int32_t calmoraBayerSetUpGpu(CalmoraBayerContext& c);

}  // namespace vorta
