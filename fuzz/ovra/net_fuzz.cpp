// Damaged net blocks through creation and forward: the input is a list of edits, three bytes each
// (u16 offset, u8 xor), applied to the stored part of a small convolution net. Every outcome must be
// a status, never a crash or a read outside the blocks.

#include <cstdint>
#include <cstring>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/engine/zeln.h"
#include "ovra/format/layer_records.h"
#include "ovra/format/net_header.h"

namespace {

using namespace vorta::ovra;

const builder::Blobs& seed() {
  static const builder::Blobs blobs = [] {
    builder::NetBuilder b;
    const builder::TensorId x = b.input(1, 2, 6, 6);
    builder::LayerSpec conv{2, {x}};
    conv.constants = {builder::floats(std::vector<float>(3 * 2 * 9, 0.5f), 3, 2, 3, 3),
                      builder::floats(std::vector<float>(3, 0.25f), 3)};
    conv.params = [](uint8_t* record) {
      auto& p = *reinterpret_cast<ConvLayer*>(record);
      p.numOutput = 3;
      p.kernelH = p.kernelW = 3;
      p.hasBias = 1;
    };
    const builder::TensorId c = b.layer(conv)[0];
    b.output(b.layer({4, {c}})[0]);
    builder::Blobs out;
    b.build(out);
    return out;
  }();
  return blobs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const builder::Blobs& blobs = seed();
  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
  auto* bytes = reinterpret_cast<uint8_t*>(block.data());
  const uint32_t stored = reinterpret_cast<const NetHeader*>(blobs.net.data())->poolStart;
  for (size_t i = 0; i + 3 <= size; i += 3) {
    const uint32_t at = (data[i] | uint32_t{data[i + 1]} << 8) % stored;
    bytes[at] ^= data[i + 2];
  }
  std::vector<uint8_t> workspace(blobs.workspaceSize + 64);
  std::vector<float> in(4096, 1.0f), out(4096);
  ZelN_Net* net = nullptr;
  if (ZelN_CreateNet(&net, bytes, static_cast<uint32_t>(blobs.net.size()), blobs.param.data(),
                     static_cast<uint32_t>(blobs.param.size()), workspace.data(),
                     static_cast<uint32_t>(workspace.size()), 0) == 0) {
    ZelN_SetInputData(net, 0, in.data());
    ZelN_SetOutputData(net, 0, out.data());
    ZelN_Forward(net, 0);
    ZelN_Forward(net, 0);
  }
  ZelN_DestroyNet(net);
  return 0;
}
