#pragma once

// The stand-ins' failure switch, for tests of the platform's failures. A stand-in asks it before each
// call that the platform may fail, by the call's name, and answers the failure it gives:
// - VORTA_STANDIN_FAIL names calls, separated by commas ("rpcmem_alloc,htp_process"): every call of
//   those names, in every stand-in, fails for as long as it is set.
// - `vorta_loopback_fail(call, result)`, found with dlsym in one stand-in library, makes that
//   library's next call of that name answer `result`; an empty name clears every pending failure.
// A function that answers a pointer answers null. `vorta_loopback_hold(call, 1)` makes calls of that
// name wait inside the library until `vorta_loopback_hold(call, 0)`; `vorta_loopback_waiting(call)`
// counts the calls waiting there.

#include <optional>

#define VORTA_LOOPBACK_EXPORT extern "C" __attribute__((visibility("default")))

namespace vorta::standin {

/// The failure that `call` answers this time, or nothing: a pending result is taken once, and a call
/// that VORTA_STANDIN_FAIL names answers `failure`.
std::optional<int> injectedFailure(const char* call, int failure = -1);
/// Waits while `call` is held.
void waitWhileHeld(const char* call);

}  // namespace vorta::standin
