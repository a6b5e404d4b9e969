/*
 * Moves the sharpest of the first `select_range` raw frames to the front and sorts the others from
 * sharp to blurred. select_frames_keshdr first makes a half-size grey thumbnail of every frame,
 * and the scores and the ghost check work on these. Sharpness sums pixel gradients through a
 * histogram, over the first face if one is usable, otherwise over the middle of the image. The
 * ghost check must run before the frames are swapped, because the thumbnails stay in input order.
 */
#include "stages/raw/frame_select.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "image/mqv/cv_view.h"
#include "image/mqv/diff_maps.h"
#include "image/mqv/error.h"
#include "image/mqv/log.h"
#include "image/mqv/parallel.h"
#include "stages/raw/homography.h"
#include "stages/raw/raw_checks.h"

namespace vorta {
namespace {

// Two byte differences of at most 255 each add up to 510, so every magnitude has a bin.
constexpr int kBins = 512;
constexpr int kGhostThreshold = 20;
// Blur ratio of frames when none of them has texture: all equal, so the order stays defined.
constexpr float kNoTextureBlur = 1.0f;

// Reads one row below and one column to the right, so y1 and x1 may not exceed rows - 1 and cols -
// 1; both callers cap them there. Counts add to what `hist` already holds.
void gradient_histogram(const mqv::Mat& g, int* hist, int y0, int y1, int x0, int x1) {
  for (int y = y0; y < y1; ++y) {
    const uint8_t* row = g.ptr(y);
    const uint8_t* next = g.ptr(y + 1);
    for (int x = x0; x < x1; ++x) ++hist[std::abs(next[x] - row[x]) + std::abs(row[x + 1] - row[x])];
  }
}

// The sum of all magnitudes plus once more the largest 5 percent of them.
int top_variance(const int* hist, bool log) {
  int sharp = 0, total = 0;
  for (int b = kBins - 1; b >= 0; --b) {
    sharp += hist[b] * b;
    total += hist[b];
  }
  int top5 = static_cast<int>(static_cast<float>(total) * 0.05f);
  if (log) MQV_LOG("iTopVar = %d, totalPxls = %d, top5Pxl = %d", sharp, total, top5);
  // Walks down from the strongest gradients until the 5 percent are used up. With 100 pixels that
  // is 5: a top bin 40 holding 2 adds 80, and bin 30 holding 10 adds the missing 3 as 90.
  for (int b = kBins - 1; b >= 0; --b) {
    if (top5 <= hist[b]) {
      sharp += b * top5;
      break;
    }
    sharp += hist[b] * b;
    top5 -= hist[b];
  }
  if (log) MQV_LOG("iTopVar = %d", sharp);
  return sharp;
}

}  // namespace

// Scores the middle of the image, from 20 to 80 percent of each side, so 1000 rows give 200 to
// 799. The caller must zero both outputs first, since the results are added to them.
void calc_top_var(const mqv::Mat& gray, int* histogram, int* sharpness) {
  const int R = gray.rows, C = gray.cols;
  const int y_top = std::max(static_cast<int>(static_cast<float>(R) * 0.2f), 1);
  const int x_left = std::max(static_cast<int>(static_cast<float>(C) * 0.2f), 1);
  const int y_bot = std::min(static_cast<int>(static_cast<float>(R) * 0.8f), R - 1);
  const int x_right = std::min(static_cast<int>(static_cast<float>(C) * 0.8f), C - 1);
  MQV_LOG("[y_top,x_left,y_bot,x_right] = [%d,%d,%d,%d]", y_top, x_left, y_bot, x_right);
  gradient_histogram(gray, histogram, y_top, y_bot, x_left, x_right);
  *sharpness += top_variance(histogram, true);
}

// The rectangle is divided by `ratio` to reach thumbnail pixels, so it must match the thumbnail's
// reduction. A rectangle outside the image leaves the loops empty and adds 0.
void calc_top_var_face(const mqv::Mat& gray, int* histogram, int* sharpness, const __tag_rect* face,
                       int ratio) {
  const int R = gray.rows, C = gray.cols;
  const int y0 = std::max(face->top / ratio, 1), y1 = std::min(face->bottom / ratio, R - 1);
  const int x0 = std::max(face->left / ratio, 1), x1 = std::min(face->right / ratio, C - 1);
  gradient_histogram(gray, histogram, y0, y1, x0, x1);
  *sharpness += top_variance(histogram, false);
}

void RAWImage_G_downsample(const _tag_RAWImage& frame, mqv::Mat& gray, int down_ratio) {
  RAW_ASSERT(down_ratio == 2 || down_ratio == 4, "down_ratio == 2 || down_ratio == 4",
             "RAWImage_G_downsample", kRawProcessSource);
  const int w = frame.i32Width, h = frame.i32Height, d = frame.depth;
  gray.create(h / 2, w / 2, mqv::MQV_8UC1);
  int black = frame.lBlackLevel[0];
  // A level that reaches the threshold is taken as 14-bit and brought to the frame's depth: 1024
  // would become 64 at depth 10.
  if (black >= kBlack14Threshold) black = d <= 14 ? black >> (14 - d) : black << (d - 14);
  const float g = frame.ispGain;
  const int gain = static_cast<int>(g >= 0 ? g + 0.5f : g - 0.5f);
  // At depth 10 the sum of two greens is shifted by 1. Greens of 164 over a black of 64 at gain 1
  // give (328 - 128) >> 1 = 100, and a mean of 256 above black already saturates.
  const int shift = d - 9;
  MQV_LOG("width,height,black_g,gain,shift = %d,%d,%d,%d,%d", w, h, black, gain, shift);
  RAW_ASSERT(shift >= 0, "shift >= 0", "RAWImage_G_downsample", kRawProcessSource);
  RAW_ASSERT(gray.depth() == 0, "gray.depth() == 0", "RAWImage_G_downsample", kRawProcessSource);
  if (!valid_pattern(frame.bayer)) {
    RAW_ERROR(mqv::kStsBadArg, "RAWImage_G_downsample", kRawProcessSource, "wrong input bayer format");
  }
  const BayerLayout layout{frame.bayer};
  const int p1 = layout.phase_of(CfaColour::kGr), p2 = layout.phase_of(CfaColour::kGb);
  const int step = frame.step > 0 ? frame.step : 2 * w;
  const auto* base = reinterpret_cast<const uint8_t*>(frame.data);
  mqv::parallel_for(
      mqv::Range(0, h / 2),
      [&](const mqv::Range& r) {
        // Locals: the byte stores below would otherwise reload them.
        const int32_t b2 = 2 * black, k = gain, s = shift, cols = w / 2;
        for (int y = r.start; y < r.end; ++y) {
          const auto* top = reinterpret_cast<const int16_t*>(base + static_cast<ptrdiff_t>(2 * y) * step);
          const auto* bottom =
              reinterpret_cast<const int16_t*>(base + static_cast<ptrdiff_t>(2 * y + 1) * step);
          const int16_t* g1 = (p1 >> 1 ? bottom : top) + (p1 & 1);
          const int16_t* g2 = (p2 >> 1 ? bottom : top) + (p2 & 1);
          uint8_t* out = gray.ptr(y);
          for (int x = 0; x < cols; ++x) {
            const int32_t v = ((g1[2 * x] + g2[2 * x] - b2) * k) >> s;
            out[x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
          }
        }
      },
      static_cast<double>(int64_t{w} * h / 65536));
}

// `grays` must not be empty. The flag is only set to 1 and never cleared, so the caller's value
// survives when little has changed, when there is a single frame or when a side is under 8 pixels.
void detectSceneGhostRatio(const std::vector<mqv::Mat>& grays, int reference, int& ghost_flag) {
  const int w8 = grays[0].cols / 8, h8 = grays[0].rows / 8;
  float ratio = 0;
  if (w8 >= 1 && h8 >= 1 && grays.size() > 1) {
    const int n = static_cast<int>(grays.size());
    std::vector<mqv::Mat> small(n), diff(n);
    for (int i = 0; i < n; ++i) {
      small[i].create(h8, w8, mqv::MQV_8UC1);
      cv::Mat view = mqv::cvView(small[i]);
      cv::resize(mqv::cvView(grays[i]), view, cv::Size(w8, h8), 0, 0, cv::INTER_LINEAR);
      diff[i].create(h8, w8, mqv::MQV_8UC1);
      diff[i].setTo(0);
    }
    // Matching the histograms to the reference first keeps plain brightness differences between
    // frames from counting as change.
    for (int i = 0; i < n; ++i) matchHistogram(small[i], small[reference]);
    auto smooth = [](mqv::Mat& m) {
      cv::Mat v = mqv::cvView(m);
      cv::boxFilter(v, v, -1, cv::Size(3, 3), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
    };
    smooth(small[reference]);
    const __tag_rect all{0, 0, w8, h8};
    for (int i = 0; i < n; ++i) {
      if (i == reference) continue;
      smooth(small[i]);
      mqv::get_diffMap(small[i], small[reference], diff[i], all);
      // diff[reference] starts as zeros and gathers the differences of the other frames, so the
      // mask below covers change in any of them.
      mqv::maxMask(diff[reference], diff[i]);
    }
    mqv::Mat hard(h8, w8, mqv::MQV_8UC1);
    mqv::get_hard_diffMap(diff[reference], hard, small[reference], kGhostThreshold);
    int count = 0;
    for (int y = 0; y < h8; ++y) {
      for (int x = 0; x < w8; ++x) count += hard.ptr(y)[x] != 0;
    }
    ratio = static_cast<float>(count) / static_cast<float>(h8 * w8);
  }
  MQV_LOG("scene detect ghost ratio=%f", static_cast<double>(ratio));
  if (ratio > kSceneGhostRatio) ghost_flag = 1;
}

void select_frames_keshdr(std::vector<RAWImageSelect>& frames, int select_range, int& reference_index,
                          const faceInfo* faces, bool use_face, int& ghost_flag) {
  const int n = static_cast<int>(frames.size());
  if (n == 0) return;
  std::vector<mqv::Mat> grays(n);
  // Every thumbnail first, then one line per frame.
  for (int i = 0; i < n; ++i) RAWImage_G_downsample(frames[i].image, grays[i], 2);
  for (int i = 0; i < n; ++i) {
    MQV_LOG("mf select input[%d/%d] address:%p", i, n, static_cast<void*>(frames[i].image.data));
  }
  std::vector<int> top_var(n, 0);
  std::vector<int> histograms(static_cast<size_t>(n) * kBins, 0);
  const int face_count = faces != nullptr ? faces->lFaceNum : 0;
  MQV_LOG("pface->lFaceNum = %d", face_count);
  const bool by_face = face_count != 0 && use_face && faces->pFaceRects != nullptr;
  mqv::parallel_for(
      mqv::Range(0, n),
      [&](const mqv::Range& r) {
        for (int i = r.start; i < r.end; ++i) {
          // Every frame has its own histogram slice and score slot, so the stripes never write to
          // the same memory.
          int* hist = histograms.data() + static_cast<size_t>(i) * kBins;
          if (by_face) {
            calc_top_var_face(grays[i], hist, &top_var[i], &faces->pFaceRects[0], 2);
          } else {
            calc_top_var(grays[i], hist, &top_var[i]);
          }
        }
      },
      n);
  for (int i = 0; i < n; ++i) MQV_LOG("Ori topVar[%d]:%d", i, top_var[i]);

  int ref = 0, best = 0;
  for (int i = 0; i < std::min(select_range, n); ++i) {
    // Strictly greater: on a tie the earlier frame wins, and with no score above 0 frame 0 stays
    // the reference.
    if (top_var[i] > best) best = top_var[i], ref = i;
  }
  // The index refers to the input order, before the swap below.
  reference_index = ref;
  detectSceneGhostRatio(grays, ref, ghost_flag);
  if (ref > 0) {
    std::swap(frames[0], frames[ref]);
    std::swap(top_var[0], top_var[ref]);
  }
  MQV_LOG("topVar[0]:%d", top_var[0]);
  MQV_LOG("select address:%p", static_cast<void*>(frames[0].image.data));

  int max_all = 0;
  for (int i = 1; i < n; ++i) {
    MQV_LOG("topVar[%d]:%d", i, top_var[i]);
    max_all = std::max(max_all, top_var[i]);
  }
  std::vector<RAWImageSelect> rest;
  for (int i = 1; i < n; ++i) {
    // Relative to the sharpest of the remaining frames, not to frame 0: with a maximum of 1000 a
    // score of 800 gives 0.2 and the sharpest itself 0.
    const float blur =
        max_all > 0 ? static_cast<float>(max_all - top_var[i]) / static_cast<float>(max_all) : kNoTextureBlur;
    MQV_LOG("input[%d/%d] address:%p blurvalue:%f", i, n, static_cast<void*>(frames[i].image.data),
            static_cast<double>(blur));
    frames[i].blurvalue = blur + static_cast<float>(frames[i].blur_offset);
    rest.push_back(frames[i]);
  }
  MQV_LOG("sort mfarray by blurratio");
  // Stable, so frames with equal values keep the order they had after the swap, also when none has
  // texture and all ratios are the same.
  std::stable_sort(rest.begin(), rest.end(), [](const RAWImageSelect& a, const RAWImageSelect& b) {
    return a.blurvalue < b.blurvalue;
  });
  for (int i = 1; i < n; ++i) {
    frames[i] = rest[i - 1];
    MQV_LOG("input[%d/%d] address:%p blurvalue:%f", i, n, static_cast<void*>(frames[i].image.data),
            static_cast<double>(frames[i].blurvalue));
  }
}

}  // namespace vorta
