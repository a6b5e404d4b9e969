// The RAW frame stages on the GPU: digital gain to 14 bits (plain, over a pedestal and with lens
// shading) and green equilibration.

#include <algorithm>

#include "runtime/opencl/users.h"
#include "stages/gpu/gpu_module.h"
#include "stages/gpu/hdr_gpu.h"
#include "stages/gpu/stage_memory.h"
#include "stages/raw/normalize14.h"

namespace vorta {
namespace {

using cl::ElementCode;
using cl::NdRange;
using gpu::Flow;
using gpu::KernelId;

// As the CPU form: 0.001 given as a float is off too.
constexpr float kEquilibrateOff = 0.001f;

// kernel and pedestal must agree: the pedestal kernel takes two arguments more than the other,
// squeeze and pedestal, and digitalGain picks the argument list by this flag, not by the kernel.
struct GainForm {
  KernelId kernel;
  gpu::KernelLabels labels;
  // Also decides what the record says after success: the pedestal as black level and the ISP gain
  // moved into sensorGain, or black level 0 and sensorGain as it was.
  bool pedestal;
};

constexpr GainForm kSignedGain{
    KernelId::kDigitalGain,
    {"clSetKernelArg apply_digitalgain_to14b_ocl", "clEnqueueNDRangeKernel apply_digitalgain_to14b_ocl"},
    false};
constexpr GainForm kPedestalGain{KernelId::kDigitalGainPedestal,
                                 {"clSetKernelArg apply_digitalgain_aitolq_to14b_ocl",
                                  "clEnqueueNDRangeKernel apply_digitalgain_aitolq_to14b_ocl"},
                                 true};

// The gain of the float form: the stretch of black .. white to 0 .. white times the ISP gain, Q10.
int32_t stretchGain(float ispGain, int32_t black) {
  // The divisor is held at 1 or more, so a black level at or above white gives neither a division
  // by zero nor a negative gain. With black 0 the stretch is 1, and an ISP gain of 2.0 gives 2048.
  const float stretch =
      (ispGain * static_cast<float>(kWhite14)) / static_cast<float>(std::max(kWhite14 - black, 1)) * 1024.0f;
  // Rounds to nearest by adding a half and truncating, which holds because the value is not
  // negative for a gain of 0 or more: 1536.5 becomes 1537.
  return static_cast<int32_t>(static_cast<double>(stretch) + 0.5);
}

// A frame the gain stages take: samples, an even size of at least 2 x 2, a pattern, and a row step
// of whole samples that holds a row (0: packed). Its row pitch in samples.
bool frameTaken(OclPPGModule* module, const _tag_RAWImage& frame, const char* stage, uint32_t* pitch) {
  const int w = frame.i32Width;
  // The step is in bytes and a sample takes two, hence 2 * w. For w = 4000 a step of 0 gives a
  // pitch of 4000 and one of 8192 gives 4096, while 7998, 8001 and a negative step are refused.
  // The pitch is left unset on refusal.
  if (!module || !frame.data || w < 2 || frame.i32Height < 2 || !valid_pattern(frame.bayer) ||
      (frame.step != 0 && frame.step < 2 * w) || frame.step % 2 != 0) {
    cl::logLine(cl::kHdrUser, "%s: frame not taken.\n", stage);
    return false;
  }
  *pitch = frame.step > 0 ? static_cast<uint32_t>(frame.step / 2) : static_cast<uint32_t>(w);
  return true;
}

// What every cell phase takes: the shift to 14 bits, the black level of the phase's colour and its
// gain. The record gets its 14-bit black levels and depth 14 here, before any kernel runs.
struct CellConstants {
  // 14 less the depth the frame came with: 4 for a 10-bit frame, 0 for a 14-bit one.
  int32_t shift;
  // Indexed by the position in the 2 x 2 cell, unlike the record's levels, which are indexed by
  // colour. The kernels can so stay free of the pattern.
  int32_t black[4];
  int32_t gain[4];
};

// Changes the record as well as reading it, so it must run once for a frame: a second call would
// find depth 14 and give a shift of 0. The gain formula is passed in because the plain stages and
// the lens shading stage differ in nothing else here.
CellConstants cellConstants(_tag_RAWImage& frame, int32_t (*gainOf)(float ispGain, int32_t black)) {
  CellConstants k{};
  // Copied before the loop, whose first turn overwrites element 0; the later levels are still
  // converted against the level the frame came with.
  const int32_t first = frame.lBlackLevel[0];
  for (int32_t& b : frame.lBlackLevel) b = black_to_14bit(b, first, frame.depth);
  // Must stand after the black levels are converted and before the depth becomes 14, as both steps
  // need the old depth.
  k.shift = 14 - frame.depth;
  frame.depth = 14;
  const BayerLayout layout{frame.bayer};
  for (int phase = 0; phase < 4; ++phase) {
    // Two phases of the same colour get the same level and, through it, the same gain.
    k.black[phase] = frame.lBlackLevel[static_cast<int>(layout.colour(phase))];
    k.gain[phase] = gainOf(frame.ispGain, k.black[phase]);
  }
  return k;
}

// Works in place on one buffer in this order: check the frame, take the memory, convert the
// record, run the kernel, then write the final levels and gains. The record's last changes wait
// for the kernel's status, so a caller can tell by the result whether they apply.
Status digitalGain(OclPPGModule* module, _tag_RAWImage& frame, const GainForm& form) {
  uint32_t pitch = 0;
  if (!frameTaken(module, frame, form.labels.arguments, &pitch)) return CL_INVALID_VALUE;
  const int w = frame.i32Width;
  const int h = frame.i32Height;
  const gpu::StageBuffer buffers[] = {
      {frame.data, frame.fd, static_cast<uint32_t>(h), pitch, ElementCode::kInt16, Flow::kInOut}};
  gpu::StageMemory mem;
  // Taken before cellConstants touches the record, so a frame whose memory cannot be had returns
  // with its depth and black levels unchanged.
  RETURN_IF_ERROR(module->take(buffers, &mem));

  const CellConstants k = cellConstants(frame, stretchGain);
  const int32_t shift = k.shift;
  const int32_t* black = k.black;
  const int32_t* gain = k.gain;
  // Read after cellConstants, so this is the first black level on the 14-bit scale.
  const int32_t pedestal = frame.lBlackLevel[0];
  // The share of the range left above the pedestal, in Q10 and rounded: 1024 for a pedestal of 0,
  // about 960 for one of a sixteenth of white.
  const auto squeeze = static_cast<int32_t>(
      static_cast<double>(kWhite14 - pedestal) / static_cast<double>(kWhite14) * 1024.0 + 0.5);
  // One work item handles a 2 x 2 cell, so a 4000 x 3000 frame runs 2000 x 1500 items.
  const NdRange cells = NdRange::of(static_cast<size_t>(w / 2), static_cast<size_t>(h / 2));
  const auto rowPitch = static_cast<int32_t>(pitch);
  Status stage = kOk;
  if (form.pedestal) {
    // Kernel arguments go by position, so this order has to match the kernel's parameters; squeeze
    // and pedestal stand between white and the black levels.
    module->launchInto(stage, form.kernel, form.labels, cells, nullptr, mem[0], rowPitch, shift, kWhite14,
                       squeeze, pedestal, black[0], black[1], black[2], black[3], gain[0], gain[1], gain[2],
                       gain[3]);
  } else {
    module->launchInto(stage, form.kernel, form.labels, cells, nullptr, mem[0], rowPitch, shift, kWhite14,
                       black[0], black[1], black[2], black[3], gain[0], gain[1], gain[2], gain[3]);
  }
  // A failed kernel leaves the record's converted black levels and 14-bit depth, not its final ones.
  RETURN_IF_ERROR(module->endInto(stage, form.labels, mem));

  // Reached after success alone. The samples now sit on one common level, so the four colours
  // share it.
  for (int32_t& b : frame.lBlackLevel) b = form.pedestal ? pedestal : 0;
  // Has to come before the ISP gain is reset: a sensor gain of 4 and an ISP gain of 1.5 leave 6
  // and 1.
  if (form.pedestal) frame.sensorGain *= frame.ispGain;
  frame.ispGain = 1.0f;
  return kOk;
}

}  // namespace

// The gain ends up in the samples while sensorGain keeps its value.
Status apply_digitalgain_to14b_ocl(OclPPGModule* module, _tag_RAWImage& frame) {
  return digitalGain(module, frame, kSignedGain);
}

// The product of sensorGain and ispGain is the same before and after, so later readers of the
// record still find the total gain.
Status apply_digitalgain_aitolq_to14b_ocl(OclPPGModule* module, _tag_RAWImage& frame) {
  return digitalGain(module, frame, kPedestalGain);
}

// Runs like digitalGain with a second, read-only buffer of one shading value a sample. It does no
// closing update of the record: the black levels stay at their converted 14-bit values, and stay
// so too when the kernel fails.
Status apply_lsc_digitalgain_to14b_ocl(OclPPGModule* module, _tag_RAWImage& frame, const int16_t* lsc,
                                       int lsc_fd, uint32_t lsc_pitch, bool keep_below_black) {
  uint32_t pitch = 0;
  // A negative width turns into a huge unsigned number and fails this comparison; widths of 0 and
  // 1 can pass it and are refused by frameTaken.
  if (!lsc || lsc_pitch < static_cast<uint32_t>(frame.i32Width) ||
      !frameTaken(module, frame, "apply_lsc_digitalgain_to14b_ocl", &pitch)) {
    return CL_INVALID_VALUE;
  }
  const int w = frame.i32Width;
  const int h = frame.i32Height;
  const gpu::StageBuffer buffers[] = {
      {frame.data, frame.fd, static_cast<uint32_t>(h), pitch, ElementCode::kInt16, Flow::kInOut},
      {const_cast<int16_t*>(lsc), lsc_fd, static_cast<uint32_t>(h), lsc_pitch, ElementCode::kInt16,
       Flow::kIn}};
  gpu::StageMemory mem;
  RETURN_IF_ERROR(module->take(buffers, &mem));

  // As the CPU form, the record keeps its ISP gain.
  const CellConstants k = cellConstants(frame, shading_gain_q10);
  const gpu::KernelLabels labels{"clSetKernelArg apply_lsc_digitalgain_to14b_ocl",
                                 "clEnqueueNDRangeKernel apply_lsc_digitalgain_to14b_ocl"};
  // The flag travels as an int because OpenCL does not allow bool as a kernel argument. The
  // frame's and the map's row pitches are separate and may differ.
  RETURN_IF_ERROR(module->enqueue(
      KernelId::kShadingGain, labels, NdRange::of(static_cast<size_t>(w / 2), static_cast<size_t>(h / 2)),
      nullptr, mem[0], static_cast<int32_t>(pitch), mem[1], static_cast<int32_t>(lsc_pitch), k.shift,
      kWhite14, keep_below_black ? 1 : 0, k.black[0], k.black[1], k.black[2], k.black[3], k.gain[0],
      k.gain[1], k.gain[2], k.gain[3]));
  return module->finish(labels, mem);
}

// Changes den in place from ori under three masks of one byte a 2 x 2 cell; base, face, sky and
// ghost become weights through backfillWeight.
Status backfill_raw_noise_with_mask_ocl(OclPPGModule* module, const uint16_t* ori, int ori_fd, int ori_step,
                                        uint16_t* den, int den_fd, int den_step, uint32_t width,
                                        uint32_t height, int base, int face, int sky, int ghost,
                                        const uint8_t* masks, int masks_fd) {
  const auto rowBytes = static_cast<int>(2 * width);
  if (!module || !ori || !den || !masks || width < 2 || height < 2 || base < 0 || base > gpu::kMaxIntensity ||
      (ori_step != 0 && ori_step < rowBytes) || (den_step != 0 && den_step < rowBytes) || ori_step % 2 != 0 ||
      den_step % 2 != 0) {
    cl::logLine(cl::kHdrUser, "backfill_raw_noise_with_mask_ocl: frames not taken.\n");
    return CL_INVALID_VALUE;
  }
  // With all four at the maximum the stage succeeds at once, before memory is taken, and den stays
  // as it came.
  if (base == gpu::kMaxIntensity && face == gpu::kMaxIntensity && sky == gpu::kMaxIntensity &&
      ghost == gpu::kMaxIntensity) {
    return kOk;
  }
  const uint32_t oriPitch = ori_step > 0 ? static_cast<uint32_t>(ori_step / 2) : width;
  const uint32_t denPitch = den_step > 0 ? static_cast<uint32_t>(den_step / 2) : width;
  const uint32_t cells = width / 2;
  // The masks lie one after another, a plane of cells apart: a 4000 x 3000 frame has 2000 cells a
  // row, 3000000 bytes a plane and 9000000 in all.
  const uint32_t plane = width * height / 4;
  // den comes first and so settles whether the three buffers are imported or copied; the kernel's
  // arguments name ori, mem[1], before it.
  const gpu::StageBuffer buffers[] = {
      {den, den_fd, height, denPitch, ElementCode::kInt16, Flow::kInOut},
      {const_cast<uint16_t*>(ori), ori_fd, height, oriPitch, ElementCode::kInt16, Flow::kIn},
      {const_cast<uint8_t*>(masks), masks_fd, 3, plane, ElementCode::kUint8, Flow::kIn},
  };
  gpu::StageMemory mem;
  RETURN_IF_ERROR(module->take(buffers, &mem));
  const gpu::KernelLabels labels{"clSetKernelArg backfill_raw_noise_with_mask_ocl",
                                 "clEnqueueNDRangeKernel backfill_raw_noise_with_mask_ocl"};
  RETURN_IF_ERROR(
      module->enqueue(KernelId::kBackfillRaw, labels, NdRange::of(cells, height / 2), nullptr, mem[1],
                      static_cast<int32_t>(oriPitch), mem[0], static_cast<int32_t>(denPitch), mem[2],
                      static_cast<int32_t>(cells), static_cast<int32_t>(plane), gpu::backfillWeight(base),
                      gpu::backfillWeight(face), gpu::backfillWeight(sky), gpu::backfillWeight(ghost)));
  return module->finish(labels, mem);
}

Status green_equilibrate_ocl(OclPPGModule* module, uint16_t* raw, int raw_fd, uint32_t width, uint32_t height,
                             uint16_t* work, int work_fd, int pattern, float thresh) {
  // Tested before the module and the frame, so a call with the stage off succeeds whatever else it
  // is given.
  if (thresh <= kEquilibrateOff) return kOk;
  // The range of the second kernel subtracts 10 and 8 from unsigned sizes; a smaller frame would
  // wrap to an enormous range.
  if (!module || !valid_pattern(pattern) || width < 10 || height < 8) {
    cl::logLine(cl::kHdrUser, "green_equilibrate_ocl: %ux%u frame or pattern %d not taken.\n", width, height,
                pattern);
    return CL_INVALID_VALUE;
  }
  // Rounded up, so an odd row keeps its last sample: a width of 11 gives 6.
  const uint32_t half = (width + 1) / 2;
  const bool imported = raw != nullptr && raw_fd >= 1;
  // The scratch buffer is never copied either way, and work may be null when raw is copied; when
  // raw is imported, work needs its own memory and descriptor too.
  const gpu::StageBuffer buffers[] = {
      {raw, raw_fd, height, width, imported ? ElementCode::kUint16 : ElementCode::kInt16, Flow::kInOut},
      {work, work_fd, height, half, ElementCode::kUint16, Flow::kScratch},
  };
  gpu::StageMemory mem;
  RETURN_IF_ERROR(module->take(buffers, &mem));
  // The pattern was checked above, so it is a valid index here.
  const uint32_t filters = kBayerFilterWords[pattern];
  const auto pitch = static_cast<int32_t>(width);
  const auto workPitch = static_cast<int32_t>(half);
  const gpu::KernelLabels copyLabels{"clSetKernelArg green_equilibrate_ocl0",
                                     "clEnqueueNDRangeKernel green_equilibrate_ocl0"};
  const gpu::KernelLabels passLabels{"clSetKernelArg green_equilibrate_ocl1",
                                     "clEnqueueNDRangeKernel green_equilibrate_ocl1"};
  // Both kernels are enqueued whatever the first gives; the stage's status is the or of all codes.
  Status stage = kOk;
  // Fills the half-width work buffer that the next kernel takes beside the frame, so the two
  // launches must keep this order.
  module->launchInto(stage, KernelId::kGreenCopy, copyLabels, NdRange::of(half, height), nullptr, mem[0],
                     pitch, mem[1], workPitch, filters);
  // An odd width adds one column: 4000 gives 1995, 4001 gives 1996.
  const size_t columns = (width & 1) + (width - 10) / 2;
  module->launchInto(stage, KernelId::kGreenEquilibrate, passLabels, NdRange::of(columns, height - 8),
                     nullptr, mem[0], pitch, mem[1], workPitch, filters, thresh);
  return module->endInto(stage, passLabels, mem);
}

}  // namespace vorta
