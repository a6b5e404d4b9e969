/*
 * Checks how progress_answer turns a callback's return into a Status, and that a loop built on
 * RETURN_IF_ERROR ends at the first answer other than kOk.
 */
#include "runtime/base/progress.h"

#include <gtest/gtest.h>

namespace vorta {
namespace {

long stopAfter(long, long, void* user) {
  int& calls = *static_cast<int*>(user);
  return ++calls >= 3 ? kCancelled : kOk;
}

Status runSteps(int& calls) {
  for (int step = 0; step < 10; ++step) RETURN_IF_ERROR(progress_answer(stopAfter, &calls));
  return kOk;
}

TEST(Progress, NullCallbackContinues) { EXPECT_EQ(progress_answer(nullptr, nullptr), kOk); }

TEST(Progress, AnswerBeyondAStatusStillStops) {
  // Only a bit above the low 32 is set, so narrowing the answer to 32 bits would leave 0.
  const BRHDR_ProgressCallback wide = [](long, long, void*) -> long { return 1L << 32; };
  EXPECT_EQ(progress_answer(wide, nullptr), kCancelled);
}

TEST(Progress, CallbackValueEndsTheRun) {
  int calls = 0;
  EXPECT_EQ(runSteps(calls), kCancelled);
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace vorta
