#pragma once

// The stand-ins' failure switch, for tests of the platform's failures: VORTA_STANDIN_FAIL names the
// calls that fail, separated by commas ("rpcmem_alloc,htp_process"). Unset, every call works.

#include <cstdlib>
#include <cstring>

namespace vorta::standin {

inline bool failureInjected(const char* call) {
  const char* list = std::getenv("VORTA_STANDIN_FAIL");
  if (list == nullptr) return false;
  const size_t n = std::strlen(call);
  for (const char* p = list; (p = std::strstr(p, call)) != nullptr; p += n)
    if ((p == list || p[-1] == ',') && (p[n] == '\0' || p[n] == ',')) return true;
  return false;
}

}  // namespace vorta::standin
