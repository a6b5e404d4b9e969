// A library beside the HTP wrapper that links it, as the main library does.

#include "runtime/platform/htp.h"

extern "C" __attribute__((visibility("default"))) uint32_t origin_user_clock() {
  return Zel_HTP_Setting_DspClock(6, 10000, 1) + 7;
}
