#include "stages/pixels/noise_backfill.h"

#include <algorithm>
#include <initializer_list>
#include <opencv2/imgproc.hpp>

#include "image/mqv/cv_view.h"
#include "image/mqv/error.h"
#include "image/mqv/log.h"
#include "image/mqv/parallel.h"
#include "runtime/base/arith.h"
#include "runtime/platform/log.h"
#include "stages/raw/bayer.h"

namespace vorta {
namespace {

constexpr int kMaxIntensity = 100;
constexpr int kMaskMax = 255;
constexpr int64_t kStripePixels = 262144;

// The mask step: a mask value m pulls the weight toward the region's weight by m / 256; a mask of 0
// keeps it. The choice is by bit masks, so that the RGB forms' row loops have no branch.
int32_t masked(int32_t w, int32_t m, int32_t region) {
  const int32_t pulled = ((kMaskMax - m) * w + m * region) >> 8;
  const int32_t keep = -static_cast<int32_t>(m == 0);
  return (w & keep) | (pulled & ~keep);
}

// Sky masks count half again as strong in the RGB forms.
int32_t sky_boost(int32_t m) { return std::min((3 * m) >> 1, kMaskMax); }

// The weights of a row of cells, each spread over its cell's two columns: the base weight pulled
// by the cell's sky, face and ghost values, in that order. cell holds a weight a cell between the
// two loops, so that the first takes vector lanes.
struct CellWeights {
  int32_t base, sky, face, ghost;
  void spread(const uint8_t* s, const uint8_t* f, const uint8_t* g, int cells, int32_t* cell,
              int32_t* out) const {
    const int32_t b = base, ks = sky, kf = face, kg = ghost;
    for (int x = 0; x < cells; ++x) cell[x] = masked(masked(masked(b, s[x], ks), f[x], kf), g[x], kg);
    for (int x = 0; x < cells; ++x) out[2 * x] = out[2 * x + 1] = cell[x];
  }
};

// One row of RAW samples, each moved toward its noisy value by its own weight: plain pointers and a
// count, so that the loop takes vector lanes.
void backfill_raw_row(const int16_t* noisy, uint16_t* den, const int32_t* weight, int n) {
  for (int x = 0; x < n; ++x) {
    const int32_t o = std::max<int32_t>(noisy[x], 0);
    const int32_t d = den[x];
    const int32_t diff = static_cast<int16_t>(o - d);
    den[x] = static_cast<uint16_t>(d + ((512 + weight[x] * diff) >> 10));
  }
}

bool base_in_range(int base, const char* function) {
  if (base >= 0 && base <= kMaxIntensity) return true;
  __android_log_print(ANDROID_LOG_ERROR, mqv::kLogTag, "Assert occurs: %s, at %s:%s:%d: ",
                      "denoise_intensity >= 0 && denoise_intensity <= 100", function, __FILE__, __LINE__);
  return false;
}

double stripes(int64_t pixels) { return static_cast<double>(pixels / kStripePixels); }

// The per-pixel weights of the RGB forms: at(y, base, face) gives the base and face weights of a pixel
// of denoised luminance y.
struct FlatWeight {
  int32_t base, face;
  void at(int32_t, int32_t& b, int32_t& f) const {
    b = base;
    f = face;
  }
};

// Shadow weight up to lo, highlight weight from hi, a line between; the face line runs from
// (lo, face shadow) through (face_hi, face highlight) and keeps its slope up to hi.
struct ToneWeight {
  int32_t lo, hi;
  int32_t hl, sh, hl_face, sh_face;
  float a, b, c, e;
  // The line is evaluated for every y, and the flat ends replace it through bit masks: the compiler
  // keeps a choice by ?: of a converted float as a branch, and the row loop would take no vector lanes.
  void at(int32_t y, int32_t& base, int32_t& face) const {
    const uint32_t lineBase = static_cast<uint32_t>(static_cast<int32_t>(a * static_cast<float>(y) + b));
    const uint32_t lineFace = static_cast<uint32_t>(static_cast<int32_t>(c * static_cast<float>(y) + e));
    const uint32_t high = 0u - static_cast<uint32_t>(y >= hi);
    const uint32_t shadow = ~high & (0u - static_cast<uint32_t>(y <= lo));
    base = static_cast<int32_t>(lineBase ^ (((lineBase ^ static_cast<uint32_t>(hl)) & high) |
                                            ((lineBase ^ static_cast<uint32_t>(sh)) & shadow)));
    face = static_cast<int32_t>(lineFace ^ (((lineFace ^ static_cast<uint32_t>(hl_face)) & high) |
                                            ((lineFace ^ static_cast<uint32_t>(sh_face)) & shadow)));
  }
};

// Shared body of the RGB forms; noisy(y) gives row y's reader before denoising, whose (x, k) is channel
// k of pixel x.
template <typename Noisy, typename Weight>
void rgb_backfill(const Noisy& noisy, mqv::Mat& den, const RgbBackfill& k, const mqv::Mat& masks,
                  const Weight& weight) {
  const int32_t maxv = (1 << k.bits) - 1;
  const int32_t w_sky = backfill_weight(k.sky);
  const int rows = den.rows;
  const int cols = den.cols;
  const uint8_t* face_plane = masks.data;
  const uint8_t* sky_plane = masks.data + static_cast<size_t>(rows) * cols;
  mqv::parallel_for(
      mqv::Range(0, rows),
      [&](const mqv::Range& r) {
        // Locals, not the closure's references: the stores into den could otherwise reach them, and
        // the row loop would reload them on every pixel.
        const int32_t top = maxv, sky = w_sky;
        const int width = cols;
        const Weight tone = weight;
        for (int y = r.start; y < r.end; ++y) {
          int16_t* d = den.ptr<int16_t>(y);
          const uint8_t* mf = face_plane + static_cast<size_t>(y) * width;
          const uint8_t* ms = sky_plane + static_cast<size_t>(y) * width;
          const auto n = noisy(y);
          for (int x = 0; x < width; ++x) {
            int32_t n_sum = 0;
            int32_t o_sum = 0;
            for (int c = 0; c < 3; ++c) {
              n_sum += std::clamp<int32_t>(n(x, c), 0, top);
              o_sum += d[3 * x + c];
            }
            const int32_t diff = (n_sum - o_sum) / 3;
            int32_t w = 0;
            int32_t w_face = 0;
            tone.at(o_sum / 3, w, w_face);
            // A sky mask of 0 leaves the weight as it is.
            w = masked(masked(w, sky_boost(ms[x]), sky), mf[x], w_face);
            const int32_t delta = (w * diff) >> 10;
            for (int c = 0; c < 3; ++c)
              d[3 * x + c] = static_cast<int16_t>(std::clamp(d[3 * x + c] + delta, 0, top));
          }
        }
      },
      stripes(int64_t{rows} * cols));
}

// Row readers of the noisy image: one interleaved image, or three planes.
auto interleaved(const mqv::Mat& ori) {
  return [&ori](int y) {
    const int16_t* row = ori.ptr<int16_t>(y);
    return [row](int x, int c) { return row[3 * x + c]; };
  };
}

auto planar(const std::vector<mqv::Mat>& ori) {
  return [&ori](int y) {
    const int16_t* b = ori[0].ptr<int16_t>(y);
    const int16_t* g = ori[1].ptr<int16_t>(y);
    const int16_t* r = ori[2].ptr<int16_t>(y);
    return [b, g, r](int x, int c) { return c == 0 ? b[x] : c == 1 ? g[x] : r[x]; };
  };
}

bool rgb_shapes_fit(const mqv::Mat& den, const mqv::Mat& masks, int bits) {
  return den.channels() == 3 && den.elemSize() == 6 && masks.data != nullptr && bits >= 1 && bits <= 15;
}

}  // namespace

int backfill_weight(int intensity) {
  const float x = static_cast<float>(kMaxIntensity - intensity) / 100.0f * 1024.0f;
  return saturate_trunc<int32_t>(static_cast<double>(x) + 0.5);
}

Status backfill_raw_noise_with_mask(const _tag_RAWImage& ori, _tag_RAWImage& den, const RawBackfill& k,
                                    const mqv::Mat& masks) {
  if (!base_in_range(k.base, __func__)) return kInvalidArgument;
  if (k.base == kMaxIntensity && k.face == kMaxIntensity && k.sky == kMaxIntensity &&
      k.ghost == kMaxIntensity) {
    return kOk;
  }
  if (!valid_pattern(ori.bayer)) {
    __android_log_print(ANDROID_LOG_ERROR, mqv::kLogTag,
                        "Error occurs (%s) at %s:%s:%d: Unknown u32PixelArrayFormat  %d\n",
                        mqv::errorStr(mqv::kStsBadArg), __func__, __FILE__, __LINE__, ori.bayer);
    return kInvalidArgument;
  }
  const int w = den.i32Width;
  const int h = den.i32Height;
  if (ori.data == nullptr || den.data == nullptr || masks.data == nullptr || ori.i32Width != w ||
      ori.i32Height != h) {
    return kInvalidArgument;
  }
  const int32_t w_base = backfill_weight(k.base);
  const int32_t w_sky = backfill_weight(k.sky);
  const int32_t w_face = backfill_weight(k.face);
  const int32_t w_ghost = backfill_weight(k.ghost);
  const int cw = w / 2;
  const size_t quarter = static_cast<size_t>(w) * h / 4;
  const uint8_t* face_plane = masks.data;
  const uint8_t* sky_plane = masks.data + quarter;
  const uint8_t* ghost_plane = masks.data + 2 * quarter;
  const size_t ori_stride = ori.step >= 2 * w ? ori.step / 2 : w;
  const size_t den_stride = den.step >= 2 * w ? den.step / 2 : w;
  const auto* noisy = reinterpret_cast<const int16_t*>(ori.data);
  uint16_t* out = den.data;
  const CellWeights weights{w_base, w_sky, w_face, w_ghost};

  mqv::parallel_for(
      mqv::Range(0, h / 2),
      [=](const mqv::Range& r) {
        std::vector<int32_t> cell_weight(static_cast<size_t>(cw)), sample_weight(2 * static_cast<size_t>(cw));
        for (int cy = r.start; cy < r.end; ++cy) {
          const size_t m_row = static_cast<size_t>(cy) * cw;
          weights.spread(sky_plane + m_row, face_plane + m_row, ghost_plane + m_row, cw, cell_weight.data(),
                         sample_weight.data());
          for (int p = 0; p < 2; ++p) {
            const size_t row = 2 * static_cast<size_t>(cy) + p;
            backfill_raw_row(noisy + row * ori_stride, out + row * den_stride, sample_weight.data(), 2 * cw);
          }
        }
      },
      stripes(int64_t{w} * h));
  return kOk;
}

Status backfill_rgb_lumnoise_with_mask(const mqv::Mat& ori, mqv::Mat& den, const RgbBackfill& k,
                                       const mqv::Mat& masks) {
  MQV_LOG("function %s in", __func__);
  if (!base_in_range(k.base, __func__)) return kInvalidArgument;
  if (!rgb_shapes_fit(den, masks, k.bits) || ori.rows != den.rows || ori.cols != den.cols ||
      ori.elemSize() != 6) {
    return kInvalidArgument;
  }
  const FlatWeight weight{.base = backfill_weight(k.base), .face = backfill_weight(k.face)};
  rgb_backfill(interleaved(ori), den, k, masks, weight);
  MQV_LOG("function %s out", __func__);
  return kOk;
}

Status backfill_rgb_lumnoise_channel_with_mask(const std::vector<mqv::Mat>& ori, mqv::Mat& den,
                                               const RgbBackfill& k, const mqv::Mat& masks) {
  MQV_LOG("function %s in", __func__);
  if (!base_in_range(k.base, __func__)) return kInvalidArgument;
  if (!rgb_shapes_fit(den, masks, k.bits) || ori.size() != 3) return kInvalidArgument;
  for (const mqv::Mat& p : ori) {
    if (p.rows != den.rows || p.cols != den.cols || p.elemSize() != 2) return kInvalidArgument;
  }
  const FlatWeight weight{.base = backfill_weight(k.base), .face = backfill_weight(k.face)};
  rgb_backfill(planar(ori), den, k, masks, weight);
  MQV_LOG("function %s out", __func__);
  return kOk;
}

Status backfill_rgb_lumnoise_with_mask_tunning(const mqv::Mat& ori, mqv::Mat& den, const RgbBackfill& k,
                                               const mqv::Mat& masks) {
  MQV_LOG_AT(2, "function %s in", __func__);
  if (!base_in_range(k.base, __func__)) return kInvalidArgument;
  if (!rgb_shapes_fit(den, masks, k.bits) || k.bits < 8 || ori.rows != den.rows || ori.cols != den.cols ||
      ori.elemSize() != 6) {
    return kInvalidArgument;
  }
  const auto rounded = [](float x) { return saturate_trunc<int32_t>(static_cast<double>(x) + 0.5); };
  const float keep = static_cast<float>(kMaxIntensity - k.base) / 100.0f;
  const float keep_face = static_cast<float>(kMaxIntensity - k.face) / 100.0f;
  ToneWeight weight;
  weight.hl = rounded(keep * static_cast<float>(k.highlight_ratio) / 100.0f * 1024.0f);
  weight.sh = rounded(keep * static_cast<float>(k.shadow_ratio) / 100.0f * 1024.0f);
  weight.hl_face = rounded(static_cast<float>(k.face_highlight_ratio) / 100.0f * keep_face * 1024.0f);
  weight.sh_face = rounded(keep_face * static_cast<float>(k.face_shadow_ratio) / 100.0f * 1024.0f);
  const int s = k.bits - 8;
  weight.lo = 32 << s;
  weight.hi = 224 << s;
  const int32_t face_hi = 64 << s;
  weight.a = static_cast<float>(weight.hl - weight.sh) / static_cast<float>(weight.hi - weight.lo);
  weight.b = static_cast<float>(weight.hi * weight.sh - weight.lo * weight.hl) /
             static_cast<float>(weight.hi - weight.lo);
  weight.c = static_cast<float>(weight.hl_face - weight.sh_face) / static_cast<float>(face_hi - weight.lo);
  weight.e = static_cast<float>(face_hi * weight.sh_face - weight.lo * weight.hl_face) /
             static_cast<float>(face_hi - weight.lo);
  rgb_backfill(interleaved(ori), den, k, masks, weight);
  MQV_LOG_AT(2, "function %s out", __func__);
  return kOk;
}

namespace {

// Each source resized bilinearly into a rows x cols 8-bit plane, the planes back to back from dst's
// first byte; an empty source gives a plane of zeros.
void pack_planes(std::initializer_list<const mqv::Mat*> sources, int rows, int cols, mqv::Mat& dst) {
  size_t at = 0;
  for (const mqv::Mat* source : sources) {
    mqv::Mat plane(rows, cols, mqv::MQV_8UC1, dst.data + at);
    at += static_cast<size_t>(rows) * cols;
    if (source->empty()) {
      plane.setTo(0);
      continue;
    }
    cv::Mat out = mqv::cvView(plane);
    cv::resize(mqv::cvView(*source), out, out.size(), 0, 0, cv::INTER_LINEAR);
  }
}

}  // namespace

void pack_full_masks(const mqv::Mat& a, const mqv::Mat& b, mqv::Mat& dst) {
  pack_planes({&a, &b}, dst.rows, dst.cols, dst);
}

void pack_half_masks(const mqv::Mat& a, const mqv::Mat& b, const mqv::Mat& c, mqv::Mat& dst) {
  pack_planes({&a, &b, &c}, dst.rows / 2, dst.cols / 2, dst);
}

}  // namespace vorta
