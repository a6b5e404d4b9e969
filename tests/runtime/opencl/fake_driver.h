#pragma once

// A driver that answers from a few fields: one platform with one device whose texts the test
// chooses, handles that are counted, and a failure that a test can place at any step of a start.

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/opencl/cl_api.h"
#include "runtime/opencl/entry_table.h"

namespace vorta::cl::testing {

/// The steps of a runtime's start, in order.
enum class StartStep { kNone, kPlatformCount, kPlatformIds, kDeviceIds, kDeviceInfo, kContext, kQueue };

struct FakeDevice {
  std::string vendor = "Fake GPU Vendor";
  std::string name = "Fake GPU";
  std::string version = "OpenCL 3.0";
  std::string extensions = "cl_khr_fp16";
  cl_device_type type = CL_DEVICE_TYPE_GPU;
  cl_uint platforms = 1;
};

struct FakeState {
  std::mutex mutex;
  FakeDevice device;
  StartStep failAt = StartStep::kNone;
  cl_int failure = CL_OUT_OF_HOST_MEMORY;
  int liveContexts = 0;
  int liveQueues = 0;
  int liveMems = 0;
  int contextsMade = 0;
  std::vector<std::string> calls;  // hint and release calls, in order
  /// The next failures of a named call (its entry's name, or the device-info query's name, as
  /// "CL_DEVICE_VENDOR"), and how often each name was called; kept until reset.
  std::map<std::string, int> failNext;
  std::map<std::string, int> tries;
  std::vector<cl_context_properties> contextProperties;
  std::vector<cl_queue_properties> queueProperties;
  cl_mem_flags lastBufferFlags = 0;
  IonHostPtrQcom lastIon{};
  cl_image_desc lastImage{};
  cl_image_format lastFormat{};
  std::vector<cl_import_properties_arm> importProperties;
  std::vector<std::pair<int, size_t>> imports;  ///< descriptor and bytes of every dma-buf import, in order
  std::vector<std::string> buildOptions;        // of every program built, in order
  int livePrograms = 0;
  std::vector<size_t> binarySizes;       ///< of every program made from a binary, in order
  std::vector<std::string> kernelNames;  ///< of every kernel created, in order
  // Programs build from any text or binary and hold a kernel of every name. The next `argFailures`
  // argument settings and `enqueueFailures` enqueues fail; every call is counted, and each enqueue's
  // global and local size (zeros for the driver's choice) kept.
  std::vector<std::array<size_t, 3>> globalSizes;
  int argFailures = 0;
  int enqueueFailures = 0;
  int argCalls = 0;
  int enqueueCalls = 0;
  std::vector<int> flushedAfter;      ///< the enqueue count at each flush, in order
  size_t workGroupSize = 256;         ///< every kernel's limit
  size_t deviceWorkGroupSize = 1024;  ///< the device's limit
  int groupQueryFailures = 0;         ///< the next work-group limit queries (device or kernel) that fail
  int groupQueries = 0;
  int kernelReleaseFailures = 0;  ///< the next kernel releases that fail, keeping the kernel
  int kernelCreateFailures = 0;   ///< the next kernel creations that fail with CL_INVALID_KERNEL_NAME
  int kernelReleases = 0;
  std::vector<std::array<size_t, 3>> localSizes;
  /// Each enqueue's kernel by its name and the arguments set on it so far, by index (their bytes), in
  /// step with globalSizes and localSizes.
  std::vector<std::string> launchedKernels;
  std::vector<std::map<cl_uint, std::vector<unsigned char>>> launchArgs;
  std::map<cl_kernel, std::string> kernelOf;  ///< of every live kernel, kept across resets
  std::map<cl_kernel, std::map<cl_uint, std::vector<unsigned char>>> argsOf;
  // Every enqueue that asks for an event gets one whose profiling times span `runNanos` of its local
  // size (zeros: the driver's choice), `defaultNanos` for a size not listed.
  std::map<std::array<size_t, 3>, cl_ulong> runNanos;
  cl_ulong defaultNanos = 5000;
  std::vector<cl_ulong> eventNanos;
  std::array<size_t, 3> maxWorkItems = {1024, 1024, 64};
  // With `maps` set, memory objects hold real bytes and maps copy through them; without, every map
  // fails, as on a driver that runs nothing. Images have rows `imagePitchPad`
  // bytes longer than their texels; the pitch query answers the same and fails `pitchFailures` times.
  bool maps = false;
  std::map<cl_mem, std::vector<unsigned char>> bytes;
  size_t imagePitchPad = 0;
  int pitchFailures = 0;
  int pitchQueries = 0;
  int bufferViews = 0;  ///< buffers made over images
  cl_mem_flags lastSubBufferFlags = 0;
  cl_buffer_region lastRegion{};
};

/// The fake's state; reset() before each test.
FakeState& fake();
void resetFake(const FakeDevice& device = {});

/// The fake's entry points; installed with ScopedEntryTable.
const EntryTable& fakeEntries();

}  // namespace vorta::cl::testing
