#pragma once

namespace vorta::platform {

/// The number of CPUs this process may run on, where the system narrows it below what it could have
/// (a container's affinity mask on Linux); INT_MAX where it does not.
int usableCpuLimit();

}  // namespace vorta::platform
