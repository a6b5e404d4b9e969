#pragma once

// One handle over a simulated burst, driven through the exported calls as a camera HAL drives it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "api/handle.h"
#include "simulator/burst.h"

namespace vorta::api {

struct Picture {
  std::vector<uint16_t> y, uv;
  __tag_rect rect{};
  int64_t status = -1;
};

/// One handle over a simulated burst; each shot adds copies of the frames, as their planes are
/// scratch.
class Camera {
 public:
  explicit Camera(const sim::Burst& burst, bool hardCopy = false, int32_t logLevel = 0, bool mayFail = false)
      : burst_(burst) {
    if (hardCopy) setenv("VENDOR_MORVANE_VORTAHDR_ISHARDCOPY", "1", 1);
    open_ = ZEL_Vorta_HDR_Init(&handle_, burst.camera_mode, burst.width(), burst.height(), nullptr, logLevel);
    unsetenv("VENDOR_MORVANE_VORTAHDR_ISHARDCOPY");
    if (open_ == 0) open_ = ZEL_Vorta_HDR_PreProcess(handle_);
    if (!mayFail) {
      EXPECT_EQ(open_, 0);
    }
  }
  ~Camera() {
    ZEL_Vorta_HDR_PostProcess(handle_);
    ZEL_Vorta_HDR_Uninit(&handle_);
  }

  VortaHdrHandle& handle() { return *static_cast<VortaHdrHandle*>(handle_); }

  void addFrames() {
    planes_.clear();
    for (int i = 0; i < burst_.frameCount(); ++i) {
      const uint16_t* p = burst_.plane(i);
      planes_.emplace_back(p, p + static_cast<size_t>(burst_.width()) * burst_.height());
    }
    for (int i = 0; i < burst_.frameCount(); ++i) addFrame(i);
  }

  /// Adds frames again from fresh copies of the simulator's planes; the others keep theirs.
  void addFrames(const std::vector<int>& frames) {
    for (const int i : frames) {
      const uint16_t* p = burst_.plane(i);
      planes_[static_cast<size_t>(i)].assign(p, p + static_cast<size_t>(burst_.width()) * burst_.height());
      addFrame(i);
    }
  }

  Picture process(const VortaHdrCameraInfo& camera, VortaHdrUserData* user = nullptr, int32_t evOffset = 0,
                  BRHDR_ProgressCallback progress = nullptr) {
    Picture out;
    const int w = burst_.width(), h = burst_.height();
    out.y.assign(static_cast<size_t>(w) * h, 0);
    out.uv.assign(static_cast<size_t>(w) * (h / 2), 0);
    ZEL_HDR_INPUTINFO result{};
    result.i32ImgNum = 1;
    result.InputImages[0] = {
        KOVI_PAF_P010,
        w,
        h,
        {reinterpret_cast<uint8_t*>(out.y.data()), reinterpret_cast<uint8_t*>(out.uv.data())},
        {2 * w, 2 * w}};
    out.status =
        ZEL_Vorta_HDR_Process(handle_, &burst_.faces, &camera, &result, nullptr, 0, 3, burst_.input_mode, 0,
                              &out.rect, progress, user, nullptr, nullptr, evOffset, 0, -1, 0.0f, 0.0f);
    return out;
  }

  const std::vector<std::vector<uint16_t>>& planes() const { return planes_; }
  /// What Init and then PreProcess answered: the first status that is not 0.
  int64_t openStatus() const { return open_; }

 private:
  void addFrame(int i) {
    ZEL_HDR_INPUTINFO frame = burst_.frameInput(i);
    frame.InputImages[0].ppu8Plane[0] = reinterpret_cast<uint8_t*>(planes_[static_cast<size_t>(i)].data());
    ASSERT_EQ(ZEL_Vorta_HDR_AddOneInputInfo(handle_, &burst_.raw_info[i], &frame), 0);
  }

  const sim::Burst& burst_;
  void* handle_ = nullptr;
  int64_t open_ = -1;
  std::vector<std::vector<uint16_t>> planes_;
};

}  // namespace vorta::api
