// Programs of exported calls, in any order, over host records damaged a word at a time: every call
// answers a status, and nothing the host may pass makes the library crash, leak or read astray. The
// input is a list of steps of four bytes: the call, then three bytes of arguments.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <vorta/hdr.h>

#include "simulator/burst.h"

namespace vorta::api::fuzz {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 256;
constexpr size_t kMaxSteps = 24;

// Words that break records: zero, signs, limits, odd sizes, NaN and the infinities.
constexpr uint32_t kWords[] = {0u,          1u,          2u,          3u,          0xFFFFFFFFu, 0x7FFFFFFFu,
                               0x80000000u, 0x7FC00000u, 0x7F800000u, 0xFF800000u, 0x3F800000u, 0xBF800000u,
                               255u,        4096u,       kWidth + 1u, kHeight * 2u};

const sim::Burst& burst() {
  static const sim::Burst b = [] {
    // The plain multi-frame step takes frames this small (the default one needs 544 rows), on the
    // CPU: the host's records are under test, not the device. Settings already made stay.
    setenv("VENDOR_MORVANE_VORTA_HDR_FORCEMODE", "2", 0);
    setenv("VORTA_OPENCL", "off", 0);
    sim::BurstConfig config;
    config.width = kWidth;
    config.height = kHeight;
    return sim::simulateBurst(config);
  }();
  return b;
}

// Writes one of the breaking words at a word of the record (offsets wrap).
template <typename Record>
void damage(Record& record, uint8_t at, uint8_t word) {
  constexpr size_t kRecordWords = sizeof(Record) / 4;
  const size_t offset = (at % kRecordWords) * 4;
  std::memcpy(reinterpret_cast<uint8_t*>(&record) + offset, &kWords[word % std::size(kWords)], 4);
}

// The words of a frame record that are not pointers: state, index, count, then the first image's
// format, width and height and its first pitch, and the first EV.
void damageFrame(ZEL_HDR_INPUTINFO& frame, uint8_t at, uint8_t word) {
  const uint32_t v = kWords[word % std::size(kWords)];
  switch (at % 8) {
    case 0: std::memcpy(&frame.i32CameraState, &v, 4); break;
    case 1: std::memcpy(&frame.nCurIndex, &v, 4); break;
    case 2: std::memcpy(&frame.i32ImgNum, &v, 4); break;
    case 3: std::memcpy(&frame.InputImages[0].u32PixelArrayFormat, &v, 4); break;
    case 4: std::memcpy(&frame.InputImages[0].i32Width, &v, 4); break;
    case 5: std::memcpy(&frame.InputImages[0].i32Height, &v, 4); break;
    case 6: std::memcpy(&frame.InputImages[0].pi32Pitch[0], &v, 4); break;
    default: std::memcpy(&frame.InputImagesEV[0], &v, 4); break;
  }
}

class Host {
 public:
  Host() : planes_(burst().frameCount(), std::vector<uint16_t>(size_t{kWidth} * kHeight)) {
    y_.assign(size_t{kWidth} * kHeight, 0);
    uv_.assign(size_t{kWidth} * kHeight / 2, 0);
  }
  ~Host() {
    ZEL_Vorta_HDR_PostProcess(handle_);
    ZEL_Vorta_HDR_Uninit(&handle_);
  }

  void step(uint8_t call, uint8_t a, uint8_t b, uint8_t c) {
    const sim::Burst& s = burst();
    switch (call % 9) {
      case 0:
        if (handle_ == nullptr)
          ZEL_Vorta_HDR_Init(&handle_, a & 1 ? s.camera_mode : static_cast<int32_t>(kWords[b % 16]),
                             c & 1 ? kWidth : static_cast<int32_t>(kWords[c % 16]), kHeight, nullptr, 0);
        break;
      case 1: ZEL_Vorta_HDR_PreProcess(handle_); break;
      case 2: {
        const int i = a % s.frameCount();
        std::memcpy(planes_[i].data(), s.plane(i), planes_[i].size() * sizeof(uint16_t));
        ZEL_HDR_RAWINFO raw = s.raw_info[i];
        ZEL_HDR_INPUTINFO frame = s.frameInput(i);
        frame.InputImages[0].ppu8Plane[0] = reinterpret_cast<uint8_t*>(planes_[i].data());
        if (c & 0x80) damage(raw, b, c);
        if (c & 0x40) damageFrame(frame, b, c >> 2);
        ZEL_Vorta_HDR_AddOneInputInfo(handle_, &raw, &frame);
        break;
      }
      case 3: {
        ZEL_HDR_INPUTINFO result{};
        result.i32ImgNum = 1;
        result.InputImages[0] = {
            KOVI_PAF_P010,
            kWidth,
            kHeight,
            {reinterpret_cast<uint8_t*>(y_.data()), reinterpret_cast<uint8_t*>(uv_.data())},
            {2 * kWidth, 2 * kWidth}};
        VortaHdrCameraInfo camera = s.camera;
        __tag_rect rect{};
        const int32_t state = a & 1 ? 3 : static_cast<int32_t>(kWords[a % 16]);
        const int32_t ref = b & 1 ? -1 : static_cast<int32_t>(b % 8);
        ZEL_Vorta_HDR_Process(handle_, c & 1 ? &s.faces : nullptr, &camera, &result, nullptr, 0, state,
                              c & 2 ? s.input_mode : static_cast<int32_t>(kWords[c % 16]), 0, &rect, nullptr,
                              nullptr, nullptr, nullptr, 0, 0, ref, 0.0f, 0.0f);
        break;
      }
      case 4: {
        ZEL_HDR_INPUTINFO all = s.input;
        std::vector<ZEL_HDR_RAWINFO> raws = s.raw_info;
        if (c & 0x80) damage(raws[a % raws.size()], b, c);
        if (c & 0x40) damageFrame(all, b, c >> 2);
        int32_t ref = -1, dropped = 0, drop[ZEL_VORTA_HDR_MAX_FRAMES] = {};
        ZEL_Vorta_HDR_GetBaseFrameIndex(&all, raws.data(), nullptr, 0, s.input_mode, &ref, 0, s.camera_mode,
                                        3, &dropped, drop);
        break;
      }
      case 5: {
        uint8_t param[16];
        for (int k = 0; k < 4; ++k) std::memcpy(param + 4 * k, &kWords[(b + k * c) % 16], 4);
        ZEL_Vorta_HDR_SetParam(handle_, a % 8, param);
        break;
      }
      case 6:
        ZEL_Vorta_HDR_SetTMCStatus(handle_, a % 3, b & 1, std::ldexp(static_cast<float>(c) - 128, -4));
        break;
      case 7: ZEL_Vorta_HDR_PostProcess(handle_); break;
      default: ZEL_Vorta_HDR_Uninit(&handle_); break;
    }
  }

 private:
  void* handle_ = nullptr;
  std::vector<std::vector<uint16_t>> planes_;
  std::vector<uint16_t> y_, uv_;
};

}  // namespace
}  // namespace vorta::api::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorta::api::fuzz::Host host;
  for (size_t i = 0; i + 4 <= size && i / 4 < vorta::api::fuzz::kMaxSteps; i += 4)
    host.step(data[i], data[i + 1], data[i + 2], data[i + 3]);
  return 0;
}
