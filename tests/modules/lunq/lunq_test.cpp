// Lunq through its interface: model 169 on a synthetic bust against its ground truth, as the engine
// calls it; the context's statuses; and the pre-processing routes.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "modules/lunq/lunq.h"
#include "support/segment_scenes.h"
#include "support/yuv_frames.h"

// The entry points have C linkage: these declarations, outside any namespace, name the same functions,
// and the test links only when the library exports them unmangled.
extern "C" {
void LUNQ_GetVersion(vorta::LunqVersion* version);
int32_t LUNQ_Init(void* hMemMgr, int32_t modelId, void** handle);
int32_t LUNQ_GetSegWHC(void* handle, uint32_t* width, uint32_t* height, uint32_t* channels);
int32_t LUNQ_PreProcess(void* handle, const KoviOFFSCREEN* src, const __tag_rect* region, int32_t orientation,
                        uint8_t* dst, uint8_t mode);
int32_t LUNQ_DoSegment_SoftMaskOut(void* handle, const uint8_t* input, uint8_t* mask);
void LUNQ_Uninit(void** handle);
}

namespace vorta {
namespace {

// Equal addresses show that the global declarations and those in vorta are one function. The calls
// after that go through the global names for a whole life cycle, from creation to the handle being
// set back to null.
TEST(Lunq, EntryPointsHaveCLinkage) {
  EXPECT_EQ(&::LUNQ_Init, &vorta::LUNQ_Init);
  EXPECT_EQ(&::LUNQ_Uninit, &vorta::LUNQ_Uninit);
  void* h = nullptr;
  ASSERT_EQ(::LUNQ_Init(nullptr, kLunqPortraitModel, &h), 0);
  uint32_t w = 0, hh = 0, c = 0;
  EXPECT_EQ(::LUNQ_GetSegWHC(h, &w, &hh, &c), 0);
  EXPECT_EQ(w, 320u);
  // A valid handle does not excuse null buffers: both calls answer 2, the same status as for a bad
  // model id.
  EXPECT_EQ(::LUNQ_PreProcess(h, nullptr, nullptr, 0, nullptr, 0), 2);
  EXPECT_EQ(::LUNQ_DoSegment_SoftMaskOut(h, nullptr, nullptr), 2);
  LunqVersion version{};
  ::LUNQ_GetVersion(&version);
  EXPECT_NE(version.Version, nullptr);
  ::LUNQ_Uninit(&h);
  EXPECT_EQ(h, nullptr);
}

using testing::Scene;

// Keeps the status beside the handle because a constructor cannot return it, and releases on scope
// exit even when the init failed. Pass it by reference: an implicit copy would hold the same h,
// and both destructors would release it.
struct Handle {
  explicit Handle(int32_t model = kLunqPortraitModel) { status = LUNQ_Init(nullptr, model, &h); }
  ~Handle() { LUNQ_Uninit(&h); }
  LUNQ_HANDLE h = nullptr;
  int32_t status = 0;
};

// The record points into the scene's own pixels, so the scene must outlive it, and later writes to
// the scene show through the record. Rows are packed, with a pitch of three bytes per pixel.
KoviOFFSCREEN bgr(Scene& s) {
  KoviOFFSCREEN r{};
  r.u32PixelArrayFormat = KOVI_PAF_BGR24, r.i32Width = s.width, r.i32Height = s.height;
  r.ppu8Plane[0] = s.bgr.data(), r.pi32Pitch[0] = s.width * 3;
  return r;
}

// The engine's road: geometry, pre-processing in mode 0, segmentation.
std::vector<uint8_t> portrait(LUNQ_HANDLE h, Scene& s) {
  uint32_t w = 0, hh = 0, c = 0;
  EXPECT_EQ(LUNQ_GetSegWHC(h, &w, &hh, &c), 0);
  // The mask takes one byte per pixel although the model reports 2 channels, so c plays no part in
  // the sizes.
  std::vector<uint8_t> input(w * hh * 3), mask(w * hh);
  const KoviOFFSCREEN src = bgr(s);
  EXPECT_EQ(LUNQ_PreProcess(h, &src, nullptr, 0, input.data(), 0), 0);
  EXPECT_EQ(LUNQ_DoSegment_SoftMaskOut(h, input.data(), mask.data()), 0);
  return mask;
}

// One handle serves all four cases, so a result that depended on the previous image would show up
// here too.
TEST(Lunq, PortraitMaskFollowsTheBustWhenItMovesOrDarkens) {
  Handle handle;
  ASSERT_EQ(handle.status, 0);
  uint32_t w = 0, h = 0, c = 0;
  ASSERT_EQ(LUNQ_GetSegWHC(handle.h, &w, &h, &c), 0);
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 320u);
  EXPECT_EQ(c, 2u);
  struct Case {
    double cx, exposure;
  } cases[] = {{0.5, 1.0}, {0.6, 1.0}, {0.5, 0.45}, {0.42, 0.6}};
  for (const Case& k : cases) {
    Scene photo = testing::bustScene(640, 640, k.cx, k.exposure);
    const auto mask = portrait(handle.h, photo);
    // The truth is drawn directly at the net's 320 x 320 with the same position and exposure, so
    // it lines up with the mask pixel for pixel while the photo has to be reduced by half.
    const Scene truth = testing::bustScene(320, 320, k.cx, k.exposure);
    EXPECT_GT(testing::iou(mask.data(), 320, truth, 127), 0.7) << k.cx << " " << k.exposure;
    // Pixel (3, 3), close to the top left corner, must be plain background.
    EXPECT_EQ(mask[3 * 320 + 3], 0);
  }
}

TEST(Lunq, InitStatusesAndRelease) {
  for (int32_t id : {0, -1, 19999}) {
    LUNQ_HANDLE h = nullptr;
    EXPECT_EQ(LUNQ_Init(nullptr, id, &h), 2);
    EXPECT_EQ(h, nullptr);
  }
  // A handle variable that is already set is refused with 2 and keeps its value; the made-up
  // address shows that it was not overwritten.
  LUNQ_HANDLE set = reinterpret_cast<LUNQ_HANDLE>(0x10);
  EXPECT_EQ(LUNQ_Init(nullptr, kLunqPortraitModel, &set), 2);
  EXPECT_EQ(set, reinterpret_cast<LUNQ_HANDLE>(0x10));
  // These ids differ from the ones above: the init reports an unavailable model but still hands
  // out a context, which has to be released.
  for (int32_t id : {3, 1, 8031}) {
    Handle absent(id);
    EXPECT_EQ(absent.status, kLunqModelNotAvailable);
    ASSERT_NE(absent.h, nullptr);
    // Starting from 9 makes the zero sum prove that all three values were written.
    uint32_t w = 9, h = 9, c = 9;
    EXPECT_EQ(LUNQ_GetSegWHC(absent.h, &w, &h, &c), 0);
    EXPECT_EQ(w + h + c, 0u);
    uint8_t in[3] = {}, out[1] = {};
    EXPECT_EQ(LUNQ_DoSegment_SoftMaskOut(absent.h, in, out), kLunqModelNotAvailable);
  }
  LUNQ_HANDLE none = nullptr;
  LUNQ_Uninit(&none);
  LUNQ_Uninit(nullptr);
  Handle ok;
  // Handle's destructor will release once more; that is harmless because h is null by then, the
  // case tried with none above.
  LUNQ_Uninit(&ok.h);
  EXPECT_EQ(ok.h, nullptr);
  LunqVersion v{};
  LUNQ_GetVersion(&v);
  EXPECT_EQ(v.lCodebase, 3);
  EXPECT_EQ(v.lBuild, 30);
  EXPECT_STREQ(v.BuildDate, "08/23/2023");
  LUNQ_GetVersion(nullptr);
}

TEST(LunqPreProcess, ModesOrientationsAndFormats) {
  Handle handle;
  std::vector<uint8_t> out(320 * 320 * 3, 1);
  // The scene already has the net's size, so mode 0 has nothing to resample and the bytes can be
  // compared exactly.
  Scene exact = testing::bustScene(320, 320, 0.5, 1.0);
  KoviOFFSCREEN src = bgr(exact);
  EXPECT_EQ(LUNQ_PreProcess(handle.h, &src, nullptr, 0, out.data(), 2), 2);
  EXPECT_EQ(LUNQ_PreProcess(handle.h, nullptr, nullptr, 0, out.data(), 0), 2);
  ASSERT_EQ(LUNQ_PreProcess(handle.h, &src, nullptr, 0, out.data(), 0), 0);
  EXPECT_EQ(out, exact.bgr);
  EXPECT_EQ(LUNQ_PreProcess(handle.h, &src, nullptr, 45, out.data(), 0), 2);

  // A clockwise quarter turn puts the source's top-left pixel at the output's top-right corner.
  exact.pixel(0, 0)[0] = 1, exact.pixel(0, 0)[1] = 2, exact.pixel(0, 0)[2] = 3;
  ASSERT_EQ(LUNQ_PreProcess(handle.h, &src, nullptr, 90, out.data(), 0), 0);
  // Column 319 of row 0 starts at byte 957.
  EXPECT_EQ(out[3 * 319], 1);
  EXPECT_EQ(out[3 * 319 + 2], 3);

  // RGB comes out as B, G, R and the caller's record keeps its code.
  KoviOFFSCREEN rgb = src;
  // The same bytes 1, 2, 3 are now read as R, G, B, so the output starts with 3, 2, 1.
  rgb.u32PixelArrayFormat = 0x204;
  ASSERT_EQ(LUNQ_PreProcess(handle.h, &rgb, nullptr, 0, out.data(), 0), 0);
  EXPECT_EQ(rgb.u32PixelArrayFormat, 0x204u);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[2], 1);

  // Every mode on a 640 x 480 NV12 and NV21 source stays close to the BGR route.
  Scene photo = testing::bustScene(640, 480, 0.5, 1.0);
  cv::Mat img(480, 640, CV_8UC3, photo.bgr.data()), reference;
  cv::resize(img, reference, cv::Size(320, 320), 0, 0, cv::INTER_AREA);
  for (uint32_t code : {0x801u, 0x802u}) {
    testing::YuvFrames frames = testing::yuvFramesOf(photo.bgr.data(), 640, 480);
    std::vector<uint8_t>& nv = code == 0x801 ? frames.nv12 : frames.nv21;
    // The chroma plane follows the 640 x 480 luma bytes and has the same pitch of 640, as each of
    // its rows holds 320 two-byte pairs.
    KoviOFFSCREEN yuv{code, 640, 480, {nv.data(), nv.data() + 640 * 480}, {640, 640}};
    for (uint8_t mode : {0, 1, 3}) {
      ASSERT_EQ(LUNQ_PreProcess(handle.h, &yuv, nullptr, 0, out.data(), mode), 0) << code << " " << int(mode);
      double err = 0;
      for (size_t i = 0; i < out.size(); ++i) err += std::abs(out[i] - reference.data[i]);
      // The bound is on the mean difference per byte, since colour conversion and the modes' own
      // scaling rule out equality.
      EXPECT_LT(err / out.size(), 6.0) << code << " " << int(mode);
    }
  }
  // A region: {10, 11, 100, 50} cuts columns 10-99 and rows 10-49 of the source.
  __tag_rect region{10, 11, 100, 50};
  std::vector<uint8_t> cutOut(320 * 320 * 3);
  KoviOFFSCREEN photoSrc = bgr(photo);
  ASSERT_EQ(LUNQ_PreProcess(handle.h, &photoSrc, &region, 0, cutOut.data(), 0), 0);
  // The odd top of 11 begins at row 10, so the first output byte comes from pixel (10, 10).
  EXPECT_EQ(cutOut[0], photo.pixel(10, 10)[0]);
}

}  // namespace
}  // namespace vorta
