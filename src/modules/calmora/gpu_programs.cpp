/*
 * Picks the OpenCL source and build options of the GPU stage from the texts a device reports about
 * itself. calmoraChooseProgram queries the texts, calmoraProgramKey turns them into a key, partly
 * through the suffix helpers, and the key is looked up in the table of CalmoraOCLBinaries. The
 * helpers log a device they do not recognise but still return a suffix, so such a device is turned
 * away by the lookup and not by them. Matching is by case-sensitive substring, which makes the
 * order of some tests matter.
 */
#include "modules/calmora/gpu_programs.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>

#include "gpu_stage_cl.h"
#include "runtime/opencl/call.h"
#include "runtime/platform/log.h"

namespace vorta::calmora {

void calmoraOclLog(const char* format, ...) {
  char line[1280];
  va_list args;
  va_start(args, format);
  // Cuts a longer line to 1279 characters and the closing zero. The finished text is then logged
  // through "%s", so a percent sign inside a device's name is not read as a format again.
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  __android_log_print(ANDROID_LOG_ERROR, "CalmoraOCL", "%s", line);
}

namespace {

// The vendors' programs were built with these.
constexpr const char* kVendorOptions = "-cl-mad-enable -cl-fast-relaxed-math -cl-unsafe-math-optimizations";
// Built from source, the stage keeps exact arithmetic, as every kernel here does.
constexpr const char* kSourceOptions = "";

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool hasAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts)
    if (has(text, p)) return true;
  return false;
}

// The two vendor names of code 6 are kept scrambled, each byte XOR its name's constant.
constexpr uint8_t kScrambleA = 0x5A, kScrambleB = 0x3C;
constexpr std::array<uint8_t, 7> kVendorA = {'S' ^ kScrambleA, 'a' ^ kScrambleA, 'm' ^ kScrambleA,
                                             's' ^ kScrambleA, 'u' ^ kScrambleA, 'n' ^ kScrambleA,
                                             'g' ^ kScrambleA};
constexpr std::array<uint8_t, 7> kVendorB = {'S' ^ kScrambleB, 'A' ^ kScrambleB, 'M' ^ kScrambleB,
                                             'S' ^ kScrambleB, 'U' ^ kScrambleB, 'N' ^ kScrambleB,
                                             'G' ^ kScrambleB};

template <size_t N>
std::string unscramble(const std::array<uint8_t, N>& bytes, uint8_t constant) {
  std::string name(N, '\0');
  // XOR with the same constant undoes itself: 'S' is 0x53, is stored as 0x53 ^ 0x5A = 0x09, and
  // 0x09 ^ 0x5A gives 0x53 back.
  for (size_t i = 0; i < N; ++i) name[i] = static_cast<char>(bytes[i] ^ constant);
  return name;
}

std::string qualcommSuffix(std::string_view version) {
  if (hasAny(version, {"Adreno(TM) C500", "Adreno(TM) 740", "Adreno(TM) 730"})) return "_adreno_730";
  for (std::string_view model :
       {"660", "650", "640", "630", "620", "619", "618", "616", "615", "612", "610", "642L"})
    if (has(version, std::string("Adreno(TM) ").append(model))) return "_adreno_640";
  // Models not listed above fall back to their leading digit: a 725 takes the 730 suffix and a 680
  // the 640 one. C500 begins with neither digit, so it depends on its entry in the first test.
  if (has(version, "Adreno(TM) 7")) return "_adreno_730";
  if (has(version, "Adreno(TM) 6")) return "_adreno_640";
  calmoraOclLog("Unsupported device = %s.\n", std::string(version).c_str());
  // The key is then "arm64" alone, which the table does not hold, so the lookup refuses the
  // device.
  return "";
}

std::string armSuffix(std::string_view name, std::string_view version) {
  struct Family {
    std::initializer_list<std::string_view> names;
    const char* suffix;
  };
  // The first matching row wins, and short names are substrings of longer ones, so the order of
  // rows is part of the rule. "Mali-G720" contains "Mali-G72" and "Mali-G710" contains "Mali-G71";
  // with the _mali_g76 row moved up, both would get that suffix instead of _mali_g77.
  const Family families[] = {
      {{"Mali-TTIX", "Mali-G720", "Mali-G78", "Mali-G77", "Mali-G710", "Mali-G610"}, "_mali_g77"},
      {{"Mali-TTUX_B", "Mali-G715-Immortalis"}, "_mali_turse"},
      {{"Mali-G76", "Mali-G72", "Mali-G71"}, "_mali_g76"},
      {{"Mali-G68", "Mali-G57"}, "_mali_g77"},
      {{"Mali-G52"}, "_mali_g76"},
      {{"Mali-G31", "Mali-TDVX"}, "_mali_g31"},
  };
  std::string suffix;
  bool known = false;
  for (const Family& f : families)
    if (hasAny(name, f.names)) {
      suffix = f.suffix, known = true;
      break;
    }
  if (!known) calmoraOclLog("Unsupported device = %s.\n", std::string(name).c_str());
  struct Driver {
    std::initializer_list<std::string_view> releases;
    const char* suffix;
  };
  const Driver drivers[] = {
      {{"v1.r44p1"}, "_r44p1"}, {{"v1.r44p0"}, "_r44p0"}, {{"v1.r38p1", "v1.r38p0"}, "_r38p1"},
      {{"v1.r32p1"}, "_r32p1"}, {{"v1.r26p0"}, "_r26p0"}, {{"v1.r19p0"}, "_r19p0"},
  };
  // Release r38p0 shares the suffix of r38p1: a "Mali-G78" with "v1.r38p0" in its version ends as
  // "arm64_mali_g77_r38p1", which is in the table.
  for (const Driver& d : drivers)
    if (hasAny(version, d.releases)) return suffix + d.suffix;
  calmoraOclLog("Unsupported device_version = %s.\n", std::string(version).c_str());
  // The key now stops at the family, as in "arm64_mali_g77". The table's Mali keys all end in a
  // release, so the lookup finds nothing.
  return suffix;
}

std::string xclipseSuffix(std::string_view name) {
  if (has(name, "Xclipse")) {
    if (has(name, "940")) return "_xclipse_940";
    if (has(name, "920")) return "_xclipse_920";
    if (has(name, "530")) return "_xclipse_530";
  }
  calmoraOclLog("Unsupported device = %s.\n", std::string(name).c_str());
  return "_amd";
}

// A text of the device, cut at its first zero.
int32_t query(const cl::Runtime& runtime, cl_device_info what, std::string* out) {
  char text[1024] = {};
  // The buffer starts zeroed and one byte is held back from the call, so the text ends in a zero
  // whatever the driver writes. A text that needs more than 1023 bytes with its zero fails with an
  // OpenCL error and is not cut short.
  const cl_int status = cl::call<&cl::EntryTable::clGetDeviceInfo>(runtime.user(), runtime.deviceId(), what,
                                                                   sizeof(text) - 1, text, nullptr);
  if (status != CL_SUCCESS) return status;
  *out = text;
  return 0;
}

}  // namespace

std::optional<CalmoraProgramKey> calmoraProgramKey(const CalmoraDeviceTexts& t) {
  const std::string name(t.name), version(t.version), vendor(t.vendor);
  if (hasAny(vendor, {"Intel", "INTEL"})) {
    std::string suffix;
    if (has(name, "Intel(R) HD Graphics 4600"))
      suffix = "_intel_4600";
    else if (has(name, "Intel(R) UHD Graphics 630"))
      suffix = "_intel_630";
    else
      calmoraOclLog("Unsupported device = %s.\n", name.c_str());
    return CalmoraProgramKey{CalmoraVendor::kIntel, "arm64" + suffix};
  }
  if (hasAny(vendor, {"AMD", "Advanced Micro Devices"})) {
    std::string suffix = "_xclipse_920";
    if (!has(name, "gfx1040")) {
      calmoraOclLog("Unsupported device = %s.\n", name.c_str());
      suffix = "_amd";
    }
    // Gives "arm64_xclipse_920_3213" or "arm64_amd_3213". The lookup is exact, so the table's
    // "arm64_xclipse_920" does not serve the first.
    return CalmoraProgramKey{CalmoraVendor::kAmd, "arm64" + suffix + "_3213"};
  }
  if (hasAny(vendor, {"Qualcomm", "QUALCOMM"}))
    return CalmoraProgramKey{CalmoraVendor::kQualcomm, "arm64" + qualcommSuffix(version)};
  if (has(vendor, "ARM")) return CalmoraProgramKey{CalmoraVendor::kArm, "arm64" + armSuffix(name, version)};
  if (has(vendor, unscramble(kVendorA, kScrambleA)) || has(vendor, unscramble(kVendorB, kScrambleB)))
    return CalmoraProgramKey{CalmoraVendor::kXclipse, "arm64" + xclipseSuffix(name)};
  if (hasAny(vendor, {"Imagination", "IMAGINATION"})) {
    // Only the log line depends on the device name; every device of this vendor gets the same key.
    if (!has(name, "PowerVR") || !has(name, "BXM-8-256"))
      calmoraOclLog("Info: unsupported device = %s.\n", name.c_str());
    return CalmoraProgramKey{CalmoraVendor::kImagination, "arm64_pvr_bxm8256"};
  }
  calmoraOclLog("Unknown vendor name = %s.\n", vendor.c_str());
  return std::nullopt;
}

const std::map<std::string, CalmoraOclProgram>& CalmoraOCLBinaries() {
  static const std::map<std::string, CalmoraOclProgram> programs = [] {
    std::map<std::string, CalmoraOclProgram> m;
    // All keys share one source and one set of options, so for now a key decides only whether a
    // device is admitted. The map is built on the first call and lives until the program ends,
    // which keeps the returned reference valid.
    for (const char* key :
         {"arm64_xclipse_530", "arm64_xclipse_940", "arm64_xclipse_920", "arm64_mali_g77_r44p1",
          "arm64_mali_g77_r38p1", "arm64_mali_g77_r32p1", "arm64_mali_g77_r26p0", "arm64_mali_turse_r38p1",
          "arm64_mali_g76_r19p0", "arm64_mali_g76_r26p0", "arm64_mali_g76_r32p1", "arm64_mali_g76_r38p1",
          "arm64_adreno_640", "arm64_adreno_730", "arm64_pvr_bxm8256"})
      m.emplace(key, CalmoraOclProgram{kGpuStageClSource, kVendorOptions});
    return m;
  }();
  return programs;
}

int32_t calmoraChooseProgram(const cl::Runtime& runtime, CalmoraOclProgram* out) {
  std::string name, version, vendor, driver;
  // The four queries, in this order; the first failure is logged and returned.
  const struct {
    cl_device_info what;
    std::string* out;
    const char* failure;
  } queries[] = {
      {CL_DEVICE_NAME, &name, "clGetDeviceInfo CL_DEVICE_NAME failed! error_code = %d.\n"},
      {CL_DEVICE_VERSION, &version, "clGetDeviceInfo CL_DEVICE_VERSION failed! error_code = %d.\n"},
      {CL_DEVICE_VENDOR, &vendor, "clGetDeviceInfo CL_DEVICE_VENDOR failed! error_code = %d.\n"},
      {CL_DRIVER_VERSION, &driver, "clGetDeviceInfo CL_DRIVER_VERSION failed! error_code = %d.\n"},
  };
  // This runs before the device type is looked at, so a CPU device must answer all four queries as
  // well. The driver text takes no part in the key, yet its failure also ends the choice.
  for (const auto& q : queries) {
    if (const int32_t s = query(runtime, q.what, q.out)) {
      calmoraOclLog(q.failure, s);
      return s;
    }
  }
  // The type is a bit field, hence the mask. A CPU device skips the key and the table and builds
  // with empty options, without the relaxed maths of the GPU entries.
  if (runtime.device().type & CL_DEVICE_TYPE_CPU) {
    *out = {kGpuStageClSource, kSourceOptions};
    return 0;
  }
  const std::optional<CalmoraProgramKey> key = calmoraProgramKey({name, version, vendor, driver});
  // An unknown vendor stops here, already logged by calmoraProgramKey; *out is left as the caller
  // had it, as on the other failures.
  if (!key) return -1;
  const auto& programs = CalmoraOCLBinaries();
  const auto found = programs.find(key->key);
  if (found == programs.end()) {
    calmoraOclLog("cannot find binary: %s\n", key->key.c_str());
    return -1;
  }
  *out = found->second;
  return 0;
}

}  // namespace vorta::calmora
