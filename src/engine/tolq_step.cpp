/*
 * Sets up, runs and releases the tolq module, and makes the picture of its road. tolq_init must
 * come before run_tolq_bgr, which needs the context left in the handle, and tolq_uninit gives back
 * both context and pool. A run saves frame 0's samples, brings the frames to 14 bits in place,
 * fills the module's parameters and calls it. The picture is then made from the saved samples,
 * independent of the module's answer.
 */
#include "engine/tolq_step.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/gpu_twins.h"
#include "engine/module_setup.h"
#include "image/mqv/dump.h"
#include "image/mqv/log.h"
#include "image/mqv/stopwatch.h"
#include "image/mqv/zizirad.h"
#include "modules/tolq/tolq.h"
#include "stages/pixels/frame_demosaic.h"
#include "stages/raw/demosaic.h"
#include "stages/raw/lens_shading.h"
#include "stages/raw/normalize14.h"

namespace vorta {

namespace {

constexpr int kPpg = 2;
constexpr int kTile = 128;
constexpr int kChunksPerTile = 17;
constexpr int kChunkBytes = 32768;
constexpr int kPoolChunk = 0x80000;

// The run's pool: kChunksPerTile chunks of kChunkBytes for every started tile of a w x h frame.
constexpr int64_t pool_bytes(int w, int h) {
  // A 4000 x 3000 frame has 32 x 24 = 768 tiles, hence 427,819,008 bytes. The first factor is
  // widened so that the whole product is computed in 64 bits.
  return int64_t{(w + kTile - 1) / kTile} * ((h + kTile - 1) / kTile) * kChunksPerTile * kChunkBytes;
}

}  // namespace

// frames must not be empty: frame 0 gives the size for the pool, while the module is told param's
// width and height.
Status tolq_init(BRHDR_Handle* handle, const std::vector<_tag_RAWImage>& frames, const BRHDR_Param* param) {
  mqv::StopWatch sw("tolq_init");
  const int w = frames[0].i32Width;
  const int h = frames[0].i32Height;
  const int64_t pool = pool_bytes(w, h);
  // create() takes a 32-bit size, which is enough for 3855 tiles. A larger pool is not created,
  // and set-up goes on to the module.
  if (handle->ez_pool && pool <= INT32_MAX) {
    const int32_t created =
        handle->ez_pool->create(static_cast<int32_t>(pool), kPoolChunk, handle->ion_handle);
    MQV_LOG("ZiziRad create done");
    if (created != 0) {
      MQV_LOG("ion buffer memory pool size = %d init fail = %d", static_cast<int32_t>(pool), created);
      return static_cast<Status>(created);
    }
  }
  auto* tolq = new (std::nothrow) HX_TOLQ_Param();
  if (!tolq) return kNoMemory;
  // From here the handle holds the context, also when hx_tolq_initialize fails, so tolq_uninit is
  // the place that closes it.
  handle->tolq.reset(tolq);
  const ModuleVersion v = hx_tolq_version();
  MQV_LOG("tolq_version : %s date : %s", v.Version, v.BuildDate);
  MQV_LOG("hx_tolq_initialize begin");
  // The shared-memory pool as its buffer, descriptor and size (null and 0 without a pool).
  const mqv::ZiziRad* const ez = handle->ez_pool;
  const int32_t status =
      hx_tolq_initialize(tolq, static_cast<uint32_t>(param->width), static_cast<uint32_t>(param->height), 0,
                         ez ? ez->pool_ptr : nullptr, ez ? static_cast<uint32_t>(ez->pool_fd) : 0u,
                         ez ? static_cast<uint32_t>(ez->pool_size) : 0u);
  MQV_LOG("hx_tolq_initialize end and return %d", status);
  stopwatch_step(&sw, "hx_tolq_initialize");
  if (status != 0) MQV_LOG("hx_tolq_initialize failed and error code =%d", status);
  return static_cast<Status>(status);
}

void tolq_uninit(BRHDR_Handle* handle) {
  mqv::StopWatch sw("tolq_uninit");
  if (handle->tolq) {
    // The context goes before the pool, because the module was given the pool's buffer at set-up.
    handle->tolq.close();
    stopwatch_step(&sw, "hx_tolq_release");
  }
  if (handle->ez_pool) handle->ez_pool->deallocate();
}

Status run_tolq_bgr(BRHDR_Handle* handle, std::vector<_tag_RAWImage>& frames, int n,
                    const _tag_ZEL_LenshadingTable& lsc, BRHDR_Param* param, mqv::Mat& result,
                    int32_t result_fd, BRHDR_ProgressCallback cb, void* user, void* gpu) {
  mqv::StopWatch sw("run_tolq_bgr -||");
  HX_TOLQ_Param* tolq = handle->tolq.get();
  if (!tolq) {
    MQV_LOG("run_tolq_bgr: the module was not set up");
    return kBadState;
  }
  param->AlgProcessMode = 3;
  // Brings n into range: 0 becomes 1, and 12 with 8 frames becomes at most 8. frames needs at
  // least one entry, or the upper bound would fall below the lower one, which std::clamp does not
  // allow.
  n = std::clamp(n, 1, std::min(static_cast<int>(frames.size()), static_cast<int>(kTolqMaxFrames)));
  _tag_RAWImage first = frames[0];
  // Saves frame 0 before the loop below changes its samples. Rows are copied one at a time because
  // the source step, in bytes, may be wider than the pixels.
  mqv::Mat first_pixels(first.i32Height, first.i32Width, mqv::MQV_16SC1);
  for (int y = 0; y < first.i32Height; ++y)
    std::memcpy(first_pixels.ptr(y),
                reinterpret_cast<const uint8_t*>(first.data) + static_cast<size_t>(y) * first.step,
                static_cast<size_t>(first.i32Width) * 2);
  // From here first describes the saved copy, with its own step, and no longer the caller's
  // buffer.
  first.data = reinterpret_cast<uint16_t*>(first_pixels.data);
  first.step = first_pixels.step;

  const mqv::DumpTarget& dump = handle->run.dump;
  for (int i = 0; i < n; ++i) {
    _tag_RAWImage& f = frames[i];
    // An error ends the road here, with the earlier frames already at 14 bits and result
    // unwritten.
    RETURN_IF_ERROR(digital_gain_to14b(gpu, f));
    mqv::dump_raw(
        dump, f.data, f.i32Width * f.i32Height * 2,
        mqv::dump_path(dump, mqv::dump_label("tolq_input[%02d]", i), f.i32Width, f.i32Height, "raw"));
  }
  const _tag_RAWImage& f0 = frames[0];
  const ModuleFrameSetup setup = module_frame_setup(f0, param->input_mode, result);
  tolq->verbose = param->loglevel > 0 ? 3 : 0;
  // A negative level must become 0 before the cast, since -1 would turn into 4294967295.
  tolq->blackLevel = static_cast<uint32_t>(std::max(setup.black_level, 0));
  tolq->lscEnable = static_cast<uint8_t>(lsc.enable_lsc & 0xFF);
  for (int c = 0; c < 3; ++c) tolq->awbGain[c] = setup.wb_bgr[c];
  tolq->sensorGain = setup.sensor_gain;
  tolq->ispGain = setup.isp_gain;
  tolq->shutter = f0.shutter;
  tolq->luxIndex = static_cast<float>(f0.lLuxIndex);
  tolq->frameNum = n;
  // The reference is frame 0, the same frame the delivered picture is made from.
  tolq->refIndex = 0;
  // The module gets bare pointers into this buffer, so it is declared outside the block and must
  // live until hx_tolq_run_all has returned. The pointers are not valid after this function ends.
  std::vector<float> grids;
  if (tolq->lscEnable) {
    const size_t cells = static_cast<size_t>(lsc.lsc_w) * lsc.lsc_h;
    // Sized once, before the pointers are taken, as a later growth would move the planes. A 17 x
    // 13 grid needs 4 * 221 = 884 floats and a pitch of 68 bytes.
    grids.resize(4 * cells);
    for (int c = 0; c < 4; ++c) {
      std::memcpy(grids.data() + c * cells, lsc.flscTable[c], cells * sizeof(float));
      tolq->lscPlanes[c] = grids.data() + c * cells;
      tolq->lscPitches[c] = lsc.lsc_w * static_cast<int32_t>(sizeof(float));
    }
    tolq->lscW = lsc.lsc_w;
    tolq->lscH = lsc.lsc_h;
  }
  RETURN_IF_ERROR(module_frame_records(frames, n, tolq->frames, tolq->rpc_fd, result_fd));
  tolq->output = setup.output;
  tolq->fnProgress = cb;
  tolq->pUserData = user;
  const ModuleVersion version = hx_tolq_version();
  MQV_LOG_AT(2, "TOLQ version: %s date: %s", version.Version, version.BuildDate);
  // The step goes on whatever the module answers: its answer changes nothing of the picture below.
  const int32_t status = hx_tolq_run_all(tolq);
  stopwatch_step(&sw, "hx_tolq_run_all");
  if (status != 0) MQV_LOG("hx_tolq_run_all returned %d", status);
  // f0 supplies the bounds, as the region is measured against the frame's size.
  keep_roi_inside(param->roi_rect, f0.i32Width, f0.i32Height);

  // The module reads no pixel and writes no output, so without this the result would stay unwritten:
  // frame 0, shaded and demosaiced from its samples as they were on entry, is the road's picture.
  mqv::Mat gain(first.i32Height, first.i32Width, mqv::MQV_16UC1);
  lsc_resize(&lsc, gain, first.bayer, first.fWbGains);
  apply_lsc_digitalgain_to14b(first, gain);
  // first.data points into first_pixels, so the demosaic reads the samples with the gain already
  // applied.
  raw_engine::makeDemosaic(first_pixels, result, first.bayer, kPpg);
  MQV_LOG_AT(2, "hx_tolq out");
  return kOk;
}

}  // namespace vorta
