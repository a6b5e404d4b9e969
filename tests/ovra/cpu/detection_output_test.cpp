// DetectionOutput inside built nets against a plain decoder, sort and greedy suppression in double
// precision, its worked overlaps, and the layers it refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/core/cpu_plan.h"
#include "ovra/cpu/detection_output_op.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/lists.h"
#include "ovra/format/net_header.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/live_net.h"
#include "support/ovra/naive_conv.h"
#include "support/ovra/report_lines.h"

namespace vorta::ovra {
namespace {

using builder::LayerSpec;
using testing::runLayer;

constexpr uint32_t kDetectionOutputOp = 51, kRow = 7;

struct Params {
  int32_t classes, background, topK, keep;
  float nms, confidence;
};

LayerSpec detection(const Params& p) {
  return LayerSpec{.opType = kDetectionOutputOp, .params = [=](uint8_t* r) {
                     std::memcpy(r + 32, &p.classes, 4);
                     std::memcpy(r + 44, &p.background, 4);
                     std::memcpy(r + 48, &p.nms, 4);
                     std::memcpy(r + 52, &p.topK, 4);
                     std::memcpy(r + 68, &p.keep, 4);
                     std::memcpy(r + 72, &p.confidence, 4);
                   }};
}

struct Det {
  double label, score, box[4];
};

double iou(const double* a, const double* b) {
  const double iw = std::min(a[2], b[2]) - std::max(a[0], b[0]),
               ih = std::min(a[3], b[3]) - std::max(a[1], b[1]);
  const double inter = iw < 0 || ih < 0 ? 0 : iw * ih;
  return inter / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter);
}

// The detections of one image: decode, per class threshold, sort, keep at most topK, suppress, then
// all classes by score.
std::vector<Det> reference(const Params& p, const std::vector<float>& deltas,
                           const std::vector<float>& scores, const std::vector<float>& priors,
                           uint32_t count) {
  std::vector<std::array<double, 4>> boxes(count);
  for (uint32_t i = 0; i < count; ++i) {
    const float* c = &priors[4 * i];
    const float* v = &priors[4 * count + 4 * i];
    const float* t = &deltas[4 * i];
    const double pw = c[2] - c[0], ph = c[3] - c[1], cx = (c[0] + c[2]) / 2.0 + t[0] * v[0] * pw,
                 cy = (c[1] + c[3]) / 2.0 + t[1] * v[1] * ph, w = std::exp(t[2] * v[2]) * pw,
                 h = std::exp(t[3] * v[3]) * ph;
    boxes[i] = {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
  }
  std::vector<Det> all;
  for (int32_t c = 0; c < p.classes; ++c) {
    if (c == p.background) continue;
    std::vector<Det> cand;
    for (uint32_t i = 0; i < count; ++i) {
      const float s = scores[i * p.classes + c];
      if (s > p.confidence)
        cand.push_back({double(c), s, {boxes[i][0], boxes[i][1], boxes[i][2], boxes[i][3]}});
    }
    std::stable_sort(cand.begin(), cand.end(), [](const Det& a, const Det& b) { return a.score > b.score; });
    cand.resize(std::min<size_t>(cand.size(), p.topK));
    std::vector<Det> kept;
    for (const Det& d : cand) {
      bool drop = false;
      for (const Det& k : kept) drop |= iou(d.box, k.box) > p.nms;
      if (!drop) kept.push_back(d);
    }
    all.insert(all.end(), kept.begin(), kept.end());
  }
  std::stable_sort(all.begin(), all.end(), [](const Det& a, const Det& b) { return a.score > b.score; });
  all.resize(std::min<size_t>(all.size(), p.keep));
  return all;
}

struct Scene {
  uint32_t priors;
  std::vector<float> deltas, scores, boxes;
};

// Priors on a grid of overlapping boxes, small regressions and distinct scores.
Scene scene(uint32_t priors, int32_t classes, uint32_t seed) {
  Scene s{priors, testing::Lcg(seed).fill(4 * priors), {}, {}};
  for (float& t : s.deltas) t *= 0.5f;
  for (uint32_t i = 0; i < priors * classes; ++i)
    s.scores.push_back(static_cast<float>((i * 37 + seed) % (priors * classes)) /
                       static_cast<float>(priors * classes));
  for (uint32_t i = 0; i < priors; ++i) {
    const float x = 0.08f * static_cast<float>(i % 5), y = 0.1f * static_cast<float>(i / 5);
    s.boxes.insert(s.boxes.end(), {x, y, x + 0.3f, y + 0.25f});
  }
  for (uint32_t i = 0; i < priors; ++i) s.boxes.insert(s.boxes.end(), {0.1f, 0.1f, 0.2f, 0.2f});
  return s;
}

std::vector<float> run(const Params& p, const Scene& s) {
  return runLayer<float>(
      detection(p),
      {{1, 4 * s.priors, 1, 1, DType::kFloat32, 0, s.deltas.data()},
       {1, s.priors * static_cast<uint32_t>(p.classes), 1, 1, DType::kFloat32, 0, s.scores.data()},
       {1, 2, 4 * s.priors, 1, DType::kFloat32, 0, s.boxes.data()}},
      static_cast<size_t>(p.keep) * kRow);
}

TEST(DetectionNets, AgainstThePlainPipeline) {
  const Params cases[] = {{3, 0, 4, 6, 0.45f, 0.3f}, {4, 2, 1, 5, 0.3f, 0.1f}, {2, -1, 8, 20, 0.6f, 0.05f}};
  for (const Params& p : cases) {
    const Scene s = scene(15, p.classes, static_cast<uint32_t>(p.classes * 11 + p.topK));
    const auto out = run(p, s);
    const auto want = reference(p, s.deltas, s.scores, s.boxes, s.priors);
    ASSERT_GT(want.size(), 1u);
    for (size_t j = 0; j < static_cast<size_t>(p.keep); ++j) {
      const float* row = &out[j * kRow];
      if (j >= want.size()) {
        for (uint32_t k = 0; k < kRow; ++k) ASSERT_EQ(row[k], 0.0f) << j;
        continue;
      }
      EXPECT_EQ(row[0], 0.0f);
      EXPECT_EQ(row[1], want[j].label) << j;
      EXPECT_EQ(row[2], static_cast<float>(want[j].score)) << j;
      for (uint32_t k = 0; k < 4; ++k) EXPECT_NEAR(row[3 + k], want[j].box[k], 1e-6) << j << " " << k;
    }
  }
}

TEST(DetectionNets, OverlapAtTheThresholdIsKept) {
  // Zero regressions give the priors back. Boxes 0 and 1 overlap by exactly 1/3 and both stay; box 2
  // overlaps box 0 by more and goes; box 3 of the other class is never compared with them.
  Scene s{4, std::vector<float>(16, 0.0f), {}, {}};
  s.boxes = {0, 0, 2, 1, 1, 0, 3, 1, 0.25f, 0, 2.25f, 1, 0, 0, 2, 1};
  for (int i = 0; i < 16; ++i) s.boxes.push_back(1.0f);
  // Scores of (background, class 1, class 2) per prior.
  s.scores = {0, 0.9f, 0, 0, 0.8f, 0, 0, 0.7f, 0, 0, 0, 0.6f};
  const Params p{3, 0, 4, 5, 1.0f / 3.0f, 0.5f};
  const auto out = run(p, s);
  const float want[4][kRow] = {
      {0, 1, 0.9f, 0, 0, 2, 1}, {0, 1, 0.8f, 1, 0, 3, 1}, {0, 2, 0.6f, 0, 0, 2, 1}, {}};
  for (uint32_t j = 0; j < 4; ++j)
    for (uint32_t k = 0; k < kRow; ++k) EXPECT_EQ(out[j * kRow + k], want[j][k]) << j << " " << k;

  // A prior (0.1, 0.1, 0.3, 0.5) with variances (0.1, 0.1, 0.2, 0.2) and zero regressions is itself.
  Scene one{1, {0, 0, 0, 0}, {0, 0.9f}, {0.1f, 0.1f, 0.3f, 0.5f, 0.1f, 0.1f, 0.2f, 0.2f}};
  const auto box = run({2, 0, 1, 1, 0.3f, 0.5f}, one);
  EXPECT_NEAR(box[3], 0.1f, 1e-7f);
  EXPECT_NEAR(box[4], 0.1f, 1e-7f);
  EXPECT_NEAR(box[5], 0.3f, 1e-7f);
  EXPECT_NEAR(box[6], 0.5f, 1e-7f);
}

// Words 1 and 2 are the offsets of two blocks, the working area and the box-area table; word 2 is no
// byte count, and its block may lie before the other.
// Nets older than the workspace take the working area, and each suppressing class its box-area table,
// from the heap: the same rows, and the workspace untouched.
TEST(DetectionOperator, TwoScratchBlocks) {
  for (const uint32_t revision : {kEngineBuild, 44u}) {
    SCOPED_TRACE(revision);
    std::vector<float> deltas(4, 0.0f), scores = {0.0f, 0.9f}, out(7, 3.0f);
    std::vector<float> priors = {0.1f, 0.1f, 0.3f, 0.5f, 0.1f, 0.1f, 0.2f, 0.2f};
    testing::LayerBlock b(revision);
    b.word<int32_t>(32, 2);
    b.word<int32_t>(44, 0);
    b.word<float>(48, 0.3f);
    b.word<int32_t>(52, 1);
    b.word<int32_t>(68, 1);
    b.word<float>(72, 0.5f);
    b.addInput(1, 4, 1, 1, deltas.data()).extents[1] = 1;
    b.addInput(1, 2, 1, 1, scores.data()).extents[1] = 1;
    b.addInput(1, 2, 4, 1, priors.data());
    b.addOutput(1, 1, 1, 7, out.data());
    b.env()[2] = kBaseBias;
    b.env()[1] = kBaseBias + 64;
    std::memset(b.workspace(), 0xA5, b.workspaceBytes());
    ASSERT_EQ(b.run(cpu::kDetectionOutputDef.forward), kZelNOk);
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], 0.9f);
    EXPECT_NEAR(out[5], 0.3f, 1e-7f);
    const bool untouched =
        std::all_of(b.workspace(), b.workspace() + b.workspaceBytes(), [](uint8_t v) { return v == 0xA5; });
    EXPECT_EQ(untouched, revision < 45);
  }
}

// A damaged net block that moves either scratch block over the other, over the layer's input or past
// the workspace is refused at creation; the built net is not.
TEST(DetectionNets, MisplacedScratchBlocksAreRefused) {
  const Params p{3, 0, 4, 6, 0.45f, 0.3f};
  builder::NetBuilder b;
  LayerSpec spec = detection(p);
  spec.inputs = {b.input(1, 4 * 15, 1, 1), b.input(1, 15 * 3, 1, 1), b.input(1, 2, 4 * 15, 1)};
  b.output(b.layer(spec)[0]);
  builder::Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  Net* net = blobs.net.data();
  uint32_t* words = at<uint32_t>(net, at<LayerHead>(net, arrayData(net, header(net)->ops)[0])->opEnv);
  const uint32_t work = words[1], boxes = words[2];
  const uint32_t input = at<Tensor>(net, arrayData(net, header(net)->tensors)[0])->dataRef;
  const uint32_t inputBlock = listAt(net, at<CpuPlan>(net, header(net)->memPlan)->blocks, input - 1);
  const struct {
    uint32_t work, boxes, status;
  } cases[] = {{work, boxes, 0},
               {work, work, 2},
               {boxes, boxes, 2},
               {work, work + 64, 2},
               {inputBlock, boxes, 2},
               {work, inputBlock, 2},
               {work, 0x7FFFFFF0u, 2},
               // The working area of 3 classes, 15 priors and top 4 is (3 + 150 + 4 + 144) x 4 + 32 bytes:
               // a box table right behind it is apart, one 4 bytes earlier is not.
               {work, work + 1236, 0},
               {work, work + 1232, 2}};
  for (const auto& c : cases) {
    words[1] = c.work, words[2] = c.boxes;
    testing::LiveNet live(blobs);
    EXPECT_EQ(live.result, c.status) << c.work << " " << c.boxes;
  }
}

// Each refusal with its first line: the thresholds come before the size checks (so the layer's defaults
// fail on the confidence threshold), and an output without images answers 0 before either.
TEST(DetectionOperator, Refusals) {
  std::vector<float> deltas(8, 0.0f), scores(8, 0.9f), priors(32, 0.5f), out(64, 3.0f);
  struct Case {
    const char* what;
    Params p;
    uint32_t scoreChannels, images;
    uint32_t status;
    const char* line;
  };
  const char* kThreshold = "[ERROR] fNmsThreshold:";
  const char* kSizes = "[ERROR] DetectionOutput of ";
  const Case cases[] = {
      {"layer defaults", {0, 0, 1, -1, 0.3f, 0.0f}, 4, 1, kZelNBadArgument, kThreshold},
      {"confidence 0", {2, 0, 1, 2, 0.3f, 0.0f}, 4, 1, kZelNBadArgument, kThreshold},
      {"nms 1", {2, 0, 1, 2, 1.0f, 0.5f}, 4, 1, kZelNBadArgument, kThreshold},
      {"no classes", {0, 0, 1, 2, 0.3f, 0.5f}, 4, 1, kZelNBadArgument, kSizes},
      {"top 0", {2, 0, 0, 2, 0.3f, 0.5f}, 4, 1, kZelNBadArgument, kSizes},
      {"scores short", {3, 0, 1, 2, 0.3f, 0.5f}, 4, 1, kZelNBadArgument, kSizes},
      {"output short", {2, 0, 1, 9, 0.3f, 0.5f}, 4, 1, kZelNBadArgument, kSizes},
      {"no output images, defaults", {0, 0, 1, -1, 0.3f, 0.0f}, 4, 0, kZelNOk, nullptr},
  };
  for (const Case& k : cases) {
    testing::LayerBlock b;
    b.word<int32_t>(32, k.p.classes);
    b.word<int32_t>(44, k.p.background);
    b.word<float>(48, k.p.nms);
    b.word<int32_t>(52, k.p.topK);
    b.word<int32_t>(68, k.p.keep);
    b.word<float>(72, k.p.confidence);
    b.addInput(1, 8, 1, 1, deltas.data());
    b.addInput(1, k.scoreChannels, 1, 1, scores.data());
    b.addInput(1, 2, 8, 1, priors.data());
    b.addOutput(k.images, 1, 2, 7, out.data());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(b.run(cpu::kDetectionOutputDef.forward), k.status) << k.what;
    const std::string log = ::testing::internal::GetCapturedStdout();
    if (k.line == nullptr) {
      EXPECT_EQ(log, "") << k.what;
    } else {
      const size_t first = log.find(": ");
      EXPECT_EQ(log.compare(first == std::string::npos ? 0 : first + 2, std::strlen(k.line), k.line), 0)
          << k.what << "\n"
          << log;
    }
    EXPECT_EQ(out[0], 3.0f) << k.what;
  }
  testing::LayerBlock bytes;
  bytes.addInput(1, 8, 1, 1, deltas.data());
  bytes.addInput(1, 4, 1, 1, scores.data());
  bytes.addInput(1, 2, 8, 1, priors.data());
  bytes.addOutput(1, 1, 2, 7, out.data(), DType::kUint8);
  EXPECT_EQ(bytes.run(cpu::kDetectionOutputDef.forward), kZelNBadArgument);
}

// The lines of each refusal as "tag: message": the kernel's threshold check under the kernel's name,
// the forward's own lines under its fixed tag of 32 hexadecimal digits.
TEST(DetectionOperator, LinesUnderTheirTags) {
  const std::string forward =
      testing::fixedTag("detection_output_op.cpp", "mf_ZelN_DetectionOutput_OpEnv_Forward");
  ASSERT_TRUE(testing::isFixedTag(forward)) << forward;
  std::vector<float> deltas(8, 0.0f), scores(8, 0.9f), priors(32, 0.5f), out(64, 3.0f);
  struct Case {
    const char* what;
    Params p;
    DType outType;
    bool data;
    uint32_t status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"confidence 0",
       {2, 0, 1, 2, 0.3f, 0.0f},
       DType::kFloat32,
       true,
       kZelNBadArgument,
       {"mf_ZelN_DetectionOutput_C_FL: [ERROR] fNmsThreshold:0.300000 and fConfidenceThreshold:0.000000.",
        forward + ": Error: mf_ZelN_DetectionOutput_C_FL."}},
      {"null data",
       {2, 0, 1, 2, 0.3f, 0.5f},
       DType::kFloat32,
       false,
       kZelNBadArgument,
       {forward + ": Error: mf_ZelN_DetectionOutput_C_FL."}},
      {"8-bit output",
       {2, 0, 1, 2, 0.3f, 0.5f},
       DType::kUint8,
       true,
       kZelNBadArgument,
       {forward + ": [ERROR] The data type (U8) is not supported in detectionouput."}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    testing::LayerBlock b;
    b.word<int32_t>(32, k.p.classes);
    b.word<int32_t>(44, k.p.background);
    b.word<float>(48, k.p.nms);
    b.word<int32_t>(52, k.p.topK);
    b.word<int32_t>(68, k.p.keep);
    b.word<float>(72, k.p.confidence);
    b.addInput(1, 8, 1, 1, k.data ? deltas.data() : nullptr);
    b.addInput(1, 4, 1, 1, scores.data());
    b.addInput(1, 2, 8, 1, priors.data());
    b.addOutput(1, 1, 2, 7, out.data(), k.outType);
    const auto [status, lines] =
        testing::runReportingTagged([&] { return b.run(cpu::kDetectionOutputDef.forward); });
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(lines, k.lines);
  }
}

}  // namespace
}  // namespace vorta::ovra
