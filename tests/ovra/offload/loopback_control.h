#pragma once

// The failure switches of a loaded loopback library, and the process's count of open descriptors and
// shared mappings, for tests that must leave nothing behind.

#include <dirent.h>
#include <dlfcn.h>

#include <fstream>
#include <string>

namespace vorta::ovra::testing {

class Loopback {
 public:
  /// The library as the engine loaded it; nothing when it is not loaded.
  explicit Loopback(const char* name) : handle_(dlopen(name, RTLD_NOW | RTLD_NOLOAD)) {}
  ~Loopback() {
    if (handle_ != nullptr) {
      fail("", 0);
      dlclose(handle_);
    }
  }
  bool loaded() const { return handle_ != nullptr; }
  void fail(const char* call, int result) const {
    entry<void (*)(const char*, int)>("vorta_loopback_fail")(call, result);
  }
  void hold(const char* call, bool on) const {
    entry<void (*)(const char*, int)>("vorta_loopback_hold")(call, on);
  }
  int waiting(const char* call) const { return entry<int (*)(const char*)>("vorta_loopback_waiting")(call); }

 private:
  template <class F>
  F entry(const char* name) const {
    return reinterpret_cast<F>(dlsym(handle_, name));
  }
  void* handle_;
};

/// Open descriptors of this process.
inline int openDescriptors() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++count;
    closedir(d);
  }
  return count - 3;  // ".", ".." and the directory's own descriptor
}

/// Mappings of this process whose backing file's name contains `name` (memfd blocks show as
/// "/memfd:<name>").
inline int mappingsOf(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) count += line.find(name) != std::string::npos;
  return count;
}

}  // namespace vorta::ovra::testing
