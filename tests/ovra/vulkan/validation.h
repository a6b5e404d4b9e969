#pragma once

// Runs every Vulkan test under the validation layer, synchronisation checks included, with its
// messages written to a file that the tests read: any message fails them.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vorta::ovra::vk::testing {

class ValidationLog {
 public:
  ValidationLog() {
    // A folder of this process's own under the temporary directory, removed when the process ends.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ovra_vk_validation_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    log_ = dir_ + "/messages.txt";
    std::ofstream settings(dir_ + "/vk_layer_settings.txt");
    settings << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
             << "khronos_validation.log_filename = " << log_ << "\n"
             << "khronos_validation.report_flags = error,warn\n"
             << "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n";
    setenv("VK_LAYER_SETTINGS_PATH", dir_.c_str(), 1);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    // The loader unloads the driver and the layer with each instance; holding them open keeps their
    // process-lifetime allocations attributable to them in leak reports.
    dlopen("libvulkan_lvp.so", RTLD_NOW);
    dlopen("libVkLayer_khronos_validation.so", RTLD_NOW);
  }
  ~ValidationLog() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  ValidationLog(const ValidationLog&) = delete;
  ValidationLog& operator=(const ValidationLog&) = delete;
  /// Everything the layer wrote so far.
  std::string messages() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  /// True when the layer is installed (it writes its log file when an instance loads it).
  bool layerPresent() const {
    return std::ifstream("/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json").good();
  }

 private:
  std::string dir_;
  std::string log_;
};

inline ValidationLog& validationLog() {
  static ValidationLog log;
  return log;
}

}  // namespace vorta::ovra::vk::testing
