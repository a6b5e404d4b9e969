#pragma once

// Plev: aligns a burst of Bayer frames, fuses it and denoises the result block by block.
//
// Set `verbose` and `align_mode` and call zel_plev_initialize. For each run fill in the frames and call
// zel_plev_run_all. Call zel_plev_release at the end, also when initialisation failed. One record is
// used by one thread at a time; different records are independent.

#include <vorta/hdr.h>
#include <vorta/kovi.h>

#include <array>
#include <cstdint>

#include "runtime/base/progress.h"
#include "runtime/base/status.h"

namespace vorta {
namespace plev {

class PLEV;

/// The longest burst that the run record holds.
inline constexpr int kMaxFrames = 16;

/// The longest burst that the GPU's alignment and fusion take; a longer one runs on the CPU's routes
/// only.
inline constexpr int OCL_MAX_FRAME = 6;

/// Bits of `PLEV_Param::verbose`.
enum Verbose : uint8_t {
  kVerboseValues = 1,  ///< Banners, parameters and results.
  kVerboseTiming = 2,  ///< Step times and the block pipeline's performance report.
  kVerboseDumps = 4,   ///< Every block's network input and output, as files.
  kVerboseTrace = 8,   ///< Stage tags and a line per frame and task.
};

}  // namespace plev

/// One input frame: its layout and how it was exposed.
struct PLEV_FrameParam {
  int width = 0;
  int height = 0;
  int step = 0;   ///< Bytes per row.
  int depth = 0;  ///< Bits per sample.
  int bayer = 0;  ///< Bayer pattern.
  float ev = 0;
  float sensorgain = 1;
  float ispgain = 1;
  float totalgain = 1;
  float adrcgain = 1;
  float shutter = 0;
  std::array<float, 3> awb = {1, 1, 1};                    ///< R, G, B.
  std::array<float, 9> ccm = {1, 0, 0, 0, 1, 0, 0, 0, 1};  ///< Colour matrix, row-major.
  std::array<int, 4> blacklevel = {};                      ///< R, Gr, Gb, B, at 14-bit scale.
  int luxindex = 0;
  std::array<int, 2> zero = {};  ///< Two words that stay 0.
  int rotation = 0;              ///< Degrees.
  int fd = -1;                   ///< dma-buf descriptor of the samples; -1 for plain memory.
  /// Words that the frame record keeps after its descriptor; our frames have none, so they stay 0.
  std::array<int, 9> tail = {};
  int reserved = 0;  ///< Ends the record on the caller's side; not read.
};

/// The run record, which the caller owns and lays out as its own state: its fields, their order and
/// sizes are fixed. Initialisation keeps `verbose`, `noise_scale`, `align_mode` and `frame`, and puts
/// every other field back to its default.
struct PLEV_Param {
  plev::PLEV* impl = nullptr;  ///< Owned, from initialisation to release.
  uint8_t verbose = 0;         ///< plev::Verbose bits.

  int rawdark = 0;                         ///< Black level of frame 0.
  std::array<float, 3> wbbgr = {1, 1, 1};  ///< White balance of frame 0: B, G, R.
  /// Colour matrix, row by row (each row sums to 1); the camera leaves the default.
  std::array<float, 9> ccm = {1.65625f,    -0.71875f, 0.0625f,     -0.15625f, 1.2890625f,
                              -0.1328125f, 0.109375f, -0.7265625f, 1.6171875f};
  float sensorgain = 1;
  float ispgain = 1;
  float adrcgain = 1;
  float luxindex = 0;
  float noise_scale = 1;  ///< Scales the noise model: the larger, the more readily frames are merged.

  /// Lens-shading gains, read when `lsc` is set: red, green on red's rows, green on blue's rows, blue.
  /// The grids span the whole frame and stay the caller's.
  int lsc_cols = 0;
  int lsc_rows = 0;
  std::array<const float*, 4> lsc_table = {};
  std::array<int, 4> lsc_step = {};  ///< Bytes.

  int count = 0;  ///< Frames in the burst, 1 to plev::kMaxFrames.
  /// In: the reference frame; -k picks the sharpest of frames 0 to k. Out: the frame that was used.
  int idxref = 0;
  uint8_t bpc = 0;  ///< Non-zero: correct hot pixels first.
  uint8_t lsc = 0;  ///< Non-zero: the lens-shading fields hold a table.
  float dni = 1;    ///< Noise factor of the half-float transfer curve.
  uint8_t deblur = 0;
  uint8_t usm = 0;
  uint8_t newfilter = 0;
  int align_mode = 0;  ///< The routes that a run takes: see modules/plev/mode.h. The camera uses 3.
  uint8_t rsz = 0;

  /// The crop that is scaled to the output; all zero for the whole frame.
  int top = 0;
  int bottom = 0;
  int left = 0;
  int right = 0;

  /// Each frame's exposure, at indices 0 to `count` - 1.
  std::array<PLEV_FrameParam, plev::kMaxFrames + 1> frame;
  /// Unpacked 10-, 12- or 14-bit Bayer frames of one even size, without row padding. A run may rewrite
  /// their samples.
  std::array<KoviOFFSCREEN, plev::kMaxFrames> input = {};
  /// Plane 0 receives TWO packed images of 14-bit values in 16-bit words, one behind the other: the
  /// denoised picture, then the merely fused one. Modes without a network write only the latter, in the
  /// first place. Pixels are B, G, R, or one Bayer sample in the Bayer modes.
  KoviOFFSCREEN output = {};
  /// FastRPC descriptors: of `input[i]` at i, of `output` at `count`. 0 for plain memory.
  std::array<int, plev::kMaxFrames + 1> rpc_fd = {};
  float gain_before_clm = 1;  ///< Gain that the network sees; it is taken out again afterwards.

  /// The entry points' step timer (the timing bit of `verbose` prints it).
  int step_no = 0;
  int64_t tick = 0;
  int64_t sum = 0;

  /// Owned like impl: slot 1 the network database marker, slot 3 the shared-memory record, slot 4 the
  /// block pipeline; the other slots stay null.
  std::array<void*, 8> handle = {};
  BRHDR_ProgressCallback callback = nullptr;  ///< Asked between blocks, from another thread; 6 cancels.
  void* user = nullptr;
};

/// Resets the record, makes its implementation for frames of width x height and starts OpenCL in the
/// background. Each run takes its window from its own frames.
Status zel_plev_pre_initialize(PLEV_Param* mr, int width, int height);

/// Pre-initialises for the caller's frames of width x height and loads denoise model `clmmodel` (-1 for
/// none) with HTP use `iUse_hta` (0 to 2).
/// Returns the denoiser's status, or -5 when a chosen OpenCL device does not start. Every later run
/// repeats a failure. A machine without any OpenCL device is no failure: initialisation answers 0 and
/// the runs take the CPU forms, as the whole library does without a GPU.
Status zel_plev_initialize(PLEV_Param* mr, int width, int height, int clmmodel, int iUse_hta);

/// Processes one burst. Returns 2 for a record that cannot be run (among them gains, shutters, the run's
/// white balance or noise scale that are zero, negative or not finite, and black levels at or above the
/// white level, for which the arithmetic has no defined result), or a failure of the GPU or the
/// network. A cancel stops the block pipeline and the run still ends with 0: the blocks not reached
/// keep what the output held, and the caller that must report the cancel remembers the callback's 6.
Status zel_plev_run_all(PLEV_Param* mr);

/// Frees everything that initialisation made. Harmless on a record that holds nothing.
Status zel_plev_release(PLEV_Param* mr);

/// The counterpart of zel_plev_pre_initialize; zel_plev_release ends with it.
Status zel_plev_post_release(PLEV_Param* mr);

ModuleVersion zel_plev_version();

/// Fills *v with the OpenCL layer's version record; a null v is left alone.
void plev_ocl_version(ModuleVersion* v);

}  // namespace vorta
