#include "image/quib/log.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "image/quib/fourcc_buffer.h"
#include "image/quib/mat.h"
#include "image/quib/resize.h"
#include "image/quib/statistics.h"

namespace vorta::qb {
namespace {

struct Captured {
  std::vector<std::string> lines;
  std::vector<LogRecord> records;
};

int32_t capture(const LogRecord* record, const char* text, void* context) {
  auto* c = static_cast<Captured*>(context);
  c->lines.emplace_back(text);
  c->records.push_back(*record);
  return 0;
}

class LogCapture {
 public:
  LogCapture() { previous_ = setLogHandler(capture, &captured, &previousContext_); }
  ~LogCapture() { setLogHandler(previous_, previousContext_, nullptr); }
  Captured captured;

 private:
  LogHandler previous_;
  void* previousContext_ = nullptr;
};

TEST(QuibLog, AssertionLogsExpressionAndThrowsCode28) {
  LogCapture log;
  const int step = 3;
  try {
    QB_Assert(step >= 4, 60, "Step (%d) must be a multiple of esz1 (%d)", step, 2);
    FAIL();
  } catch (const ErrorCode& e) {
    EXPECT_EQ(e.code, 28);
  }
  ASSERT_EQ(log.captured.lines.size(), 3u);
  EXPECT_EQ(log.captured.lines[0], "Assert failed in line 60");
  EXPECT_EQ(log.captured.lines[1], "Expression: 'step >= 4'");
  EXPECT_EQ(log.captured.lines[2], "    Step (3) must be a multiple of esz1 (2)");
  for (const LogRecord& r : log.captured.records) {
    EXPECT_EQ(r.level, static_cast<uint32_t>(LogLevel::kFatal));
    EXPECT_EQ(r.line, 0);
    EXPECT_STREQ(r.tag, "QUIB");
  }
  assertFailed("x", nullptr, "quib/unit", 7);
  EXPECT_EQ(log.captured.lines.back(), "Expression: 'x'");
  EXPECT_EQ(log.captured.lines[log.captured.lines.size() - 2],
            "Assert failed in unknow_function(), quib/unit:7");
}

// The library's checks log their expressions in its own spelling, at their own lines.
TEST(QuibLog, AssertionTextsOfTheChecks) {
  const Mat two(2, 2, QB_8U, Scalar{1});
  const struct {
    std::function<void()> call;
    int line;
    const char* expression;
  } cases[] = {
      {[&] {
         const Mat view(two, Rect{1, 1, 2, 2});
       },
       136, "roi.inSize(m.cols, m.rows)"},
      {[] { pixelFormatFromName(nullptr); }, 350, "extension"},
      {[&] { sum(two, Mat(3, 3, QB_8U)); }, 372, "A.size() == arrays[i0]->size()"},
      {[] {
         Mat out;
         resize(Mat(), out, Size{2, 2}, QB_INTER_LINEAR);
       },
       265, "ssize.area() > 0"},
      {[&] {
         Mat out;
         resize(two, out, Size{0, 0}, QB_INTER_LINEAR);
       },
       266, "dsize.area() > 0 || (fx > 0 && fy > 0)"},
      {[&] {
         Mat out;
         resize(two, out, Size{0, 0}, QB_INTER_LINEAR, 0.1, 0.1);
       },
       271, "dsize.area() > 0"},
      {[&] {
         Mat out;
         resize(two, out, Rect2d{0, 0, 0, 0}, Size{2, 2}, QB_INTER_LINEAR);
       },
       293, "srect.area() > 0 && dsize.area() > 0"},
      {[&] {
         Mat out;
         resize(two, out, Rect2d{5, 0, 1, 1}, Size{2, 2}, QB_INTER_LINEAR);
       },
       45, "ssize.contains(soffset)"},
      {[] {
         Mat out;
         resize(Mat(5, 5, makeType(QB_8U, 5)), out, Size{2, 2}, QB_INTER_AREA);
       },
       219, "cn <= 4"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_THROW(c.call(), ErrorCode) << c.expression;
    ASSERT_GE(log.captured.lines.size(), 2u) << c.expression;
    EXPECT_EQ(log.captured.lines[0], "Assert failed in line " + std::to_string(c.line));
    EXPECT_EQ(log.captured.lines[1], std::string("Expression: '") + c.expression + "'");
  }
}

TEST(QuibLog, ErrorLogsCodeTextAndDetailAtItsLine) {
  LogCapture log;
  try {
    QB_Error(29, 90, "Try to re-create fixed Mat: %dx%d => %dx%d", 2, 3, 4, 5);
    FAIL();
  } catch (const ErrorCode& e) {
    EXPECT_EQ(e.code, 29);
  }
  ASSERT_EQ(log.captured.lines.size(), 1u);
  EXPECT_EQ(log.captured.lines[0], "error 29: Bad invoke logic: Try to re-create fixed Mat: 2x3 => 4x5");
  EXPECT_EQ(log.captured.records[0].line, 90);
  EXPECT_EQ(log.captured.records[0].level, static_cast<uint32_t>(LogLevel::kError));
}

TEST(QuibLog, CodeTextsAndFormat) {
  EXPECT_STREQ(errorCodeText(0), "No Error");
  EXPECT_STREQ(errorCodeText(37), "OpenGL API call error");
  EXPECT_STREQ(errorCodeText(38), "Unknown error code 38");
  EXPECT_STREQ(errorCodeText(-1), "Unknown error code -1");
  const std::string big(5000, 'q');
  EXPECT_EQ(format("<%s>", big.c_str()), "<" + big + ">");
}

TEST(QuibLog, FileHandlerWritesLocationSuffixes) {
  char buffer[256] = {};
  FILE* out = fmemopen(buffer, sizeof buffer, "w");
  const LogRecord bare{3, "QUIB", nullptr, nullptr, 0};
  const LogRecord lined{4, "QUIB", nullptr, nullptr, 12};
  const LogRecord full{5, "QUIB", "fn", "f.cpp", 9};
  int n = fileLogHandler(&bare, "a", out);
  n += fileLogHandler(&lined, "b", out);
  n += fileLogHandler(&full, "c", out);
  std::fclose(out);
  const std::string expected = "[W] QUIB: a\n[E] QUIB: b in line 12\n[F] QUIB: c in fn(), f.cpp:9\n";
  EXPECT_EQ(std::string(buffer), expected);
  EXPECT_EQ(n, static_cast<int>(expected.size()));
}

}  // namespace
}  // namespace vorta::qb
