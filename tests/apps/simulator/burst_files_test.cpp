/*
 * Simulates small bursts, has writeBurstFiles put them on disk, and compares the bytes read back
 * with the burst still in memory. A second case expects an exception when the target folder does
 * not exist.
 */
#include "simulator/burst_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace vorta::sim {
namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BurstFiles, HoldThePlanesTheTruthAndTheRecords) {
  BurstConfig config;
  config.width = 64;
  config.height = 48;
  config.evs = {-2, 0};
  config.pattern = 2;
  config.bits = 12;
  const Burst burst = simulateBurst(config);
  const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / "vorta_burst_files";
  // The folder must exist before the write, which throws std::runtime_error otherwise.
  std::filesystem::create_directories(folder);
  writeBurstFiles(burst, folder);

  for (int i = 0; i < 2; ++i) {
    const std::string raw = readAll(folder / ("frame_" + std::to_string(i) + ".raw"));
    // Fatal on mismatch, because the memcmp below reads raw.size() bytes from the plane in memory.
    ASSERT_EQ(raw.size(), size_t(burst.pitch()) * burst.height());
    EXPECT_EQ(std::memcmp(raw.data(), burst.plane(i), raw.size()), 0) << "frame " << i;
    const std::string mask = readAll(folder / ("motion_" + std::to_string(i) + ".pgm"));
    // rfind with position 0 can match only at the start, so this is a prefix test; the header is 3
    // + 6 + 4 = 13 bytes.
    EXPECT_EQ(mask.rfind("P5\n64 48\n255\n", 0), 0u);
    EXPECT_EQ(mask.size(), 13 + 64 * 48u);
  }

  // PFM rows run bottom-up in R, G, B order; the truth is B, G, R top-down.
  const std::string pfm = readAll(folder / "truth_radiance.pfm");
  // The negative scale marks the floats as little-endian.
  const std::string header = "PF\n64 48\n-1.0\n";
  ASSERT_EQ(pfm.size(), header.size() + 64 * 48 * 3 * sizeof(float));
  EXPECT_EQ(pfm.rfind(header, 0), 0u);
  float first[3];
  std::memcpy(first, pfm.data() + header.size(), sizeof first);
  // Row 47 is the last of 48, so the file's first pixel is compared with the truth from float 47 *
  // 64 * 3 = 9024 on.
  const float* bottom_left = burst.truth.radiance.data() + size_t(47) * 64 * 3;
  EXPECT_EQ(first[0], bottom_left[2]);
  EXPECT_EQ(first[2], bottom_left[0]);

  const std::string json = readAll(folder / "burst.json");
  // Format 3347 is the 12-bit base 3345 plus pattern 2; reference 1 is the EV 0 frame.
  for (const char* field : {"\"format\": 3347", "\"bits\": 12", "\"pattern\": 2", "\"file\": \"frame_1.raw\"",
                            "\"black_level\": [256, 256, 256, 256]", "\"reference\": 1"})
    EXPECT_NE(json.find(field), std::string::npos) << field;
  std::filesystem::remove_all(folder);
}

TEST(BurstFiles, MissingFolderIsAnError) {
  const Burst burst = simulateBurst({.width = 32, .height = 32, .evs = {0}});
  EXPECT_THROW(writeBurstFiles(burst, "/nonexistent/vorta/folder"), std::runtime_error);
}

}  // namespace
}  // namespace vorta::sim
