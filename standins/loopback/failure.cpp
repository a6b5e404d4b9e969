#include "failure.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace vorta::loopback {
namespace {

std::mutex gMutex;
std::condition_variable gReleased;
std::map<std::string, int, std::less<>>& pending() {
  static std::map<std::string, int, std::less<>> failures;
  return failures;
}
// Held call names, with the number of calls waiting on each.
std::map<std::string, int, std::less<>>& held() {
  static std::map<std::string, int, std::less<>> names;
  return names;
}

}  // namespace

std::optional<int> injectedFailure(const char* call) {
  std::lock_guard lock(gMutex);
  const auto it = pending().find(call);
  if (it == pending().end()) return std::nullopt;
  const int result = it->second;
  pending().erase(it);
  return result;
}

void waitWhileHeld(const char* call) {
  std::unique_lock lock(gMutex);
  auto it = held().find(call);
  if (it == held().end()) return;
  ++it->second;
  gReleased.wait(lock, [&] { return held().find(call) == held().end(); });
}

}  // namespace vorta::loopback

VORTA_LOOPBACK_EXPORT void vorta_loopback_fail(const char* call, int result) {
  std::lock_guard lock(vorta::loopback::gMutex);
  if (call == nullptr || *call == '\0') {
    vorta::loopback::pending().clear();
  } else {
    vorta::loopback::pending()[call] = result;
  }
}

VORTA_LOOPBACK_EXPORT void vorta_loopback_hold(const char* call, int on) {
  {
    std::lock_guard lock(vorta::loopback::gMutex);
    if (on) {
      vorta::loopback::held().emplace(call, 0);
    } else {
      vorta::loopback::held().erase(call);
    }
  }
  vorta::loopback::gReleased.notify_all();
}

VORTA_LOOPBACK_EXPORT int vorta_loopback_waiting(const char* call) {
  std::lock_guard lock(vorta::loopback::gMutex);
  const auto it = vorta::loopback::held().find(call);
  return it == vorta::loopback::held().end() ? 0 : it->second;
}
