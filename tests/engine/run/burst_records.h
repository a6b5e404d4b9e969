/*
 * Turns a simulated burst into the frame records, parameters and P010 output surface that the
 * engine takes. The frames point at the burst's own planes and the output points into the shot's
 * vectors, so the burst must outlive the shot's use and those vectors must not be reallocated.
 */
#pragma once

// The engine's records of a simulated burst, as the camera API would hand them over.

#include <vector>

#include "engine/records.h"
#include "simulator/burst.h"

namespace vorta::test {

struct EngineShot {
  std::vector<_tag_RAWImage> frames;
  BRHDR_Param param;
  std::vector<uint16_t> y;
  std::vector<uint16_t> uv;
  KoviOFFSCREEN out{};
};

// Needs at least one frame, since frame 0 supplies the lens shading, and an empty shot, since
// frames are appended without clearing.
inline void fill_engine_shot(sim::Burst& burst, EngineShot& shot) {
  const int w = burst.width();
  const int h = burst.height();
  for (int i = 0; i < burst.frameCount(); ++i) {
    const ZEL_HDR_RAWINFO& info = burst.raw_info[i];
    _tag_RAWImage f;
    f.data = burst.plane(i);
    f.i32Width = w;
    f.i32Height = h;
    f.step = burst.pitch();
    f.depth = burst.bits;
    f.bayer = burst.pattern;
    f.ev = static_cast<float>(static_cast<int>(burst.input.InputImagesEV[i]));
    f.sensorGain = info.sensorGain;
    f.ispGain = info.ispGain;
    f.totalGain = info.sensorGain * info.ispGain;
    f.adrcGain = info.adrc_gain > 0 ? info.adrc_gain : 1.0f;
    f.fDarkBoostGain = info.fDarkBoostGain;
    f.shutter = info.shutter;
    f.lLuxIndex = info.luxIndex;
    // The pattern serves as an index mask and must be 0 to 3. With p = 1 the black levels are read
    // in the order 1, 0, 3, 2, and a zero level falls back to the burst's.
    const int p = burst.pattern;
    for (int c = 0; c < 4; ++c)
      f.lBlackLevel[c] = info.blackLevel[c ^ p] ? info.blackLevel[c ^ p] : burst.black_level;
    // Red sits at position p and blue diagonally opposite at 3 - p: p = 1 picks gains 1, 0 and 2.
    f.fWbGains[0] = info.fChannelGains[p];
    f.fWbGains[1] = info.fChannelGains[p ^ 1];
    f.fWbGains[2] = info.fChannelGains[3 - p];
    shot.frames.push_back(f);
  }
  const ZEL_HDR_RAWINFO& first = burst.raw_info[0];
  shot.param.lscTable.enable_lsc = first.bEnableLSC;
  for (int c = 0; c < 4; ++c)
    for (int k = 0; k < kLensShadingCells; ++k)
      shot.param.lscTable.flscTable[c][k] = first.fLensShadingTable[c][k];
  shot.param.cameramode = burst.camera_mode;
  shot.param.input_mode = burst.input_mode;
  shot.param.use_hta_rgb = 2;  // the camera mode's denoise models
  shot.param.ai_model_index_rgb[0] = 3831;
  shot.param.ai_model_index_rgb[1] = 3832;
  shot.param.width = w;
  shot.param.height = h;
  // Samples the engine leaves unwritten keep this fill value.
  shot.y.assign(static_cast<size_t>(w) * h, 0xABCD);
  shot.uv.assign(static_cast<size_t>(w) * h / 2, 0xABCD);
  shot.out.u32PixelArrayFormat = KOVI_PAF_P010;
  shot.out.i32Width = w;
  shot.out.i32Height = h;
  shot.out.ppu8Plane[0] = reinterpret_cast<uint8_t*>(shot.y.data());
  shot.out.ppu8Plane[1] = reinterpret_cast<uint8_t*>(shot.uv.data());
  // Pitches are in bytes, two per sample; interleaved chroma has as many samples per row as luma.
  shot.out.pi32Pitch[0] = shot.out.pi32Pitch[1] = 2 * w;
}

}  // namespace vorta::test
