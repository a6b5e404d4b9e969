#pragma once

// Tolq: the glue of the multi-frame super-resolution step. It holds the multi-frame GPU layer's
// context from initialisation to release, checks the engine's run record and converts it into the
// multi-frame parameter record at every run, and prints both on request. It runs no pixel pass: the
// input frames and the output frame are left as they are, and the caller supplies the picture.
//
// Order of calls: hx_tolq_initialize once, then per run fill the record and call hx_tolq_run_all,
// and hx_tolq_release at the end. All calls come from one thread.

#include <vorta/kovi.h>

#include <cstdint>

#include "modules/module_version.h"

namespace vorta {

struct TolqContext;

/// The most input frames of one run.
inline constexpr int32_t kTolqMaxFrames = 20;
/// The most cells of the lens-shading grid (lscW x lscH).
inline constexpr int32_t kTolqMaxLscCells = 1024;

/// Bits of HX_TOLQ_Param::verbose.
enum TolqVerbose : uint8_t {
  kTolqPrintRecords = 1,  // the version, the converted record and the run's pointers
  kTolqPrintTimes = 2,    // step times
};

/// The engine's run record, caller memory.
struct HX_TOLQ_Param {
  TolqContext* handle;    // written by hx_tolq_initialize
  uint8_t verbose;        // TolqVerbose bits; hx_tolq_initialize clears it
  uint64_t zeroWords[2];  // the engine writes 0; the reset clears them
  uint32_t blackLevel;    // one black level for every Bayer channel
  uint8_t engineFlag;     // the engine writes 0; the reset clears it with the word after lscEnable
  uint8_t lscEnable;      // non-zero: the lens-shading grid is valid
  uint16_t zeroHalfWord;  // the reset clears it
  float awbGain[3];       // first colour, both greens, the other colour
  float sensorGain;       // multiplied by 5 in place by every run
  float ispGain;
  float adrcGain;  // the reset sets 1.0
  float shutter;   // with luxIndex and the next four, 0 after the reset
  float luxIndex;
  float moreGains[4];
  float unitGain;    // the reset sets 1.0
  int32_t frameNum;  // input frames, 1 to kTolqMaxFrames
  int32_t refIndex;
  // From here through afterOutput the reset clears every byte.
  uint32_t zeroWord;
  int32_t lscW, lscH;   // grid size in cells, at most kTolqMaxLscCells together
  float* lscPlanes[4];  // one grid of lscW x lscH values per Bayer phase
  int32_t lscPitches[4];
  KoviOFFSCREEN frames[kTolqMaxFrames];   // RAW frames; the first one's format and size hold for all
  KoviOFFSCREEN output;                   // the 16-bit BGR output frame (0x604)
  uint8_t afterOutput[16];                // cleared by the reset, read by nothing
  int32_t rpc_fd[kTolqMaxFrames + 1];     // FastRPC descriptors: the input frames, then the output
  uint64_t tail[8];                       // release clears all eight when the first is set
  long (*fnProgress)(long, long, void*);  // the engine's callback; the glue never calls it
  void* pUserData;
};

extern "C" {

ModuleVersion hx_tolq_version();
/// Resets the record (all but rpc_fd), makes the glue's context for frames of width x height (and
/// records `third`), and takes the GPU layer's context and its memory objects for one frame, handing
/// it `third` and the caller's shared-memory pool (its buffer and two words: the engine gives its
/// descriptor and size; null and 0 when it has none). Returns 0, also when the device has no OpenCL:
/// the glue runs no kernel. Returns 2 for a null record and 4 when the context cannot be made (the
/// handle stays null).
[[nodiscard]] int32_t hx_tolq_initialize(HX_TOLQ_Param* param, uint32_t width, uint32_t height,
                                         uint32_t third, void* pool, uint32_t poolWord1, uint32_t poolWord2);
/// One run: multiplies sensorGain by 5, checks the record and converts it. Returns 0 for a record
/// that converted; 2 for a record that was not initialised, a frame count outside 1 to 20, a frame
/// format other than the 10-, 12- and 14-bit RAW codes, a missing frame plane, or an enabled
/// lens-shading grid that is empty, too large or missing. The frames are never read or written.
[[nodiscard]] int32_t hx_tolq_run_all(HX_TOLQ_Param* param);
/// Releases the GPU layer's memory and context and the glue's context, and clears the handle. A
/// null record or handle does nothing.
void hx_tolq_release(HX_TOLQ_Param* param);

}  // extern "C"

}  // namespace vorta
