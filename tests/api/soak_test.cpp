// Many shots and handles in a row, and the library loaded, used and unloaded: nothing may pile up.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "loaded_library.h"
#include "stress.h"

namespace vorta::api {
namespace {

TEST(Soak, ThreadsDescriptorsAndMemoryStayFlatOverShotsAndHandles) {
  setenv("VORTA_OPENCL", "off", 1);
  const sim::Burst burst = sim::simulateBurst();
  // The Camera lives inside the lambda, so each call opens one handle and releases it before
  // returning, and the figures below are taken with none open. A failed ASSERT leaves only this
  // lambda, not the test.
  const auto cycle = [&](int shots) {
    Camera camera(burst);
    for (int i = 0; i < shots; ++i) ASSERT_EQ(shoot(camera, burst).status, 0);
  };
  // Pools, tables and programs live for the process.
  for (int handle = 0; handle < 3; ++handle) cycle(5);
  const int threads = threadCount(), descriptors = descriptorCount();
  const long heap = heapInUseKiB();
  // Twenty handles of five shots make 100 shots, so the 4096 KiB allowed below come to under 41
  // KiB a shot.
  for (int handle = 0; handle < 20; ++handle) cycle(5);
  EXPECT_LE(settledThreadCount(threads), threads);
  EXPECT_EQ(descriptorCount(), descriptors);
  // A leak of one frame's copy per shot would be 100 x 0.8 MiB.
  EXPECT_LT(heapInUseKiB() - heap, 4 * 1024) << "KiB in use before: " << heap;
}

// Runs one shot through the loaded entry points. The first non-zero status skips the remaining
// steps and is what the caller gets, while the clean-up still runs.
int64_t shootThrough(const LoadedLibrary& lib, const sim::Burst& burst, std::vector<uint16_t>& y) {
  void* handle = nullptr;
  int64_t status = lib.init(&handle, burst.camera_mode, burst.width(), burst.height(), nullptr, 0);
  if (status == 0) status = lib.preProcess(handle);
  // The library is given pointers into these copies, so they have to outlive process. When the
  // outer vector grows it moves the inner ones, which keep their buffers, and earlier pointers
  // stay valid.
  std::vector<std::vector<uint16_t>> planes;
  for (int i = 0; i < burst.frameCount() && status == 0; ++i) {
    const uint16_t* p = burst.plane(i);
    planes.emplace_back(p, p + static_cast<size_t>(burst.pitch() / 2) * burst.height());
    ZEL_HDR_INPUTINFO frame = burst.frameInput(i);
    frame.InputImages[0].ppu8Plane[0] = reinterpret_cast<uint8_t*>(planes.back().data());
    status = lib.addOneInputInfo(handle, &burst.raw_info[i], &frame);
  }
  const int w = burst.width(), h = burst.height();
  y.assign(static_cast<size_t>(w) * h, 0);
  std::vector<uint16_t> uv(static_cast<size_t>(w) * (h / 2), 0);
  ZEL_HDR_INPUTINFO result{};
  result.i32ImgNum = 1;
  result.InputImages[0] = {KOVI_PAF_P010,
                           w,
                           h,
                           {reinterpret_cast<uint8_t*>(y.data()), reinterpret_cast<uint8_t*>(uv.data())},
                           {2 * w, 2 * w}};
  __tag_rect rect{};
  if (status == 0)
    status = lib.process(handle, &burst.faces, &burst.camera, &result, nullptr, 0, 3, burst.input_mode, 0,
                         &rect, nullptr, nullptr, nullptr, nullptr, 0, 0, -1, 0.0f, 0.0f);
  // Tests the handle and not the status, because Init can report an error and still return a
  // handle that needs releasing.
  if (handle != nullptr) {
    lib.postProcess(handle);
    lib.uninit(&handle);
  }
  return status;
}

TEST(Soak, TheLibrarySurvivesLoadingAShotAndUnloading) {
  setenv("VORTA_OPENCL", "off", 1);
  const sim::Burst burst = sim::simulateBurst();
  std::vector<uint16_t> first, again;
  for (std::vector<uint16_t>* picture : {&first, &again}) {
    LoadedLibrary lib;
    ASSERT_TRUE(lib.open()) << dlerror();
    EXPECT_EQ(shootThrough(lib, burst, *picture), 0);
    // The handle is already released here: a library thread still running once its code is
    // unmapped would crash the process.
    EXPECT_EQ(dlclose(lib.library), 0);
  }
  EXPECT_EQ(first, again) << "a reloaded library shoots as the first did";
}

}  // namespace
}  // namespace vorta::api
