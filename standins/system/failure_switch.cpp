#include "system/failure_switch.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace vorta::standin {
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

bool namedInEnvironment(const char* call) {
  const char* list = std::getenv("VORTA_STANDIN_FAIL");
  if (list == nullptr) return false;
  const size_t n = std::strlen(call);
  for (const char* p = list; (p = std::strstr(p, call)) != nullptr; p += n)
    if ((p == list || p[-1] == ',') && (p[n] == '\0' || p[n] == ',')) return true;
  return false;
}

}  // namespace

std::optional<int> injectedFailure(const char* call, int failure) {
  {
    std::lock_guard lock(gMutex);
    const auto it = pending().find(call);
    if (it != pending().end()) {
      const int result = it->second;
      pending().erase(it);
      return result;
    }
  }
  if (namedInEnvironment(call)) return failure;
  return std::nullopt;
}

void waitWhileHeld(const char* call) {
  std::unique_lock lock(gMutex);
  auto it = held().find(call);
  if (it == held().end()) return;
  ++it->second;
  gReleased.wait(lock, [&] { return held().find(call) == held().end(); });
}

}  // namespace vorta::standin

VORTA_LOOPBACK_EXPORT void vorta_loopback_fail(const char* call, int result) {
  std::lock_guard lock(vorta::standin::gMutex);
  if (call == nullptr || *call == '\0') {
    vorta::standin::pending().clear();
  } else {
    vorta::standin::pending()[call] = result;
  }
}

VORTA_LOOPBACK_EXPORT void vorta_loopback_hold(const char* call, int on) {
  {
    std::lock_guard lock(vorta::standin::gMutex);
    if (on) {
      vorta::standin::held().emplace(call, 0);
    } else {
      vorta::standin::held().erase(call);
    }
  }
  vorta::standin::gReleased.notify_all();
}

VORTA_LOOPBACK_EXPORT int vorta_loopback_waiting(const char* call) {
  std::lock_guard lock(vorta::standin::gMutex);
  const auto it = vorta::standin::held().find(call);
  return it == vorta::standin::held().end() ? 0 : it->second;
}
