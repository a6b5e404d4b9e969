#pragma once

// A launch logged by its step, whole or as its argument setting and its enqueue: a failure to set the
// arguments is logged once as "clSetKernelArg " and the step's label, a failed enqueue as
// "clEnqueueNDRangeKernel " and the label, and either returned. The kernel then prints no line of its own.

#include <string>

#include "runtime/opencl/kernel.h"
#include "runtime/opencl/user.h"

namespace vorta::cl {

/// Sets arguments first, first + 1, ... from `args`; a failure is logged as "clSetKernelArg " and the
/// label, and returned.
template <typename... Args>
Status setArgsLabelled(const Runtime& rt, Kernel& k, const char* label, cl_uint first, const Args&... args) {
  k.leaveFailureLinesToCaller();
  const Status s = k.setArgsFrom(first, args...);
  if (s != kOk) logFailure(rt.user(), (std::string("clSetKernelArg ") + label).c_str(), s);
  return s;
}

/// Enqueues with the arguments set before; a failure is logged as "clEnqueueNDRangeKernel " and the
/// label, and returned.
inline Status enqueueLabelled(const Runtime& rt, Kernel& k, const NdRange& global, const NdRange* local,
                              const char* label) {
  k.leaveFailureLinesToCaller();
  const Status s = k.launch(rt, global, local);
  if (s != kOk) logFailure(rt.user(), (std::string("clEnqueueNDRangeKernel ") + label).c_str(), s);
  return s;
}

template <typename... Args>
Status launchLabelled(const Runtime& rt, Kernel& k, const NdRange& global, const NdRange* local,
                      const char* label, const Args&... args) {
  RETURN_IF_ERROR(setArgsLabelled(rt, k, label, 0, args...));
  return enqueueLabelled(rt, k, global, local, label);
}

}  // namespace vorta::cl
