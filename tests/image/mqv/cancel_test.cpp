#include "image/mqv/cancel.h"

#include <gtest/gtest.h>

#include <string>

namespace vorta::mqv {
namespace {

long answer(long, long, void* user) { return *static_cast<long*>(user); }

// The host's answer is the status; only a cancel leaves a line, and only from log level 1.
TEST(CheckCancel, ReturnsTheAnswerAndLogsACancel) {
  struct Case {
    long answer;
    int level;
    Status status;
    bool logged;
  } cases[] = {{0, 1, kOk, false}, {5, 1, 5, false}, {6, 1, kCancelled, true}, {6, 0, kCancelled, false}};
  const int before = default_loglevel.load();
  for (Case c : cases) {
    default_loglevel = c.level;
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_cancel(answer, &c.answer), c.status) << c.answer;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("check_cancel return error code=6") != std::string::npos, c.logged)
        << c.answer << " at level " << c.level << ": " << log;
    if (!c.logged) {
      EXPECT_EQ(log, "") << c.answer;
    }
  }
  default_loglevel = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(check_cancel(nullptr, nullptr), kOk);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  default_loglevel = before;
}

}  // namespace
}  // namespace vorta::mqv
