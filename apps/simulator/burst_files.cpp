/*
 * Serialises a burst to a folder. writeBurstFiles writes each frame's plane and mask, then the
 * radiance, and burst.json last, after the files it refers to. burstJson builds the JSON text by
 * plain string concatenation, calling frameJson per frame. File names are spelled out both there
 * and in writeBurstFiles, so a rename has to touch both.
 */
#include "simulator/burst_files.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace vorta::sim {
namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// Opening with "wb" empties an existing file and avoids line-end translation. The handle closes
// when the File goes out of scope, on exceptions too; unique_ptr skips fclose for a null handle.
File create(const std::filesystem::path& path) {
  File file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) throw std::runtime_error("cannot create " + path.string());
  return file;
}

void write(const File& file, const void* data, size_t bytes, const std::filesystem::path& path) {
  // With an element size of 1, fwrite returns a byte count, so a partial write shows as a
  // mismatch.
  if (std::fwrite(data, 1, bytes, file.get()) != bytes)
    throw std::runtime_error("cannot write " + path.string());
}

// Floats with enough digits to read back the same value.
std::string number(double v) {
  // The longest finite result, such as -1.23456789e-308, takes 16 characters plus the terminator.
  // 0.1f comes out as 0.100000001.
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// Integers pass through double too, and nine digits keep them exact up to 999999999. A count of 0
// gives "[]".
template <typename T>
std::string list(const T* values, int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? ", " : "") + number(values[i]);
  return out + "]";
}

std::string frameJson(const Burst& burst, int i) {
  const ZEL_HDR_RAWINFO& r = burst.raw_info[i];
  std::string lsc = "[";
  // One flat array per channel, as long as that channel's own length entry says.
  for (int c = 0; c < 4; ++c)
    lsc += (c ? ",\n        " : "") + list(r.fLensShadingTable[c], r.nLscChannelLength[c]);
  lsc += "]";
  return "    {\"file\": \"frame_" + std::to_string(i) +
         ".raw\", \"ev\": " + number(burst.input.InputImagesEV[i]) + ", \"shutter\": " + number(r.shutter) +
         ", \"sensor_gain\": " + number(r.sensorGain) + ", \"isp_gain\": " + number(r.ispGain) +
         ", \"total_gain\": " + number(r.fTotalGain) + ",\n     \"black_level\": " + list(r.blackLevel, 4) +
         ", \"channel_gains\": " + list(r.fChannelGains, 4) +
         ",\n     \"lux_index\": " + std::to_string(r.luxIndex) +
         ", \"exp_index\": " + std::to_string(r.expIndex) + ", \"adrc_gain\": " + number(r.adrc_gain) +
         ", \"dark_boost_gain\": " + number(r.fDarkBoostGain) +
         ", \"color_temperature\": " + number(r.ColorTemperature) +
         ",\n     \"lsc_enable\": " + std::to_string(r.bEnableLSC) + ", \"lsc\": " + lsc + "}";
}

std::string burstJson(const Burst& burst) {
  const Truth& truth = burst.truth;
  // Size, pitch and format are read from slot 0 alone and stand for the whole burst.
  const KoviOFFSCREEN& image = burst.input.InputImages[0];
  std::string faces = "[";
  for (int i = 0; i < burst.faces.i32FaceNum; ++i) {
    const __tag_rect& f = burst.faces.pFaceRects[i];
    // Without the std::string wrapper both operands would be char pointers, which + cannot join.
    faces += std::string(i ? ", " : "") + "{\"left\": " + std::to_string(f.left) +
             ", \"top\": " + std::to_string(f.top) + ", \"right\": " + std::to_string(f.right) +
             ", \"bottom\": " + std::to_string(f.bottom) + "}";
  }
  faces += "]";
  std::string frames, masks, motions;
  for (int i = 0; i < burst.frameCount(); ++i) {
    const FrameMotion& m = truth.motions[i];
    frames += (i ? ",\n" : "") + frameJson(burst, i);
    masks += std::string(i ? ", " : "") + "\"motion_" + std::to_string(i) + ".pgm\"";
    motions += std::string(i ? ", " : "") + "{\"dx\": " + number(m.dx) + ", \"dy\": " + number(m.dy) +
               ", \"rotation_deg\": " + number(m.rotation_deg) + "}";
  }
  return "{\n  \"camera_mode\": " + std::to_string(burst.camera_mode) +
         ", \"input_mode\": " + std::to_string(burst.input_mode) +
         ", \"camera_state\": " + std::to_string(burst.input.i32CameraState) +
         ",\n  \"width\": " + std::to_string(image.i32Width) +
         ", \"height\": " + std::to_string(image.i32Height) +
         ", \"pitch\": " + std::to_string(image.pi32Pitch[0]) +
         ", \"format\": " + std::to_string(image.u32PixelArrayFormat) +
         ", \"bits\": " + std::to_string(burst.bits) + ", \"pattern\": " + std::to_string(burst.pattern) +
         ",\n  \"ccm\": " + list(burst.camera.pCCM, 9) + ",\n  \"faces\": " + faces +
         ", \"face_orientation\": " + std::to_string(burst.faces.i32Orientation) + ",\n  \"frames\": [\n" +
         frames + "\n  ],\n  \"truth\": {\"reference\": " + std::to_string(truth.reference) +
         ", \"radiance\": \"truth_radiance.pfm\",\n    \"motion_masks\": [" + masks +
         "],\n    \"motions\": [" + motions + "]}\n}\n";
}

}  // namespace

// Nothing is deleted or rolled back: three frames written over a five-frame folder leave
// frame_3.raw and frame_4.raw behind, and an exception leaves the files written so far.
void writeBurstFiles(const Burst& burst, const std::filesystem::path& folder) {
  const Truth& truth = burst.truth;
  const size_t pixels = static_cast<size_t>(truth.width) * truth.height;
  for (int i = 0; i < burst.frameCount(); ++i) {
    const std::filesystem::path raw = folder / ("frame_" + std::to_string(i) + ".raw");
    // Row padding is written too: the default 768 x 576 burst gives 1536 x 576 = 884736 bytes.
    write(create(raw), burst.plane(i), static_cast<size_t>(burst.pitch()) * truth.height, raw);
    const std::filesystem::path mask = folder / ("motion_" + std::to_string(i) + ".pgm");
    const File file = create(mask);
    const std::string header =
        "P5\n" + std::to_string(truth.width) + " " + std::to_string(truth.height) + "\n255\n";
    write(file, header.data(), header.size(), mask);
    write(file, truth.motion_masks[i].data(), pixels, mask);
  }

  const std::filesystem::path pfm = folder / "truth_radiance.pfm";
  const File file = create(pfm);
  // The negative scale tells PFM readers that the floats are little-endian.
  const std::string header =
      "PF\n" + std::to_string(truth.width) + " " + std::to_string(truth.height) + "\n-1.0\n";
  write(file, header.data(), header.size(), pfm);
  std::vector<float> row(static_cast<size_t>(truth.width) * 3);
  for (int y = truth.height - 1; y >= 0; --y) {
    const float* bgr = truth.radiance.data() + static_cast<size_t>(y) * truth.width * 3;
    // Reverses B, G, R into R, G, B: c = 0 reads offset 2, c = 2 reads offset 0.
    for (int x = 0; x < truth.width; ++x)
      for (int c = 0; c < 3; ++c) row[3 * x + c] = bgr[3 * x + 2 - c];
    write(file, row.data(), row.size() * sizeof(float), pfm);
  }

  const std::filesystem::path json = folder / "burst.json";
  const std::string text = burstJson(burst);
  write(create(json), text.data(), text.size(), json);
}

}  // namespace vorta::sim
