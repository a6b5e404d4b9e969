#pragma once

// Calmora RGB: the denoise of a 16-bit three-channel image by an HTP network, in 512 x 512 tiles
// blended over 32-pixel overlaps, and a per-block interface for callers that cut their own blocks.

#include <cstdint>

#include "modules/calmora/calmora_status.h"
#include "modules/module_version.h"
#include "runtime/platform/memory_manager.h"

namespace vorta {

struct ZCMParam_RGB {
  uint32_t iRawformat;    // channel order: 0 and 1 put the third sample first, 2 keeps the order
  uint32_t iBitDepthIn;   // bits per input sample, 1 to 16
  uint32_t iBitDepthOut;  // bits per output sample, 1 to 16
  uint32_t iHeight;
  uint32_t iWidth;
  uint32_t iModelindex;                   // a model index 0 to 77, or a model id
  uint32_t iUse_hta;                      // 0 GPU (refused), 1 HTP with a CPU share, 2 HTP only
  int32_t iLevel;                         // denoise level in percent; the networks take none
  long (*fnProgress)(long, long, void*);  // called (0, 0, pUserData) before each tile; 6 cancels
  void* pUserData;
  MHandle hMemMgr;  // the run's image-sized buffers (7 bytes a pixel at most); null: the heap
};

extern "C" {

const ModuleVersion* Calmora_GetVersion_RGB();
void Calmora_GetDefaultParam_RGB(ZCMParam_RGB* p);
/// Maps a model index (0 to 77) to its id; 32 and anything above 77 come back unchanged.
uint32_t Calmora_ModelId_RGB(uint32_t index);
/// Writes {channels 3, block height 512, block width 512, extra input channels 0}; returns 0.
[[nodiscard]] int32_t Calmora_GetBlockInfo_RGB(uint32_t info[4]);
/// The inverse quantisation of a block's output: scale 1/65535, offset 0, whatever the handle.
[[nodiscard]] int32_t Calmora_GetInverQnt_RGB(void* handle, float* scale, int32_t* offset);

/// Opens a handle for the tiled run of models 3831 and 3832. Returns 0, 2 refused (GPU mode, another
/// model), 4 out of memory or the wrapper's status; after a failure `*handle` is null.
[[nodiscard]] int32_t Calmora_Init_RGB(void** handle, const ZCMParam_RGB* p);
/// Releases a handle: 0, or 1 for a null one.
[[nodiscard]] int32_t Calmora_UnInit_RGB(void* handle, const ZCMParam_RGB* p);
/// Denoises `image` (iHeight x iWidth x 3 u16, no gaps) in place. Returns 0, 2 for a handle that is not
/// ready or a bad format or depth, 4 out of memory, 6 cancelled or the wrapper's status; after a cancel
/// or a failed tile the pixels of the tiles that did not finish keep their input values.
[[nodiscard]] int32_t Calmora_RGB(void* handle, const ZCMParam_RGB* p, uint16_t* image);

/// The block interface: blocks of 512 x 512 x 3 u16 in the network's own domain.
[[nodiscard]] int32_t Calmora_BlockInit_RGB(void** handle, const ZCMParam_RGB* p);
[[nodiscard]] int32_t Calmora_BlockInitN_RGB(void** handle, const ZCMParam_RGB* p, int32_t n);
[[nodiscard]] int32_t Calmora_BlockProcess_RGB(void* handle, const ZCMParam_RGB* p, const uint16_t* in,
                                               uint16_t* out);
/// Runs one block on HTP context k: 0, 2 for a bad handle or k, or the wrapper's status.
[[nodiscard]] int32_t Calmora_BlockProcessN_RGB(void* handle, const ZCMParam_RGB* p, const uint16_t* in,
                                                uint16_t* out, int32_t k);
[[nodiscard]] int32_t Calmora_BlockUnInit_RGB(void* handle, const ZCMParam_RGB* p);

/// The multi-frame family: no network serves it, so init always refuses (2) and process answers 2.
int32_t Calmora_BlockInit2_RGB(void** handle, const ZCMParam_RGB* p);
int32_t Calmora_BlockUnInit2_RGB(void* handle, const ZCMParam_RGB* p);
int32_t Calmora_BlockProcess2_RGB(void* handle, const ZCMParam_RGB* p, const int16_t* in, uint16_t* out);

}  // extern "C"

}  // namespace vorta
