/*
 * Counts processors from a kernel list of comma-separated numbers and ranges, then caps the count
 * by the platform's limit. A file that can't be opened or read counts as one processor.
 */
#include "runtime/base/cpu_count.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "runtime/platform/cpu_limit.h"

namespace vorta {

// The most characters of the list's line that are read.
constexpr int kCpuListLineMax = 1999;

int countCpuList(std::string_view line) {
  int total = 0;
  while (true) {
    const size_t comma = line.find(',');
    const std::string part(line.substr(0, comma));
    if (part.find('-') != std::string::npos) {
      int first = 0, last = 0;
      std::sscanf(part.c_str(), "%d-%d", &first, &last);
      // Ranges include both ends: "0-3,6" gives 4 + 1 = 5.
      total += last - first + 1;
    } else {
      total += 1;
    }
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return total == 0 ? 1 : total;
}

int readCpuListFile(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (!file) return 1;
  char line[kCpuListLineMax + 1];
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  return read ? countCpuList(line) : 1;
}

int possibleCpuCount() {
  // Computed on the first call and kept, so later changes to the limit go unseen.
  static const int count =
      std::max(1, std::min(readCpuListFile("/sys/devices/system/cpu/possible"), platform::usableCpuLimit()));
  return count;
}

}  // namespace vorta
