// The default log handler's first write, through a recording Android log: the link routes the
// handler's calls of the two Android log functions here (see CMakeLists.txt), so that a test sees
// which function is called, with which priority, tag, format and arguments.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "image/quib/log.h"

namespace {

struct AndroidCall {
  std::string route;  // "write" or "print"
  int priority;
  std::string tag, format, text;
};
std::vector<AndroidCall> androidCalls;

}  // namespace

extern "C" {
int __wrap___android_log_write(int prio, const char* tag, const char* text) {
  androidCalls.push_back({"write", prio, tag, "", text});
  return 0;
}
int __wrap___android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int __wrap___android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char text[256];
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  androidCalls.push_back({"print", prio, tag, fmt, text});
  return 0;
}
}

namespace vorta::qb {
namespace {

// A record without location goes out whole through the write; the three located forms through the
// print with the location appended. The six levels map to priorities 2 (V) to 7 (F).
TEST(QuibLogAndroid, DefaultHandlerRoutesByLocationAndLevel) {
  struct Case {
    LogRecord record;
    AndroidCall want;
  };
  const Case cases[] = {
      {{0, "QUIB", nullptr, nullptr, 0}, {"write", 2, "QUIB", "", "t"}},
      {{1, "QUIB", nullptr, nullptr, 0}, {"write", 3, "QUIB", "", "t"}},
      {{2, "QUIB", nullptr, nullptr, 0}, {"write", 4, "QUIB", "", "t"}},
      {{3, "QUIB", nullptr, nullptr, 0}, {"write", 5, "QUIB", "", "t"}},
      {{4, "QUIB", nullptr, nullptr, 0}, {"write", 6, "QUIB", "", "t"}},
      {{5, "Q2", "fn", "f.cpp", 0}, {"write", 7, "Q2", "", "t"}},  // line 0: no location at all
      {{4, "QUIB", nullptr, nullptr, 5}, {"print", 6, "QUIB", "%s: %d", "t: 5"}},
      {{4, "QUIB", "fn", nullptr, 6}, {"print", 6, "QUIB", "%s: %d", "t: 6"}},  // no file: the line only
      {{2, "Q2", nullptr, "f.cpp", 7}, {"print", 4, "Q2", "%s: %s:%d", "t: f.cpp:7"}},
      {{3, "QUIB", "fn", "f.cpp", 9}, {"print", 5, "QUIB", "%s: %s:%d:%s()", "t: f.cpp:9:fn()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.record.level << " line " << c.record.line);
    androidCalls.clear();
    testing::internal::CaptureStderr();
    defaultLogHandler(&c.record, "t", nullptr);
    const std::string coloured = testing::internal::GetCapturedStderr();
    ASSERT_EQ(androidCalls.size(), 1u);
    const AndroidCall& got = androidCalls[0];
    EXPECT_EQ(got.route, c.want.route);
    EXPECT_EQ(got.priority, c.want.priority);
    EXPECT_EQ(got.tag, c.want.tag);
    EXPECT_EQ(got.format, c.want.format);
    EXPECT_EQ(got.text, c.want.text);
    // The second write still goes to standard error, after the Android one.
    EXPECT_EQ(coloured.rfind("\033[37m[", 0), 0u) << coloured;
  }
}

}  // namespace
}  // namespace vorta::qb
