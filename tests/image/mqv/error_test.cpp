#include "image/mqv/error.h"

#include <gtest/gtest.h>

#include <string>

#include "image/mqv/clock.h"
#include "image/mqv/log.h"

namespace vorta::mqv {
namespace {

TEST(ErrorStr, TextsOfTheStatusCodes) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {0, "No Error"},
      {-1000, "Unspecified error"},
      {-998, "Insufficient memory"},
      {-997, "Bad argument"},
      {-975, "The function/feature is not implemented"},
      {-964, "OpenGL API call error"},
      {-963, "Unknown error code -963"},
      {-1001, "Unknown error code -1001"},
      {5, "Unknown status code 5"},
  };
  for (const Case& c : cases) EXPECT_STREQ(errorStr(c.code), c.text);
}

TEST(Log, InformationLinesFollowTheLevel) {
  const int saved = default_loglevel;
  default_loglevel = 0;
  testing::internal::CaptureStderr();
  MQV_LOG("hidden %d", 1);
  default_loglevel = 1;
  MQV_LOG("shown %d", 2);
  MQV_LOG_AT(2, "detail hidden");
  default_loglevel = 2;
  MQV_LOG_AT(2, "detail shown");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "I/QB: shown 2\nI/QB: detail shown\n");
  default_loglevel = saved;
}

TEST(PrintMessage, NonFatalMessagesAreCutAndColoured) {
  const std::string longText(20000, 'm');
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  printMessage(0, "%s", longText.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "\033[0;35m" + std::string(16383, 'm') + "\033[m\n");
  EXPECT_EQ(err, "I/QB: " + std::string(16383, 'm') + "\n");
}

TEST(FatalChecksDeathTest, LogOneLineAndAbort) {
  const int two = 2;
  EXPECT_DEATH(MQV_Assert(two + 2 == 5),
               "E/QB: Assert occurs: two \\+ 2 == 5, at TestBody:.*error_test.cpp:[0-9]+: \n");
  EXPECT_DEATH(
      MQV_Error(kStsBadSize, "rows %d", 7),
      "E/QB: Error occurs \\(Incorrect size of input array\\) at TestBody:.*error_test.cpp:[0-9]+: rows 7\n");
  EXPECT_DEATH(printMessage(kMessageFatal, "gone %s", "now"), "E/QB: gone now\n(.|\n)*gone now");
}

TEST(Clock, MonotonicNanoseconds) {
  EXPECT_EQ(getTickFrequency(), 1e9);
  const int64_t a = getTickCount();
  const int64_t b = getTickCount();
  EXPECT_GT(a, 0);
  EXPECT_GE(b, a);
}

}  // namespace
}  // namespace vorta::mqv
