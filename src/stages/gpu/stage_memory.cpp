/*
 * Gives a GPU stage its device buffers, either by importing the caller's shared memory or by
 * making plain buffers and copying. The first buffer decides the path for the whole set, and
 * imported_ remembers it for later. On the copying path inputs are uploaded during create, and
 * outputs return when copyBack is called, which must be after the kernels are done and before
 * release. The table uploads at the end use the same mapped copy but stand apart from any stage's
 * set.
 */
#include "stages/gpu/stage_memory.h"

#include <cstring>

#include "runtime/opencl/users.h"

namespace vorta::gpu {
namespace {

constexpr const char* kCreateFailed = "Process Error: OclCreateMemPPG\n";
constexpr const char* kMapFailed = "Process Error: OclCreateMapPPG\n";
constexpr const char* kUnmapFailed = "Process Error: OclCreateUnMapPPG\n";

bool isInput(Flow flow) { return flow == Flow::kIn || flow == Flow::kInOut; }
bool isOutput(Flow flow) { return flow == Flow::kOut || flow == Flow::kInOut; }

// Copies between the caller and the device through a mapping of the whole object.
Status transfer(const cl::Runtime& runtime, cl::DeviceMem* mem, void* host, bool toDevice) {
  // The host side must hold mem->bytes() bytes, the size of the device object, since no length is
  // passed to compare with.
  cl::Mapping mapping;
  Status status = OclCreateMap(runtime, mem, &mapping);
  if (status != kOk) {
    cl::logLine(cl::kHdrUser, "%s", kMapFailed);
    return status;
  }
  if (toDevice) {
    std::memcpy(mapping.data(), host, mem->bytes());
  } else {
    std::memcpy(host, mapping.data(), mem->bytes());
  }
  // Writes through a mapping are sure to reach the device once it is unmapped, so a failed unmap
  // is a failed transfer even though the copy itself ran.
  status = OclCreateUnMap(&mapping);
  if (status != kOk) cl::logLine(cl::kHdrUser, "%s", kUnmapFailed);
  return status;
}

}  // namespace

// Fills a local object and moves it to out at the very end, so a failure part of the way leaves
// out as it was.
Status StageMemory::create(const cl::Runtime& runtime, std::span<const StageBuffer> buffers, StageMemory* out,
                           bool hostConsistent) {
  StageMemory memory;
  memory.buffers_.assign(buffers.begin(), buffers.end());
  // An empty set counts as not imported and succeeds without doing anything.
  memory.imported_ = !buffers.empty() && buffers[0].host != nullptr && buffers[0].fd >= 1;
  memory.mems_.resize(buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    const StageBuffer& b = buffers[i];
    cl::MemRequest request{
        .height = b.rows, .width = b.elements, .code = b.code, .kind = cl::MemKind::kBuffer};
    if (memory.imported_) {
      // Import is all or nothing: once the first buffer is imported, a later one without memory or
      // descriptor fails the set, scratch buffers included.
      if (b.host == nullptr || b.fd < 1) {
        cl::logLine(cl::kHdrUser, "Imported buffer %zu has no descriptor.\n", i);
        cl::logLine(cl::kHdrUser, "%s", kCreateFailed);
        return CL_INVALID_VALUE;
      }
      request.kind = cl::MemKind::kIonBuffer;
      request.host = b.host;
      request.fd = b.fd;
      request.hostConsistent = hostConsistent;
    } else if (b.host == nullptr && b.flow != Flow::kScratch) {
      cl::logLine(cl::kHdrUser, "Buffer %zu has no memory.\n", i);
      cl::logLine(cl::kHdrUser, "%s", kCreateFailed);
      return CL_INVALID_VALUE;
    }
    const Status status = OclCreateMem(runtime, request, &memory.mems_[i]);
    if (status != kOk) {
      cl::logLine(cl::kHdrUser, "%s", kCreateFailed);
      return status;
    }
  }
  // Uploads start after the last buffer exists, so no bytes are copied for a set that cannot be
  // made.
  if (!memory.imported_) {
    for (size_t i = 0; i < buffers.size(); ++i) {
      if (isInput(buffers[i].flow))
        RETURN_IF_ERROR(transfer(runtime, &memory.mems_[i], buffers[i].host, true));
    }
  }
  *out = std::move(memory);
  return kOk;
}

Status StageMemory::copyBack(const cl::Runtime& runtime) {
  // Imported buffers are the caller's own memory, so there is nothing to copy.
  if (imported_) return kOk;
  for (size_t i = 0; i < buffers_.size(); ++i) {
    // Stops at the first failure, which can leave earlier outputs updated and later ones old.
    if (isOutput(buffers_[i].flow)) RETURN_IF_ERROR(transfer(runtime, &mems_[i], buffers_[i].host, false));
  }
  return kOk;
}

Status StageMemory::release() {
  Status status = kOk;
  // Goes on after a failure so that the remaining buffers are still released. The joined value
  // says that something failed, not what: -5 and -4 give -1.
  for (cl::DeviceMem& mem : mems_) status |= OclReleaseMem(&mem);
  if (status != kOk) cl::logLine(cl::kHdrUser, "Process Error: OclReleaseMemPPG\n");
  return status;
}

Status uploadModuleTable(const cl::Runtime& runtime, cl::DeviceMem* out) {
  constexpr uint32_t kSide = 512;
  // The table's bytes: a fixed ramp over both axes, made once per process.
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> t(size_t{kSide} * kSide);
    for (uint32_t y = 0; y < kSide; ++y) {
      // The largest sum is 511 + 511 = 1022, which shifts to 255, so the ramp fits a byte without
      // wrapping.
      for (uint32_t x = 0; x < kSide; ++x) t[size_t{y} * kSide + x] = static_cast<uint8_t>((x + y) >> 2);
    }
    return t;
  }();
  const cl::MemRequest request{
      .height = kSide, .width = kSide, .code = cl::ElementCode::kChar8, .kind = cl::MemKind::kBuffer};
  const Status status = OclCreateMem(runtime, request, out);
  if (status != kOk) {
    cl::logLine(cl::kHdrUser, "%s", kCreateFailed);
    return status;
  }
  return transfer(runtime, out, const_cast<uint8_t*>(bytes.data()), true);
}

// Makes a one-row buffer and fills it from host, which must hold the full number of elements. On
// success the caller owns out and has to keep it until the kernel using it is done.
Status uploadTable(const cl::Runtime& runtime, const void* host, uint32_t elements, cl::ElementCode code,
                   cl::DeviceMem* out) {
  const cl::MemRequest request{.height = 1, .width = elements, .code = code, .kind = cl::MemKind::kBuffer};
  Status status = OclCreateMem(runtime, request, out);
  if (status != kOk) {
    cl::logLine(cl::kHdrUser, "%s", kCreateFailed);
    return status;
  }
  // The cast is harmless to host: in this direction transfer reads from it and does not write.
  return transfer(runtime, out, const_cast<void*>(host), true);
}

}  // namespace vorta::gpu
