// Calmora RGB set-up: parameters, model ids, the HTP network and the handle's life.

#include <new>

#include "modules/calmora/htp_models.h"
#include "modules/calmora/rgb_context.h"
#include "runtime/platform/log.h"

namespace vorta {
namespace {

// The position is the index that callers pass, so index 0 means 3496 and reordering would change
// the model for existing callers. The two RGB ids with a network, 3831 and 3832, are not listed
// and are reached by passing the id itself.
constexpr uint32_t kModelIds[] = {
    3496,  3497,  3498,  33613, 3499,  34910, 34911, 34912, 34916, 34917, 34918, 34518, 34920,
    34520, 34521, 34522, 34921, 34922, 34923, 34924, 34928, 34931, 34932, 34933, 34934, 25,
    34533, 3581,  3591,  3592,  3601,  3582,  32,    3593,  3583,  3584,  3585,  3595,  3611,
    3612,  3597,  3598,  35991, 35992, 35993, 35910, 35911, 3586,  35912, 35913, 35916, 3587,
    3631,  33615, 34536, 3602,  3641,  35915, 3651,  3642,  35917, 3643,  3661,  35918, 35919,
    3644,  3645,  3534,  3671,  3672,  3681,  3691,  3662,  3663,  35923, 35924, 3701,  3652,
};
// The length also decides which numbers are taken as indexes: 77 is the last one looked up, and 78
// passes through as an id.
static_assert(std::size(kModelIds) == 78);

constexpr ModuleVersion kVersion = {
    1, 5, 125235105, 133, "Morvane_Calmora_1.5.125235105.133_#20865-1-B1586", "06/05/2024", kModuleCopyright};

constexpr ZCMParam_RGB kDefaults = {0, 14, 14, 3000, 4000, 3496, 0, 0, nullptr, nullptr, nullptr};

}  // namespace

// Only the callback and user pointers are copied, not what they point to. `multiFrame` goes before
// `nhwcInput`, and for both only the value 1 counts as set.
void Calmora_SetParam_RGB(CalmoraRgbContext* c, const ZCMParam_RGB* p, int32_t multiFrame,
                          int32_t nhwcInput) {
  c->rawFormat = p->iRawformat;
  c->width = p->iWidth;
  c->height = p->iHeight;
  c->bitDepthIn = p->iBitDepthIn;
  c->bitDepthOut = p->iBitDepthOut;
  c->useHta = p->iUse_hta;
  c->level = p->iLevel;
  c->progress = p->fnProgress;
  c->user = p->pUserData;
  c->modelId = Calmora_ModelId_RGB(p->iModelindex);
  c->overlapRows = c->overlapCols = kCalmoraRgbOverlap;
  c->tileRows = c->tileCols = kCalmoraTile;
  c->netLayout = CalmoraNetLayout::kPlanar;
  if (multiFrame == 1) {
    c->tileRows = c->tileCols = kCalmoraRgbMultiFrameTile;
    c->netLayout = CalmoraNetLayout::kNhwc;
  } else if (nhwcInput == 1) {
    c->netLayout = CalmoraNetLayout::kNhwc;
  }
}

// Accepts only the two RGB networks. The Bayer id has a blob as well, but its tiles have four
// channels and not three, so it is refused here.
int32_t Calmora_HtpInit_RGB(CalmoraRgbContext* c, uint32_t nContexts) {
  const HtpModelBlob* blob = c->modelId == kCalmoraRgbStrongModel || c->modelId == kCalmoraRgbLightModel
                                 ? calmoraHtpBlob(c->modelId)
                                 : nullptr;
  if (blob == nullptr) {
    __android_log_print(ANDROID_LOG_INFO, kCalmoraRgbTag, "Not support this model = %d!(HTP NPU)\n",
                        static_cast<int>(c->modelId));
    return kCalmoraRefused;
  }
  c->htp = nullptr;
  const uint32_t status = Zel_HTP_Init(&c->htp, 0, blob->data(), blob->size(), nContexts);
  if (status != 0) {
    __android_log_print(ANDROID_LOG_INFO, kCalmoraRgbTag, "Zel_HTP_Init failed = %d !\n",
                        static_cast<int>(status));
    // A null htp tells calmoraRgbRelease that there is no network to shut down.
    c->htp = nullptr;
    return calmoraStatusOfHtp(status);
  }
  return 0;
}

CalmoraRgbContext* calmoraRgbCreate(const ZCMParam_RGB* p, int32_t multiFrame, int32_t nhwcInput) {
  auto* c = new (std::nothrow) CalmoraRgbContext;
  if (c != nullptr) Calmora_SetParam_RGB(c, p, multiFrame, nhwcInput);
  return c;
}

// `htpContexts` should be the count that the network was loaded with. A failed shutdown is logged
// and the context is deleted all the same; `c` must not be null.
void calmoraRgbRelease(CalmoraRgbContext* c, uint32_t htpContexts) {
  if (c->htp != nullptr && Zel_HTP_UnInit(&c->htp, htpContexts) != 0)
    __android_log_print(ANDROID_LOG_INFO, kCalmoraRgbTag, "Zel_HTP_UnInit failed\n");
  delete c;
}

extern "C" {

const ModuleVersion* Calmora_GetVersion_RGB() { return &kVersion; }

void Calmora_GetDefaultParam_RGB(ZCMParam_RGB* p) {
  if (p != nullptr) *p = kDefaults;
}

// Numbers past the table come back unchanged, so a caller can pass an index or a model id.
uint32_t Calmora_ModelId_RGB(uint32_t index) {
  return index < std::size(kModelIds) ? kModelIds[index] : index;
}

int32_t Calmora_GetBlockInfo_RGB(uint32_t info[4]) {
  if (info == nullptr) return kCalmoraRefused;
  info[0] = kCalmoraRgbChannels;
  info[1] = kCalmoraTile;
  info[2] = kCalmoraTile;
  info[3] = 0;
  return 0;
}

// Gives the factor from 16-bit samples back to the unit range: 65535 times the scale is about 1.
// Either pointer may be null and is then skipped.
int32_t Calmora_GetInverQnt_RGB(void*, float* scale, int32_t* offset) {
  if (scale != nullptr) *scale = kCalmoraInverseQuant;
  if (offset != nullptr) *offset = 0;
  return 0;
}

// The handle stays null unless every step succeeds, so after an error the caller has nothing to
// release, unlike with the block interface.
int32_t Calmora_Init_RGB(void** handle, const ZCMParam_RGB* p) {
  if (handle == nullptr || p == nullptr) return kCalmoraRefused;
  *handle = nullptr;
  CalmoraRgbContext* c = calmoraRgbCreate(p, 0, 0);
  if (c == nullptr) return kCalmoraNoMemory;
  // Usable from any step, since the release skips the network while htp is still null.
  auto fail = [&](int32_t status) {
    calmoraRgbRelease(c, kCalmoraRgbTasks);
    return status;
  };
  if (p->iUse_hta == 0) {
    __android_log_print(ANDROID_LOG_INFO, kCalmoraRgbTag, "Not support this model = %d!(GPU)\n",
                        static_cast<int>(c->modelId));
    return fail(kCalmoraRefused);
  }
  // Modes 1 and 2 go on. Both load the HTP network, and mode 1 adds the CPU network with its float
  // planes.
  if (p->iUse_hta > 2) {
    __android_log_print(ANDROID_LOG_INFO, kCalmoraRgbTag, "Calmora: unknown mode %u\n", p->iUse_hta);
    return fail(kCalmoraRefused);
  }
  if (!c->pool.open(nullptr, kCalmoraRgbTasks)) return fail(kCalmoraNoMemory);
  if (const int32_t status = Calmora_HtpInit_RGB(c, kCalmoraRgbTasks); status != 0) return fail(status);
  try {
    // 786432 samples, a separate slot for each of the four tasks, which makes each of the two
    // buffers 6 MiB.
    const size_t slot = size_t{kCalmoraTile} * kCalmoraTile * kCalmoraRgbChannels;
    c->htpIn.assign(slot * kCalmoraRgbTasks, 0);
    c->htpOut.assign(slot * kCalmoraRgbTasks, 0);
    if (c->useHta == 1) {
      c->netIn.assign(slot, 0.0f);
      c->netOut.assign(slot, 0.0f);
    }
  } catch (const std::bad_alloc&) {
    return fail(kCalmoraNoMemory);
  }
  if (c->useHta == 1) {
    // Whatever goes wrong here reaches the caller as kCalmoraNoMemory; the network's own status
    // appears only in the log.
    if (const int32_t status =
            CalmoraCpuNet::create(kCalmoraRgbChannels, kCalmoraTile, kCalmoraTile, &c->net);
        status != 0) {
      __android_log_print(ANDROID_LOG_INFO, kCalmoraRgbTag, "Calmora: the CPU network failed = %d!\n",
                          static_cast<int>(status));
      return fail(kCalmoraNoMemory);
    }
  }
  c->nContexts = kCalmoraRgbTasks;
  c->ready = true;
  *handle = c;
  return 0;
}

int32_t Calmora_UnInit_RGB(void* handle, const ZCMParam_RGB*) {
  // Null is an error here, whereas the block interface's release functions return 0 for it.
  if (handle == nullptr) return kCalmoraNullHandle;
  calmoraRgbRelease(static_cast<CalmoraRgbContext*>(handle), kCalmoraRgbTasks);
  return 0;
}

}  // extern "C"

}  // namespace vorta
