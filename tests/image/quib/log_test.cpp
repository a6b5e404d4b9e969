/*
 * Pins down the exact text, level and line that failing library calls log, and the bytes that the
 * ready-made handlers write. LogCapture swaps in a handler that copies messages while the object
 * lives; the failing call runs within that span and the copies are compared afterwards. An
 * assertion logs its place, its expression and an optional detail as separate messages and raises
 * 28, whereas an error logs one message and raises the code it was given. The expected strings act
 * as a contract, so rewording a check or changing its line number in the library breaks these
 * tests.
 */
#include "image/quib/log.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "image/quib/fourcc_buffer.h"
#include "image/quib/mat.h"
#include "image/quib/nary_iterator.h"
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
  // The record is copied by value but the strings it points to are not, so reading the tag later
  // relies on that string outliving the call, as a literal does.
  c->records.push_back(*record);
  return 0;
}

// Installs the capturing handler for its own lifetime. The destructor restores the previous
// handler together with its context, even when a failed ASSERT leaves the test early. The handler
// holds the address of captured, so the object must stay where it was built, and nested captures
// must end in reverse order.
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
    // The 60 is an argument, not this file's position, and it appears in the message text below.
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
  // Called directly, assertFailed logs and returns, so the test can go on to read the lines. A
  // null function name is logged as unknow_function, and without a detail the expression is the
  // last message.
  assertFailed("x", nullptr, "quib/unit", 7);
  EXPECT_EQ(log.captured.lines.back(), "Expression: 'x'");
  EXPECT_EQ(log.captured.lines[log.captured.lines.size() - 2],
            "Assert failed in unknow_function(), quib/unit:7");
}

// The library's checks log their expressions in its own spelling, at their own lines.
TEST(QuibLog, AssertionTextsOfTheChecks) {
  const Mat two(2, 2, QB_8U, Scalar{1});
  // Each call has to satisfy the checks that come before the one it names, since only the first
  // failing check is logged.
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
         // With no size given, the factors must supply one, and here they are left at their
         // defaults.
         resize(two, out, Size{0, 0}, QB_INTER_LINEAR);
       },
       266, "dsize.area() > 0 || (fx > 0 && fy > 0)"},
      {[&] {
         Mat out;
         // Positive factors pass the check at 266, but 2 x 0.1 = 0.2 comes to a size of 0, which
         // the later check at 271 catches.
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
         // The 1 x 1 rectangle has an area, so it passes the check at 293; its offset of 5 lies
         // outside the 2 x 2 source.
         resize(two, out, Rect2d{5, 0, 1, 1}, Size{2, 2}, QB_INTER_LINEAR);
       },
       45, "ssize.contains(soffset)"},
      {[] {
         Mat out;
         resize(Mat(5, 5, makeType(QB_8U, 5)), out, Size{2, 2}, QB_INTER_AREA);
       },
       219, "cn <= 4"},
      {[&] {
         Mat out;
         // The area is -2 x 3 = -6, yet the factors of 1 satisfy the second half of the check at
         // 266, so the call gets as far as the one at 44.
         resize(two, out, Size{-2, 3}, QB_INTER_LINEAR, 1, 1);
       },
       44, "ssize.area() > 0 && dsize.area() > 0"},
      {[&] {
         // A list ended by its first null entry holds at most 1000 arrays.
         std::vector<const Mat*> arrays(1001, &two);
         arrays.push_back(nullptr);
         std::vector<Mat> planes(1001);
         std::vector<uint8_t*> ptrs(1001);
         NAryMatIterator it(arrays.data(), planes.data(), ptrs.data(), -1);
       },
       352, "narrays <= 1000"},
      {[&] {
         Mat mean, dev;
         meanStdDev(two, mean, dev, Mat(2, 2, QB_16U));
       },
       768, "mask.empty() || mask.type() == QB_8U"},
      {[] {
         Mat mean, dev;
         meanStdDev(Mat(2, 2, makeType(QB_8U, 5)), mean, dev);
       },
       772, "cn <= 4 && func != 0"},
      {[&] {
         double memory[2];
         Mat mean(1, 2, QB_32F, memory), dev;  // caller memory of another type is never created anew
         meanStdDev(two, mean, dev);
       },
       853, "dst.type() == QB_64F && dst.isContinuous() && (dst.cols == 1 || dst.rows == 1) && dcn >= cn"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case makes lines[0] the first message of this call alone.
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
  // Unlike an assertion, an error keeps its line in the record and leaves it out of the text.
  EXPECT_EQ(log.captured.records[0].line, 90);
  EXPECT_EQ(log.captured.records[0].level, static_cast<uint32_t>(LogLevel::kError));
}

TEST(QuibLog, CodeTextsAndFormat) {
  // Codes 0 and 37 have texts of their own; the neighbours just outside, -1 and 38, get the
  // generic one with the number.
  EXPECT_STREQ(errorCodeText(0), "No Error");
  EXPECT_STREQ(errorCodeText(37), "OpenGL API call error");
  EXPECT_STREQ(errorCodeText(38), "Unknown error code 38");
  EXPECT_STREQ(errorCodeText(-1), "Unknown error code -1");
  // Long enough to show that format does not cut its result at a small fixed buffer: 5002
  // characters must come back.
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
  // Closing flushes the stream into buffer, so the text may be compared only after this.
  std::fclose(out);
  const std::string expected = "[W] QUIB: a\n[E] QUIB: b in line 12\n[F] QUIB: c in fn(), f.cpp:9\n";
  EXPECT_EQ(std::string(buffer), expected);
  // Each call returns the characters it wrote, location and newline included: 12 + 23 + 29 = 64.
  EXPECT_EQ(n, static_cast<int>(expected.size()));
}

// Each message goes to the Android log (on Linux a "P/tag: text" line on standard error) and then,
// coloured by its level, to standard error with its location; the count is that of the second part.
TEST(QuibLog, DefaultHandlerWritesTheAndroidLogThenTheColouredLine) {
  struct Case {
    LogRecord record;
    const char* android;
    const char* coloured;
  };
  // The Android text appends the location after a colon, the coloured one after "in". Only the
  // level letter takes the level's colour, bold from level 3 up, and the final reset follows the
  // newline.
  const Case cases[] = {
      {{0, "QUIB", nullptr, nullptr, 0}, "V/QUIB: t\n", "\033[37m[\033[37mV\033[m\033[37m] QUIB: t\n\033[m"},
      {{1, "QUIB", nullptr, nullptr, 5},
       "D/QUIB: t: 5\n",
       "\033[37m[\033[36mD\033[m\033[37m] QUIB: t in line 5\n\033[m"},
      {{2, "Q2", nullptr, "f.cpp", 7},
       "I/Q2: t: f.cpp:7\n",
       "\033[37m[\033[32mI\033[m\033[37m] Q2: t in f.cpp:7\n\033[m"},
      {{3, "QUIB", "fn", "f.cpp", 9},
       "W/QUIB: t: f.cpp:9:fn()\n",
       "\033[37m[\033[1m\033[33mW\033[m\033[37m] QUIB: t in fn(), f.cpp:9\n\033[m"},
      {{4, "QUIB", nullptr, nullptr, 0},
       "E/QUIB: t\n",
       "\033[37m[\033[1m\033[31mE\033[m\033[37m] QUIB: t\n\033[m"},
      {{5, "QUIB", nullptr, nullptr, 0},
       "F/QUIB: t\n",
       "\033[37m[\033[1m\033[37m\033[41mF\033[m\033[37m] QUIB: t\n\033[m"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const int32_t count = defaultLogHandler(&c.record, "t", nullptr);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, std::string(c.android) + c.coloured) << "level " << c.record.level;
    EXPECT_EQ(count, static_cast<int32_t>(std::string(c.coloured).size())) << "level " << c.record.level;
  }
}

}  // namespace
}  // namespace vorta::qb
