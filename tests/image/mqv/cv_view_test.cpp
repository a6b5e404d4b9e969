#include "image/mqv/cv_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <thread>

namespace vorta::mqv {
namespace {

Mat ramp(int rows, int cols) {
  Mat m(rows, cols, MQV_16UC1);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) m.ptr<uint16_t>(y)[x] = static_cast<uint16_t>(37 * y + 11 * x);
  }
  return m;
}

TEST(CvView, SharesThePixels) {
  Mat m = ramp(12, 9);
  cv::Mat view = cvView(m);
  EXPECT_EQ(view.data, m.data);
  EXPECT_EQ(view.step[0], static_cast<size_t>(m.step));
  EXPECT_EQ(view.type(), CV_16UC1);
  view.at<uint16_t>(3, 4) = 999;
  EXPECT_EQ(m.ptr<uint16_t>(3)[4], 999);

  const Mat sub(m, Rect(2, 3, 5, 4));
  const cv::Mat subView = cvView(sub);
  EXPECT_EQ(subView.at<uint16_t>(0, 2), 999);
  EXPECT_TRUE(cvView(Mat()).empty());

  cv::Mat owned(5, 6, CV_32FC2, cv::Scalar(1.5f, -2.0f));
  const Mat back = mqvView(owned);
  EXPECT_EQ(back.type(), MQV_32FC2);
  EXPECT_EQ(back.data, owned.data);
  EXPECT_EQ(back.refcount, nullptr);
  EXPECT_EQ(back.ptr<float>(4)[11], -2.0f);
}

TEST(CvView, OpenCvWritesThroughAnOutputOfTheRightShape) {
  const Mat src = ramp(20, 16);
  Mat dst(20, 16, MQV_16UC1);
  const uint8_t* pixels = dst.data;
  cv::Mat out = cvView(dst);
  cv::boxFilter(cvView(src), out, -1, cv::Size(3, 3), cv::Point(-1, -1), true,
                toCvBorder(Border::kReflect101));
  EXPECT_EQ(out.data, pixels);
  cv::Mat expected;
  cv::boxFilter(cvView(src).clone(), expected, -1, cv::Size(3, 3), cv::Point(-1, -1), true,
                cv::BORDER_REFLECT_101);
  EXPECT_EQ(cv::norm(expected, cvView(dst), cv::NORM_INF), 0.0);

  // A type of equal element size: re-type the matrix first, the memory stays.
  dst.create(20, 16, MQV_16SC1);
  EXPECT_EQ(dst.data, pixels);
  cv::Mat signedOut = cvView(dst);
  cvView(src).convertTo(signedOut, CV_16S, 0.5);
  EXPECT_EQ(signedOut.data, pixels);
  EXPECT_EQ(dst.ptr<int16_t>(19)[15], static_cast<int16_t>(cvRound((37 * 19 + 11 * 15) * 0.5)));
}

TEST(CvView, SixtyFourBitPixelsPastAlignment) {
  Mat m(7, 5, MQV_64FC1);
  for (int i = 0; i < 35; ++i) m.store(i / 5, i % 5, 0.25 * i);
  const cv::Mat view = cvView(m);
  EXPECT_EQ(cv::sum(view)[0], 0.25 * 34 * 35 / 2);
  cv::Mat scaled;
  view.convertTo(scaled, CV_32F, 2.0);
  EXPECT_EQ(scaled.at<float>(6, 4), 17.0f);
}

TEST(CvView, BorderCodes) {
  EXPECT_EQ(toCvBorder(Border::kReplicate), cv::BORDER_REPLICATE);
  EXPECT_EQ(toCvBorder(Border::kConstant), cv::BORDER_CONSTANT);
  EXPECT_EQ(toCvBorder(Border::kReflect), cv::BORDER_REFLECT);
  EXPECT_EQ(toCvBorder(Border::kWrap), cv::BORDER_WRAP);
  EXPECT_EQ(toCvBorder(Border::kReflect101), cv::BORDER_REFLECT_101);
  for (int p : {-3, -1, 5, 7}) {
    for (Border b : {Border::kReplicate, Border::kReflect, Border::kWrap, Border::kReflect101}) {
      EXPECT_EQ(borderInterpolate(p, 5, b), cv::borderInterpolate(p, 5, toCvBorder(b)));
    }
  }
}

TEST(CvView, OpenCvRunsOnTheCallingThread) {
  cvView(Mat());
  std::mutex mutex;
  std::set<std::thread::id> threads;
  cv::parallel_for_(cv::Range(0, 256), [&](const cv::Range&) {
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(CvViewDeathTest, ReallocatingAViewIsFatal) {
  const Mat src = ramp(8, 8);
  Mat dst(4, 4, MQV_16UC1);
  EXPECT_DEATH(
      {
        cv::Mat out = cvView(dst);
        cv::resize(cvView(src), out, cv::Size(5, 5));
      },
      "Error occurs \\(Incorrect size of input array\\).*OpenCV would reallocate a view as 5x5");
  EXPECT_DEATH(
      {
        cv::Mat out = cvView(dst);
        cvView(dst).convertTo(out, CV_32F);
      },
      "OpenCV would reallocate");
}

}  // namespace
}  // namespace vorta::mqv
