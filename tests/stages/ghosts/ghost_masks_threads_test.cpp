// The ghost stages on images large enough for the loop pool give the same bytes as run on one thread.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "image/mqv/cv_view.h"
#include "image/mqv/parallel.h"
#include "stages/ghosts/awb_adjust_mask.h"
#include "stages/ghosts/dis_diff_mask.h"
#include "stages/ghosts/hard_mask_refine.h"

namespace vorta {
namespace {

// The product is 142800 pixels. At or below the threshold the plain run would not use the pool
// either, and the comparison would show nothing.
constexpr int kRows = 340, kCols = 420;  // above the pool's threshold of 131072 pixels

// A loop nested in another runs on its caller's thread alone.
template <typename F>
void on_one_thread(const F& f) {
  // The two indices make this an outer loop, so the loops inside f count as nested. Only the part
  // that starts at 0 calls f, so it runs once even if one part gets both indices. The tests read
  // f's results right afterwards, which relies on parallel_for waiting for its parts.
  mqv::parallel_for(
      mqv::Range(0, 2),
      [&](const mqv::Range& r) {
        if (r.start == 0) f();
      },
      2);
}

// hi is exclusive, and the same seed gives the same image, so inputs built separately for two runs
// are equal. With hi = 2 the blur rounds mixed 0s and 1s into patches of either value.
mqv::Mat random_image(int type, uint32_t seed, int lo = 0, int hi = 256) {
  mqv::Mat m(kRows, kCols, type);
  cv::Mat v = mqv::cvView(m);
  cv::RNG(seed).fill(v, cv::RNG::UNIFORM, lo, hi);
  cv::GaussianBlur(v, v, cv::Size(5, 5), 1.5);
  return m;
}

mqv::Mat copy_of(const mqv::Mat& m) {
  mqv::Mat c;
  m.copyTo(c);
  return c;
}

// countNonZero takes one channel, so both images must be single-channel, and of the same size.
bool same(const mqv::Mat& a, const mqv::Mat& b) {
  return cv::countNonZero(mqv::cvView(a) != mqv::cvView(b)) == 0;
}

TEST(GhostMasksThreads, DisDifferenceMasks) {
  for (const bool norm : {false, true}) {
    // The current frame differs from the reference in a moved patch only.
    const mqv::Mat ref = random_image(mqv::MQV_8UC3, 1), ref_gray = random_image(mqv::MQV_8UC1, 3);
    const mqv::Mat cur = copy_of(ref), cur_gray = copy_of(ref_gray);
    mqv::cvView(cur)(cv::Rect(100, 80, 90, 70)).setTo(cv::Scalar(250, 20, 90));
    mqv::cvView(cur_gray)(cv::Rect(100, 80, 90, 70)).setTo(200);
    const mqv::Mat valid = random_image(mqv::MQV_8UC1, 5), face = random_image(mqv::MQV_8UC1, 6);
    effect_param effect{};
    effect.face_num = 1;
    mqv::Mat outs[2];
    for (int run = 0; run < 2; ++run) {
      // Each run gets its own copies of the colour pair, so whatever the first run does to them
      // cannot change the second run's input.
      const DisPairImages pair = {copy_of(ref), copy_of(cur), ref_gray, cur_gray, valid, face};
      outs[run] = mqv::Mat(kRows, kCols, mqv::MQV_8UC1);
      // Zeroing gives both outputs the same bytes wherever the call writes nothing.
      outs[run].setTo(0);
      auto call = [&] {
        if (norm) {
          calc_dis_diffmask_norm(pair, outs[run], 0.5f, true, effect);
        } else {
          calc_dis_diffmask_midlow(pair, outs[run], 0.5f, true, effect);
        }
      };
      if (run == 0) {
        call();
      } else {
        on_one_thread(call);
      }
    }
    EXPECT_TRUE(same(outs[0], outs[1])) << norm;
    // Two empty masks would also be equal, so the patch must have left a mark.
    EXPECT_GT(cv::countNonZero(mqv::cvView(outs[0])), 0);
  }
}

TEST(GhostMasksThreads, HardMasks) {
  std::vector<mqv::Mat> results[2];
  for (int run = 0; run < 2; ++run) {
    HardMaskInputs in;
    for (int i = 0; i < 3; ++i) {
      in.grays.push_back(random_image(mqv::MQV_8UC1, 10 + i));
      in.bright.push_back(random_image(mqv::MQV_8UC1, 20 + i, 180, 256));
      // The raws have four times the masks' size per side, and their values 0 to 4095 fill the 12
      // bits set below.
      mqv::Mat raw(4 * kRows, 4 * kCols, mqv::MQV_16SC1);
      cv::RNG(30 + i).fill(mqv::cvView(raw), cv::RNG::UNIFORM, 0, 4096);
      in.raws.push_back(raw);
      in.dis_diff.push_back(random_image(mqv::MQV_8UC1, 40 + i, 0, 129));
      results[run].emplace_back(kRows, kCols, mqv::MQV_8UC1);
    }
    in.ghost = random_image(mqv::MQV_8UC1, 50, 0, 2);
    in.hl_ghost = random_image(mqv::MQV_8UC1, 51, 0, 2);
    in.mid_hl_ghost = random_image(mqv::MQV_8UC1, 52, 0, 2);
    in.ref_weights = random_image(mqv::MQV_8UC1, 53);
    in.hl_weights = random_image(mqv::MQV_8UC1, 54);
    in.weights = random_image(mqv::MQV_8UC1, 55);
    in.ref = 2;
    in.bits = 12;
    in.hl_count = in.mid_count = 1;
    // Starting from an error makes the check fail if the lambda is not run. The status is carried
    // out of the lambda because an ASSERT inside would return from the lambda only.
    Status status = kBadState;
    if (run == 0) {
      status = calc_hardmask_dis_refine(in, results[run]);
    } else {
      on_one_thread([&] { status = calc_hardmask_dis_refine(in, results[run]); });
    }
    ASSERT_EQ(status, kOk);
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(same(results[0][i], results[1][i])) << i;
}

TEST(GhostMasksThreads, BlueEnhanceMask) {
  const mqv::Mat bgr = random_image(mqv::MQV_8UC3, 60);
  mqv::Mat gray(kRows, kCols, mqv::MQV_8UC1);
  cv::cvtColor(mqv::cvView(bgr), mqv::cvView(gray), cv::COLOR_BGR2GRAY);
  mqv::Mat a, b;
  calc_awb_adjust_mask(bgr, gray, a);
  on_one_thread([&] { calc_awb_adjust_mask(bgr, gray, b); });
  EXPECT_TRUE(same(a, b));
}

}  // namespace
}  // namespace vorta
