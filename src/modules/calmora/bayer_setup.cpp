// Calmora Bayer set-up: parameters, model ids, the HTP network, the tile plan and the run's buffers.

#include <cmath>
#include <new>

#include "modules/calmora/bayer_context.h"
#include "modules/calmora/gpu_programs.h"
#include "modules/calmora/htp_models.h"
#include "modules/calmora/noise_table.h"
#include "ovra/opencl/backend_runtime.h"
#include "runtime/platform/htp.h"
#include "runtime/platform/log.h"
#include "runtime/platform/rpcmem.h"

namespace vorta {
namespace {

// Builds and tears down the state that a Bayer run works from. Calmora_Init_Htp makes the context
// and tries to start the HTP network, then Calmoracpu_Init takes the image parameters, plans the
// tiles and allocates the buffers, and only after that does the context count as planned. The
// planning and GPU set-up functions are also called from a run when the image size or pattern has
// changed. Calmoracpu_UnInit gives back what depends on the image and leaves the networks, so the
// context can be initialised again; Calmora_UnInit ends it.
constexpr uint32_t kModelIds[] = {
    3391,  3361,  3364,  3367,  3434,  3452,  3482,  3451,  3435,  3456,  3471,  3368,  3492,
    3485,  3436,  3459,  3486,  3501,  3511,  3494,  3531,  3532,  3437,  3369,  33611, 3512,
    3514,  34510, 34511, 34515, 34513, 34516, 34517, 34919, 34519, 34819, 34523, 34525, 33614,
    3493,  3516,  34531, 34930, 34532, 34524, 3517,  34935, 34534, 34535, 34936, 3594,  34937,
    34823, 3365,  35914, 3603,  3531,  3632,  3459,  35920, 35921, 3588,  3664,  3589,  35925,
};
// The position in the table is the index callers pass, so entries must keep their places, and an
// id may stand at two positions.
static_assert(std::size(kModelIds) == 65);

// Models trained on GRBG cells.
constexpr uint32_t kGrbgModels[] = {3451, 3364};

constexpr ModuleVersion kVersion = {
    2, 1, 125235105, 307, "Morvane_Calmora_2.1.125235105.307_#20865-1-B2998", "06/06/2024", kModuleCopyright};

constexpr uint32_t kDefaultContexts = 4;
constexpr uint32_t kStride = kCalmoraBayerBlock - kCalmoraBayerOverlap;
// Samples are held in 16 bits, and the forward curves have one entry per input code, 65536 at this
// depth.
constexpr uint32_t kMaxDepth = 16;
// The CPU takes 8 tiles of every 30 in mode 1.
constexpr uint32_t kCpuShareNumerator = 8, kCpuShareDenominator = 30;

// The text is a format with at most one int conversion; a text without one gets a 0 that is
// ignored.
void log(const char* text, int value) {
  __android_log_print(ANDROID_LOG_INFO, kCalmoraBayerTag, text, value);
}

// Relies on the enumeration listing the quad patterns last, beginning with kQuadBggr.
bool isQuad(CalmoraPattern p) {
  return static_cast<uint32_t>(p) >= static_cast<uint32_t>(CalmoraPattern::kQuadBggr);
}

// Tile count and origins of one direction, in cells: steps of 480 and a last tile flush with the end.
uint32_t tileCount(uint32_t paddedHalf) {
  // This is (paddedHalf - 32) / 480 rounded up, written so that nothing goes below zero. A half
  // size of 512 gives 959 / 480 = 1 tile, 992 still gives 2, and 993 gives 1440 / 480 = 3.
  return (paddedHalf + kCalmoraBayerBlock - 2 * kCalmoraBayerOverlap - 1) / kStride;
}

// One block of the noise table, or of zeros where the handle adds no noise.
bool fillNoise(CalmoraBayerContext& c) {
  // The block is filled even without noise, because the tile writer adds grain to every cell
  // without testing the flag.
  try {
    const size_t n = size_t{kCalmoraBayerBlock} * kCalmoraBayerBlock;
    if (c.addNoise)
      c.noise.assign(calmoraNoiseTable(), calmoraNoiseTable() + n);
    else
      c.noise.assign(n, 0.0f);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

bool RpcBuffer::allocate(size_t bytes) {
  // The old block goes first, so the two never exist together and a failed allocation leaves the
  // buffer empty.
  reset();
  // rpcmem_alloc takes its size as an int, so a larger request would be cut by the cast.
  if (bytes > size_t{INT32_MAX}) return false;
  data_ = static_cast<uint16_t*>(
      rpcmem_alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, static_cast<int>(bytes)));
  return data_ != nullptr;
}

void RpcBuffer::reset() {
  if (data_ != nullptr) rpcmem_free(data_);
  data_ = nullptr;
}

CalmoraPattern calmoraNetPattern(uint32_t modelId, CalmoraPattern image) {
  // The model is looked up before the image's pattern, since these models need GRBG cells whatever
  // the image has. Otherwise a BGGR image gets kRggb, and the run mirrors both rows and columns to
  // reach it.
  for (uint32_t id : kGrbgModels)
    if (id == modelId) return CalmoraPattern::kGrbg;
  return isQuad(image) ? CalmoraPattern::kQuadRggb : CalmoraPattern::kRggb;
}

bool calmoraBayerParamsValid(const ZCMParam& p) {
  // Sides must be whole cells, 4 pixels for quad patterns and 2 for the others, or mirroring would
  // not turn one pattern into another.
  const uint32_t cell = p.iBayerPattern >= static_cast<uint32_t>(CalmoraPattern::kQuadBggr) ? 4 : 2;
  // The inverse curve divides by the gain, so zero, negative, infinite and NaN gains are refused
  // here.
  const bool gains = std::isfinite(p.fGainR) && std::isfinite(p.fGainG) && std::isfinite(p.fGainB) &&
                     p.fGainR > 0 && p.fGainG > 0 && p.fGainB > 0;
  // The product is taken in 64 bits so that it cannot wrap. Its limit of 1073741823 samples keeps
  // the image's size in bytes, at 2 per sample, within a signed 32-bit int.
  if (p.iBitDepthIn < 1 || p.iBitDepthIn > kMaxDepth || p.iBitDepthOut < 1 || p.iBitDepthOut > kMaxDepth ||
      !gains || p.iBayerPattern > static_cast<uint32_t>(CalmoraPattern::kQuadGbrg) || p.iHeight == 0 ||
      p.iWidth == 0 || p.iHeight % cell != 0 || p.iWidth % cell != 0 ||
      uint64_t{p.iHeight} * p.iWidth > uint64_t{INT32_MAX} / 2) {
    __android_log_print(ANDROID_LOG_INFO, kCalmoraBayerTag,
                        "Calmora: bad parameters: depths %u, %u, size %u x %u, pattern %u\n", p.iBitDepthIn,
                        p.iBitDepthOut, p.iWidth, p.iHeight, p.iBayerPattern);
    return false;
  }
  return true;
}

// Expects parameters that calmoraBayerParamsValid has passed. Model, mode and noise flag are not
// taken: they stay as Calmora_Init_Htp set them, even if a later call passes others.
void calmoraBayerTakeParams(CalmoraBayerContext& c, const ZCMParam& p) {
  c.bitDepthIn = p.iBitDepthIn;
  c.bitDepthOut = p.iBitDepthOut;
  c.rows = p.iHeight;
  c.columns = p.iWidth;
  c.reserved = p.iReserved;
  c.gainR = p.fGainR;
  c.gainG = p.fGainG;
  c.gainB = p.fGainB;
  c.pattern = static_cast<CalmoraPattern>(p.iBayerPattern);
  // Only the pointer is kept, so the caller's map has to stay valid while a run reads it.
  c.levelMap = p.pLevelMap;
}

int32_t calmoraBayerPlan(CalmoraBayerContext& c) {
  CalmoraTilePlan& plan = c.plan;
  // The plan remembers the size and pattern it was made for; a run compares them with its own
  // parameters to decide whether to plan again.
  plan.rows = c.rows;
  plan.columns = c.columns;
  plan.netPattern = calmoraNetPattern(c.modelId, c.pattern);
  // At least 1024 samples a side means at least 512 cells, so the last tile's origin below cannot
  // go under zero. An image of 600 rows is padded to 1024 and gets one row of tiles.
  plan.paddedRows = std::max(c.rows, 2 * kCalmoraBayerBlock);
  plan.paddedColumns = std::max(c.columns, 2 * kCalmoraBayerBlock);
  plan.tileRows = tileCount(plan.paddedRows / 2);
  plan.tileColumns = tileCount(plan.paddedColumns / 2);
  const uint32_t n = plan.tiles();
  if (!plan.rowOrigin.allocate(c.memory, n) || !plan.columnOrigin.allocate(c.memory, n))
    return kCalmoraNoMemory;
  for (uint32_t i = 0; i < plan.tileRows; ++i)
    for (uint32_t j = 0; j < plan.tileColumns; ++j) {
      const uint32_t t = i * plan.tileColumns + j;
      // The last tile is moved back to end with the image and may overlap its neighbour by more
      // than 32 cells. For 2000 cells the origins are 0, 480, 960, 1440 and 1488.
      plan.rowOrigin[t] = i + 1 == plan.tileRows ? plan.paddedRows / 2 - kCalmoraBayerBlock : i * kStride;
      plan.columnOrigin[t] =
          j + 1 == plan.tileColumns ? plan.paddedColumns / 2 - kCalmoraBayerBlock : j * kStride;
    }
  // Rounds down, so fewer than 4 tiles leave the CPU none. An image of 3000 x 4000 has 4 x 5 = 20
  // tiles: the CPU takes 160 / 30 = 5, the last ones in order, and the HTP the first 15.
  plan.cpuTiles = c.mode == CalmoraMode::kHtpWithCpu ? kCpuShareNumerator * n / kCpuShareDenominator : 0;
  plan.htpTiles = n - plan.cpuTiles;
  if (c.mode == CalmoraMode::kGpu && calmoraReadsLevels(c.modelId) &&
      !c.levels.allocate(c.memory, size_t{kCalmoraBayerChannels} * kCalmoraBayerBlock * kCalmoraBayerBlock))
    return kCalmoraNoMemory;
  // Not cleared: every run writes the whole buffer (its flip or copy of the padded image) before a tile
  // reads it, and clearing it here faulted in its pages on the caller's thread.
  if (!c.flipped.allocate(c.memory, size_t{plan.paddedRows} * plan.paddedColumns)) return kCalmoraNoMemory;
  return 0;
}

// The GPU mode: the OpenCL net, made once per handle, and the GPU stage around it, set up for the
// context's plan. The stage's record holds what stays for the whole run; the run fills in the gains
// and each tile.
int32_t calmoraBayerSetUpGpu(CalmoraBayerContext& c) {
  // The stage is sized for the previous plan and has to be released before a new one; if that
  // fails, the old record stays in the context.
  if (c.gpu != nullptr) {
    if (const int32_t status = calmora::CalmoraOCL_UnInit(c.gpu.get()); status != 0) return status;
    c.gpu.reset();
  }
  if (!fillNoise(c)) return kCalmoraNoMemory;
  if (c.net == nullptr) {
    // A device without the stage's program is refused before a network is built for it.
    if (ovra::ocl::mf_ZelN_OclStartup() == 0) {
      calmora::CalmoraOclProgram program{};
      const int32_t status = calmora::calmoraChooseProgram(*ovra::ocl::runtime(), &program);
      // The start-up above served only to query the device, so it is paired with a shutdown before
      // the result is looked at.
      ovra::ocl::mf_ZelN_OclShutdown();
      if (status != 0) return status;
    }
    // The network's shape is one block, independent of the image, so it survives a new plan.
    const int32_t status =
        CalmoraCpuNet::create(kCalmoraBayerChannels, kCalmoraBayerBlock, kCalmoraBayerBlock, &c.net,
                              ovra::BackendId::kOpenCl, calmoraReadsLevels(c.modelId));
    if (status != 0) return status;
  }
  auto record = std::unique_ptr<calmora::CalmoraOclParams>(new (std::nothrow) calmora::CalmoraOclParams);
  if (record == nullptr) return kCalmoraNoMemory;
  const CalmoraTilePlan& plan = c.plan;
  calmora::CalmoraOclParams& g = *record;
  g.bitDepthIn = static_cast<int32_t>(c.bitDepthIn), g.bitDepthOut = static_cast<int32_t>(c.bitDepthOut);
  g.paddedRows = static_cast<int32_t>(plan.paddedRows),
  g.paddedColumns = static_cast<int32_t>(plan.paddedColumns);
  g.tileCount = static_cast<int32_t>(plan.tiles());
  g.overlapRows = g.overlapColumns = static_cast<int32_t>(kCalmoraBayerOverlap);
  g.netPattern = static_cast<int32_t>(plan.netPattern);
  g.addNoise = c.addNoise;
  g.blockRows = g.blockColumns = static_cast<int32_t>(kCalmoraBayerBlock);
  const int32_t status = calmora::CalmoraOCL_Init(&g, c.net->net(), c.noise.data());
  // A failed set-up keeps what it made for the release.
  c.gpu = std::move(record);
  return status;
}

extern "C" {

const ModuleVersion* Calmora_GetVersion() { return &kVersion; }

void Calmora_GetDefaultParam(ZCMParam* p) {
  if (p == nullptr) return;
  // Read before the assignment below overwrites the structure, so the caller's map pointer is the
  // one field that survives and must be set, or null, beforehand.
  const uint8_t* levelMap = p->pLevelMap;
  *p = ZCMParam{.iBitDepthIn = 14,
                .iBitDepthOut = 14,
                .iReserved = 0,
                .fGainR = 1.0f,
                .fGainG = 1.0f,
                .fGainB = 1.0f,
                .iReserved6to9 = {0, 0, 0, 0},
                .iHeight = 3000,
                .iWidth = 4000,
                .iModelindex = 3361,
                .iUse_hta = 0,
                .iBayerPattern = static_cast<uint32_t>(CalmoraPattern::kRggb),
                .iAdd_noise = 0,
                .pLevelMap = levelMap};
}

// Index 1 gives 3361. A value of 65 or more comes back unchanged, so callers can also pass an id
// itself, as the default parameters do.
uint32_t Calmora_ModelId(uint32_t index) { return index < std::size(kModelIds) ? kModelIds[index] : index; }

int32_t Calmora_Init(void** handle, const ZCMParam* p) {
  return Calmora_Init_Htp(handle, p, kDefaultContexts);
}

int32_t Calmora_Init_Htp(void** handle, const ZCMParam* p, uint32_t nContexts) {
  if (handle == nullptr || p == nullptr) return kCalmoraRefused;
  // The handle is handed out before the checks below, so after a refusal the caller still owns a
  // context that Calmora_UnInit must free.
  auto* c = new (std::nothrow) CalmoraBayerContext;
  *handle = c;
  if (c == nullptr) return kCalmoraNoMemory;
  c->nContexts = nContexts;
  c->modelId = Calmora_ModelId(p->iModelindex);
  c->mode = static_cast<CalmoraMode>(p->iUse_hta);
  c->addNoise = p->iAdd_noise != 0;
  // The answer is a refusal, yet the context keeps its mode and model, and Calmoracpu_Init builds
  // the GPU stage on it.
  if (c->mode == CalmoraMode::kGpu) {
    log("Not support this model = %d!(GPU)\n", static_cast<int>(c->modelId));
    return kCalmoraRefused;
  }
  if (p->iUse_hta > static_cast<uint32_t>(CalmoraMode::kHtp)) {
    log("Calmora: unknown mode %d\n", static_cast<int>(p->iUse_hta));
    return kCalmoraRefused;
  }
  const HtpModelBlob* blob = c->modelId == kCalmoraBayerModel ? calmoraHtpBlob(c->modelId) : nullptr;
  if (blob == nullptr) {
    log("Not support this model = %d!(HTP NPU)\n", static_cast<int>(c->modelId));
    return kCalmoraRefused;
  }
  if (nContexts < 1 || nContexts > kCalmoraBayerMaxContexts) {
    log("Calmora: %d HTP contexts\n", static_cast<int>(nContexts));
    return kCalmoraRefused;
  }
  if (const uint32_t status = Zel_HTP_Init(&c->htp, 0, blob->data(), blob->size(), nContexts); status != 0) {
    log("Zel_HTP_Init failed = %d!\n", static_cast<int>(status));
    // Later code takes a non-null pointer to mean a started network.
    c->htp = nullptr;
    return calmoraStatusOfHtp(status);
  }
  // A started network takes every tile.
  c->mode = CalmoraMode::kHtp;
  if (!c->pool.open(nullptr, nContexts)) return kCalmoraNoMemory;
  return 0;
}

int32_t Calmoracpu_Init(MHandle memoryManager, void* handle, const ZCMParam* p) {
  auto* c = static_cast<CalmoraBayerContext*>(handle);
  if (c == nullptr || p == nullptr) return kCalmoraRefused;
  // Runs before the new memory manager is stored, while the context still holds the one its
  // buffers were allocated with.
  static_cast<void>(Calmoracpu_UnInit(c->memory, c, p));  // a second init starts afresh; releasing answers 0
  c->memory = memoryManager;
  if (c->mode == CalmoraMode::kGpu) {
    if (!calmoraBayerParamsValid(*p)) return kCalmoraRefused;
    calmoraBayerTakeParams(*c, *p);
    // The plan comes first because the GPU set-up copies its padded size and tile count.
    if (const int32_t status = calmoraBayerPlan(*c); status != 0) {
      log("cpu Init fail!\n", 0);
      return status;
    }
    if (const int32_t status = calmoraBayerSetUpGpu(*c); status != 0) {
      log("GPUPre&PostProcess = %d, Init failed!\n", status);
      return status;
    }
    c->planned = true;
    return 0;
  }
  // Mode 2 is a started network. Mode 1 is a handle whose network did not start (a failed start or a
  // model without one): the CPU share still takes its tiles, the HTP tasks report that they cannot run.
  const bool shared = c->mode == CalmoraMode::kHtpWithCpu;
  // The context count is tested again because Calmora_Init_Htp can return, for a model without an
  // HTP network, before its own test; a run divides the tiles by this count.
  if ((!shared && (c->htp == nullptr || c->pool.get() == nullptr)) || c->nContexts < 1 ||
      c->nContexts > kCalmoraBayerMaxContexts || !calmoraBayerParamsValid(*p))
    return kCalmoraRefused;
  if (shared && c->net == nullptr) {
    const int32_t status =
        CalmoraCpuNet::create(kCalmoraBayerChannels, kCalmoraBayerBlock, kCalmoraBayerBlock, &c->net);
    if (status != 0) {
      log("Calmora: the CPU network failed = %d!\n", static_cast<int>(status));
      return kCalmoraNoMemory;
    }
  }
  calmoraBayerTakeParams(*c, *p);
  if (const int32_t status = calmoraBayerPlan(*c); status != 0) {
    log("cpu Init fail!\n", 0);
    return status;
  }
  // One tile is 512 x 512 x 4 = 1048576 samples. The single CPU share needs one slice each way,
  // while every HTP context has its own, at 2 bytes a sample: 8388608 bytes for 4 contexts.
  constexpr size_t kSlice = size_t{kCalmoraBayerBlock} * kCalmoraBayerBlock * kCalmoraBayerChannels;
  if (c->mode == CalmoraMode::kHtpWithCpu &&
      (!c->cpuIn.allocate(c->memory, kSlice) || !c->cpuOut.allocate(c->memory, kSlice)))
    return kCalmoraNoMemory;
  if (!c->htpIn.allocate(kSlice * 2 * c->nContexts) || !c->htpOut.allocate(kSlice * 2 * c->nContexts))
    return kCalmoraNoMemory;
  if (!fillNoise(*c)) return kCalmoraNoMemory;
  // Set last, so that an initialisation that failed on the way is not taken for a ready one.
  c->planned = true;
  return 0;
}

int32_t Calmoracpu_UnInit(MHandle, void* handle, const ZCMParam*) {
  auto* c = static_cast<CalmoraBayerContext*>(handle);
  if (c == nullptr) return 0;
  if (c->gpu != nullptr) {
    if (const int32_t status = calmora::CalmoraOCL_UnInit(c->gpu.get()); status != 0) {
      log("GPUPre&PostProcess = %d, UnInit failed!\n", status);
      return status;
    }
    c->gpu.reset();
  }
  // From here a run is refused until the next Calmoracpu_Init.
  c->planned = false;
  c->plan.rowOrigin.reset();
  c->plan.columnOrigin.reset();
  c->flipped.reset();
  c->cpuIn.reset();
  c->cpuOut.reset();
  c->levels.reset();
  c->htpIn.reset();
  c->htpOut.reset();
  c->noise = {};
  return 0;
}

int32_t Calmora_UnInit(void* handle) {
  auto* c = static_cast<CalmoraBayerContext*>(handle);
  if (c == nullptr) return 0;
  // Releasing answers 0.
  static_cast<void>(Calmoracpu_UnInit(c->memory, c, nullptr));
  // The count must be the one the network was started with, which the context has kept.
  if (c->htp != nullptr && Zel_HTP_UnInit(&c->htp, c->nContexts) != 0) log("Zel_HTP_UnInit failed\n", 0);
  delete c;  // the network, then the pool
  return 0;
}

}  // extern "C"

}  // namespace vorta
