#include "stages/fusion/guided_filter.h"

#include <opencv2/imgproc.hpp>

#include "stages/fusion/enlarged_bands.h"
#include "stages/fusion/fusion_base.h"
#include "stages/fusion/pyramid_stripes.h"

namespace vorta {
namespace {

void boxMeanInPlace(cv::Mat& m, int r) {
  cv::boxFilter(m, m, -1, cv::Size(2 * r + 1, 2 * r + 1), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
}

// Fits a and b of guide If (32F) to input pf (32F). The window moments are formed in double: the
// variance of a 14-bit guide is a small difference of two large means and cancels in single precision.
void fitCoefficients(const cv::Mat& If, const cv::Mat& pf, int r, double eps, cv::Mat& a, cv::Mat& b) {
  cv::Mat Id, pd;
  If.convertTo(Id, CV_64F);
  pf.convertTo(pd, CV_64F);
  auto mean = [r](const cv::Mat& m) {
    cv::Mat out;
    cv::boxFilter(m, out, CV_64F, cv::Size(2 * r + 1, 2 * r + 1), cv::Point(-1, -1), true,
                  cv::BORDER_REFLECT_101);
    return out;
  };
  const cv::Mat meanI = mean(Id);
  const cv::Mat meanP = mean(pd);
  const cv::Mat corrII = mean(Id.mul(Id));
  const cv::Mat corrIP = mean(Id.mul(pd));
  const int rows = pf.rows;
  const int cols = pf.cols;
  fusion::parallelRows(0, rows, fusion::pixelStripes(int64_t{rows} * cols), [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      const double* mi = meanI.ptr<double>(y);
      const double* mp = meanP.ptr<double>(y);
      const double* ii = corrII.ptr<double>(y);
      const double* ip = corrIP.ptr<double>(y);
      float* pa = a.ptr<float>(y);
      float* pb = b.ptr<float>(y);
      for (int x = 0; x < cols; ++x) {
        const double var = ii[x] - mi[x] * mi[x];
        const double cov = ip[x] - mi[x] * mp[x];
        const float coef = static_cast<float>(cov / (var + eps));
        pa[x] = coef;
        pb[x] = static_cast<float>(mp[x] - coef * mi[x]);
      }
    }
  });
  boxMeanInPlace(a, r);
  boxMeanInPlace(b, r);
}

// q = A x I + B in depth ddepth, A and B enlarged from a and b band by band beside it (see
// forEnlargedBands), each row as the whole planes give it. False, with nothing done, where the bands
// cannot give the whole planes' rows or q would be written over the guide.
bool applyInBands(const cv::Mat& I, const cv::Mat& a, const cv::Mat& b, cv::Mat& q, int ddepth) {
  const cv::Size size = I.size();
  if (&q == &I || I.channels() != 1 || ddepth < 0 || !fusion::enlargesInBands(a.rows, size.height))
    return false;
  q.create(size, CV_MAKETYPE(ddepth, 1));
  if (q.data == I.data) return false;
  return fusion::forEnlargedBands(a, b, size, [&](const fusion::EnlargedBand& band, int begin, int end) {
    cv::Mat row(1, size.width, CV_32FC1);
    float* o = row.ptr<float>(0);
    for (int y = begin; y < end; ++y) {
      I.row(y).convertTo(row, CV_32F);
      const float* pa = band.rowA(y);
      const float* pb = band.rowB(y);
      for (int x = 0; x < size.width; ++x) o[x] = pa[x] * o[x] + pb[x];
      cv::Mat out = q.row(y);
      row.convertTo(out, ddepth);
    }
  });
}

}  // namespace

void GuidedFilter_GetAB(const cv::Mat& I, const cv::Mat& p, int r, double eps, cv::Mat& a, cv::Mat& b) {
  FUSION_CHECK(a.type() == CV_32FC1 && b.type() == CV_32FC1 && a.size() == p.size() && b.size() == p.size());
  cv::Mat If, pf;
  I.convertTo(If, CV_32F);
  p.convertTo(pf, CV_32F);
  fitCoefficients(If, pf, r, eps, a, b);
}

void FastGuidedFilter(const cv::Mat& I, const cv::Mat& p, cv::Mat& q, int r, double eps, int ddepth, int s) {
  // An image smaller than the subsampling is fitted at its own size.
  s = std::max(1, std::min({s, p.cols, p.rows}));
  const cv::Size small(p.cols / s, p.rows / s);
  const int rs = r / s;
  // Area reductions in single precision, in stripes of result rows where the factor is whole.
  cv::Mat Is, ps;
  fusion::shrinkRows(I, Is, small, cv::INTER_AREA, CV_32F);
  fusion::shrinkRows(p, ps, small, cv::INTER_AREA, CV_32F);
  cv::Mat a(small, CV_32FC1), b(small, CV_32FC1);
  fitCoefficients(Is, ps, rs, eps, a, b);
  if (applyInBands(I, a, b, q, ddepth)) return;

  cv::Mat A, B;
  cv::resize(a, A, p.size(), 0, 0, cv::INTER_LINEAR);
  cv::resize(b, B, p.size(), 0, 0, cv::INTER_LINEAR);
  cv::Mat out;
  I.convertTo(out, CV_32F);
  fusion::parallelRows(0, out.rows, fusion::pixelStripes(out.total()), [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      float* o = out.ptr<float>(y);
      const float* pa = A.ptr<float>(y);
      const float* pb = B.ptr<float>(y);
      for (int x = 0; x < out.cols; ++x) o[x] = pa[x] * o[x] + pb[x];
    }
  });
  out.convertTo(q, ddepth);
}

}  // namespace vorta
