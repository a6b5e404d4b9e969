// The flow rows given back behind the block loop: the rows that a block still to end reads keep their
// values whatever order the blocks end in, and the rest go back.

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/plev/flow_release.h"

namespace vorta {
namespace {

using plev::Mat;

// Two planes of rows of one page each, in pages of their own; row r holds r + 1.
struct Planes {
  static constexpr int kRows = 24;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const int cols = static_cast<int>(page / 8);  // two floats a pixel
  std::vector<void*> blocks;
  std::vector<Mat> planes;
  Planes() {
    for (int p = 0; p < 2; ++p) {
      void* block = mmap(nullptr, page * kRows, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      blocks.push_back(block);
      planes.emplace_back(kRows, cols, hx::HX_32FC2, block);
      for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < 2 * cols; ++c) planes.back().ptr<float>(r)[c] = static_cast<float>(r + 1);
    }
  }
  ~Planes() {
    for (void* block : blocks) munmap(block, page * kRows);
  }
  // Whether every value of row r of every plane is `value`.
  bool rowHolds(int r, float value) const {
    for (const Mat& plane : planes)
      for (int c = 0; c < 2 * cols; ++c)
        if (plane.ptr<float>(r)[c] != value) return false;
    return true;
  }
};

TEST(PlevFlowRelease, KeepsTheRowsOfBlocksNotEndedAndGivesBackTheRest) {
  // Blocks in rows of three; the middle row's second block reaches a row higher than the first.
  const std::vector<int> firstRows{0, 0, 0, 7, 5, 7, 14, 14, 14};
  const std::vector<std::vector<int>> orders{
      {0, 1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1, 0}, {1, 0, 3, 2, 5, 4, 8, 6, 7}};
  for (const std::vector<int>& order : orders) {
    Planes p;
    plev::FlowRowRelease release;
    release.start(p.planes, firstRows);
    std::vector<bool> ended(firstRows.size());
    for (const int block : order) {
      release.ended(block);
      ended[block] = true;
      size_t pending = 0;
      while (pending < ended.size() && ended[pending]) ++pending;
      int lowestRead = Planes::kRows;
      for (size_t b = pending; b < firstRows.size(); ++b) lowestRead = std::min(lowestRead, firstRows[b]);
      const std::string where =
          "after block " + std::to_string(block) + " of order " + std::to_string(order[0]);
      for (int r = 0; r < Planes::kRows; ++r) {
        const float value = r < lowestRead ? 0.0f : static_cast<float>(r + 1);
        EXPECT_TRUE(p.rowHolds(r, value)) << where << ", row " << r;
      }
    }
  }
}

TEST(PlevFlowRelease, ClearedOrUnstartedItGivesNothingBack) {
  Planes p;
  plev::FlowRowRelease release;
  release.ended(0);
  release.start(p.planes, std::vector<int>{4, 9});
  release.clear();
  release.ended(0);
  release.ended(1);
  for (int r = 0; r < Planes::kRows; ++r)
    EXPECT_TRUE(p.rowHolds(r, static_cast<float>(r + 1))) << "row " << r;
}

}  // namespace
}  // namespace vorta
