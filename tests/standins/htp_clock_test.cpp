/*
 * Calls the DSP clock and RPC memory entry points first through the linked header, then looks them
 * up in the shared library with dlopen and dlsym, as a run-time loader would.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "runtime/platform/htp.h"

namespace {

TEST(HtpClock, CallsSucceed) {
  EXPECT_EQ(Zel_HTP_Rpcmem_Clock_Init_WithDspSignedPd(65, 0, 100, 0), 0u);
  EXPECT_EQ(Zel_HTP_Setting_DspClock(6, 10000, 1), 0u);
  EXPECT_EQ(Zel_HTP_Setting_DspClock(2, 100, 0), 0u);
  EXPECT_EQ(Zel_HTP_Rpcmem_Clock_Deinit_WithDsp(65), 0u);
}

TEST(HtpClock, ExportedUnderTheirOpaqueNames) {
  void* library = dlopen(QNNHTP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* symbol : {ZEL_HTP_RPCMEM_CLOCK_INIT_SYMBOL, ZEL_HTP_RPCMEM_CLOCK_DEINIT_SYMBOL,
                             ZEL_HTP_SETTING_DSP_CLOCK_SYMBOL}) {
    EXPECT_NE(dlsym(library, symbol), nullptr) << symbol;
  }
  // A null result shows that the readable name cannot be looked up, so run-time lookups must use
  // the symbol macros.
  EXPECT_EQ(dlsym(library, "Zel_HTP_Setting_DspClock"), nullptr);
  auto clock = reinterpret_cast<uint32_t (*)(int32_t, int32_t, int32_t)>(
      dlsym(library, ZEL_HTP_SETTING_DSP_CLOCK_SYMBOL));
  EXPECT_EQ(clock(6, 10000, 1), 0u);
  dlclose(library);
}

}  // namespace
