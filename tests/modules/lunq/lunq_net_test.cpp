// Lunq's net wrapper on a small identity net of the Ovra engine: the normalised float inputs in both
// layouts, the quantised inputs and outputs, and nets read from model files.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "models/segmenters/graph_pieces.h"
#include "modules/lunq/lunq_context.h"
#include "runtime/platform/memory_manager.h"

namespace vorta::lunq {
namespace {

using ovra::builder::Blobs;

constexpr uint32_t kSide = 2, kPixels = kSide * kSide;

// Output = input, three channels of 2 x 2.
const Blobs& identityNet() {
  static const Blobs blobs = [] {
    segmenters::NetBuilder b(9601);
    const auto x = b.input(1, 3, kSide, kSide);
    b.output(segmenters::mix(b, x, 3, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}, false));
    Blobs out;
    EXPECT_EQ(b.build(out), 0u) << b.error();
    return out;
  }();
  return blobs;
}

NetDesc identityDesc() {
  NetDesc d;
  d.net = identityNet().net.data(), d.netSize = static_cast<uint32_t>(identityNet().net.size());
  d.weights = identityNet().param.data(), d.weightSize = static_cast<uint32_t>(identityNet().param.size());
  d.inputCount = d.outputCount = 1, d.backendKind = 1;
  TensorDesc t;
  t.height = t.width = kSide, t.channels = 3;
  for (int c = 0; c < 3; ++c) t.mean[c] = 10.0f * float(c + 1), t.scale[c] = 0.5f * float(c + 1);
  d.inputs = {t};
  t.mean = {}, t.scale = {};
  d.outputs = {t};
  return d;
}

// Pixel p's channel c of the test image: interleaved at 3p + c.
uint8_t sample(uint32_t p, uint32_t c) { return static_cast<uint8_t>(40 + 17 * p + 5 * c); }

TEST(LunqNet, FloatInputsNormalisedInBothLayouts) {
  const NetDesc d = identityDesc();
  Net net(d, nullptr);
  ASSERT_EQ(net.Load(), 0);
  std::vector<uint8_t> interleaved(3 * kPixels), planar(3 * kPixels);
  for (uint32_t p = 0; p < kPixels; ++p)
    for (uint32_t c = 0; c < 3; ++c) interleaved[3 * p + c] = planar[c * kPixels + p] = sample(p, c);
  for (int32_t layout : {0, 1}) {
    SCOPED_TRACE(layout);
    std::vector<float> out(3 * kPixels, -1.0f);
    const uint8_t* in[1] = {layout == 0 ? interleaved.data() : planar.data()};
    float* outs[1] = {out.data()};
    ASSERT_EQ(net.Run(in, outs, layout, nullptr), 0);
    for (uint32_t c = 0; c < 3; ++c)
      for (uint32_t p = 0; p < kPixels; ++p)
        ASSERT_FLOAT_EQ(out[c * kPixels + p],
                        (float(sample(p, c)) - d.inputs[0].mean[c]) / d.inputs[0].scale[c]);
  }
  std::vector<float> out(3 * kPixels);
  const uint8_t* in[1] = {interleaved.data()};
  float* outs[1] = {out.data()};
  EXPECT_EQ(net.Run(in, outs, 2, nullptr), kBadArgument);
  EXPECT_EQ(net.Run(nullptr, outs, 0, nullptr), kBadArgument);
  EXPECT_EQ(net.Release(), 0);
  EXPECT_EQ(net.Run(in, outs, 0, nullptr), kNotLoaded);
  EXPECT_EQ(net.RunWithInitState(in, nullptr, nullptr, outs, 0, nullptr), -1);
  std::vector<int32_t> offsets;
  EXPECT_EQ(net.GetStateOffsets(&offsets), -1);
}

// q = ceil(zero point + ((x - mean) / scale) / quant scale - 0.5), its low byte; the output back as
// (q - zero point) x quant scale. A value that rounds to 256 is stored as 0.
TEST(LunqNet, QuantisedInputsAndOutputs) {
  NetDesc d = identityDesc();
  d.quantizedIo = 1;
  for (TensorDesc* t : {&d.inputs[0], &d.outputs[0]}) t->quantScale = 2.0, t->quantZeroPoint = 10.0;
  d.inputs[0].mean = {}, d.inputs[0].scale = {1, 1, 1};
  d.inputs[0].quantZeroPoint = 250.0, d.inputs[0].quantScale = 1.0;
  Net net(d, nullptr);
  ASSERT_EQ(net.Load(), 0);
  std::vector<uint8_t> image(3 * kPixels);
  for (uint32_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<uint8_t>(i);  // 5 + 250 rounds to 255, 6 to 256
  std::vector<float> out(3 * kPixels);
  const uint8_t* in[1] = {image.data()};
  float* outs[1] = {out.data()};
  ASSERT_EQ(net.Run(in, outs, 0, nullptr), 0);
  for (uint32_t c = 0; c < 3; ++c)
    for (uint32_t p = 0; p < kPixels; ++p) {
      const double x = image[3 * p + c];
      const auto q = static_cast<uint8_t>(static_cast<int64_t>(std::ceil(250.0 + x - 0.5)));
      ASSERT_EQ(out[c * kPixels + p], static_cast<float>((q - 10.0) * 2.0)) << p << ", " << c;
    }
  EXPECT_EQ(out[2 * kPixels + 1], static_cast<float>((255 - 10.0) * 2.0));  // x = 5 (pixel 1, channel 2)
  EXPECT_EQ(out[2], static_cast<float>((0 - 10.0) * 2.0));  // x = 6 (pixel 2, channel 0) wraps
  EXPECT_EQ(net.Release(), 0);
}

// Nets read from the model folder, found below the device root.
TEST(LunqNet, ModelFiles) {
  const std::filesystem::path root = std::filesystem::temp_directory_path() / "lunq_model_files";
  std::filesystem::create_directories(root / "sdcard/matting_model");
  setenv("VORTA_DEVICE_ROOT", root.c_str(), 1);
  auto write = [&](const char* name, const std::vector<uint8_t>& bytes) {
    std::ofstream(root / "sdcard/matting_model" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  write("five.bin", {1, 2, 3, 4, 5});
  uint8_t* block = nullptr;
  uint64_t size = 8;
  ASSERT_EQ(readModelFile(nullptr, "five.bin", &block, &size), 0);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::vector<uint8_t>(block, block + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));
  MMemFree(nullptr, block);
  size = 0;
  ASSERT_EQ(readModelFile(nullptr, "five.bin", &block, &size), 0);
  EXPECT_EQ(size, 5u);
  MMemFree(nullptr, block);
  size = 8;
  EXPECT_EQ(readModelFile(nullptr, "missing.bin", &block, &size), kNoFile);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(readModelFile(nullptr, "../five.bin", &block, &size), kNoFile);

  // A file-based net loads and runs as the embedded one; without its file it answers -1.
  const Blobs& blobs = identityNet();
  write("identity.net", std::vector<uint8_t>(blobs.net.begin(), blobs.net.end()));
  write("identity.param", std::vector<uint8_t>(blobs.param.begin(), blobs.param.end()));
  NetDesc d = identityDesc();
  d.net = "identity.net", d.weights = "identity.param", d.netFromFile = d.weightFromFile = 1;
  Net fromFiles(d, nullptr);
  ASSERT_EQ(fromFiles.Load(), 0);
  std::vector<uint8_t> image(3 * kPixels, 30);
  std::vector<float> out(3 * kPixels);
  const uint8_t* in[1] = {image.data()};
  float* outs[1] = {out.data()};
  ASSERT_EQ(fromFiles.Run(in, outs, 0, nullptr), 0);
  EXPECT_FLOAT_EQ(out[0], (30.0f - 10.0f) / 0.5f);
  EXPECT_EQ(fromFiles.Release(), 0);
  d.net = "absent.net";
  Net absent(d, nullptr);
  EXPECT_EQ(absent.Load(), kNoFile);
  EXPECT_EQ(absent.Release(), 0);
  unsetenv("VORTA_DEVICE_ROOT");
  std::filesystem::remove_all(root);
}

// The recurrent run and the state size: refusals answered as statuses before anything is bound, and
// the operations that the wrapper leaves to its base.
TEST(LunqNet, StateRunRefusalsAndTheBaseOperations) {
  NetDesc d = identityDesc();
  d.inputs[0].rawInput = 1;
  d.inputs.push_back(d.inputs[0]);
  d.inputCount = 2;
  std::vector<uint8_t> image(3 * kPixels, 1);
  std::vector<float> state(64, 0.0f), result(3 * kPixels, 0.0f);
  const uint8_t* in[1] = {image.data()};
  float* out[1] = {result.data()};
  auto* stateBytes = reinterpret_cast<uint8_t*>(state.data());
  struct Case {
    const char* name;
    std::vector<int32_t> offsets, slots;
    int32_t outputCount;
    int32_t status;
  };
  const Case cases[] = {
      {"no offset for the state input", {}, {}, 1, kBadModel},
      {"no slot for the state output", {0}, {}, 2, kBadModel},
      {"a slot past the offsets", {0}, {1}, 2, kBadModel},
      {"a negative slot", {0}, {-1}, 2, kBadModel},
  };
  for (const Case& k : cases) {
    NetDesc e = d;
    e.stateOffsets = k.offsets, e.outputStateSlots = k.slots, e.outputCount = k.outputCount;
    e.outputs.resize(static_cast<size_t>(k.outputCount), d.outputs[0]);
    Net net(e, nullptr);
    ASSERT_EQ(net.Load(), 0) << k.name;
    EXPECT_EQ(net.RunWithState(in, stateBytes, stateBytes, out), k.status) << k.name;
    net.Release();
  }

  // Not loaded: 7; a first input that is not raw: 101 without running.
  Net unloaded(d, nullptr);
  EXPECT_EQ(unloaded.RunWithState(in, stateBytes, stateBytes, out), kNotLoaded);
  NetDesc cooked = identityDesc();
  Net notRaw(cooked, nullptr);
  ASSERT_EQ(notRaw.Load(), 0);
  EXPECT_EQ(notRaw.RunWithState(in, stateBytes, stateBytes, out), kUnsupported);
  notRaw.Release();

  // Load without a source: 2.
  NetDesc empty = identityDesc();
  empty.weights = nullptr;
  EXPECT_EQ(Net(empty, nullptr).Load(), kBadArgument);

  // The state size is four bytes for each float up to the last offset; a last offset of 0 is 5.
  struct SizeCase {
    std::vector<int32_t> offsets;
    uint64_t bytes;
    int32_t status;
  };
  for (const SizeCase& k :
       {SizeCase{{0, 640, 1024}, 4096, 0}, SizeCase{{0}, 0, kBadModel}, SizeCase{{}, 0, kBadModel}}) {
    NetDesc e = d;
    e.stateOffsets = k.offsets;
    Net net(e, nullptr);
    uint64_t bytes = 99;
    EXPECT_EQ(net.GetStateSize(&bytes), k.status);
    EXPECT_EQ(bytes, k.bytes);
  }

  Net net(d, nullptr);
  std::vector<int32_t> offsets{7};
  std::vector<uint32_t> values{7};
  EXPECT_EQ(net.Reserved1(), -1);
  EXPECT_EQ(net.Reserved2(), -1);
  EXPECT_EQ(net.RunWithInitState(in, stateBytes, stateBytes, out, 0, nullptr), -1);
  EXPECT_EQ(net.GetStateOffsets(&offsets), -1);
  EXPECT_EQ(net.GetStateInitValues(&values), -1);
  EXPECT_EQ(offsets, std::vector<int32_t>{7});
  EXPECT_EQ(values, std::vector<uint32_t>{7});
}

}  // namespace
}  // namespace vorta::lunq
