#pragma once

// Dravik: Bayer super-resolution of a burst. It aligns the frames to a reference, lets a network merge,
// denoise and demosaic them in 528 x 528 blocks and finishes every block on the CPU into one 16-bit
// B, G, R image of the frame's size (14-bit values).
//
// Call hx_dravik_initialize with the model index, store that index in `model`, fill the frames and the
// parameters and call hx_dravik_run_all; call hx_dravik_release at the end, also when initialisation
// failed. One record is used by one thread at a time; different records are independent. A run cannot
// be cancelled.

#include <vorta/hdr.h>
#include <vorta/kovi.h>

#include <array>
#include <cstdint>

#include "runtime/base/status.h"

namespace vorta {
namespace dravik {

/// Frames that the record holds; a run takes 1 to kMaxRunFrames of them.
inline constexpr int HX_DRAVIK_Input = 20;
/// The most frames that one run aligns and merges. Runs with fewer than 6 frames use frame
/// `idxref` alone.
inline constexpr int kMaxRunFrames = 8;
/// The result of hx_dravik_initialize when no OpenCL context can be made; the other handles are built.
inline constexpr vorta::Status kNoOpenCLContext = 4;
/// Networks that the module holds.
inline constexpr int kModelCount = 4;

/// Bits of `HX_DRAVIK_Param::verbose`.
enum Verbose : uint8_t {
  kVerboseValues = 1,     ///< The parameters, the GPU parameters and the reference choice.
  kVerboseTiming = 2,     ///< Stage and block timing lines.
  kVerboseAlignment = 8,  ///< Timing lines of the global alignment.
};

/// Normalisation of the network input (`norm`). Only kLinear has a forward form.
enum class Norm : uint8_t {
  kVarianceStabilising = 1,
  kLinearUngained = 2,
  kLinear = 3,
};

}  // namespace dravik
}  // namespace vorta

/// The run record. hx_dravik_initialize writes the defaults given here; the caller then fills the
/// frames and whatever differs.
struct HX_DRAVIK_Param {
  void* impl = nullptr;  ///< The run state while a run is in progress.
  uint8_t verbose = 0;   ///< vorta::dravik::Verbose bits.

  int32_t rawdark = 0;                     ///< Black level in raw units.
  std::array<float, 3> wbbgr = {1, 1, 1};  ///< White balance: B, G, R.
  uint8_t doccm = 0;                       ///< Apply `ccm` to every block.
  std::array<float, 9> ccm = {1.65625f,    -0.71875f, 0.0625f,     -0.15625f, 1.2890625f,
                              -0.1328125f, 0.109375f, -0.7265625f, 1.6171875f};  ///< Row-major, R, G, B.
  float sensorgain = 1;  ///< Drives the noise model of the normalisation.
  float ispgain = 1;
  float adrcgain = 1;  ///< Printed only.
  float shutter = 0;   ///< The caller's: the module neither reads nor writes it.
  float luxindex = 0;  ///< Printed only.
  /// The sensor gain in hundredths, as the caller rounded it: the module neither reads nor writes it.
  int32_t gain100 = 0;

  /// Lens-shading grids, read when `dolsc` is set: `i32Width` x `i32Height` f32 gains in planes 0 to 3
  /// in the order R, Gr, Gb, B (Gr: green on the rows of red), each spanning the whole frame.
  KoviOFFSCREEN lsc = {};
  uint8_t dogamma = 0;              ///< Map every block through the tone curve.
  const uint16_t* curve = nullptr;  ///< 257 values, or null for the built-in curve.

  int32_t count = 0;  ///< Frames, 1 to vorta::dravik::kMaxRunFrames.
  /// In: the reference frame; -k scores frames 0 to k and takes the sharpest, -count or less the
  /// middle one, count or more the last. Out: the frame that was used.
  int32_t idxref = 0;
  uint8_t dolsc = 0;  ///< Use the lens-shading grids and apply them to the output.
  float deblur = 0;   ///< Printed only.
  uint8_t norm = 3;   ///< vorta::dravik::Norm; a run refuses the other modes.
  int32_t model = 0;  ///< Network 0 to 3: the index given to hx_dravik_initialize.
  char tag[512] = "tmp";

  /// Output crop in pixels, all even: rows top..bottom, columns left..right. All 0: the whole frame.
  /// With a crop the output image has the crop's size.
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  int32_t facecnt = 0;                   ///< Non-zero when `facerect` holds the faces.
  std::array<int32_t, 4> facerect = {};  ///< The union of the faces: left, top, right, bottom.
  /// Optional 8-bit mask of the frame's size (plane 0 null: none); blocks whose window is all zero in it
  /// are skipped and stay zero.
  KoviOFFSCREEN mask = {};

  /// The frames: one plane of 16-bit Bayer samples of one even size, at least 672 x 672, pitch in bytes
  /// (0: packed). A run with fewer than 6 frames rewrites the reference frame's plane.
  std::array<KoviOFFSCREEN, vorta::dravik::HX_DRAVIK_Input> input = {};
  /// The result: format KOVI_PAF_MULTIFRAME_OUT, plane 0 of B, G, R u16 samples, pitch in bytes
  /// (0: packed).
  KoviOFFSCREEN output = {};
  /// Shared-memory descriptors of input i at i and of the output at `count`; 0 for plain memory.
  std::array<int32_t, vorta::dravik::HX_DRAVIK_Input + 1> rpc_fd = {};
  std::array<uint64_t, 2> reserved = {};

  int32_t tstep = 0;  ///< Timing of the last run.
  int64_t tstart = 0;
  int64_t tsum = 0;
  /// [0] the network, [1] the timer, [2] the frame stages (OpenCL); [3..7] unused.
  std::array<void*, 8> handle = {};
};

// C linkage carries the plain integer; the mark keeps a dropped result from compiling all the same.
extern "C" {

/// Writes the defaults, loads network `model` (0 to 3) for 264 x 264 tiles and starts the OpenCL frame
/// stages on any device (a GPU first). Returns 2 for a bad model or record, the network's status, or
/// the OpenCL layer's status with a log line when no device starts (no library, no platform, no
/// device, VORTA_OPENCL=off); the module has no CPU form. A bad model or a network that does not load
/// leaves the handles empty; without OpenCL the network and timer handles stay for release to free.
/// `width` and `height` are not used.
[[nodiscard]] int32_t hx_dravik_initialize(HX_DRAVIK_Param* mr, int width, int height, int model);

/// Runs the module once over `count` frames: writes `output` and `idxref`. Returns 2 for a record that
/// cannot be run (odd or small frames, a bad count, crop, format, model or norm), 5 before a successful
/// initialise (so also after one that found no OpenCL device), 4 without memory, or the failure of the
/// OpenCL device or the network. `output` holds zeros after a failure.
[[nodiscard]] int32_t hx_dravik_run_all(HX_DRAVIK_Param* mr);

/// Frees what initialisation made and clears the handles. Harmless on a record that holds nothing.
[[nodiscard]] int32_t hx_dravik_release(HX_DRAVIK_Param* mr);

ModuleVersion hx_dravik_version();

}  // extern "C"
