#pragma once

// The inference engine's OpenCL entry points: ovra_ followed by the entry's name, with the entry's own
// arguments and result. Each calls through the process's table and, with no table or no entry, calls
// nothing and answers with the entry's fixed failure (null for an object or a pointer, nothing for
// clSVMFree, CL_INVALID_VALUE for a status), writing no error out-parameter and logging nothing.

#include "runtime/opencl/call.h"
#include "runtime/opencl/users.h"

namespace vorta::cl {

template <auto Entry, typename Fn>
struct EngineEntry;
template <auto Entry, typename Result, typename... Args>
struct EngineEntry<Entry, Result(CL_API_CALL*)(Args...)> {
  static Result CL_API_CALL run(Args... args) { return call<Entry>(kOvraUser, args...); }
};

#define VORTA_OVRA_ENTRY(name, type) \
  inline constexpr auto ovra_##name = &EngineEntry<&EntryTable::name, type>::run;
VORTA_CL_ENTRIES(VORTA_OVRA_ENTRY)
#undef VORTA_OVRA_ENTRY

}  // namespace vorta::cl
