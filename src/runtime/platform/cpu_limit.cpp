#include "runtime/platform/cpu_limit.h"

#include <sched.h>

#include <climits>

namespace vorta::platform {

int usableCpuLimit() {
#if defined(__linux__) && !defined(__ANDROID__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
#endif
  // The phone sizes its pools by the CPUs it can have; the scheduler moves the threads.
  return INT_MAX;
}

}  // namespace vorta::platform
