// Calmora RGB block interface: one block per call, in the network's own 16-bit domain.

#include "modules/calmora/rgb_context.h"
#include "runtime/platform/log.h"

namespace vorta {
namespace {

// One tensor of the block's size with no data yet; each process call fills in the pointer. The
// 64-bit first factor keeps the byte count from overflowing: 512 x 512 x 2 x 3 is 1572864.
HtpTensor blockTensor(const CalmoraRgbContext& c) {
  return {c.height, c.width, kCalmoraRgbChannels, 2, uint64_t{c.height} * c.width * 2 * kCalmoraRgbChannels,
          nullptr,  0};
}

}  // namespace

extern "C" {

int32_t Calmora_BlockInit_RGB(void** handle, const ZCMParam_RGB* p) {
  return Calmora_BlockInitN_RGB(handle, p, 1);
}

// Once the context exists it is handed out even if a later step fails, so the caller must pass it
// to Calmora_BlockUnInit_RGB after an error too. Until `ready` is set, the process calls refuse
// it.
int32_t Calmora_BlockInitN_RGB(void** handle, const ZCMParam_RGB* p, int32_t n) {
  if (handle == nullptr || p == nullptr || n < 1) return kCalmoraRefused;
  CalmoraRgbContext* c = calmoraRgbCreate(p, 0, 1);
  *handle = c;
  if (c == nullptr) return kCalmoraNoMemory;
  // Set before the checks that can fail, because the release passes this count on to the wrapper.
  c->nContexts = n;
  // The caller does the tiling here, so the block must be exactly the network's tile, 512 x 512.
  if (c->width != c->tileCols || c->height != c->tileRows) {
    __android_log_print(ANDROID_LOG_INFO, kCalmoraRgbTag, "block size not matched!\n");
    return kCalmoraRefused;
  }
  if (c->useHta == 0) {
    __android_log_print(ANDROID_LOG_INFO, kCalmoraRgbTag, "Not support this model = %d!(GPU)\n",
                        static_cast<int>(c->modelId));
    return kCalmoraRefused;
  }
  if (const int32_t status = Calmora_HtpInit_RGB(c, static_cast<uint32_t>(n)); status != 0) return status;
  // An exception must not leave a function with C linkage, so it becomes a status.
  try {
    c->slots.assign(static_cast<size_t>(n), {blockTensor(*c), blockTensor(*c)});
  } catch (const std::bad_alloc&) {
    return kCalmoraNoMemory;
  }
  c->ready = true;
  return 0;
}

int32_t Calmora_BlockProcess_RGB(void* handle, const ZCMParam_RGB* p, const uint16_t* in, uint16_t* out) {
  return Calmora_BlockProcessN_RGB(handle, p, in, out, 0);
}

// Runs one block in HTP context k, which has its own pair of tensors; with n = 2, k is 0 or 1.
// Both `in` and `out` must hold 512 x 512 x 3 = 786432 samples.
int32_t Calmora_BlockProcessN_RGB(void* handle, const ZCMParam_RGB* p, const uint16_t* in, uint16_t* out,
                                  int32_t k) {
  auto* c = static_cast<CalmoraRgbContext*>(handle);
  if (c == nullptr || !c->ready || c->slots.empty() || p == nullptr || in == nullptr || out == nullptr ||
      k < 0 || k >= c->nContexts) {
    __android_log_print(ANDROID_LOG_INFO, kCalmoraRgbTag,
                        "Calmora_BlockProcessN_RGB: bad handle or slot %d\n", k);
    return kCalmoraRefused;
  }
  // These belong to the context and not to the slot, so the latest call's values replace those of
  // the other slots.
  c->rawFormat = p->iRawformat;
  c->bitDepthIn = p->iBitDepthIn;
  c->bitDepthOut = p->iBitDepthOut;
  CalmoraBlockSlot& slot = c->slots[static_cast<size_t>(k)];
  slot.input.data = const_cast<uint16_t*>(in);  // the wrapper only reads its inputs
  slot.output.data = out;
  const uint32_t status = Zel_HTP_Process_WithDsp(
      c->htp, &slot.input, 1, &slot.output, 1, static_cast<uint32_t>(k), static_cast<uint32_t>(c->nContexts));
  if (status != 0) {
    __android_log_print(ANDROID_LOG_INFO, kCalmoraRgbTag, "Zel_HTP_Process_WithDsp [%d] fail =  %d!\n", k + 1,
                        static_cast<int>(status));
    return calmoraStatusOfHtp(status);
  }
  return 0;
}

int32_t Calmora_BlockUnInit_RGB(void* handle, const ZCMParam_RGB*) {
  auto* c = static_cast<CalmoraRgbContext*>(handle);
  if (c == nullptr) return 0;
  calmoraRgbRelease(c, static_cast<uint32_t>(c->nContexts));
  return 0;
}

// Refuses every block size; the size only chooses the message, with 544 x 544 counting as a match.
// The handle is still filled in and has to go to Calmora_BlockUnInit2_RGB.
int32_t Calmora_BlockInit2_RGB(void** handle, const ZCMParam_RGB* p) {
  if (handle == nullptr || p == nullptr) return kCalmoraRefused;
  CalmoraRgbContext* c = calmoraRgbCreate(p, 1, 0);
  *handle = c;
  if (c == nullptr) return kCalmoraNoMemory;
  if (c->width == kCalmoraRgbMultiFrameTile && c->height == kCalmoraRgbMultiFrameTile)
    __android_log_print(ANDROID_LOG_INFO, kCalmoraRgbTag, "Not support this model = %d!\n",
                        static_cast<int>(c->modelId));
  else
    __android_log_print(ANDROID_LOG_INFO, kCalmoraRgbTag, "block size not matched!\n");
  return kCalmoraRefused;
}

int32_t Calmora_BlockUnInit2_RGB(void* handle, const ZCMParam_RGB*) {
  auto* c = static_cast<CalmoraRgbContext*>(handle);
  if (c == nullptr) return 0;
  if (c->htp != nullptr && Zel_HTP_UnInit_Alt(&c->htp, 1) != 0)
    __android_log_print(ANDROID_LOG_INFO, kCalmoraRgbTag, "Zel_HTP_Uninit_WithDsp failed\n");
  // Keeps calmoraRgbRelease from shutting the same network down a second time.
  c->htp = nullptr;
  calmoraRgbRelease(c, 1);
  return 0;
}

int32_t Calmora_BlockProcess2_RGB(void* handle, const ZCMParam_RGB*, const int16_t*, uint16_t*) {
  // No init of this family loads a network, so there is nothing to run.
  (void)handle;
  __android_log_print(ANDROID_LOG_INFO, kCalmoraRgbTag, "Not support this model!\n");
  return kCalmoraRefused;
}

}  // extern "C"

}  // namespace vorta
