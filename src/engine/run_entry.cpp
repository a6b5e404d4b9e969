/*
 * Takes one burst from the host's frames to the host's output image, and answers separately which
 * frame would be the reference. A run checks its input, brings its copy of the frame records to 14
 * bits and settles the multi-frame mode, which decides the Tolq set-up and the picture buffer's
 * size and source. The body fills that buffer and the conversion writes it out. The handle carries
 * mode, pool and GPU state between the steps, so their order matters; resources are given back in
 * the reverse order of their taking. The reference query repeats the grouping and ordering steps
 * without a handle.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "engine/camera_profile.h"
#include "engine/engine.h"
#include "engine/gpu_twins.h"
#include "engine/multi_frame_step.h"
#include "engine/output_conversion.h"
#include "engine/pipeline.h"
#include "engine/preprocess.h"
#include "engine/run_entry.h"
#include "engine/tolq_step.h"
#include "image/mqv/alloc.h"
#include "image/mqv/dump.h"
#include "image/mqv/log.h"
#include "image/mqv/parallel.h"
#include "image/mqv/stopwatch.h"
#include "image/mqv/zizirad.h"
#include "runtime/base/aligned_block.h"
#include "runtime/base/progress.h"
#include "runtime/base/scope_guard.h"
#include "stages/pixels/frame_demosaic.h"
#include "stages/raw/frame_select.h"
#include "stages/raw/normalize14.h"

namespace vorta {

namespace {

constexpr float kModeChoiceEvTolerance = 0.25f;
constexpr int kThirdLens = 3;
constexpr float kPslAdrcInvalid = 1.2f;
constexpr int kBgrBits = 14;
constexpr int kDeepDepth = 16;

// Frames deeper than 14 bits are brought to 14 bits once, before any stage reads them as signed.
void reduce_to_14_bits(std::vector<_tag_RAWImage>& frames) {
  for (_tag_RAWImage& f : frames) {
    if (f.depth != kDeepDepth) continue;
    // Source and destination are the same memory: the samples are converted in place.
    CovertRawToCertainBit(reinterpret_cast<unsigned char*>(f.data), reinterpret_cast<unsigned char*>(f.data),
                          f.i32Width, f.i32Height, f.step, kDeepDepth, kBgrBits);
    // Kept aside because the loop overwrites entry 0 first, while each entry has to be converted
    // against the original value.
    const int first = f.lBlackLevel[0];
    for (int& b : f.lBlackLevel) b = black_to_14bit(b, first, kDeepDepth);
    f.depth = kBgrBits;
  }
}

// The BGR result buffer of a run, zeroed so that a failed run converts defined contents only. The
// Tolq mode takes it from the handle's pool, every other mode from the heap.
struct BgrBuffer {
  // Takes two bytes per sample. A pool request above INT32_MAX bytes is not made and leaves data
  // null, which the run reports as kNoMemory.
  BgrBuffer(size_t samples, mqv::ZiziRad* pool) : pool(pool) {
    const size_t bytes = samples * 2;
    if (pool) {
      data =
          bytes <= INT32_MAX
              ? static_cast<uint16_t*>(mqv::ez_reuse(pool, static_cast<int32_t>(bytes), mqv::kFreeChunksOnly))
              : nullptr;
      fd = pool->pool_fd;
    } else {
      data = static_cast<uint16_t*>(mqv::fastMalloc(bytes));
    }
    // fastMalloc's large blocks are fresh mapped pages: zeros already, whose pages fault in only
    // where and when the multi-frame step writes them. Pool chunks and heap blocks are cleared in
    // stripes on the loop pool.
    if (!data || (!pool && comes_zeroed(bytes))) return;
    constexpr size_t kStripe = size_t{1} << 20;  // samples
    // Rounded up so that a partial stripe is cleared too: 2,500,000 samples make 3 stripes, and
    // the last one clears the remaining 402,848.
    const int stripes = static_cast<int>((samples + kStripe - 1) / kStripe);
    mqv::parallel_for(mqv::Range(0, stripes), [&](const mqv::Range& r) {
      for (int k = r.start; k < r.end; ++k) {
        const size_t first = k * kStripe;
        std::memset(data + first, 0, std::min(kStripe, samples - first) * 2);
      }
    });
  }
  ~BgrBuffer() { release(); }
  // The run calls this itself to return the memory before the Tolq module stops. Clearing data
  // keeps the destructor from passing the same block on a second time.
  void release() {
    if (pool)
      mqv::ez_free(pool, data);
    else
      mqv::fastFree(data);
    data = nullptr;
  }
  BgrBuffer(const BgrBuffer&) = delete;
  BgrBuffer& operator=(const BgrBuffer&) = delete;
  mqv::ZiziRad* pool;
  uint16_t* data = nullptr;
  int32_t fd = 0;  // heap memory has no descriptor
};

// Pitches are in bytes and samples take two, so 4000 columns need at least 8000 in both planes: a
// row of interleaved half-width chroma holds as many samples as a row of luma.
bool output_usable(const KoviOFFSCREEN* out, int w, int h) {
  return out && out->ppu8Plane[0] && out->ppu8Plane[1] && out->i32Width == w && out->i32Height == h &&
         out->pi32Pitch[0] >= 2 * w && out->pi32Pitch[1] >= 2 * w;
}

}  // namespace

// Proposes a mode without changing the caller's frames. kPlev is the answer unless the fast input
// mode forces kTolq or the trial ordering succeeds with another proposal.
void choose_sr_mode(const std::vector<_tag_RAWImage>& frames, const BRHDR_Param* param, int* sr_mode) {
  *sr_mode = static_cast<int>(MultiFrameMode::kPlev);
  log_frame_evs(frames);
  const InputMode im = static_cast<InputMode>(param->input_mode);
  // In these three layouts the last frame's ADRC gain can rule out the other modes: 1.3 ends here
  // with kPlev, while exactly 1.2 goes on.
  if ((im == InputMode::kLastFirstByGain || im == InputMode::kMiddleReference ||
       im == InputMode::kHostReference) &&
      frames.back().adrcGain > kPslAdrcInvalid) {
    MQV_LOG_AT(2, "PSL adrc invalid!");
    return;
  }
  std::vector<float> evs;
  for (const _tag_RAWImage& f : frames) evs.push_back(f.ev);
  const std::vector<EvGroup> groups = group_by_ev(evs, kModeChoiceEvTolerance);
  if (im == InputMode::kFast) {
    *sr_mode = static_cast<int>(MultiFrameMode::kTolq);
    return;
  }
  // The ordering is run only for its mode proposal; the copied frames, the candidates and the
  // range are dropped afterwards.
  std::vector<_tag_RAWImage> copy = frames;
  for (size_t i = 0; i < copy.size(); ++i) copy[i].input_index = static_cast<int>(i);
  std::vector<RAWImageSelect> candidates;
  int select_range = 1;
  // Starts from kPlev and is taken over only on success, so a proposal left by a failed ordering
  // is ignored.
  int proposal = *sr_mode;
  if (input_reorganize(copy, groups, &candidates, param->input_mode, kChooseMultiFrameMode, &param->faces,
                       &select_range, &proposal) == kOk)
    *sr_mode = proposal;
}

// Leaves the run's mode in the handle, in the parameter block and in the return value. The profile
// lookup must already be done, since an engine-chosen mode depends on handle->run.profile. A mode
// given by the host is taken as it stands.
int choose_run_mode(BRHDR_Handle* handle, const std::vector<_tag_RAWImage>& frames, BRHDR_Param* param) {
  handle->sr_mode = static_cast<int>(MultiFrameMode::kPlev);
  handle->force_mode = param->force_mode;
  if (param->force_mode == kChooseMultiFrameMode) {
    if (handle->run.profile.has(kAlwaysPlev)) {
      // Records the profile's choice as a forced mode; sr_mode already holds kPlev. When
      // choose_sr_mode() decides instead, force_mode stays at kChooseMultiFrameMode.
      handle->force_mode = static_cast<int>(MultiFrameMode::kPlev);
    } else {
      choose_sr_mode(frames, param, &handle->sr_mode);
    }
  } else {
    handle->sr_mode = param->force_mode;
  }
  param->sr_mode = handle->sr_mode;
  return handle->sr_mode;
}

// Modes 0 and 1 need 672, modes 2 and 3 the general minimum, and every other value, including one
// outside the enum, falls through to 544.
int32_t smallest_frame_side(int32_t mode) {
  constexpr int32_t kSuperResolutionSide = 672;
  constexpr int32_t kBlockFusionSide = 544;
  using enum MultiFrameMode;
  const MultiFrameMode m = static_cast<MultiFrameMode>(mode);
  if (m == kDravikLow || m == kDravik) return kSuperResolutionSide;
  if (m == kReference || m == kTolq) return kSmallestFrameSide;
  return kBlockFusionSide;
}

// Returns an index into the caller's list, or -1 when an argument is missing, the ordering fails,
// no candidate remains or the pick is not found. It works on copies of the frame records, so the
// regrouping and gain changes below don't reach the caller's.
int32_t selectrefindex(const std::vector<_tag_RAWImage>* frames, const SelectRefArgs* args) {
  if (!frames || frames->empty() || !args) return -1;
  MQV_LOG("default_loglevel=%d,stopWatchVerbose=%d", mqv::logLevel(), mqv::stopWatchVerbose.load() ? 1 : 0);
  mqv::StopWatch sw("selectrefindex");
  const int faces = args->faces ? args->faces->lFaceNum : 0;
  MQV_LOG("camera_lens=%d, input_mode=%d, face_num=%d", args->camera_lens, args->input_mode, faces);
  for (int i = 0; i < faces && args->faces->pFaceRects; ++i) {
    const __tag_rect& r = args->faces->pFaceRects[i];
    MQV_LOG("face[%d],top=%d,left=%d,bottom=%d,right=%d,orient=%d", i, r.top, r.left, r.bottom, r.right,
            args->faces->i32FaceOrientation ? args->faces->i32FaceOrientation[i] : 0);
  }
  std::vector<_tag_RAWImage> copy = *frames;
  for (size_t i = 0; i < copy.size(); ++i) copy[i].input_index = static_cast<int>(i);
  log_frame_evs(copy);
  std::vector<float> evs;
  for (const _tag_RAWImage& f : copy) evs.push_back(f.ev);
  const std::vector<EvGroup> groups = group_by_ev(evs, kModeChoiceEvTolerance);
  std::vector<RAWImageSelect> candidates;
  int select_range = 1;
  int scratch = 0;
  // input_reorganize() refuses the fast input mode, so its candidates are built here: all frames,
  // last to first, each counted as exposure-matched.
  if (args->input_mode == static_cast<int>(InputMode::kFast)) {
    for (auto it = copy.rbegin(); it != copy.rend(); ++it) {
      RAWImageSelect s;
      s.image = *it;
      s.exposure_matched = 1;
      s.adrc_gain = it->adrcGain;
      candidates.push_back(s);
    }
  } else if (input_reorganize(copy, groups, &candidates, args->input_mode,
                              static_cast<int>(MultiFrameMode::kPlev), args->faces, &select_range,
                              &scratch) != kOk) {
    return -1;
  }
  stopwatch_step(&sw, "input_reorganize");
  if (candidates.empty()) return -1;
  // The reorganised list: the first frame of each group but the brightest, then the candidates.
  std::vector<_tag_RAWImage> reorganized;
  // This list only feeds the log lines below; the selection works on the candidates. Writing the
  // bound as g + 1 keeps the unsigned size from wrapping when there are no groups.
  for (size_t g = 0; g + 1 < groups.size(); ++g) reorganized.push_back(copy[groups[g].members.front()]);
  for (const RAWImageSelect& s : candidates) reorganized.push_back(s.image);
  for (size_t i = 0; i < reorganized.size(); ++i)
    MQV_LOG("reorganize input[%02d] EV:%9.6f Data:%p", static_cast<int>(i), reorganized[i].ev,
            static_cast<void*>(reorganized[i].data));
  auto matched = std::find_if(candidates.begin(), candidates.end(),
                              [](const RAWImageSelect& s) { return s.exposure_matched; });
  using enum InputMode;
  const InputMode im = static_cast<InputMode>(args->input_mode);
  // True for input modes 2 to 4 and 7 to 9.
  const bool psl_input =
      !(im == kTopByDistance || im == kTopByDistancePenalised || im == kTopByDistanceUncapped ||
        im == kTopByDistancePenalisedUncapped || im >= kTopGroupOnly);
  // The first matched candidate decides for the whole list: with a single EV group and its gain at
  // most 3, each matched candidate is then rescaled by its own gain. Gains of zero or less are
  // skipped because they are divided by.
  if (groups.size() == 1 && psl_input && matched != candidates.end() && matched->adrc_gain <= 3.0f)
    for (RAWImageSelect& s : candidates)
      if (s.exposure_matched && s.adrc_gain > 0) {
        // A gain of 2 halves ispGain and gives an EV of log2(1/2) = -1.
        s.image.ispGain /= s.adrc_gain;
        s.image.ev = std::log2(1.0f / s.adrc_gain);
      }
  const bool middle_reference = im == kMiddleReference || im == kMiddleReferenceUncapped;
  // A single group offers all its candidates. With several groups the range is 3 for the
  // middle-reference layouts and 2 for the others.
  select_range = groups.size() == 1 ? static_cast<int>(candidates.size()) : (middle_reference ? 3 : 2);
  if (middle_reference) {
    // Earlier blur offsets are cleared before the exchange, so they play no part in the selection
    // that follows.
    for (RAWImageSelect& s : candidates) s.blur_offset = 0;
    exchange_candidates(candidates, select_range);
    // The third lens exchanges once more, on the list the first exchange left.
    if (args->camera_lens == kThirdLens) exchange_candidates(candidates, select_range);
  }
  MQV_LOG_AT(2, "select_range=%d", select_range);
  int reference = 0;
  int ghost = 0;
  // The range is capped by the list: two groups with one candidate give min(2, 1) = 1. The front
  // candidate after this call is taken as the reference.
  select_frames_keshdr(candidates, std::min(select_range, static_cast<int>(candidates.size())), reference,
                       args->faces, faces > 0, ghost);
  stopwatch_step(&sw, "select_frames");
  // The candidates have been reordered, so the pick is traced back by its pixel pointer, which the
  // record copies must keep. If two frames share a pointer, the lower index wins.
  int result = -1;
  for (size_t i = 0; i < frames->size(); ++i)
    if ((*frames)[i].data == candidates.front().image.data) {
      result = static_cast<int>(i);
      break;
    }
  MQV_LOG("BrisenHDR_RefIndex %d", result);
  return result;
}

namespace {

// The Tolq module, held for a run on its road and released on every exit.
class TolqRun {
 public:
  explicit TolqRun(BRHDR_Handle* handle) : handle_(handle) {}
  ~TolqRun() { stop(); }
  // Clearing held_ makes a second call do nothing, so the run can stop the module itself and the
  // destructor still covers the early exits.
  void stop() {
    if (held_) tolq_uninit(handle_);
    held_ = false;
  }
  TolqRun(const TolqRun&) = delete;
  TolqRun& operator=(const TolqRun&) = delete;

  Status start(const std::vector<_tag_RAWImage>& frames, const BRHDR_Param* param, mqv::StopWatch& sw) {
    // Set before tolq_init() so that a failed start is followed by tolq_uninit() as well.
    held_ = true;
    const Status status = tolq_init(handle_, frames, param);
    stopwatch_step(&sw, "tolq_init");
    if (status != kOk) MQV_LOG("tolq_init failed and error code =%d", static_cast<int>(status));
    return status;
  }

 private:
  BRHDR_Handle* handle_;
  bool held_ = false;
};

// Runs before anything else uses the arguments. Only the first frame's size is compared with the
// output, and both sides must be at least 16.
Status check_run_input(const BRHDR_Handle* handle, const std::vector<_tag_RAWImage>* frames,
                       const BRHDR_Param* param, const KoviOFFSCREEN* out) {
  if (!handle || !frames || frames->empty() || !param) {
    MQV_LOG("BrisenHDR_RGB_Run: missing handle, frames or parameters");
    return kInvalidArgument;
  }
  const int w = frames->front().i32Width;
  const int h = frames->front().i32Height;
  if (!output_usable(out, w, h) || w < 16 || h < 16) {
    MQV_LOG("BrisenHDR_RGB_Run: the output image does not fit the %dx%d frames", w, h);
    return kInvalidArgument;
  }
  return kOk;
}

// The burst into the picture buffer, on the fast road or the main one, which alone holds the run's
// shared buffers.
Status run_body(PipelineIo& io, mqv::StopWatch& sw, bool* bgr_written) {
  MQV_LOG("BrisenHDR_Run_Main begin");
  if (io.param->input_mode == static_cast<int>(InputMode::kFast)) {
    const Status result = Keshdr_FAST(io, bgr_written);
    stopwatch_step(&sw, "Keshdr_FAST");
    return result;
  }
  // The buffers live in this scope and io only borrows them; the pointer is cleared after the
  // release so that later steps can't reach them through io.
  RunSharedBuffers shared_buffers(io.handle->ion_handle);
  io.shared_buffers = &shared_buffers;
  const Status result = BrisenHDR_Run_Main(io, bgr_written);
  stopwatch_step(&sw, "BrisenHDR_Run_Main");
  shared_buffers.release();
  io.shared_buffers = nullptr;
  stopwatch_step(&sw, "ion_malloc_list free");
  MQV_LOG("BrisenHDR_Run_Main end and return %d", static_cast<int>(result));
  return result;
}

// The picture into the host's image; a P010 run that wrote no picture leaves its output black.
Status write_output(const PipelineIo& io, bool bgr_written, int in_bits) {
  // Output modes other than P010 are converted even when the body wrote no picture, which is why
  // the buffer starts zeroed. in_bits is the host's depth before the reduction, while the picture
  // itself is handed over as 14-bit.
  const _tag_RAWImage& first = io.frames->front();
  const mqv::Mat view(first.i32Height, first.i32Width, mqv::MQV_16SC3, io.bgr);
  if (bgr_written || io.param->output_mode != static_cast<int>(OutputMode::kP010))
    return rgb_to_res(view, *io.work_frames, io.param, io.out, in_bits, kBgrBits, gpu_module(*io.handle));
  write_black_output(io.out);
  return kOk;
}

// The host's two planes need not lie back to back: the dump joins them, chroma at luma's pitch.
void dump_p010(const mqv::DumpTarget& dump, const KoviOFFSCREEN& out) {
  // Chroma has half the rows of luma, hence the extra half: a pitch of 8192 over 3000 rows gives
  // 24,576,000 bytes of luma and 12,288,000 of chroma.
  const size_t luma = static_cast<size_t>(out.pi32Pitch[0]) * out.i32Height;
  std::vector<uint8_t> p010(luma + luma / 2);
  std::memcpy(p010.data(), out.ppu8Plane[0], luma);
  // The smaller pitch bounds each copy, so a row neither reads past its source row nor runs into
  // the next one in the dump.
  const size_t row = std::min(out.pi32Pitch[0], out.pi32Pitch[1]);
  for (int y = 0; y < out.i32Height / 2; ++y)
    std::memcpy(p010.data() + luma + static_cast<size_t>(y) * out.pi32Pitch[0],
                out.ppu8Plane[1] + static_cast<size_t>(y) * out.pi32Pitch[1], row);
  mqv::dump_raw(dump, p010.data(), static_cast<int32_t>(p010.size()),
                mqv::dump_path(dump, "p010res", out.pi32Pitch[0] / 2, out.i32Height, "p010_lsb"));
}

}  // namespace

// A failure before the body returns at once and leaves the output unwritten. From the body on, the
// conversion and the release steps run whatever the status, and the first error is the one
// returned.
Status BrisenHDR_RGB_Run(void* mem_mgr, BRHDR_Handle* handle, const std::vector<_tag_RAWImage>* frames,
                         BRHDR_Param* param, KoviOFFSCREEN* out, BRHDR_ProgressCallback cb, void* user) {
  MQV_LOG("function %s in", "BrisenHDR_RGB_Run");
  RETURN_IF_ERROR(check_run_input(handle, frames, param, out));
  const int w = frames->front().i32Width;
  const int h = frames->front().i32Height;
  // Read from the host's record because the reduction changes the depth in the working copy.
  const int in_bits = frames->front().depth;
  set_run_globals(handle, *frames, param);
  mqv::StopWatch sw("BrisenHDR_Run -|");
  std::vector<_tag_RAWImage> work_frames = *frames;
  reduce_to_14_bits(work_frames);

  // Needs set_run_globals() first, for the profile, and the working frames at their final depth.
  const int mode = choose_run_mode(handle, work_frames, param);
  stopwatch_step(&sw, "choose_sr_mode");
  // Input mode 9 always takes the super-resolution road, whatever the mode.
  const bool tolq_road = mode == static_cast<int>(MultiFrameMode::kTolq) ||
                         param->input_mode == static_cast<int>(InputMode::kFast);
  // Declared before the picture buffer, so an early exit destroys the buffer first and stops the
  // module afterwards, the same order as at the normal end.
  TolqRun tolq(handle);
  if (tolq_road) RETURN_IF_ERROR(tolq.start(work_frames, param, sw));
  if (handle->ez_pool) handle->ez_pool->update();
  const bool second_image = mode == static_cast<int>(MultiFrameMode::kPlevSingle) ||
                            mode == static_cast<int>(MultiFrameMode::kPlev);
  // The Plev modes need room for their second picture: 4000x3000 takes 36,000,000 samples, or
  // 72,000,000 with both. The pool depends on the mode alone, so a fast run in another mode than
  // kTolq uses the heap although the Tolq module is held.
  BgrBuffer bgr(static_cast<size_t>(w) * h * 3 * (second_image ? 2 : 1),
                mode == static_cast<int>(MultiFrameMode::kTolq) ? handle->ez_pool : nullptr);
  if (!bgr.data) return kNoMemory;
  stopwatch_step(&sw, "vortahdr_ion_malloc");
  MQV_LOG_AT(2, "bgr_buffer=%p, out_rpc_fd=%d", static_cast<void*>(bgr.data), bgr.fd);
  // The stages with GPU twins take them for this run when the process has a GPU.
  RETURN_IF_ERROR(start_gpu_stages(handle));
  // Covers exits between here and the explicit stop below. On a full run both calls happen, so
  // stop_gpu_stages() has to accept being called twice.
  const auto release_gpu = ScopeExit([handle] { stop_gpu_stages(handle); });
  stopwatch_step(&sw, "OclPPGInit");

  PipelineIo io{.mem_mgr = mem_mgr,
                .handle = handle,
                .frames = frames,
                .work_frames = &work_frames,
                .param = param,
                .out = out,
                .bgr = bgr.data,
                .bgr_fd = bgr.fd,
                .cb = cb,
                .user = user};
  bool bgr_written = false;
  Status result = run_body(io, sw, &bgr_written);
  // Set after the body so that the full frame replaces any rectangle the body stored.
  if (param->input_mode == static_cast<int>(InputMode::kHostReference)) param->out_rect = {0, 0, w, h};
  const Status converted = write_output(io, bgr_written, in_bits);
  // A conversion error counts only when the body succeeded; otherwise the body's status, such as a
  // cancel value, is kept.
  if (result == kOk) result = converted;
  stopwatch_step(&sw, "rgb_to_output");
  if (handle->run.dump.dumps()) dump_p010(handle->run.dump, *out);
  // The output conversion has GPU forms too: the module is released once it is done.
  stop_gpu_stages(handle);
  stopwatch_step(&sw, "OclPPGUnInit");
  // Has to precede tolq.stop(): in Tolq mode this memory belongs to the handle's pool, and the
  // usage logged next then no longer includes the picture.
  bgr.release();
  stopwatch_step(&sw, "vortahdr_ion_free");
  if (mqv::ZiziRad* pool = handle->ez_pool)
    MQV_LOG_AT(2, "ptr_cur = %p, pool_ptr = %p, reuse = %d M", static_cast<void*>(pool->ptr_cur),
               static_cast<void*>(pool->pool_ptr), mqv::ez_mem_use(pool) >> 20);
  if (tolq_road) {
    tolq.stop();
    stopwatch_step(&sw, "tolq_uninit");
  }
  MQV_LOG("function %s out", "BrisenHDR_RGB_Run");
  return result;
}

}  // namespace vorta
