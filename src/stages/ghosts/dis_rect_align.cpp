#include "stages/ghosts/dis_rect_align.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "image/imgproc/box_filter.h"
#include "image/mqv/cv_view.h"
#include "image/mqv/dump.h"
#include "image/mqv/error.h"
#include "image/mqv/log.h"
#include "image/mqv/mask_ops.h"
#include "image/mqv/parallel.h"
#include "stages/ghosts/region_rects.h"
#include "stages/raw/raw_warp.h"

namespace vorta {

namespace {

constexpr int32_t kFadeRadius = 8;       // 17 x 17 fade windows
constexpr int32_t kSmallRectArea = 290;  // below it the flow fades to its local mean, not to 0
constexpr float kInv128 = 1.0f / 128.0f;

mqv::Mat roi_copy(const mqv::Mat& image, const mqv::Rect& roi) {
  mqv::Mat copy;
  mqv::Mat(image, roi).copyTo(copy);
  return copy;
}

// The reason the second rectangle cannot take the flow, or null when it can.
const char* second_rect_refusal(const __tag_rect& r, const mqv::Mat& x2, const mqv::Mat& y2,
                                const DisFlowImages& pair) {
  if (r.bottom == r.top || r.right == r.left) return "N1";
  if (x2.rows == 0 || x2.cols == 0 || y2.rows == 0 || y2.cols == 0) return "N2";
  if (x2.rows != y2.rows || x2.cols != y2.cols) return "N3";
  if (r.bottom > x2.rows || r.right > x2.cols || r.left < 0 || r.top < 0) return "N4";
  for (const mqv::Mat* m : {&pair.ref, &pair.ref_companion, &pair.cur, &pair.cur_companion}) {
    if (r.right > m->cols || r.bottom > m->rows) return "N5";
  }
  return nullptr;
}

// Widens one side pair of a rectangle to at least `grid`, towards the far side first.
void widen(int32_t& lo, int32_t& hi, int32_t grid, int32_t size) {
  if (hi - lo >= grid) return;
  if (hi + grid <= size) {
    hi += grid;
  } else if (lo - grid >= 0) {
    lo -= grid;
  } else {
    lo = 0;
    hi = size;
  }
}

// The flow maps' values that the fade arithmetic of a pixel outside the rectangle returns unchanged:
// any but -0, infinities, NaNs and magnitudes that overflow when multiplied by 128.
bool plain_flow(const mqv::Mat& flow) {
  constexpr uint32_t kNegativeZero = 0x80000000u, kHuge = (100u + 127u) << 23;  // |v| >= 2^100
  uint32_t odd = 0;  // summed without a branch, so that the loop runs in vector lanes
  for (int32_t r = 0; r < flow.rows; ++r) {
    const float* u = flow.ptr<float>(r);
    for (int32_t c = 0; c < flow.cols; ++c) {
      const uint32_t bits = std::bit_cast<uint32_t>(u[c]);
      odd |=
          static_cast<uint32_t>(bits == kNegativeZero) | static_cast<uint32_t>((bits & 0x7fffffffu) >= kHuge);
    }
  }
  return odd == 0;
}

// The feather weight inside `area`: 128 on the rectangle, its 17 x 17 minimum, then its 17 x 17 mean.
// Both filters look 8 pixels away, so they run on the area widened by 16, whose cut sides (those
// inside the image) are too far from the area to reach it.
mqv::Mat fade_weight(const mqv::Rect& rect, const mqv::Rect& area, int32_t rows, int32_t cols) {
  constexpr int32_t kReach = 2 * kFadeRadius;
  const int32_t left = std::max(area.x - kReach, 0), top = std::max(area.y - kReach, 0);
  const int32_t right = std::min(area.x + area.width + kReach, cols);
  const int32_t bottom = std::min(area.y + area.height + kReach, rows);
  mqv::Mat weight(bottom - top, right - left, mqv::MQV_8UC1);
  weight.setTo(0);
  mqv::Mat(weight, mqv::Rect(rect.x - left, rect.y - top, rect.width, rect.height)).setTo(128);
  mqv::min_filter(weight, kFadeRadius);
  mqv::boxFilter(weight, weight, -1, mqv::Size(2 * kFadeRadius + 1, 2 * kFadeRadius + 1));
  return mqv::Mat(weight, mqv::Rect(area.x - left, area.y - top, area.width, area.height));
}

// One row of the fade, with the support (128 where the weight is nonzero) taken from the weight.
void fade_row(float* u, const uint8_t* m, const float* mean, float small, int32_t n) {
  for (int32_t c = 0; c < n; ++c) {
    const float fm = m[c], fs = m[c] ? 128.0f : 0.0f;
    const float faded = (u[c] * fm + mean[c] * small * (128.0f - fm)) * kInv128;
    u[c] = (faded * fs + u[c] * (128.0f - fs)) * kInv128;
  }
}

}  // namespace

void fade_rect_flow(mqv::Mat& x, mqv::Mat& y, const mqv::Rect& rect) {
  const int32_t rows = x.rows, cols = x.cols;
  const bool small = rect.width * rect.height < kSmallRectArea;
  // Outside the rectangle the weight and the support are 0, and the arithmetic returns a plain flow
  // as it was whatever the mean; inside it the weight depends on the rectangle alone. So plain maps
  // fade the rectangle only, and need the mean only where it is not multiplied by 0. Other maps
  // take the whole-map arithmetic, which turns their -0 into +0 and spreads their NaNs.
  const bool plain = plain_flow(x) && plain_flow(y);
  const mqv::Rect area = plain ? rect : mqv::Rect(0, 0, cols, rows);
  if (area.width <= 0 || area.height <= 0) return;
  const mqv::Mat weight = fade_weight(rect, area, rows, cols);
  const mqv::Size window(2 * kFadeRadius + 1, 2 * kFadeRadius + 1);
  mqv::Mat mean_x, mean_y;
  std::vector<float> zeros;
  if (small || !plain) {
    mqv::boxFilterWindow(x, mean_x, mqv::MQV_32F, window, area);
    mqv::boxFilterWindow(y, mean_y, mqv::MQV_32F, window, area);
  } else {
    zeros.assign(area.width, 0.0f);  // the mean times a small switch of 0 adds a zero to a plain flow
  }
  const float switch_small = small ? 1.0f : 0.0f;
  mqv::parallel_for(
      mqv::Range(0, area.height),
      [&](const mqv::Range& range) {
        for (int32_t r = range.start; r < range.end; ++r) {
          const uint8_t* m = weight.ptr<uint8_t>(r);
          fade_row(x.ptr<float>(area.y + r) + area.x, m, zeros.empty() ? mean_x.ptr<float>(r) : zeros.data(),
                   switch_small, area.width);
          fade_row(y.ptr<float>(area.y + r) + area.x, m, zeros.empty() ? mean_y.ptr<float>(r) : zeros.data(),
                   switch_small, area.width);
        }
      },
      static_cast<double>(rows * cols / 65536));  // the maps' stripes, as the whole-map fade took
}

void refine_dis_offset_2(mqv::DISOpticalFlow& dis, const DisFlowImages& pair, mqv::Mat& x, mqv::Mat& y,
                         __tag_rect rect, const char* tag, const mqv::DumpTarget& dump) {
  const mqv::Rect roi(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
  mqv::Mat ref = roi_copy(pair.ref, roi);
  MQV_LOG_AT(0, "NI1");
  mqv::Mat cur = roi_copy(pair.cur, roi);
  MQV_LOG_AT(0, "NI2");
  mqv::Mat ref_companion = roi_copy(pair.ref_companion, roi);
  MQV_LOG_AT(0, "NI3");
  mqv::Mat cur_companion = roi_copy(pair.cur_companion, roi);
  MQV_LOG_AT(0, "NI4");
  mqv::Mat flow_x(x, roi);
  MQV_LOG_AT(0, "NI5");
  mqv::Mat flow_y(y, roi);
  MQV_LOG_AT(0, "NI6");
  mqv::dump_raw(dump, ref.data, ref.rows * ref.cols,
                mqv::dump_path(dump.folder, nullptr, mqv::dump_label("dis_input_%s_ref_roi_img", tag),
                               ref.cols, ref.rows, "gray"));
  mqv::dump_raw(dump, cur.data, cur.rows * cur.cols,
                mqv::dump_path(dump.folder, nullptr, mqv::dump_label("dis_input_%s_cur_roi_img", tag),
                               cur.cols, cur.rows, "gray"));
  dis.calc(ref, cur, ref_companion, cur_companion, flow_x, flow_y);

  const int32_t rows = x.rows, cols = x.cols;
  mqv::dump_f32_gray(dump, x.ptr<float>(0), cols, rows, x.step / 4, 128, 1.0f,
                     mqv::dump_path(dump.folder, nullptr, "refine_dis_OffsetX_ori", cols, rows, "gray"));
  mqv::dump_f32_gray(dump, y.ptr<float>(0), cols, rows, y.step / 4, 128, 1.0f,
                     mqv::dump_path(dump.folder, nullptr, "refine_dis_OffsetY_ori", cols, rows, "gray"));
  fade_rect_flow(x, y, roi);
  mqv::dump_f32_gray(dump, x.ptr<float>(0), cols, rows, x.step / 4, 128, 1.0f,
                     mqv::dump_path(dump.folder, nullptr, "refine_dis_OffsetX_refine", cols, rows, "gray"));
  mqv::dump_f32_gray(dump, y.ptr<float>(0), cols, rows, y.step / 4, 128, 1.0f,
                     mqv::dump_path(dump.folder, nullptr, "refine_dis_OffsetY_refine", cols, rows, "gray"));
}

void dis_rectalign(MHandle mm, mqv::DISOpticalFlow& dis, const mqv::Mat& mask, const DisFlowImages& pair,
                   mqv::Mat& x, mqv::Mat& y, const DisRectOptions& options, const DisSecondFlow& second) {
  const int32_t rows = mask.rows, cols = mask.cols;
  MQV_Assert(mask.type() == mqv::MQV_8UC1);
  for (const mqv::Mat* flow : {&x, &y}) {
    MQV_Assert(flow->type() == mqv::MQV_32FC1 && flow->rows == rows && flow->cols == cols);
  }
  for (const mqv::Mat* image : {&pair.ref, &pair.ref_companion, &pair.cur, &pair.cur_companion}) {
    MQV_Assert(image->rows == rows && image->cols == cols);
  }
  __tag_rect rects[kMaxRegionRects];
  int32_t n = 0, area = 0;
  RegionMask(mm, mask.data, cols, rows, mask.step, rects, &n,
             {options.grid, options.whole_image, options.check_area, options.dump}, &area);

  const bool special = options.second_rect_search && std::strcmp(options.tag, "norm_mid") == 0 &&
                       options.whole_image && options.check_area && n == 1;
  __tag_rect second_rects[kMaxRegionRects];
  int32_t second_n = 0;
  if (special) {
    RegionMask(mm, mask.data, cols, rows, mask.step, second_rects, &second_n,
               {options.grid, options.second_whole_image, false, options.dump}, &area);
    if (area == 1 && second.area_exceeded) *second.area_exceeded = 1;
  }
  for (int32_t k = 0; k < n; ++k) {
    widen(rects[k].left, rects[k].right, options.grid, cols);
    widen(rects[k].top, rects[k].bottom, options.grid, rows);
  }
  MQV_LOG_AT(1, "%s_dis rect num=%d", options.tag, n);

  // Without the second search the second maps are only copies, and nothing reads them before the
  // last rectangle's copy replaces the others: that one is made after the loop.
  bool copy_last = false;
  for (int32_t k = 0; k < n; ++k) {
    const __tag_rect& r = rects[k];
    MQV_LOG_AT(1, "%s_dis rect[%d] left=%d, top=%d, right=%d, bottom=%d", options.tag, k, r.left, r.top,
               r.right, r.bottom);
    refine_dis_offset_2(dis, pair, x, y, r, options.tag, options.dump);
    if (!second.x || !second.y) continue;
    if (!special) {
      copy_last = true;
      continue;
    }
    MQV_LOG_AT(0, "L1");
    // The second search may find fewer rectangles than the first; a missing one is empty.
    const __tag_rect r2 = k < second_n ? second_rects[k] : __tag_rect{0, 0, 0, 0};
    if (const char* refusal = second_rect_refusal(r2, *second.x, *second.y, pair)) {
      MQV_LOG_AT(0, "%s", refusal);
      x.copyTo(*second.x);
      y.copyTo(*second.y);
    } else {
      refine_dis_offset_2(dis, pair, *second.x, *second.y, r2, options.tag, options.dump);
    }
  }
  if (copy_last) {
    x.copyTo(*second.x);
    y.copyTo(*second.y);
  }
  MQV_LOG_AT(0, "L2");
}

void narrow_valid_rect_by_flow(__tag_rect& valid, const mqv::Mat& dis_x, const mqv::Mat& dis_y,
                               const mqv::Mat* flow_x, const mqv::Mat* flow_y) {
  mqv::Mat total_x, total_y;
  if (flow_x != nullptr && flow_y != nullptr) {
    total_x = mqv::Mat(dis_x.rows, dis_x.cols, mqv::MQV_32FC1);
    total_y = mqv::Mat(dis_y.rows, dis_y.cols, mqv::MQV_32FC1);
    cv::Mat ox = mqv::cvView(total_x), oy = mqv::cvView(total_y);
    cv::add(mqv::cvView(*flow_x), mqv::cvView(dis_x), ox);
    cv::add(mqv::cvView(*flow_y), mqv::cvView(dis_y), oy);
  }
  const bool summed = !total_x.empty();
  // The crop helper works on inclusive rectangles.
  __tag_rect inclusive = {valid.left, valid.top, valid.right - 1, valid.bottom - 1};
  get_croprect(summed ? total_x : dis_x, summed ? total_y : dis_y, inclusive);
  valid = {inclusive.left, inclusive.top, inclusive.right + 1, inclusive.bottom + 1};
}

}  // namespace vorta
