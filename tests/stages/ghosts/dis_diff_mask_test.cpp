/*
 * Checks the two difference mask functions against a second, slow implementation built from OpenCV
 * filters and pixel loops, which must agree on every byte. make_scene draws a repeatable picture
 * pair, images_of copies it into the library's own matrices, and reference_mask works on the
 * OpenCV originals. Further tests use flat or single-pixel pictures with results known by
 * arithmetic, and the last one checks the file dumped at log level 6 through global dump and log
 * settings.
 */
#include "stages/ghosts/dis_diff_mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "image/mqv/log.h"
#include "stages/ghosts/debug_dump.h"

namespace vorta {
namespace {

// A header over the same pixels, not a copy: writes go through to m, whose buffer has to outlive
// it. The step is passed on so that padded rows work.
cv::Mat cv_of(const mqv::Mat& m) { return cv::Mat(m.rows, m.cols, m.type(), m.data, m.step); }
mqv::Mat mqv_copy(const cv::Mat& m) {
  mqv::Mat out(m.rows, m.cols, m.type());
  m.copyTo(cv_of(out));
  return out;
}

struct Scene {
  cv::Mat ref_bgr, cur_bgr, ref_gray, cur_gray, valid, face;
};

enum class Pair { kMidLow, kNorm };

// The mask written out with OpenCV's filters and plain loops.
cv::Mat reference_mask(Pair pair, Scene s, float x, bool face_mode, int face_num) {
  const bool norm = pair == Pair::kNorm;
  if (norm) {  // into new images: the scene's stay as they are
    cv::Mat ref, cur;
    cv::boxFilter(s.ref_bgr, ref, -1, cv::Size(3, 3));
    cv::boxFilter(s.cur_bgr, cur, -1, cv::Size(3, 3));
    s.ref_bgr = ref;
    s.cur_bgr = cur;
  }
  const int rows = s.ref_gray.rows, cols = s.ref_gray.cols;
  cv::Mat d = cv::Mat::zeros(rows, cols, CV_8UC1);
  for (int y = 0; y < rows; ++y) {
    for (int i = 0; i < cols; ++i) {
      if (!s.valid.at<uint8_t>(y, i)) continue;
      int m = std::abs(s.ref_gray.at<uint8_t>(y, i) - s.cur_gray.at<uint8_t>(y, i));
      for (int c = 0; c < 3; ++c) {
        m = std::max(m, std::abs(s.ref_bgr.at<cv::Vec3b>(y, i)[c] - s.cur_bgr.at<cv::Vec3b>(y, i)[c]));
      }
      const int g = s.ref_gray.at<uint8_t>(y, i);
      // Dark reference pixels count less: at g = 48 a difference of 40 becomes (32 x 40 + 32) >> 6
      // = 20. At g = 80 the factor would reach 1, so there is no jump.
      if (norm && face_mode && g < 80) m = g < 16 ? 0 : ((g - 16) * m + 32) >> 6;
      d.at<uint8_t>(y, i) = static_cast<uint8_t>(m);
    }
  }
  auto th = [x](float k) { return static_cast<int>(k * x + 0.5f); };
  auto ramp = [](int v, int lo, int hi) {
    if (v < lo) return 0;
    if (v > hi) return 128;
    // With lo = 8 and hi = 32 a difference of 20 gives 12 x 128 / 24 = 64. A small x can round
    // both limits to the same value, hence the guard against 0 / 0.
    return hi == lo ? 0 : static_cast<int>(static_cast<float>(v - lo) * 128.0f / static_cast<float>(hi - lo));
  };
  // Has to run before the ramp, while d still holds raw differences. The second count is compared
  // with half of the well-covered pixels, not half of the picture.
  if (!norm && cv::countNonZero(s.valid > 128) > (rows * cols) / 8 &&
      cv::countNonZero(d > th(32)) > cv::countNonZero(s.valid > 128) / 2) {
    d.setTo(0);
  }
  // Cloned because copies of a Scene share pixels and the dilation writes in place. Ten passes of
  // the 3 x 3 cross grow a face into a diamond reaching 10 pixels each way.
  cv::Mat face = s.face.clone();
  if (!norm && face_mode && face_num >= 1) {
    cv::dilate(face, face, cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3)), cv::Point(-1, -1), 10,
               cv::BORDER_CONSTANT, cv::Scalar(0));
  }
  for (int y = 0; y < rows; ++y) {
    for (int i = 0; i < cols; ++i) {
      const int v = s.valid.at<uint8_t>(y, i), f = face.at<uint8_t>(y, i);
      int lo = th(8), hi = th(32);
      if (face_mode) {
        // The normal pair accepts only 255 as face, the other any nonzero value. In face mode the
        // normal pair halves its limits off the face, and the other doubles them on it.
        const bool on = face_num >= 1 && (norm ? f == 255 : f != 0);
        if (norm && !on) lo = th(4), hi = th(16);
        if (!norm && on) lo = th(16), hi = th(64);
      }
      uint8_t& out = d.at<uint8_t>(y, i);
      // Validity scales the result: a full ramp of 128 gives (255 x 128 + 128) >> 8 = 128 at
      // validity 255, and 50 at validity 100.
      out = v ? static_cast<uint8_t>((v * ramp(out, lo, hi) + 128) >> 8) : 0;
    }
  }
  // The erosion below needs the map as it was before the maximum.
  const cv::Mat before = d.clone();
  cv::dilate(d, d, cv::Mat::ones(7, 7, CV_8UC1));
  if (norm && face_mode) {
    cv::Mat eroded;
    cv::erode(before, eroded, cv::Mat::ones(3, 3, CV_8UC1));
    for (int y = 0; y < rows; ++y) {
      for (int i = 0; i < cols; ++i) {
        const int m = s.face.at<uint8_t>(y, i);
        // The face value is a weight out of 128, so 255 overshoots: with eroded 0 and dilated 128
        // the sum is negative and the clamp makes it 0, while equal inputs come back unchanged.
        // Isolated spots on a full face vanish this way.
        const int v = (m * eroded.at<uint8_t>(y, i) + (128 - m) * d.at<uint8_t>(y, i) + 64) >> 7;
        d.at<uint8_t>(y, i) = static_cast<uint8_t>(std::clamp(v, 0, 255));
      }
    }
  }
  cv::boxFilter(d, d, -1, cv::Size(7, 7));
  return d;
}

// A noisy picture, its copy with a moved bright patch, partial validity and one face.
Scene make_scene(uint32_t seed) {
  cv::RNG rng(seed);
  Scene s;
  s.ref_bgr.create(40, 56, CV_8UC3);
  rng.fill(s.ref_bgr, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(s.ref_bgr, s.ref_bgr, cv::Size(5, 5), 2);
  s.cur_bgr = s.ref_bgr.clone();
  cv::Mat noise(s.ref_bgr.size(), CV_8UC3);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 6);
  s.cur_bgr += noise;
  // The patch lies inside the 255 face rectangle set below, so large differences meet the face
  // limits and the blend.
  s.cur_bgr(cv::Rect(30, 8, 12, 10)).setTo(cv::Scalar(240, 230, 250));
  cv::cvtColor(s.ref_bgr, s.ref_gray, cv::COLOR_BGR2GRAY);
  cv::cvtColor(s.cur_bgr, s.cur_gray, cv::COLOR_BGR2GRAY);
  s.valid.create(s.ref_gray.size(), CV_8UC1);
  rng.fill(s.valid, cv::RNG::UNIFORM, 0, 256);
  s.valid(cv::Rect(0, 0, 56, 24)).setTo(255);
  s.valid(cv::Rect(0, 30, 20, 10)).setTo(0);
  s.face = cv::Mat::zeros(s.ref_gray.size(), CV_8UC1);
  s.face(cv::Rect(26, 4, 16, 16)).setTo(255);
  // At 100 this patch is a face for the low pair but not for the normal one, where it still weighs
  // in the blend.
  s.face(cv::Rect(10, 26, 6, 6)).setTo(100);
  return s;
}

DisPairImages images_of(const Scene& s) {
  return {mqv_copy(s.ref_bgr),  mqv_copy(s.cur_bgr), mqv_copy(s.ref_gray),
          mqv_copy(s.cur_gray), mqv_copy(s.valid),   mqv_copy(s.face)};
}

TEST(DisDiffMask, MatchesTheWrittenOutSteps) {
  for (const Pair pair : {Pair::kMidLow, Pair::kNorm}) {
    for (const auto& [x, face_mode, face_num] : {std::tuple{1.0f, false, 0}, std::tuple{0.25f, true, 1},
                                                 std::tuple{1.5f, true, 0}, std::tuple{0.6f, true, 2}}) {
      SCOPED_TRACE(testing::Message() << (pair == Pair::kNorm ? "norm" : "midlow") << " x " << x
                                      << " face mode " << face_mode << " faces " << face_num);
      const Scene scene = make_scene(11);
      const DisPairImages images = images_of(scene);
      mqv::Mat diff(scene.ref_gray.rows, scene.ref_gray.cols, mqv::MQV_8UC1);
      diff.setTo(0);
      effect_param effect{};
      effect.face_num = face_num;
      if (pair == Pair::kNorm) {
        calc_dis_diffmask_norm(images, diff, x, face_mode, effect);
      } else {
        calc_dis_diffmask_midlow(images, diff, x, face_mode, effect);
      }
      const cv::Mat expected = reference_mask(pair, scene, x, face_mode, face_num);
      EXPECT_EQ(cv::countNonZero(cv_of(diff) != expected), 0);
      EXPECT_GT(cv::countNonZero(expected), 0);
      // The normal pair smooths the caller's colour images.
      EXPECT_EQ(cv::countNonZero(cv::Mat(cv_of(images.ref_bgr) != scene.ref_bgr).reshape(1)) > 0,
                pair == Pair::kNorm);
    }
  }
}

TEST(DisDiffMask, RampOnFlatDifferences) {
  // Flat pictures keep their value through the 7 x 7 maximum and mean. The low pair takes a frame that
  // differs strongly almost everywhere as a failed warp.
  for (const auto& [pair, difference, expected] :
       {std::tuple{Pair::kMidLow, 20, 64}, std::tuple{Pair::kMidLow, 7, 0}, std::tuple{Pair::kMidLow, 40, 0},
        std::tuple{Pair::kNorm, 40, 128}, std::tuple{Pair::kNorm, 20, 64}}) {
    Scene s;
    s.ref_bgr = cv::Mat(20, 24, CV_8UC3, cv::Scalar(100, 100, 100));
    s.cur_bgr = s.ref_bgr.clone();
    s.ref_gray = cv::Mat(20, 24, CV_8UC1, cv::Scalar(100));
    s.cur_gray = cv::Mat(20, 24, CV_8UC1, cv::Scalar(100 + difference));
    s.valid = cv::Mat(20, 24, CV_8UC1, cv::Scalar(255));
    s.face = cv::Mat::zeros(20, 24, CV_8UC1);
    mqv::Mat diff(20, 24, mqv::MQV_8UC1);
    diff.setTo(0);
    const effect_param effect{};
    if (pair == Pair::kNorm) {
      calc_dis_diffmask_norm(images_of(s), diff, 1.0f, false, effect);
    } else {
      calc_dis_diffmask_midlow(images_of(s), diff, 1.0f, false, effect);
    }
    EXPECT_EQ(diff.ptr<uint8_t>(10)[12], expected) << difference;
  }
}

TEST(DisDiffMask, OnePixelSpreadsToThirteenSquare) {
  Scene s;
  s.ref_bgr = cv::Mat(31, 31, CV_8UC3, cv::Scalar(50, 50, 50));
  s.cur_bgr = s.ref_bgr.clone();
  s.ref_gray = cv::Mat(31, 31, CV_8UC1, cv::Scalar(50));
  s.cur_gray = s.ref_gray.clone();
  s.cur_gray.at<uint8_t>(15, 15) = 250;
  s.valid = cv::Mat(31, 31, CV_8UC1, cv::Scalar(255));
  s.face = cv::Mat::zeros(31, 31, CV_8UC1);
  mqv::Mat diff(31, 31, mqv::MQV_8UC1);
  diff.setTo(0);
  calc_dis_diffmask_midlow(images_of(s), diff, 1.0f, false, effect_param{});
  const cv::Mat out = cv_of(diff);
  EXPECT_EQ(out.at<uint8_t>(15, 15), 128);
  // The 7 x 7 maximum widens the pixel to 7, and the 7 x 7 mean adds 3 on each side: 13. A corner
  // still gets 128 / 49, rounded to 3, so it counts as nonzero.
  EXPECT_EQ(cv::countNonZero(out), 13 * 13);
  EXPECT_EQ(cv::countNonZero(out(cv::Rect(9, 9, 13, 13))), 13 * 13);
}

}  // namespace
}  // namespace vorta

namespace vorta {
namespace {

TEST(DisDiffMask, DumpsItsStepsAtLevelSix) {
  const std::string folder = testing::TempDir();
  ghost_dump::GlobalDumpPath = folder.c_str();
  ghost_dump::GlobalDumpName = "shot";
  const Scene s = make_scene(4);
  const std::string final_map = folder + "/shot_dis_diff_norm_map_final_56x40.gray";
  std::remove(final_map.c_str());
  // Level 5 has to come first: the file written at level 6 would make its check fail.
  for (const int level : {5, 6}) {
    mqv::default_loglevel = level;
    mqv::Mat diff(40, 56, mqv::MQV_8UC1);
    diff.setTo(0);
    calc_dis_diffmask_norm(images_of(s), diff, 1.0f, false, effect_param{});
    // Reset before the ASSERT, which leaves the test at once on failure.
    mqv::default_loglevel = 0;
    FILE* f = std::fopen(final_map.c_str(), "rb");
    ASSERT_EQ(f != nullptr, level == 6);
    if (!f) continue;
    // The spare byte reveals a file that is too long: fread would then return 2241.
    std::vector<uint8_t> bytes(40 * 56 + 1);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), 40u * 56u);
    std::fclose(f);
    EXPECT_EQ(std::memcmp(bytes.data(), diff.data, 40 * 56), 0);
  }
  ghost_dump::GlobalDumpPath = ".";
}

}  // namespace
}  // namespace vorta
