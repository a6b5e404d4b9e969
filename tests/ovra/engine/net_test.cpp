#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/core/cpu_plan.h"
#include "ovra/cpu/net_input.h"
#include "ovra/engine/graph.h"
#include "ovra/engine/partial_run.h"
#include "ovra/engine/zeln.h"
#include "ovra/format/arrays.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/layer_records.h"
#include "ovra/format/lists.h"
#include "ovra/format/net_header.h"
#include "ovra/format/pool.h"
#include "ovra/vulkan/memory_plan.h"
#include "ovra/vulkan/vk_classes.h"
#include "support/ovra/live_net.h"
#include "support/ovra/naive_conv.h"

namespace vorta::ovra {
namespace {

using builder::Blobs;
using builder::NetBuilder;
using testing::LiveNet;

Blobs passThrough(uint32_t c, uint32_t h, uint32_t w, DType type = DType::kFloat32) {
  NetBuilder b;
  b.output(b.input(1, c, h, w, type));
  Blobs blobs;
  EXPECT_EQ(b.build(blobs), 0u) << b.error();
  return blobs;
}

std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 0.25f - 3.0f;
  return v;
}

TEST(OvraNet, InputToOutputThroughTheCInterface) {
  const Blobs blobs = passThrough(3, 5, 7);
  EXPECT_EQ(ZelN_GetNetInfo(blobs.net.data(), ZELN_INFO_BLOCK_SIZE), blobs.net.size());
  EXPECT_EQ(ZelN_GetNetInfo(blobs.net.data(), ZELN_INFO_WORKSPACE_SIZE), blobs.workspaceSize);
  EXPECT_EQ(ZelN_GetNetInfo(blobs.net.data(), 0x40000001u), blobs.workspaceSize);
  EXPECT_EQ(ZelN_GetNetInfo(blobs.net.data(), 0x80000002u), 1u);
  EXPECT_EQ(ZelN_GetNetInfo(blobs.net.data(), 0x80000003u), 0u);
  LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);
  std::vector<float> in = ramp(3 * 5 * 7), out(in.size(), -1.0f);
  ASSERT_EQ(ZelN_SetInputData(live.net, 0, in.data()), 0u);
  ASSERT_EQ(ZelN_SetOutputData(live.net, 0, out.data()), 0u);
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  EXPECT_EQ(in, out);
  // A second run on new data, through the same buffers.
  for (float& x : in) x = -x;
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  EXPECT_EQ(in, out);
  uint32_t dims[6] = {};
  EXPECT_EQ(ZelN_GetOutputDims(live.net, 0, dims, 6), 4u);
  EXPECT_EQ((std::vector<uint32_t>(dims, dims + 5)), (std::vector<uint32_t>{1, 3, 5, 7, 0}));
  EXPECT_EQ(ZelN_GetInputScale(live.net, 5), 1.0f);
  EXPECT_EQ(ZelN_GetOutputZeroPoint(live.net, 5), 0);
  EXPECT_EQ(ZelN_Forward(live.net, 1), 101u);  // run options without dynamic parameters
  // The CPU backend walks the main lists even when the net asks for its (here empty) partial-run ones.
  NetHeader& h = *header(reinterpret_cast<Net*>(live.block.data()));
  h.flags |= kPartialRun;
  h.dynLevel = 2;
  for (float& x : in) x = -x;
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  EXPECT_EQ(in, out);
}

TEST(OvraNet, SmallerDimsRunAndLargerOnesAreRefused) {
  const Blobs blobs = passThrough(2, 8, 8);
  LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);
  std::vector<float> in = ramp(2 * 4 * 6), out(in.size());
  const uint32_t smaller[5] = {1, 2, 4, 6, 1};
  ZelN_SetInputDims(live.net, 0, smaller);
  ZelN_SetInputData(live.net, 0, in.data());
  ZelN_SetOutputData(live.net, 0, out.data());
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  EXPECT_EQ(in, out);
  const uint32_t larger[5] = {1, 2, 9, 8, 1};
  ZelN_SetInputDims(live.net, 0, larger);
  EXPECT_EQ(ZelN_Forward(live.net, 0), 2u);
  EXPECT_EQ(ZelN_Forward(live.net, 0), 2u);  // still refused: the net stays unprepared
  ZelN_SetInputDims(live.net, 0, smaller);
  EXPECT_EQ(ZelN_Forward(live.net, 0), 0u);
}

// Every route to a reshape checks the plan: asking for the output dims between a larger input and the
// forward pass must not let the pass write an inner tensor past its block of the workspace.
TEST(OvraNet, OutputDimsKeepThePlanCheckOfTheNextForward) {
  NetBuilder b;
  b.output(b.layer({4, {b.input(1, 2, 8, 8)}})[0]);  // the ReLU's output lives in the workspace
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  ASSERT_LT(blobs.workspaceSize, 2u * 64 * 64 * 4);
  LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);
  std::vector<float> in(2 * 64 * 64, 1.0f), out(in.size());
  ZelN_SetInputData(live.net, 0, in.data());
  ZelN_SetOutputData(live.net, 0, out.data());
  const uint32_t larger[5] = {1, 2, 64, 64, 1};
  ZelN_SetInputDims(live.net, 0, larger);
  uint32_t dims[5] = {};
  ZelN_GetOutputDims(live.net, 0, dims, 5);
  EXPECT_EQ(ZelN_Forward(live.net, 0), 2u);
  ZelN_GetOutputDims(live.net, 0, dims, 5);
  EXPECT_EQ(ZelN_Forward(live.net, 0), 2u);
  const uint32_t stored[5] = {1, 2, 8, 8, 1};
  ZelN_SetInputDims(live.net, 0, stored);
  EXPECT_EQ(ZelN_GetOutputDims(live.net, 0, dims, 5), 4u);
  EXPECT_EQ((std::vector<uint32_t>(dims, dims + 5)), (std::vector<uint32_t>{1, 2, 8, 8, 0}));
  EXPECT_EQ(ZelN_Forward(live.net, 0), 0u);
  EXPECT_EQ(out[127], 1.0f);
}

// The walk of a partial run over the caller's own buffers: it fills the alternate lists with the op
// layers between the chosen inputs and outputs and leaves the flags alone.
TEST(OvraNet, PartialRunWalksTheCallersBuffers) {
  NetBuilder b(1, builder::Target{BackendId::kCpu, DType::kFloat32, true});
  b.output(b.layer({4, {b.input(1, 2, 4, 4)}})[0]);
  b.output(b.layer({11, {b.input(1, 2, 4, 4)}})[0]);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);
  Net* net = reinterpret_cast<Net*>(live.block.data());
  const NetHeader& h = *header(net);
  const uint32_t layers = h.inputs.count + h.ops.count + h.outputs.count;
  ASSERT_EQ(layers, 6u);
  std::vector<uint32_t> stack(layers), visited(layers), required(layers);
  // The op layer that feeds output `i`, read from the graph.
  const auto feeding = [&](uint32_t i) {
    const LayerHead* out = at<LayerHead>(net, mf_ZelN_OutputAt(net, i));
    return at<Tensor>(net, listAt(net, out->inputs, 0))->producer;
  };
  const uint32_t flags = h.flags;
  const uint32_t zero[] = {0}, one[] = {1}, past[] = {2};
  for (const uint32_t i : {0u, 1u}) {
    const uint32_t* chosen = i == 0 ? zero : one;
    ASSERT_EQ(mf_ZelN_SetPartialRun(net, chosen, 1, chosen, 1, stack.data(), visited.data(), required.data()),
              0u);
    ASSERT_EQ(h.altOps.count, 1u);
    EXPECT_EQ(arrayData(net, h.altOps)[0], feeding(i));
    EXPECT_EQ(arrayData(net, h.altInputs)[0], mf_ZelN_InputAt(net, i));
    EXPECT_EQ(arrayData(net, h.altOutputs)[0], mf_ZelN_OutputAt(net, i));
    EXPECT_EQ(h.flags, flags);
  }
  // Input 1 does not cut the path to output 0; indices and buffers are checked.
  EXPECT_EQ(mf_ZelN_SetPartialRun(net, one, 1, zero, 1, stack.data(), visited.data(), required.data()), 8u);
  EXPECT_EQ(mf_ZelN_SetPartialRun(net, past, 1, zero, 1, stack.data(), visited.data(), required.data()), 2u);
  EXPECT_EQ(mf_ZelN_SetPartialRun(net, zero, 3, zero, 1, stack.data(), visited.data(), required.data()), 2u);
  EXPECT_EQ(mf_ZelN_SetPartialRun(net, zero, 1, zero, 1, stack.data(), nullptr, required.data()), 2u);
  EXPECT_EQ(mf_ZelN_SetPartialRun(net, nullptr, 1, zero, 1, stack.data(), visited.data(), required.data()),
            2u);
  // A net without dynamic parameters of level 2 takes none.
  LiveNet plain(passThrough(2, 4, 4));
  Net* plainNet = reinterpret_cast<Net*>(plain.block.data());
  EXPECT_EQ(mf_ZelN_SetPartialRun(plainNet, zero, 1, zero, 1, stack.data(), visited.data(), required.data()),
            101u);
}

// Planning a CPU plan in a net's pool: first-fit blocks of 16-byte multiples from offset 8, a block given
// back serves a later request, and finalizing leaves the starts and sizes in request order and the
// region's bytes past the first offset.
TEST(OvraNet, CpuPlanningPlacesBlocksFirstFit) {
  LiveNet live(passThrough(1, 2, 2));
  ASSERT_EQ(live.result, 0u);
  Net* net = reinterpret_cast<Net*>(live.block.data());
  const uint32_t plan = mf_ZelN_PoolAlloc(net, sizeof(CpuPlan));
  ASSERT_NE(plan, 0u);
  mf_ZelN_CpuPlanInit(net, at<CpuPlan>(net, plan));
  EXPECT_EQ(at<CpuPlan>(net, plan)->typeWord, 0x80000000u | 106);
  EXPECT_EQ(mf_ZelN_CpuPlanRequest(net, plan, 40), 8u);   // 48 bytes
  EXPECT_EQ(mf_ZelN_CpuPlanRequest(net, plan, 16), 56u);  // 16 bytes
  mf_ZelN_CpuPlanGiveBack(net, plan, 8, 40);
  EXPECT_EQ(mf_ZelN_CpuPlanRequest(net, plan, 20), 8u);   // 32 bytes in the 48 given back
  EXPECT_EQ(mf_ZelN_CpuPlanRequest(net, plan, 17), 72u);  // the 16 left of them is too small
  mf_ZelN_CpuPlanFinalize(net, plan);
  const CpuPlan& p = *at<CpuPlan>(net, plan);
  EXPECT_EQ(p.planHeap, 0u);
  EXPECT_EQ(p.requests, 0u);
  EXPECT_EQ(p.total, 104u - 8);
  ASSERT_EQ(p.blocks.count, 4u);
  ASSERT_EQ(p.sizes.count, 4u);
  const uint32_t starts[] = {8, 56, 8, 72}, sizes[] = {48, 16, 32, 32};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(listAt(net, p.blocks, i), starts[i]) << i;
    EXPECT_EQ(listAt(net, p.sizes, i), sizes[i]) << i;
  }
  mf_ZelN_CpuPlanRelease(net, at<CpuPlan>(net, plan));
}

// The diagnostics and the graph's teardown, through their own calls: a heap's report lists its free
// ranges and their sum; freeing the graph empties every list and gives the stored tensor records back
// to the pool.
TEST(OvraNet, HeapReportAndFreedGraph) {
  LiveNet live(passThrough(2, 3, 3));
  ASSERT_EQ(live.result, 0u);
  Net* net = reinterpret_cast<Net*>(live.block.data());
  const uint32_t heap = mf_ZelN_PoolAlloc(net, sizeof(ParamHeap));
  ASSERT_NE(heap, 0u);
  mf_ZelN_ParamHeapInit(net, heap, 8, 100);
  EXPECT_EQ(mf_ZelN_ParamHeapAlloc(net, heap, 16), 8u);
  EXPECT_EQ(mf_ZelN_ParamHeapAlloc(net, heap, 20), 24u);
  mf_ZelN_ParamHeapFree(net, heap, 8, 16);
  ::testing::internal::CaptureStdout();
  mf_ZelN_ReportHeap(net, heap);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\tFree Count = 2\n\tBase = 8 Size = 16\n\tBase = 44 Size = 64\n\tTotal free count = 80 Bytes\n");
  const NetHeader& h = *header(net);
  ASSERT_GT(h.tensors.count, 0u);
  uint32_t lowestTensor = std::numeric_limits<uint32_t>::max();
  for (uint32_t i = 0; i < h.tensors.count; ++i)
    lowestTensor = std::min(lowestTensor, arrayData(net, h.tensors)[i]);
  ASSERT_LT(lowestTensor, h.poolStart);  // a stored record
  EXPECT_EQ(mf_ZelN_FreeGraph(net), 0u);
  EXPECT_EQ(h.inputs.count + h.ops.count + h.outputs.count + h.tensors.count, 0u);
  // The pool's first fit now finds the stored part's freed records.
  EXPECT_LT(mf_ZelN_NewTensor(net), h.poolStart);
}

// Where the plan's first block lands: at the workspace's first byte for nets of revision 37 and later,
// 8 bytes further for older ones (their region starts where the workspace heap's first range does).
TEST(OvraNet, RevisionPlacesTheFirstBlock) {
  NetBuilder b;
  b.output(b.layer({4, {b.input(1, 2, 4, 4)}})[0]);  // the ReLU's output lives in the workspace
  Blobs built;
  ASSERT_EQ(b.build(built), 0u) << b.error();
  const struct {
    uint32_t revision;
    uintptr_t firstByte;
  } cases[] = {{36, 8}, {37, 0}, {45, 0}};
  for (const auto& c : cases) {
    Blobs blobs = built;
    NetHeader& stored = *reinterpret_cast<NetHeader*>(blobs.net.data());
    stored.buildNo = c.revision;
    stored.workspaceSize += 8;  // room for the older placement
    blobs.workspaceSize += 8;
    LiveNet live(blobs);
    ASSERT_EQ(live.result, 0u) << c.revision;
    Net* net = reinterpret_cast<Net*>(live.block.data());
    const LayerHead* out = at<LayerHead>(net, mf_ZelN_OutputAt(net, 0));
    const Tensor& t = *at<Tensor>(net, listAt(net, out->inputs, 0));
    // Block starts count from 8: start 8 is the region's first byte.
    const CpuPlan& plan = *at<CpuPlan>(net, header(net)->memPlan);
    const uint32_t start = listAt(net, plan.blocks, t.dataRef - 1);
    const auto workspace = (reinterpret_cast<uintptr_t>(live.workspace.data()) + 15) & ~uintptr_t{15};
    EXPECT_EQ(static_cast<uintptr_t>(t.data) - workspace, c.firstByte + start - 8) << c.revision;
  }
}

TEST(OvraNet, EdgeConversions) {
  // float tensor to a uint8 caller buffer: 0 at or below 0 and for NaN, 255 from 255, else truncated.
  const Blobs blobs = passThrough(1, 1, 5);
  LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);
  std::vector<float> in = {-3.7f, 0.5f, 254.9f, 300.0f, std::numeric_limits<float>::quiet_NaN()};
  std::vector<uint8_t> out(5, 99);
  ZelN_SetInputData(live.net, 0, in.data());
  ZelN_SetOutputData(live.net, 0, out.data());
  ZelN_SetOutputDataType(live.net, 0, static_cast<uint32_t>(DType::kUint8));
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 254, 255, 0}));

  // uint8 caller input read as byte values; NHWC caller output interleaves the channel planes.
  const Blobs rgb = passThrough(3, 2, 2);
  LiveNet net2(rgb);
  ASSERT_EQ(net2.result, 0u);
  std::vector<uint8_t> bytes(12);
  for (size_t i = 0; i < 12; ++i) bytes[i] = static_cast<uint8_t>(10 * i);
  std::vector<float> nhwc(12);
  ZelN_SetInputData(net2.net, 0, bytes.data());
  ZelN_SetInputDataType(net2.net, 0, static_cast<uint32_t>(DType::kUint8));
  ZelN_SetOutputData(net2.net, 0, nhwc.data());
  ZelN_SetOutputLayout(net2.net, 0, static_cast<uint32_t>(Layout::kNhwc));
  ASSERT_EQ(ZelN_Forward(net2.net, 0), 0u);
  for (uint32_t k = 0; k < 3; ++k) {
    for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(nhwc[p * 3 + k], 10.0f * (k * 4 + p)) << k << " " << p;
  }
}

TEST(OvraNet, BoundInputReturnsToTheNetsMemory) {
  // 2x2 planes are a multiple of the plane quantum, so the first run binds the caller's buffer;
  // the second, with padded rows, must copy into the net's own memory, not the old buffer.
  const Blobs blobs = passThrough(1, 2, 2);
  LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);
  std::vector<float> first = {1, 2, 3, 4}, out(4);
  ZelN_SetInputData(live.net, 0, first.data());
  ZelN_SetOutputData(live.net, 0, out.data());
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  EXPECT_EQ(out, first);
  std::vector<float> padded = {5, 6, -1, -1, 7, 8, -1, -1};
  const uint32_t extents[4] = {4, 1, 1, 1};
  ZelN_SetInputData(live.net, 0, padded.data());
  ZelN_SetInputExtents(live.net, 0, extents);
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  EXPECT_EQ(out, (std::vector<float>{5, 6, 7, 8}));
  EXPECT_EQ(first, (std::vector<float>{1, 2, 3, 4}));

  // A binding stored in the blob means nothing to a new net: its run copies into its own memory.
  Blobs stale = blobs;
  Net* block = stale.net.data();
  const uint32_t input = arrayData(block, header(block)->inputs)[0];
  auto& env = *at<cpu::InputEnv>(block, at<LayerHead>(block, input)->opEnv);
  env.bound = 1;
  env.ownData = reinterpret_cast<uintptr_t>(first.data());
  LiveNet again(stale);
  ASSERT_EQ(again.result, 0u);
  ZelN_SetInputData(again.net, 0, padded.data());
  ZelN_SetInputExtents(again.net, 0, extents);
  ZelN_SetOutputData(again.net, 0, out.data());
  ASSERT_EQ(ZelN_Forward(again.net, 0), 0u);
  EXPECT_EQ(out, (std::vector<float>{5, 6, 7, 8}));
  EXPECT_EQ(first, (std::vector<float>{1, 2, 3, 4}));
}

TEST(OvraNet, BuilderRefusesWhatTheCpuCannotRun) {
  struct Row {
    uint32_t opType;
    uint32_t result;
  };
  // OpType 12 has no CPU class at all; 22 is no layer type.
  for (const Row row : {Row{12, 101}, Row{22, 2}}) {
    NetBuilder b;
    b.output(b.layer({row.opType, {b.input(1, 2, 3, 3)}})[0]);
    Blobs blobs;
    EXPECT_EQ(b.build(blobs), row.result) << row.opType;
    EXPECT_FALSE(b.error().empty());
  }
}

// The resumable pass stops where the progress function asks and resumes from there.
TEST(OvraNet, ResumableForwardAndDynamicParameters) {
  NetBuilder b;
  b.output(b.layer({4, {b.input(1, 1, 2, 4)}})[0]);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);
  Net* net = reinterpret_cast<Net*>(live.net);
  std::vector<float> in = {-1, 2, -3, 4, 5, -6, 7, -8}, out(8, 0.0f);
  ZelN_SetInputData(live.net, 0, in.data());
  ZelN_SetOutputData(live.net, 0, out.data());
  ForwardState state{};
  const ForwardCallback stopAfterFirst{[](ForwardState* s) { s->stopRequest = 1; }};
  EXPECT_EQ(mf_ZelN_ForwardPassResumable(net, 0, &state, &stopAfterFirst), 6u);
  EXPECT_EQ(state.listIndex, 0u);  // the Input layer ran: the next position is past it
  EXPECT_EQ(state.position, 1u);
  EXPECT_EQ(out, std::vector<float>(8, 0.0f));
  state.stopRequest = 0;
  EXPECT_EQ(mf_ZelN_ForwardPassResumable(net, 0, &state, nullptr), 0u);
  EXPECT_EQ(out, (std::vector<float>{0, 2, 0, 4, 5, 0, 7, 0}));
  state.phase = 2;
  EXPECT_EQ(mf_ZelN_ForwardPassResumable(net, 0, &state, nullptr), 0u);  // nothing to do

  // Dynamic parameters: ids map to words of the block; a changed value asks for a reshape.
  NetHeader* h = header(net);
  EXPECT_EQ(mf_ZelN_AddParamId(net, 7), 0u);  // no effect while bit 28 is clear
  EXPECT_EQ(h->paramIds.count, 0u);
  h->flags |= kDynamicParams;
  const uint32_t word = mf_ZelN_InputAt(net, 0) + 96;  // the Input layer's scale
  EXPECT_EQ(mf_ZelN_AddParamId(net, 7), 0u);
  EXPECT_EQ(mf_ZelN_AddParamId(net, 7), 2u);
  mf_ZelN_AddParamValue(net, word);
  EXPECT_EQ(mf_ZelN_Net_GetParamOffset(net, 7), word);
  EXPECT_EQ(mf_ZelN_Net_GetParamOffset(net, 8), 0u);
  h->flags &= ~kReshapeNeeded;
  const float scale = 0.25f;
  ZelN_SetNetParam(live.net, 7, &scale, static_cast<uint32_t>(DType::kFloat32));
  EXPECT_EQ(ZelN_GetInputScale(live.net, 0), 0.25f);
  EXPECT_NE(h->flags & kReshapeNeeded, 0u);
  EXPECT_EQ(ZelN_Forward(live.net, 0x1234), 0u);  // run options are now the dynamic word
  EXPECT_EQ(h->dynWord, 0x1234u);
}

TEST(OvraNet, CreationChecksInOrder) {
  const Blobs blobs = passThrough(1, 4, 4);
  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::vector<uint8_t> workspace(blobs.workspaceSize + 16);
  const auto size = static_cast<uint32_t>(blobs.net.size());
  const auto paramSize = static_cast<uint32_t>(blobs.param.size());
  const auto fresh = [&] { std::memcpy(block.data(), blobs.net.data(), blobs.net.size()); };
  const auto create = [&](uint32_t netSize, const void* param, void* ws, uint32_t wsSize) {
    ZelN_Net* net = nullptr;
    const uint32_t r = ZelN_CreateNet(&net, block.data(), netSize, param, paramSize, ws, wsSize, 0);
    ZelN_DestroyNet(net);
    return r;
  };
  fresh();
  EXPECT_EQ(ZelN_CreateNet(nullptr, block.data(), size, blobs.param.data(), paramSize, nullptr, 0, 0), 2u);
  EXPECT_EQ(create(size, nullptr, workspace.data(), blobs.workspaceSize), 2u);
  EXPECT_EQ(create(size - 1, blobs.param.data(), workspace.data(), blobs.workspaceSize + 16), 1u);
  EXPECT_EQ(create(size, blobs.param.data(), nullptr, 0), 2u);           // the net needs a workspace
  EXPECT_EQ(create(size, blobs.param.data(), workspace.data(), 8), 5u);  // and this one is short
  std::vector<uint8_t> otherModel = blobs.param;
  otherModel[16] ^= 1;
  EXPECT_EQ(create(size, otherModel.data(), workspace.data(), blobs.workspaceSize + 16), 5u);
  uint8_t version[16];
  EXPECT_EQ(ZelN_CheckBlobPair(blobs.net.data(), otherModel.data(), version), 5u);
  EXPECT_EQ(ZelN_CheckBlobPair(blobs.net.data(), blobs.param.data(), version), 0u);
  EXPECT_EQ(std::memcmp(version, blobs.net.data() + 16, 16), 0);
  reinterpret_cast<NetHeader*>(block.data())->versionMinor = 3;
  EXPECT_EQ(create(size - 1, blobs.param.data(), workspace.data(), blobs.workspaceSize + 16),
            5u);  // before sizes
  fresh();
  reinterpret_cast<NetHeader*>(block.data())->buildNo = 470;  // another build of the same version runs
  EXPECT_EQ(create(size, blobs.param.data(), workspace.data(), blobs.workspaceSize + 16), 0u);
  fresh();
  reinterpret_cast<NetHeader*>(block.data())->backendId = 5;
  EXPECT_EQ(create(size, blobs.param.data(), workspace.data(), blobs.workspaceSize + 16), 3u);
  EXPECT_EQ(ZelN_QueryBackend(5, version), 3u);
  EXPECT_EQ(ZelN_QueryBackend(2, version), 101u);
}

TEST(OvraNet, DestroyIsSafeAndFinal) {
  const Blobs blobs = passThrough(1, 4, 4);
  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
  ZelN_Net* net = nullptr;
  ASSERT_EQ(ZelN_CreateNetOwnWorkspace(&net, block.data(), static_cast<uint32_t>(blobs.net.size()),
                                       blobs.param.data(), static_cast<uint32_t>(blobs.param.size()), 0),
            0u);
  EXPECT_NE(reinterpret_cast<NetHeader*>(block.data())->flags & kOwnWorkspace, 0u);
  std::vector<float> in = ramp(16), out(16);
  ZelN_SetInputData(net, 0, in.data());
  ZelN_SetOutputData(net, 0, out.data());
  ASSERT_EQ(ZelN_Forward(net, 0), 0u);
  EXPECT_EQ(in, out);
  EXPECT_EQ(ZelN_DestroyNet(net), 0u);
  EXPECT_EQ(reinterpret_cast<NetHeader*>(block.data())->flags & kOwnWorkspace, 0u);
  EXPECT_EQ(ZelN_DestroyNet(net), 0u);  // frees nothing more
  EXPECT_EQ(ZelN_Forward(net, 0), 7u);
  EXPECT_EQ(ZelN_Forward(nullptr, 0), 7u);
}

// Input -> Conv (3x3, stride 1, bias) -> Output.
constexpr uint32_t kInC = 3, kOutC = 4, kH = 6, kW = 7;

Blobs convNet(const std::vector<float>& weights, const std::vector<float>& bias, bool padded = false,
              BackendId backend = BackendId::kCpu) {
  NetBuilder b(1, {backend});
  const builder::TensorId x = b.input(1, kInC, kH, kW);
  builder::LayerSpec conv;
  conv.opType = 2;
  conv.inputs = {x};
  conv.constants = {builder::floats(weights, kOutC, kInC, 3, 3), builder::floats(bias, kOutC)};
  conv.params = [padded](uint8_t* record) {
    auto& p = *reinterpret_cast<ConvLayer*>(record);
    p.numOutput = kOutC;
    p.kernelH = p.kernelW = 3;
    p.hasBias = 1;
    p.padMode = padded ? 1 : 0;  // computed pads keep the plane's size
  };
  b.output(b.layer(conv)[0]);
  Blobs blobs;
  EXPECT_EQ(b.build(blobs), 0u) << b.error();
  return blobs;
}

// Creates and runs a damaged copy of a net: it must be refused or run to a status, never crash.
void runDamaged(const Blobs& blobs, const std::vector<std::pair<uint32_t, uint8_t>>& edits) {
  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::vector<uint8_t> workspace(blobs.workspaceSize + 64);
  std::vector<float> in = ramp(1024), out(4096);
  std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
  for (const auto& [at, flip] : edits) reinterpret_cast<uint8_t*>(block.data())[at] ^= flip;
  ZelN_Net* net = nullptr;
  const uint32_t r = ZelN_CreateNet(&net, block.data(), static_cast<uint32_t>(blobs.net.size()),
                                    blobs.param.data(), static_cast<uint32_t>(blobs.param.size()),
                                    workspace.data(), static_cast<uint32_t>(workspace.size()), 0);
  if (r == 0) {
    ZelN_SetInputData(net, 0, in.data());
    ZelN_SetOutputData(net, 0, out.data());
    ZelN_Forward(net, 0);
  }
  ZelN_DestroyNet(net);
}

// Every single-byte change of the stored part, then random groups of up to four changes.
void damageStoredBytes(const Blobs& blobs) {
  const uint32_t stored = reinterpret_cast<const NetHeader*>(blobs.net.data())->poolStart;
  for (uint32_t at = 0; at < stored; ++at) {
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) runDamaged(blobs, {{at, flip}});
  }
  uint32_t state = 12345;
  const auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (int run = 0; run < 2000; ++run) {
    std::vector<std::pair<uint32_t, uint8_t>> edits(1 + next() % 4);
    for (auto& e : edits) e = {(next() >> 8) % stored, static_cast<uint8_t>(1 + (next() >> 24) % 255)};
    runDamaged(blobs, edits);
  }
}

TEST(OvraNet, DamagedBlocksAreRefusedOrRun) {
  damageStoredBytes(passThrough(2, 3, 3));
  testing::Lcg lcg(5);
  damageStoredBytes(convNet(lcg.fill(kOutC * kInC * 9), lcg.fill(kOutC)));
}

// Creation of a fresh copy of `blobs` after `edit` changed it: the status.
template <class Edit>
uint32_t createEdited(const Blobs& blobs, Edit edit) {
  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::vector<uint8_t> workspace(blobs.workspaceSize + 64);
  std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
  auto* net = reinterpret_cast<Net*>(block.data());
  edit(net);
  ZelN_Net* handle = nullptr;
  const uint32_t r = ZelN_CreateNet(&handle, net, static_cast<uint32_t>(blobs.net.size()), blobs.param.data(),
                                    static_cast<uint32_t>(blobs.param.size()), workspace.data(),
                                    static_cast<uint32_t>(workspace.size()), 0);
  ZelN_DestroyNet(handle);
  return r;
}

// A constant that arrives with backend data (its binding's, which the unbinding releases) is refused,
// and so is one that the blob pads in a Vulkan net, whose operators read their constants packed; each
// with its log line.
TEST(OvraNet, ConstantsNoBindingCanReadAreRefused) {
  testing::Lcg lcg(13);
  const std::vector<float> weights = lcg.fill(kOutC * kInC * 9), bias = lcg.fill(kOutC);
  const struct {
    BackendId backend;
    void (*edit)(Tensor& bias);
    const char* message;
  } cases[] = {
      {BackendId::kCpu, [](Tensor& t) { t.data = 0x1000; }, "damaged net block: constant backend data"},
      {BackendId::kVulkan, [](Tensor& t) { t.extents[1] = 2; }, "damaged net block: padded constant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Blobs blobs = convNet(weights, bias, false, c.backend);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(createEdited(blobs,
                           [&](Net* net) {
                             const uint32_t layer = arrayData(net, header(net)->ops)[0];
                             c.edit(*at<Tensor>(net, listAt(net, at<LayerHead>(net, layer)->constants, 1)));
                           }),
              2u);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(c.message), std::string::npos);
  }
}

// A backend runs only its own operator and plan classes: a CPU net named a GPU net, or holding a
// Vulkan class, is refused before any backend sees it (the fuzzer's null Vulkan runtime), and so is a
// Vulkan net whose plan arrives with a device object (the fuzzer's destroyData of a stored address).
TEST(OvraNet, OperatorsAndPlansOfAnotherBackendAreRefused) {
  testing::Lcg lcg(7);
  const Blobs conv = convNet(lcg.fill(kOutC * kInC * 9), lcg.fill(kOutC));
  EXPECT_EQ(createEdited(conv, [](Net*) {}), 0u);
  for (const BackendId other : {BackendId::kOpenCl, BackendId::kVulkan}) {
    EXPECT_EQ(createEdited(conv, [&](Net* net) { header(net)->backendId = static_cast<uint32_t>(other); }),
              2u)
        << static_cast<uint32_t>(other);
  }
  EXPECT_EQ(createEdited(conv,
                         [](Net* net) {
                           const uint32_t layer = arrayData(net, header(net)->ops)[0];
                           *at<uint32_t>(net, at<LayerHead>(net, layer)->opEnv) = tagOf(vk::kVkConvClass);
                         }),
            2u);

  NetBuilder b(1, {BackendId::kVulkan});
  b.output(b.input(1, 4, 4, 4));
  Blobs vulkan;
  ASSERT_EQ(b.build(vulkan), 0u) << b.error();
  EXPECT_EQ(
      createEdited(vulkan, [](Net* net) { header(net)->backendId = static_cast<uint32_t>(BackendId::kCpu); }),
      2u);
  EXPECT_EQ(createEdited(vulkan,
                         [](Net* net) {
                           const VkPlan& plan = *at<VkPlan>(net, header(net)->memPlan);
                           ASSERT_NE(plan.blocks.count, 0u);
                           at<VkPlanBlock>(net, arrayData(net, plan.blocks)[0])->data = 0x1234560;
                         }),
            2u);
}

// A float plane of 65536 x 65536 holds 2^32 elements, a size that wraps to 0 in 32 bits: such a tensor
// must be refused, as a constant whose layout spans more than 32 bits, and as an input by the
// forward's bound on its block, each with its log line.
TEST(OvraNet, SizesBeyond32BitsAreRefused) {
  testing::Lcg lcg(11);
  const Blobs conv = convNet(lcg.fill(kOutC * kInC * 9), lcg.fill(kOutC));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(createEdited(conv,
                         [](Net* net) {
                           const uint32_t layer = arrayData(net, header(net)->ops)[0];
                           Tensor& bias =
                               *at<Tensor>(net, listAt(net, at<LayerHead>(net, layer)->constants, 1));
                           bias.h = bias.w = 65536;
                         }),
            2u);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("damaged net block: constant layout"),
            std::string::npos);

  LiveNet live(passThrough(1, 4, 4));
  ASSERT_EQ(live.result, 0u);
  std::vector<float> in(16), out(16);
  ZelN_SetInputData(live.net, 0, in.data());
  ZelN_SetOutputData(live.net, 0, out.data());
  const uint32_t huge[5] = {1, 1, 65536, 65536, 1};
  ZelN_SetInputDims(live.net, 0, huge);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ZelN_Forward(live.net, 0), 2u);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("of 1x1x65536x65536 needs"), std::string::npos);
}

// Records that overlap are refused: a tensor moved into a layer's record would have shape inference
// write over the layer.
TEST(OvraNet, OverlappingRecordsAreRefused) {
  const Blobs blobs = passThrough(1, 4, 4);
  EXPECT_EQ(createEdited(blobs,
                         [](Net* net) {
                           const uint32_t layer = arrayData(net, header(net)->inputs)[0];
                           const uint32_t tensor = listAt(net, at<LayerHead>(net, layer)->outputs, 0);
                           arrayData(net, header(net)->tensors)[0] = tensor + 8;
                           at<LayerHead>(net, layer)->outputs.valueOrOffset = tensor + 8;
                         }),
            2u);
}

// The convolution net built by the builder and run through the C interface, against the double loop on
// the zero-bordered input; the padded form takes its border from the scratch the builder planned.
TEST(OvraNet, BuiltConvolutionMatchesTheNaiveLoop) {
  testing::Lcg lcg(7);
  const std::vector<float> weights = lcg.fill(kOutC * kInC * 9);
  const std::vector<float> bias = lcg.fill(kOutC);
  const std::vector<float> in = lcg.fill(kInC * kH * kW);
  for (const bool padded : {false, true}) {
    LiveNet live(convNet(weights, bias, padded));
    ASSERT_EQ(live.result, 0u);
    const uint32_t pad = padded ? 1 : 0, outH = kH - 2 + 2 * pad, outW = kW - 2 + 2 * pad;
    std::vector<float> out(kOutC * outH * outW);
    ZelN_SetInputData(live.net, 0, const_cast<float*>(in.data()));
    ZelN_SetOutputData(live.net, 0, out.data());
    ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
    const uint32_t bh = kH + 2 * pad, bw = kW + 2 * pad;
    std::vector<float> bordered(kInC * bh * bw, 0.0f);
    for (uint32_t k = 0; k < kInC; ++k)
      for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x)
          bordered[(k * bh + y + pad) * bw + x + pad] = in[(k * kH + y) * kW + x];
    const testing::NaiveConv g{static_cast<int>(kInC),
                               static_cast<int>(bh),
                               static_cast<int>(bw),
                               static_cast<int>(bh * bw),
                               static_cast<int>(kOutC),
                               static_cast<int>(outH),
                               static_cast<int>(outW),
                               static_cast<int>(outH * outW),
                               3,
                               3,
                               1,
                               1,
                               1,
                               1};
    const testing::NaiveResult want = testing::naiveConv(g, bordered.data(), weights.data(), bias.data());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_NEAR(out[i], want.value[i], 1e-5 * (1 + want.magnitude[i])) << padded << " " << i;
    }
  }
}

// A chain whose middle tensors share plan blocks: Conv -> ReLU -> ReLU6 -> max pooling 2x2 stride 2, against
// the double loop. Reused blocks must not clobber a tensor that is still to be read.
TEST(OvraNet, ChainSharesBlocksAndMatchesTheReference) {
  testing::Lcg lcg(11);
  const std::vector<float> weights = lcg.fill(kOutC * kInC * 9), bias = lcg.fill(kOutC);
  std::vector<float> in = lcg.fill(kInC * kH * kW);
  for (float& x : in) x *= 4.0f;
  NetBuilder b;
  const builder::TensorId x = b.input(1, kInC, kH, kW);
  builder::LayerSpec conv{2, {x}};
  conv.constants = {builder::floats(weights, kOutC, kInC, 3, 3), builder::floats(bias, kOutC)};
  conv.params = [](uint8_t* record) {
    auto& p = *reinterpret_cast<ConvLayer*>(record);
    p.numOutput = kOutC;
    p.kernelH = p.kernelW = 3;
    p.hasBias = 1;
  };
  const builder::TensorId c = b.layer(conv)[0];
  const builder::TensorId r = b.layer({4, {c}})[0];
  const builder::TensorId r6 = b.layer({34, {r}})[0];
  builder::LayerSpec pool{3, {r6}};
  pool.params = [](uint8_t* record) {
    auto& p = *reinterpret_cast<PoolingLayer*>(record);
    p.sizeRule = 2;
    p.kernelH = p.kernelW = p.strideH = p.strideW = 2;
  };
  b.output(b.layer(pool)[0]);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  // Five tensors of 528, 320, 320, 320 and 64 bytes: no two neighbours share, the rest do.
  EXPECT_LT(blobs.workspaceSize, 528u + 3 * 320 + 64);
  LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);
  constexpr uint32_t kConvH = kH - 2, kConvW = kW - 2, kPoolH = kConvH / 2, kPoolW = kConvW / 2;
  std::vector<float> out(kOutC * kPoolH * kPoolW);
  ZelN_SetInputData(live.net, 0, in.data());
  ZelN_SetOutputData(live.net, 0, out.data());
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  const testing::NaiveConv g{kInC, kH, kW, kH * kW, kOutC, kConvH, kConvW, kConvH * kConvW, 3, 3, 1, 1, 1, 1};
  const testing::NaiveResult conved = testing::naiveConv(g, in.data(), weights.data(), bias.data());
  for (uint32_t k = 0; k < kOutC; ++k)
    for (uint32_t y = 0; y < kPoolH; ++y)
      for (uint32_t x0 = 0; x0 < kPoolW; ++x0) {
        double best = -1.0;
        for (uint32_t dy = 0; dy < 2; ++dy)
          for (uint32_t dx = 0; dx < 2; ++dx) {
            const double v = conved.value[(k * kConvH + 2 * y + dy) * kConvW + 2 * x0 + dx];
            best = std::max(best, std::min(std::max(v, 0.0), 6.0));
          }
        EXPECT_NEAR(out[(k * kPoolH + y) * kPoolW + x0], best, 1e-4) << k << " " << y << " " << x0;
      }
}

}  // namespace
}  // namespace vorta::ovra
