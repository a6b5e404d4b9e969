/*
 * Checks the step timer: each step formats one line into the timer and prints it when the timer is
 * verbose. Verbosity comes from a global flag, which the fixture clears after each test.
 */
#include "image/mqv/stopwatch.h"

#include <gtest/gtest.h>

#include <string>

namespace vorta::mqv {
namespace {

class StepTimer : public testing::Test {
 protected:
  void TearDown() override { stopWatchVerbose = false; }
};

TEST_F(StepTimer, EachStepPrintsOneLabelledLine) {
  stopWatchVerbose = true;
  StopWatch sw("fusion -||||");
  testing::internal::CaptureStdout();
  stopwatch_step(&sw, "%s", "calc_weight_mask");
  stopwatch_step(&sw, "step %d", 2);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sw.step, 2);
  const std::string line(sw.line);
  // The title is right-aligned in 40 columns: 28 spaces and its 12 characters.
  EXPECT_EQ(line.substr(0, 40), std::string(28, ' ') + "fusion -||||");
  EXPECT_NE(line.find("  step: 2  total_perf:"), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - std::string("module_name:step 2").size()), "module_name:step 2");
  EXPECT_NE(out.find("module_name:calc_weight_mask"), std::string::npos) << out;
  EXPECT_NE(out.find("module_name:step 2"), std::string::npos) << out;
}

TEST_F(StepTimer, ATimerStartedSilentStaysSilent) {
  StopWatch sw("quiet");
  // The flag is set after construction, too late for this timer: it neither prints nor counts the
  // step.
  stopWatchVerbose = true;
  testing::internal::CaptureStdout();
  stopwatch_step(&sw, "late");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(sw.step, 0);
  EXPECT_STREQ(sw.line, "");
}

TEST_F(StepTimer, LongLabelsAreCut) {
  stopWatchVerbose = true;
  StopWatch sw(std::string(200, 't').c_str());
  // Overlong text is truncated, not refused: 200 title characters keep 119, and the line ends at
  // 254.
  EXPECT_EQ(std::string(sw.title).size(), 119u);
  testing::internal::CaptureStdout();
  stopwatch_step(&sw, "%s", std::string(400, 'x').c_str());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string(sw.line).size(), 254u);
}

}  // namespace
}  // namespace vorta::mqv
