// The block pipeline over its owner's steps, through a fake owner: the blocks are fused in order, each
// handed on in the buffer it was fused into and written back once; a failed fusion stops the run, and
// the run ends with the status of the step that failed.

#include <gtest/gtest.h>

#include <vector>

#include "modules/plev/ai_factory.h"
#include "modules/plev/clm.h"
#include "modules/plev/shared_memory.h"
#include "support/plev_merge_scene.h"

namespace vorta {
namespace {

constexpr int kSide = 8;  // the blocks' side at both stages
constexpr int kBlocks = 7;

// Fills each fused block with 100 + its index and records what the pipeline asks of it. A block
// index in `failFusing` makes its fusion fail; one in `failWriting` fails the run as it is written.
class FakeSteps final : public plev::BlockSteps {
 public:
  struct Written {
    int block, first, last;
  };
  int failFusing = -1, failWriting = -1;
  std::vector<int> fused;
  std::vector<Written> written;
  int forgets = 0;

  Status fuseBlock(int block, plev::Mat& out, int) override {
    fused.push_back(block);
    if (block == failFusing) return kInvalidArgument;
    for (int r = 0; r < out.rows; ++r)
      for (int c = 0; c < out.cols; ++c) out.ptr<int16_t>(r)[c] = static_cast<int16_t>(100 + block);
    return kOk;
  }
  void putBackBlock(const int16_t* buffer, int block, int) override {
    written.push_back({block, buffer[0], buffer[kSide * 3 * kSide - 1]});
    if (block == failWriting) status_ = plev::kSharedMemoryFailed;
  }
  Status status() const override { return status_; }
  void fail(Status s) override { status_ = s; }
  plev::FactoryCallback* hostCallback() override { return &callback_; }
  void forgetBlocksAhead() override { ++forgets; }

 private:
  Status status_ = kOk;
  plev::FactoryCallback callback_;
};

// A run without a network: two stages, the identity as the output table, no lens shading.
struct NoNetworkRun {
  testing::MergeScene scene;
  plev::RunSwitches switches;
  plev::Engines engines;

  NoNetworkRun() {
    scene.run.count = 1;
    scene.run.plan.noNetwork = true;
    scene.layout.blocks.block_count = kBlocks;
    scene.layout.blksz[1] = kSide;
    scene.layout.NPADSZ_IN = scene.layout.NPADSZ_OUT = kSide;
    plev::Mat& lut = scene.tables.plain_lut;
    lut = plev::Mat(1, 65536, hx::HX_16UC1);
    for (int i = 0; i < 65536; ++i) lut.ptr<uint16_t>()[i] = static_cast<uint16_t>(i);
  }
};

TEST(PlevBlockPipeline, FusesInOrderWritesEachBlockOnceAndEndsWithAFailingStepsStatus) {
  struct Case {
    const char* name;
    int failFusing, failWriting;
    Status status;
    int lastFused;  // the last block fused; the ones before it are all written back
  } cases[] = {
      {"every block", -1, -1, kOk, kBlocks - 1},
      {"a fusion fails", 3, -1, kInvalidArgument, 3},
      {"a write-back fails the run", -1, 2, plev::kSharedMemoryFailed, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NoNetworkRun r;
    FakeSteps steps;
    steps.failFusing = c.failFusing, steps.failWriting = c.failWriting;
    plev::AIFactory pipeline(r.scene.records(), r.switches, r.engines, steps);
    pipeline.setup();
    ASSERT_EQ(steps.status(), kOk);
    EXPECT_EQ(steps.forgets, 1);
    pipeline.run();
    EXPECT_EQ(pipeline.get_thread_status(), c.status);
    pipeline.freeStageBuffers();
    for (size_t i = 0; i < steps.fused.size(); ++i) EXPECT_EQ(steps.fused[i], static_cast<int>(i));
    // The last stage takes the full slots as it finds them: each fused block is written once, from
    // the buffer it was fused into, in no fixed order.
    std::vector<int> times(kBlocks, 0);
    for (const FakeSteps::Written& w : steps.written) {
      ASSERT_TRUE(w.block >= 0 && w.block < static_cast<int>(steps.fused.size())) << w.block;
      ++times[w.block];
      EXPECT_EQ(w.first, 100 + w.block) << "the block written is the one fused into its buffer";
      EXPECT_EQ(w.last, 100 + w.block);
    }
    for (int b = 0; b < kBlocks; ++b) EXPECT_LE(times[b], 1) << "block " << b;
    if (c.lastFused >= 0) {
      ASSERT_FALSE(steps.fused.empty());
      EXPECT_EQ(steps.fused.back(), c.lastFused) << "nothing is fused after a failure";
    }
    if (c.failFusing < 0) {
      // Only the fusion stops the pipeline: a failed write-back is the run's status, and the blocks
      // already fused are still written.
      EXPECT_EQ(steps.written.size(), static_cast<size_t>(kBlocks));
    }
    if (c.failFusing >= 0) {
      EXPECT_LE(steps.written.size(), static_cast<size_t>(c.failFusing));
    }
  }
}

}  // namespace
}  // namespace vorta
