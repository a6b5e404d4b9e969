// The object table, the backend registries, the OpEnv chooser and the change flags of the graph's
// Input and Output accessors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ovra/core/class_ids.h"
#include "ovra/cpu/conv_quant_op.h"
#include "ovra/cpu/cpu_classes.h"
#include "ovra/engine/cpu_backend.h"
#include "ovra/engine/graph.h"
#include "ovra/engine/object_table.h"
#include "ovra/engine/registry.h"
#include "ovra/engine/vulkan_device.h"
#include "ovra/engine/zeln.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/net_header.h"
#include "ovra/format/pool.h"
#include "ovra/format/tensor.h"
#include "ovra/layers/layer_catalogue.h"

namespace vorta::ovra {
namespace {

// The tests run the engine's tables and entry points over small in-memory nets, mostly a fresh
// Pool each, where an object is known by its offset from the net's start and offset 0 means none.
// Objects are made from a class tag and carry it in their first word, which the tests decode to
// see which class they got. The chooser tests have layerWithOutput build a layer, set the tensor
// type, call the generator and then read the result from the layer's opEnv. The type must be set
// before the generator runs, because it selects the class column.
struct Pool {
  // The order of the two members matters: the buffer must exist before the next initialiser
  // formats it. A copied Pool would keep a net pointer into the source's buffer.
  std::vector<uint64_t> bytes = std::vector<uint64_t>(1024);
  // 8192 is the byte size of the 1024 eight-byte words above, so the two numbers have to change
  // together.
  Net* net = mf_ZelN_PoolInit(bytes.data(), 8192);
};

TEST(ObjectTable, EveryClassIdHasItsRecord) {
  // The loop starts at 1 because entry 0 is an empty slot; the two lines after it pin that slot
  // and the first index past the end, which both answer null.
  for (uint32_t i = 1; i < kClassCount; ++i) EXPECT_NE(classEntryAt(i), nullptr) << "class " << kClassIds[i];
  EXPECT_EQ(classEntryAt(0), nullptr);
  EXPECT_EQ(classEntryAt(kClassCount), nullptr);
}

// Each CPU class row pairs an id with a record: the object made for the id must be that record's, which
// stamps its own class into the object's type word.
TEST(ObjectTable, EachCpuClassRowMakesItsOwnClass) {
  for (const cpu::CpuClass& c : cpu::kCpuClasses) {
    // Each row gets its own pool, so nothing that one class leaves behind can decide whether the
    // next one fits or how it starts out.
    Pool pool;
    const uint32_t env = ZelN_CreateObject(pool.net, tagOf(c.id));
    // The test has to stop here on 0, since the reads below would otherwise take the pool's header
    // for an object.
    ASSERT_NE(env, 0u) << "class " << c.id;
    EXPECT_EQ(opEnvDefOf(pool.net, env), c.def) << "class " << c.id;
    EXPECT_EQ(classIdOfWord(*at<uint32_t>(pool.net, env)), c.id) << "class " << c.id;
    // The pool is dropped right after this, so the call is here to run each class's teardown on an
    // object that no chooser has filled in.
    ZelN_DestroyObject(pool.net, env);
  }
}

// The scratch columns of the CPU class table, typed here apart from the rows: every class that takes
// scratch, with its function, the word that holds the size and its placement; every other class has
// none and keeps the default size word.
TEST(ObjectTable, CpuClassScratchColumns) {
  struct Scratch {
    uint32_t id;
    uint32_t (*bytes)(const Net*, uint32_t);
    uint32_t sizeWord;
    void (*place)(Net*, uint32_t, uint32_t, uint32_t);
  };
  // The rows must stay in ascending class id order, as the walk below compares only the next
  // unused row and never looks back.
  const Scratch kScratch[] = {
      {kCpuConvClass, cpu::convScratchBytes, cpu::kConvWorkspaceBytes, nullptr},
      {kCpuPoolingClass, cpu::poolingScratchBytes, 2, nullptr},
      {kCpuEltwiseClass, cpu::eltwiseScratchBytes, 0, nullptr},
      {kCpuDeConvClass, cpu::deconvScratchBytes, 0, cpu::placeDeconvScratch},
      {kCpuInnerProductClass, cpu::innerProductScratchBytes, 2, nullptr},
      {kCpuSoftmaxClass, cpu::softmaxScratchBytes, 0, cpu::placeSoftmaxBuffers},
      {kCpuReshapeClass, cpu::reshapeScratchBytes, 0, cpu::placeReshapeScratch},
      {kCpuResizeBilinearClass, cpu::resizeBilinearScratchBytes, 0, cpu::placeResizeBilinearScratch},
      {kCpuDetectionOutputClass, cpu::detectionOutputScratchBytes, 0, cpu::placeDetectionOutputScratch},
      {kCpuChannelMaxMaskClass, cpu::channelMaxMaskScratchBytes, 2, nullptr},
      {kCpuNormalizeNNClass, cpu::normalizeNNScratchBytes, 0, nullptr},
      {kCpuCropYv12ToRgbResizeClass, cpu::cropYuvResizeScratchBytes, 0, nullptr},
      {kCpuCropResizeClass, cpu::cropResizeScratchBytes, 2, nullptr},
      {kCpuCropI420ToRgbResizeClass, cpu::cropYuvResizeScratchBytes, 0, nullptr},
      {kCpuCropNv21ToRgbResizeClass, cpu::cropYuvResizeScratchBytes, 0, nullptr},
      {kCpuCropYuv422PToRgbResizeClass, cpu::cropYuvResizeScratchBytes, 2, nullptr},
      {kCpuCropYuyvToRgbResizeClass, cpu::cropYuvResizeScratchBytes, 2, nullptr},
      {kCpuMatMulClass, cpu::matMulScratchBytes, 0, nullptr},
      {kCpuConv3DClass, cpu::conv3dScratchBytes, 2, nullptr},
      {kCpuConvCachedClass, cpu::cachedConvScratchBytes, 0, nullptr},
      {kCpuCropUyvyToI444ResizeClass, cpu::cropI444ResizeScratchBytes, 0, nullptr},
      {kCpuCropNv21ToI444ResizeClass, cpu::cropI444ResizeScratchBytes, 2, nullptr},
  };
  size_t next = 0;
  uint32_t last = 0;
  for (const cpu::CpuClass& c : cpu::kCpuClasses) {
    // Strictly rising ids rule out duplicates as well as disorder, and starting from 0 also bars
    // id 0.
    EXPECT_LT(last, c.id);
    last = c.id;
    // The bound is tested first, so once the last listed row is used up the remaining classes are
    // treated as taking no scratch, without a read past the array.
    const bool takes = next < std::size(kScratch) && kScratch[next].id == c.id;
    // The cursor moves only on a match. A class that is not listed must have no size function, no
    // placement function and size word 2, so a class that starts to take scratch fails here until
    // it gets a row.
    const Scratch want = takes ? kScratch[next++] : Scratch{c.id, nullptr, 2, nullptr};
    EXPECT_EQ(c.scratchBytes, want.bytes) << "class " << c.id;
    EXPECT_EQ(c.sizeWord, want.sizeWord) << "class " << c.id;
    EXPECT_EQ(c.placeScratch, want.place) << "class " << c.id;
  }
  // A listed id that the class table lacks is never matched, and the cursor stays on it. The count
  // then ends below the 22 rows, which the comparisons in the loop would not show by themselves.
  EXPECT_EQ(next, std::size(kScratch));
  EXPECT_EQ(std::size(cpu::kCpuClasses), 86u);
}

TEST(ObjectTable, TagsTurnIntoIndicesOnce) {
  // The top bit marks a word that still holds a class id. The lookup replaces it with the plain
  // index of the class, so 0x80000001 becomes 1.
  uint32_t word = 0x80000001u;
  const void* base = ZelN_GetObjectDef(nullptr, &word);
  EXPECT_EQ(base, layers::layerDefById(1));
  EXPECT_EQ(word, 1u);
  // The word is now an index without the top bit, and a second lookup must accept that form and
  // reach the same record.
  EXPECT_EQ(ZelN_GetObjectDef(nullptr, &word), base);
  uint32_t conv = 0x80000002u;
  EXPECT_EQ(ZelN_GetObjectDef(nullptr, &conv), layers::layerDefById(2));
  EXPECT_EQ(conv, 2u);
  // 9, 22 (0x16) and 5000 are not class ids. A failed lookup has to leave the word as it was, or
  // the next one would take it for an index already resolved.
  for (uint32_t absent : {0x80000009u, 0x80000016u, 0x80000000u | 5000u}) {
    uint32_t w = absent;
    EXPECT_EQ(ZelN_GetObjectDef(nullptr, &w), nullptr);
    EXPECT_EQ(w, absent);
  }
  uint32_t zero = 0x80000000u;  // id 0 is entry 0, which has no record
  EXPECT_EQ(ZelN_GetObjectDef(nullptr, &zero), nullptr);
  // All ones stands for not found; 0 could not, because it is the index of a real slot.
  EXPECT_EQ(mf_ZelN_FindSorted(kClassIds.data(), 0, 1), 0xFFFFFFFFu);
}

TEST(ObjectTable, RegistriesKnowOnlyTheirIds) {
  EXPECT_NE(mf_ZelN_GetNetOps(2), nullptr);
  EXPECT_EQ(mf_ZelN_GetNetOps(0), nullptr);
  EXPECT_EQ(mf_ZelN_GetNetOps(5), nullptr);
  // Ids 3 and 13 are two names for one set of net operations, so the pointers must be equal and
  // not just both present.
  EXPECT_EQ(mf_ZelN_GetNetOps(3), mf_ZelN_GetNetOps(13));
  EXPECT_NE(mf_ZelN_GetDeviceOps(2), nullptr);
  EXPECT_EQ(mf_ZelN_GetDeviceOps(4), nullptr);
  // Starting from 0 lets the last check show that the successful call wrote a context here.
  uint64_t field = 0;
  // The codes differ by cause: 2 for a missing destination, even with a known id, and 1 for an id
  // without a device.
  EXPECT_EQ(mf_ZelN_CreateDeviceContext(nullptr, 2), 2u);
  EXPECT_EQ(mf_ZelN_CreateDeviceContext(&field, 7), 1u);
  EXPECT_EQ(mf_ZelN_CreateDeviceContext(&field, 2), 0u);
  EXPECT_NE(field, 0u);
}

TEST(ObjectTable, CreateAndDestroyGiveThePoolBack) {
  Pool pool;
  // This is a copy of the single free entry, so it can be compared after the pool has changed.
  const PoolEntry before = poolEntry(pool.net, 0);
  const uint32_t conv = ZelN_CreateObject(pool.net, 0x80000002u);
  ASSERT_NE(conv, 0u);
  EXPECT_EQ(*at<uint32_t>(pool.net, conv), 0x80000002u);
  // A class without a record gives offset 0. Any bytes it took and kept would show in the
  // comparison at the end.
  EXPECT_EQ(ZelN_CreateObject(pool.net, 0x80000009u), 0u);
  ZelN_DestroyObject(pool.net, 0);
  ZelN_DestroyObject(pool.net, conv);
  // One entry equal to the first one means that the freed object merged back into the tail and
  // nothing stayed allocated.
  EXPECT_EQ(header(pool.net)->freeCount, 1u);
  EXPECT_EQ(poolEntry(pool.net, 0), before);
}

// One layer of `opType` with one input and one output tensor of the given type.
uint32_t layerWithOutput(Net* net, uint32_t opType, DType type, uint32_t* outTensor) {
  // The OpType is not the class id: OpType 3, for one, is class 4. The catalogue translates it,
  // and the OpType must be listed there because the result is used without a null check.
  const uint32_t layer = ZelN_CreateObject(net, tagOf(layers::layerTypeOf(opType)->id));
  const uint32_t in = mf_ZelN_NewTensor(net);
  *outTensor = mf_ZelN_NewTensor(net);
  at<Tensor>(net, *outTensor)->dataType = static_cast<uint32_t>(type);
  auto& l = *at<LayerHead>(net, layer);
  // A list of one entry holds the tensor's offset itself instead of pointing to an array, so the
  // pair can be written directly.
  l.inputs = {in, 1};
  l.outputs = {*outTensor, 1};
  return layer;
}

TEST(CpuChooser, ClassesAndAlignmentByOutputType) {
  struct Row {
    uint32_t opType;
    DType type;
    uint32_t result;
    uint32_t classId;
    uint32_t extents[5];
  };
  // Result 0 means an env was made and 1 that there was none to make. The rows with result 1 still
  // expect the float extents, so the output tensor is aligned even when no class is found. In the
  // byte rows the fourth extent is 8 elements for uint8 and 4 for uint16, 8 bytes either way.
  const Row rows[] = {
      // A Conv of the default parameters is a 1x1 one, which the cache-blocked class serves.
      {2, DType::kFloat32, 0, 879, {1, 4, 1, 1, 1}}, {2, DType::kUint8, 0, 879, {1, 1, 1, 8, 1}},
      {2, DType::kInt32, 0, 109, {1, 4, 1, 1, 1}},  // the float column's other types keep the general class
      {3, DType::kUint16, 0, 110, {1, 1, 1, 4, 1}},  {35, DType::kFloat32, 0, 477, {1, 4, 1, 1, 1}},
      {103, DType::kFloat32, 1, 0, {1, 4, 1, 1, 1}},  // class 846 has no record
      {57, DType::kFloat32, 1, 0, {1, 4, 1, 1, 1}},   // a 4-D Conv3D has no class
  };
  for (const Row& row : rows) {
    Pool pool;
    uint32_t out;
    const uint32_t layer = layerWithOutput(pool.net, row.opType, row.type, &out);
    EXPECT_EQ(ZelN_GenerateOpEnv_CPU(nullptr, pool.net, layer), row.result) << row.opType;
    const uint32_t env = at<LayerHead>(pool.net, layer)->opEnv;
    // Offset 0 is mapped to class 0 here, as reading through it would return the pool header's
    // first word.
    EXPECT_EQ(env == 0 ? 0 : classIdOfWord(*at<uint32_t>(pool.net, env)), row.classId) << row.opType;
    EXPECT_EQ(
        std::vector<uint32_t>(at<Tensor>(pool.net, out)->extents, at<Tensor>(pool.net, out)->extents + 5),
        std::vector<uint32_t>(row.extents, row.extents + 5))
        << row.opType;
    // A layer that already has an env is refused with 2, which keeps the first env from being
    // replaced. A layer that got none is tried again and fails with the same code as before.
    EXPECT_EQ(ZelN_GenerateOpEnv_CPU(nullptr, pool.net, layer), row.result == 0 ? 2u : row.result);
  }
  EXPECT_EQ(cpuClassFor(48, static_cast<uint32_t>(DType::kUint8), false), 1032u);
  EXPECT_EQ(cpuClassFor(48, static_cast<uint32_t>(DType::kFloat32), false), 842u);
  EXPECT_EQ(cpuClassFor(57, static_cast<uint32_t>(DType::kFloat32), true), 867u);
}

// The chooser's table, row by row as it is published: OpType, then the float, u8/u16 and 5-D columns
// (0 where a column has no class). Types pick the columns: float16 the float one, uint16 the u8 one.
TEST(CpuChooser, EveryPublishedRow) {
  struct Row {
    uint32_t opType, floatClass, byteClass, fiveDClass;
  };
  const Row rows[] = {
      {0, 108, 108, 108},  {1, 107, 107, 107}, {2, 109, 109, 0},   {3, 110, 110, 0},    {4, 111, 111, 0},
      {5, 133, 133, 0},    {6, 134, 134, 0},   {7, 253, 253, 0},   {8, 252, 252, 0},    {9, 112, 112, 0},
      {10, 254, 254, 869}, {11, 258, 258, 0},  {13, 828, 0, 0},    {14, 113, 113, 0},   {15, 131, 131, 870},
      {16, 257, 257, 0},   {17, 255, 255, 0},  {18, 259, 259, 0},  {19, 256, 256, 0},   {20, 378, 0, 0},
      {21, 132, 132, 0},   {23, 260, 260, 0},  {25, 408, 408, 0},  {27, 449, 449, 871}, {28, 459, 0, 0},
      {29, 1042, 0, 0},    {33, 410, 410, 0},  {34, 261, 0, 0},    {35, 477, 477, 0},   {36, 274, 274, 0},
      {37, 409, 0, 0},     {38, 645, 645, 0},  {40, 615, 615, 0},  {42, 687, 687, 0},   {43, 616, 616, 0},
      {44, 622, 0, 0},     {45, 830, 0, 0},    {48, 842, 1032, 0}, {50, 624, 624, 0},   {51, 379, 0, 0},
      {52, 621, 621, 0},   {55, 446, 0, 0},    {57, 0, 0, 867},    {59, 623, 0, 0},     {60, 620, 620, 0},
      {61, 1034, 1034, 0}, {63, 629, 0, 0},    {64, 704, 704, 0},  {65, 0, 0, 868},     {66, 702, 702, 0},
      {67, 703, 703, 0},   {69, 644, 644, 0},  {70, 1053, 0, 0},   {71, 648, 648, 0},   {73, 653, 653, 0},
      {74, 681, 681, 0},   {75, 682, 682, 0},  {76, 685, 685, 0},  {77, 683, 683, 0},   {78, 686, 686, 0},
      {79, 684, 684, 0},   {80, 689, 689, 0},  {81, 688, 688, 0},  {83, 693, 693, 0},   {85, 700, 700, 0},
      {88, 737, 737, 0},   {89, 735, 735, 0},  {90, 736, 736, 0},  {91, 738, 738, 0},   {92, 739, 739, 0},
      {93, 740, 740, 0},   {94, 741, 741, 0},  {98, 743, 743, 0},  {99, 744, 744, 0},   {100, 745, 745, 0},
      {101, 742, 742, 0},  {102, 824, 0, 0},   {103, 846, 0, 0},   {104, 999, 999, 0},  {111, 1052, 0, 0},
      {116, 976, 0, 0},    {119, 992, 992, 0}, {121, 991, 991, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(cpuClassFor(r.opType, static_cast<uint32_t>(DType::kFloat32), false), r.floatClass) << r.opType;
    EXPECT_EQ(cpuClassFor(r.opType, static_cast<uint32_t>(DType::kFloat16), false), r.floatClass) << r.opType;
    EXPECT_EQ(cpuClassFor(r.opType, static_cast<uint32_t>(DType::kUint8), false), r.byteClass) << r.opType;
    EXPECT_EQ(cpuClassFor(r.opType, static_cast<uint32_t>(DType::kUint16), false), r.byteClass) << r.opType;
    // The 5-D flag overrides the type's column: for OpType 15 float32 gives 131 without it and 870
    // with it.
    EXPECT_EQ(cpuClassFor(r.opType, static_cast<uint32_t>(DType::kFloat32), true), r.fiveDClass) << r.opType;
  }
  // OpTypes that the table leaves out have no class in any column.
  for (const uint32_t opType : {12u, 1000u})
    EXPECT_EQ(cpuClassFor(opType, static_cast<uint32_t>(DType::kFloat32), false), 0u) << opType;
}

// The Vulkan chooser against its published table: OpType, float class, quantised class (0: none). The
// first output tensor's type picks the column (the input tensor's for an Output layer).
TEST(VulkanChooser, EveryPublishedRow) {
  struct Row {
    uint32_t opType, floatClass, quantClass;
  };
  const Row rows[] = {
      {0, 608, 1061},   {1, 604, 1060},   {2, 598, 1054},  {3, 600, 1056},  {5, 599, 1058},
      {6, 601, 1059},   {7, 950, 950},    {8, 948, 948},   {9, 603, 1063},  {10, 949, 1057},
      {11, 894, 1065},  {15, 602, 1055},  {16, 918, 918},  {17, 928, 928},  {18, 925, 925},
      {21, 837, 837},   {23, 607, 1064},  {25, 605, 605},  {26, 951, 951},  {27, 916, 916},
      {28, 924, 1062},  {29, 926, 926},   {33, 838, 838},  {34, 919, 919},  {35, 836, 836},
      {36, 606, 606},   {37, 914, 914},   {38, 912, 1066}, {41, 915, 915},  {42, 913, 1067},
      {43, 917, 917},   {44, 921, 921},   {46, 952, 952},  {47, 927, 927},  {48, 946, 946},
      {52, 920, 920},   {57, 1044, 1044}, {61, 947, 947},  {68, 944, 944},  {69, 943, 943},
      {76, 1039, 1039}, {77, 1043, 0},    {102, 945, 945}, {104, 922, 922}, {105, 1033, 1033},
      {107, 910, 910},  {108, 923, 923},  {109, 911, 911},
  };
  for (const Row& r : rows) {
    for (const DType type : {DType::kFloat32, DType::kUint8}) {
      Pool pool;
      uint32_t out;
      const uint32_t layer = layerWithOutput(pool.net, r.opType, type, &out);
      if (r.opType == 0) {
        const LayerHead& l = *at<LayerHead>(pool.net, layer);
        // The helper sets only the output tensor's type. Without this line both passes would show
        // an Output layer the same default input type, and one of its two columns would fail.
        at<Tensor>(pool.net, l.inputs.valueOrOffset)->dataType = static_cast<uint32_t>(type);
      }
      // OpType 77 is the one row with a 0: its uint8 pass expects result 1 and no env.
      const uint32_t want = type == DType::kUint8 ? r.quantClass : r.floatClass;
      EXPECT_EQ(ZelN_GenerateOpEnv_Vulkan(nullptr, pool.net, layer), want == 0 ? 1u : 0u) << r.opType;
      const uint32_t env = at<LayerHead>(pool.net, layer)->opEnv;
      // Normalize and the OpType 105 record have no init slot: the object is made, and its words
      // (the type word too) are left as the pool gave them, for the converter to write.
      if (want == 914 || want == 1033) {
        EXPECT_NE(env, 0u) << r.opType;
      } else {
        EXPECT_EQ(env == 0 ? 0 : classIdOfWord(*at<uint32_t>(pool.net, env)), want) << r.opType;
      }
      // Only a layer that has an env is refused with 2; the one without would fail with 1 again.
      if (env != 0) {
        EXPECT_EQ(ZelN_GenerateOpEnv_Vulkan(nullptr, pool.net, layer), 2u) << r.opType;
      }
    }
  }
  Pool pool;
  // Layer offset 0 means no layer and shares code 2 with the layer that already has its env.
  EXPECT_EQ(ZelN_GenerateOpEnv_Vulkan(nullptr, pool.net, 0), 2u);
}

TEST(GraphAccessors, FlagsMarkOnlyChanges) {
  // A zeroed block stands in for a net here. It is not formatted as a pool, because the accessors
  // under test need only the header and one layer, placed at 256, past the 160-byte header.
  std::vector<uint64_t> bytes(512);
  Net* net = reinterpret_cast<Net*>(bytes.data());
  constexpr uint32_t kLayer = 256;
  auto& io = *at<LayerIo>(net, kLayer);
  for (uint32_t& d : io.dims) d = 1;
  uint32_t& flags = header(net)->flags;
  int data = 0;
  mf_ZelN_Net_SetInputData(net, kLayer, reinterpret_cast<uint64_t>(&data));
  EXPECT_EQ(flags, kInputsChanged);
  // Clearing the flags first makes the next two calls prove that storing an equal value raises
  // nothing.
  flags = 0;
  mf_ZelN_Net_SetInputData(net, kLayer, reinterpret_cast<uint64_t>(&data));
  mf_ZelN_Net_SetInputDataType(net, kLayer, io.dataType);
  EXPECT_EQ(flags, 0u);
  // The dims are read up to the first 0: 1 and 3 are stored, the 9 set below stays in place, and
  // the 7 after the 0 is ignored.
  const uint32_t partial[4] = {1, 3, 0, 7};
  io.dims[2] = 9;
  mf_ZelN_Net_SetInputDims(net, kLayer, partial);
  EXPECT_EQ((std::vector<uint32_t>(io.dims, io.dims + 4)), (std::vector<uint32_t>{1, 3, 9, 1}));
  EXPECT_EQ(flags, kInputsChanged);
  io.dims[2] = 1;
  uint32_t out[6] = {9, 9, 9, 9, 9, 9};
  // Trailing ones are not counted, so 1, 3, 1, 1 reports two dims, and a 0 is written after them
  // when there is room. The nines in the buffer make that 0 visible.
  EXPECT_EQ(mf_ZelN_Net_GetInputDims(net, kLayer, out, 6), 2u);
  EXPECT_EQ((std::vector<uint32_t>(out, out + 3)), (std::vector<uint32_t>{1, 3, 0}));
  for (uint32_t& d : io.dims) d = 1;
  // All ones still counts as one dim, and a null buffer of length 0 is a way to ask for the count
  // alone.
  EXPECT_EQ(mf_ZelN_Net_GetInputDims(net, kLayer, nullptr, 0), 1u);
  flags = 0;
  mf_ZelN_Net_SetOutputLayout(net, kLayer, 4);
  EXPECT_EQ(flags, kOutputsChanged);
  mf_ZelN_Net_SetInputData(net, 0, 0);  // offset 0 does nothing
  EXPECT_EQ(flags, kOutputsChanged);
  EXPECT_EQ(mf_ZelN_CreateOpEnvs(net), 0u);  // no memory plan: nothing is created
}

TEST(CInterface, OptionsVersionAndPath) {
  uint32_t record[32];
  // The fill pattern shows how far each call writes. A 64-byte record covers words 0 to 15, so
  // word 15 must be cleared and word 16 must keep the pattern.
  std::fill(std::begin(record), std::end(record), 0xAAAAAAAAu);
  // One byte too few is refused before anything is written, as the untouched first word shows.
  EXPECT_EQ(ZelN_InitOption(record, 63), nullptr);
  EXPECT_EQ(record[0], 0xAAAAAAAAu);
  EXPECT_EQ(ZelN_InitOption(record, 64), record);
  EXPECT_EQ(record[0], 64u);
  EXPECT_EQ(record[1], 2u);
  EXPECT_EQ(record[15], 0u);
  EXPECT_EQ(record[16], 0xAAAAAAAAu);
  EXPECT_EQ(ZelN_SetOptionValue(nullptr, 5), 2u);
  EXPECT_EQ(ZelN_SetOptionValue(record, 5), 0u);
  EXPECT_EQ(record[1], 5u);
  EXPECT_EQ(ZelN_InitExtOption(record, 15), nullptr);
  EXPECT_EQ(ZelN_InitExtOption(record, 16), record);
  EXPECT_EQ((std::vector<uint32_t>(record, record + 4)), (std::vector<uint32_t>{16, 0, ~0u, ~0u}));
  uint8_t version[16];
  EXPECT_EQ(ZelN_GetVersion(version), 0u);
  uint32_t words[4];
  // The bytes are copied into words because a byte buffer need not be aligned for reading as
  // uint32_t.
  std::memcpy(words, version, 16);
  EXPECT_EQ((std::vector<uint32_t>(words, words + 4)), (std::vector<uint32_t>{1, 2, 0, 471}));
  EXPECT_EQ(ZelN_GetNetHeaderSize(), 160u);
  EXPECT_EQ(ZelN_GetNetInfo(nullptr, 1), 0u);
  const std::string longest(1024, 'p');
  // The limit of 1024 characters leaves out the terminating zero: 1024 pass and 1025 are refused.
  EXPECT_EQ(ZelN_SetPath(longest.c_str()), 0u);
  EXPECT_EQ(ZelN_SetPath((longest + "p").c_str()), 2u);
  EXPECT_EQ(ZelN_SetPath(nullptr), 2u);
}

}  // namespace
}  // namespace vorta::ovra
