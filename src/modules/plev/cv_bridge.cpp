/*
 * Limits OpenCV to one thread, once per process, however often called.
 */
#include "modules/plev/cv_bridge.h"

#include <mutex>

namespace vorta::plev {

void keepOpenCvOnCaller() {
  static std::once_flag once;
  std::call_once(once, [] { cv::setNumThreads(1); });
}

}  // namespace vorta::plev
