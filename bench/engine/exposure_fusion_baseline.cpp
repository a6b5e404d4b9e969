/*
 * Turns a bracketed burst into one display-ready picture. exposureFusion() drives the rest:
 * develop() makes each frame linear, preview() supplies the small greens that give its shift, and
 * frames of equal EV are averaged while still linear. encode() then applies the display curve, and
 * weightOf() judges the encoded exposures. The blend happens per pyramid level and is summed from
 * coarse to fine. The burst needs at least one frame and a valid reference index.
 */
#include "exposure_fusion_baseline.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <map>
#include <vector>

namespace vorta::bench {
namespace {

// With 10-bit samples and a black level of 64, full scale is 959 * 32 = 30688, so shading gains up
// to about 2.1 fit before 65535 clips them.
constexpr float kMosaicScale = 32.0f;  // headroom of the 16-bit mosaic over the shaded samples
constexpr float kDisplayGamma = 1 / 2.2f;
constexpr float kExposedMid = 0.5f, kExposedSigma = 0.2f;
constexpr int kPreviewShrink = 4;

/// The shading grid's colour at each position of the 2x2 cell (0 R, 1 Gr, 2 Gb, 3 B).
int colourAt(int pattern, int position) {
  // For pattern 1 red sits at row 0, column 1, so positions 0 to 3 give Gr, R, B, Gb.
  const int redRow = pattern >> 1, redColumn = pattern & 1;
  const int row = position >> 1, column = position & 1;
  if (row == redRow) return column == redColumn ? 0 : 1;
  return column == redColumn ? 2 : 3;
}

/// OpenCV's name for each pattern: its codes name the second row's first two colours.
int demosaicCode(int pattern) {
  constexpr int kCodes[] = {cv::COLOR_BayerBG2RGB_EA, cv::COLOR_BayerGB2RGB_EA, cv::COLOR_BayerGR2RGB_EA,
                            cv::COLOR_BayerRG2RGB_EA};
  return kCodes[pattern & 3];
}

/// Linear RGB of one frame, 0 to 1 at the white: black level off and lens shading on the mosaic,
/// the edge-aware demosaic, then the white balance.
cv::Mat develop(const sim::Burst& burst, int frame) {
  const int w = burst.width(), h = burst.height();
  const ZEL_HDR_RAWINFO& raw = burst.raw_info[frame];
  // Wraps the burst's memory without a copy; the const_cast is only for the constructor, and the
  // samples are just read.
  const cv::Mat samples(h, w, CV_16UC1, const_cast<uint16_t*>(burst.plane(frame)), burst.pitch());
  cv::Mat mosaic(h, w, CV_16UC1);
  float balance[4] = {};  // by colour: R, Gr, Gb, B
  for (int position = 0; position < 4; ++position) {
    const int colour = colourAt(burst.pattern, position);
    // Gains and black levels are indexed by position, shading tables and balance by colour. The
    // divisors undo the mosaic scale and the sample range, so an unshaded full-scale sample ends
    // at its channel gain.
    balance[colour] = raw.fChannelGains[position] / kMosaicScale /
                      static_cast<float>((1 << burst.bits) - 1 - raw.blackLevel[position]);
    const cv::Mat grid(13, 17, CV_32FC1, const_cast<float*>(raw.fLensShadingTable[colour]));
    cv::Mat gain;
    cv::resize(grid, gain, cv::Size(w / 2, h / 2), 0, 0, cv::INTER_LINEAR);
    const int dy = position >> 1, dx = position & 1;
    const float black = static_cast<float>(raw.blackLevel[position]);
    for (int y = 0; y < h / 2; ++y) {
      const uint16_t* in = samples.ptr<uint16_t>(2 * y + dy);
      uint16_t* out = mosaic.ptr<uint16_t>(2 * y + dy);
      const float* g = gain.ptr<float>(y);
      // saturate_cast turns samples below black into 0 rather than letting them wrap round to
      // large values.
      for (int x = 0; x < w / 2; ++x)
        out[2 * x + dx] = cv::saturate_cast<uint16_t>((in[2 * x + dx] - black) * g[x] * kMosaicScale);
    }
  }
  cv::Mat rgb;
  cv::cvtColor(mosaic, rgb, demosaicCode(burst.pattern));
  rgb.convertTo(rgb, CV_32FC3);
  return rgb.mul(cv::Scalar(balance[0], balance[1], balance[3]));
}

cv::Mat encode(const cv::Mat& linear) {
  cv::Mat clipped = cv::max(cv::min(linear, 1.0), 0.0), encoded;
  cv::pow(clipped, kDisplayGamma, encoded);
  return encoded;
}

/// A quarter-size green at the reference's exposure, for the alignment.
cv::Mat preview(const cv::Mat& rgb, float ev) {
  cv::Mat small, channels[3];
  cv::resize(rgb, small, cv::Size(), 1.0 / kPreviewShrink, 1.0 / kPreviewShrink, cv::INTER_AREA);
  cv::split(small, channels);
  // Scales by the frame's own EV, so a frame at EV -2 is multiplied by 4 and the correlation
  // compares pictures of like brightness.
  return encode(channels[1] * std::exp2(-ev));
}

/// Contrast x saturation x well-exposedness of each pixel.
cv::Mat weightOf(const cv::Mat& rgb) {
  cv::Mat gray, contrast;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  cv::Laplacian(gray, contrast, CV_32F);
  contrast = cv::abs(contrast);
  cv::Mat channels[3];
  cv::split(rgb, channels);
  const cv::Mat mean = (channels[0] + channels[1] + channels[2]) / 3;
  cv::Mat saturation = cv::Mat::zeros(rgb.size(), CV_32F), exposed = cv::Mat::ones(rgb.size(), CV_32F);
  for (const cv::Mat& c : channels) {
    const cv::Mat d = c - mean;
    saturation += d.mul(d);
    cv::Mat e = (c - kExposedMid).mul(c - kExposedMid) * (-0.5 / (kExposedSigma * kExposedSigma)), g;
    cv::exp(e, g);
    exposed = exposed.mul(g);
  }
  cv::sqrt(saturation / 3, saturation);
  // An exactly grey pixel has no saturation and so no weight in any exposure. The small term keeps
  // the later division by the total from being 0 / 0 and gives such exposures equal shares.
  return contrast.mul(saturation).mul(exposed) + 1e-12;
}

std::vector<cv::Mat> gaussianPyramid(const cv::Mat& image, int levels) {
  // Level 0 shares its pixels with image, so changing it in place changes the caller's picture
  // too.
  std::vector<cv::Mat> pyramid{image};
  for (int i = 1; i < levels; ++i) {
    cv::Mat down;
    cv::pyrDown(pyramid.back(), down);
    pyramid.push_back(down);
  }
  return pyramid;
}

}  // namespace

cv::Mat exposureFusion(const sim::Burst& burst) {
  const int n = burst.frameCount(), reference = burst.truth.reference;
  std::vector<cv::Mat> frames(n);
  for (int i = 0; i < n; ++i) frames[i] = develop(burst, i);
  const cv::Mat target = preview(frames[reference], burst.input.InputImagesEV[reference]);
  std::map<float, std::vector<cv::Mat>> groups;
  for (int i = 0; i < n; ++i) {
    const float ev = burst.input.InputImagesEV[i];
    if (i != reference) {
      // Shifts are found at quarter size: 3 preview pixels mean 12 full ones, undone by a move of
      // -12.
      const cv::Point2d shift = cv::phaseCorrelate(target, preview(frames[i], ev)) * kPreviewShrink;
      const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, -shift.x, 0, 1, -shift.y);
      cv::warpAffine(frames[i], frames[i], move, frames[i].size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    }
    groups[ev].push_back(frames[i]);
  }
  std::vector<cv::Mat> exposures, weights;
  for (const auto& [ev, group] : groups) {
    cv::Mat sum = cv::Mat::zeros(group[0].size(), CV_32FC3);
    for (const cv::Mat& frame : group) sum += frame;
    exposures.push_back(encode(sum / static_cast<double>(group.size())));
    weights.push_back(weightOf(exposures.back()));
  }
  cv::Mat total = cv::Mat::zeros(weights[0].size(), CV_32F);
  for (const cv::Mat& w : weights) total += w;
  // For 2048x1536 this gives 10 levels, the coarsest 4x3.
  const int levels = static_cast<int>(std::log2(std::min(total.rows, total.cols)));
  std::vector<cv::Mat> blend;
  for (size_t k = 0; k < exposures.size(); ++k) {
    cv::Mat weight3;
    cv::cvtColor(weights[k] / total, weight3, cv::COLOR_GRAY2RGB);
    const std::vector<cv::Mat> w = gaussianPyramid(weight3, levels);
    std::vector<cv::Mat> image = gaussianPyramid(exposures[k], levels);
    // Goes from fine to coarse because each step needs the next level still unsubtracted. The last
    // level stays as it is and carries the overall brightness.
    for (int i = 0; i < levels - 1; ++i) {  // Laplacian levels
      cv::Mat up;
      cv::pyrUp(image[i + 1], up, image[i].size());
      image[i] -= up;
    }
    if (blend.empty()) blend.resize(levels);
    for (int i = 0; i < levels; ++i) {
      const cv::Mat part = image[i].mul(w[i]);
      blend[i] = blend[i].empty() ? part : blend[i] + part;
    }
  }
  cv::Mat picture = blend.back();
  for (int i = levels - 2; i >= 0; --i) {
    cv::Mat up;
    // The size is passed because odd levels do not double back: 375 rows shrink to 188, which
    // would grow to 376.
    cv::pyrUp(picture, up, blend[i].size());
    picture = up + blend[i];
  }
  // Mixing detail from different exposures can overshoot the range at strong edges.
  return cv::max(cv::min(picture, 1.0), 0.0);
}

}  // namespace vorta::bench
