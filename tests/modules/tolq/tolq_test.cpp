/*
 * Drives the C interface of the multi-frame engine through initialise, run and release, and checks
 * the record it shares with its caller. Initialise resets that record and attaches a handle; a run
 * converts the record's fields into the handle's meta_para; release frees the handle. A wrapper
 * around the GPU layer's memory call records what initialise passes down and still makes the real
 * call. Most run tests start from a small fixture that fills the record after initialise, since
 * the reset would wipe anything set earlier.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modules/tolq/tolq.h"
#include "modules/tolq/tolq_context.h"
#include "runtime/opencl/runtime.h"

// The GPU layer's memory call, recorded and passed on (the linker routes the glue's call here).
namespace vorta::plev {
// One recorded call, with the fields in the order of the arguments so that the wrapper can fill it
// from a plain brace list.
struct OclMfCreateMemCall {
  OclMfContext* context;
  int32_t count, height, width;
  uint32_t third;
  void* pool;
  uint32_t poolWord1, poolWord2;
};
// Grows with every initialise in the process, so a test that reads it has to clear it first.
std::vector<OclMfCreateMemCall> createMemCalls;
}  // namespace vorta::plev

extern "C" {
// With the linker's wrap option this name reaches the original function. It holds the mangled
// signature, so a change to any parameter type of OclMfCreateMem changes the symbol, and both
// names here and the linker option must follow.
int32_t __real__ZN5vorta4plev14OclMfCreateMemEPNS0_12OclMfContextEiiijPvjj(vorta::plev::OclMfContext*,
                                                                           int32_t, int32_t, int32_t,
                                                                           uint32_t, void*, uint32_t,
                                                                           uint32_t);
// Calls to the original symbol arrive here. The result is passed back unchanged, so the other
// tests work with the real GPU layer.
int32_t __wrap__ZN5vorta4plev14OclMfCreateMemEPNS0_12OclMfContextEiiijPvjj(vorta::plev::OclMfContext* c,
                                                                           int32_t count, int32_t height,
                                                                           int32_t width, uint32_t third,
                                                                           void* pool, uint32_t word1,
                                                                           uint32_t word2) {
  vorta::plev::createMemCalls.push_back({c, count, height, width, third, pool, word1, word2});
  return __real__ZN5vorta4plev14OclMfCreateMemEPNS0_12OclMfContextEiiijPvjj(c, count, height, width, third,
                                                                            pool, word1, word2);
}
}

namespace vorta {
namespace {

// Steps on by one character after a match, so overlapping occurrences count as well.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A record initialised for 64 x 48 frames and filled as the engine fills it for a run.
struct Record {
  // With the default format a run yields depth 14 and pattern 2. The frames argument can be at
  // most 20, because the descriptor array has 21 places and the output takes one.
  explicit Record(int32_t frames, uint32_t format = 3394)
      : pixels(frames, std::vector<uint16_t>(64 * 48, 321)) {
    // EXPECT and not ASSERT, because a constructor cannot use the fatal form. The fields are set
    // after this call, which resets them.
    EXPECT_EQ(hx_tolq_initialize(&param, 64, 48, 0, nullptr, 0, 0), 0);
    param.frameNum = frames;
    param.blackLevel = 64;
    param.awbGain[0] = 2.0f, param.awbGain[1] = 1.0f, param.awbGain[2] = 1.5f;
    param.sensorGain = 2.0f;
    for (int32_t i = 0; i < frames; ++i) {
      // The pitch is in bytes: 64 samples of two bytes make 128. The record only points at pixels,
      // so those vectors must not be resized while it is in use.
      param.frames[i] = {format, 64, 48, {reinterpret_cast<uint8_t*>(pixels[i].data())}, {128}};
      param.rpc_fd[i] = 10 + i;
    }
    // The output's descriptor comes straight after the last frame's, so its index depends on the
    // number of frames.
    param.rpc_fd[frames] = 99;
    param.output = {0x604, 64, 48, {reinterpret_cast<uint8_t*>(out.data())}, {64 * 6}};
  }
  // Runs before the vectors are destroyed, so the engine lets go of the record while its buffers
  // still exist. A test may release earlier, since a second release does nothing.
  ~Record() { hx_tolq_release(&param); }
  // Reads through the handle, so it is valid only between initialise and release.
  const ZelMFPara& meta() const { return param.handle->meta_para; }
  HX_TOLQ_Param param{};
  std::vector<std::vector<uint16_t>> pixels;
  std::vector<uint16_t> out = std::vector<uint16_t>(64 * 48 * 3, 7);
};

// The engine's run record in the field order of its layout: a pointer, the verbose byte, two 64-bit
// words, the black level, a flag byte, lscEnable, a 16-bit word, 3 + 3 + 8 floats, frameNum, the
// reference index, a 32-bit word, the grid, 20 frames, the output, 16 bytes, 21 descriptors, eight
// 64-bit words and the callback pair (64-bit alignment, 64-byte image records).
TEST(Tolq, RunRecordLayout) {
  static_assert(sizeof(KoviOFFSCREEN) == 64);
  struct Field {
    const char* name;
    size_t offset, expected;
  };
  // The offsets can be followed by adding sizes: 20 frames of 64 bytes take 160 to 1440, and 21
  // descriptors of 4 bytes end at 1604, where padding brings the 64-bit words to 1608. Inserting
  // or resizing a field shifts what follows and breaks callers built against this layout.
  const Field fields[] = {
      {"handle", offsetof(HX_TOLQ_Param, handle), 0},
      {"verbose", offsetof(HX_TOLQ_Param, verbose), 8},
      {"zeroWords", offsetof(HX_TOLQ_Param, zeroWords), 16},
      {"blackLevel", offsetof(HX_TOLQ_Param, blackLevel), 32},
      {"engineFlag", offsetof(HX_TOLQ_Param, engineFlag), 36},
      {"lscEnable", offsetof(HX_TOLQ_Param, lscEnable), 37},
      {"zeroHalfWord", offsetof(HX_TOLQ_Param, zeroHalfWord), 38},
      {"awbGain", offsetof(HX_TOLQ_Param, awbGain), 40},
      {"sensorGain", offsetof(HX_TOLQ_Param, sensorGain), 52},
      {"ispGain", offsetof(HX_TOLQ_Param, ispGain), 56},
      {"adrcGain", offsetof(HX_TOLQ_Param, adrcGain), 60},
      {"unitGain", offsetof(HX_TOLQ_Param, unitGain), 88},
      {"frameNum", offsetof(HX_TOLQ_Param, frameNum), 92},
      {"refIndex", offsetof(HX_TOLQ_Param, refIndex), 96},
      {"zeroWord", offsetof(HX_TOLQ_Param, zeroWord), 100},
      {"lscW", offsetof(HX_TOLQ_Param, lscW), 104},
      {"lscH", offsetof(HX_TOLQ_Param, lscH), 108},
      {"lscPlanes", offsetof(HX_TOLQ_Param, lscPlanes), 112},
      {"lscPitches", offsetof(HX_TOLQ_Param, lscPitches), 144},
      {"frames", offsetof(HX_TOLQ_Param, frames), 160},
      {"output", offsetof(HX_TOLQ_Param, output), 1440},
      {"afterOutput", offsetof(HX_TOLQ_Param, afterOutput), 1504},
      {"rpc_fd", offsetof(HX_TOLQ_Param, rpc_fd), 1520},
      {"tail", offsetof(HX_TOLQ_Param, tail), 1608},
      {"fnProgress", offsetof(HX_TOLQ_Param, fnProgress), 1672},
      {"pUserData", offsetof(HX_TOLQ_Param, pUserData), 1680},
      {"size", sizeof(HX_TOLQ_Param), 1688},
  };
  for (const Field& f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
}

TEST(Tolq, InitialiseResetsTheRecordButTheDescriptors) {
  HX_TOLQ_Param p{};
  // Puts values that differ from the defaults into the record first, so that a field the reset
  // skips is noticed.
  p.verbose = 3, p.blackLevel = 5, p.sensorGain = 9, p.frameNum = 4, p.lscEnable = 1, p.lscW = 3;
  p.frames[2].i32Width = 11;
  p.rpc_fd[0] = 42;
  p.pUserData = &p;
  p.zeroWords[1] = 3, p.engineFlag = 1, p.zeroHalfWord = 6, p.zeroWord = 5, p.adrcGain = 4,
  p.moreGains[3] = 2, p.unitGain = 0;
  p.lscPitches[2] = 8;
  std::memset(p.afterOutput, 3, sizeof p.afterOutput);
  for (uint64_t& w : p.tail) w = 7;
  testing::internal::CaptureStdout();
  ASSERT_EQ(hx_tolq_initialize(&p, 64, 48, 0, nullptr, 0, 0), 0);
  EXPECT_EQ(count(testing::internal::GetCapturedStdout(), "MF_Init time is"), 1u);
  ASSERT_NE(p.handle, nullptr);
  EXPECT_EQ(p.verbose, 0);
  EXPECT_EQ(p.blackLevel, 0u);
  EXPECT_EQ(p.sensorGain, 1.0f);
  EXPECT_EQ(p.awbGain[2], 1.0f);
  EXPECT_EQ(p.frameNum, 0);
  EXPECT_EQ(p.lscEnable, 0);
  EXPECT_EQ(p.lscW, 0);
  EXPECT_EQ(p.frames[2].i32Width, 0);
  EXPECT_EQ(p.pUserData, nullptr);
  // The descriptors are the caller's and survive the reset, unlike the frames and the user
  // pointer.
  EXPECT_EQ(p.rpc_fd[0], 42);
  EXPECT_EQ(p.handle->height, 48u);
  EXPECT_EQ(p.zeroWords[1], 0u);
  EXPECT_EQ(p.engineFlag, 0);
  EXPECT_EQ(p.zeroHalfWord, 0);
  EXPECT_EQ(p.zeroWord, 0u);
  EXPECT_EQ(p.adrcGain, 1.0f);
  EXPECT_EQ(p.moreGains[3], 0.0f);
  EXPECT_EQ(p.unitGain, 1.0f);
  EXPECT_EQ(p.lscPitches[2], 0);
  for (uint8_t b : p.afterOutput) EXPECT_EQ(b, 0);
  // The reset clears the first word of tail only; release clears all eight only when the first is set.
  EXPECT_EQ(p.tail[0], 0u);
  EXPECT_EQ(p.tail[7], 7u);
  // tail[0] is zero after the reset, so this release leaves the other words as they are.
  hx_tolq_release(&p);
  EXPECT_EQ(p.handle, nullptr);
  EXPECT_EQ(p.tail[7], 7u);
  ASSERT_EQ(hx_tolq_initialize(&p, 64, 48, 0, nullptr, 0, 0), 0);
  // Set after initialise, which would have cleared it; a nonzero first word makes release wipe the
  // whole array.
  p.tail[0] = 1;
  hx_tolq_release(&p);
  for (uint64_t w : p.tail) EXPECT_EQ(w, 0u);
  hx_tolq_release(&p);  // a second release does nothing
  // A null record is refused with 2, the same code a run returns for a record it cannot convert.
  EXPECT_EQ(hx_tolq_initialize(nullptr, 64, 48, 0, nullptr, 0, 0), 2);
  EXPECT_EQ(hx_tolq_version().lBuild, 57);
  EXPECT_STREQ(hx_tolq_version().Version, "Morvane_Tolq_1.0.125235105.57");
}

// Initialisation hands the GPU layer its own context, one frame of height x width, the third size
// word and the caller's pool buffer and two words as they came.
TEST(Tolq, InitialiseHandsThePoolToTheGpuLayer) {
  plev::createMemCalls.clear();
  alignas(8) unsigned char pool[64];
  HX_TOLQ_Param p{};
  // Initialise takes width before height while the memory call takes height first. Unequal sizes,
  // 640 and 480, make a swap visible.
  ASSERT_EQ(hx_tolq_initialize(&p, 640, 480, 7, pool, 23, 0x80000u), 0);
  ASSERT_EQ(plev::createMemCalls.size(), 1u);
  const plev::OclMfCreateMemCall& call = plev::createMemCalls[0];
  EXPECT_EQ(call.context, p.handle->ocl);
  EXPECT_EQ(call.count, 1);
  EXPECT_EQ(call.height, 480);
  EXPECT_EQ(call.width, 640);
  EXPECT_EQ(call.third, 7u);
  EXPECT_EQ(call.pool, static_cast<void*>(pool));
  EXPECT_EQ(call.poolWord1, 23u);
  EXPECT_EQ(call.poolWord2, 0x80000u);
  EXPECT_EQ(p.handle->third, 7u);
  hx_tolq_release(&p);
}

// The glue holds the GPU layer's runtime and its eleven memory objects from init to release, each
// handle its own; without OpenCL it holds none and still initialises.
TEST(Tolq, HoldsTheGpuLayerFromInitToRelease) {
  for (const std::string mode : {"off", "any"}) {
    SCOPED_TRACE(mode);
    // Must be set before initialise, which is where the GPU layer is created. The "any" pass
    // expects a live runtime, so it needs a machine on which the layer can open an OpenCL device.
    setenv("VORTA_OPENCL", mode.c_str(), 1);
    HX_TOLQ_Param p{};
    ASSERT_EQ(hx_tolq_initialize(&p, 640, 480, 0, nullptr, 0, 0), 0);
    ASSERT_NE(p.handle, nullptr);
    EXPECT_EQ(plev::OclMfMemCount(p.handle->ocl), mode == "any" ? 11 : 0);
    EXPECT_EQ(cl::liveRuntimes(), mode == "any" ? 1 : 0);
    // A second handle keeps its own layer when the first one goes.
    HX_TOLQ_Param q{};
    ASSERT_EQ(hx_tolq_initialize(&q, 320, 240, 0, nullptr, 0, 0), 0);
    // Releasing the first handle while the second is live shows that they share no memory objects:
    // the second still counts eleven, and the runtime stays up until it goes too.
    hx_tolq_release(&p);
    EXPECT_EQ(plev::OclMfMemCount(q.handle->ocl), mode == "any" ? 11 : 0);
    EXPECT_EQ(cl::liveRuntimes(), mode == "any" ? 1 : 0);
    hx_tolq_release(&q);
    EXPECT_EQ(cl::liveRuntimes(), 0);
  }
  // The variable belongs to the whole process and would otherwise decide the mode of later tests.
  unsetenv("VORTA_OPENCL");
}

TEST(Tolq, RunConvertsTheRecordAndTouchesNoPixel) {
  Record r(3);
  const auto pixels = r.pixels;
  const auto out = r.out;
  ASSERT_EQ(hx_tolq_run_all(&r.param), 0);
  // The run writes the raised gain back into the caller's record: 2 becomes 10 here, and the
  // second run below makes it 50. A caller that wants the same gain each time has to set it again
  // before each run.
  EXPECT_EQ(r.param.sensorGain, 10.0f);
  const ZelMFPara& m = r.meta();
  EXPECT_EQ(m.depth, 14);
  EXPECT_EQ(m.patt, 2);
  EXPECT_EQ(m.width, 64);
  EXPECT_EQ(m.black_level[3], 64);
  // Three white-balance gains become four by repeating the middle one, so 2, 1, 1.5 turns into 2,
  // 1, 1, 1.5.
  EXPECT_EQ(m.awb_gain[2], 1.0f);
  EXPECT_EQ(m.awb_gain[3], 1.5f);
  EXPECT_EQ(m.sensorGain, 10.0f);
  EXPECT_FALSE(m.isNeedLSC);
  // With the grid disabled the converted record still carries a size, 17 x 13, in place of the
  // record's zeros.
  EXPECT_EQ(m.lsc_w, 17);
  EXPECT_EQ(m.lsc_h, 13);
  // Three frame descriptors and then the output's, copied into the handle.
  EXPECT_EQ(r.param.handle->rpc_fd, (std::vector<int32_t>{10, 11, 12, 99}));
  EXPECT_EQ(r.pixels, pixels);
  EXPECT_EQ(r.out, out);

  // Without refilling, the gain grows again; a grid comes along when it is enabled.
  std::vector<float> grid(4 * 6, 1.25f);
  r.param.lscEnable = 1, r.param.lscW = 4, r.param.lscH = 6;
  for (float*& plane : r.param.lscPlanes) plane = grid.data();
  ASSERT_EQ(hx_tolq_run_all(&r.param), 0);
  EXPECT_EQ(r.param.sensorGain, 50.0f);
  EXPECT_EQ(r.meta().lsc_w, 4);
  // The last of the 4 * 6 = 24 values in the fourth plane, so the copy has to cover the full grid
  // and the last plane.
  EXPECT_EQ(r.meta().lsc[3][23], 1.25f);
}

// What the unchecked record would have aborted on or read past: refused with 2, nothing converted.
TEST(Tolq, RefusesRecordsItCannotConvert) {
  struct Case {
    const char* name;
    void (*spoil)(HX_TOLQ_Param&);
  };
  const Case cases[] = {
      {"16-bit format", [](HX_TOLQ_Param& p) { p.frames[0].u32PixelArrayFormat = 3361; }},
      {"other format", [](HX_TOLQ_Param& p) { p.frames[0].u32PixelArrayFormat = 0x201; }},
      {"no frames", [](HX_TOLQ_Param& p) { p.frameNum = 0; }},
      {"too many frames", [](HX_TOLQ_Param& p) { p.frameNum = 21; }},
      {"missing plane", [](HX_TOLQ_Param& p) { p.frames[1].ppu8Plane[0] = nullptr; }},
      {"empty grid", [](HX_TOLQ_Param& p) { p.lscEnable = 1, p.lscW = 0, p.lscH = 13; }},
      {"large grid",
       [](HX_TOLQ_Param& p) {
         // Static because the record keeps pointing at it after the lambda returns. It holds 64 *
         // 32 = 2048 values, enough for the stated grid, so the size alone is the reason for the
         // refusal.
         static float plane[2048];
         p.lscEnable = 1, p.lscW = 64, p.lscH = 32;
         for (float*& q : p.lscPlanes) q = plane;
       }},
      {"grid without planes", [](HX_TOLQ_Param& p) { p.lscEnable = 1, p.lscW = 4, p.lscH = 4; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so one spoiled field cannot affect the next and meta_para starts
    // unconverted.
    Record r(2);
    c.spoil(r.param);
    testing::internal::CaptureStdout();
    EXPECT_EQ(hx_tolq_run_all(&r.param), 2);
    const std::string out = testing::internal::GetCapturedStdout();
    // A depth still at zero shows that the refusal came before any conversion; a good record would
    // give 14.
    EXPECT_EQ(r.meta().depth, 0);
    if (std::string(c.name) == "empty grid") {
      EXPECT_EQ(out, "HX_Assert failed: meta_para.lsc_w > 0 && meta_para.lsc_h > 0\n");
    }
  }
  // This record was never initialised, so it has no handle to convert into.
  HX_TOLQ_Param never{};
  EXPECT_EQ(hx_tolq_run_all(&never), 2);
  EXPECT_EQ(hx_tolq_run_all(nullptr), 2);
}

TEST(Tolq, VerboseBitsChooseThePrints) {
  for (uint8_t verbose : {0, 1, 2}) {
    SCOPED_TRACE(int{verbose});
    Record r(3);
    // Set after the constructor's initialise, which resets verbose to 0.
    r.param.verbose = verbose;
    testing::internal::CaptureStdout();
    ASSERT_EQ(hx_tolq_run_all(&r.param), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // Value 1 selects the parameter dump and value 2 the timing lines; neither brings the other's
    // output along. Initialise printed its own timing line before the capture began, so it is not
    // counted.
    EXPECT_EQ(count(out, "tolq."), verbose == 1 ? 7u : 0u);
    EXPECT_EQ(count(out, "meta_para."), verbose == 1 ? 12u : 0u);
    EXPECT_EQ(count(out, "meta_para.sensorGain=10.000000"), verbose == 1 ? 1u : 0u);
    EXPECT_EQ(count(out, "ppDataIn[i]="), verbose == 1 ? 3u : 0u);
    // Four lines for three frames, because the output's descriptor is listed too.
    EXPECT_EQ(count(out, "rpc_fd[i]="), verbose == 1 ? 4u : 0u);
    EXPECT_EQ(count(out, "pDataOut="), verbose == 1 ? 1u : 0u);
    EXPECT_EQ(count(out, " time is "), verbose == 2 ? 2u : 0u);
    testing::internal::CaptureStdout();
    // Released here so that its three timing lines fall inside the capture; the fixture's
    // destructor then finds nothing left to release.
    hx_tolq_release(&r.param);
    EXPECT_EQ(count(testing::internal::GetCapturedStdout(), " time is "), verbose == 2 ? 3u : 0u);
  }
}

}  // namespace
}  // namespace vorta
