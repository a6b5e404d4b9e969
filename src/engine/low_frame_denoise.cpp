/*
 * Denoises low frames in place with the handle's Calmora context, by two routes. t_rawclm_process
 * handles separate frames one after another, joining the GPU thread before it touches the next.
 * LowFrameDenoise splits the work on one fused frame: take_ev_minus must come first, start saves
 * the linear samples, compands the frame and launches the thread, and finish joins, expands and
 * blends noise back from the saved samples. Both routes share the handle's single parameter record
 * and GPU thread, so they must not overlap. Between start and finish the low frame's pixels belong
 * to the thread.
 */
#include "engine/low_frame_denoise.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "engine/camera_profile.h"
#include "engine/gpu_twins.h"
#include "engine/output_scratch.h"
#include "image/mqv/alloc.h"
#include "image/mqv/dump.h"
#include "image/mqv/log.h"
#include "image/mqv/parallel.h"
#include "image/mqv/stopwatch.h"
#include "modules/calmora/calmora_bayer.h"
#include "runtime/platform/memory_manager.h"
#include "stages/pixels/companding_table.h"
#include "stages/pixels/noise_backfill.h"
#include "stages/raw/lens_shading.h"

namespace vorta {

namespace {

constexpr int kLowBits = 15;

// The module numbers its patterns by the cell's letters; ours are RGGB, GRBG, GBRG, BGGR.
constexpr CalmoraPattern kPatterns[] = {CalmoraPattern::kRggb, CalmoraPattern::kGrbg, CalmoraPattern::kGbrg,
                                        CalmoraPattern::kBggr};

// Source rows may be padded, the destination is packed at 2 x width bytes a row. start relies on
// that packing when it sets the step of the ev-minus record.
void copy_samples(const _tag_RAWImage& from, uint16_t* to) {
  const size_t row_bytes = static_cast<size_t>(from.i32Width) * 2;
  mqv::copy_rows(from.data, static_cast<size_t>(from.step), to, row_bytes, from.i32Height, row_bytes);
}

constexpr int64_t kManagerBaseBytes = 50 * 1024 * 1024;

// The record words the engine writes before each run; the others keep their init values.
void fill_param(ZCMParam& p, const _tag_RAWImage& f, int bits) {
  // Copies the raw bytes of totalGain into iReserved, with no numeric conversion. The
  // white-balance gains are set to one, and the mask on bayer keeps the index inside the
  // four-entry pattern table.
  p.iBitDepthIn = p.iBitDepthOut = static_cast<uint32_t>(bits);
  std::memcpy(&p.iReserved, &f.totalGain, sizeof p.iReserved);
  p.fGainR = p.fGainG = p.fGainB = 1.0f;
  p.iHeight = static_cast<uint32_t>(f.i32Height);
  p.iWidth = static_cast<uint32_t>(f.i32Width);
  p.iBayerPattern = static_cast<uint32_t>(kPatterns[f.bayer & 3]);
}

// Starts the handle's GPU denoise thread on the task.
void start_calmora_gpu(BRHDR_Handle& handle, const CalmoraGpuTask& task) {
  handle.gpu_denoise_thread.start(task);
  MQV_LOG_AT(2, "Run_Calmora_GPU_thread ret %d", 0);
}

}  // namespace

int waitAIThread(BRHDR_Handle* handle) {
  mqv::StopWatch sw("waitAIThread");
  handle->gpu_denoise_thread.join();
  stopwatch_step(&sw, "waitAIThread");
  return 0;
}

void invert_ev_minus_mask(mqv::Mat& mask) {
  for (int y = 0; y < mask.rows; ++y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    // Doubling saturates, so weights from 128 up become 0: 0 gives 255, 100 gives 55 and 128 gives
    // 0.
    for (int x = 0; x < mask.cols; ++x) row[x] = static_cast<uint8_t>(255 - std::min(2 * row[x], 255));
  }
}

void t_rawclm_process(BRHDR_Handle* handle, std::vector<_tag_RAWImage> frames, int fusion_num,
                      effect_param effect, BRHDR_ProgressCallback cb, void* user) {
  mqv::StopWatch sw("raw_clm_low_mul");
  // Leaves before the module's init, so no un-init is owed on this path.
  if (frames.empty() || !handle->calmora.get() || !handle->calmora_param) return;
  const int w = frames[0].i32Width;
  const int h = frames[0].i32Height;
  ZCMParam& p = *handle->calmora_param.get();
  // One set-up serves every low frame of the shot: they share the size.
  fill_param(p, frames[0], 14);
  const int32_t init = Calmoracpu_Init(nullptr, handle->calmora.get(), &p);
  MQV_LOG_AT(2, "Calmoracpu_Init ret %d", init);
  stopwatch_step(&sw, "Calmoracpu_Init");
  const CompandingTables tables = build_log_exp_tables();
  stopwatch_step(&sw, "build_log_exp_table");
  const mqv::DumpTarget& dump = handle->run.dump;
  // The last frame of the bracket is left out: with fusion_num 3 the loop handles records 0 and 1.
  // The second test guards against a list shorter than fusion_num.
  for (int i = 0; i + 1 < fusion_num && i < static_cast<int>(frames.size()); ++i) {
    _tag_RAWImage& f = frames[i];
    f.depth = 14;
    mqv::dump_raw(dump, f.data, 2 * w * h,
                  mqv::dump_path(dump, mqv::dump_label("low[%d]_before_clm", i), w, h, "raw"));
    if (effect.raw_clm_log) {
      static_cast<void>(apply_table(
          f, tables.log.data(), static_cast<int>(tables.log.size())));  // our tables, a present frame: kOk
      stopwatch_step(&sw, "apply_table");
    }
    fill_param(p, f, 14);
    // The task carries the address of the shared record p and the frame's own pixels. It has to be
    // joined before the exp table reads those pixels and before the next pass refills p.
    start_calmora_gpu(*handle,
                      {handle->calmora.get(), &p, f.data, effect.input_ob_compensation, cb, user, 0});
    stopwatch_step(&sw, "Run_Calmora_GPU_thread");
    waitAIThread(handle);
    stopwatch_step(&sw, "End_Calmora_GPU_thread");
    if (effect.raw_clm_log) {
      static_cast<void>(apply_table(
          f, tables.exp.data(), static_cast<int>(tables.exp.size())));  // our tables, a present frame: kOk
      stopwatch_step(&sw, "apply_table");
    }
    mqv::dump_raw(dump, f.data, 2 * w * h,
                  mqv::dump_path(dump, mqv::dump_label("low[%d]_after_clm", i), w, h, "raw"));
  }
  const int32_t uninit = Calmoracpu_UnInit(nullptr, handle->calmora.get(), &p);
  MQV_LOG_AT(2, "Calmoracpu_UnInit ret %d", uninit);
  stopwatch_step(&sw, "Calmoracpu_UnInit");
}

void get_lum_map(const mqv::Mat& grid, mqv::Mat& map, int width, int height) {
  mqv::StopWatch sw("get_lum_map");
  const int rows = height / 2;
  const int cols = width / 2;
  // A map of the right size with 2-byte elements keeps its buffer and only has its type bits
  // rewritten. Anything else is created anew. Odd dimensions round down, so a height of 3001 gives
  // 1500 rows.
  if (map.rows == rows && map.cols == cols && map.data && map.elemSize() == 2)
    map.flags = (map.flags & ~mqv::kTypeMask) | mqv::MQV_16SC1;
  else
    map.create(rows, cols, mqv::MQV_16SC1);
  stopwatch_step(&sw, "create");
  lumshading_resize(grid, map);
  stopwatch_step(&sw, "lumshading_resize");
}

// The handle and the effect block are kept by reference and the step timer by pointer, so all
// three must outlive this object.
LowFrameDenoise::LowFrameDenoise(BRHDR_Handle& handle, const effect_param& effect, int fusion_num,
                                 BRHDR_ProgressCallback cb, void* user, mqv::StopWatch* sw)
    : handle_(handle), effect_(effect), fusion_num_(fusion_num), cb_(cb), user_(user), sw_(sw) {}

// Also runs after a completed finish; started_ is false by then, so nothing is joined or
// un-initialised a second time.
LowFrameDenoise::~LowFrameDenoise() {
  join_and_release();
  release_before();
}

void LowFrameDenoise::release_before() {
  // Only a block taken from the pool may go back to it. Otherwise before_ is a view of the spent
  // frame's pixels, which that frame's owner still holds.
  if (before_in_pool_) mqv::ez_free(handle_.ez_pool, before_);
  before_.release();
}

void LowFrameDenoise::take_ev_minus(const _tag_RAWImage& dark, const mqv::Mat& hard_mask) {
  if (fusion_num_ < 2 || !handle_.calmora.get() || !handle_.calmora_param) return;
  // Set ahead of the dump test, because start refuses to run without it even when no image is
  // built.
  ev_minus_taken_ = true;
  // The module's denoise takes the low frame alone, so the image and its mask serve only the dumps
  // beside the run's: without them neither is built.
  if (!handle_.run.dump.dumps()) return;
  const int w = dark.i32Width;
  const int h = dark.i32Height;
  // Both go back to the pool once the denoise thread is joined.
  ev_minus_ = mqv::ez_reuse(handle_.ez_pool, h, w, mqv::MQV_16SC1);
  copy_samples(dark, reinterpret_cast<uint16_t*>(ev_minus_.data));
  ev_minus_mask_ = mqv::ez_reuse(handle_.ez_pool, h / 4, w / 4, mqv::MQV_8UC1);
  for (int y = 0; y < ev_minus_mask_.rows; ++y) {
    uint8_t* row = ev_minus_mask_.ptr<uint8_t>(y);
    // A two-frame bracket, or a hard mask of another size, gets zeros here, which the inversion
    // below turns into 255 everywhere.
    if (fusion_num_ == 2 || hard_mask.rows != ev_minus_mask_.rows || hard_mask.cols != ev_minus_mask_.cols)
      std::memset(row, 0, static_cast<size_t>(ev_minus_mask_.cols));
    else
      std::memcpy(row, hard_mask.ptr<uint8_t>(y), static_cast<size_t>(ev_minus_mask_.cols));
  }
  invert_ev_minus_mask(ev_minus_mask_);
}

void LowFrameDenoise::start(_tag_RAWImage& low, _tag_RAWImage* spent) {
  if (fusion_num_ < 2 || !handle_.calmora.get() || !handle_.calmora_param || !ev_minus_taken_) return;
  low_ = &low;
  const int w = low.i32Width;
  const int h = low.i32Height;
  // A bracket of three has a frame that the low frame's blend has used up: it keeps the copy. A
  // bracket of two takes a pool block.
  before_in_pool_ = fusion_num_ < 3 || spent == nullptr || spent->data == nullptr;
  if (before_in_pool_)
    before_ = mqv::ez_reuse(handle_.ez_pool, h, w, mqv::MQV_16UC1);
  else
    before_ = mqv::Mat(h, w, mqv::MQV_16UC1, spent->data, spent->step);
  // A second record of the same frame that points at the saved samples. finish hands it to the
  // backfill as the source of the noise.
  low_rec_ = low;
  low_rec_.data = before_.ptr<uint16_t>(0);
  low_rec_.step = static_cast<int32_t>(before_.step);
  low_rec_.depth = kLowBits;
  const mqv::DumpTarget& dump = handle_.run.dump;
  const int bytes = 2 * w * h;
  mqv::dump_raw(dump, low.data, bytes, mqv::dump_path(dump, "low_fusion_before_clm", w, h, "raw"));
  mqv::dump_raw(dump, ev_minus_.data, bytes, mqv::dump_path(dump, "low_fusion_ev-_before_clm", w, h, "raw"));
  low.depth = kLowBits;
  // Must come before the log table, which overwrites low in place. The backfill needs these
  // samples still linear.
  mqv::copy_rows(low.data, static_cast<size_t>(low.step), before_.data, before_.step, h,
                 static_cast<size_t>(w) * 2);

  // Only a run with input_ob_compensation 1 and a fusion_num other than 3 stays linear. The choice
  // is stored so that finish applies the exp table exactly when the log table was applied here.
  companded_ = fusion_num_ == 3 || effect_.input_ob_compensation != 1;
  tables_ = build_log_exp_tables(kLowBits);
  stopwatch_step(sw_, "build_log_exp_table");
  if (companded_) {
    static_cast<void>(apply_table(low, tables_.log.data(),
                                  static_cast<int>(tables_.log.size())));  // our tables, a present frame: kOk
    if (!ev_minus_.empty()) {
      _tag_RAWImage ev_rec = low;
      ev_rec.data = reinterpret_cast<uint16_t*>(ev_minus_.data);
      ev_rec.step = 2 * low.i32Width;
      static_cast<void>(
          apply_table(ev_rec, tables_.log.data(),
                      static_cast<int>(tables_.log.size())));  // our tables, a present frame: kOk
    }
    stopwatch_step(sw_, "apply_table");
  }
  mqv::dump_raw(dump, low.data, bytes, mqv::dump_path(dump, "low_fusion_log_before_clm", w, h, "raw"));
  mqv::dump_raw(dump, ev_minus_.data, bytes,
                mqv::dump_path(dump, "low_fusion_ev-_log_before_clm", w, h, "raw"));
  mqv::dump_raw(dump, ev_minus_mask_.data, (w / 4) * (h / 4),
                mqv::dump_path(dump, "low_fusion_ev-_mask", w / 4, h / 4, "gray"));

  if (!handle_.run.profile.has(kLowDenoiseNoManager)) {
    // Computed in 64 bits and checked, since the pool and the manager take a 32-bit size. A 4000 x
    // 3000 frame needs 52,428,800 + 48,000,000 = 100,428,800 bytes. Above the limit manager_ stays
    // null, and that null is what the init receives.
    const int64_t size = kManagerBaseBytes + int64_t{4} * w * h;
    if (size <= INT32_MAX) {
      block_ = mqv::ez_reuse(handle_.ez_pool, static_cast<int32_t>(size), mqv::kFreeChunksOnly);
      manager_ = MMemMgrCreate(block_, static_cast<int32_t>(size));
    }
    if (manager_ == nullptr) MQV_LOG("low-frame Calmora: no memory manager; the module takes the heap");
  }
  ZCMParam& p = *handle_.calmora_param.get();
  fill_param(p, low, kLowBits);
  const int32_t init = Calmoracpu_Init(manager_, handle_.calmora.get(), &p);
  MQV_LOG_AT(2, "Calmoracpu_Init ret %d", init);
  stopwatch_step(sw_, "Calmoracpu_Init");
  // Set whatever the init returned, so that join_and_release pairs this init with one un-init and
  // waits for the thread. The thread uses p and low.data, which must both stay alive and unmoved
  // until then.
  started_ = true;
  start_calmora_gpu(handle_,
                    {handle_.calmora.get(), &p, low.data, effect_.input_ob_compensation, cb_, user_, 0});
  stopwatch_step(sw_, "Run_Calmora_GPU_thread");
}

// Called by finish and again by the destructor. Each member is cleared once its resource is given
// back, which makes the second call harmless for the thread, the manager and its block.
void LowFrameDenoise::join_and_release(mqv::StopWatch* sw) {
  if (started_) {
    waitAIThread(&handle_);
    stopwatch_step(sw, "End_Calmora_GPU_thread");
    // The module gives its blocks back before its manager goes (the call stays out of the log line,
    // which a low log level skips whole).
    const int32_t status = Calmoracpu_UnInit(manager_, handle_.calmora.get(), handle_.calmora_param.get());
    MQV_LOG_AT(2, "Calmoracpu_UnInit ret %d", status);
    stopwatch_step(sw, "Calmoracpu_UnInit");
    started_ = false;
  }
  // The manager works inside block_, so it is destroyed before the block returns to the pool.
  MMemMgrDestroy(manager_);
  manager_ = nullptr;
  if (block_ != nullptr) mqv::ez_free(handle_.ez_pool, block_);
  block_ = nullptr;
  mqv::ez_free(handle_.ez_pool, ev_minus_);
  mqv::ez_free(handle_.ez_pool, ev_minus_mask_);
}

Status LowFrameDenoise::finish(KoviOFFSCREEN* scratch, const LowFrameMasks& masks) {
  // low_ is null when start declined to run, and the call then changes nothing. Clearing it makes
  // a second finish equally empty.
  if (low_ == nullptr) return kOk;
  _tag_RAWImage& low = *low_;
  low_ = nullptr;
  // Nothing below may read or write the low frame until the thread has been joined.
  join_and_release(sw_);
  const int w = low.i32Width;
  const int h = low.i32Height;
  const int bytes = 2 * w * h;
  const mqv::DumpTarget& dump = handle_.run.dump;
  mqv::dump_raw(dump, low.data, bytes, mqv::dump_path(dump, "low_fusion_log_after_clm", w, h, "raw"));
  if (companded_) {
    // Back to linear before the backfill, so that the denoised frame and the saved samples are on
    // the same scale when they are mixed.
    static_cast<void>(apply_table(low, tables_.exp.data(),
                                  static_cast<int>(tables_.exp.size())));  // our tables, a present frame: kOk
    stopwatch_step(sw_, "apply_table");
  }
  mqv::dump_raw(dump, low.data, bytes, mqv::dump_path(dump, "low_fusion_after_clm", w, h, "raw"));

  // The portrait, sky and ghost masks as three half-size planes at the start of the scratch plane.
  mqv::Mat packed = output_scratch::low_backfill_masks(scratch, w, h);
  pack_half_masks(masks.portrait, masks.sky_weight, masks.ghost, packed);
  const RawBackfill k{effect_.ai_intensity_low, effect_.ai_intensity_low_face, effect_.ai_intensity_low_sky,
                      effect_.ai_intensity_low_ghost};
  const Status backfilled = backfill_raw(gpu_module(handle_), low_rec_, low, k, packed);
  // The denoised frame stays the low frame when its noise cannot be given back.
  if (backfilled == kInvalidArgument)
    MQV_LOG("backfill_raw_nosie: intensity %d out of range, backfill skipped", k.base);
  else if (backfilled != kOk)
    MQV_LOG("backfill_raw_nosie returned %d; the low frame stays denoised", static_cast<int>(backfilled));
  stopwatch_step(sw_, "backfill_raw_nosie");
  // The depth of 15 holds only between the two halves; both records leave with 14.
  low.depth = 14;
  low_rec_.depth = 14;
  // Comes after the backfill because low_rec_ points into before_.
  release_before();
  return kOk;
}

}  // namespace vorta
