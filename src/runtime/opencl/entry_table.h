#pragma once

// The OpenCL entry points of the process, resolved from the driver library at run time. The table is
// filled once, under a lock, the first time a runtime starts: every user of the library reads the same
// addresses. A load that fails publishes nothing and stays failed, and every later start reports it as
// the first did.
//
// The process's driver library, and the vendor-support library it came through, stay open until the
// inference engine's last release unloads them, which it does only when no runtime of any of the
// library's users lives; the next start then loads them afresh. A load that is not the process's (a
// DriverLoad of its own list) closes its library when it ends.

#include <cstdint>
#include <span>

#include "runtime/base/status.h"
#include "runtime/opencl/cl_api.h"
#include "runtime/opencl/user.h"
#include "runtime/platform/library.h"

namespace vorta::cl {

// Every entry point that one of the library's OpenCL users calls, with its C type.
#define VORTA_CL_ENTRIES(X)                                                              \
  X(clGetPlatformIDs, decltype(&::clGetPlatformIDs))                                     \
  X(clGetPlatformInfo, decltype(&::clGetPlatformInfo))                                   \
  X(clGetDeviceIDs, decltype(&::clGetDeviceIDs))                                         \
  X(clGetDeviceInfo, decltype(&::clGetDeviceInfo))                                       \
  X(clReleaseDevice, decltype(&::clReleaseDevice))                                       \
  X(clCreateContext, decltype(&::clCreateContext))                                       \
  X(clReleaseContext, decltype(&::clReleaseContext))                                     \
  X(clCreateCommandQueue, decltype(&::clCreateCommandQueue))                             \
  X(clCreateCommandQueueWithProperties, decltype(&::clCreateCommandQueueWithProperties)) \
  X(clReleaseCommandQueue, decltype(&::clReleaseCommandQueue))                           \
  X(clCreateProgramWithSource, decltype(&::clCreateProgramWithSource))                   \
  X(clCreateProgramWithBinary, decltype(&::clCreateProgramWithBinary))                   \
  X(clCreateProgramWithIL, decltype(&::clCreateProgramWithIL))                           \
  X(clBuildProgram, decltype(&::clBuildProgram))                                         \
  X(clGetProgramInfo, decltype(&::clGetProgramInfo))                                     \
  X(clGetProgramBuildInfo, decltype(&::clGetProgramBuildInfo))                           \
  X(clReleaseProgram, decltype(&::clReleaseProgram))                                     \
  X(clCreateKernel, decltype(&::clCreateKernel))                                         \
  X(clSetKernelArg, decltype(&::clSetKernelArg))                                         \
  X(clEnqueueNDRangeKernel, decltype(&::clEnqueueNDRangeKernel))                         \
  X(clGetKernelWorkGroupInfo, decltype(&::clGetKernelWorkGroupInfo))                     \
  X(clReleaseKernel, decltype(&::clReleaseKernel))                                       \
  X(clCreateBuffer, decltype(&::clCreateBuffer))                                         \
  X(clCreateSubBuffer, decltype(&::clCreateSubBuffer))                                   \
  X(clCreateImage, decltype(&::clCreateImage))                                           \
  X(clCreateImage2D, decltype(&::clCreateImage2D))                                       \
  X(clGetImageInfo, decltype(&::clGetImageInfo))                                         \
  X(clReleaseMemObject, decltype(&::clReleaseMemObject))                                 \
  X(clEnqueueMapBuffer, decltype(&::clEnqueueMapBuffer))                                 \
  X(clEnqueueMapImage, decltype(&::clEnqueueMapImage))                                   \
  X(clEnqueueUnmapMemObject, decltype(&::clEnqueueUnmapMemObject))                       \
  X(clEnqueueReadBuffer, decltype(&::clEnqueueReadBuffer))                               \
  X(clEnqueueWriteBuffer, decltype(&::clEnqueueWriteBuffer))                             \
  X(clEnqueueReadBufferRect, decltype(&::clEnqueueReadBufferRect))                       \
  X(clEnqueueWriteBufferRect, decltype(&::clEnqueueWriteBufferRect))                     \
  X(clEnqueueCopyBuffer, decltype(&::clEnqueueCopyBuffer))                               \
  X(clEnqueueCopyBufferRect, decltype(&::clEnqueueCopyBufferRect))                       \
  X(clEnqueueReadImage, decltype(&::clEnqueueReadImage))                                 \
  X(clEnqueueWriteImage, decltype(&::clEnqueueWriteImage))                               \
  X(clEnqueueCopyImage, decltype(&::clEnqueueCopyImage))                                 \
  X(clEnqueueCopyBufferToImage, decltype(&::clEnqueueCopyBufferToImage))                 \
  X(clEnqueueFillBuffer, decltype(&::clEnqueueFillBuffer))                               \
  X(clWaitForEvents, decltype(&::clWaitForEvents))                                       \
  X(clGetEventInfo, decltype(&::clGetEventInfo))                                         \
  X(clGetEventProfilingInfo, decltype(&::clGetEventProfilingInfo))                       \
  X(clReleaseEvent, decltype(&::clReleaseEvent))                                         \
  X(clCreateSampler, decltype(&::clCreateSampler))                                       \
  X(clCreateSamplerWithProperties, decltype(&::clCreateSamplerWithProperties))           \
  X(clReleaseSampler, decltype(&::clReleaseSampler))                                     \
  X(clSVMAlloc, decltype(&::clSVMAlloc))                                                 \
  X(clSVMFree, decltype(&::clSVMFree))                                                   \
  X(clEnqueueSVMFree, decltype(&::clEnqueueSVMFree))                                     \
  X(clEnqueueSVMMap, decltype(&::clEnqueueSVMMap))                                       \
  X(clEnqueueSVMUnmap, decltype(&::clEnqueueSVMUnmap))                                   \
  X(clSetKernelArgSVMPointer, decltype(&::clSetKernelArgSVMPointer))                     \
  X(clFlush, decltype(&::clFlush))                                                       \
  X(clFinish, decltype(&::clFinish))                                                     \
  X(clGetExtensionFunctionAddress, decltype(&::clGetExtensionFunctionAddress))           \
  X(clGetDeviceImageInfoQCOM, GetDeviceImageInfoQcomFn)                                  \
  X(clCreateBufferFromImageQCOM, CreateBufferFromImageQcomFn)                            \
  X(clImportMemoryARM, decltype(&::clImportMemoryARM))                                   \
  X(clSetPerfHintQCOM, SetPerfHintQcomFn)

struct EntryTable {
#define VORTA_CL_MEMBER(name, type) type name = nullptr;
  VORTA_CL_ENTRIES(VORTA_CL_MEMBER)
#undef VORTA_CL_MEMBER
};

/// The driver libraries, tried in order.
inline constexpr const char* kDriverLibraries[] = {"libOpenCL.so", "libOpenCL.so.1"};

/// Opens the first library of `names` that loads (through the vendor-support loader when the phone
/// has one) and resolves every entry into `table`; a missing entry stays null. The vendor extensions
/// that the library does not export (the ARM import and the performance hint) are asked of
/// clGetExtensionFunctionAddress; the two Qualcomm image entries come only from the library, and stay
/// null on other platforms. Returns kBadState when no library loads, also when the vendor-support library
/// lacks an entry point; the library then stays closed and `table` untouched. The route's lines go to
/// `user`'s log when one is given.
Status resolveEntries(std::span<const char* const> names, EntryTable* table, void** library,
                      const ClUser* user = nullptr,
                      const platform::LibraryLoader& loader = platform::vendorLoader());

/// Closes a library that resolveEntries opened through `loader`: 0, or the close's failing status,
/// logged as "Error: unload libOpenCL.so failed.\n" in `user`'s log when one is given. Null does nothing.
int UnloadOpenCLLibrary(void* library, const ClUser* user = nullptr,
                        const platform::LibraryLoader& loader = platform::vendorLoader());

/// One try at loading a driver: the first load() runs resolveEntries over `names`; its result stands
/// for every later call, which opens nothing and, after a failure, logs the same failure line again.
class DriverLoad {
 public:
  explicit DriverLoad(std::span<const char* const> names,
                      const platform::LibraryLoader& loader = platform::vendorLoader())
      : names_(names), loader_(loader) {}
  ~DriverLoad() { UnloadOpenCLLibrary(library_, user_, loader_); }
  DriverLoad(const DriverLoad&) = delete;
  DriverLoad& operator=(const DriverLoad&) = delete;
  /// Not thread-safe: the caller holds its own lock.
  Status load(const ClUser& user);
  const EntryTable& table() const { return table_; }

 private:
  std::span<const char* const> names_;
  const platform::LibraryLoader& loader_;
  bool tried_ = false;
  Status status_ = kOk;
  EntryTable table_;
  void* library_ = nullptr;
  const ClUser* user_ = nullptr;
};

/// Loads the process's table from kDriverLibraries at the first call, telling `user`'s log how it
/// went. kOk once loaded; after a failed first load, kBadState without trying again.
Status loadEntryTable(const ClUser& user);

/// The inference engine's names for the load and the unload. The load: 1 when the table is loaded
/// (now or already), 0 when it is not. The unload closes the library and the vendor-support library
/// it was opened through and drops the table, so that the next load opens them afresh; it answers 1,
/// also when nothing is loaded or a test's table stands in front. Called only when no runtime lives.
uint32_t mf_ZelN_LoadOpenCL();
uint32_t mf_ZelN_UnloadOpenCL();

/// The table in use: the loaded one, a test's, or null before the first successful load.
const EntryTable* activeEntries();

/// Puts a table of fake entry points in front of the driver for as long as it lives; tests only,
/// while no runtime is running. The idle device of each table is closed through that table before
/// the other one takes over.
class ScopedEntryTable {
 public:
  explicit ScopedEntryTable(const EntryTable& table);
  ~ScopedEntryTable();
  ScopedEntryTable(const ScopedEntryTable&) = delete;
  ScopedEntryTable& operator=(const ScopedEntryTable&) = delete;

 private:
  const EntryTable* previous_;
};

}  // namespace vorta::cl
