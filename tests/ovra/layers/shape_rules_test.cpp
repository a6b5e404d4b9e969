// Shape rules of the layer types against worked examples: each row builds one layer over fresh
// tensors, runs its shape inference and compares the result, output 0's dims and the words it stores.

#include <gtest/gtest.h>

#include <bit>
#include <iterator>
#include <string>
#include <vector>

#include "ovra/core/class_ids.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/pool.h"
#include "ovra/format/tensor.h"
#include "ovra/layers/layer_catalogue.h"

namespace vorta::ovra::layers {
namespace {

// A Case describes one layer as words at byte offsets, operand dims and the expected outcome.
// Layer builds it in a pool of its own: the class's init writes the defaults, the case's words go
// over them, and the tensor lists follow. Calling infer then runs the record's shape rule, which
// writes the output tensors and sometimes words of the layer itself, and the tests read both back.
// That order must hold, since init would wipe words stored earlier and the rule needs its tensors.
// The catalogue tests use the same class just to read the defaults, and compare the type table row
// by row.
struct Word {
  // Counted in bytes from the start of the layer record, so 36 is the tenth word. It need not be a
  // multiple of four: the bilinear resize case stores floats at 49 and 53.
  uint32_t at;
  // The raw 32 bits: floats go through F, and minus one is written as 0xFFFFFFFF.
  uint32_t value;
};
// Keeps the bit pattern instead of converting the number: 0.5f becomes 0x3F000000, where a cast
// would give 0.
constexpr uint32_t F(float x) { return std::bit_cast<uint32_t>(x); }

struct Operand {
  // In the order n, c, h, w, d, with the depth last. All five must be written out, as a dim left
  // off would become 0 and not 1.
  uint32_t dims[5];
  // It matters where a rule tells planes apart: the crop accepts three planes of layouts 39, 40
  // and 41, but returns 2 for 39, 41 and 41.
  uint32_t layout = 0;
};

struct Case {
  // It also becomes the test's name once other characters are turned into underscores, so two
  // cases must still differ after that.
  const char* name;
  // Must be in the catalogue, because Layer uses the looked-up type without a null check.
  uint32_t opType;
  // Holds only what differs from the class's defaults. An empty list is a case of its own: the
  // Conv3D defaults, for example, turn 2 channels into 1 and depth 4 into 1 while keeping the 6 x
  // 5 plane.
  std::vector<Word> params;
  // May be empty, to check that a rule returns its error code instead of reading a missing tensor.
  std::vector<Operand> inputs;
  // The number of output tensors to make. They start as all ones, which is why most refused cases
  // expect ones: the rule returned before it wrote any dims.
  uint32_t outputs;
  // 0 is success, and the error codes differ by rule: the eltwise size mismatches give 4, an axis
  // the rule does not take gives 101 for softmax and slice, and other refusals give 2. Success
  // does not promise a usable shape, since a stride of 0 returns 0 and leaves the ones in place.
  uint32_t result;
  // Compared for refused cases too, because some rules write before they refuse: the prior box
  // without priors returns 2 with 1, 2, 0 already stored. For the usual sizes, an even Conv of 8
  // with kernel 3, stride 2 and pads 0 and 1 gives (8 + 0 + 1 - 3) / 2 + 1 = 4. The DeConv of 5
  // with kernel 4, stride 2 and pads 1 gives (5 - 1) x 2 + 4 - 2 = 10.
  std::vector<uint32_t> want;  // output 0's n, c, h, w, d
  // Words the rule writes back into the layer. Softmax stores the product of the dims after its
  // axis at 36 and of those before it at 40: for 2, 10, 4, 5 over channels that is 4 x 5 = 20 and
  // 2. Permute stores strides: an input of 1, 3, 4, 5 gives 60, 20 and 5. The even slice of 10
  // channels into 3 stores 3 per output and, at 120, the 4 that the last one takes.
  std::vector<Word> stored = {};
  std::vector<Operand> constants = {};
};

// Owns the memory of one layer with its tensors, so cases cannot affect each other. A copy would
// still point into the source's buffer, so objects are built in place and not passed around by
// value.
class Layer {
 public:
  explicit Layer(const Case& c) {
    // The size is passed in bytes: 2048 words of 8 make 16384.
    pool_ = mf_ZelN_PoolInit(bytes_.data(), static_cast<uint32_t>(bytes_.size() * 8));
    const LayerType* type = layerTypeOf(c.opType);
    layer_ = mf_ZelN_PoolAlloc(pool_, type->size);
    // Init fills the record with its class's defaults, the tagged type word among them. It has to
    // come before the loop below, or it would overwrite the case's own words.
    type->def->head.init(pool_, pool_ + layer_);
    // The address is formed in bytes and may be odd, so the word goes through store rather than a
    // plain uint32_t pointer.
    for (const Word& w : c.params) store<uint32_t>(pool_ + layer_, w.at, w.value);
    auto& head = *at<LayerHead>(pool_, layer_);
    list(head.inputs, c.inputs);
    // One operand of all ones, repeated for each output, gives the tensors a known start that
    // shows whether the rule wrote them.
    list(head.outputs, std::vector<Operand>(c.outputs, Operand{{1, 1, 1, 1, 1}}));
    list(head.constants, c.constants);
    def_ = type->def;
  }
  // May be called more than once on one layer. Words stored by an earlier pass are still in the
  // record and are input to the next, as when the net is reshaped.
  uint32_t infer() { return def_->inferShape(pool_, layer_); }
  std::vector<uint32_t> output(uint32_t i) const {
    // The list accessor hides whether a single entry is held in the list or several in an array.
    // The index must be below the case's output count.
    const Tensor& t = *at<Tensor>(pool_, listAt(pool_, at<LayerHead>(pool_, layer_)->outputs, i));
    return {t.n, t.c, t.h, t.w, t.d};
  }
  uint32_t word(uint32_t at) const { return load<uint32_t>(pool_ + layer_, at); }

 private:
  void list(IndexList& l, const std::vector<Operand>& operands) {
    // The list lies inside the layer record, so its address is turned into an offset from the
    // pool's start, the form in which the rest of this function finds it again.
    const uint32_t offset = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(&l) - pool_);
    // With no operands this makes a list of count 0, which is how the cases without inputs reach
    // their rule.
    mf_ZelN_ListInit(pool_, at<IndexList>(pool_, offset), static_cast<uint32_t>(operands.size()));
    for (uint32_t i = 0; i < operands.size(); ++i) {
      const uint32_t t = mf_ZelN_NewTensor(pool_);
      Tensor& tensor = *at<Tensor>(pool_, t);
      // A new tensor has all dims 1, and all five are replaced here, so the operand alone decides
      // the shape the rule sees.
      for (uint32_t k = 0; k < 5; ++k) dimsOf(tensor)[k] = operands[i].dims[k];
      tensor.layout = operands[i].layout;
      // Goes through the list helper because one operand sits in the list itself and several sit
      // in an array taken from the pool.
      listSet(pool_, *at<IndexList>(pool_, offset), i, t);
    }
  }

  // Eight-byte words give the pool an aligned start. The vector must not be resized, since the
  // pool pointer refers to its storage.
  std::vector<uint64_t> bytes_ = std::vector<uint64_t>(2048);
  Net* pool_;
  // An offset from the pool's start and not a pointer; adding it to the pool gives the record's
  // address.
  uint32_t layer_;
  // Borrowed from the catalogue, which other layers of the type share, so it is neither changed
  // nor freed here.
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
    // Modes 1 and 2 take N (byte 40) from the record; d is not written.
    {"matmul mode 1", 102, {{36, 1}, {40, 7}}, {{{1, 2, 3, 4, 9}}}, 1, 0, {1, 2, 7, 4, 1}},
    {"matmul mode 2 one channel", 102, {{36, 2}, {40, 5}}, {{{2, 1, 3, 4, 1}}}, 1, 0, {2, 1, 3, 5, 1}},
    {"matmul mode 2 vectors", 102, {{36, 2}, {40, 5}}, {{{2, 6, 1, 1, 1}}}, 1, 0, {2, 1, 1, 5, 1}},
    {"matmul mode 2 planes", 102, {{36, 2}, {40, 5}}, {{{2, 6, 2, 1, 1}}}, 1, 2, {1, 1, 1, 1, 1}},
    {"matmul mode 3", 102, {{36, 3}, {40, 5}}, {{{2, 6, 1, 1, 1}}}, 1, 2, {1, 1, 1, 1, 1}},
    // Pooling3D: input (n, c, h, w, d) = (1, 4, 6, 7, 5), kernel d, h, w = 2, 3, 3, strides 1, 2, 2.
    {"pool3d rule 2 floor",
     65,
     {{32, 2}, {48, 2}, {52, 3}, {56, 3}, {60, 1}, {64, 2}, {68, 2}},
     {{{1, 4, 6, 7, 5}}},
     1,
     0,
     {1, 4, 2, 3, 4}},
    {"pool3d rule 2 ceil",
     65,
     {{32, 2}, {48, 2}, {52, 3}, {56, 3}, {60, 1}, {64, 2}, {68, 2}, {104, 1}},
     {{{1, 4, 6, 7, 5}}},
     1,
     0,
     {1, 4, 3, 3, 4}},
    // Rule 0, kernel 3, stride 2 and pads 1 on every axis of 6: q = 3, and 3 x 2 >= 1 + 6 is false, so 4.
    {"pool3d rule 0 padded",
     65,
     {{48, 3},
      {52, 3},
      {56, 3},
      {60, 2},
      {64, 2},
      {68, 2},
      {72, 1},
      {76, 1},
      {80, 1},
      {84, 1},
      {88, 1},
      {92, 1}},
     {{{2, 3, 6, 6, 6}}},
     1,
     0,
     {2, 3, 4, 4, 4}},
    // Global pooling makes the kernel the whole volume and stores it.
    {"pool3d global",
     65,
     {{32, 2}, {96, 1}},
     {{{1, 2, 6, 7, 5}}},
     1,
     0,
     {1, 2, 1, 1, 1},
     {{48, 5}, {52, 6}, {56, 7}}},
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
    // Borders as large as the plane give an empty plane; larger ones are refused.
    {"unfixpoint borders of the plane",
     67,
     {{36, 4}, {40, 0x03030202}},
     {{{1, 8, 4, 6, 1}}},
     1,
     0,
     {1, 8, 0, 0, 1}},
    {"unfixpoint borders past the plane",
     67,
     {{36, 4}, {40, 0x03030202}},
     {{{1, 8, 3, 6, 1}}},
     1,
     2,
     {1, 8, 3, 6, 1}},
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
  // This check does not end the test, so the dims left by a refused layer are still compared
  // below.
  EXPECT_EQ(layer.infer(), c.result);
  // The expected dims can be worked out by hand. Prior box: 19 x 19 cells x 6 priors x 4 values =
  // 8664. Im2Col with a 3 x 3 window on 2 channels of 6 x 6: 2 x 9 = 18 channels and 4 x 4 = 16
  // positions. Reshape of 24 elements with h 4, w 1 and channels left open: 24 / 4 = 6. The
  // fixPoint border 0x02020101 adds 1 + 1 rows and 2 + 2 columns, so 10 x 10 becomes 12 x 14.
  EXPECT_EQ(layer.output(0), c.want);
  // The resize ratios are input over output, 10 / 20 = 0.5, but the aligned form takes one off
  // each side: 9 / 18 = 0.5 for 10 to 19. An aligned output of one row would divide by 0, and
  // there the stored ratio is 0.
  for (const Word& w : c.stored) EXPECT_EQ(layer.word(w.at), w.value) << "word at " << w.at;
}

// Gives each case a readable test name in place of its index. The test library requires these
// names to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Layers, ShapeRules, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  // Only letters, digits and underscores are allowed in such a name. The cast is needed because
  // isalnum is undefined for a negative char.
  for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

TEST(ShapeRules, PoolingMirrorsItsSecondOutputAndResizeRatiosHold) {
  // The expected dims stay empty, as this test reads the outputs directly and never looks at them.
  // With kernel 2 and stride 2 the 8 x 8 input halves cleanly.
  Layer pool({"", 3, {{48, 2}, {52, 2}, {56, 2}, {60, 2}}, {{{1, 3, 8, 8, 1}}}, 2, 0, {}});
  ASSERT_EQ(pool.infer(), 0u);
  EXPECT_EQ(pool.output(1), pool.output(0));
  // A size taken from stored ratios must not move from one reshape to the next.
  Layer nearest({"", 33, {{48, F(10.0f / 19.0f)}, {52, F(0.5f)}}, {{{1, 3, 10, 10, 1}}}, 1, 0, {}});
  ASSERT_EQ(nearest.infer(), 0u);
  const auto first = nearest.output(0);
  // The passes run on the same layer, so each one starts from the words the previous one left. One
  // repeat could miss a drift that takes several to show.
  for (int pass = 0; pass < 5; ++pass) ASSERT_EQ(nearest.infer(), 0u);
  EXPECT_EQ(nearest.output(0), first);
}

TEST(LayerCatalogue, EveryTypeHasItsRecordAndDefaults) {
  // OpTypes 0 to 130 without 22 make 130 types, and the base class is the 131st.
  EXPECT_EQ(layerTypes().size(), 131u);
  EXPECT_EQ(layerTypeOf(22), nullptr);
  EXPECT_EQ(layerTypeOf(0)->id, 8u);  // OpType 0 is the Output layer, not the base class
  // The base class also carries OpType 0, so a search by OpType has to skip it to reach the Output
  // layer.
  EXPECT_EQ(layerDefById(1)->opType, 0u);
  EXPECT_EQ(layerDefById(9), nullptr);
  for (const LayerType& type : layerTypes()) {
    // At least 1, because index 0 is the empty slot of the class table.
    EXPECT_GE(classIndexOf(type.id), 1) << type.name;
    // The type row and the lookup by id must give the very same record, not just an equal one, so
    // both paths run the same functions.
    EXPECT_EQ(layerDefById(type.id), type.def) << type.name;
  }
  // Without tensors the shape rule has nothing to work on, so it is not run. Only the words
  // written by init are read.
  const Case conv{"", 2, {}, {}, 0, 0, {}};
  Layer fresh(conv);
  // The word holds the class id under the top bit, not yet a table index, because no lookup has
  // rewritten it.
  EXPECT_EQ(fresh.word(0), 0x80000002u);
  EXPECT_EQ(fresh.word(48), 1u);  // group
  EXPECT_EQ(fresh.word(100), 1u);
  EXPECT_EQ(fresh.word(136), 0u);
  const Case detection{"", 51, {}, {}, 0, 0, {}};
  Layer det(detection);
  // Compared as bits, so the default must be exactly the float 0.3f; 0.3 held as a double and
  // rounded elsewhere has no tolerance to rely on here.
  EXPECT_EQ(det.word(48), F(0.3f));
  EXPECT_EQ(det.word(68), 0xFFFFFFFFu);
}

// The catalogue row for row: layer type, class id, record size and in-place flag of every OpType.
TEST(LayerCatalogue, RowsOfTheTypeTable) {
  // Sizes are in bytes and follow the last field, so some are not multiples of four, such as 69
  // and 171.
  struct Row {
    uint32_t opType, id, size, inPlace;
  };
  const Row rows[] = {
      {0, 8, 88, 0},        // Output
      {1, 7, 104, 0},       // Input
      {2, 2, 172, 0},       // Conv
      {3, 4, 120, 0},       // Pooling
      {4, 5, 76, 1},        // ReLU
      {5, 3, 96, 0},        // InnerProduct
      {6, 6, 592, 0},       // Softmax
      {7, 29, 124, 0},      // Permute
      {8, 30, 69, 1},       // Flatten
      {9, 31, 116, 0},      // Concat
      {10, 37, 84, 1},      // Reshape
      {11, 38, 320, 0},     // Sigmoid
      {12, 34, 68, 0},      // OpType 12
      {13, 41, 64, 0},      // Dequantize
      {14, 43, 68, 1},      // Identity
      {15, 46, 116, 0},     // Eltwise
      {16, 49, 72, 1},      // PReLU
      {17, 52, 160, 0},     // Slice
      {18, 58, 76, 0},      // ShuffleChannel
      {19, 55, 72, 0},      // UpSample
      {20, 63, 488, 0},     // PriorBox
      {21, 61, 171, 0},     // DeConv
      {23, 117, 81, 0},     // ResizeBilinear
      {24, 121, 68, 1},     // OpType 24
      {25, 122, 80, 1},     // Scale
      {26, 136, 104, 0},    // Padding3D
      {27, 139, 112, 0},    // Transpose
      {28, 141, 76, 0},     // Depth2Space
      {29, 192, 76, 0},     // Space2Depth
      {30, 181, 80, 1},     // OpType 30
      {31, 183, 64, 0},     // OpType 31
      {32, 185, 100, 0},    // OpType 32
      {33, 195, 88, 0},     // ResizeNearestNeighbor
      {34, 204, 76, 1},     // ReLU6
      {35, 206, 76, 0},     // InstanceNorm
      {36, 232, 92, 0},     // Reduction
      {37, 237, 100, 0},    // Normalize
      {38, 239, 72, 0},     // NV21ToRGB
      {39, 240, 80, 0},     // OpType 39
      {40, 242, 116, 0},    // ShuffleChannelConcat
      {41, 250, 100, 0},    // UnNormalize
      {42, 271, 72, 0},     // RGBToNV21
      {43, 294, 320, 0},    // TanH
      {44, 297, 64, 0},     // Clamp
      {45, 299, 88, 0},     // Unpooling
      {46, 304, 65, 0},     // Math
      {47, 306, 80, 0},     // GroupNorm
      {48, 308, 84, 0},     // Tile
      {49, 313, 64, 0},     // OpType 49
      {50, 324, 80, 0},     // Axpy
      {51, 341, 116, 0},    // DetectionOutput
      {52, 343, 76, 0},     // HardSwish
      {53, 380, 72, 0},     // OpType 53
      {54, 391, 88, 0},     // OpType 54
      {55, 411, 76, 0},     // OpType 55
      {56, 440, 76, 0},     // UpSample3D
      {57, 442, 192, 0},    // Conv3D
      {58, 444, 76, 0},     // OpType 58
      {59, 460, 64, 0},     // EqualSelect
      {60, 463, 68, 0},     // OpType 60
      {61, 466, 144, 0},    // StridedSlice
      {62, 580, 84, 0},     // OpType 62
      {63, 584, 76, 0},     // NormalizeNN
      {64, 593, 84, 0},     // the external accelerator layer
      {65, 594, 144, 0},    // Pooling3D
      {66, 611, 68, 0},     // fixPoint
      {67, 613, 68, 0},     // unfixPoint
      {68, 618, 104, 0},    // Padding
      {69, 625, 80, 0},     // Crop
      {70, 636, 68, 0},     // DataTypeConvert
      {71, 646, 68, 0},     // YV12ToRGB
      {72, 649, 72, 0},     // OpType 72
      {73, 651, 96, 0},     // Crop_YV12ToRGB_Resize
      {74, 654, 92, 0},     // Crop_Resize
      {75, 656, 68, 0},     // RGBToYV12
      {76, 658, 68, 0},     // I420ToRGB
      {77, 660, 68, 0},     // RGBToI420
      {78, 662, 68, 0},     // YUV422PToRGB
      {79, 664, 68, 0},     // RGBToYUV422P
      {80, 666, 68, 0},     // YUYVToRGB
      {81, 668, 68, 0},     // RGBToYUYV
      {82, 671, 76, 0},     // OpType 82
      {83, 679, 96, 0},     // Crop_I420ToRGB_Resize
      {84, 690, 100, 0},    // OpType 84
      {85, 691, 116, 0},    // Crop_Rotate_Resize
      {86, 694, 68, 0},     // Batch2Space
      {87, 696, 72, 0},     // Space2Batch
      {88, 705, 120, 0},    // Crop_YV12ToRGB_Rotate_Resize
      {89, 707, 96, 0},     // Crop_NV21ToRGB_Resize
      {90, 709, 120, 0},    // Crop_NV21ToRGB_Rotate_Resize
      {91, 711, 96, 0},     // Crop_YUV422PToRGB_Resize
      {92, 713, 120, 0},    // Crop_YUV422PToRGB_Rotate_Resize
      {93, 715, 96, 0},     // Crop_YUYVToRGB_Resize
      {94, 717, 120, 0},    // Crop_YUYVToRGB_Rotate_Resize
      {95, 719, 68, 0},     // OpType 95
      {96, 720, 64, 0},     // OpType 96
      {97, 721, 64, 0},     // OpType 97
      {98, 722, 120, 0},    // Crop_RGBToGray_Rotate_Resize
      {99, 724, 116, 0},    // Crop_YPlaneToGray_Rotate_Resize
      {100, 726, 116, 0},   // Crop_YUYVToGray_Rotate_Resize
      {101, 728, 120, 0},   // Crop_I420ToRGB_Rotate_Resize
      {102, 730, 64, 0},    // MatMul
      {103, 797, 76, 0},    // OpType 103
      {104, 833, 68, 0},    // ArgMax
      {105, 839, 80, 0},    // OpType 105
      {106, 841, 64, 0},    // OpType 106
      {107, 859, 76, 0},    // GridSample
      {108, 861, 68, 0},    // ArgMin
      {109, 874, 68, 1},    // ELU
      {110, 880, 64, 0},    // OpType 110
      {111, 881, 72, 0},    // Gather
      {112, 883, 72, 0},    // OpType 112
      {113, 892, 92, 0},    // OpType 113
      {114, 901, 68, 0},    // OpType 114
      {115, 906, 84, 0},    // OpType 115
      {116, 974, 72, 0},    // HardSigmoid
      {117, 978, 64, 0},    // OpType 117
      {118, 980, 80, 0},    // OpType 118
      {119, 984, 92, 0},    // Crop_NV21ToI444_Resize
      {120, 987, 64, 0},    // OpType 120
      {121, 988, 92, 0},    // Crop_UYVYToI444_Resize
      {122, 993, 64, 0},    // OpType 122
      {123, 994, 116, 0},   // OpType 123
      {124, 1000, 68, 0},   // OpType 124
      {125, 1001, 96, 0},   // OpType 125
      {126, 1002, 120, 0},  // OpType 126
      {127, 1007, 68, 0},   // OpType 127
      {128, 1010, 68, 0},   // OpType 128
      {129, 1013, 104, 0},  // Im2Col
      {130, 1068, 64, 0},   // Inverse
  };
  // With each listed OpType found below, the matching count shows that no type in the catalogue is
  // left without a row. A new layer type needs a row here and a higher total in the test above.
  EXPECT_EQ(std::size(rows), layerTypes().size() - 1);  // the base class has no OpType
  for (const Row& r : rows) {
    const LayerType* type = layerTypeOf(r.opType);
    // Stops the test on a missing type, as the lines below read through the pointer.
    ASSERT_NE(type, nullptr) << r.opType;
    EXPECT_EQ(type->id, r.id) << type->name;
    // The Layer class above allocates exactly this many bytes before init fills them, so a size
    // that is too small would let init write past the record into the pool's free space.
    EXPECT_EQ(type->size, r.size) << type->name;
    // The flag is asked of the record without a layer, so it holds for the whole type whatever a
    // layer's parameters are.
    EXPECT_EQ(type->def->inPlace(), r.inPlace) << type->name;
  }
}

}  // namespace
}  // namespace vorta::ovra::layers
