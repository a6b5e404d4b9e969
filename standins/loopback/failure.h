#pragma once

#include <optional>

// A loopback library can be told to fail: `vorta_loopback_fail(call, result)`, found with dlsym in
// the library itself, makes the next call of that name answer `result` instead of running (a
// function that answers a pointer answers null). An empty name clears every pending failure.
// `vorta_loopback_hold(call, 1)` makes calls of that name wait inside the library until
// `vorta_loopback_hold(call, 0)`; `vorta_loopback_waiting(call)` counts the calls waiting there.

#define VORTA_LOOPBACK_EXPORT extern "C" __attribute__((visibility("default")))

namespace vorta::loopback {

/// The injected result of `call`, once; nothing when none is pending.
std::optional<int> injectedFailure(const char* call);
/// Waits while `call` is held.
void waitWhileHeld(const char* call);

}  // namespace vorta::loopback
