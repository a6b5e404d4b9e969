#pragma once

// The machine's own OpenCL driver behind a table that can make one of its calls fail from its k-th
// call on, and that counts the driver objects the library holds, for whole shots on a real device.

#include <atomic>

#include "runtime/base/status.h"
#include "runtime/opencl/entry_table.h"

namespace vorta::cl::testing {

/// The calls that can be made to fail: starting (the shared context, or one runtime's queue),
/// building a program, and launching a kernel.
enum class DriverCall { kContext, kQueue, kBuild, kLaunch, kCount };

inline constexpr const char* kDriverCallNames[] = {"context", "queue", "build", "launch"};

struct FailingDriverState {
  std::atomic<int> calls[static_cast<int>(DriverCall::kCount)] = {};
  /// The call that fails, and from which of its calls on (1 is the first); 0 fails nothing.
  std::atomic<DriverCall> failing{DriverCall::kContext};
  std::atomic<int> failFrom{0};
  /// Contexts, queues, programs, kernels, memory objects, samplers and SVM blocks made and not yet
  /// released.
  std::atomic<int> liveObjects{0};
  /// Kernel arguments set, and from which of them on each one fails (0: none fails). Apart from the
  /// calls above, so that a whole shot's failures are not multiplied by every argument.
  std::atomic<int> argumentCalls{0};
  std::atomic<int> argumentFailFrom{0};
  /// The next kernel releases that fail, keeping the kernel.
  std::atomic<int> kernelReleaseFailures{0};
};

/// The state; resetFailingDriver() before each case.
FailingDriverState& failingDriver();
void resetFailingDriver();

/// Resolves the machine's driver once; kBadState when it has none.
Status loadFailingDriver();
/// The table in front of the machine's driver; installed with ScopedEntryTable after a load.
const EntryTable& failingEntries();

}  // namespace vorta::cl::testing
