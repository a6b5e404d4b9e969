#include "runtime/opencl/users.h"

#include "runtime/platform/log.h"

namespace vorta::cl {
namespace {

// The image-stage numbering: three vendors, anything else generic.
constexpr VendorRow kStageVendors[] = {
    {{"Qualcomm", "QUALCOMM"}, kVendorQualcomm, false},
    {{"ARM", {}}, kVendorArm, false},
    {{"Intel", "INTEL"}, 1, false},
};

// The inference engine's numbering, in test order; the flag says whether tensors live in images.
constexpr VendorRow kOvraVendors[] = {
    {{"Intel", "INTEL"}, 1, true},
    {{"Nvidia", "NVIDIA"}, 2, true},
    {{"AMD", "Advanced Micro Devices"}, 3, false},
    {{"Qualcomm", "QUALCOMM"}, kVendorQualcomm, true},
    {{"ARM", {}}, kVendorArm, false},
    {{"Imagination", "IMAGINATION"}, 6, true},
    {{"Vivante", "VIVANTE"}, 7, false},
    {{"Samsung", "SAMSUNG"}, 8, false},
    {{"Microsoft", {}}, 9, true},
};

constexpr const char* kArmNonUniform = " -cl-arm-non-uniform-work-group-size";

// The image stages' users share their vendor numbering, log priority, queue rule and ARM option; they
// differ in their tag, their build options, their memory and their program sets.
constexpr ClUser stageUser(const char* tag, const char* gpuBuildOptions, const char* qualcommBuildOptions,
                           MemoryStyle memory, decltype(ClUser::binarySet) binarySet) {
  return {.tag = tag,
          .priority = ANDROID_LOG_INFO,
          .vendors = kStageVendors,
          .unknownVendorFails = false,
          .queuePriority = QueuePriority::kOnArm,
          .noPriorityVendor = -1,
          .gpuBuildOptions = gpuBuildOptions,
          .armBuildOptions = kArmNonUniform,
          .qualcommBuildOptions = qualcommBuildOptions,
          .memory = memory,
          .binarySet = binarySet};
}

// Plev's and Dravik's layers tell a kernel they could not make twice: the driver's call, then their own
// lookup of the kernel.
constexpr ClUser withKernelLookupLine(ClUser user) {
  user.kernelLookupLine = "Ocl_getKernel";
  return user;
}

}  // namespace

const ClUser kHdrUser = stageUser(
    "VORTAHDR_CL:", "", " -DWORK_GROUP_SIZE_HINT_ENABLE",
    {.imageArray = false, .hostAllocatedBuffers = false, .importWithConsistency = false}, hdrBinarySet);

const ClUser kPlevUser = withKernelLookupLine(stageUser(
    "PLEV_CL:", "-cl-fast-relaxed-math -cl-mad-enable -cl-denorms-are-zero", "",
    {.imageArray = true, .hostAllocatedBuffers = true, .importWithConsistency = false}, plevBinarySet));

const ClUser kDravikUser = withKernelLookupLine(
    stageUser("RIRIDODERA_CL:", "-cl-fast-relaxed-math -cl-mad-enable -cl-denorms-are-zero", "",
              {.imageArray = true, .hostAllocatedBuffers = true, .importWithConsistency = false}, nullptr));

const ClUser kOvraUser{
    .tag = nullptr,
    .priority = ANDROID_LOG_INFO,
    .vendors = kOvraVendors,
    .unknownVendorFails = true,
    .queuePriority = QueuePriority::kWhenExtensionListed,
    .noPriorityVendor = 6,
    .gpuBuildOptions = "",
    .armBuildOptions = "",
    .qualcommBuildOptions = "",
    .memory = {.imageArray = false, .hostAllocatedBuffers = true, .importWithConsistency = false},
    .binarySet = nullptr,
    .attempts = 2,
    .firstPlatformOnly = true,
    .onlyVendorRequired = true,
};

}  // namespace vorta::cl
