// These tests call the fusion's OpenCV-based steps on plain cv::Mat images. The library's image core
// turns OpenCV's own worker threads off with its first view; take that view before any test runs, as
// the engine always has by the time a fusion step runs.

#include "image/mqv/cv_view.h"

namespace {

const bool kQuiet = [] {
  vorta::mqv::cvView(vorta::mqv::Mat());
  return true;
}();

}  // namespace
