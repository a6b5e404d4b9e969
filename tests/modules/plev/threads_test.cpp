// Runs on many threads at once: cancels and failures on the pipeline's threads, the host's callback
// entered by one thread at a time, two records side by side, and the same bytes whatever the number of
// threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "burst.h"
#include "image/hx/parallel.h"
#include "modules/plev/clm.h"
#include "support/no_new_threads.h"

namespace vorta {
namespace {

class PlevThreads : public ::testing::Test {
 protected:
  void SetUp() override { plev::setBlockNetworkOverride({&Recorder::run, &recorder}); }
  void TearDown() override { plev::setBlockNetworkOverride({}); }
  Recorder recorder;
};

// Smooth shading, with squares every 48 pixels when asked: corners for the tracker.
float texture(float x, float y, bool squares = false) {
  const float dx = std::fmod(x + 4800.0f, 48.0f) - 24.0f, dy = std::fmod(y + 4800.0f, 48.0f) - 24.0f;
  const float square = squares && std::fabs(dx) < 10 && std::fabs(dy) < 10 ? 3000.0f : 0.0f;
  return 5000 + 1800 * std::sin(x * 0.045f + 0.7f) * std::cos(y * 0.037f) +
         1200 * std::sin(x * 0.013f + y * 0.021f) + square;
}

void flatBurst(Burst& b) {
  for (auto& f : b.frames) std::fill(f.begin(), f.end(), 3000);
}

// The shared planes of the alignment are made at the first run and again after every successful run;
// a failed run leaves them to the next run of its size and mode.
TEST_F(PlevThreads, SharedPlanesAreKeptOnlyAfterAFailedRun) {
  Burst b(640, 544, 2);
  flatBurst(b);
  b.mr.verbose = plev::kVerboseValues;
  ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk);
  auto run = [&](bool fail) {
    b.fill();
    recorder.blocks = 0;
    recorder.failBlock = fail ? 0 : -1;
    ::testing::internal::CaptureStdout();
    const Status st = zel_plev_run_all(&b.mr);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(st, fail ? Status{9} : kOk);
    return out;
  };
  const std::string made = "ION_BUFFER_RELEASE_CREATE:width:640\theight:544\tcount:2\n";
  const std::string kept = "ION_BUFFER_NO_CREATE:max_width:640\tmax_height:544\tmax_count:2\n";
  std::string out = run(false);
  EXPECT_NE(out.find(made), std::string::npos);
  EXPECT_NE(out.find("ION_BUFFER_CREATE:width:640\theight:544\tcount:2\n"), std::string::npos);
  EXPECT_NE(run(true).find(made), std::string::npos) << "the successful run gave its planes back";
  out = run(false);
  EXPECT_NE(out.find(kept), std::string::npos) << "the failed run left its planes";
  EXPECT_EQ(out.find(made), std::string::npos);
  EXPECT_EQ(zel_plev_release(&b.mr), kOk);
}

// A start-up thread that the system cannot start fails the initialisation with kBadState and its line,
// and the record is released as usual; once threads start again, so does the record.
TEST_F(PlevThreads, AStartUpThreadThatCannotStartFailsTheInitialisation) {
  Burst b(640, 544, 2);
  flatBurst(b);
  // A first run builds the pools, whose workers are then already running.
  ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk);
  b.fill();
  ASSERT_EQ(zel_plev_run_all(&b.mr), kOk);
  EXPECT_EQ(zel_plev_release(&b.mr), kOk);
  {
    const testing::NoNewThreads no_threads;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kBadState);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("startThread(0): the thread did not start\n"), std::string::npos) << out;
    EXPECT_NE(out.find("startThread(1): the thread did not start\n"), std::string::npos) << out;
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
  }
  ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk);
  b.fill();
  EXPECT_EQ(zel_plev_run_all(&b.mr), kOk);
  EXPECT_EQ(zel_plev_release(&b.mr), kOk);
}

// The trace flag tags every stage's wait, work and hand-over, and prints each stage's queue words.
TEST_F(PlevThreads, TheTraceFlagFollowsEveryStage) {
  Burst b(640, 544, 2);
  flatBurst(b);
  b.mr.verbose = plev::kVerboseTrace;
  ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk);
  b.fill();
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(zel_plev_run_all(&b.mr), kOk);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(zel_plev_release(&b.mr), kOk);
  for (int module = 0; module < 3; ++module) {
    for (const char* step : {"wait", "task", "pp"}) {
      const std::string tag = "MD_" + std::to_string(module) + "_" + step + "\n";
      EXPECT_NE(out.find(tag), std::string::npos) << tag;
    }
    EXPECT_NE(out.find("check_module_" + std::to_string(module) + "_0:code_"), std::string::npos) << module;
    EXPECT_NE(out.find("debug_module_" + std::to_string(module) + "_0:code_"), std::string::npos) << module;
  }
  EXPECT_NE(out.find("\tid_"), std::string::npos);
}

// A cancel stops the block pipeline after the block it was asked on and leaves no status: the run goes
// on to its end and answers 0. A failed block's status ends the run.
TEST_F(PlevThreads, ACancelStopsTheBlocksAndAFailureEndsTheRun) {
  {
    Burst b(1024, 544, 2);
    flatBurst(b);
    ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk);
    b.fill();
    static std::atomic<int> calls;
    calls = 0;
    b.mr.callback = [](long, long, void*) -> long { return ++calls == 2 ? 6 : 0; };
    EXPECT_EQ(zel_plev_run_all(&b.mr), kOk);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_LE(recorder.blocks.load(), 2);
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
  }
  {
    recorder.failBlock = 1;
    Burst b(1024, 1024, 2);
    flatBurst(b);
    ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk);
    b.fill();
    EXPECT_EQ(zel_plev_run_all(&b.mr), 9);
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
  }
}

// Blocks are fused on several threads, but the host's callback is entered by one at a time.
TEST_F(PlevThreads, TheCallbackIsNeverEnteredTwiceAtOnce) {
  struct Calls {
    std::atomic<int> inside{0}, most{0}, count{0};
  } calls;
  Burst b(1536, 1088, 3);
  flatBurst(b);
  ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk);
  b.fill();
  b.mr.user = &calls;
  b.mr.callback = [](long, long, void* user) -> long {
    auto& c = *static_cast<Calls*>(user);
    const int now = ++c.inside;
    for (int seen = c.most.load(); now > seen && !c.most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --c.inside;
    ++c.count;
    return 0;
  };
  EXPECT_EQ(zel_plev_run_all(&b.mr), kOk);
  EXPECT_EQ(zel_plev_release(&b.mr), kOk);
  EXPECT_GT(calls.count.load(), 3);
  EXPECT_EQ(calls.most.load(), 1);
}

TEST_F(PlevThreads, TwoRecordsRunAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      Burst b(640, 544, 3);
      flatBurst(b);
      if (zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1) != kOk) return;
      b.fill();
      if (zel_plev_run_all(&b.mr) == kOk) ++ok;
      EXPECT_EQ(zel_plev_release(&b.mr), kOk);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 2);
}

// Inside a loop of the pool every loop of the run runs whole on its caller: the same bytes must come
// out as from a run on all threads.
TEST_F(PlevThreads, OneThreadAndManyGiveTheSameBytes) {
  for (int mode : {kModeRgb, 2, 259, 35, 99, 291}) {
    const int W = 640, H = 544;
    std::vector<std::vector<uint16_t>> frames(3, std::vector<uint16_t>(static_cast<size_t>(W) * H));
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0, 100);
    for (int i = 0; i < 3; ++i) {
      for (int r = 0; r < H; ++r) {
        for (int c = 0; c < W; ++c) {
          const float v = texture(float(c - 4 * i), float(r + 2 * i), true) + noise(rng);
          frames[i][static_cast<size_t>(r) * W + c] = static_cast<uint16_t>(std::clamp(v, 0.0f, 16383.0f));
        }
      }
    }
    auto run = [&] {
      Burst b(W, H, 3);
      b.frames = frames;
      b.mr.align_mode = mode;
      EXPECT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3833, 1), kOk);
      b.fill({1.8f, 1, 1.4f});
      if (mode == 643) b.mr.output.pi32Pitch[0] = W * 2;
      b.mr.idxref = -2;
      EXPECT_EQ(zel_plev_run_all(&b.mr), kOk) << "mode " << mode;
      EXPECT_EQ(zel_plev_release(&b.mr), kOk);
      return b.output;
    };
    const std::vector<uint16_t> many = run();
    std::vector<uint16_t> one;
    plev::parallel_for_(
        plev::Range(0, 2),
        [&](const plev::Range& r) {
          if (r.start == 0) one = run();
        },
        2);
    ASSERT_EQ(one.size(), many.size());
    EXPECT_TRUE(one == many) << "mode " << mode;
  }
}

}  // namespace
}  // namespace vorta
