#pragma once

// A built net made live over copies of its blobs, and one layer run inside such a net: its inputs
// from caller buffers, its output into a caller buffer with guard bytes past the end.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/engine/zeln.h"

namespace vorta::ovra::testing {

inline constexpr size_t kGuardBytes = 16;
inline constexpr uint8_t kGuardByte = 0xA5;

/// The workspace starts filled with `workspaceFill`: a value other than 0 shows reads of what no layer
/// wrote.
struct LiveNet {
  explicit LiveNet(const builder::Blobs& blobs, uint8_t workspaceFill = 0)
      : block(blobs.net.size() / 8 + 1),
        workspace(blobs.workspaceSize + 16, workspaceFill),
        param(blobs.param) {
    std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
    result = ZelN_CreateNet(&net, block.data(), static_cast<uint32_t>(blobs.net.size()), param.data(),
                            static_cast<uint32_t>(param.size()), workspace.data(),
                            static_cast<uint32_t>(workspace.size()), 0);
  }
  ~LiveNet() { ZelN_DestroyNet(net); }
  LiveNet(const LiveNet&) = delete;
  LiveNet& operator=(const LiveNet&) = delete;

  /// Sets the inputs and outputs in order and runs the net once.
  uint32_t run(const std::vector<const float*>& inputs, const std::vector<float*>& outputs) {
    for (uint32_t i = 0; i < inputs.size(); ++i) {
      const uint32_t r = ZelN_SetInputData(net, i, const_cast<float*>(inputs[i]));
      if (r != 0) return r;
    }
    for (uint32_t i = 0; i < outputs.size(); ++i) {
      const uint32_t r = ZelN_SetOutputData(net, i, outputs[i]);
      if (r != 0) return r;
    }
    return ZelN_Forward(net, 0);
  }

  std::vector<uint64_t> block;
  std::vector<uint8_t> workspace;
  std::vector<uint8_t> param;
  ZelN_Net* net = nullptr;
  uint32_t result = 0;
};

/// A net input of the given dims, type and layout; a depth `d` above 0 makes it five-dimensional
/// (dense n, c, d, h, w).
struct NetInput {
  uint32_t n, c, h, w;
  DType type;
  int32_t zeroPoint = 0;
  const void* data;
  Layout layout = Layout::kPlanar;
  uint32_t d = 0;
};

/// Runs `spec` over `inputs` in a built net and returns `outCount` elements of type Out, the guard
/// bytes past them checked.
template <class Out>
std::vector<Out> runLayer(builder::LayerSpec spec, const std::vector<NetInput>& inputs, size_t outCount) {
  builder::NetBuilder b;
  for (const NetInput& in : inputs)
    spec.inputs.push_back(in.d == 0 ? b.input(in.n, in.c, in.h, in.w, in.type, in.zeroPoint, 1.0f, in.layout)
                                    : b.input5D(in.n, in.c, in.d, in.h, in.w, in.type, in.zeroPoint));
  b.output(b.layer(spec)[0]);
  builder::Blobs blobs;
  EXPECT_EQ(b.build(blobs), 0u) << b.error();
  LiveNet live(blobs);
  EXPECT_EQ(live.result, 0u);
  std::vector<uint8_t> out(outCount * sizeof(Out) + kGuardBytes, kGuardByte);
  for (size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(ZelN_SetInputData(live.net, static_cast<uint32_t>(i), const_cast<void*>(inputs[i].data)), 0u);
  EXPECT_EQ(ZelN_SetOutputData(live.net, 0, out.data()), 0u);
  EXPECT_EQ(ZelN_Forward(live.net, 0), 0u);
  for (size_t i = outCount * sizeof(Out); i < out.size(); ++i) EXPECT_EQ(out[i], kGuardByte) << "guard " << i;
  std::vector<Out> values(outCount);
  std::memcpy(values.data(), out.data(), outCount * sizeof(Out));
  return values;
}

}  // namespace vorta::ovra::testing
