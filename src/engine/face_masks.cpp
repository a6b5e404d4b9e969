/*
 * Builds two 8-bit masks from a small picture, one of the portrait through Lunq and one of the
 * faces through Vismet, and measures how much of the gray picture is near white. Face boxes arrive
 * in full-frame pixels and are divided by 4 to match the picture. Orientation codes are rewritten
 * in degrees inside the caller's faceInfo before a mask that needs degrees is made, so later
 * readers of that record see degrees too. A failing library call ends the work and its status goes
 * to the caller.
 */
#include "engine/face_masks.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <vector>

#include "engine/kovi_view.h"
#include "image/mqv/cv_view.h"
#include "image/mqv/dump.h"
#include "image/mqv/error.h"
#include "image/mqv/log.h"
#include "image/mqv/stopwatch.h"
#include "image/mqv/zizirad.h"
#include "modules/lunq/lunq.h"
#include "modules/vismet/vismet.h"

namespace vorta {

namespace {

// Starting width and height handed to LUNQ_GetSegWHC; the buffers are sized from what w and h hold
// after that call.
constexpr uint32_t kSegSide = 112;
constexpr int kBrightGray = 241;
constexpr int kFaceShift = 2;  ///< face boxes are given in full-frame pixels, the masks at a quarter
constexpr int kFaceBox = 5;

// Any channel count but 1 is described as BGR24, so m must have one or three 8-bit channels.
KoviOFFSCREEN record(const mqv::Mat& m) {
  return kovi_view(m, m.channels() == 1 ? KOVI_PAF_GRAY8 : KOVI_PAF_BGR24);
}

// The mean gray over the largest face (the first of the greatest area), its box taken at a quarter
// and clipped to the picture; -1 without a face of positive area.
double largest_face_mean(const mqv::Mat& gray, const faceInfo& faces) {
  const auto clip = [](int v, int limit) { return std::clamp(v < -3 ? 0 : v, 0, limit); };
  cv::Rect largest;
  for (int i = 0; i < faces.lFaceNum; ++i) {
    const __tag_rect& r = faces.pFaceRects[i];
    const int left = clip(r.left / 4, gray.cols), right = clip(r.right / 4, gray.cols);
    const int top = clip(r.top / 4, gray.rows), bottom = clip(r.bottom / 4, gray.rows);
    const cv::Rect box(left, top, right - left, bottom - top);
    // Both sides are tested because a box inverted on both axes would have a positive area.
    if (box.width > 0 && box.height > 0 && box.area() > largest.area()) largest = box;
  }
  if (largest.area() == 0) return -1.0;
  // The clipping above keeps the box inside gray, which OpenCV requires of a region.
  return cv::mean(mqv::cvView(gray)(largest))[0];
}

}  // namespace

int32_t face_orientation_degrees(int32_t code) {
  switch (code) {
    case 1: return 0;
    case 2: return 90;
    case 4: return 180;
    case 8: return 270;
    default: return code;
  }
}

void translate_face_orientations(faceInfo& faces) {
  if (faces.i32FaceOrientation == nullptr) return;
  for (int i = 0; i < faces.lFaceNum; ++i)
    faces.i32FaceOrientation[i] = face_orientation_degrees(faces.i32FaceOrientation[i]);
}

void rotate_mask_plane(uint8_t* plane, int rows, int cols, int orientation) {
  const size_t n = static_cast<size_t>(rows) * cols;
  if (orientation == 180) {
    // Reversing the whole run of bytes flips rows and columns together, which is a half turn.
    std::reverse(plane, plane + n);
    return;
  }
  if (orientation != 90 && orientation != 270) return;
  // A quarter turn moves bytes across rows, so it reads from a copy. With 2 rows of 3, abc/def
  // becomes cf/be/ad at 90 and da/eb/fc at 270.
  const std::vector<uint8_t> in(plane, plane + n);
  // The result has cols rows of rows bytes.
  for (int i = 0; i < cols; ++i)
    for (int j = 0; j < rows; ++j)
      plane[static_cast<size_t>(i) * rows + j] = orientation == 90
                                                     ? in[static_cast<size_t>(j) * cols + (cols - 1 - i)]
                                                     : in[static_cast<size_t>(rows - 1 - j) * cols + i];
}

Status get_portrait_mask_process(const mqv::Mat& src_bgr, mqv::Mat& dst, int orientation, void* lunq,
                                 const mqv::DumpTarget& dump) {
  mqv::StopWatch sw("get_portrait_mask_process");
  LunqVersion version{};
  LUNQ_GetVersion(&version);
  MQV_LOG_AT(2, "Lunq version: %s date: %s", version.Version ? version.Version : "",
             version.BuildDate ? version.BuildDate : "");
  if (src_bgr.type() != mqv::MQV_8UC3) {
    mqv::logAssert("src_bgr.type() == ((0) | ((3 - 1) << 3))", "get_portrait_mask_process", __FILE__,
                   __LINE__);
    return kInvalidArgument;
  }
  if (src_bgr.empty() || lunq == nullptr) {
    MQV_LOG("get_portrait_mask_process: no segmenter or no picture");
    return kInvalidArgument;
  }
  mqv::dump_raw(dump, src_bgr.data, 3 * src_bgr.cols * src_bgr.rows,
                mqv::dump_path(dump, "portraitmask_in", src_bgr.cols, src_bgr.rows, "bgr24"));
  uint32_t w = kSegSide, h = kSegSide, c = 3;
  MQV_LOG_AT(2, "LUNQ_GetSegWHC begin");
  Status status = LUNQ_GetSegWHC(lunq, &w, &h, &c);
  MQV_LOG_AT(2, "LUNQ_GetSegWHC end and return %d", static_cast<int>(status));
  stopwatch_step(&sw, "LUNQ_GetSegWHC");
  if (status != kOk) return status;
  mqv::Mat seg_in(static_cast<int>(h), static_cast<int>(w), mqv::MQV_8UC3);
  mqv::Mat seg_out(static_cast<int>(h), static_cast<int>(w), mqv::MQV_8UC1);
  const KoviOFFSCREEN src = record(src_bgr);
  MQV_LOG_AT(2, "LUNQ_PreProcess begin");
  // The same orientation is used again to turn the mask after segmentation, so it must already be
  // in degrees: a raw code such as 8 would leave the mask unturned.
  status = LUNQ_PreProcess(lunq, &src, nullptr, orientation, seg_in.data, 0);
  MQV_LOG_AT(2, "LUNQ_PreProcess end and return %d", static_cast<int>(status));
  stopwatch_step(&sw, "LUNQ_PreProcess");
  if (status != kOk) return status;
  MQV_LOG_AT(2, "LUNQ_DoSegment_SoftMaskOut begin");
  status = LUNQ_DoSegment_SoftMaskOut(lunq, seg_in.data, seg_out.data);
  MQV_LOG_AT(2, "LUNQ_DoSegment_SoftMaskOut end and return %d", static_cast<int>(status));
  stopwatch_step(&sw, "LUNQ_DoSegment_SoftMaskOut");
  if (status != kOk) return status;
  // The plane is turned as w rows of h bytes, so that a quarter turn leaves it h rows of w bytes:
  // the segmenter's own shape, which is resized.
  rotate_mask_plane(seg_out.data, static_cast<int>(w), static_cast<int>(h), orientation);
  cv::Mat out;
  cv::resize(mqv::cvView(seg_out), out, cv::Size(src_bgr.cols, src_bgr.rows), 0, 0, cv::INTER_LINEAR);
  // dst is replaced only here, after the last Lunq call has succeeded.
  dst = mqv::Mat(src_bgr.rows, src_bgr.cols, mqv::MQV_8UC1);
  cv::Mat view = mqv::cvView(dst);
  // out already has view's size and type, so copyTo keeps view's buffer and the pixels land in
  // dst.
  out.copyTo(view);
  mqv::dump_raw(dump, dst.data, dst.cols * dst.rows,
                mqv::dump_path(dump, "portraitmask_out", dst.cols, dst.rows, "gray"));
  return kOk;
}

Status calc_portrait_background_highlight(const mqv::Mat& ref_bgr, const mqv::Mat& ref_gray, faceInfo& faces,
                                          void* lunq, mqv::Mat& portrait_mask, float* highlight_ratio,
                                          const mqv::DumpTarget& dump) {
  // Without faces this is a success that leaves portrait_mask and *highlight_ratio as they were,
  // so the caller must set them beforehand.
  if (faces.lFaceNum <= 0 || faces.pFaceRects == nullptr) return kOk;
  // Must come before the mask, which takes degrees.
  translate_face_orientations(faces);
  const int orientation = faces.i32FaceOrientation ? faces.i32FaceOrientation[0] : 0;
  RETURN_IF_ERROR(get_portrait_mask_process(ref_bgr, portrait_mask, orientation, lunq, dump));
  // Checked after the mask is made, so a wrong gray type returns an error with portrait_mask
  // already filled.
  if (ref_gray.type() != mqv::MQV_8UC1) {
    mqv::logAssert("ref_img.type() == ((0) | ((1 - 1) << 3))", "calc_portrait_background_highlight", __FILE__,
                   __LINE__);
    return kInvalidArgument;
  }
  // The comparison gives a mask of 0 and 255, so 241 counts and 240 does not. The whole picture is
  // counted, portrait included: 75000 bright pixels of 750000 give 0.1.
  const int bright = cv::countNonZero(mqv::cvView(ref_gray) >= kBrightGray);
  *highlight_ratio = static_cast<float>(bright) / static_cast<float>(ref_gray.rows * ref_gray.cols);
  MQV_LOG_AT(2, "ratio=%f", *highlight_ratio);
  MQV_LOG_AT(2, "avg_ref_face = %f", largest_face_mean(ref_gray, faces) / 255.0);
  return kOk;
}

Status get_face_mask(const mqv::Mat& src, mqv::Mat& dst, const faceInfo& faces, mqv::ZiziRad* pool) {
  mqv::StopWatch sw("get_face_mask");
  if (const ModuleVersion* v = VISMET_GetVersion())
    MQV_LOG_AT(2, "VismetExtract version: %s date: %s", v->Version, v->BuildDate);
  MQV_LOG_AT(2, "get_face_mask, ptr_cur = %p, pool_ptr = %p, reuse = %d M", pool ? pool->ptr_cur : nullptr,
             pool ? pool->pool_ptr : nullptr, mqv::ez_mem_use(pool) >> 20);
  // A negative count becomes 0, since it would otherwise turn into a huge vector size.
  const int n = std::max(faces.lFaceNum, 0);
  std::vector<VismetRect> rects(n);
  std::vector<int64_t> orient(n);
  // One block holds the points of all faces. The landmark sets keep pointers into it, so it must
  // not be resized once they are filled.
  std::vector<VismetPoint> points(static_cast<size_t>(n) * kVismetLandmarkCount);
  std::vector<VismetLandmarkSet> landmarks(n);
  for (int i = 0; i < n; ++i) {
    const __tag_rect& r = faces.pFaceRects[i];
    // A box from 1000 to 1403 becomes 250 to 350, and its centre 300.
    rects[i] = {r.left >> kFaceShift, r.top >> kFaceShift, r.right >> kFaceShift, r.bottom >> kFaceShift};
    orient[i] = faces.i32FaceOrientation ? faces.i32FaceOrientation[i] : 0;
    const VismetPoint centre{(rects[i].left + rects[i].right) / 2, (rects[i].top + rects[i].bottom) / 2};
    VismetPoint* p = points.data() + static_cast<size_t>(i) * kVismetLandmarkCount;
    // Every landmark of a face is set to the centre of its box.
    std::fill_n(p, kVismetLandmarkCount, centre);
    landmarks[i] = {p, kVismetLandmarkCount};
  }
  if (dst.rows != src.rows || dst.cols != src.cols || dst.type() != mqv::MQV_8UC1)
    dst = mqv::Mat(src.rows, src.cols, mqv::MQV_8UC1);
  const KoviOFFSCREEN in = record(src);
  // Taken after dst has its final buffer, because Vismet writes through this record.
  KoviOFFSCREEN out = record(dst);
  // Points into the vectors above, which must live until the extraction returns.
  const VismetFaceInfo info{rects.data(), orient.data(), landmarks.data(), n};
  void* handle = nullptr;
  MQV_LOG_AT(2, "VISMET_Create begin");
  Status status = VISMET_Create(nullptr, &handle);
  MQV_LOG_AT(2, "VISMET_Create end and return %d", static_cast<int>(status));
  stopwatch_step(&sw, "VISMET_Create");
  if (status != kOk) return status;
  MQV_LOG_AT(2, "VISMET_VismetExtract begin");
  status = VISMET_VismetExtract(handle, &in, &info, &out);
  MQV_LOG_AT(2, "VISMET_VismetExtract end and return %d", static_cast<int>(status));
  stopwatch_step(&sw, "VISMET_VismetExtract");
  // The handle is released on every exit.
  MQV_LOG_AT(2, "VISMET_Release begin");
  // Comes before the status check, so a failed extraction also gives up its handle.
  VISMET_Release(handle);
  MQV_LOG_AT(2, "VISMET_Release end and return %d", 0);
  stopwatch_step(&sw, "VISMET_Release");
  if (status != kOk) return status;
  cv::Mat view = mqv::cvView(dst);
  // Filters in place, so the result stays in dst. A lone 255 spreads to about 10 (255 / 25) over
  // its 5 x 5 neighbourhood; borders are mirrored without repeating the edge pixel.
  cv::boxFilter(view, view, -1, cv::Size(kFaceBox, kFaceBox), cv::Point(-1, -1), true,
                cv::BORDER_REFLECT_101);
  return kOk;
}

Status get_face_mask_deg(faceInfo& faces, const mqv::Mat& image, mqv::Mat& mask, mqv::ZiziRad* pool) {
  // The mask is left as it was, so a caller cannot take kOk as proof of a fresh one.
  if (faces.lFaceNum < 1 || faces.pFaceRects == nullptr) return kOk;
  if (mask.rows != image.rows || mask.cols != image.cols || mask.type() != mqv::MQV_8UC1)
    mask = mqv::Mat(image.rows, image.cols, mqv::MQV_8UC1);
  // get_face_mask takes faces as const and passes orientations through unchanged, so the
  // conversion has to happen here.
  translate_face_orientations(faces);
  return get_face_mask(image, mask, faces, pool);
}

}  // namespace vorta
