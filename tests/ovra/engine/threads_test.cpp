// Two nets run on two threads at once: they share only the CPU device context.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/engine/zeln.h"

namespace vorta::ovra {
namespace {

// Each thread copies the shared blobs into its own block, workspace and buffers, then runs an
// input-to-output net 200 times and compares the result with the input. The blobs are only read,
// and each thread writes its own flag.
void runMany(const builder::Blobs& blobs, float offset, bool& ok) {
  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
  std::vector<uint8_t> workspace(blobs.workspaceSize + 16);
  ZelN_Net* net = nullptr;
  ok = ZelN_CreateNet(&net, block.data(), static_cast<uint32_t>(blobs.net.size()), blobs.param.data(),
                      static_cast<uint32_t>(blobs.param.size()), workspace.data(),
                      static_cast<uint32_t>(workspace.size()), 0) == 0;
  std::vector<float> in(2 * 5 * 6), out(in.size());
  ZelN_SetInputData(net, 0, in.data());
  ZelN_SetOutputData(net, 0, out.data());
  for (int run = 0; ok && run < 200; ++run) {
    // The 60 elements stay below the step of 1000, so no two runs share a value, and the two
    // offsets keep the threads' values apart.
    for (size_t i = 0; i < in.size(); ++i) in[i] = offset + static_cast<float>(run * 1000 + i);
    ok = ZelN_Forward(net, 0) == 0 && out == in;
  }
  // Destroy stands first, so it runs even after a failed pass.
  ok = ZelN_DestroyNet(net) == 0 && ok;
}

TEST(OvraThreads, TwoNetsOnTwoThreads) {
  builder::NetBuilder b;
  b.output(b.input(1, 2, 5, 6));
  builder::Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  bool first = false, second = false;
  std::thread a([&] { runMany(blobs, 0.5f, first); });
  std::thread c([&] { runMany(blobs, -0.5f, second); });
  // The flags may be read only after both joins.
  a.join();
  c.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace vorta::ovra
