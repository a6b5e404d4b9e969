// The external-SDK layer and its three bridges against the SDK loopbacks: a net whose op hands a
// sub-net to SNAP, SNPE or QNN gives the bytes of that sub-net run on the CPU; failures of the SDKs
// and unfitting containers reach the caller, and nothing stays open after the net is gone.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "loopback_control.h"
#include "models/builder/net_builder.h"
#include "models/builder/sdk_container.h"
#include "ovra/engine/graph.h"
#include "ovra/engine/zeln.h"
#include "ovra/offload/bridges.h"
#include "ovra/offload/packed_net.h"
#include "support/ovra/naive_conv.h"

namespace vorta::ovra {
namespace {

using builder::Blobs;
using builder::LayerSpec;
using builder::NetBuilder;
using builder::SdkModel;
using testing::Loopback;

constexpr uint32_t kC = 3, kH = 4, kW = 5, kCount = kC * kH * kW;
constexpr uint32_t kEltwiseOp = 15;
constexpr uint32_t kSnap = 8, kSnpe = 9, kQnn = 10;

// The sub-net: the product of its two inputs, then the sum with the first (two outputs).
Blobs innerNet() {
  NetBuilder b;
  const auto x = b.input(1, kC, kH, kW), y = b.input(1, kC, kH, kW);
  const auto eltwise = [](uint32_t method) {
    return [method](uint8_t* r) { std::memcpy(r + 32, &method, 4); };
  };
  const auto p = b.layer(LayerSpec{.opType = kEltwiseOp, .inputs = {x, y}, .params = eltwise(0)})[0];
  const auto s = b.layer(LayerSpec{.opType = kEltwiseOp, .inputs = {p, x}, .params = eltwise(1)})[0];
  b.output(p);
  b.output(s);
  Blobs blobs;
  EXPECT_EQ(b.build(blobs), 0u) << b.error();
  return blobs;
}

SdkModel modelOf(const Blobs& inner, uint32_t version = 0x3010) {
  SdkModel m;
  m.data = packNet(inner.net, inner.param);
  m.name = "product_and_sum";
  m.version = version;
  const uint32_t floatType = static_cast<uint32_t>(DType::kFloat32);
  m.inputs = {{floatType, 1, kH, kW, kC, "x"}, {floatType, 1, kH, kW, kC, "y"}};
  m.outputs = {{floatType, 1, kH, kW, kC, "p"}, {floatType, 1, kH, kW, kC, "s"}};
  return m;
}

// The outer net: its two inputs through one external op of `kind`.
Blobs outerNet(uint32_t kind, const SdkModel& model) {
  NetBuilder b;
  const auto x = b.input(1, kC, kH, kW), y = b.input(1, kC, kH, kW);
  const auto outs = b.layer(builder::externalOp(kind, model, {x, y}));
  for (const auto t : outs) b.output(t);
  Blobs blobs;
  EXPECT_EQ(b.build(blobs), 0u) << b.error();
  return blobs;
}

struct LiveNet {
  LiveNet(const Blobs& blobs, const uint32_t* options = nullptr)
      : block(blobs.net.size() / 8 + 1), workspace(blobs.workspaceSize + 16), param(blobs.param) {
    std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
    result = ZelN_CreateNet(&net, block.data(), static_cast<uint32_t>(blobs.net.size()), param.data(),
                            static_cast<uint32_t>(param.size()), workspace.data(),
                            static_cast<uint32_t>(workspace.size()), reinterpret_cast<uint64_t>(options));
  }
  ~LiveNet() { ZelN_DestroyNet(net); }
  // Runs on x and y; the two outputs after a guard fill.
  uint32_t run(std::vector<float>& x, std::vector<float>& y, std::vector<std::vector<float>>& outs) {
    outs.assign(2, std::vector<float>(kCount, -7.0f));
    ZelN_SetInputData(net, 0, x.data());
    ZelN_SetInputData(net, 1, y.data());
    ZelN_SetOutputData(net, 0, outs[0].data());
    ZelN_SetOutputData(net, 1, outs[1].data());
    return ZelN_Forward(net, 0);
  }
  std::vector<uint64_t> block;
  std::vector<uint8_t> workspace;
  std::vector<uint8_t> param;
  ZelN_Net* net = nullptr;
  uint32_t result = 0;
};

class SdkBridges : public ::testing::Test {
 protected:
  std::vector<float> x = testing::Lcg(3).fill(kCount), y = testing::Lcg(4).fill(kCount);
  Blobs inner = innerNet();
  std::vector<std::vector<float>> want;
  void SetUp() override {
    LiveNet cpu(inner);
    ASSERT_EQ(cpu.result, 0u);
    ASSERT_EQ(cpu.run(x, y, want), 0u);
  }
};

TEST_F(SdkBridges, EachSdkGivesTheCpuResult) {
  const uint32_t qnnPlain[4] = {16, 1, 0, 0}, snpeSetIo[4] = {16, 2, 3, 0}, snapLevel[4] = {16, 0, 5, 0};
  const struct {
    uint32_t kind;
    const uint32_t* options;
  } cases[] = {{kQnn, nullptr},    {kQnn, qnnPlain}, {kSnpe, nullptr},
               {kSnpe, snpeSetIo}, {kSnap, nullptr}, {kSnap, snapLevel}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind << (c.options ? " with options" : ""));
    LiveNet live(outerNet(c.kind, modelOf(inner)), c.options);
    ASSERT_EQ(live.result, 0u);
    std::vector<std::vector<float>> got;
    ASSERT_EQ(live.run(x, y, got), 0u);
    EXPECT_EQ(got, want);
    ASSERT_EQ(live.run(x, y, got), 0u);  // and again, on the same session
    EXPECT_EQ(got, want);
  }
}

TEST_F(SdkBridges, SdkFailuresReachTheCaller) {
  const struct {
    uint32_t kind;
    const char* library;
    const char* call;
    int result;
    uint32_t create, forward;  // what the net answers
  } cases[] = {
      {kQnn, "libmorvane_qnnhtp.so", "htp_process", 0x1234, 0, 0x1234},
      // A session that did not start leaves an engine that cannot run: 11, and no call.
      {kQnn, "libmorvane_qnnhtp.so", "htp_init", 0x55, 0, 11},
      {kSnpe, "libmorvane_snpe_qc.so", "execute", 0x77, 0, 0x77},
      {kSnpe, "libmorvane_snpe_qc.so", "init", 0x66, 0, 11},
      {kSnap, "libsnap_vndk.so", "execute", 9, 0, 9},
      {kSnap, "libsnap_vndk.so", "open", 4, 0, 11},
      {kSnap, "libsnap_vndk.so", "create", 0, 1, 0},
  };
  const Blobs warm = outerNet(kQnn, modelOf(inner));
  { LiveNet first(warm); }
  const int descriptors = testing::openDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.library << " " << c.call);
    const Blobs blobs = outerNet(c.kind, modelOf(inner));
    // The SDK library is open only while a net holds it: keep one open to reach its switches.
    LiveNet holder(blobs);
    ASSERT_EQ(holder.result, 0u);
    const Loopback sdk(c.library);
    ASSERT_TRUE(sdk.loaded());
    sdk.fail(c.call, c.result);
    LiveNet live(blobs);
    ASSERT_EQ(live.result, c.create);
    if (c.create != 0) continue;
    std::vector<std::vector<float>> got;
    EXPECT_EQ(live.run(x, y, got), c.forward);
  }
  EXPECT_EQ(testing::openDescriptors(), descriptors);
}

// An op that stops the pass keeps its place: the resumable pass saves that same layer, and the next
// call runs it again and finishes. Any other failure starts the record over. The external op is the
// second op layer, after max(x, x): a resumed pass runs only from the saved layer on, so it still
// sees the x of the first call even though the caller changed x in between.
TEST_F(SdkBridges, StoppedOpResumesWhereItStopped) {
  NetBuilder b;
  const auto tx = b.input(1, kC, kH, kW), ty = b.input(1, kC, kH, kW);
  const uint32_t kMax = 2;
  const auto same = b.layer(LayerSpec{.opType = kEltwiseOp, .inputs = {tx, tx}, .params = [kMax](uint8_t* r) {
                                        std::memcpy(r + 32, &kMax, 4);
                                      }})[0];
  for (const auto t : b.layer(builder::externalOp(kQnn, modelOf(inner), {same, ty}))) b.output(t);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);
  const Loopback sdk("libmorvane_qnnhtp.so");
  ASSERT_TRUE(sdk.loaded());
  std::vector<float> input = x;
  std::vector<std::vector<float>> got(2, std::vector<float>(kCount, -7.0f));
  ZelN_SetInputData(live.net, 0, input.data());
  ZelN_SetInputData(live.net, 1, y.data());
  ZelN_SetOutputData(live.net, 0, got[0].data());
  ZelN_SetOutputData(live.net, 1, got[1].data());
  Net* net = reinterpret_cast<Net*>(live.net);

  ForwardState state{};
  sdk.fail("htp_process", 6);
  ASSERT_EQ(mf_ZelN_ForwardPassResumable(net, 0, &state, nullptr), 6u);
  EXPECT_EQ(state.listIndex, 1u);  // the op layers, at the external op itself
  EXPECT_EQ(state.position, 1u);
  EXPECT_EQ(state.phase, 1u);
  EXPECT_EQ(got[0], std::vector<float>(kCount, -7.0f));  // the Output layers never ran

  sdk.fail("", 0);
  input.assign(kCount, 100.0f);  // read again only by a pass that starts over
  ASSERT_EQ(mf_ZelN_ForwardPassResumable(net, 0, &state, nullptr), 0u);
  EXPECT_EQ(got, want);

  state = {0, 1, 1, 0};
  sdk.fail("htp_process", 0x1234);
  EXPECT_EQ(mf_ZelN_ForwardPassResumable(net, 0, &state, nullptr), 0x1234u);
  EXPECT_EQ(state.listIndex, 0u);
  EXPECT_EQ(state.position, 0u);
  EXPECT_EQ(state.phase, 0u);
}

TEST_F(SdkBridges, KindsAndContainers) {
  // Kinds without an SDK: 0, 1, 3 and 5 run as nothing, 2 and those past 10 fail, and the SDK kinds
  // this build cannot reach are unsupported.
  const struct {
    uint32_t kind, forward;
  } kinds[] = {{0, 0}, {1, 0}, {3, 0}, {5, 0}, {2, 2}, {11, 2}, {4, 101}, {6, 101}, {7, 101}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(::testing::Message() << "kind " << k.kind);
    LiveNet live(outerNet(k.kind, modelOf(inner)));
    ASSERT_EQ(live.result, 0u);
    std::vector<std::vector<float>> got;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(live.run(x, y, got), k.forward);
    ::testing::internal::GetCapturedStdout();
  }
  // The container's version: 0x3000 is below the lowest, 0x3010 the lowest accepted.
  for (const uint32_t kind : {kSnap, kSnpe, kQnn}) {
    LiveNet old(outerNet(kind, modelOf(inner, 0x3000)));
    EXPECT_EQ(old.result, 2u) << "kind " << kind;
  }
  // A container whose counts differ from the layer's.
  SdkModel short_ = modelOf(inner);
  short_.inputs.pop_back();
  for (const uint32_t kind : {kSnpe, kQnn}) {
    LiveNet bad(outerNet(kind, short_));
    EXPECT_EQ(bad.result, 2u) << "kind " << kind;
  }
  // Only the first external op of a net starts its engine: a second has none, and answers 11.
  {
    NetBuilder b;
    const auto tx = b.input(1, kC, kH, kW), ty = b.input(1, kC, kH, kW);
    const auto first = b.layer(builder::externalOp(kQnn, modelOf(inner), {tx, ty}));
    const auto second = b.layer(builder::externalOp(kQnn, modelOf(inner), {first[0], first[1]}));
    for (const auto t : second) b.output(t);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    ::testing::internal::CaptureStdout();
    LiveNet two(blobs);
    std::vector<std::vector<float>> got;
    const uint32_t forward = two.result == 0 ? two.run(x, y, got) : 0;
    const std::string said = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(two.result, 0u) << said;
    EXPECT_EQ(forward, 11u) << said;
  }
  // A record of 12 bytes is no options record: QNN takes its other family, and runs.
  const uint32_t small[3] = {12, 1, 0};
  LiveNet live(outerNet(kQnn, modelOf(inner)), small);
  ASSERT_EQ(live.result, 0u);
  std::vector<std::vector<float>> got;
  EXPECT_EQ(live.run(x, y, got), 0u);
  EXPECT_EQ(got, want);
}

// The bridges try their SDK libraries in turn: the first that opens is kept with its line, and when
// none opens the last one's line is logged.
TEST(SdkLibrarySearch, FirstThatOpensElseTheLastLine) {
  constexpr BridgeLibrary kSome[] = {{"libvorta_absent_a.so", "a"}, {"libm.so.6", "m"}, {"libc.so.6", "c"}};
  const OpenedLibrary some = openFirstLibrary(kSome);
  ASSERT_NE(some.handle, nullptr);
  EXPECT_STREQ(some.message, "m");
  EXPECT_NE(dlsym(some.handle, "cos"), nullptr);
  dlclose(some.handle);
  constexpr BridgeLibrary kNone[] = {{"libvorta_absent_a.so", "a"}, {"libvorta_absent_b.so", "b"}};
  const OpenedLibrary none = openFirstLibrary(kNone);
  EXPECT_EQ(none.handle, nullptr);
  EXPECT_STREQ(none.message, "b");
}

}  // namespace
}  // namespace vorta::ovra
