/*
 * Checks which paths devicePath moves below VORTA_DEVICE_ROOT, setting or unsetting the variable
 * before each call within one process.
 */
#include "runtime/platform/device_path.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vorta::platform {
namespace {

TEST(DevicePath, MovesAbsolutePathsBelowTheRoot) {
  struct Case {
    const char* root;  // null: unset
    const char* path;
    const char* moved;
  };
  // The trailing slashes of "/tmp/phone//" are dropped, so "/sdcard/a" joins with a single one;
  // relative and empty paths stay unchanged.
  const Case cases[] = {
      {nullptr, "/data/vendor/camera/x.txt", "/data/vendor/camera/x.txt"},
      {"", "/sdcard/matting_model/m", "/sdcard/matting_model/m"},
      {"/tmp/phone", "/data/vendor/camera/x.txt", "/tmp/phone/data/vendor/camera/x.txt"},
      {"/tmp/phone//", "/sdcard/a", "/tmp/phone/sdcard/a"},
      {"/tmp/phone", "./vulkan_dump/1_a.txt", "./vulkan_dump/1_a.txt"},
      {"/tmp/phone", "", ""},
  };
  for (const Case& c : cases) {
    if (c.root) {
      setenv("VORTA_DEVICE_ROOT", c.root, 1);
    } else {
      unsetenv("VORTA_DEVICE_ROOT");
    }
    EXPECT_EQ(devicePath(c.path), c.moved) << (c.root ? c.root : "(unset)") << " " << c.path;
  }
  // The environment is shared by the whole process, so a root left set would reach later tests.
  unsetenv("VORTA_DEVICE_ROOT");
}

}  // namespace
}  // namespace vorta::platform
