/*
 * Checks the counting of CPUs in the kernel's list format, first from strings, then from files and
 * last on the running machine. Input that is empty, malformed or missing counts as one CPU, so a
 * caller never gets zero.
 */
#include "runtime/base/cpu_count.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <string>

namespace vorta {
namespace {

TEST(CpuCount, CountsKernelCpuLists) {
  struct Case {
    const char* line;
    int count;
  };
  // The first list is 4 + 1 + 2 = 7; the closing line break is optional.
  const Case cases[] = {
      {"0-3,6,8-9\n", 7}, {"0-7\n", 8}, {"0-3,6", 5}, {"0,2,4-5", 4},
      {"0\n", 1},         {"", 1},      {"\n", 1},    {"x-y", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(countCpuList(c.line), c.count) << '"' << c.line << '"';
}

TEST(CpuCount, ReadsTheFirstLineOfAFile) {
  EXPECT_EQ(readCpuListFile("/nonexistent/cpu/possible"), 1);
  const std::string path = testing::TempDir() + "cpu_possible";
  // 1000 single CPUs fill 1999 characters; what follows them is not read.
  std::string ones;
  for (int k = 0; k < 1000; ++k) ones += k == 0 ? "0" : ",0";
  const std::string longLine = ones + ",0,0\n";
  // Reading on into the second line would add 64 CPUs.
  for (const auto& [content, count] : {std::pair{std::string("0-3,6,8-9\n0-63\n"), 7},
                                       std::pair{std::string(), 1}, std::pair{longLine, 1000}}) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(content.c_str(), file);
    std::fclose(file);
    EXPECT_EQ(readCpuListFile(path.c_str()), count);
  }
  std::remove(path.c_str());
}

TEST(CpuCount, PossibleCountIsCappedByTheAffinityMask) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int count = possibleCpuCount();
  EXPECT_GE(count, 1);
  // The process may be confined to fewer CPUs than the kernel lists, so both limits are checked.
  EXPECT_LE(count, CPU_COUNT(&set));
  EXPECT_LE(count, readCpuListFile("/sys/devices/system/cpu/possible"));
}

}  // namespace
}  // namespace vorta
