/*
 * Equalises a one-channel image through lookup tables: each tile gets a table from its clipped
 * histogram, and each pixel blends the tables of the tiles around it. apply picks the sample type
 * and bin count, rescales 16-bit samples when the tables have 4096 bins, and hands over to
 * equalise, which pads the image if the grid does not divide it. tileTables then fills lut_ in
 * parallel over tiles, and mapRows reads it in parallel over rows. The padded image and the tables
 * stay in the object between calls, so one instance serves one apply at a time.
 */
#include "image/imgproc/clahe.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "image/imgproc/loop_helpers.h"
#include "image/mqv/cv_view.h"
#include "image/mqv/error.h"
#include "image/mqv/parallel.h"
#include "runtime/base/arith.h"

namespace vorta::mqv {
namespace {

constexpr int32_t kBins8 = 256;
constexpr int32_t kBins12 = 4096;
constexpr int32_t kBins16 = 65536;
constexpr int32_t kLutBits12 = 12;
constexpr int32_t kFullDepth = 16;

// The tile size is that of the padded image when padding was needed, so tiles_x * tile_w can
// exceed the width of the source.
struct TileLayout {
  int32_t tiles_x, tiles_y;
  int32_t tile_w, tile_h;
};

// Spreads the clipped excess that did not divide evenly over the bins, one count per chosen bin.
void spreadResidual(std::vector<int32_t>& hist, int32_t residual, ResidualMode mode) {
  const int32_t bins = static_cast<int32_t>(hist.size());
  // residual must be at least 1 here, as it divides. It is also below bins, so (residual - 1) *
  // step stays inside the histogram and one pass places every count: 256 bins with residual 100
  // give step 2 and the bins 0, 2, ... 198.
  const int32_t step = std::max(bins / residual, 1);
  switch (mode) {
    case ResidualMode::UP_RESIDUAL:
      for (int32_t i = 0; i < bins && residual > 0; i += step, --residual) ++hist[i];
      break;
    case ResidualMode::DOWN_RESIDUAL:
      for (int32_t i = bins - 1; i >= 0 && residual > 0; i -= step, --residual) ++hist[i];
      break;
    case ResidualMode::MEAN_RESIDUAL:
      while (residual > 0) {
        // The extra 1 makes the stride too wide to use up the residual near the low bins, so a
        // pass reaches further up. With 256 bins and residual 100 the stride is 3 and 86 bins gain
        // a count; the remaining 14 go out at stride 19. Bin 0 gains in every pass, so the loop
        // ends.
        const int32_t s = std::min(bins / residual, bins - 1) + 1;
        for (int32_t i = 0; i < bins && residual > 0; i += s, --residual) ++hist[i];
      }
      break;
    default: break;
  }
}

// One clipped-histogram equalisation table per tile, in row t of lut.
template <typename T>
void tileTables(const Mat& tiles, Mat& lut, const TileLayout& layout, int32_t bins, int32_t clip,
                ResidualMode mode, float lut_scale, const Range& range) {
  // One histogram serves all tiles of this range, hence the refill per tile; parallel ranges each
  // have their own.
  std::vector<int32_t> hist(bins);
  const int32_t table_max = std::numeric_limits<T>::max();
  for (int32_t t = range.start; t < range.end; ++t) {
    const int32_t x0 = (t % layout.tiles_x) * layout.tile_w;
    const int32_t y0 = (t / layout.tiles_x) * layout.tile_h;
    std::fill(hist.begin(), hist.end(), 0);
    for (int32_t y = y0; y < y0 + layout.tile_h; ++y) {
      const T* row = tiles.ptr<T>(y) + x0;
      // The sample is the index, unchecked, so samples must already be below bins; apply caps
      // 16-bit ones for the 4096-bin tables.
      for (int32_t x = 0; x < layout.tile_w; ++x) ++hist[row[x]];
    }
    if (clip > 0) {
      int32_t clipped = 0;
      for (int32_t& h : hist) {
        if (h > clip) {
          clipped += h - clip;
          h = clip;
        }
      }
      // The clipped counts go back evenly, which keeps the histogram's sum at the tile area: 1000
      // clipped counts over 256 bins add 3 to each and leave a residual of 232. Bins may end above
      // clip again, as there is no second clipping.
      const int32_t share = clipped / bins;
      const int32_t residual = clipped - share * bins;
      for (int32_t& h : hist) h += share;
      if (residual >= 1) spreadResidual(hist, residual, mode);
    }
    T* table = lut.ptr<T>(t);
    int32_t sum = 0;
    for (int32_t v = 0; v < bins; ++v) {
      // The running sum ends at the tile area, which lut_scale maps to bins - 1, the top level.
      sum += hist[v];
      const float level = std::round(static_cast<float>(sum) * lut_scale);
      table[v] = static_cast<T>(std::clamp(saturate_trunc<int32_t>(level), 0, table_max));
    }
  }
}

// Per column: the table offsets of the left and right tile and the blend weight, worked out once.
struct ColumnBlend {
  std::vector<int32_t> left, right;
  std::vector<float> weight;

  ColumnBlend(int32_t cols, const TileLayout& layout, int32_t bins) : left(cols), right(cols), weight(cols) {
    for (int32_t x = 0; x < cols; ++x) {
      // Subtracting a half measures x from tile centres. With tile_w 8, x = 10 gives 0.75: tile 0
      // on the left, tile 1 on the right with weight 0.75. At x = 0 the value is -0.5, both sides
      // clamp to tile 0 and the weight has no effect.
      const float txf = static_cast<float>(x) / static_cast<float>(layout.tile_w) - 0.5f;
      const int32_t tx1 = static_cast<int32_t>(std::floor(txf));
      weight[x] = txf - static_cast<float>(tx1);
      left[x] = std::max(tx1, 0) * bins;
      right[x] = std::min(tx1 + 1, layout.tiles_x - 1) * bins;
    }
  }
};

// Bilinear blend of four table entries for the same sample. A pixel depends on no neighbouring
// sample and is read before it is written, so src and dst may be one image.
template <typename T>
void mapRows(const Mat& src, Mat& dst, const Mat& lut, const TileLayout& layout, const ColumnBlend& blend,
             const Range& range) {
  const int32_t table_max = std::numeric_limits<T>::max();
  for (int32_t y = range.start; y < range.end; ++y) {
    const float tyf = static_cast<float>(y) / static_cast<float>(layout.tile_h) - 0.5f;
    const int32_t ty1 = static_cast<int32_t>(std::floor(tyf));
    const float ya = tyf - static_cast<float>(ty1);
    // This points at the first table of a tile row. The column offsets are multiples of bins and
    // run on into the following rows of lut, so those rows must lie back to back without padding.
    const T* upper = lut.ptr<T>(std::max(ty1, 0) * layout.tiles_x);
    const T* lower = lut.ptr<T>(std::min(ty1 + 1, layout.tiles_y - 1) * layout.tiles_x);
    const T* in = src.ptr<T>(y);
    T* out = dst.ptr<T>(y);
    for (int32_t x = 0; x < src.cols; ++x) {
      const int32_t v = in[x];
      const float xa = blend.weight[x];
      const float xa1 = 1.0f - xa;
      const float res = (upper[blend.left[x] + v] * xa1 + upper[blend.right[x] + v] * xa) * (1.0f - ya) +
                        (lower[blend.left[x] + v] * xa1 + lower[blend.right[x] + v] * xa) * ya;
      out[x] = static_cast<T>(std::clamp(saturate_trunc<int32_t>(std::round(res)), 0, table_max));
    }
  }
}

class CLAHE_Impl final : public CLAHE {
 public:
  CLAHE_Impl(Size grid, int32_t bit_depth, ResidualMode mode, double clip_limit)
      : clipLimit_(clip_limit),
        tilesX_(grid.width),
        tilesY_(grid.height),
        bitDepth_(bit_depth),
        addResMode_(mode) {}

  void apply(Mat& src, Mat& dst) override;

  void setClipLimit(double clip_limit) override { clipLimit_ = clip_limit; }
  double getClipLimit() const override { return clipLimit_; }
  void setTilesGridSize(Size grid) override {
    tilesX_ = grid.width;
    tilesY_ = grid.height;
  }
  Size getTilesGridSize() const override { return Size(tilesX_, tilesY_); }
  void setAddResMode(ResidualMode addResMode) override {
    if (addResMode != ResidualMode::MEAN_RESIDUAL && addResMode != ResidualMode::UP_RESIDUAL &&
        addResMode != ResidualMode::DOWN_RESIDUAL) {
      assertFailed("addResMode == MEAN_RESIDUAL || addResMode == UP_RESIDUAL || addResMode == DOWN_RESIDUAL",
                   __func__, __FILE__, __LINE__);
    }
    addResMode_ = addResMode;
  }
  ResidualMode getAddResMode() const override { return addResMode_; }
  void collectGarbage() override {
    srcExt_.release();
    lut_.release();
  }

 private:
  template <typename T>
  void equalise(const Mat& src, Mat& dst, int32_t bins);

  double clipLimit_;
  int32_t tilesX_, tilesY_;
  int32_t bitDepth_;
  ResidualMode addResMode_;
  // Filled just when the grid does not divide the source.
  Mat srcExt_;
  Mat lut_;
};

template <typename T>
void CLAHE_Impl::equalise(const Mat& src, Mat& dst, int32_t bins) {
  TileLayout layout{tilesX_, tilesY_, 0, 0};
  const Mat* tiles = &src;
  if (src.cols % tilesX_ == 0 && src.rows % tilesY_ == 0) {
    layout.tile_w = src.cols / tilesX_;
    layout.tile_h = src.rows / tilesY_;
  } else {
    // A side that divides still gets a whole extra tile row or column here.
    const int32_t bottom = tilesY_ - src.rows % tilesY_;
    // With 100 columns and 8 tiles, 4 columns are added and tiles are 13 wide. If the 96 rows of
    // that image divide by 8, they still grow by 8 to 104.
    const int32_t right = tilesX_ - src.cols % tilesX_;
    srcExt_.create(src.rows + bottom, src.cols + right, src.type());
    cv::copyMakeBorder(cvView(src), cvView(srcExt_), 0, bottom, 0, right, cv::BORDER_REFLECT_101);
    tiles = &srcExt_;
    layout.tile_w = srcExt_.cols / tilesX_;
    layout.tile_h = srcExt_.rows / tilesY_;
  }
  const int32_t tile_area = layout.tile_w * layout.tile_h;
  // The limit is a multiple of the mean count per bin: tiles of 80 x 60 with 256 bins and limit 2
  // give 37.5, cut to 37. A positive limit yields at least 1, because 0 means no clipping in
  // tileTables.
  const int32_t clip =
      clipLimit_ > 0.0 ? std::max(saturate_trunc<int32_t>(clipLimit_ * tile_area / bins), 1) : 0;
  const float lut_scale = static_cast<float>(bins - 1) / static_cast<float>(tile_area);

  dst.create(src.rows, src.cols, src.type());
  lut_.create(tilesX_ * tilesY_, bins, src.type());
  const ResidualMode mode = addResMode_;
  // All tables must be complete before any pixel is mapped: a row blends tables from two tile
  // rows, and when dst is src the mapping overwrites the samples that the histograms count.
  parallel_for(
      Range(0, tilesX_ * tilesY_),
      [&](const Range& r) { tileTables<T>(*tiles, lut_, layout, bins, clip, mode, lut_scale, r); }, -1);
  const ColumnBlend blend(src.cols, layout, bins);
  parallel_for(
      Range(0, src.rows), [&](const Range& r) { mapRows<T>(src, dst, lut_, layout, blend, r); }, -1);
}

void CLAHE_Impl::apply(Mat& src, Mat& dst) {
  MQV_Assert(src.type() == ((0) | ((1 - 1) << 3)) || src.type() == ((2) | ((1 - 1) << 3)) ||
             src.type() == ((3) | ((1 - 1) << 3)));
  MQV_Assert(tilesX_ > 0 && tilesY_ > 0);
  // This return precedes equalise because an empty image can give tiles of zero area, and
  // lut_scale divides by the area.
  if (src.empty()) {
    dst.create(src.rows, src.cols, src.type());
    return;
  }
  if (src.type() == MQV_8UC1) {
    equalise<uint8_t>(src, dst, kBins8);
    return;
  }

  // Depths above 16 scale the samples down into the 12-bit tables, and back up (saturated) after.
  MQV_Assert(bitDepth_ >= 1);
  // Kept now because dst may be src, and the create below can change its type.
  const int32_t in_type = src.type();
  const int32_t lut_bits = bitDepth_ == kFullDepth ? kFullDepth : kLutBits12;
  const int32_t bins = bitDepth_ == kFullDepth ? kBins16 : kBins12;
  const double depth_max = std::ldexp(1.0, bitDepth_) - 1;
  const double lut_max = std::ldexp(1.0, lut_bits) - 1;
  // Depth 10 stretches the samples by 4095 / 1023, about 4.003, while depth 14 shrinks them by
  // 4095 / 16383, about 0.25.
  const float scale = bitDepth_ == kFullDepth ? 1.0f : static_cast<float>(lut_max / depth_max);

  // The scaled samples go to dst, not back into a separate src; then dst is equalised in place.
  const cv::Mat input = cvView(src);
  dst.create(src.rows, src.cols, MQV_16UC1);
  cv::Mat scaled = cvView(dst);
  // The conversion saturates, so negative samples of a signed image become 0 and can serve as
  // table indices.
  input.convertTo(scaled, CV_16U, scale);
  // Samples above the depth would overrun the table: they count as its highest level.
  if (bins < kBins16) cv::min(scaled, cv::Scalar(bins - 1), scaled);
  equalise<uint16_t>(dst, dst, bins);

  dst.create(src.rows, src.cols, in_type);
  scaled.convertTo(cvView(dst), CV_MAT_DEPTH(in_type), bitDepth_ == kFullDepth ? 1.0 : depth_max / lut_max);
}

}  // namespace

// The arguments are not checked here: a grid side below 1 is fatal once apply runs, and a bit
// depth below 1 once it gets a non-empty 16-bit image.
std::shared_ptr<CLAHE> createCLAHE(Size tileGridSize, int32_t bitDepth, ResidualMode addResMode,
                                   double clipLimit) {
  return std::make_shared<CLAHE_Impl>(tileGridSize, bitDepth, addResMode, clipLimit);
}

}  // namespace vorta::mqv
