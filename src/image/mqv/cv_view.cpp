/*
 * Wraps a matrix of either library in a header of the other, so pixels pass both ways without a
 * copy. cvView gives each nonempty view an allocator that raises an error, which turns a change of
 * the view's size or type into a failure rather than a silent move to new memory. mqvView sets no
 * such guard.
 */
#include "image/mqv/cv_view.h"

#include <mutex>

#include "image/mqv/error.h"

namespace vorta::mqv {
namespace {

// Stands behind every view: OpenCV asks it for memory only when it would replace the view's pixels.
class NoReallocation final : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void*, size_t*, cv::AccessFlag,
                         cv::UMatUsageFlags) const override {
    MQV_Error(kStsBadSize, "OpenCV would reallocate a view as %dx%d of type %d",
              dims > 1 ? sizes[1] : sizes[0], dims > 1 ? sizes[0] : 1, type);
  }
  bool allocate(cv::UMatData*, cv::AccessFlag, cv::UMatUsageFlags) const override { return false; }
  // A view does not own its pixels, so releasing it must leave them alone.
  void deallocate(cv::UMatData*) const override {}
};

const NoReallocation kNoReallocation;

void quietOpenCvThreads() {
  static std::once_flag once;
  std::call_once(once, [] { cv::setNumThreads(1); });
}

}  // namespace

int toCvType(int type) {
  MQV_Assert(typeDepth(type) <= MQV_64F);
  return CV_MAKETYPE(typeDepth(type), typeChannels(type));
}

int toCvBorder(Border border) {
  switch (border) {
    case Border::kReplicate: return cv::BORDER_REPLICATE;
    case Border::kConstant: return cv::BORDER_CONSTANT;
    case Border::kReflect: return cv::BORDER_REFLECT;
    case Border::kWrap: return cv::BORDER_WRAP;
    case Border::kReflect101: return cv::BORDER_REFLECT_101;
  }
  MQV_Error(kStsBadArg, "Unknown/unsupported border type");
}

cv::Mat cvView(const Mat& m) {
  quietOpenCvThreads();
  // An empty matrix yields a plain header without the guard, so OpenCV may allocate for it.
  if (m.empty()) return cv::Mat();
  cv::Mat view(m.rows, m.cols, toCvType(m.type()), m.data, static_cast<size_t>(m.step));
  view.allocator = const_cast<NoReallocation*>(&kNoReallocation);
  return view;
}

Mat mqvView(const cv::Mat& m) {
  if (m.empty()) return Mat();
  MQV_Assert(m.dims == 2 && m.depth() <= CV_64F);
  // step[0] is the byte distance between rows, so padded rows keep their layout.
  return Mat(m.rows, m.cols, MQV_MAKETYPE(m.depth(), m.channels()), m.data, static_cast<int>(m.step[0]));
}

}  // namespace vorta::mqv
