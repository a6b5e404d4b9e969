// Vismet on synthetic faces: the mask covers the face and nothing far from it, for light and dark
// skin, from BGR and NV12 sources and turned faces; and its statuses.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "modules/vismet/vismet.h"
#include "support/segment_scenes.h"
#include "support/yuv_frames.h"

// The entry points have C linkage: these declarations, outside any namespace, name the same functions,
// and the test links only when the library exports them unmangled.
extern "C" {
int32_t VISMET_Create(void* hMemMgr, void** handle);
void VISMET_Release(void* handle);
int32_t VISMET_VismetExtract(void* handle, const KoviOFFSCREEN* src, const vorta::VismetFaceInfo* faces,
                             KoviOFFSCREEN* mask);
const vorta::ModuleVersion* VISMET_GetVersion();
}

namespace vorta {
namespace {

using testing::Scene;

TEST(Vismet, EntryPointsHaveCLinkage) {
  // The two sides name one function only if the global declaration and the library's own both have
  // C linkage, so equal addresses show that the declarations agree.
  EXPECT_EQ(&::VISMET_Create, &vorta::VISMET_Create);
  EXPECT_EQ(&::VISMET_VismetExtract, &vorta::VISMET_VismetExtract);
  void* h = nullptr;
  ASSERT_EQ(::VISMET_Create(nullptr, &h), 0);
  ASSERT_NE(h, nullptr);
  // A valid handle with every other argument null has to come back with status 2 rather than read
  // through the null pointers.
  EXPECT_EQ(::VISMET_VismetExtract(h, nullptr, nullptr, nullptr), 2);
  ::VISMET_Release(h);
  ::VISMET_Release(nullptr);
  EXPECT_NE(::VISMET_GetVersion(), nullptr);
}

// Owns the arrays that a VismetFaceInfo only points to. rects, orient and points run in parallel
// by face index, so a face has to go in through add().
struct Faces {
  std::vector<VismetRect> rects;
  std::vector<int64_t> orient;
  std::vector<std::vector<VismetPoint>> points;
  std::vector<VismetLandmarkSet> sets;
  // Rebuilds sets from points on each call, so a point list changed after add() is passed on with
  // its current size. The result points into this object's vectors: a later add() or info(), or
  // the end of this object, can leave it dangling.
  VismetFaceInfo info() {
    sets.clear();
    for (auto& p : points) sets.push_back({p.data(), static_cast<int64_t>(p.size())});
    return {rects.data(), orient.data(), sets.data(), static_cast<int64_t>(rects.size())};
  }
  // Puts all kVismetLandmarkCount points at the centre of the rectangle: {200, 200, 300, 300}
  // gives (250, 250) each time. The landmarks thus have a valid count but carry no face shape.
  void add(VismetRect r, int64_t degrees) {
    rects.push_back(r), orient.push_back(degrees);
    points.emplace_back(kVismetLandmarkCount, VismetPoint{(r.left + r.right) / 2, (r.top + r.bottom) / 2});
  }
};

struct Extracted {
  std::vector<uint8_t> mask;
  int32_t status;
};

// Runs one extraction on a handle of its own, so no state in a handle passes between runs. faces
// is not const because info() refills its sets, and it has to outlive the call that reads them.
Extracted extract(KoviOFFSCREEN src, Faces& faces, int w, int h) {
  void* handle = nullptr;
  EXPECT_EQ(VISMET_Create(nullptr, &handle), 0);
  // The fill of 9 is neither 0 nor 255, so a byte the library never wrote can be told from
  // background and from face. The cast comes before the product so that it is computed in size_t.
  Extracted run{std::vector<uint8_t>(static_cast<size_t>(w) * h, 9), 0};
  KoviOFFSCREEN mask{};
  mask.u32PixelArrayFormat = KOVI_PAF_GRAY8, mask.i32Width = w, mask.i32Height = h;
  mask.ppu8Plane[0] = run.mask.data(), mask.pi32Pitch[0] = w;
  const VismetFaceInfo info = faces.info();
  run.status = VISMET_VismetExtract(handle, &src, &info, &mask);
  VISMET_Release(handle);
  return run;
}

// A view of the scene's pixels without a copy: the scene has to stay alive, with its buffer in
// place, while the result is used. The pitch is in bytes, three a pixel.
KoviOFFSCREEN bgr(Scene& s) {
  KoviOFFSCREEN r{};
  r.u32PixelArrayFormat = KOVI_PAF_BGR24, r.i32Width = s.width, r.i32Height = s.height;
  r.ppu8Plane[0] = s.bgr.data(), r.pi32Pitch[0] = s.width * 3;
  return r;
}

TEST(Vismet, MasksLightAndDarkFaces) {
  for (testing::Skin skin : {testing::kLightSkin, testing::kDarkSkin}) {
    Scene s = testing::faceScene(1000, 1000, 200, 200, 300, 300, skin);
    Faces faces;
    faces.add({200, 200, 300, 300}, 0);
    const Extracted run = extract(bgr(s), faces, 1000, 1000);
    ASSERT_EQ(run.status, 0);
    // Masks are indexed y * width + x. This is the centre of the face box; the next three lie 100
    // pixels to its right, 150 below it and near the image corner.
    EXPECT_EQ(run.mask[250 * 1000 + 250], 255);
    EXPECT_EQ(run.mask[250 * 1000 + 400], 0);
    EXPECT_EQ(run.mask[450 * 1000 + 250], 0);
    EXPECT_EQ(run.mask[10 * 1000 + 10], 0);
    // The points above see four pixels; the overlap ratio also falls when the mask spills past the
    // face or leaves holes in it.
    EXPECT_GT(testing::iou(run.mask.data(), 1000, s, 127), 0.7);
  }
}

TEST(Vismet, AMaskViewKeepsTheBytesBesideIt) {
  // The mask is a view 16 bytes narrower than its rows, in a buffer that ends at its last pixel: the
  // bytes beside it keep their value, and it holds the same mask as a packed one.
  constexpr int kSide = 600, kPitch = kSide + 16;
  Scene s = testing::faceScene(kSide, kSide, 200, 200, 300, 300, testing::kLightSkin);
  Faces faces;
  faces.add({200, 200, 300, 300}, 0);
  const Extracted packed = extract(bgr(s), faces, kSide, kSide);
  ASSERT_EQ(packed.status, 0);
  // The last row has no padding: 599 * 616 + 600 = 369584 bytes, 16 fewer than 600 full rows.
  std::vector<uint8_t> buffer(static_cast<size_t>(kSide - 1) * kPitch + kSide, 9);
  void* handle = nullptr;
  ASSERT_EQ(VISMET_Create(nullptr, &handle), 0);
  KoviOFFSCREEN mask{};
  mask.u32PixelArrayFormat = KOVI_PAF_GRAY8, mask.i32Width = kSide, mask.i32Height = kSide;
  mask.ppu8Plane[0] = buffer.data(), mask.pi32Pitch[0] = kPitch;
  const KoviOFFSCREEN src = bgr(s);
  const VismetFaceInfo info = faces.info();
  ASSERT_EQ(VISMET_VismetExtract(handle, &src, &info, &mask), 0);
  VISMET_Release(handle);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x)
      ASSERT_EQ(buffer[y * kPitch + x], packed.mask[y * kSide + x]) << x << "," << y;
    // The last row is left out because its padding lies past the end of the buffer.
    for (int x = kSide; y + 1 < kSide && x < kPitch; ++x)
      ASSERT_EQ(buffer[y * kPitch + x], 9) << x << "," << y;
  }
}

TEST(Vismet, ReadsNv12AndTurnedFaces) {
  Scene s = testing::faceScene(640, 480, 260, 160, 380, 320, testing::kLightSkin);
  // Wraps the scene's pixels without copying them; the rotation below reads them through it.
  cv::Mat img(480, 640, CV_8UC3, s.bgr.data());
  std::vector<uint8_t> nv = testing::yuvFramesOf(s.bgr.data(), 640, 480).nv12;
  KoviOFFSCREEN src{};
  src.u32PixelArrayFormat = KOVI_PAF_NV12, src.i32Width = 640, src.i32Height = 480;
  // The interleaved chroma follows the 640 * 480 luma bytes. Its rows hold 320 two-byte pairs,
  // hence the same pitch of 640.
  src.ppu8Plane[0] = nv.data(), src.ppu8Plane[1] = nv.data() + 640 * 480,
  src.pi32Pitch[0] = src.pi32Pitch[1] = 640;
  Faces faces;
  faces.add({260, 160, 380, 320}, 0);
  const Extracted run = extract(src, faces, 640, 480);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.mask[240 * 640 + 320], 255);
  EXPECT_GT(testing::iou(run.mask.data(), 640, s, 127), 0.7);

  // The same face turned a quarter clockwise, reported at 90 degrees.
  cv::Mat turned;
  cv::rotate(img, turned, cv::ROTATE_90_CLOCKWISE);
  // Width and height swap with the turn. The pixels are copied out as one run, which holds because
  // rotate allocates turned afresh, without row padding.
  Scene t{480, 640, std::vector<uint8_t>(turned.data, turned.data + turned.total() * 3), {}};
  Faces turnedFaces;
  // A clockwise quarter turn sends a box edge at y to x = 480 - y and keeps the old x as the new
  // y. So x 260..380, y 160..320 becomes x 160..320, y 260..380, with its centre at (240, 320).
  turnedFaces.add({480 - 320, 260, 480 - 160, 380}, 90);
  const Extracted run90 = extract(bgr(t), turnedFaces, 480, 640);
  ASSERT_EQ(run90.status, 0);
  EXPECT_EQ(run90.mask[320 * 480 + 240], 255);
  EXPECT_EQ(run90.mask[10 * 480 + 10], 0);
}

// The same face from every YUV layout the source may have, converted by OpenCV: NV21, the two packed
// 4:2:2 orders and planar 4:2:0.
TEST(Vismet, ReadsEveryYuvLayout) {
  constexpr int kW = 640, kH = 480;
  Scene s = testing::faceScene(kW, kH, 260, 160, 380, 320, testing::kLightSkin);
  testing::YuvFrames f = testing::yuvFramesOf(s.bgr.data(), kW, kH);
  uint8_t* chroma21 = f.nv21.data() + kW * kH;
  uint8_t* u = f.i420.data() + kW * kH;
  struct Layout {
    const char* name;
    KoviOFFSCREEN src;
  };
  // The entries point into f, which has to outlive them. Packed 4:2:2 takes one plane at two bytes
  // a pixel; planar 4:2:0 takes three, with V starting kW * kH / 4 = 76800 bytes after U and both
  // at half pitch.
  const Layout layouts[] = {
      {"NV21", {KOVI_PAF_NV21, kW, kH, {f.nv21.data(), chroma21}, {kW, kW}}},
      {"Y0 U Y1 V", {0x501, kW, kH, {f.yuyv.data()}, {2 * kW}}},
      {"Y1 V Y0 U", {0x502, kW, kH, {f.yvyu.data()}, {2 * kW}}},
      {"planar 4:2:0", {0x601, kW, kH, {f.i420.data(), u, u + kW * kH / 4}, {kW, kW / 2, kW / 2}}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    Faces faces;
    faces.add({260, 160, 380, 320}, 0);
    const Extracted run = extract(layout.src, faces, kW, kH);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.mask[240 * kW + 320], 255);
    EXPECT_EQ(run.mask[10 * kW + 10], 0);
    EXPECT_GT(testing::iou(run.mask.data(), kW, s, 127), 0.7);
  }
}

TEST(Vismet, Statuses) {
  Scene s = testing::faceScene(400, 400, 100, 100, 200, 200, testing::kLightSkin);
  Faces none;
  const Extracted empty = extract(bgr(s), none, 400, 400);
  EXPECT_EQ(empty.status, 0);
  // With no faces the call still succeeds and has to clear the whole mask, replacing the 9s that
  // extract() put there.
  for (uint8_t v : empty.mask) ASSERT_EQ(v, 0);
  KoviOFFSCREEN gray = bgr(s);
  // Only the format tag changes. The source is refused even with no faces to process, and the
  // first mask byte keeps its 9.
  gray.u32PixelArrayFormat = KOVI_PAF_GRAY8;
  const Extracted badFormat = extract(gray, none, 400, 400);
  EXPECT_EQ(badFormat.status, kVismetBadFormat);
  EXPECT_EQ(badFormat.mask[0], 9);
  Faces shortSet;
  shortSet.add({100, 100, 200, 200}, 0);
  // Removed before extract() calls info(), so the set goes in one point short of
  // kVismetLandmarkCount.
  shortSet.points[0].pop_back();
  EXPECT_EQ(extract(bgr(s), shortSet, 400, 400).status, kVismetBadLandmarkCount);
  Faces noPoints;
  noPoints.add({100, 100, 200, 200}, 0);
  VismetFaceInfo info = noPoints.info();
  // The order matters: info() fills sets first, and info sees this change because it points at the
  // same storage. extract() would call info() again and restore the pointer, so this case makes
  // its own handle and mask.
  noPoints.sets[0].points = nullptr;
  void* handle = nullptr;
  ASSERT_EQ(VISMET_Create(nullptr, &handle), 0);
  std::vector<uint8_t> m(400 * 400);
  KoviOFFSCREEN mask{KOVI_PAF_GRAY8, 400, 400, {m.data()}, {400}};
  KoviOFFSCREEN src = bgr(s);
  EXPECT_EQ(VISMET_VismetExtract(handle, &src, &info, &mask), kVismetNoLandmarks);
  EXPECT_EQ(VISMET_VismetExtract(handle, nullptr, &info, &mask), 2);
  VISMET_Release(handle);
  VISMET_Release(nullptr);
  EXPECT_STREQ(VISMET_GetVersion()->Version, "Morvane_Vismet_3.3.125235105.10");
}

}  // namespace
}  // namespace vorta
