#pragma once

// Calmora Bayer: the denoise of a 16-bit Bayer image in place. The image is seen as a half-size
// image of four channels, one per position of the 2 x 2 cell, and denoised in tiles of 512 x 512
// cells that overlap by 32. The tiles run on the HTP network (model 3833); in the GPU mode an OpenCL
// stage prepares and writes back each tile around an OpenCL network.
//
// Order of calls: Calmora_Init (or Calmora_Init_Htp) once; per image size Calmoracpu_Init, any number
// of Calmora or Calmora_WithBlackLevel runs, Calmoracpu_UnInit; Calmora_UnInit once. One handle serves
// one caller at a time.

#include <vorta/hdr.h>

#include <cstdint>

#include "modules/calmora/calmora_status.h"
#include "modules/module_version.h"
#include "runtime/platform/memory_manager.h"

namespace vorta {

/// Bayer pattern codes of this module: the letters name the 2 x 2 cell row by row. The quad codes
/// have 4 x 4 cells with each colour in a 2 x 2 block. (The engine's own pattern numbers RGGB, GRBG,
/// GBRG, BGGR as 0 to 3 map to 1, 2, 3, 0.)
enum class CalmoraPattern : uint32_t {
  kBggr = 0,
  kRggb = 1,
  kGrbg = 2,
  kGbrg = 3,
  kQuadBggr = 4,
  kQuadRggb = 5,
  kQuadGrbg = 6,
  kQuadGbrg = 7,
};

/// Execution modes (`iUse_hta`).
enum class CalmoraMode : uint32_t {
  kGpu = 0,         // refused by Calmora_Init; Calmoracpu_Init sets up the OpenCL stage and net
  kHtpWithCpu = 1,  // a CPU thread takes 8 of every 30 tiles; kept only by a handle whose HTP network
                    // did not start, so the HTP's tiles fail
  kHtp = 2,         // the HTP only; every handle whose network started runs in this mode
};

/// The parameter record. The module reads it at every call that takes it and keeps no pointer to it.
struct ZCMParam {
  uint32_t iBitDepthIn;   // bits per input sample, 1 to 16
  uint32_t iBitDepthOut;  // bits per output sample, 1 to 16
  uint32_t iReserved;     // copied into the handle, read by nothing
  float fGainR;           // gains of the red, both green and the blue samples, above 0
  float fGainG;
  float fGainB;
  uint32_t iReserved6to9[4];  // callers write 0 here; nothing reads them
  uint32_t iHeight;           // image rows and columns: even, and multiples of 4 for the quad patterns
  uint32_t iWidth;
  uint32_t iModelindex;    // a model index 0 to 64, or a model id; 3833 has the HTP network
  uint32_t iUse_hta;       // CalmoraMode
  uint32_t iBayerPattern;  // CalmoraPattern of the image
  uint32_t iAdd_noise;     // non-zero: add the library's fine zero-mean noise to the result
  // Per-cell level in percent, read by the GPU mode of models 34513 and 34517 only: iHeight / 2 rows of
  // padded columns / 2 cells, the padded columns being max(iWidth, 1024).
  const uint8_t* pLevelMap;
};

extern "C" {

const ModuleVersion* Calmora_GetVersion();
/// Writes the defaults of every field but pLevelMap: depths 14, gains 1, 3000 x 4000, index 3361,
/// mode 0, pattern RGGB, no noise.
void Calmora_GetDefaultParam(ZCMParam* p);
/// Maps a model index (0 to 64) to its id; anything above 64 comes back unchanged.
uint32_t Calmora_ModelId(uint32_t index);

/// Calmora_Init_Htp with 4 HTP contexts.
[[nodiscard]] int32_t Calmora_Init(void** handle, const ZCMParam* p);
/// Makes the handle and loads the network with `nContexts` contexts (1 to 16). The handle is stored
/// in `*handle` before any check and stays there after a refusal: release it with Calmora_UnInit.
/// Returns 0, 2 refused (GPU mode, a model without network), 4 out of memory or the wrapper's status.
/// Once the network has started the handle runs in mode 2, whatever iUse_hta asked for; a mode 1
/// handle that is refused or whose start fails keeps mode 1, and Calmoracpu_Init sets up its CPU share.
[[nodiscard]] int32_t Calmora_Init_Htp(void** handle, const ZCMParam* p, uint32_t nContexts);
/// Plans the tiles of the image size in p and takes the run's buffers, from `memoryManager` (null: the
/// heap). Returns 0, 2 for a mode 2 handle without network or bad parameters, 4 out of memory. What was
/// taken before a failure is given back by Calmoracpu_UnInit.
[[nodiscard]] int32_t Calmoracpu_Init(MHandle memoryManager, void* handle, const ZCMParam* p);
/// Gives back what Calmoracpu_Init took, through the same manager. Returns 0.
[[nodiscard]] int32_t Calmoracpu_UnInit(MHandle memoryManager, void* handle, const ZCMParam* p);
/// Releases the network, the pool and the handle. Null answers 0.
[[nodiscard]] int32_t Calmora_UnInit(void* handle);

/// Denoises `image` (iHeight x iWidth u16 samples, rows without gaps) in place. `callback`, when
/// given, is called as callback(0, 0, user) before each tile; 6 cancels. Returns 0, 2 for a handle
/// that is not ready or bad parameters, 4 out of memory, 6 cancelled, or the wrapper's or Ovra's
/// status of a failed tile; after a cancel or a failure the samples of the tiles that did not finish
/// keep their input values (a mode 1 handle writes its CPU tiles and returns 2 for the HTP's). A size
/// other than Calmoracpu_Init's is planned again.
[[nodiscard]] int32_t Calmora(void* handle, const ZCMParam* p, uint16_t* image,
                              BRHDR_ProgressCallback callback, void* user);
/// The same for a black-subtracted signed image: each sample first moves by 4 x the sum of the
/// negative samples of its cell position over the sample count, and is clamped at 0; the result is
/// written back over `image`.
[[nodiscard]] int32_t Calmora_WithBlackLevel(void* handle, const ZCMParam* p, int16_t* image,
                                             BRHDR_ProgressCallback callback, void* user);

}  // extern "C"

}  // namespace vorta
