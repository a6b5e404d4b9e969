// The library's threads as a HAL process sees them: loading it starts none, and once the last handle is
// released every thread that the library started has been joined. The test links no part of the
// library: it loads it, as a HAL does.

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "loaded_library.h"
#include "simulator/burst.h"

namespace vorta::api {
namespace {

int threadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

/// One handle that has gone through Init and PreProcess.
struct OpenHandle {
  const LoadedLibrary& lib;
  void* handle = nullptr;
  OpenHandle(const LoadedLibrary& l, const sim::Burst& burst) : lib(l) {
    EXPECT_EQ(lib.init(&handle, burst.camera_mode, burst.width(), burst.height(), nullptr, 0), 0);
    EXPECT_EQ(lib.preProcess(handle), 0);
  }
  int64_t shoot(const sim::Burst& burst) {
    std::vector<std::vector<uint16_t>> planes;
    for (int i = 0; i < burst.frameCount(); ++i) {
      const uint16_t* p = burst.plane(i);
      planes.emplace_back(p, p + static_cast<size_t>(burst.pitch() / 2) * burst.height());
      ZEL_HDR_INPUTINFO frame = burst.frameInput(i);
      frame.InputImages[0].ppu8Plane[0] = reinterpret_cast<uint8_t*>(planes.back().data());
      if (const int64_t status = lib.addOneInputInfo(handle, &burst.raw_info[i], &frame)) return status;
    }
    const int w = burst.width(), h = burst.height();
    std::vector<uint16_t> y(static_cast<size_t>(w) * h), uv(static_cast<size_t>(w) * (h / 2));
    ZEL_HDR_INPUTINFO result{};
    result.i32ImgNum = 1;
    result.InputImages[0] = {KOVI_PAF_P010,
                             w,
                             h,
                             {reinterpret_cast<uint8_t*>(y.data()), reinterpret_cast<uint8_t*>(uv.data())},
                             {2 * w, 2 * w}};
    __tag_rect rect{};
    return lib.process(handle, &burst.faces, &burst.camera, &result, nullptr, 0, 3, burst.input_mode, 0,
                       &rect, nullptr, nullptr, nullptr, nullptr, 0, 0, -1, 0.0f, 0.0f);
  }
  void close() {
    EXPECT_EQ(lib.postProcess(handle), 0);
    EXPECT_EQ(lib.uninit(&handle), 0);
  }
};

TEST(LibraryThreads, NoneAtLoadAndNoneLeftAfterTheLastUninit) {
  setenv("VORTA_OPENCL", "off", 1);
  const sim::Burst burst = sim::simulateBurst();
  const int before = threadCount();
  LoadedLibrary lib;
  ASSERT_TRUE(lib.open()) << dlerror();
  EXPECT_EQ(threadCount(), before) << "loading the library started threads";

  for (int round = 0; round < 2; ++round) {  // the pools start again after they were joined
    OpenHandle first(lib, burst);
    OpenHandle second(lib, burst);
    EXPECT_EQ(first.shoot(burst), 0) << "round " << round;
    const int shooting = threadCount();
    first.close();
    // A handle is still open: its pools may stay, but no more than after the shot.
    EXPECT_LE(threadCount(), shooting) << "round " << round;
    EXPECT_EQ(second.shoot(burst), 0) << "round " << round;
    second.close();
    EXPECT_EQ(threadCount(), before) << "threads left after the last Uninit, round " << round;
  }
  // The library stays loaded: unloading is the soak test's, and sanitizers do not follow a closed library.
}

}  // namespace
}  // namespace vorta::api
