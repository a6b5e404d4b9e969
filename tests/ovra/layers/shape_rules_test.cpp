// Shape rules of the layer types against worked examples: each row builds one layer over fresh
// tensors, runs its shape inference and compares the result, output 0's dims and the words it stores.

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "ovra/core/class_ids.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/pool.h"
#include "ovra/format/tensor.h"
#include "ovra/layers/layer_catalogue.h"

namespace vorta::ovra::layers {
namespace {

struct Word {
  uint32_t at;
  uint32_t value;
};
constexpr uint32_t F(float x) { return std::bit_cast<uint32_t>(x); }

struct Operand {
  uint32_t dims[5];
  uint32_t layout = 0;
};

struct Case {
  const char* name;
  uint32_t opType;
  std::vector<Word> params;
  std::vector<Operand> inputs;
  uint32_t outputs;
  uint32_t result;
  std::vector<uint32_t> want;  // output 0's n, c, h, w, d
  std::vector<Word> stored = {};
  std::vector<Operand> constants = {};
};

class Layer {
 public:
  explicit Layer(const Case& c) {
    pool_ = mf_ZelN_PoolInit(bytes_.data(), static_cast<uint32_t>(bytes_.size() * 8));
    const LayerType* type = layerTypeOf(c.opType);
    layer_ = mf_ZelN_PoolAlloc(pool_, type->size);
    type->def->head.init(pool_, pool_ + layer_);
    for (const Word& w : c.params) store<uint32_t>(pool_ + layer_, w.at, w.value);
    auto& head = *at<LayerHead>(pool_, layer_);
    list(head.inputs, c.inputs);
    list(head.outputs, std::vector<Operand>(c.outputs, Operand{{1, 1, 1, 1, 1}}));
    list(head.constants, c.constants);
    def_ = type->def;
  }
  uint32_t infer() { return def_->inferShape(pool_, layer_); }
  std::vector<uint32_t> output(uint32_t i) const {
    const Tensor& t = *at<Tensor>(pool_, listAt(pool_, at<LayerHead>(pool_, layer_)->outputs, i));
    return {t.n, t.c, t.h, t.w, t.d};
  }
  uint32_t word(uint32_t at) const { return load<uint32_t>(pool_ + layer_, at); }

 private:
  void list(IndexList& l, const std::vector<Operand>& operands) {
    const uint32_t offset = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(&l) - pool_);
    mf_ZelN_ListInit(pool_, at<IndexList>(pool_, offset), static_cast<uint32_t>(operands.size()));
    for (uint32_t i = 0; i < operands.size(); ++i) {
      const uint32_t t = mf_ZelN_NewTensor(pool_);
      Tensor& tensor = *at<Tensor>(pool_, t);
      for (uint32_t k = 0; k < 5; ++k) dimsOf(tensor)[k] = operands[i].dims[k];
      tensor.layout = operands[i].layout;
      listSet(pool_, *at<IndexList>(pool_, offset), i, t);
    }
  }

  std::vector<uint64_t> bytes_ = std::vector<uint64_t>(2048);
  Net* pool_;
  uint32_t layer_;
  const LayerDef* def_;
};

// Worked examples of the shape rules; pads, ratios and counts a rule stores are checked too.
const Case kCases[] = {
    {"conv same pads",
     2,
     {{36, 1}, {52, 8}, {56, 3}, {60, 3}},
     {{{1, 3, 7, 7, 1}}},
     1,
     0,
     {1, 8, 7, 7, 1},
     {{80, 1}, {88, 1}}},
    {"conv stride 2 odd",
     2,
     {{36, 1}, {56, 3}, {60, 3}, {64, 2}, {68, 2}},
     {{{1, 1, 7, 7, 1}}},
     1,
     0,
     {1, 1, 4, 4, 1}},
    {"conv stride 2 even",
     2,
     {{36, 1}, {56, 3}, {60, 3}, {64, 2}, {68, 2}},
     {{{1, 1, 8, 8, 1}}},
     1,
     0,
     {1, 1, 4, 4, 1},
     {{80, 0}, {88, 1}}},
    {"conv zero stride", 2, {{56, 3}, {60, 3}, {64, 0}, {68, 0}}, {{{1, 1, 8, 8, 1}}}, 1, 0, {1, 1, 1, 1, 1}},
    {"conv bad pad mode", 2, {{36, 4}}, {{{1, 1, 8, 8, 1}}}, 1, 2, {1, 1, 1, 1, 1}},
    {"conv no input", 2, {}, {}, 1, 2, {1, 1, 1, 1, 1}},
    {"deconv 4x4 stride 2",
     21,
     {{56, 4}, {60, 4}, {64, 2}, {68, 2}, {80, 1}, {84, 1}, {88, 1}, {92, 1}},
     {{{1, 2, 5, 5, 1}}},
     1,
     0,
     {1, 1, 10, 10, 1}},
    {"deconv enlarged",
     21,
     {{56, 4}, {60, 4}, {64, 2}, {68, 2}, {80, 1}, {84, 1}, {88, 1}, {92, 1}, {136, 0x01000000}},
     {{{1, 2, 5, 5, 1}}},
     1,
     0,
     {1, 1, 11, 10, 1}},
    {"inner product last axis", 5, {{40, 10}, {68, 512}}, {{{1, 3, 4, 512, 1}}}, 1, 0, {1, 3, 4, 10, 1}},
    {"inner product whole", 5, {{40, 10}, {52, 7}, {68, 512}}, {{{1, 3, 4, 500, 1}}}, 1, 0, {1, 7, 1, 1, 1}},
    {"matmul rows", 102, {}, {{{1, 1, 3, 4, 1}}, {{1, 1, 4, 5, 1}}}, 1, 0, {1, 1, 3, 5, 1}},
    {"matmul columns", 102, {}, {{{1, 3, 4, 1, 1}}, {{1, 4, 5, 1, 1}}}, 1, 0, {1, 1, 3, 5, 1}},
    {"im2col", 129, {{32, 3}, {36, 3}}, {{{1, 2, 6, 6, 1}}}, 1, 0, {1, 18, 16, 1, 1}},
    {"conv3d defaults", 57, {}, {{{1, 2, 6, 5, 4}}}, 1, 0, {1, 1, 6, 5, 1}},
    {"pool rule 0 padded",
     3,
     {{48, 3}, {52, 3}, {56, 2}, {60, 2}, {64, 1}, {68, 1}, {72, 1}, {76, 1}},
     {{{1, 1, 6, 6, 1}}},
     1,
     0,
     {1, 1, 4, 4, 1}},
    {"pool rule 0 unpadded",
     3,
     {{48, 3}, {52, 3}, {56, 2}, {60, 2}},
     {{{1, 1, 6, 6, 1}}},
     1,
     0,
     {1, 1, 3, 3, 1}},
    {"pool rule 0 drops the last window",
     3,
     {{48, 2}, {52, 2}, {56, 2}, {60, 2}, {64, 2}, {68, 2}, {72, 2}, {76, 2}},
     {{{1, 1, 4, 4, 1}}},
     1,
     0,
     {1, 1, 3, 3, 1}},
    {"pool rule 2 floor",
     3,
     {{32, 2}, {48, 2}, {52, 2}, {56, 2}, {60, 2}},
     {{{1, 1, 7, 7, 1}}},
     1,
     0,
     {1, 1, 3, 3, 1}},
    {"pool rule 2 ceil",
     3,
     {{32, 2}, {48, 2}, {52, 2}, {56, 2}, {60, 2}, {88, 1}},
     {{{1, 1, 7, 7, 1}}},
     1,
     0,
     {1, 1, 4, 4, 1}},
    {"pool computed pads",
     3,
     {{32, 1}, {36, 1}, {48, 3}, {52, 3}, {56, 2}, {60, 2}},
     {{{1, 1, 7, 7, 1}}},
     1,
     0,
     {1, 1, 4, 4, 1},
     {{64, 1}, {72, 1}}},
    {"global pool", 3, {{80, 1}}, {{{1, 4, 13, 17, 1}}}, 1, 0, {1, 4, 1, 1, 1}, {{48, 13}, {52, 17}}},
    {"unpooling",
     45,
     {{32, 2}, {36, 2}, {40, 1}, {44, 1}},
     {{{1, 3, 4, 5, 1}}, {{1, 3, 4, 5, 1}}},
     1,
     0,
     {1, 3, 7, 9, 1},
     {{48, 7}, {52, 9}}},
    {"eltwise per-channel operand",
     15,
     {},
     {{{1, 64, 32, 32, 1}}, {{1, 64, 1, 1, 1}}},
     1,
     0,
     {1, 64, 32, 32, 1}},
    {"eltwise sum of other sizes",
     15,
     {},
     {{{1, 64, 32, 32, 1}}, {{1, 64, 16, 16, 1}}},
     1,
     4,
     {1, 1, 1, 1, 1}},
    {"eltwise method 0 takes the largest",
     15,
     {{32, 0}},
     {{{1, 64, 32, 32, 1}}, {{1, 64, 16, 16, 1}}},
     1,
     0,
     {1, 64, 32, 32, 1}},
    {"eltwise batch after the first", 15, {}, {{{1, 8, 4, 4, 1}}, {{2, 8, 4, 4, 1}}}, 1, 4, {1, 1, 1, 1, 1}},
    {"eltwise one input", 15, {}, {{{1, 8, 4, 4, 1}}}, 1, 2, {1, 1, 1, 1, 1}},
    {"axpy", 50, {}, {{{1, 16, 1, 1, 1}}, {{1, 16, 8, 8, 1}}, {{1, 16, 8, 8, 1}}}, 1, 0, {1, 16, 8, 8, 1}},
    {"tanh keeps d", 43, {}, {{{1, 2, 3, 4, 5}}}, 1, 0, {1, 2, 3, 4, 1}},
    {"sigmoid copies d", 11, {}, {{{1, 2, 3, 4, 5}}}, 1, 0, {1, 2, 3, 4, 5}},
    {"softmax channels", 6, {}, {{{2, 10, 4, 5, 1}}}, 1, 0, {2, 10, 4, 5, 1}, {{36, 20}, {40, 2}}},
    {"softmax rows", 6, {{32, 3}}, {{{2, 10, 4, 5, 1}}}, 1, 0, {2, 10, 4, 5, 1}, {{36, 1}, {40, 80}}},
    {"softmax 5-D depth", 6, {{32, 4}}, {{{1, 3, 4, 5, 6}}}, 1, 0, {1, 3, 4, 5, 6}, {{36, 20}, {40, 3}}},
    {"softmax 5-D batch axis", 6, {{32, 0}}, {{{1, 3, 4, 5, 6}}}, 1, 101, {1, 1, 1, 1, 1}},
    {"reduction channels", 36, {{40, 1}}, {{{1, 4, 5, 6, 3}}}, 1, 0, {1, 1, 5, 6, 3}},
    {"reduction plane", 36, {{44, 1}, {48, 1}}, {{{1, 4, 5, 6, 1}}}, 1, 0, {1, 4, 1, 1, 1}},
    {"reduction 5-D depth flag", 36, {{44, 1}, {48, 1}}, {{{1, 4, 5, 6, 3}}}, 1, 2, {1, 1, 1, 1, 1}},
    {"reduction 5-D plane", 36, {{48, 1}, {52, 1}}, {{{1, 4, 5, 6, 3}}}, 1, 0, {1, 4, 1, 1, 3}},
    {"reduction nothing", 36, {}, {{{1, 4, 5, 6, 1}}}, 1, 2, {1, 1, 1, 1, 1}},
    {"argmax selector 7", 104, {{32, 7}}, {{{1, 6, 10, 10, 1}}}, 1, 0, {1, 6, 1, 3, 1}},
    {"argmax selector 2", 104, {{32, 2}}, {{{1, 6, 10, 10, 1}}}, 1, 2, {1, 1, 1, 1, 1}},
    {"reshape inferred",
     10,
     {{32, 0}, {36, 0xFFFFFFFFu}, {40, 4}, {44, 1}},
     {{{1, 2, 3, 4, 1}}},
     1,
     0,
     {1, 6, 4, 1, 1}},
    {"reshape fifth into channels",
     10,
     {{32, 0}, {36, 0xFFFFFFFFu}, {40, 2}, {44, 2}, {52, 2}},
     {{{1, 8, 2, 2, 1}}},
     1,
     0,
     {1, 8, 2, 2, 1}},
    {"reshape fifth as depth",
     10,
     {{32, 0}, {36, 0xFFFFFFFFu}, {40, 2}, {44, 2}, {48, 18}, {52, 2}},
     {{{1, 8, 2, 2, 1}}},
     1,
     0,
     {1, 4, 2, 2, 2}},
    {"permute",
     7,
     {},
     {{{1, 3, 4, 5, 1}}},
     1,
     0,
     {1, 4, 5, 3, 1},
     {{48, 60}, {52, 20}, {56, 5}, {64, 60}, {68, 15}, {72, 3}, {80, 60}}},
    {"transpose 4-D",
     27,
     {{40, 0}, {44, 2}, {48, 3}, {52, 1}, {56, 0}},
     {{{1, 3, 4, 5, 1}}},
     1,
     0,
     {1, 4, 5, 3, 1}},
    {"transpose 5-D",
     27,
     {{40, 0}, {44, 2}, {48, 1}, {52, 3}, {56, 4}},
     {{{1, 2, 3, 4, 5}}},
     1,
     0,
     {1, 5, 3, 4, 2}},
    {"concat channels", 9, {}, {{{1, 3, 8, 8, 1}}, {{1, 5, 8, 8, 1}}}, 1, 0, {1, 8, 8, 8, 1}},
    {"concat 5-D depth", 9, {{32, 2}}, {{{1, 3, 8, 8, 2}}, {{1, 3, 8, 8, 3}}}, 1, 0, {1, 3, 8, 8, 5}},
    {"concat one input, no constant", 9, {}, {{{1, 3, 8, 8, 1}}}, 1, 2, {1, 3, 8, 8, 1}},
    {"slice even",
     17,
     {{32, 1}, {124, 3}},
     {{{1, 10, 2, 2, 1}}},
     3,
     0,
     {1, 3, 2, 2, 1},
     {{76, 3}, {80, 3}, {84, 3}, {116, 1}, {120, 4}}},
    {"slice at points",
     17,
     {{32, 1}, {36, 4}, {40, 7}, {124, 3}},
     {{{1, 10, 2, 2, 1}}},
     3,
     0,
     {1, 4, 2, 2, 1},
     {{76, 4}, {80, 3}, {84, 3}}},
    {"slice whole", 17, {{32, 1}, {124, 1}}, {{{1, 10, 2, 2, 1}}}, 1, 0, {1, 10, 2, 2, 1}},
    {"slice past the record", 17, {{32, 1}, {124, 11}}, {{{1, 11, 2, 2, 1}}}, 1, 2, {1, 1, 1, 1, 1}},
    {"slice bad axis", 17, {{32, 4}, {124, 1}}, {{{1, 10, 2, 2, 1}}}, 1, 101, {1, 1, 1, 1, 1}},
    {"strided slice",
     61,
     {{32, 3}, {64, 2}, {84, 0xFFFFFFFFu}, {104, 3}},
     {{{1, 1, 1, 10, 1}}},
     1,
     0,
     {1, 1, 1, 3, 1}},
    {"channel growth axis 0", 58, {{40, 0}}, {{{1, 1, 1, 1, 1}}}, 1, 101, {1, 1, 1, 1, 1}},
    {"resize bilinear divisors",
     23,
     {{49, F(0.5f)}, {53, F(0.5f)}},
     {{{1, 3, 10, 15, 1}}},
     1,
     0,
     {1, 3, 20, 30, 1}},
    {"resize bilinear stored width", 23, {{44, 40}}, {{{1, 3, 10, 15, 1}}}, 1, 0, {1, 3, 0, 40, 1}},
    {"resize bilinear second input", 23, {}, {{{1, 3, 10, 15, 1}}, {{2, 4, 6, 8, 1}}}, 1, 0, {2, 4, 6, 8, 1}},
    {"resize nearest aligned",
     33,
     {{32, 1}, {40, 19}, {44, 19}},
     {{{1, 3, 10, 10, 1}}},
     1,
     0,
     {1, 3, 19, 19, 1},
     {{48, F(0.5f)}, {52, F(0.5f)}}},
    {"resize nearest stored",
     33,
     {{40, 20}, {44, 30}},
     {{{1, 3, 10, 15, 1}}},
     1,
     0,
     {1, 3, 20, 30, 1},
     {{48, F(0.5f)}, {52, F(0.5f)}}},
    {"resize nearest one row",
     33,
     {{32, 1}, {40, 1}, {44, 1}},
     {{{1, 3, 10, 15, 1}}},
     1,
     0,
     {1, 3, 1, 1, 1},
     {{48, F(0.0f)}, {52, F(0.0f)}}},
    {"depth to space", 28, {{36, 2}}, {{{1, 12, 3, 4, 1}}}, 1, 0, {1, 3, 6, 8, 1}},
    {"depth to space indivisible", 28, {{36, 2}}, {{{1, 10, 3, 4, 1}}}, 1, 2, {1, 1, 1, 1, 1}},
    {"space to depth indivisible", 29, {{36, 2}}, {{{1, 1, 5, 4, 1}}}, 1, 2, {1, 1, 1, 1, 1}},
    {"crop planes",
     69,
     {{40, 100}, {44, 100}},
     {{{1, 1, 8, 8, 1}, 39}, {{1, 1, 8, 8, 1}, 40}, {{1, 1, 8, 8, 1}, 41}},
     1,
     0,
     {1, 3, 8, 8, 1}},
    {"crop wrong planes",
     69,
     {},
     {{{1, 1, 8, 8, 1}, 39}, {{1, 1, 8, 8, 1}, 41}, {{1, 1, 8, 8, 1}, 41}},
     1,
     2,
     {1, 1, 1, 1, 1}},
    {"tile repeats", 48, {{48, 1}, {52, 2}, {56, 1}, {60, 1}}, {{{1, 3, 4, 4, 1}}}, 1, 0, {1, 6, 4, 4, 1}},
    {"tile explicit", 48, {{32, 1}, {36, 3}, {40, 8}, {44, 8}}, {{{1, 3, 4, 4, 1}}}, 1, 0, {1, 3, 8, 8, 1}},
    {"gather turned",
     111,
     {{32, 2}, {36, 4}},
     {{{1, 3, 10, 10, 1}}, {{1, 1, 5, 1, 1}}},
     1,
     0,
     {1, 10, 3, 5, 1}},
    {"grid sample", 107, {}, {{{1, 3, 8, 8, 1}}, {{1, 32, 48, 2, 1}}}, 1, 0, {1, 3, 32, 48, 1}},
    {"inverse of a non-square", 130, {}, {{{1, 1, 4, 5, 1}}}, 1, 2, {1, 1, 1, 1, 1}},
    {"prior box", 20, {{444, 6}}, {{{1, 8, 19, 19, 1}}, {{1, 3, 300, 300, 1}}}, 1, 0, {1, 2, 8664, 1, 1}},
    {"prior box without priors",
     20,
     {{444, 0}},
     {{{1, 8, 19, 19, 1}}, {{1, 3, 300, 300, 1}}},
     1,
     2,
     {1, 2, 0, 1, 1}},
    {"detection output",
     51,
     {{68, 100}},
     {{{1, 1, 1, 1, 1}}, {{1, 1, 1, 1, 1}}, {{1, 1, 1, 1, 1}}},
     1,
     0,
     {1, 1, 100, 7, 1}},
    {"optype 54",
     54,
     {{32, 1}, {36, 2}, {52, 84}},
     {{{1, 1, 1, 1, 1}}, {{1, 1, 1, 1, 1}}, {{1, 20, 6, 7, 1}}},
     1,
     0,
     {2, 4, 6, 7, 1}},
    {"fixpoint border", 66, {{36, 4}, {40, 0x02020101}}, {{{1, 8, 10, 10, 1}}}, 1, 0, {1, 8, 12, 14, 1}},
    {"unfixpoint border", 67, {{36, 4}, {40, 0x02020101}}, {{{1, 8, 12, 14, 1}}}, 1, 0, {1, 8, 10, 10, 1}},
    {"nv21 single buffer", 38, {}, {{{1, 1, 1080, 1280, 1}}}, 1, 0, {1, 3, 720, 1280, 1}},
    {"nv21 wrong chroma plane",
     38,
     {},
     {{{1, 1, 720, 1280, 1}, 39}, {{1, 2, 360, 640, 1}, 41}},
     1,
     2,
     {1, 1, 1, 1, 1}},
    {"yv12 in i420 order",
     71,
     {},
     {{{1, 1, 8, 8, 1}, 39}, {{1, 1, 4, 4, 1}, 40}, {{1, 1, 4, 4, 1}, 41}},
     1,
     2,
     {1, 1, 1, 1, 1}},
    {"yuyv to rgb", 80, {}, {{{1, 1, 480, 1280, 1}}}, 1, 0, {1, 3, 480, 640, 1}},
    {"crop nv21 to rgb", 89, {{56, 320}, {60, 240}}, {{{1, 1, 1080, 1280, 1}}}, 1, 0, {1, 3, 240, 320, 1}},
    {"crop to gray keeps one channel",
     98,
     {{76, 10}, {80, 12}},
     {{{1, 3, 100, 100, 1}}},
     1,
     0,
     {1, 1, 10, 12, 1}},
    {"optype 110 one input", 110, {}, {{{1, 3, 4, 4, 1}}}, 1, 2, {1, 1, 1, 1, 1}},
    {"optype 128 many inputs",
     128,
     {},
     {{{1, 3, 4, 4, 2}}, {{1, 1, 1, 1, 1}}, {{1, 1, 1, 1, 1}}},
     1,
     0,
     {1, 3, 4, 4, 2}},
};

class ShapeRules : public ::testing::TestWithParam<Case> {};

TEST_P(ShapeRules, MatchWorkedExamples) {
  const Case& c = GetParam();
  Layer layer(c);
  EXPECT_EQ(layer.infer(), c.result);
  EXPECT_EQ(layer.output(0), c.want);
  for (const Word& w : c.stored) EXPECT_EQ(layer.word(w.at), w.value) << "word at " << w.at;
}

INSTANTIATE_TEST_SUITE_P(Layers, ShapeRules, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

TEST(ShapeRules, PoolingMirrorsItsSecondOutputAndResizeRatiosHold) {
  Layer pool({"", 3, {{48, 2}, {52, 2}, {56, 2}, {60, 2}}, {{{1, 3, 8, 8, 1}}}, 2, 0, {}});
  ASSERT_EQ(pool.infer(), 0u);
  EXPECT_EQ(pool.output(1), pool.output(0));
  // A size taken from stored ratios must not move from one reshape to the next.
  Layer nearest({"", 33, {{48, F(10.0f / 19.0f)}, {52, F(0.5f)}}, {{{1, 3, 10, 10, 1}}}, 1, 0, {}});
  ASSERT_EQ(nearest.infer(), 0u);
  const auto first = nearest.output(0);
  for (int pass = 0; pass < 5; ++pass) ASSERT_EQ(nearest.infer(), 0u);
  EXPECT_EQ(nearest.output(0), first);
}

TEST(LayerCatalogue, EveryTypeHasItsRecordAndDefaults) {
  EXPECT_EQ(layerTypes().size(), 131u);
  EXPECT_EQ(layerTypeOf(22), nullptr);
  EXPECT_EQ(layerTypeOf(0)->id, 8u);  // OpType 0 is the Output layer, not the base class
  EXPECT_EQ(layerDefById(1)->opType, 0u);
  EXPECT_EQ(layerDefById(9), nullptr);
  for (const LayerType& type : layerTypes()) {
    EXPECT_GE(classIndexOf(type.id), 1) << type.name;
    EXPECT_EQ(layerDefById(type.id), type.def) << type.name;
  }
  const Case conv{"", 2, {}, {}, 0, 0, {}};
  Layer fresh(conv);
  EXPECT_EQ(fresh.word(0), 0x80000002u);
  EXPECT_EQ(fresh.word(48), 1u);  // group
  EXPECT_EQ(fresh.word(100), 1u);
  EXPECT_EQ(fresh.word(136), 0u);
  const Case detection{"", 51, {}, {}, 0, 0, {}};
  Layer det(detection);
  EXPECT_EQ(det.word(48), F(0.3f));
  EXPECT_EQ(det.word(68), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace vorta::ovra::layers
