#pragma once

// The private context behind a Calmora RGB handle, shared by the tiled run and the block interface.

#include <cstdint>
#include <memory>
#include <vector>

#include "image/mqv/task_pool.h"
#include "modules/calmora/calmora_rgb.h"
#include "modules/calmora/cpu_net.h"
#include "runtime/platform/htp.h"

namespace vorta {

inline constexpr char kCalmoraRgbTag[] = "Zel_RGBDenoise_L2";
inline constexpr uint32_t kCalmoraRgbChannels = 3;
inline constexpr uint32_t kCalmoraRgbOverlap = 32;
inline constexpr uint32_t kCalmoraRgbMultiFrameTile = 544;
inline constexpr uint32_t kCalmoraRgbTasks = 4;
/// The float nearest 1/65535.
inline constexpr float kCalmoraInverseQuant = 1.5259022e-05f;

/// Which input layout the block interface was set up for.
enum class CalmoraNetLayout : uint8_t { kPlanar = 0, kNhwc = 4 };

struct CalmoraBlockSlot {
  HtpTensor input;
  HtpTensor output;
};

struct CalmoraRgbContext {
  long (*progress)(long, long, void*) = nullptr;
  void* user = nullptr;
  int32_t nContexts = 0;
  uint32_t rawFormat = 0;
  uint32_t width = 0, height = 0;
  uint32_t bitDepthIn = 14, bitDepthOut = 14;
  uint32_t modelId = 0;
  uint32_t useHta = 0;
  int32_t level = 0;
  uint32_t overlapRows = kCalmoraRgbOverlap, overlapCols = kCalmoraRgbOverlap;
  uint32_t tileRows = 512, tileCols = 512;
  CalmoraNetLayout netLayout = CalmoraNetLayout::kPlanar;
  void* htp = nullptr;
  mqv::TaskPool pool;
  std::vector<uint16_t> htpIn, htpOut;  // one 512 x 512 x 3 slot per task
  std::vector<CalmoraBlockSlot> slots;  // the block interface's, one per HTP context
  std::unique_ptr<CalmoraCpuNet> net;   // mode 1: the CPU share's network
  std::vector<float> netIn, netOut;     // its three planes of 512 x 512
  bool ready = false;                   // init finished
};

/// The parameter copy of init; `multiFrame` selects 544-pixel blocks, `nhwcInput` the NHWC layout.
void Calmora_SetParam_RGB(CalmoraRgbContext* context, const ZCMParam_RGB* p, int32_t multiFrame,
                          int32_t nhwcInput);
/// Loads the model's network with `nContexts` contexts: 0, 2 for a model without one, or the wrapper's
/// status.
int32_t Calmora_HtpInit_RGB(CalmoraRgbContext* context, uint32_t nContexts);
/// A new context holding `p`'s parameters, as Calmora_SetParam_RGB takes them; null when memory runs out.
CalmoraRgbContext* calmoraRgbCreate(const ZCMParam_RGB* p, int32_t multiFrame, int32_t nhwcInput);
/// Releases what a context holds and the context.
void calmoraRgbRelease(CalmoraRgbContext* context, uint32_t htpContexts);

/// The tiles of a height x width image and their shares: the CPU takes the last T / 6 + 1 when it
/// shares the run, and task k of the HTP tiles first[k] .. end[k] - 1.
struct CalmoraRgbSplit {
  uint32_t tilesY, tilesX, cpuTiles, htpTiles;
  uint32_t first[kCalmoraRgbTasks], end[kCalmoraRgbTasks];
  uint32_t tiles() const { return tilesY * tilesX; }
};
CalmoraRgbSplit calmoraRgbSplit(uint32_t height, uint32_t width, bool cpuShare);

}  // namespace vorta
