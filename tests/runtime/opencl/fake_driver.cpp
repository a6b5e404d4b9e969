/*
 * Answers OpenCL calls for tests out of a single FakeState and records what it was asked, so no
 * real driver is needed. A test sets fields of the state, the code under test calls through the
 * table that makeEntries binds, and the test then reads the counts and lists back. Entries that
 * touch the state hold its mutex for the whole call. The helpers failsAt, failsNow, makeQueue and
 * newMem expect that lock to be held, and since the mutex is not recursive they must not take it
 * again.
 */
#include "fake_driver.h"

#include "runtime/opencl/runtime.h"

#include <cstdint>
#include <cstring>

namespace vorta::cl::testing {
namespace {

// Distinct addresses stand for the driver's objects.
char platformObject, deviceObject;

// The step goes on failing for as long as failAt names it, unlike failsNow, which uses up a count.
// Where both are joined with ||, a call failed here never reaches failsNow and is missing from
// tries.
bool failsAt(StartStep step) { return fake().failAt == step; }

// Counts a call of `name`; true when it is to fail this time. Under the fake's lock.
bool failsNow(const std::string& name) {
  // Counted before the decision, so tries includes the calls that fail.
  ++fake().tries[name];
  // A name that was never set starts at zero, which means no planned failure. With
  // failNext["clFinish"] = 2 the first two calls fail and the third succeeds.
  int& left = fake().failNext[name];
  if (left == 0) return false;
  --left;
  return true;
}

// OpenCL handles are opaque pointers, so one heap byte is enough to give each a distinct, non-null
// address. A handle made here must end in deleteObject; the platform and device handles are
// addresses of statics and must not.
template <typename T>
T newObject() {
  return reinterpret_cast<T>(new char);
}
template <typename T>
void deleteObject(T object) {
  // The handle types are incomplete, so the pointer goes back to the char* it was allocated as
  // before the delete.
  delete reinterpret_cast<char*>(object);
}

// One entry serves two steps of a start: with platforms null it is the count query, otherwise the
// listing. Each has its own StartStep and its own name in failNext, so a test can let the count
// succeed and fail the listing.
cl_int CL_API_CALL getPlatformIds(cl_uint entries, cl_platform_id* platforms, cl_uint* count) {
  const std::lock_guard lock(fake().mutex);
  if (failsAt(platforms ? StartStep::kPlatformIds : StartStep::kPlatformCount)) return fake().failure;
  if (failsNow(platforms ? "clGetPlatformIDs" : "clGetPlatformIDs count")) return fake().failure;
  if (count) *count = fake().device.platforms;
  // Each requested slot gets the same handle, so several platforms differ in number but not in
  // address.
  for (cl_uint i = 0; platforms && i < entries; ++i)
    platforms[i] = reinterpret_cast<cl_platform_id>(&platformObject);
  return CL_SUCCESS;
}

cl_int CL_API_CALL getDeviceIds(cl_platform_id, cl_device_type type, cl_uint entries, cl_device_id* devices,
                                cl_uint* count) {
  const std::lock_guard lock(fake().mutex);
  if (failsAt(StartStep::kDeviceIds) || failsNow("clGetDeviceIDs")) return fake().failure;
  // Device types are bit masks, so a request matches when it shares a bit with the fake's type. A
  // GPU fake asked for CPUs answers CL_DEVICE_NOT_FOUND, and that lookup has already been counted
  // in tries.
  if (!(type & fake().device.type)) return CL_DEVICE_NOT_FOUND;
  if (count) *count = 1;
  if (devices && entries > 0) devices[0] = reinterpret_cast<cl_device_id>(&deviceObject);
  return CL_SUCCESS;
}

cl_int CL_API_CALL getDeviceInfo(cl_device_id, cl_device_info what, size_t size, void* value,
                                 size_t* sizeRet) {
  const std::lock_guard lock(fake().mutex);
  if (failsAt(StartStep::kDeviceInfo)) return fake().failure;
  const FakeDevice& device = fake().device;
  // These four text queries can be failed one by one under their own names; other queries leave
  // this null and fail through kDeviceInfo or their own counters.
  const char* named = what == CL_DEVICE_VENDOR       ? "CL_DEVICE_VENDOR"
                      : what == CL_DEVICE_NAME       ? "CL_DEVICE_NAME"
                      : what == CL_DEVICE_VERSION    ? "CL_DEVICE_VERSION"
                      : what == CL_DEVICE_EXTENSIONS ? "CL_DEVICE_EXTENSIONS"
                                                     : nullptr;
  // Checking value leaves the size query that usually comes first alone: it neither uses up a
  // planned failure nor counts as a try.
  if (named && value && failsNow(named)) return fake().failure;
  // Follows the two-call protocol for strings: the caller asks for the size, then for the text.
  // Sizes include the terminator, so "Fake GPU" reports 9 and a buffer of 8 is refused with
  // CL_INVALID_VALUE.
  const auto text = [&](const std::string& s) {
    if (sizeRet) *sizeRet = s.size() + 1;
    if (value) {
      if (size < s.size() + 1) return CL_INVALID_VALUE;
      std::memcpy(value, s.c_str(), s.size() + 1);
    }
    return CL_SUCCESS;
  };
  switch (what) {
    case CL_DEVICE_TYPE: std::memcpy(value, &device.type, sizeof(device.type)); return CL_SUCCESS;
    case CL_DEVICE_VENDOR: return text(device.vendor);
    case CL_DEVICE_NAME: return text(device.name);
    case CL_DEVICE_VERSION: return text(device.version);
    case CL_DRIVER_VERSION: return text("1.0");
    case CL_DEVICE_EXTENSIONS: return text(device.extensions);
    case CL_DEVICE_MAX_WORK_GROUP_SIZE:
      // Shares groupQueries and groupQueryFailures with getKernelWorkGroupInfo, so one planned
      // failure hits whichever of the two limits is asked first.
      ++fake().groupQueries;
      if (fake().groupQueryFailures > 0) {
        --fake().groupQueryFailures;
        return CL_OUT_OF_RESOURCES;
      }
      if (size < sizeof(size_t)) return CL_INVALID_VALUE;
      std::memcpy(value, &fake().deviceWorkGroupSize, sizeof(size_t));
      return CL_SUCCESS;
    // Must agree with the length of maxWorkItems, which the next query hands out whole.
    case CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS: {
      const cl_uint dims = 3;
      std::memcpy(value, &dims, sizeof dims);
      return CL_SUCCESS;
    }
    case CL_DEVICE_MAX_WORK_ITEM_SIZES:
      if (size < sizeof fake().maxWorkItems) return CL_INVALID_VALUE;
      std::memcpy(value, fake().maxWorkItems.data(), sizeof fake().maxWorkItems);
      return CL_SUCCESS;
    // This value is only reported; imagePitch does not round its rows to it.
    case CL_DEVICE_IMAGE_PITCH_ALIGNMENT: {
      const cl_uint alignment = 64;
      std::memcpy(value, &alignment, sizeof(alignment));
      return CL_SUCCESS;
    }
    default: return CL_INVALID_VALUE;
  }
}

cl_context CL_API_CALL createContext(const cl_context_properties* properties, cl_uint, const cl_device_id*,
                                     void(CL_CALLBACK*)(const char*, const void*, size_t, void*), void*,
                                     cl_int* status) {
  const std::lock_guard lock(fake().mutex);
  // A failure leaves the counts and the recorded properties of the previous context as they were.
  if (failsAt(StartStep::kContext) || failsNow("clCreateContext")) {
    *status = fake().failure;
    return nullptr;
  }
  fake().contextProperties.clear();
  // The list is made of name and value pairs ended by a zero. Copying stops at the first zero and
  // does not store it, so {CL_CONTEXT_PLATFORM, p, 0} leaves two entries.
  for (; properties && *properties; ++properties) fake().contextProperties.push_back(*properties);
  ++fake().liveContexts;
  ++fake().contextsMade;
  *status = CL_SUCCESS;
  return newObject<cl_context>();
}

cl_int CL_API_CALL releaseContext(cl_context context) {
  const std::lock_guard lock(fake().mutex);
  // A refused release keeps the context alive and counted, so its handle stays valid for another
  // attempt.
  if (failsNow("clReleaseContext")) return fake().failure;
  --fake().liveContexts;
  // Goes into the same list as the performance hints, which lets a test check whether a hint came
  // before the release.
  fake().calls.push_back("clReleaseContext");
  deleteObject(context);
  return CL_SUCCESS;
}

// The common end of both queue entries, called with the lock held. Both fail under the name
// "clCreateCommandQueue", whichever entry was used.
cl_command_queue makeQueue(cl_int* status) {
  if (failsAt(StartStep::kQueue) || failsNow("clCreateCommandQueue")) {
    *status = fake().failure;
    return nullptr;
  }
  ++fake().liveQueues;
  *status = CL_SUCCESS;
  return newObject<cl_command_queue>();
}

cl_command_queue CL_API_CALL createQueue(cl_context, cl_device_id, cl_command_queue_properties,
                                         cl_int* status) {
  const std::lock_guard lock(fake().mutex);
  // This entry has no property list, so an empty one is left instead of the list of an earlier
  // queue.
  fake().queueProperties.clear();
  return makeQueue(status);
}

cl_command_queue CL_API_CALL createQueueWithProperties(cl_context, cl_device_id,
                                                       const cl_queue_properties* properties,
                                                       cl_int* status) {
  const std::lock_guard lock(fake().mutex);
  fake().queueProperties.clear();
  // Zero-terminated like the context's list, and stored without the terminator.
  for (; properties && *properties; ++properties) fake().queueProperties.push_back(*properties);
  return makeQueue(status);
}

cl_int CL_API_CALL releaseQueue(cl_command_queue queue) {
  const std::lock_guard lock(fake().mutex);
  if (failsNow("clReleaseCommandQueue")) return fake().failure;
  --fake().liveQueues;
  deleteObject(queue);
  return CL_SUCCESS;
}

cl_int CL_API_CALL finish(cl_command_queue) {
  const std::lock_guard lock(fake().mutex);
  // A failing clFinish changes nothing but the counters, so the queue can still be used and
  // released.
  return failsNow("clFinish") ? fake().failure : CL_SUCCESS;
}

cl_int CL_API_CALL flush(cl_command_queue) {
  const std::lock_guard lock(fake().mutex);
  // Stores how many enqueues had been tried by now, failed ones included. Flushes after the fifth
  // and the tenth enqueue leave {5, 10}.
  fake().flushedAfter.push_back(fake().enqueueCalls);
  return CL_SUCCESS;
}

cl_int CL_API_CALL setPerfHint(cl_context, cl_uint hint) {
  const std::lock_guard lock(fake().mutex);
  // Hints are kept as text so that they can be compared in order with "clReleaseContext" in the
  // same list.
  fake().calls.push_back(hint == kPerfHintLowQcom                          ? "perf hint low"
                         : hint == static_cast<cl_uint>(kPerfHintHighQcom) ? "perf hint high"
                                                                           : "perf hint other");
  return CL_SUCCESS;
}

// Called with the lock held.
cl_mem newMem(size_t bytes, cl_int* status) {
  ++fake().liveMems;
  *status = CL_SUCCESS;
  const auto mem = newObject<cl_mem>();
  // New memory is filled with 0xA5 rather than zeros, so code that relies on cleared memory gets
  // visibly wrong values. The bytes are made whether or not maps is set.
  fake().bytes[mem].assign(bytes, 0xA5);
  return mem;
}

// Counts four channels per texel without looking at the channel order: 4 x 1 bytes, 4 x 2 bytes,
// and 4 x 4 bytes for any other data type.
size_t texelBytes(const cl_image_format& format) {
  return format.image_channel_data_type == CL_UNSIGNED_INT8 ? 4
         : format.image_channel_data_type == CL_HALF_FLOAT  ? 8
                                                            : 16;
}

// The one formula behind image allocation, the pitch query and the mapped pitch, so the three
// agree while imagePitchPad stays the same. Ten half-float texels with a pad of 16 give 10 * 8 +
// 16 = 96 bytes.
size_t imagePitch(size_t width, const cl_image_format& format) {
  return width * texelBytes(format) + fake().imagePitchPad;
}

cl_mem CL_API_CALL createBuffer(cl_context, cl_mem_flags flags, size_t size, void* host, cl_int* status) {
  const std::lock_guard lock(fake().mutex);
  fake().lastBufferFlags = flags;
  // Without this flag the host pointer is not looked at; with it, the pointer must lead to an
  // IonHostPtrQcom. The struct is copied, so the caller's may end after the call.
  if (flags & CL_MEM_EXT_HOST_PTR_QCOM) fake().lastIon = *static_cast<const IonHostPtrQcom*>(host);
  return newMem(size, status);
}

cl_mem CL_API_CALL createSubBuffer(cl_mem, cl_mem_flags flags, cl_buffer_create_type, const void* region,
                                   cl_int* status) {
  const std::lock_guard lock(fake().mutex);
  fake().lastSubBufferFlags = flags;
  // The region is recorded, but the new object gets bytes of its own: writes to it do not show in
  // the parent buffer.
  fake().lastRegion = *static_cast<const cl_buffer_region*>(region);
  return newMem(fake().lastRegion.size, status);
}

cl_mem CL_API_CALL createImage(cl_context, cl_mem_flags, const cl_image_format* format,
                               const cl_image_desc* desc, void*, cl_int* status) {
  const std::lock_guard lock(fake().mutex);
  // mapImage computes its pitches from these two fields, so they describe the image created last,
  // whichever image is being mapped.
  fake().lastFormat = *format;
  fake().lastImage = *desc;
  // Depth counts only for 3D images. A float image of width 4, height 5 and depth 3 without a pad
  // takes 64 * 15 = 960 bytes.
  const size_t rows =
      desc->image_height * (desc->image_type == CL_MEM_OBJECT_IMAGE3D ? desc->image_depth : 1);
  return newMem(imagePitch(desc->image_width, *format) * rows, status);
}

cl_int CL_API_CALL imageInfo(cl_device_id, size_t width, size_t height, const cl_image_format* format,
                             cl_uint what, size_t, void* value, size_t*) {
  const std::lock_guard lock(fake().mutex);
  ++fake().pitchQueries;
  // The query is counted first, then the planned failures are used up, and value is left unwritten
  // when one applies.
  if (fake().pitchFailures > 0) {
    --fake().pitchFailures;
    return CL_OUT_OF_RESOURCES;
  }
  // Queries other than the slice pitch get the row pitch. For four float texels, five rows and no
  // pad, that is 64 for a row and 320 for a slice.
  const size_t pitch = imagePitch(width, *format) * (what == CL_IMAGE_SLICE_PITCH ? height : 1);
  std::memcpy(value, &pitch, sizeof pitch);
  return CL_SUCCESS;
}

cl_mem CL_API_CALL bufferFromImage(cl_mem, cl_mem_flags, cl_int* status) {
  const std::lock_guard lock(fake().mutex);
  ++fake().bufferViews;
  // The view holds no bytes, so with maps on a read or write of at least one byte through it is
  // refused.
  return newMem(0, status);
}

// Writes land in the bytes of a memory object when maps are on, and are taken otherwise.
cl_int CL_API_CALL writeBuffer(cl_command_queue, cl_mem mem, cl_bool, size_t offset, size_t size,
                               const void* data, cl_uint, const cl_event*, cl_event*) {
  const std::lock_guard lock(fake().mutex);
  if (!fake().maps) return CL_SUCCESS;
  std::vector<unsigned char>& bytes = fake().bytes[mem];
  // A range may end exactly at the end of the object: 16 bytes take 8 at offset 8, but not 9.
  if (offset + size > bytes.size()) return CL_INVALID_VALUE;
  std::memcpy(bytes.data() + offset, data, size);
  return CL_SUCCESS;
}

// Reads copy out of a memory object's bytes when maps are on; without, they fail, as on a driver that
// runs nothing.
cl_int CL_API_CALL readBuffer(cl_command_queue, cl_mem mem, cl_bool, size_t offset, size_t size, void* data,
                              cl_uint, const cl_event*, cl_event*) {
  const std::lock_guard lock(fake().mutex);
  // With maps off the call is not counted in tries, because failsNow is not reached. A planned
  // failure here reports CL_OUT_OF_RESOURCES, not the state's failure code.
  if (!fake().maps || failsNow("clEnqueueReadBuffer")) return CL_OUT_OF_RESOURCES;
  const std::vector<unsigned char>& bytes = fake().bytes[mem];
  if (offset + size > bytes.size()) return CL_INVALID_VALUE;
  std::memcpy(data, bytes.data() + offset, size);
  return CL_SUCCESS;
}

cl_int CL_API_CALL fillBuffer(cl_command_queue, cl_mem mem, const void* pattern, size_t patternSize,
                              size_t offset, size_t size, cl_uint, const cl_event*, cl_event*) {
  const std::lock_guard lock(fake().mutex);
  if (!fake().maps) return CL_SUCCESS;
  std::vector<unsigned char>& bytes = fake().bytes[mem];
  // The zero test has to come first, as it keeps the remainder from dividing by zero. Requiring a
  // whole number of patterns makes the last copy end exactly at offset + size.
  if (patternSize == 0 || offset + size > bytes.size() || size % patternSize != 0) return CL_INVALID_VALUE;
  for (size_t at = offset; at < offset + size; at += patternSize)
    std::memcpy(bytes.data() + at, pattern, patternSize);
  return CL_SUCCESS;
}

void* CL_API_CALL mapBuffer(cl_command_queue, cl_mem mem, cl_bool, cl_map_flags, size_t offset, size_t,
                            cl_uint, const cl_event*, cl_event*, cl_int* status) {
  const std::lock_guard lock(fake().mutex);
  *status = fake().maps ? CL_SUCCESS : CL_MAP_FAILURE;
  // The pointer leads straight into the stored bytes, so writes through it are visible to
  // readBuffer at once. It stays valid until the object is released or the fake is reset, because
  // map nodes do not move and the vector is not resized in between.
  return fake().maps ? fake().bytes[mem].data() + offset : nullptr;
}

void* CL_API_CALL mapImage(cl_command_queue, cl_mem mem, cl_bool, cl_map_flags, const size_t*, const size_t*,
                           size_t* rowPitch, size_t* slicePitch, cl_uint, const cl_event*, cl_event*,
                           cl_int* status) {
  const std::lock_guard lock(fake().mutex);
  // Origin and region are ignored; the pointer handed out is the start of the image.
  const cl_image_desc& desc = fake().lastImage;
  *rowPitch = imagePitch(desc.image_width, fake().lastFormat);
  // Images that are not 3D report a slice pitch of zero. The pointer is optional here, while
  // rowPitch is written unconditionally.
  if (slicePitch) *slicePitch = desc.image_type == CL_MEM_OBJECT_IMAGE3D ? *rowPitch * desc.image_height : 0;
  *status = fake().maps ? CL_SUCCESS : CL_MAP_FAILURE;
  return fake().maps ? fake().bytes[mem].data() : nullptr;
}

// Mapped pointers are the storage itself, so there is nothing to copy back.
cl_int CL_API_CALL unmap(cl_command_queue, cl_mem, void*, cl_uint, const cl_event*, cl_event*) {
  return CL_SUCCESS;
}

cl_mem CL_API_CALL importMemory(cl_context, cl_mem_flags, const cl_import_properties_arm* properties,
                                void* memory, size_t bytes, cl_int* status) {
  const std::lock_guard lock(fake().mutex);
  // Memory is read as a pointer to an int descriptor, with -1 recorded for null. This comes before
  // the planned failure, so refused imports are listed too, while importProperties changes only on
  // success.
  fake().imports.emplace_back(memory ? *static_cast<const int*>(memory) : -1, bytes);
  if (failsNow("clImportMemoryARM")) {
    *status = fake().failure;
    return nullptr;
  }
  fake().importProperties.clear();
  for (; properties && *properties; ++properties) fake().importProperties.push_back(*properties);
  // No bytes are stored for an import. With maps on, a nonempty read or write finds an empty
  // vector and gets CL_INVALID_VALUE.
  ++fake().liveMems;
  *status = CL_SUCCESS;
  return newObject<cl_mem>();
}

cl_int CL_API_CALL releaseMem(cl_mem mem) {
  const std::lock_guard lock(fake().mutex);
  --fake().liveMems;
  // Freed addresses can be handed out again. Without this, a later import at the same address
  // would inherit the old bytes.
  fake().bytes.erase(mem);
  deleteObject(mem);
  return CL_SUCCESS;
}

// The source text is ignored, so programs of any text are created and differ only by handle.
cl_program CL_API_CALL createProgram(cl_context, cl_uint, const char**, const size_t*, cl_int* status) {
  const std::lock_guard lock(fake().mutex);
  ++fake().livePrograms;
  *status = CL_SUCCESS;
  return newObject<cl_program>();
}

cl_program CL_API_CALL createProgramWithBinary(cl_context, cl_uint, const cl_device_id*, const size_t* sizes,
                                               const unsigned char**, cl_int*, cl_int* status) {
  const std::lock_guard lock(fake().mutex);
  if (failsNow("clCreateProgramWithBinary")) {
    *status = fake().failure;
    return nullptr;
  }
  ++fake().livePrograms;
  // Only the size is kept and the binary itself is not read; a refused creation adds no entry.
  fake().binarySizes.push_back(sizes[0]);
  *status = CL_SUCCESS;
  return newObject<cl_program>();
}

cl_int CL_API_CALL buildProgram(cl_program, cl_uint, const cl_device_id*, const char* options,
                                void(CL_CALLBACK*)(cl_program, void*), void*) {
  const std::lock_guard lock(fake().mutex);
  // Recorded before the planned failure, so options of failed builds are listed as well. Null
  // options become an empty string.
  fake().buildOptions.emplace_back(options ? options : "");
  return failsNow("clBuildProgram") ? fake().failure : CL_SUCCESS;
}

cl_int CL_API_CALL releaseProgram(cl_program program) {
  const std::lock_guard lock(fake().mutex);
  // As with contexts, a refused release leaves the program alive and counted.
  if (failsNow("clReleaseProgram")) return fake().failure;
  --fake().livePrograms;
  deleteObject(program);
  return CL_SUCCESS;
}

cl_kernel CL_API_CALL createKernel(cl_program, const char* name, cl_int* status) {
  const std::lock_guard lock(fake().mutex);
  // The name is noted before the failure check, so refused creations appear in the list too.
  fake().kernelNames.emplace_back(name);
  if (fake().kernelCreateFailures > 0) {
    --fake().kernelCreateFailures;
    *status = CL_INVALID_KERNEL_NAME;
    return nullptr;
  }
  *status = CL_SUCCESS;
  const auto kernel = newObject<cl_kernel>();
  fake().kernelOf[kernel] = name;
  // Gives the kernel an empty argument set, so a handle address that is used again does not start
  // with old arguments.
  fake().argsOf[kernel].clear();
  return kernel;
}

cl_int CL_API_CALL releaseKernel(cl_kernel kernel) {
  const std::lock_guard lock(fake().mutex);
  // Counts attempts, not successes. A refused release keeps the kernel's name and arguments, so it
  // can still be launched or released again.
  ++fake().kernelReleases;
  if (fake().kernelReleaseFailures > 0) {
    --fake().kernelReleaseFailures;
    return CL_OUT_OF_RESOURCES;
  }
  fake().kernelOf.erase(kernel);
  fake().argsOf.erase(kernel);
  deleteObject(kernel);
  return CL_SUCCESS;
}

cl_int CL_API_CALL setKernelArg(cl_kernel kernel, cl_uint index, size_t size, const void* value) {
  const std::lock_guard lock(fake().mutex);
  ++fake().argCalls;
  // A failed setting leaves the argument's previous value in place.
  if (fake().argFailures > 0) {
    --fake().argFailures;
    return CL_OUT_OF_RESOURCES;
  }
  const auto* bytes = static_cast<const unsigned char*>(value);
  // Arguments are copied by value, as OpenCL lets the caller reuse its memory after the call. A
  // null value, the form for local memory, is kept as size zero bytes, so the requested size can
  // still be read from the vector.
  fake().argsOf[kernel][index] =
      bytes != nullptr ? std::vector<unsigned char>(bytes, bytes + size) : std::vector<unsigned char>(size);
  return CL_SUCCESS;
}

cl_int CL_API_CALL getKernelWorkGroupInfo(cl_kernel, cl_device_id, cl_kernel_work_group_info what,
                                          size_t size, void* value, size_t*) {
  const std::lock_guard lock(fake().mutex);
  // Unsupported or too small queries are refused before they are counted, whereas the device's
  // limit query counts first and checks the size later.
  if (what != CL_KERNEL_WORK_GROUP_SIZE || size < sizeof(size_t)) return CL_INVALID_VALUE;
  ++fake().groupQueries;
  if (fake().groupQueryFailures > 0) {
    --fake().groupQueryFailures;
    return CL_OUT_OF_RESOURCES;
  }
  std::memcpy(value, &fake().workGroupSize, sizeof(size_t));
  return CL_SUCCESS;
}

cl_int CL_API_CALL enqueueKernel(cl_command_queue, cl_kernel kernel, cl_uint dims, const size_t*,
                                 const size_t* global, const size_t* local, cl_uint, const cl_event*,
                                 cl_event* event) {
  const std::lock_guard lock(fake().mutex);
  // A failed enqueue is counted here but adds nothing to the launch lists, which keeps those lists
  // in step with one another.
  ++fake().enqueueCalls;
  if (fake().enqueueFailures > 0) {
    --fake().enqueueFailures;
    return CL_OUT_OF_RESOURCES;
  }
  // Dimensions that are not used stay zero. A global range of 8 by 4 is stored as {8, 4, 0}, and a
  // null local size as {0, 0, 0}.
  std::array<size_t, 3> size{}, range{};
  for (cl_uint d = 0; local != nullptr && d < dims && d < 3; ++d) size[d] = local[d];
  for (cl_uint d = 0; d < dims && d < 3; ++d) range[d] = global[d];
  fake().localSizes.push_back(size);
  fake().globalSizes.push_back(range);
  fake().launchedKernels.push_back(fake().kernelOf[kernel]);
  // Takes a copy of the arguments, so setting them anew for the next launch does not alter this
  // record.
  fake().launchArgs.push_back(fake().argsOf[kernel]);
  if (event != nullptr) {
    // The run time is looked up by local size, with unused dimensions as zeros: a local size of 4
    // matches the key {4, 0, 0}.
    const auto timed = fake().runNanos.find(size);
    fake().eventNanos.push_back(timed == fake().runNanos.end() ? fake().defaultNanos : timed->second);
    *event = reinterpret_cast<cl_event>(static_cast<uintptr_t>(fake().eventNanos.size()));  // 1-based
  }
  return CL_SUCCESS;
}

// Nothing runs in the background, so each event counts as complete as soon as it exists.
cl_int CL_API_CALL waitForEvents(cl_uint, const cl_event*) { return CL_SUCCESS; }
// Events are positions in eventNanos and not heap objects, so there is nothing to free.
cl_int CL_API_CALL releaseEvent(cl_event) { return CL_SUCCESS; }

cl_int CL_API_CALL eventProfilingInfo(cl_event event, cl_profiling_info what, size_t size, void* value,
                                      size_t*) {
  const std::lock_guard lock(fake().mutex);
  const auto index = reinterpret_cast<uintptr_t>(event);
  // The handle is a position counted from 1, so zero is the null event and a number past the list
  // was never handed out.
  if (index == 0 || index > fake().eventNanos.size() || size < sizeof(cl_ulong)) return CL_INVALID_VALUE;
  // Times other than the end are zero, so end minus start is the planned run time: 5000 - 0 with
  // the default.
  const cl_ulong at = what == CL_PROFILING_COMMAND_END ? fake().eventNanos[index - 1] : 0;
  std::memcpy(value, &at, sizeof at);
  return CL_SUCCESS;
}

// A fake function takes effect only once it is bound here; an entry left out keeps the value
// EntryTable gives it.
EntryTable makeEntries() {
  EntryTable table;
  table.clGetPlatformIDs = getPlatformIds;
  table.clGetDeviceIDs = getDeviceIds;
  table.clGetDeviceInfo = getDeviceInfo;
  table.clCreateContext = createContext;
  table.clReleaseContext = releaseContext;
  table.clCreateCommandQueue = createQueue;
  table.clCreateCommandQueueWithProperties = createQueueWithProperties;
  table.clReleaseCommandQueue = releaseQueue;
  table.clFinish = finish;
  table.clFlush = flush;
  table.clSetPerfHintQCOM = setPerfHint;
  table.clCreateBuffer = createBuffer;
  table.clCreateImage = createImage;
  table.clCreateSubBuffer = createSubBuffer;
  table.clGetDeviceImageInfoQCOM = imageInfo;
  table.clCreateBufferFromImageQCOM = bufferFromImage;
  table.clEnqueueMapBuffer = mapBuffer;
  table.clEnqueueWriteBuffer = writeBuffer;
  table.clEnqueueReadBuffer = readBuffer;
  table.clEnqueueFillBuffer = fillBuffer;
  table.clEnqueueMapImage = mapImage;
  table.clEnqueueUnmapMemObject = unmap;
  table.clImportMemoryARM = importMemory;
  table.clReleaseMemObject = releaseMem;
  table.clCreateProgramWithSource = createProgram;
  table.clCreateProgramWithBinary = createProgramWithBinary;
  table.clBuildProgram = buildProgram;
  table.clReleaseProgram = releaseProgram;
  table.clCreateKernel = createKernel;
  table.clReleaseKernel = releaseKernel;
  table.clSetKernelArg = setKernelArg;
  table.clGetKernelWorkGroupInfo = getKernelWorkGroupInfo;
  table.clEnqueueNDRangeKernel = enqueueKernel;
  table.clWaitForEvents = waitForEvents;
  table.clReleaseEvent = releaseEvent;
  table.clGetEventProfilingInfo = eventProfilingInfo;
  return table;
}

}  // namespace

// The state is built on first use and shared by the whole process. The reference comes without the
// lock, so hold the mutex when other threads may be calling entries.
FakeState& fake() {
  static FakeState state;
  return state;
}

// Fields are reset one by one because the mutex makes the state impossible to assign. A field not
// named here keeps its value from one test to the next, so a new field needs its own line.
void resetFake(const FakeDevice& device) {
  // A device left open by an earlier case belongs to the fake that is being reset.
  if (activeEntries() == &fakeEntries()) releaseIdleDevice();
  FakeState& state = fake();
  // Taken only after the idle device is released above, since the fake's release entries lock this
  // same mutex. The counts are cleared after that release as well, so it does not disturb them.
  const std::lock_guard lock(state.mutex);
  state.device = device;
  state.failAt = StartStep::kNone;
  state.failure = CL_OUT_OF_HOST_MEMORY;
  // Objects still held across a reset would take these counts below zero when released, so a test
  // should drop its handles first.
  state.liveContexts = state.liveQueues = state.liveMems = state.contextsMade = 0;
  state.calls.clear();
  state.failNext.clear();
  state.binarySizes.clear();
  state.tries.clear();
  state.contextProperties.clear();
  state.argFailures = state.enqueueFailures = state.argCalls = state.enqueueCalls = 0;
  state.workGroupSize = 256;
  state.deviceWorkGroupSize = 1024;
  state.groupQueryFailures = state.groupQueries = 0;
  state.kernelReleaseFailures = state.kernelReleases = 0;
  state.localSizes.clear();
  state.globalSizes.clear();
  state.launchedKernels.clear();
  state.launchArgs.clear();  // live kernels keep their names and arguments
  state.flushedAfter.clear();
  state.queueProperties.clear();
  state.importProperties.clear();
  state.imports.clear();
  state.buildOptions.clear();
  state.livePrograms = 0;
  state.lastBufferFlags = 0;
  state.lastIon = {};
  state.lastImage = {};
  state.lastFormat = {};
  state.maps = false;
  // Ends the pointers that earlier maps handed out.
  state.bytes.clear();
  state.imagePitchPad = 0;
  state.pitchFailures = state.pitchQueries = state.bufferViews = 0;
  state.lastSubBufferFlags = 0;
  state.lastRegion = {};
}

// The table is built once and keeps its address, which resetFake relies on when it compares
// activeEntries() with it.
const EntryTable& fakeEntries() {
  static const EntryTable table = makeEntries();
  return table;
}

}  // namespace vorta::cl::testing
