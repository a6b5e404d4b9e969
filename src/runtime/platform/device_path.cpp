/*
 * Puts absolute paths below a root read from the environment at each call.
 */
#include "runtime/platform/device_path.h"

#include <cstdlib>

namespace vorta::platform {

std::string devicePath(std::string_view path) {
  const char* root = std::getenv("VORTA_DEVICE_ROOT");
  if (!root || !*root || path.empty() || path.front() != '/') return std::string(path);
  // Trailing slashes go since path brings its own: "/r/" and "/data/x" give "/r/data/x"; a root of
  // "/" changes nothing.
  std::string moved(root);
  while (!moved.empty() && moved.back() == '/') moved.pop_back();
  moved.append(path);
  return moved;
}

}  // namespace vorta::platform
