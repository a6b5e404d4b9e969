#pragma once

// The library's OpenCL users share one layer and differ only in the rows of this record: their log
// tag and priority, how they number vendors, how they ask for queue priority, what their builds add
// and how they lay out memory.

#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/opencl/binary_set.h"

namespace vorta::cl {

/// One vendor of a user's numbering: any of `names` in CL_DEVICE_VENDOR gives `id`.
struct VendorRow {
  std::string_view names[2];
  int32_t id;
  bool imageMode;  ///< The user keeps its data in images on this vendor.
};

/// The vendor ids that the layer itself acts on.
inline constexpr int32_t kVendorGeneric = 0;
inline constexpr int32_t kVendorQualcomm = 4;
inline constexpr int32_t kVendorArm = 5;

/// When a user's queue asks for low priority.
enum class QueuePriority {
  kNever,
  kOnArm,                ///< on vendor 5
  kWhenExtensionListed,  ///< when the device lists cl_khr_priority_hints (not on `noPriorityVendor`)
};

/// How a user's memory kinds differ.
struct MemoryStyle {
  bool imageArray;             ///< images are arrays of `channels` layers of (width + 3) / 4 texels,
                               ///< else one 2-D image of width >> 2 texels
  bool hostAllocatedBuffers;   ///< plain buffers live in host-allocated memory
  bool importWithConsistency;  ///< ARM dma-buf imports always ask for data consistency with the host
                               ///< (else only those that request it)
};

struct ClUser {
  const char* tag;  ///< log tag; null for a user that logs nothing
  int priority;     ///< log priority of its lines
  std::span<const VendorRow> vendors;
  bool unknownVendorFails;  ///< no row matches: the start fails (else the generic vendor, logged)
  QueuePriority queuePriority;
  int32_t noPriorityVendor;
  /// Put before the program's own options on a device that is not CPU-type: a CPU device builds
  /// with exact arithmetic, so that it gives what the user's CPU forms give.
  const char* gpuBuildOptions;
  const char* armBuildOptions;       ///< appended on ARM devices
  const char* qualcommBuildOptions;  ///< appended on Qualcomm devices
  MemoryStyle memory;
  /// The user's choice of program set by GPU model, or null for a user without sets.
  BinarySet (*binarySet)(int32_t vendor, std::string_view version);
  /// A second failure line, with the same status, after "clCreateKernel" when a kernel cannot be
  /// made; null for none.
  const char* kernelLookupLine = nullptr;
  /// Calls in total for a start or release call that fails: the repeats are issued whatever they
  /// give, and the step fails on the first failure all the same (release goes on to the next object).
  int attempts = 1;
  /// The start takes the first platform only (else the first platform with a device of the types).
  bool firstPlatformOnly = false;
  /// Only the vendor text is needed: a failing name, version or driver-version query leaves it empty.
  bool onlyVendorRequired = false;
};

/// Writes one line of the user's log (nothing for a silent user).
void logLine(const ClUser& user, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// "OpenCL Error: func %s failed! error code = %d.\n": the layer's report of a failing call.
void logFailure(const ClUser& user, const char* what, int32_t code);

}  // namespace vorta::cl
