// The module through its entry points, on synthetic bursts with ground truth.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "burst.h"
#include "modules/dravik/block_pipeline.h"
#include "modules/dravik/colour_tasks.h"
#include "modules/dravik/hx_dravik.h"
#include "support/no_new_threads.h"

namespace vorta::dravik {
namespace {

using testing::Burst;
using testing::makeBurst;

constexpr float kWb[3] = {1.6f, 1.0f, 1.4f};  // B, G, R

struct Module {
  explicit Module(int model) {
    status = hx_dravik_initialize(&mr, 0, 0, model);
    mr.model = model;
  }
  ~Module() { EXPECT_EQ(hx_dravik_release(&mr), kOk); }
  HX_DRAVIK_Param mr;
  Status status;
};

// Colour c (0 R, 1 G, 2 B) to the output's B, G, R index.
int outIndex(int c) { return 2 - c; }

double wbOf(int c) { return kWb[outIndex(c)]; }

// A scene of soft-edged squares and a gentle ramp; the colours share their structure.
double texture(int c, double x, double y) {
  auto step = [](double d) { return 1.0 / (1.0 + std::exp(-1.5 * d)); };
  double v = 0.25 + 0.1 * std::sin(x * 0.05) * std::cos(y * 0.04);
  for (int i = 0; i < 12; ++i) {
    const double x0 = 40 + 61.0 * i, y0 = 30 + 47.0 * ((i * 5) % 12);
    v += 0.15 * ((i % 3) - 1) * step(x - x0) * step(x0 + 45 - x) * step(y - y0) * step(y0 + 38 - y);
  }
  const double tint[3] = {0.85, 1.0, 0.75};
  return std::clamp(v * tint[c] / wbOf(c), 0.0, 1.0);
}

// PSNR of the output against the scene over the interior.
double psnr(const std::vector<uint16_t>& out, int rows, int cols, const testing::Scene& scene,
            int border = 24) {
  double se = 0;
  size_t n = 0;
  for (int y = border; y < rows - border; ++y)
    for (int x = border; x < cols - border; ++x)
      for (int c = 0; c < 3; ++c) {
        const double d = out[(static_cast<size_t>(y) * cols + x) * 3 + outIndex(c)] -
                         testing::expectedCode(scene(c, x, y), wbOf(c));
        se += d * d;
        ++n;
      }
  return 10 * std::log10(16383.0 * 16383.0 / (se / static_cast<double>(n)));
}

TEST(DravikRun, FlatColourComesOutFlatInEveryPatternModelAndFrameCount) {
  // Each pattern with one and six frames; each model at a gain that suits it, twice.
  const double level[3] = {0.3, 0.45, 0.25};
  const testing::Scene flat = [&](int c, double, double) { return level[c]; };
  constexpr float kGain[4] = {1.0f, 3.8f, 4.0f, 8.0f};
  for (int kovi = 0; kovi < 4; ++kovi) {
    const int model = kovi;
    Module m(model);
    ASSERT_EQ(m.status, kOk);
    for (const int count : {1, 6}) {
      Burst b = makeBurst(flat, 672, 672, kovi, std::vector<std::pair<double, double>>(count), 0.0, 1);
      std::vector<uint16_t> out;
      testing::fillRecord(m.mr, b, count, out, kWb, kGain[model]);
      ASSERT_EQ(hx_dravik_run_all(&m.mr), kOk);
      int worst = 0;
      for (size_t p = 0; p < out.size() / 3; ++p)
        for (int c = 0; c < 3; ++c) {
          const double want = testing::expectedCode(level[c], wbOf(c));
          worst = std::max(worst, static_cast<int>(std::lround(std::fabs(out[p * 3 + outIndex(c)] - want))));
        }
      EXPECT_LE(worst, 12) << "model " << model << " pattern " << kovi << " frames " << count;
      RecordProperty("worst_model_" + std::to_string(model) + "_frames_" + std::to_string(count), worst);
    }
  }
}

TEST(DravikRun, SixNoisyShiftedFramesBeatOneWithoutASeam) {
  const std::vector<std::pair<double, double>> shifts = {{0, 0},   {3.5, -2.25}, {-7, 5},
                                                         {9.5, 9}, {-10, -4.5},  {1, -8}};
  Burst noisy = makeBurst(texture, 768, 768, 0, shifts, 0.02 * (testing::kSat - testing::kDark), 7);
  Module m(0);
  ASSERT_EQ(m.status, kOk);
  std::vector<uint16_t> six, one;
  testing::fillRecord(m.mr, noisy, 6, six, kWb, 1.0f);
  ASSERT_EQ(hx_dravik_run_all(&m.mr), kOk);
  Burst single = noisy;
  testing::fillRecord(m.mr, single, 1, one, kWb, 1.0f);
  ASSERT_EQ(hx_dravik_run_all(&m.mr), kOk);
  const double p6 = psnr(six, 768, 768, texture), p1 = psnr(one, 768, 768, texture);
  RecordProperty("psnr_six", std::to_string(p6));
  RecordProperty("psnr_one", std::to_string(p1));
  EXPECT_GE(p6, p1 + 4.0) << p6 << " vs " << p1;
  // Across the block seam at column 512 the error is no larger than beside it.
  auto columnError = [&](int x0) {
    double e = 0;
    for (int y = 24; y < 744; ++y)
      for (int x = x0; x < x0 + 2; ++x)
        e += std::fabs(six[(static_cast<size_t>(y) * 768 + x) * 3 + 1] -
                       testing::expectedCode(texture(1, x, y), 1.0));
    return e;
  };
  EXPECT_LT(columnError(511), 1.3 * (columnError(480) + columnError(540)) / 2);
}

TEST(DravikRun, OneCleanFrameIsNoWorseThanBilinearDemosaic) {
  Burst clean = makeBurst(texture, 672, 672, 3, {{0, 0}}, 0.0, 1);
  // The bilinear demosaic of the same frame, scaled as the module scales.
  std::vector<uint16_t> bilinear(static_cast<size_t>(672) * 672 * 3);
  for (int y = 0; y < 672; ++y)
    for (int x = 0; x < 672; ++x) {
      double sum[3] = {0, 0, 0};
      int n[3] = {0, 0, 0};
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int qx = std::clamp(x + dx, 0, 671), qy = std::clamp(y + dy, 0, 671);
          const int c = testing::bayerColour(3, qx, qy);
          if (testing::bayerColour(3, x, y) == c && (dx != 0 || dy != 0)) continue;
          sum[c] += clean.frames[0][static_cast<size_t>(qy) * 672 + qx];
          ++n[c];
        }
      for (int c = 0; c < 3; ++c) {
        const double v = (sum[c] / n[c] - testing::kDark) / (testing::kSat - testing::kDark);
        bilinear[(static_cast<size_t>(y) * 672 + x) * 3 + outIndex(c)] =
            static_cast<uint16_t>(std::lround(testing::expectedCode(v, wbOf(c))));
      }
    }
  Module m(0);
  std::vector<uint16_t> out;
  testing::fillRecord(m.mr, clean, 1, out, kWb, 1.0f);
  ASSERT_EQ(hx_dravik_run_all(&m.mr), kOk);
  const double mine = psnr(out, 672, 672, texture), naive = psnr(bilinear, 672, 672, texture);
  RecordProperty("psnr_module", std::to_string(mine));
  RecordProperty("psnr_bilinear", std::to_string(naive));
  EXPECT_GE(mine, naive);
}

TEST(DravikRun, APatchMovingInsideAFaceLeavesNoGhost) {
  // A bright square moves 6 px between frames; the faces cover it.
  for (const int box : {200, 64}) {
    auto scene = [&](int frame) {
      return [=](int c, double x, double y) {
        const double px = 336 + 6.0 * frame;
        const bool in = x >= px && x < px + 40 && y >= 320 && y < 360;
        return std::clamp((in ? 0.6 : 0.2 + 0.05 * std::sin(x * 0.1)) / wbOf(c), 0.0, 1.0);
      };
    };
    Burst b{672, 672, 0, {}};
    for (int f = 0; f < 6; ++f)
      b.frames.push_back(makeBurst(scene(f), 672, 672, 0, {{0, 0}}, 0.0, 1).frames[0]);
    Module m(0);
    std::vector<uint16_t> out;
    testing::fillRecord(m.mr, b, 6, out, kWb, 1.0f);
    m.mr.facecnt = 1;
    m.mr.facerect = {356 - box / 2, 340 - box / 2, 356 + box / 2, 340 + box / 2};
    ASSERT_EQ(hx_dravik_run_all(&m.mr), kOk);
    // Where the square lies only in the other frames, the output keeps the background.
    const auto ref = scene(0);
    double worst = 0;
    for (int y = 324; y < 356; ++y)
      for (int x = 380; x < 404; ++x)
        worst = std::max(worst, std::fabs(out[(static_cast<size_t>(y) * 672 + x) * 3 + 1] -
                                          testing::expectedCode(ref(1, x, y), 1.0)));
    EXPECT_LT(worst, 0.02 * 16383) << "box " << box;
  }
}

TEST(DravikRun, TheSharperFrameBecomesTheReference) {
  Burst b = makeBurst(texture, 672, 672, 1, {{0, 0}, {0, 0}}, 0.0, 1);
  // Frame 0 is blurred: a 5-pixel box along rows.
  std::vector<uint16_t> blurred = b.frames[0];
  for (int y = 0; y < 672; ++y)
    for (int x = 4; x < 668; ++x) {
      int s = 0;
      for (int d = -4; d <= 4; d += 2) s += b.frames[0][static_cast<size_t>(y) * 672 + x + d];
      blurred[static_cast<size_t>(y) * 672 + x] = static_cast<uint16_t>(s / 5);
    }
  b.frames[0] = blurred;
  Module m(0);
  std::vector<uint16_t> out;
  testing::fillRecord(m.mr, b, 2, out, kWb, 1.0f);
  m.mr.idxref = -1;
  m.mr.verbose = kVerboseValues;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(hx_dravik_run_all(&m.mr), kOk);
  const std::string chosen = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(m.mr.idxref, 1);
  // The choice prints only when it moves the reference.
  const std::string line = "| |" + std::string(37, ' ') + "idxref = ";
  EXPECT_NE(chosen.find(line + "1\n"), std::string::npos);
  Module kept(0);
  testing::fillRecord(kept.mr, b, 2, out, kWb, 1.0f);
  kept.mr.idxref = 0;
  kept.mr.verbose = kVerboseValues;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(hx_dravik_run_all(&kept.mr), kOk);
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find(line), std::string::npos);
}

TEST(DravikRun, ACropKeepsTheShadingWhereTheFrameHasIt) {
  // A flat frame under a lens-shading ramp: the cropped output is the same part of the whole one.
  const testing::Scene flat = [](int c, double, double) { return 0.1 + 0.05 * c; };
  std::vector<float> ramp(9 * 7);
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 9; ++c)
      ramp[r * 9 + c] = 1.0f + 0.1f * static_cast<float>(c) + 0.05f * static_cast<float>(r);
  std::vector<uint16_t> whole, part;
  for (const bool crop : {false, true}) {
    Module m(0);
    Burst b = makeBurst(flat, 704, 1040, 0, {{0, 0}}, 0.0, 1);
    std::vector<uint16_t>& out = crop ? part : whole;
    testing::fillRecord(m.mr, b, 1, out, kWb, 1.0f);
    m.mr.dolsc = 1;
    m.mr.lsc.i32Width = 9, m.mr.lsc.i32Height = 7;
    for (int k = 0; k < 4; ++k)
      m.mr.lsc.ppu8Plane[k] = reinterpret_cast<uint8_t*>(ramp.data()), m.mr.lsc.pi32Pitch[k] = 36;
    if (crop) m.mr.left = 100, m.mr.top = 40, m.mr.right = 900, m.mr.bottom = 660;
    ASSERT_EQ(hx_dravik_run_all(&m.mr), kOk);
  }
  int worst = 0;
  for (int y = 2; y < 618; ++y)
    for (int x = 2; x < 798; ++x)
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs(part[(static_cast<size_t>(y) * 1040 + x) * 3 + c] -
                                         whole[(static_cast<size_t>(y + 40) * 1040 + x + 100) * 3 + c]));
  EXPECT_LE(worst, 2);
  // The shading reached the output: the right side is brighter than the left.
  EXPECT_GT(whole[(350 * 1040 + 1000) * 3 + 1], whole[(350 * 1040 + 40) * 3 + 1] * 1.5);
}

TEST(DravikRun, AnEmptyMaskSkipsEveryBlock) {
  const testing::Scene grey = [](int, double, double) { return 0.3; };
  Module m(0);
  Burst b = makeBurst(grey, 672, 672, 0, {{0, 0}}, 0.0, 1);
  std::vector<uint16_t> out;
  testing::fillRecord(m.mr, b, 1, out, kWb, 1.0f);
  std::vector<uint8_t> mask(672 * 672, 0);
  m.mr.mask.i32Width = m.mr.mask.i32Height = 672;
  m.mr.mask.ppu8Plane[0] = mask.data();
  m.mr.mask.pi32Pitch[0] = 672;
  ASSERT_EQ(hx_dravik_run_all(&m.mr), kOk);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint16_t v) { return v == 0; }));
}

TEST(DravikRun, TwoRecordsAtOnceGiveTheBytesOfOneAlone) {
  // While one run holds the pool, the other's loops run on its own thread: the bytes stay the same.
  const std::vector<std::pair<double, double>> shifts = {{0, 0}, {2, -1}, {-3, 4}, {5, 3}, {-4, -2}, {1, -3}};
  auto runOnce = [&](std::vector<uint16_t>& out) {
    Burst b = makeBurst(texture, 672, 672, 1, shifts, 30.0, 9);
    Module m(1);
    testing::fillRecord(m.mr, b, 6, out, kWb, 4.0f);
    return hx_dravik_run_all(&m.mr);
  };
  std::vector<uint16_t> alone, first, second;
  ASSERT_EQ(runOnce(alone), kOk);
  Status s1 = kBadState, s2 = kBadState;
  std::thread a([&] { s1 = runOnce(first); });
  std::thread b([&] { s2 = runOnce(second); });
  a.join();
  b.join();
  EXPECT_EQ(s1, kOk);
  EXPECT_EQ(s2, kOk);
  EXPECT_EQ(first, alone);
  EXPECT_EQ(second, alone);
}

TEST(DravikPipeline, BlocksPassInOrderAndTheFirstFailureStopsAllThree) {
  // Each stage sees blocks in order, on rotating buffers; a failure in any stage ends the run with
  // its status and no thread waits for a block that will not come.
  for (int failAt = -1; failAt < 3; ++failAt) {
    for (int stage = 0; stage < 3; ++stage) {
      std::vector<int> seen[3];
      auto step = [&](int which) {
        return [&, which](int b, int buf, int64_t) -> Status {
          if (buf != b % 3) return kBadState;
          seen[which].push_back(b);
          return which == stage && b == failAt ? Status{42 + which} : kOk;
        };
      };
      const Status s = runBlockPipeline({7, step(0), step(1), step(2), nullptr});
      if (failAt < 0) {
        EXPECT_EQ(s, kOk);
        for (const auto& v : seen) EXPECT_EQ(v, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
      } else {
        EXPECT_EQ(s, 42 + stage) << failAt;
        for (int later = stage + 1; later < 3; ++later)
          EXPECT_LT(static_cast<int>(seen[later].size()), failAt + 1) << stage;
      }
    }
  }
  EXPECT_EQ(runBlockPipeline({0, nullptr, nullptr, nullptr, nullptr}), kOk);
}

// A system that starts no thread ends no process: the run answers kNoMemory and no block is prepared.
TEST(DravikPipeline, LoopsWhoseThreadsCannotStartAnswerAStatus) {
  int steps = 0;
  const auto step = [&steps](int, int, int64_t) -> Status {
    ++steps;
    return kOk;
  };
  Status s;
  {
    const vorta::testing::NoNewThreads no_threads;
    s = runBlockPipeline({3, step, step, step, nullptr});
  }
  EXPECT_EQ(s, kNoMemory);
  EXPECT_EQ(steps, 0);
}

// Every block prints its GPU line and, with no optional CPU stage, eleven network and CPU lines, each
// thread's in order and with growing times.
void expectBlockTiming(const std::string& text) {
  const std::vector<std::string> npu{"npu wait_0", "npu wait_1", "npu wait_2", "npu process",
                                     "npu wait_3", "npu wait_4", "npu wait_5"};
  const std::vector<std::string> cpu{"cpu wait_0", "cpu wait_1", "inverse vst", "put back"};
  std::map<int, std::vector<std::pair<std::string, double>>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    int b = 0;
    double ms = 0;
    char label[64] = {};
    if (std::sscanf(line.c_str(), "block %d: %lf | %63[^\n]", &b, &ms, label) == 3)
      lines[b].push_back({label, ms});
  }
  ASSERT_FALSE(lines.empty());
  for (const auto& [b, seen] : lines) {
    ASSERT_EQ(seen.size(), 1 + npu.size() + cpu.size()) << b;
    for (const std::vector<std::string>* thread : {&npu, &cpu}) {
      std::vector<std::string> order;
      double last = 0;
      for (const auto& [label, ms] : seen)
        if (std::find(thread->begin(), thread->end(), label) != thread->end()) {
          order.push_back(label);
          EXPECT_GE(ms, last) << b << " " << label;
          last = ms;
        }
      EXPECT_EQ(order, *thread) << b;
    }
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& l) { return l.first == "vst warp"; }),
              1);
  }
}

// The stage clock of a one-frame run: every step's label in order, numbered from 0, with running
// totals that never go back.
// The stage clock's lines, in order: `route` are those between "reference" and the swap of the
// reference frame, and a one-frame run ends by restoring its pattern.
void expectStageClock(const std::string& text, const std::vector<std::string>& route, bool oneFrame) {
  std::vector<std::string> want{"prepare and check",
                                "prepare lsc",
                                "createLscLumION()",
                                "setOCLpara()",
                                "OclAIBayerCreateMem(ocl, WPSZ_W, WPSZ_H,PADSZ_W, PADSZ_H, para.warp_count)",
                                "OclAIBayerBindIon(ocl, &para)",
                                "OclAIBayerLenshadeandLuminary(ocl, &para)",
                                "luminary",
                                "reference"};
  want.insert(want.end(), route.begin(), route.end());
  for (const char* label : {"OclAIBayerSwapSrc(gpu_ocl_para.ocl, idxref)", "prepareWarpRect()",
                            "prepareOCLRect()", "prepareOCLFlow()", "start npu loop", "start cpu loop"})
    want.push_back(label);
  for (int b = 0; b < 4; ++b) want.push_back("finish loop   " + std::to_string(b));
  for (const char* label : {"finish npu loop", "finish cpu loop", "OclAIBayerUnBindIon(ocl, &para)",
                            "OclAIBayerReleaseMem(ocl)", "releaseLscLumION()", "uninitIONbuff()"})
    want.push_back(label);
  if (oneFrame) want.push_back("restore pattern");
  std::vector<std::string> seen;
  double last = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    int step = 0;
    double ms = 0;
    char label[256] = {};
    if (std::sscanf(line.c_str(), "%d: %lf | %255[^\n]", &step, &ms, label) != 3) continue;
    EXPECT_EQ(step, static_cast<int>(seen.size())) << line;
    EXPECT_GE(ms, last) << line;
    last = ms;
    seen.push_back(label);
  }
  EXPECT_EQ(seen, want);
}

// The colour matrix and the gamma finish each block as it is put back: the same as finishing the whole
// plain output at once.
TEST(DravikRun, ColourMatrixAndGammaFinishEveryBlock) {
  std::vector<uint16_t> plain, finished;
  std::array<float, 9> ccm{};
  for (const bool finish : {false, true}) {
    Burst b = makeBurst(texture, 672, 672, 3, {{0, 0}}, 0.0, 1);  // the run shifts its frame
    Module m(0);
    testing::fillRecord(m.mr, b, 1, finish ? finished : plain, kWb, 1.0f);
    m.mr.doccm = finish;
    m.mr.dogamma = finish;
    ccm = m.mr.ccm;  // the default matrix of initialise
    ASSERT_EQ(hx_dravik_run_all(&m.mr), kOk);
  }
  hx::Mat image(672, 672, hx::HX_16UC3, plain.data());
  hx::runTask(hx::Range(0, 672), hx::CCM(&image, 14, ccm.data()), 1);
  const hx::Gamma gamma(&image, 14, nullptr, false);
  hx::runTask(hx::Range(0, 672), gamma, 1);
  EXPECT_TRUE(plain == finished);
  EXPECT_GT(std::count_if(finished.begin(), finished.end(), [](uint16_t v) { return v > 0 && v < 16383; }),
            100000);
}

TEST(DravikRun, VerboseBitsChooseWhatIsPrinted) {
  const testing::Scene grey = [](int, double, double) { return 0.3; };
  for (const uint8_t verbose : {0, 1, 2}) {
    Module m(0);
    Burst b = makeBurst(grey, 672, 672, 0, {{0, 0}}, 0.0, 1);
    std::vector<uint16_t> out;
    testing::fillRecord(m.mr, b, 1, out, kWb, 1.0f);
    m.mr.verbose = verbose;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(hx_dravik_run_all(&m.mr), kOk);
    const std::string text = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(text.find("         rawdark = 64\n") != std::string::npos, verbose == 1) << +verbose;
    EXPECT_EQ(text.find("para.bcols=672\n") != std::string::npos, verbose == 1) << +verbose;
    if (verbose == 1) {
      // The flow's record of the 336 x 336 half-size frame, between the planes and the normalisation.
      const size_t dis = text.find("para.dis.dis_coarsest=1\n"), norm = text.find("para.norm=");
      EXPECT_LT(text.find("para.luminary_fd[i]="), dis);
      EXPECT_LT(dis, norm);
      // Its depth is 1, the finest level: no scale lies below it.
      EXPECT_EQ(text.find("para.dis.patch_size[i]="), std::string::npos);
      EXPECT_LT(text.find("para.dis.dis_width=336\npara.dis.dis_height=336\n"), norm);
      EXPECT_NE(text.find("para.gblack=0.062500\npara.clip=1\n"), std::string::npos);
    }
    EXPECT_EQ(text.find("block   3: ") != std::string::npos, verbose == 2) << +verbose;
    EXPECT_EQ(text.find("| prepare and check\n") != std::string::npos, verbose == 2) << +verbose;
    if (verbose == 0) {
      EXPECT_EQ(text, "");
    }
    if (verbose == 2) {
      expectBlockTiming(text);
      expectStageClock(text, {"convert pattern"}, true);
    }
  }
}

// Six frames of a flat scene give no keypoints: the homographies fail and the dense flow searches the
// whole frame, every frame after the reference with its own line.
TEST(DravikRun, TheStageClockOfAnAlignedBurstNamesTheDenseFlow) {
  const testing::Scene grey = [](int, double, double) { return 0.3; };
  Module m(0);
  Burst b = makeBurst(grey, 672, 672, 0, std::vector<std::pair<double, double>>(6), 0.0, 1);
  std::vector<uint16_t> out;
  testing::fillRecord(m.mr, b, 6, out, kWb, 1.0f);
  m.mr.verbose = 2;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(hx_dravik_run_all(&m.mr), kOk);
  const std::string text = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> route{
      "homo ransac", "OclDisCreateMemAIBayer(gpu_ocl_para.ocl, brows / 2, bcols / 2)",
      "OclDISSetRefFrameAIBayer(gpu_ocl_para.ocl, &gpu_ocl_para.info, luminary[0].data, "
      "fd_lum[0], src_rect)"};
  for (int i = 1; i < 6; ++i)
    route.push_back(
        "OclDISSetCurFrameAIBayer(gpu_ocl_para.ocl, &gpu_ocl_para.info, luminary[i].data, fd_lum[i], "
        "flows[i].data, fd_flow[i], src_rect, src_rect)");
  route.push_back("OclDisReleaseMem(gpu_ocl_para.ocl)");
  route.push_back("dis match");
  expectStageClock(text, route, false);
}

// The CPU stages with one stage call failing as the GPU call `call` would; each luminance step notes
// whether the record held its run state.
class FailingStages final : public FrameStages {
 public:
  FailingStages(StageCall call, const HX_DRAVIK_Param& mr) : call_(call), mr_(mr), cpu_(makeCpuStages()) {}
  bool heldRunState = false;
  Status shadeAndLuminance(const OclAIBayerPara& p, uint32_t phases, const std::vector<SharedView>& frames,
                           SharedView gains, const std::vector<SharedView>& luminance) override {
    heldRunState = mr_.impl != nullptr;
    if (call_ <= StageCall::kShadeAndLuminance) return fail();
    return cpu_->shadeAndLuminance(p, phases, frames, gains, luminance);
  }
  Status beginBlocks(const OclAIBayerPara& p, const std::vector<SharedView>& frames,
                     const std::vector<SharedView>& flows, int reference) override {
    return cpu_->beginBlocks(p, frames, flows, reference);
  }
  Status denseFlow(const flow::DisSettings&, const std::vector<SharedView>&, int, int, int, hx::Rect,
                   const std::vector<SharedView>&) override {
    return fail();
  }
  Status block(const BlockJob& job, int buf) override { return cpu_->block(job, buf); }
  void endBlocks() override { cpu_->endBlocks(); }

 private:
  Status fail() {
    failed_ = call_;
    return -5;
  }
  StageCall call_;
  const HX_DRAVIK_Param& mr_;
  std::unique_ptr<FrameStages> cpu_;
};

// A failing GPU call of the luminance step or of the dense flow (six flat frames: no homography, so the
// flow runs) is named on the error sink, and the run returns its status; the record holds the run
// state only while the run runs.
TEST(DravikRun, AFailingGpuCallIsNamedOnTheErrorSink) {
  const testing::Scene grey = [](int, double, double) { return 0.3; };
  Burst b = makeBurst(grey, 672, 672, 0, std::vector<std::pair<double, double>>(6), 0.0, 1);
  const std::pair<StageCall, const char*> cases[] = {
      {StageCall::kCreateMem, "OclAIBayerCreateMem(ocl, WPSZ_W, WPSZ_H,PADSZ_W, PADSZ_H, para.warp_count)"},
      {StageCall::kBindIon, "OclAIBayerBindIon(ocl, &para)"},
      {StageCall::kShadeAndLuminance, "OclAIBayerLenshadeandLuminary(ocl, &para)"},
      {StageCall::kDisCreateMem, "OclDisCreateMemAIBayer(gpu_ocl_para.ocl, brows / 2, bcols / 2)"},
      {StageCall::kDisReference,
       "OclDISSetRefFrameAIBayer(gpu_ocl_para.ocl, &gpu_ocl_para.info, luminary[0].data, fd_lum[0], "
       "src_rect)"},
      {StageCall::kDisFrame,
       "OclDISSetCurFrameAIBayer(gpu_ocl_para.ocl, &gpu_ocl_para.info, luminary[i].data, fd_lum[i], "
       "flows[i].data, fd_flow[i], src_rect, src_rect)"},
  };
  for (const auto& [call, label] : cases) {
    Module m(0);
    HX_DRAVIK_Param& mr = m.mr;
    std::vector<uint16_t> out;
    testing::fillRecord(mr, b, 6, out, kWb, 1.0f);
    std::unique_ptr<Network> network;
    ASSERT_EQ(Network::create(mr.model, &network), kOk);
    RawFormat format{};
    ASSERT_TRUE(rawFormatOf(mr.input[0].u32PixelArrayFormat, &format));
    FailingStages stages(call, mr);
    ::testing::internal::CaptureStderr();
    const Status st = runDravik(mr, format, *network, stages);
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, -5) << label;
    EXPECT_TRUE(stages.heldRunState) << label;
    EXPECT_EQ(mr.impl, nullptr) << label;
    const std::string line = std::string("Error Internal error (-3): (error when call `") + label +
                             "', return -5) in , file , line -1\n";
    EXPECT_EQ(text.substr(0, line.size()), line);
  }
}

// An output with padded rows: a refused record and a run both set every byte of every row to 0 first,
// the padding past the pixels too, and the run then writes only the pixels.
TEST(DravikRun, TheOutputsRowPaddingIsClearedToo) {
  const testing::Scene grey = [](int, double, double) { return 0.3; };
  const int side = 672, pitch = side * 6 + 32;
  for (const bool refused : {true, false}) {
    Module m(0);
    Burst b = makeBurst(grey, side, side, 0, std::vector<std::pair<double, double>>(6), 0.0, 1);
    std::vector<uint16_t> unused;
    testing::fillRecord(m.mr, b, 6, unused, kWb, 1.0f);
    std::vector<uint8_t> out(static_cast<size_t>(side) * pitch, 0xFF);
    m.mr.output.ppu8Plane[0] = out.data();
    m.mr.output.pi32Pitch[0] = pitch;
    if (refused) m.mr.input[2].i32Height = 700;
    EXPECT_EQ(hx_dravik_run_all(&m.mr), refused ? kInvalidArgument : kOk);
    for (int y = 0; y < side; ++y) {
      const uint8_t* pad = out.data() + static_cast<size_t>(y) * pitch + side * 6;
      ASSERT_TRUE(std::all_of(pad, pad + 32, [](uint8_t v) { return v == 0; })) << refused << " row " << y;
    }
    if (refused) {
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0; }));
    }
  }
}

TEST(DravikRun, BadRecordsAreRefusedWithTheOutputZeroed) {
  const testing::Scene grey = [](int, double, double) { return 0.3; };
  struct Case {
    const char* what;
    void (*spoil)(HX_DRAVIK_Param&);
    Status want;
    const char* line;  // the refusal's text, where it names a check
  };
  const Case cases[] = {
      {"odd crop", [](HX_DRAVIK_Param& mr) { mr.left = 3; }, kInvalidArgument,
       "(mr->top | mr->bottom | mr->left | mr->right) % 2 == 0"},
      {"no frames", [](HX_DRAVIK_Param& mr) { mr.count = 0; }, kInvalidArgument, nullptr},
      {"too many frames", [](HX_DRAVIK_Param& mr) { mr.count = 20; }, kInvalidArgument,
       "mr->count < HX_DRAVIK_Input"},
      {"16-bit format", [](HX_DRAVIK_Param& mr) { mr.input[0].u32PixelArrayFormat = 0xD21; },
       kInvalidArgument, nullptr},
      {"other model", [](HX_DRAVIK_Param& mr) { mr.model = 2; }, kInvalidArgument, nullptr},
      {"norm 1", [](HX_DRAVIK_Param& mr) { mr.norm = 1; }, kInvalidArgument, nullptr},
      {"norm 2", [](HX_DRAVIK_Param& mr) { mr.norm = 2; }, kInvalidArgument, nullptr},
      {"black at saturation", [](HX_DRAVIK_Param& mr) { mr.rawdark = 4095; }, kInvalidArgument,
       "rawdark < rawsat"},
      {"small frame",
       [](HX_DRAVIK_Param& mr) {
         for (auto& f : mr.input) f.i32Height = 670;
       },
       kInvalidArgument, "(brows >= WPSZ_H) && (bcols >= WPSZ_W)"},
      // Odd and small: the evenness is checked first.
      {"odd frame",
       [](HX_DRAVIK_Param& mr) {
         for (auto& f : mr.input) f.i32Width = 671;
       },
       kInvalidArgument, "uprows % 2 == 0 && upcols % 2 == 0"},
      // Small with a padded frame: the frames are checked before the size.
      {"small frame with padded rows",
       [](HX_DRAVIK_Param& mr) {
         for (auto& f : mr.input) f.i32Height = 670;
         mr.input[1].pi32Pitch[0] = 2000;
       },
       kInvalidArgument, "input[i].isContinuous()"},
      {"another size", [](HX_DRAVIK_Param& mr) { mr.input[2].i32Height = 700; }, kInvalidArgument,
       "input[i].size == sz"},
      {"padded rows", [](HX_DRAVIK_Param& mr) { mr.input[1].pi32Pitch[0] = 2000; }, kInvalidArgument,
       "input[i].isContinuous()"},
      {"no output", [](HX_DRAVIK_Param& mr) { mr.output.ppu8Plane[0] = nullptr; }, kInvalidArgument, nullptr},
      {"crop outside", [](HX_DRAVIK_Param& mr) { mr.left = 100, mr.right = 800, mr.bottom = 200; },
       kInvalidArgument, nullptr},
      {"released", [](HX_DRAVIK_Param& mr) { EXPECT_EQ(hx_dravik_release(&mr), kOk); }, kBadState, nullptr},
  };
  for (const Case& c : cases) {
    Module m(0);
    Burst b = makeBurst(grey, 672, 672, 0, std::vector<std::pair<double, double>>(6), 0.0, 1);
    std::vector<uint16_t> out;
    testing::fillRecord(m.mr, b, 6, out, kWb, 1.0f);
    c.spoil(m.mr);
    m.mr.verbose = kVerboseValues;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(hx_dravik_run_all(&m.mr), c.want) << c.what;
    const std::string errors = ::testing::internal::GetCapturedStderr();
    const std::string text = ::testing::internal::GetCapturedStdout();
    if (c.line) {
      // A failed check goes to the error sink as the core reports its own.
      const std::string line = std::string("Error Assertion failed (-215): (HX_Assert failed: ") + c.line +
                               ") in , file , line -1\n";
      EXPECT_NE(errors.find(line), std::string::npos) << c.what << ": " << errors;
    }
    // The first checks come before the parameter print.
    const bool first = c.line && (std::string(c.line) == "mr->count < HX_DRAVIK_Input" ||
                                  std::string(c.line).find("mr->top") != std::string::npos);
    EXPECT_EQ(text.find("         verbose = ") == std::string::npos, first || c.want == kBadState) << c.what;
    if (std::string(c.what) == "16-bit format") {
      const std::string line =
          "Error Unsupported format or combination of formats (-210): (unsupport Kovi_PAF_RAW type 3361\n) "
          "in "
          ", file , line -1\n";
      EXPECT_NE(errors.find(line), std::string::npos) << errors;
    }
    if (m.mr.output.ppu8Plane[0] != nullptr && c.want != kBadState) {
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint16_t v) { return v == 0; })) << c.what;
    }
  }
  EXPECT_EQ(hx_dravik_run_all(nullptr), kInvalidArgument);
  HX_DRAVIK_Param mr;
  EXPECT_EQ(hx_dravik_initialize(&mr, 0, 0, 4), kInvalidArgument);
  EXPECT_EQ(hx_dravik_release(&mr), kOk);
  EXPECT_TRUE(std::all_of(mr.handle.begin(), mr.handle.end(), [](void* h) { return h == nullptr; }));
}

// Initialise writes the defaults of the module's fields over whatever the caller left there, and
// leaves the caller's own words and the timing words alone.
TEST(DravikRun, InitialiseWritesTheModulesDefaultsOnly) {
  for (const int model : {0, 4}) {  // 4: refused after the defaults are written
    HX_DRAVIK_Param mr;
    mr.verbose = 3, mr.rawdark = 64, mr.wbbgr = {2, 2, 2}, mr.doccm = 1, mr.ccm.fill(0.5f);
    mr.sensorgain = mr.ispgain = mr.adrcgain = mr.luxindex = mr.deblur = 7;
    mr.dogamma = mr.dolsc = 1, mr.count = 6, mr.idxref = -2, mr.norm = 1, mr.model = 2;
    std::strcpy(mr.tag, "burst"), mr.left = mr.top = mr.right = mr.bottom = 8;
    mr.facecnt = 1, mr.facerect = {1, 2, 3, 4}, mr.rpc_fd.fill(9), mr.reserved = {5, 6};
    mr.shutter = 5, mr.gain100 = 700, mr.tstep = 3, mr.tstart = 11, mr.tsum = 13;
    const Status status = hx_dravik_initialize(&mr, 0, 0, model);
    EXPECT_TRUE(model == 4 ? status == kInvalidArgument : status == kOk || status == 4) << status;
    const HX_DRAVIK_Param defaults;
    EXPECT_EQ(mr.verbose, 0);
    EXPECT_EQ(mr.rawdark, 0);
    EXPECT_EQ(mr.wbbgr, defaults.wbbgr);
    EXPECT_EQ(mr.doccm, 0);
    EXPECT_EQ(mr.ccm[0], 1.65625f);
    EXPECT_EQ(mr.ccm[8], 1.6171875f);
    EXPECT_EQ(mr.sensorgain + mr.ispgain + mr.adrcgain, 3.0f);
    EXPECT_EQ(mr.luxindex + mr.deblur, 0.0f);
    EXPECT_EQ(mr.dogamma + mr.dolsc + mr.count + mr.idxref + mr.model, 0);
    EXPECT_EQ(mr.norm, 3);
    EXPECT_STREQ(mr.tag, "tmp");
    EXPECT_EQ(mr.left + mr.top + mr.right + mr.bottom + mr.facecnt, 0);
    EXPECT_EQ(mr.facerect, defaults.facerect);
    EXPECT_EQ(mr.rpc_fd, defaults.rpc_fd);
    EXPECT_EQ(mr.reserved, defaults.reserved);
    EXPECT_EQ(mr.shutter, 5.0f);
    EXPECT_EQ(mr.gain100, 700);
    EXPECT_EQ(mr.tstep, 3);
    EXPECT_EQ(mr.tstart, 11);
    EXPECT_EQ(mr.tsum, 13);
    EXPECT_EQ(hx_dravik_release(&mr), kOk);
  }
}

}  // namespace
}  // namespace vorta::dravik
