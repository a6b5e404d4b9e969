#include "engine/low_frame_denoise.h"

#include <cstring>
#include <vector>

#include "engine/camera_profile.h"
#include "engine/gpu_twins.h"
#include "image/mqv/dump.h"
#include "image/mqv/log.h"
#include "image/mqv/stopwatch.h"
#include "modules/calmora/calmora_bayer.h"
#include "pixels/companding_table.h"
#include "pixels/noise_backfill.h"
#include "stages/raw/lens_shading.h"

namespace vorta {

namespace {

constexpr int kLowBits = 15;

// The module numbers its patterns by the cell's letters; ours are RGGB, GRBG, GBRG, BGGR.
constexpr CalmoraPattern kPatterns[] = {CalmoraPattern::kRggb, CalmoraPattern::kGrbg, CalmoraPattern::kGbrg,
                                        CalmoraPattern::kBggr};

void copy_samples(const _tag_RAWImage& from, uint16_t* to) {
  for (int y = 0; y < from.i32Height; ++y)
    std::memcpy(to + static_cast<size_t>(y) * from.i32Width,
                reinterpret_cast<const uint8_t*>(from.data) + static_cast<size_t>(y) * from.step,
                static_cast<size_t>(from.i32Width) * 2);
}

// One Calmora Bayer run over the frame in place at `bits`; the module's status.
int32_t run_calmora(BRHDR_Handle& handle, _tag_RAWImage& f, int bits, bool black_level,
                    BRHDR_ProgressCallback cb, void* user) {
  ZCMParam& p = *static_cast<ZCMParam*>(handle.calmora_param);
  p.iBitDepthIn = p.iBitDepthOut = static_cast<uint32_t>(bits);
  std::memcpy(&p.iReserved, &f.totalGain, sizeof p.iReserved);
  p.fGainR = p.fGainG = p.fGainB = 1.0f;
  p.iHeight = static_cast<uint32_t>(f.i32Height);
  p.iWidth = static_cast<uint32_t>(f.i32Width);
  p.iBayerPattern = static_cast<uint32_t>(kPatterns[f.bayer & 3]);
  const int32_t init = Calmoracpu_Init(nullptr, handle.calmora, &p);
  MQV_LOG_AT(2, "Calmoracpu_Init ret %d", init);
  int32_t status = init;
  if (init == 0) {
    status = black_level
                 ? Calmora_WithBlackLevel(handle.calmora, &p, reinterpret_cast<int16_t*>(f.data), cb, user)
                 : Calmora(handle.calmora, &p, f.data, cb, user);
    MQV_LOG_AT(2, "Calmora end and return %d", status);
  }
  MQV_LOG_AT(2, "Calmoracpu_UnInit ret %d", Calmoracpu_UnInit(nullptr, handle.calmora, &p));
  return status;
}

}  // namespace

void t_rawclm_process(BRHDR_Handle* handle, std::vector<_tag_RAWImage> frames, int fusion_num,
                      effect_param effect, BRHDR_ProgressCallback cb, void* user) {
  mqv::StopWatch sw("raw_clm_low_mul");
  const CompandingTables tables = build_log_exp_tables();
  for (int i = 0; i + 1 < fusion_num && i < static_cast<int>(frames.size()); ++i) {
    _tag_RAWImage& f = frames[i];
    f.depth = 14;
    const mqv::DumpTarget& dump = handle->run.dump;
    const int w = f.i32Width;
    const int h = f.i32Height;
    mqv::dump_raw(dump, f.data, 2 * w * h, "%s/%s_low[%d]_before_clm_%dx%d.raw", dump.folder, dump.prefix, i,
                  w, h);
    if (effect.raw_clm_log) apply_table(f, tables.log.data(), static_cast<int>(tables.log.size()));
    const int32_t status = run_calmora(*handle, f, 14, effect.input_ob_compensation != 0, cb, user);
    if (status != 0) MQV_LOG("low frame %d: Calmora returned %d; it keeps its noise", i, status);
    if (effect.raw_clm_log) apply_table(f, tables.exp.data(), static_cast<int>(tables.exp.size()));
    mqv::dump_raw(dump, f.data, 2 * w * h, "%s/%s_low[%d]_after_clm_%dx%d.raw", dump.folder, dump.prefix, i,
                  w, h);
    stopwatch_step(&sw, "End_Calmora_GPU_thread");
  }
}

void get_lum_map(const mqv::Mat& grid, mqv::Mat& map, int width, int height) {
  mqv::StopWatch sw("get_lum_map");
  const int rows = height / 2;
  const int cols = width / 2;
  if (map.rows == rows && map.cols == cols && map.data && map.elemSize() == 2)
    map.flags = (map.flags & ~mqv::kTypeMask) | mqv::MQV_16SC1;
  else
    map.create(rows, cols, mqv::MQV_16SC1);
  stopwatch_step(&sw, "create");
  lumshading_resize(grid, map);
  stopwatch_step(&sw, "lumshading_resize");
}

Status denoise_low_frame(BRHDR_Handle& handle, _tag_RAWImage& low, int fusion_num, const effect_param& effect,
                         KoviOFFSCREEN* scratch, const LowFrameMasks& masks, BRHDR_ProgressCallback cb,
                         void* user) {
  if (fusion_num < 2 || !handle.calmora || !handle.calmora_param) return kOk;
  mqv::StopWatch sw("low_frame_denoise");
  const int w = low.i32Width;
  const int h = low.i32Height;
  std::vector<uint16_t> before(static_cast<size_t>(w) * h);
  copy_samples(low, before.data());
  _tag_RAWImage low_rec = low;
  low_rec.data = before.data();
  low_rec.step = 2 * w;
  low_rec.depth = kLowBits;
  low.depth = kLowBits;

  const mqv::DumpTarget& dump = handle.run.dump;
  const int bytes = 2 * w * h;
  mqv::dump_raw(dump, low.data, bytes, "%s/%s_low_fusion_before_clm_%dx%d.raw", dump.folder, dump.prefix, w,
                h);
  const bool companded = fusion_num == 3 || effect.input_ob_compensation != 1;
  const CompandingTables tables = build_log_exp_tables(kLowBits);
  stopwatch_step(&sw, "build_log_exp_table");
  if (companded) apply_table(low, tables.log.data(), static_cast<int>(tables.log.size()));
  mqv::dump_raw(dump, low.data, bytes, "%s/%s_low_fusion_log_before_clm_%dx%d.raw", dump.folder, dump.prefix,
                w, h);

  const int32_t status = run_calmora(handle, low, kLowBits, effect.input_ob_compensation != 0, cb, user);
  stopwatch_step(&sw, "Calmora");
  mqv::dump_raw(dump, low.data, bytes, "%s/%s_low_fusion_log_after_clm_%dx%d.raw", dump.folder, dump.prefix,
                w, h);
  if (companded) apply_table(low, tables.exp.data(), static_cast<int>(tables.exp.size()));
  mqv::dump_raw(dump, low.data, bytes, "%s/%s_low_fusion_after_clm_%dx%d.raw", dump.folder, dump.prefix, w,
                h);
  if (status == kCancelled) return kCancelled;
  if (status != 0) {
    // The tiles that did not finish keep their input: the frame is still whole.
    MQV_LOG("low-frame Calmora failed and error code =%d; the low frame keeps its noise", status);
    return kOk;
  }

  // The portrait, sky and ghost masks as three half-size planes at the start of the scratch plane.
  mqv::Mat packed(h, w, mqv::MQV_8UC1, scratch->ppu8Plane[0], w);
  pack_half_masks(masks.portrait, masks.sky_weight, masks.ghost, packed);
  const RawBackfill k{effect.ai_intensity_low, effect.ai_intensity_low_face, effect.ai_intensity_low_sky,
                      effect.ai_intensity_low_ghost};
  const Status backfilled = backfill_raw(gpu_module(handle), low_rec, low, k, packed);
  if (backfilled == kInvalidArgument) {
    MQV_LOG("backfill_raw_nosie: intensity %d out of range, backfill skipped", k.base);
  } else {
    RETURN_IF_ERROR(backfilled);
  }
  stopwatch_step(&sw, "backfill_raw_nosie");
  return kOk;
}

}  // namespace vorta
