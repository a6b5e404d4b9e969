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

}  // namespace

const ClUser kHdrUser{
    .tag = "VORTAHDR_CL:",
    .priority = ANDROID_LOG_INFO,
    .vendors = kStageVendors,
    .unknownVendorFails = false,
    .queuePriority = QueuePriority::kOnArm,
    .noPriorityVendor = -1,
    .gpuBuildOptions = "",
    .armBuildOptions = kArmNonUniform,
    .qualcommBuildOptions = " -DWORK_GROUP_SIZE_HINT_ENABLE",
    .memory = {.imageArray = false, .hostAllocatedBuffers = false, .importWithConsistency = false},
    .binarySet = hdrBinarySet,
};

const ClUser kPlevUser{
    .tag = "PLEV_CL:",
    .priority = ANDROID_LOG_INFO,
    .vendors = kStageVendors,
    .unknownVendorFails = false,
    .queuePriority = QueuePriority::kOnArm,
    .noPriorityVendor = -1,
    .gpuBuildOptions = "",
    .armBuildOptions = kArmNonUniform,
    .qualcommBuildOptions = "",
    .memory = {.imageArray = true, .hostAllocatedBuffers = true, .importWithConsistency = false},
    .binarySet = plevBinarySet,
};

const ClUser kDravikUser{
    .tag = "RIRIDODERA_CL:",
    .priority = ANDROID_LOG_INFO,
    .vendors = kStageVendors,
    .unknownVendorFails = false,
    .queuePriority = QueuePriority::kOnArm,
    .noPriorityVendor = -1,
    .gpuBuildOptions = "-cl-fast-relaxed-math -cl-mad-enable -cl-denorms-are-zero",
    .armBuildOptions = kArmNonUniform,
    .qualcommBuildOptions = "",
    .memory = {.imageArray = true, .hostAllocatedBuffers = true, .importWithConsistency = false},
    .binarySet = nullptr,
};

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
};

}  // namespace vorta::cl
