/*
 * Captures standard error while both log calls write, then compares the whole text, so a stray or
 * missing newline fails.
 */
#include "runtime/platform/log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Log, WritesOneLinePerMessageToStandardError) {
  testing::internal::CaptureStderr();
  __android_log_print(ANDROID_LOG_ERROR, "Morvane_C_L1", "ZEL_Vorta_HDR_Init::g_i32LogLevel = %d", 1);
  __android_log_write(ANDROID_LOG_INFO, "QB", "ends with a newline\n");
  __android_log_print(ANDROID_LOG_DEBUG, "t", "%s", "");
  // An unknown priority prints as "?", and a null tag and text print as empty.
  __android_log_write(42, nullptr, nullptr);
  // Long enough to reveal a message cut by a small fixed buffer.
  const std::string long_text(20000, 'x');
  __android_log_print(ANDROID_LOG_WARN, "QB", "%s", long_text.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "E/Morvane_C_L1: ZEL_Vorta_HDR_Init::g_i32LogLevel = 1\n"
            "I/QB: ends with a newline\n"
            "D/t: \n"
            "?/: \n"
            "W/QB: " +
                long_text + "\n");
}

}  // namespace
