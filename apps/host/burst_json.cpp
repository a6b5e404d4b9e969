/*
 * Turns a JSON burst description and its RAW frame files into a HostBurst, or throws
 * BurstFileError with a message that says where reading stopped. readBurst checks the shot-wide
 * values first, because the height and pitch found there decide how large a frame file must be.
 * For each frame it then gathers the EV, the raw info and the plane, so that one index means the
 * same frame in all three lists. Required keys are looked up through field, which turns a JSON
 * type error into a BurstFileError.
 */
#include "burst_json.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

namespace vorta::host {
namespace {

using nlohmann::json;

constexpr int kSampleBytes = 2;

// Only a mismatch of kind makes get throw, such as text where a number belongs; a number converts,
// so 2.9 read as int32_t gives 2. find on a value that is not an object returns end(), so such a
// value is reported as lacking the key.
template <typename T>
T field(const json& object, const char* key, const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end()) throw BurstFileError(where + ": \"" + key + "\" is missing");
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    throw BurstFileError(where + ": \"" + key + "\" has the wrong type");
  }
}

// N is deduced from the destination array, so the length demanded of the JSON list follows the
// record's declaration. The values pass through a vector first, so a list of the wrong length
// leaves out untouched.
template <typename T, size_t N>
void fixedList(const json& object, const char* key, const std::string& where, T (&out)[N]) {
  const auto values = field<std::vector<T>>(object, key, where);
  if (values.size() != N)
    throw BurstFileError(where + ": \"" + key + "\" needs " + std::to_string(N) + " values");
  for (size_t i = 0; i < N; ++i) out[i] = values[i];
}

// The record starts zeroed, so table entries past the end of a short grid stay 0 and
// nLscChannelLength tells how many count. An empty grid is accepted and gets length 0.
ZEL_HDR_RAWINFO rawInfo(const json& frame, const std::string& where) {
  ZEL_HDR_RAWINFO r{};
  r.shutter = field<float>(frame, "shutter", where);
  r.sensorGain = field<float>(frame, "sensor_gain", where);
  r.ispGain = field<float>(frame, "isp_gain", where);
  r.fTotalGain = field<float>(frame, "total_gain", where);
  fixedList(frame, "black_level", where, r.blackLevel);
  fixedList(frame, "channel_gains", where, r.fChannelGains);
  r.luxIndex = field<int32_t>(frame, "lux_index", where);
  r.expIndex = field<int32_t>(frame, "exp_index", where);
  r.adrc_gain = field<float>(frame, "adrc_gain", where);
  r.fDarkBoostGain = field<float>(frame, "dark_boost_gain", where);
  r.ColorTemperature = field<float>(frame, "color_temperature", where);
  r.bEnableLSC = field<int64_t>(frame, "lsc_enable", where);
  const auto grids = field<std::vector<std::vector<float>>>(frame, "lsc", where);
  if (grids.size() != 4) throw BurstFileError(where + ": \"lsc\" needs four grids (R, Gr, Gb, B)");
  for (int c = 0; c < 4; ++c) {
    // Tested before the copy, which would otherwise run past this channel's fixed table.
    if (grids[c].size() > ZEL_VORTA_HDR_LSC_CAPACITY)
      throw BurstFileError(where + ": a lens-shading grid holds at most 1024 values");
    r.nLscChannelLength[c] = static_cast<int32_t>(grids[c].size());
    std::copy(grids[c].begin(), grids[c].end(), r.fLensShadingTable[c]);
  }
  return r;
}

/// Opens a regular file for reading: a folder or a device opens, but reading it fails mid-way.
std::ifstream openFile(const std::filesystem::path& file, std::ios::openmode mode) {
  std::error_code error;
  // The overload with an error code does not throw a filesystem exception, so a failed lookup
  // becomes a BurstFileError too. status follows symbolic links, so a link to a regular file
  // passes.
  const auto status = std::filesystem::status(file, error);
  if (error || !std::filesystem::exists(status)) throw BurstFileError("cannot open " + file.string());
  if (!std::filesystem::is_regular_file(status)) throw BurstFileError(file.string() + " is not a file");
  std::ifstream in(file, mode);
  if (!in) throw BurstFileError("cannot open " + file.string());
  return in;
}

/// A frame file holds exactly `height` rows of `pitch` bytes: one of another size was written for
/// another frame size, and reading it row by row would scramble the picture.
std::vector<uint16_t> readPlane(const std::filesystem::path& file, int32_t pitch, int32_t width,
                                int32_t height) {
  // readBurst has already refused a height of 0 or less and a pitch shorter than a row of samples,
  // so neither cast can wrap a negative number. A pitch of 1600 and a height of 576 call for
  // 921600 bytes.
  const uintmax_t expected = static_cast<uintmax_t>(pitch) * static_cast<uintmax_t>(height);
  std::ifstream in = openFile(file, std::ios::binary);
  std::error_code error;
  const uintmax_t bytes = std::filesystem::file_size(file, error);
  if (error || bytes != expected) {
    throw BurstFileError(file.string() + " holds " + std::to_string(bytes) + " bytes, a frame of " +
                         std::to_string(height) + " rows of " + std::to_string(pitch) + " bytes holds " +
                         std::to_string(expected));
  }
  // The plane is packed even if the file is padded: with a width of 768 and a pitch of 1600, the
  // first 1536 bytes of each row are kept and the last 64 dropped.
  std::vector<uint16_t> plane(static_cast<size_t>(width) * height);
  std::vector<char> row(static_cast<size_t>(pitch));
  for (int32_t y = 0; y < height; ++y) {
    // The size matched above, yet a read can still fail, or the file can shrink in the meantime.
    if (!in.read(row.data(), pitch)) {
      throw BurstFileError(file.string() + " holds fewer than " + std::to_string(height) + " rows of " +
                           std::to_string(pitch) + " bytes");
    }
    // The bytes are copied unconverted, so samples are taken in the machine's own byte order.
    std::memcpy(plane.data() + static_cast<size_t>(y) * width, row.data(),
                static_cast<size_t>(width) * kSampleBytes);
  }
  return plane;
}

}  // namespace

HostBurst readBurst(const std::filesystem::path& path) {
  std::ifstream in = openFile(path, std::ios::in);
  json doc;
  try {
    doc = json::parse(in);
  } catch (const json::parse_error& e) {
    throw BurstFileError(path.string() + " is not JSON: " + e.what());
  }
  const std::string where = path.string();
  if (!doc.is_object()) throw BurstFileError(where + ": the description is not an object");
  HostBurst burst;
  burst.camera_mode = field<int32_t>(doc, "camera_mode", where);
  burst.input_mode = field<int32_t>(doc, "input_mode", where);
  burst.camera_state = field<int32_t>(doc, "camera_state", where);
  burst.width = field<int32_t>(doc, "width", where);
  burst.height = field<int32_t>(doc, "height", where);
  burst.format = field<uint32_t>(doc, "format", where);
  const int32_t pitch = field<int32_t>(doc, "pitch", where);
  // With a width above 0 the last test also refuses a zero or negative pitch. A width of 768 needs
  // a pitch of at least 1536, which keeps the copy in readPlane inside its row buffer.
  if (burst.width <= 0 || burst.height <= 0 || pitch < kSampleBytes * burst.width)
    throw BurstFileError(where + ": the size " + std::to_string(burst.width) + " x " +
                         std::to_string(burst.height) + " with pitch " + std::to_string(pitch) +
                         " is not a frame");
  if (doc.contains("ccm")) {
    // Without the key, ccm stays empty, and runShot then hands the library a null matrix.
    burst.ccm = field<std::vector<float>>(doc, "ccm", where);
    if (burst.ccm.size() != 9) throw BurstFileError(where + ": \"ccm\" needs 9 values");
  }
  if (doc.contains("faces")) {
    for (const json& face : field<json>(doc, "faces", where)) {
      burst.face_rects.push_back({field<int32_t>(face, "left", where), field<int32_t>(face, "top", where),
                                  field<int32_t>(face, "right", where),
                                  field<int32_t>(face, "bottom", where)});
    }
    // The orientation is looked up only when the description has faces; otherwise HostBurst's
    // default stands.
    burst.face_orientation = doc.value("face_orientation", int32_t{ZEL_VORTA_HDR_FACE_ORIENT_0});
  }
  const json frames = field<json>(doc, "frames", where);
  if (!frames.is_array() || frames.empty() || frames.size() > ZEL_VORTA_HDR_MAX_FRAMES)
    throw BurstFileError(where + ": \"frames\" needs 1 to 20 frames");
  const std::filesystem::path folder = path.parent_path();
  for (size_t i = 0; i < frames.size(); ++i) {
    // Frames are counted from 0 in messages, as in "burst.json, frame 2".
    const std::string at = where + ", frame " + std::to_string(i);
    const json& frame = frames[i];
    burst.evs.push_back(field<float>(frame, "ev", at));
    burst.raw_info.push_back(rawInfo(frame, at));
    // An absolute path in "file" replaces the folder, as the path operator / defines it. The
    // file's pitch is used only here, since the planes come back packed.
    burst.planes.push_back(
        readPlane(folder / field<std::string>(frame, "file", at), pitch, burst.width, burst.height));
  }
  return burst;
}

}  // namespace vorta::host
