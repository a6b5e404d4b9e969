#include "modules/plev/ocl_mf.h"

#include <sys/time.h>

#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "runtime/opencl/device_memory.h"
#include "runtime/opencl/runtime.h"
#include "runtime/opencl/users.h"

namespace vorta::plev {

struct OclMfContext {
  std::unique_ptr<cl::Runtime> runtime;  // null without OpenCL
  std::vector<cl::DeviceMem> memory;
};

namespace {

constexpr uint32_t kMergeBlock = 544;
constexpr uint32_t kParameterWords = 16;
// The merge's working image is W x 3W, W 800 below blocks of 600 and 1600 from there.
constexpr uint32_t kSmallWorkBlock = 600;
constexpr uint32_t kSmallWork = 800, kLargeWork = 1600;

std::mutex gContextLock;
OclMfContext* gContext = nullptr;  // the last one made; guarded by gContextLock

}  // namespace

OclMfContext* OclMfInit() {
  auto* context = new (std::nothrow) OclMfContext;
  if (context == nullptr) return nullptr;
  if (cl::Runtime::start(cl::kPlevUser, &context->runtime) != kOk) context->runtime.reset();
  const std::lock_guard<std::mutex> lock(gContextLock);
  gContext = context;
  return context;
}

int64_t OclMfUnInit(OclMfContext* context) {
  {
    const std::lock_guard<std::mutex> lock(gContextLock);
    if (gContext == context) gContext = nullptr;
  }
  delete context;
  return 0;
}

int32_t OclMfCreateMem(OclMfContext* context, int32_t count, int32_t height, int32_t width) {
  if (context == nullptr || !context->runtime || count < 1 || height < 2 || width < 2) return 0;
  using cl::ElementCode;
  using cl::MemKind;
  const auto n = static_cast<uint32_t>(count), h = static_cast<uint32_t>(height) / 2,
             w = static_cast<uint32_t>(width) / 2;
  constexpr uint32_t b = kMergeBlock, half = kMergeBlock / 2;
  constexpr uint32_t work = kMergeBlock < kSmallWorkBlock ? kSmallWork : kLargeWork;
  const cl::MemRequest requests[] = {
      {1, kParameterWords, 1, ElementCode::kFloat, MemKind::kBuffer},
      {1, kParameterWords, 1, ElementCode::kFloat, MemKind::kBuffer},
      {work, 3 * work, 1, ElementCode::kInt16, MemKind::kInnerRpc},
      {b, 3 * b, n, ElementCode::kInt16, MemKind::kInnerRpc},
      {half, half, n, ElementCode::kInt16, MemKind::kInnerRpc},
      {half, half, n, ElementCode::kInt16, MemKind::kInnerRpc},
      {half, half, 1, ElementCode::kInt16, MemKind::kInnerRpc},
      {half, half, n, ElementCode::kInt32, MemKind::kInnerRpc},
      {h, w, 1, ElementCode::kUint8, MemKind::kInnerRpc},
      {h, w, 1, ElementCode::kUint8, MemKind::kInnerRpc},
      {h, 2 * w, 1, ElementCode::kInt32, MemKind::kInnerRpc},
  };
  for (const cl::MemRequest& request : requests) {
    cl::DeviceMem mem;
    if (cl::DeviceMem::create(*context->runtime, request, &mem) == kOk)
      context->memory.push_back(std::move(mem));
  }
  return 0;
}

int32_t OclMfReleaseMem(OclMfContext* context) {
  if (context != nullptr) context->memory.clear();
  return 0;
}

int32_t OclMfMemCount(const OclMfContext* context) {
  return context == nullptr ? 0 : static_cast<int32_t>(context->memory.size());
}

int64_t Ocl_getTimeUs() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return int64_t{now.tv_sec} * 1000000 + now.tv_usec;
}

}  // namespace vorta::plev
