/*
 * Wraps the driver's entry table in functions that can refuse a call and that count the objects
 * alive. loadFailingDriver() fills the real table and has to run before the first
 * failingEntries(), which copies that table once, swaps in the wrappers and keeps the result. The
 * wrappers reach their settings and counters through failingDriver() and forward to the real
 * entry; a refused call never reaches the driver. Creations pass through made() and most releases
 * through released(), so the count returns to its earlier value when everything made in between
 * has been released.
 */
#include "failing_driver.h"

#include <mutex>

namespace vorta::cl::testing {
namespace {

// Filled by loadFailingDriver() and read by the wrappers on each forwarded call. An optional entry
// that the driver lacks is null here.
EntryTable real;

// Whether this call of `which` fails; counts it.
bool fails(DriverCall which) {
  FailingDriverState& s = failingDriver();
  // fetch_add returns the old value, so the first call is number 1. Calls are counted even while
  // another kind is set to fail.
  const int call = s.calls[static_cast<int>(which)].fetch_add(1) + 1;
  // With failFrom at 2, call 1 passes and every later one fails. The test for 0 is needed because
  // any call number is at least 0.
  return s.failing == which && s.failFrom != 0 && call >= s.failFrom;
}

// The failure that a start or launch call reports: the device ran out of what it needs.
constexpr cl_int kFailure = CL_OUT_OF_RESOURCES;

// Counts a new object and passes it through. A null result means the driver made nothing, so it is
// not counted.
template <typename T>
T made(T object) {
  if (object != nullptr) ++failingDriver().liveObjects;
  return object;
}
// Only a release the driver accepted lowers the count; after a refused one the object still counts
// as alive.
cl_int released(cl_int status) {
  if (status == CL_SUCCESS) --failingDriver().liveObjects;
  return status;
}

cl_context CL_API_CALL createContext(const cl_context_properties* properties, cl_uint n,
                                     const cl_device_id* devices,
                                     void(CL_CALLBACK* notify)(const char*, const void*, size_t, void*),
                                     void* user, cl_int* status) {
  if (fails(DriverCall::kContext)) {
    // OpenCL lets the caller pass no status pointer, so it is checked before the write.
    if (status) *status = kFailure;
    return nullptr;
  }
  return made(real.clCreateContext(properties, n, devices, notify, user, status));
}

cl_command_queue CL_API_CALL createQueue(cl_context context, cl_device_id device,
                                         cl_command_queue_properties properties, cl_int* status) {
  if (fails(DriverCall::kQueue)) {
    if (status) *status = kFailure;
    return nullptr;
  }
  return made(real.clCreateCommandQueue(context, device, properties, status));
}

cl_command_queue CL_API_CALL createQueueWithProperties(cl_context context, cl_device_id device,
                                                       const cl_queue_properties* properties,
                                                       cl_int* status) {
  // Both ways to make a queue share one call counter, so the k-th queue fails whichever entry the
  // library uses.
  if (fails(DriverCall::kQueue)) {
    if (status) *status = kFailure;
    return nullptr;
  }
  return made(real.clCreateCommandQueueWithProperties(context, device, properties, status));
}

cl_program CL_API_CALL createProgramWithSource(cl_context context, cl_uint count, const char** strings,
                                               const size_t* lengths, cl_int* status) {
  return made(real.clCreateProgramWithSource(context, count, strings, lengths, status));
}

cl_program CL_API_CALL createProgramWithBinary(cl_context context, cl_uint n, const cl_device_id* devices,
                                               const size_t* lengths, const unsigned char** binaries,
                                               cl_int* binaryStatus, cl_int* status) {
  return made(real.clCreateProgramWithBinary(context, n, devices, lengths, binaries, binaryStatus, status));
}

cl_program CL_API_CALL createProgramWithIl(cl_context context, const void* il, size_t length,
                                           cl_int* status) {
  return made(real.clCreateProgramWithIL(context, il, length, status));
}

cl_int CL_API_CALL buildProgram(cl_program program, cl_uint n, const cl_device_id* devices,
                                const char* options, void(CL_CALLBACK* notify)(cl_program, void*),
                                void* user) {
  // The notify callback is not called on this path. The program already exists and stays counted,
  // so the caller still has to release it after a failed build.
  if (fails(DriverCall::kBuild)) return CL_BUILD_PROGRAM_FAILURE;
  return real.clBuildProgram(program, n, devices, options, notify, user);
}

cl_kernel CL_API_CALL createKernel(cl_program program, const char* name, cl_int* status) {
  return made(real.clCreateKernel(program, name, status));
}

cl_int CL_API_CALL enqueueKernel(cl_command_queue queue, cl_kernel kernel, cl_uint dims, const size_t* offset,
                                 const size_t* global, const size_t* local, cl_uint waits,
                                 const cl_event* waitList, cl_event* event) {
  // Returns before the event is written, so the caller's event variable keeps its old value.
  if (fails(DriverCall::kLaunch)) return kFailure;
  return real.clEnqueueNDRangeKernel(queue, kernel, dims, offset, global, local, waits, waitList, event);
}

cl_int CL_API_CALL setKernelArg(cl_kernel kernel, cl_uint index, size_t bytes, const void* value) {
  FailingDriverState& s = failingDriver();
  // The count runs across all kernels and argument indices: with argumentFailFrom at 3, the first
  // two arguments set after a reset pass and each later one fails.
  const int call = s.argumentCalls.fetch_add(1) + 1;
  if (s.argumentFailFrom != 0 && call >= s.argumentFailFrom) return CL_INVALID_ARG_VALUE;
  return real.clSetKernelArg(kernel, index, bytes, value);
}

cl_mem CL_API_CALL createBuffer(cl_context context, cl_mem_flags flags, size_t size, void* host,
                                cl_int* status) {
  return made(real.clCreateBuffer(context, flags, size, host, status));
}

cl_mem CL_API_CALL createSubBuffer(cl_mem buffer, cl_mem_flags flags, cl_buffer_create_type type,
                                   const void* info, cl_int* status) {
  // A sub-buffer is a memory object of its own with its own release, so it counts separately from
  // its parent.
  return made(real.clCreateSubBuffer(buffer, flags, type, info, status));
}

cl_mem CL_API_CALL createImage(cl_context context, cl_mem_flags flags, const cl_image_format* format,
                               const cl_image_desc* desc, void* host, cl_int* status) {
  return made(real.clCreateImage(context, flags, format, desc, host, status));
}

cl_mem CL_API_CALL createImage2D(cl_context context, cl_mem_flags flags, const cl_image_format* format,
                                 size_t width, size_t height, size_t pitch, void* host, cl_int* status) {
  return made(real.clCreateImage2D(context, flags, format, width, height, pitch, host, status));
}

cl_sampler CL_API_CALL createSampler(cl_context context, cl_bool normalized, cl_addressing_mode addressing,
                                     cl_filter_mode filter, cl_int* status) {
  return made(real.clCreateSampler(context, normalized, addressing, filter, status));
}

cl_sampler CL_API_CALL createSamplerWithProperties(cl_context context,
                                                   const cl_sampler_properties* properties, cl_int* status) {
  return made(real.clCreateSamplerWithProperties(context, properties, status));
}

void* CL_API_CALL svmAlloc(cl_context context, cl_svm_mem_flags flags, size_t size, cl_uint alignment) {
  return made(real.clSVMAlloc(context, flags, size, alignment));
}

void CL_API_CALL svmFree(cl_context context, void* block) {
  // clSVMFree returns no status, so the pointer decides: freeing null does nothing in OpenCL and
  // must not lower the count.
  if (block != nullptr) --failingDriver().liveObjects;
  real.clSVMFree(context, block);
}

cl_int CL_API_CALL releaseContext(cl_context o) { return released(real.clReleaseContext(o)); }
cl_int CL_API_CALL releaseQueue(cl_command_queue o) { return released(real.clReleaseCommandQueue(o)); }
cl_int CL_API_CALL releaseProgram(cl_program o) { return released(real.clReleaseProgram(o)); }
cl_int CL_API_CALL releaseKernel(cl_kernel o) {
  std::atomic<int>& failures = failingDriver().kernelReleaseFailures;
  // Takes one pending failure by compare-and-swap, and reloads and retries when another thread
  // changed the number or the swap failed spuriously. With one failure left and two threads
  // releasing, one gets the error and the other really releases; a plain decrement could drop
  // below zero. A refused kernel stays alive and counted.
  for (int left = failures; left > 0; left = failures)
    if (failures.compare_exchange_weak(left, left - 1)) return CL_INVALID_KERNEL;
  return released(real.clReleaseKernel(o));
}
cl_int CL_API_CALL releaseMem(cl_mem o) { return released(real.clReleaseMemObject(o)); }
cl_int CL_API_CALL releaseSampler(cl_sampler o) { return released(real.clReleaseSampler(o)); }

EntryTable makeEntries() {
  // Starting from a copy sends every entry that is not replaced below straight to the driver.
  EntryTable t = real;
  t.clCreateContext = createContext;
  // Optional entries are wrapped only where the driver has them. Otherwise the library would see a
  // call that is not there, and the wrapper would jump through a null pointer.
  if (real.clCreateCommandQueue) t.clCreateCommandQueue = createQueue;
  if (real.clCreateCommandQueueWithProperties)
    t.clCreateCommandQueueWithProperties = createQueueWithProperties;
  t.clCreateProgramWithSource = createProgramWithSource;
  t.clCreateProgramWithBinary = createProgramWithBinary;
  if (real.clCreateProgramWithIL) t.clCreateProgramWithIL = createProgramWithIl;
  t.clBuildProgram = buildProgram;
  t.clCreateKernel = createKernel;
  t.clEnqueueNDRangeKernel = enqueueKernel;
  t.clSetKernelArg = setKernelArg;
  t.clCreateBuffer = createBuffer;
  t.clCreateSubBuffer = createSubBuffer;
  if (real.clCreateImage) t.clCreateImage = createImage;
  if (real.clCreateImage2D) t.clCreateImage2D = createImage2D;
  t.clReleaseContext = releaseContext;
  t.clReleaseCommandQueue = releaseQueue;
  t.clReleaseProgram = releaseProgram;
  t.clReleaseKernel = releaseKernel;
  t.clReleaseMemObject = releaseMem;
  if (real.clCreateSampler) t.clCreateSampler = createSampler;
  if (real.clCreateSamplerWithProperties) t.clCreateSamplerWithProperties = createSamplerWithProperties;
  t.clReleaseSampler = releaseSampler;
  if (real.clSVMAlloc) t.clSVMAlloc = svmAlloc;
  if (real.clSVMFree) t.clSVMFree = svmFree;
  // A block freed through the queue would escape the count; the library frees its blocks directly.
  t.clEnqueueSVMFree = nullptr;
  // Objects that reach the library through the vendor extensions would escape the count.
  t.clCreateBufferFromImageQCOM = nullptr;
  t.clImportMemoryARM = nullptr;
  return t;
}

}  // namespace

FailingDriverState& failingDriver() {
  // One state for the whole process, made on first use. The wrappers have the driver's fixed
  // signatures and no room for a context of their own, so they have to find it this way.
  static FailingDriverState state;
  return state;
}

void resetFailingDriver() {
  FailingDriverState& s = failingDriver();
  for (auto& c : s.calls) c = 0;
  // With 0 here no start, build or launch fails, so the selected call can keep its old value.
  // liveObjects is left alone on purpose: objects from before the reset may still be alive, and
  // zeroing it would let their releases push it negative.
  s.failFrom = 0;
  s.argumentCalls = 0;
  s.argumentFailFrom = 0;
  s.kernelReleaseFailures = 0;
}

Status loadFailingDriver() {
  // The static initializer runs once, even with several threads calling, so a failed load is
  // remembered too and not tried again.
  static const Status status = [] {
    void* library = nullptr;
    return resolveEntries(kDriverLibraries, &real, &library);
  }();
  return status;
}

const EntryTable& failingEntries() {
  // Built from whatever the real table holds at the first call; a later load does not change it.
  static const EntryTable table = makeEntries();
  return table;
}

}  // namespace vorta::cl::testing
