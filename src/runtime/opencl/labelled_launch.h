#pragma once

// A launch logged by its step: a failure to set the arguments is logged once as "clSetKernelArg " and
// the step's label, a failed enqueue as "clEnqueueNDRangeKernel " and the label, and either returned.

#include <string>

#include "runtime/opencl/kernel.h"
#include "runtime/opencl/user.h"

namespace vorta::cl {

template <typename... Args>
Status launchLabelled(const Runtime& rt, Kernel& k, const NdRange& global, const NdRange* local,
                      const char* label, const Args&... args) {
  Status s = k.setArgs(args...);
  if (s != kOk) {
    logFailure(rt.user(), (std::string("clSetKernelArg ") + label).c_str(), s);
    return s;
  }
  s = k.launch(rt, global, local);
  if (s != kOk) logFailure(rt.user(), (std::string("clEnqueueNDRangeKernel ") + label).c_str(), s);
  return s;
}

}  // namespace vorta::cl
