// Users on several threads start their runtimes on the machine's driver at once, fetch the same
// program from the process's cache and run it on their own queues.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "runtime/opencl/device_memory.h"
#include "runtime/opencl/kernel.h"
#include "runtime/opencl/runtime.h"
#include "runtime/opencl/users.h"

namespace vorta::cl {
namespace {

// Each element holds the base plus its own index, so a value tells who wrote it and where: thread
// 2 at index 5 gives 2005.
constexpr ProgramSource kProgram{
    .name = "concurrent_users",
    .text = R"(
__kernel void fill(__global int* data, int base) { data[get_global_id(0)] = base + (int)get_global_id(0); }
)",
    .options = "",
};

TEST(ConcurrentUsers, ShareOneProgramAndRunOnTheirOwnQueues) {
  // Set before any thread exists, because setenv can race with getenv on another thread.
  setenv("VORTA_OPENCL", "any", 1);
  // Held across the threads, so that the context and its cache stay open.
  std::unique_ptr<Runtime> holder;
  ASSERT_EQ(Runtime::start(kHdrUser, &holder), kOk);
  const ClUser* users[] = {&kHdrUser, &kPlevUser, &kDravikUser, &kOvraUser};
  constexpr int kElements = 64;
  // Both vectors get their full size before the threads start, and each thread writes only its own
  // slot, so they need no lock.
  std::vector<cl_program> programs(std::size(users), nullptr);
  std::vector<std::vector<int32_t>> results(std::size(users));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::size(users); ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<Runtime> runtime;
      DeviceMem mem;
      Kernel kernel;
      // The chain stops at the first step that fails, and the thread counts as one failure. The
      // runtime is declared before the memory and the kernel, so it is destroyed after them.
      if (Runtime::start(*users[t], &runtime) != kOk || runtime->program(kProgram, &programs[t]) != kOk ||
          DeviceMem::create(
              *runtime,
              {.height = 1, .width = kElements, .code = ElementCode::kInt32, .kind = MemKind::kBuffer},
              &mem) != kOk ||
          Kernel::create(*runtime, kProgram, "fill", &kernel) != kOk ||
          kernel.run(*runtime, NdRange::of(kElements), nullptr, mem.buffer(),
                     static_cast<int32_t>(1000 * t)) != kOk) {
        ++failures;
        return;
      }
      Mapping mapping;
      if (Mapping::map(*runtime, &mem, &mapping) != kOk) {
        ++failures;
        return;
      }
      // The values are copied out while the mapping is still open; it closes when the lambda
      // returns.
      results[t].assign(mapping.as<int32_t>(), mapping.as<int32_t>() + kElements);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // A failed thread leaves its result vector empty, so the test must stop here before the loop
  // below indexes it.
  ASSERT_EQ(failures, 0);
  // The threads' runtimes ended with their lambdas, which leaves only the holder.
  EXPECT_EQ(liveRuntimes(), 1);
  for (size_t t = 0; t < std::size(users); ++t) {
    // Equal handles show that all users got one program from the cache, not a build each.
    EXPECT_EQ(programs[t], programs[0]);
    for (int i = 0; i < kElements; ++i) EXPECT_EQ(results[t][i], static_cast<int32_t>(1000 * t) + i);
  }
}

}  // namespace
}  // namespace vorta::cl
