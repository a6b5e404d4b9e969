#pragma once

#include <string_view>

namespace vorta {

/// The number of CPUs the system can have, as "/sys/devices/system/cpu/possible" lists them, capped by
/// the CPUs that this process may run on where the platform can tell. At least 1; computed once.
int possibleCpuCount();

/// Counts a kernel CPU list such as "0-3,6,8-9\n" (7): a part with '-' adds last - first + 1, any
/// other part adds 1. A total of 0 gives 1.
int countCpuList(std::string_view line);

/// countCpuList of the first line of the file (at most 2000 bytes); 1 when it cannot be read.
int readCpuListFile(const char* path);

}  // namespace vorta
