// The HTP wrapper's DSP clock calls. There is no DSP here: they accept every setting and succeed,
// unless the failure switch names the power set-up ("htp_clock_init").

#include "runtime/platform/htp.h"
#include "system/failure_switch.h"

#define VORTA_HTP_EXPORT extern "C" __attribute__((visibility("default")))

VORTA_HTP_EXPORT uint32_t Zel_HTP_Rpcmem_Clock_Init_WithDspSignedPd(int32_t, int32_t, int32_t, int32_t) {
  return static_cast<uint32_t>(vorta::standin::injectedFailure("htp_clock_init").value_or(0));
}

VORTA_HTP_EXPORT uint32_t Zel_HTP_Rpcmem_Clock_Deinit_WithDsp(int32_t) { return 0; }

VORTA_HTP_EXPORT uint32_t Zel_HTP_Setting_DspClock(int32_t, int32_t, int32_t) { return 0; }
