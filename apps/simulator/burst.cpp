/*
 * Renders a synthetic bracketed RAW burst along with the ground truth behind it, and describes the
 * frames in the records that the library takes. simulateBurst validates the configuration, then
 * settles the camera motions, since they decide how wide a margin the background needs, and then
 * exposes the frames. The truth picture and the motion masks reuse the background and object
 * places of those frames. The host records are filled last because they point into buffers that
 * the burst owns.
 */
#include "simulator/burst.h"

#include "simulator/exact_math.h"
#include "simulator/exposure.h"
#include "simulator/lens_shading.h"
#include "simulator/parallel_rows.h"
#include "simulator/random.h"
#include "simulator/scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>

namespace vorta::sim {
namespace {

// Frame i draws its noise from stream 1000 + i, so 20 frames use 1000 to 1019 and none of them
// meets the shake stream.
enum Stream : uint64_t { kShakeStream = 2, kNoiseStream = 1000 };

struct DepthRow {
  int bits;
  uint32_t format;  // pattern 0
  int black;
};
// The black level here is the default for a negative config.black_level. The 16-bit row holds 1024
// on the 14-bit scale, which samplesBlack turns into 4096.
constexpr DepthRow kDepths[] = {{10, KOVI_PAF_RAW10, 64},
                                {12, KOVI_PAF_RAW12, 256},
                                {14, KOVI_PAF_RAW14, 1024},
                                {16, KOVI_PAF_RAW16, 1024}};

// The library reads a black level of 961 or more on the 14-bit scale, whatever the frame's depth; the
// samples carry it on their own scale.
constexpr int kBlack14Threshold = 961;

// A level of 1024 becomes 64 in 10-bit samples (a right shift by 4), 256 in 12-bit and 4096 in
// 16-bit ones. A level of 256 is below the threshold and is used as it stands at any depth.
int samplesBlack(int black, int bits) {
  if (black < kBlack14Threshold) return black;
  return bits <= 14 ? black >> (14 - bits) : black << (bits - 14);
}

// Doubles as the check of the bit depth: simulateBurst calls it before it shifts by config.bits.
const DepthRow& depthRow(int bits) {
  for (const DepthRow& row : kDepths)
    if (row.bits == bits) return row;
  throw std::invalid_argument("simulator: bit depth " + std::to_string(bits) + " is not 10, 12, 14 or 16");
}

void check(bool ok, const char* what) {
  if (!ok) throw std::invalid_argument(std::string("simulator: ") + what);
}

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

std::vector<FrameMotion> chooseMotions(const BurstConfig& config, int reference) {
  const int n = static_cast<int>(config.evs.size());
  if (!config.motions.empty()) return config.motions;
  std::vector<FrameMotion> motions(n);
  Random shake(config.seed, kShakeStream);
  for (int i = 0; i < n; ++i) {
    // Values are drawn for the reference frame too and then dropped, so choosing another reference
    // does not shift the draws of the frames after it. The braces fix the order of the three
    // draws, which the arguments of a function call would not.
    const FrameMotion m{shake.uniform(-config.shake_px, config.shake_px),
                        shake.uniform(-config.shake_px, config.shake_px),
                        shake.uniform(-config.shake_deg, config.shake_deg)};
    if (i != reference) motions[i] = m;
  }
  return motions;
}

// Furthest that any frame's pixel looks outside the scene's frame, plus the bilinear neighbour.
int marginFor(const std::vector<FrameMotion>& motions, int width, int height) {
  double reach = 0;
  for (const FrameMotion& m : motions) {
    // A rotation moves a pixel further the further it lies from the centre, so the half diagonal,
    // where the corners are, sets the scale.
    const double turn = std::abs(sinOf(radians(m.rotation_deg))) * 0.5 *
                        std::sqrt(double(width) * width + double(height) * height);
    reach = std::max(reach, std::max(std::abs(m.dx), std::abs(m.dy)) + turn);
  }
  // One margin serves the whole burst, so the frame with the largest reach decides. With no
  // rotation and a largest shift of 3.2 pixels it is 4 + 2 = 6, and a still burst gets 2.
  return static_cast<int>(std::ceil(reach)) + 2;
}

// black is the level as configured, on the scale the library reads, and not the pedestal that the
// samples carry.
ZEL_HDR_RAWINFO rawInfoFor(const BurstConfig& config, const LensShading& shading, float ev, int black) {
  ZEL_HDR_RAWINFO info{};
  // The gains undo the sensitivities: a channel with a sensitivity of 0.5 gets a gain of 2.
  const float wb[3] = {1.0f / config.sensitivity[0], 1.0f / config.sensitivity[1],
                       1.0f / config.sensitivity[2]};
  constexpr int kChannelOfColour[4] = {0, 1, 1, 2};
  for (int position = 0; position < 4; ++position) {
    info.blackLevel[position] = black;
    // The XOR turns a position in the 2 x 2 Bayer cell into a colour index: position 0 is colour 0
    // in pattern 0 and takes wb[0], but colour 3 in pattern 3 and takes wb[2]. Colours 1 and 2
    // share wb[1].
    info.fChannelGains[position] = wb[kChannelOfColour[position ^ config.pattern]];
  }
  // The shutter alone makes the bracket: an EV of -2 turns 10 ms into 2.5 ms, while the gains are
  // the same for each frame.
  info.shutter = static_cast<float>(config.shutter_ms * pow2(ev));
  info.sensorGain = config.sensor_gain;
  info.ispGain = config.isp_gain;
  info.fTotalGain = config.sensor_gain * config.isp_gain;
  info.luxIndex = 200;
  info.expIndex = 200;
  info.adrc_gain = 1.0f;
  info.fDarkBoostGain = 1.0f;
  info.ColorTemperature = 5000.0f;
  info.bEnableLSC = 1;
  for (int colour = 0; colour < 4; ++colour) {
    info.nLscChannelLength[colour] = kLscNodes;
    std::copy_n(shading.grid(colour).begin(), kLscNodes, info.fLensShadingTable[colour]);
  }
  return info;
}

}  // namespace

// Needs the format codes of one depth to be consecutive in pattern order, starting from pattern 0.
uint32_t rawFormat(int bits, int pattern) { return depthRow(bits).format + static_cast<uint32_t>(pattern); }

// The result is a 3 x 3 matrix in row-major order that takes a frame position to its scene
// position. Without rotation, dx = 3 gives tx = -3, so x = 10 in the frame shows x = 7 of the
// scene.
std::array<double, 9> Truth::toScene(int frame) const {
  const FrameMotion& m = motions[frame];
  const double c = cosOf(radians(m.rotation_deg)), s = sinOf(radians(m.rotation_deg));
  const double cx = 0.5 * width, cy = 0.5 * height;
  // q = centre + R(-angle) (p - centre - shift)
  const double tx = cx - c * (cx + m.dx) - s * (cy + m.dy);
  const double ty = cy + s * (cx + m.dx) - c * (cy + m.dy);
  return {c, s, tx, -s, c, ty, 0, 0, 1};
}

// Moves one frame from its own slot in the shared record to slot 0. The image still points into
// this burst's plane, so the record must not outlive the burst.
ZEL_HDR_INPUTINFO Burst::frameInput(int frame) const {
  ZEL_HDR_INPUTINFO one{};
  one.i32CameraState = input.i32CameraState;
  one.nCurIndex = frame;
  one.i32ImgNum = input.i32ImgNum;
  one.InputImages[0] = input.InputImages[frame];
  one.InputImagesEV[0] = input.InputImagesEV[frame];
  one.i32InputFd[0] = input.i32InputFd[frame];
  return one;
}

Burst simulateBurst(const BurstConfig& config) {
  const int n = static_cast<int>(config.evs.size());
  const DepthRow& depth = depthRow(config.bits);
  check(n >= 1 && n <= ZEL_VORTA_HDR_MAX_FRAMES, "a burst has 1 to 20 frames");
  check(config.width >= 16 && config.height >= 16 && config.width % 2 == 0 && config.height % 2 == 0,
        "width and height are even and at least 16");
  check(config.pattern >= 0 && config.pattern <= 3, "the Bayer pattern is 0 to 3");
  check(config.motions.empty() || static_cast<int>(config.motions.size()) == n, "one motion per frame");
  check(config.reference >= -1 && config.reference < n, "the reference is a frame index or -1");
  const int pitch = config.pitch_bytes ? config.pitch_bytes : 2 * config.width;
  check(pitch >= 2 * config.width && pitch % 2 == 0, "the pitch holds a row of 16-bit samples");
  const int white = (1 << config.bits) - 1;
  const int black = config.black_level >= 0 ? config.black_level : depth.black;
  // From here on the two levels go separate ways: black into the raw info and pedestal into the
  // samples. They differ only from the threshold up, and at any depth but 14 bits.
  const int pedestal = samplesBlack(black, config.bits);
  check(pedestal < white, "the black level lies below the white level");
  check(config.full_well > 0 && config.sensor_gain > 0 && config.isp_gain > 0 && config.shutter_ms > 0,
        "full well, gains and shutter are positive");
  // Testing shake_deg covers the motions that chooseMotions will draw, since it bounds their range
  // on both sides; motions given in the configuration are tested one by one.
  const auto turnable = [](double degrees) { return std::abs(radians(degrees)) <= kMaxExactAngle; };
  check(turnable(config.shake_deg) &&
            std::all_of(config.motions.begin(), config.motions.end(),
                        [&](const FrameMotion& m) { return turnable(m.rotation_deg); }),
        "rotations stay within 45 degrees");

  Burst burst;
  burst.bits = config.bits;
  burst.pattern = config.pattern;
  burst.black_level = pedestal;
  Truth& truth = burst.truth;
  truth.width = config.width;
  truth.height = config.height;
  truth.reference = config.reference >= 0 ? config.reference : n - 1;
  truth.motions = chooseMotions(config, truth.reference);

  const Scene scene({config.width, config.height, config.seed, config.peak, config.face});
  const int margin = marginFor(truth.motions, config.width, config.height);
  const std::vector<float> background = scene.renderBackground(margin);
  const LensShading shading(config.width, config.height, config.lens_shading);
  const std::vector<float> attenuation = shading.attenuation(config.pattern);

  // The object travels to the right; the reference frame shows it at the scene's truth place.
  std::vector<ObjectPlace> places(n);
  // The offset counts from the reference frame: with a width of 1000, a step of 0.05 and reference
  // 2, frame 0 has the object at x = 300 and frame 2 at x = 400.
  for (int i = 0; i < n; ++i)
    places[i] = {config.width * (0.40 + config.object_step * (i - truth.reference)),
                 config.height * config.object_row};

  // The sensor works with the pedestal on the samples' own scale, and with the product of both
  // gains, which the raw info reports as fTotalGain.
  SensorModel sensor{config.width,      config.height,
                     config.pattern,    white,
                     pedestal,          config.sensitivity,
                     config.noise,      config.full_well,
                     config.read_noise, config.sensor_gain * config.isp_gain};
  burst.planes_.resize(n);
  for (int i = 0; i < n; ++i) {
    // Rows lie pitch / 2 samples apart. The zero fill also gives the padding a defined value when
    // the pitch is wider than the row.
    burst.planes_[i].assign(static_cast<size_t>(pitch / 2) * config.height, 0);
    const FrameMotion& m = truth.motions[i];
    const FrameView view{&background,
                         margin,
                         m.dx,
                         m.dy,
                         radians(m.rotation_deg),
                         config.moving_object,
                         places[i],
                         pow2(config.evs[i]),
                         config.seed,
                         kNoiseStream + i};
    exposeFrame(sensor, scene, view, attenuation, burst.planes_[i].data(), pitch / 2);
  }

  // Truth: the background without margin, the object at its reference place, and where it moved.
  truth.radiance.resize(static_cast<size_t>(config.width) * config.height * 3);
  truth.motion_masks.assign(n, std::vector<uint8_t>(static_cast<size_t>(config.width) * config.height, 0));
  // Row length of the background with its margin on both sides. For a width of 768 and a margin of
  // 6 it is 780, so the pixel at (0, 0) is background pixel 6 * 780 + 6 = 4686.
  const int gw = config.width + 2 * margin;
  // Each pixel writes only its own entries in the radiance and the masks, and a mask entry is a
  // whole byte, so row ranges can run side by side without a lock.
  parallelRows(config.height, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      for (int x = 0; x < config.width; ++x) {
        const size_t p = static_cast<size_t>(y) * config.width + x;
        // Coverage is tested at the centre of the pixel.
        const double sx = x + 0.5, sy = y + 0.5;
        const bool at_reference = config.moving_object && scene.objectCovers(places[truth.reference], sx, sy);
        if (at_reference) {
          const Rgb& o = scene.objectRadiance();
          truth.radiance[3 * p] = o[2];
          truth.radiance[3 * p + 1] = o[1];
          truth.radiance[3 * p + 2] = o[0];
        } else {
          std::copy_n(background.data() + (static_cast<size_t>(y + margin) * gw + x + margin) * 3, 3,
                      truth.radiance.data() + 3 * p);
        }
        if (!config.moving_object) continue;
        for (int i = 0; i < n; ++i) {
          // The reference frame compares equal with itself, so its mask stays 0, as does that of a
          // frame whose object stands at the same place.
          const bool moved =
              places[i].x != places[truth.reference].x || places[i].y != places[truth.reference].y;
          // The mask joins the object's area in the reference with its area in frame i, since in
          // either one only one of the two frames shows the object. Places are scene coordinates,
          // so camera motion leaves no mark in the masks.
          if (moved && (at_reference || scene.objectCovers(places[i], sx, sy)))
            truth.motion_masks[i][p] = 255;
        }
      }
    }
  });

  // The host records.
  ZEL_HDR_INPUTINFO& input = burst.input;
  input.i32CameraState = ZEL_VORTA_HDR_CAMERA_STATE_AUTOMODE;
  input.i32ImgNum = n;
  burst.raw_info.reserve(n);
  for (int i = 0; i < n; ++i) {
    KoviOFFSCREEN& image = input.InputImages[i];
    image.u32PixelArrayFormat = rawFormat(config.bits, config.pattern);
    image.i32Width = config.width;
    image.i32Height = config.height;
    // The planes have their final size by now; resizing one after this would leave the record
    // pointing at freed memory.
    image.ppu8Plane[0] = reinterpret_cast<uint8_t*>(burst.planes_[i].data());
    image.pi32Pitch[0] = pitch;
    input.InputImagesEV[i] = config.evs[i];
    burst.raw_info.push_back(rawInfoFor(config, shading, config.evs[i], black));
  }
  // The identity matrix, which leaves colours as they are.
  burst.ccm_ = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  burst.camera.pCCM = burst.ccm_.data();
  // Without a face in the scene, burst.faces keeps its initial value.
  if (config.face) {
    burst.face_rects_ = {scene.faceRect()};
    burst.faces = {burst.face_rects_.data(), 1, ZEL_VORTA_HDR_FACE_ORIENT_0};
  }
  return burst;
}

}  // namespace vorta::sim
