/*
 * Feeds deviceSuffix a vendor code and the texts a driver reports, and compares the answer with a
 * table of expected suffixes. A row fills in only the texts its case needs.
 */
#include "runtime/opencl/device_family.h"

#include <gtest/gtest.h>

namespace vorta::cl {
namespace {

struct FamilyCase {
  int32_t vendor;
  DeviceTexts texts;
  const char* suffix;
};

// Neighbouring rows change one text to pin down a choice. The same Mali-G78 with the same
// productDevice gives a device-specific suffix for r26p0 but the general r38p1 one for r38p0, and
// an RTX 3080 without GeForce in its name falls back to the plain vendor suffix. The number in a
// suffix need not be the device's own: Adreno 650 maps to 640 and 530 to 540.
const FamilyCase kCases[] = {
    {4, {.version = "OpenCL 3.0 Adreno(TM) 730"}, "_arm64_qc_adreno_730"},
    {4, {.version = "OpenCL 2.0 Adreno(TM) 650"}, "_arm64_qc_adreno_640"},
    {4, {.version = "OpenCL 3.0 Adreno(TM) 740 V@0615"}, "_arm64_qc_adreno_730"},  // the 615 is the driver's
    {4, {.version = "OpenCL 2.0 Adreno(TM) 540"}, "_arm64_qc_adreno_509"},
    {4, {.version = "OpenCL 2.0 Adreno(TM) 530"}, "_arm64_qc_adreno_540"},
    {4, {.version = "OpenCL 3.0 QUALCOMM build"}, "_arm64_qc_adreno_730"},
    {5,
     {.name = "Mali-G78", .version = "v1.r26p0-01eac0", .productDevice = "KT5871A"},
     "_arm64_mali_valhall_r26p0_kt5871"},
    {5,
     {.name = "Mali-G78", .version = "v1.r38p0-01eac0", .productDevice = "KT5871A"},
     "_arm64_mali_valhall_r38p1"},
    {5, {.name = "Mali-G52", .version = "v1.r44p1"}, "_arm64_mali_bifrost"},
    {5, {.name = "Mali-G715-Immortalis", .version = "v1.r32p1"}, "_arm64_mali_turse_r32p1"},
    {1, {.name = "Intel(R) UHD Graphics 630"}, "_arm64_intel_uhd_630"},
    {2, {.name = "NVIDIA GeForce RTX 3080"}, "_arm64_nvidia_geforce_rtx3080"},
    {2, {.name = "NVIDIA RTX 3080"}, "_arm64_nvidia"},
    {6,
     {.name = "PowerVR B-Series BXM-8-256", .driverVersion = "1.15@6133109"},
     "_arm64_powervr_rogue_bxm8256_115"},
    {6, {.name = "Unknown GPU"}, "_arm64_rogue"},
    {7, {.name = "Vivante GC7000L"}, "_arm64_vivante_gc7000l"},
    {8, {.name = "Samsung Xclipse 920"}, "_arm64_amd_gfx1040"},
    {9, {.name = "Qualcomm(R) Adreno(TM) 8cx Gen 3"}, "_arm64_adreno_8cx_gen3"},
};

TEST(DeviceFamily, TextsGiveTheStatedSuffix) {
  for (const FamilyCase& c : kCases) {
    // The streamed texts identify the failing row, since all rows share this line.
    EXPECT_EQ(deviceSuffix(c.vendor, c.texts), c.suffix) << c.texts.name << c.texts.version;
  }
  // The vendor code counts, not the name alone: the same name has a family under vendor 5 but none
  // under vendor 0.
  EXPECT_EQ(deviceFamily(0, {.name = "Mali-G78"}), "");
}

}  // namespace
}  // namespace vorta::cl
