#pragma once

// The OpenCL backend's implementation classes (backend 3) and its memory plan. A stored net names them
// by type word; the object table takes their records from kOclClasses.

#include <cstdint>

#include "ovra/core/object_model.h"
#include "ovra/format/lists.h"
#include "ovra/format/tensor.h"
#include "ovra/opencl/class_layout.h"
#include "ovra/opencl/ocl_class_ids.h"

namespace vorta::ovra::ocl {

struct OclClass {
  uint32_t id;
  const OpEnvDef* def;
};

/// Every OpenCL OpEnv class of this build in ascending id order, made from format/opencl_classes.inc.
inline constexpr uint32_t kOclClassCount = 0
#define OVRA_OCL_CLASS(...) +1
#include "ovra/format/opencl_classes.inc"
#undef OVRA_OCL_CLASS
    ;
extern const OclClass kOclClasses[kOclClassCount];
extern const MemPlanDef kOclPlanDef;

/// The chains of Concat, Slice and ShuffleChannelConcat keep sixteen slots in larger objects; their
/// class words are not read.
inline constexpr uint32_t kChainSlots = 16, kConcatEnvSize = 1340, kSliceEnvSize = 1332;
static_assert(4 * (1 + kSlotWords * kChainSlots) <= kSliceEnvSize);
/// Words of a slot that a stored net may hold from a tuning run: the local size (three words, all
/// non-zero to be used) and the tuned flag.
inline constexpr uint32_t kRecordLocalSize = 5, kRecordTuned = 12;
/// The word that names the kernel of a registered binary to create (0 by default).
inline constexpr uint32_t kRecordVariant = 8;
/// Words that reshape writes: the first successful work size's w, h, c (three words) and d, n (two
/// words), and the index of the next argument to set.
inline constexpr uint32_t kRecordExtents = 2, kRecordDepth = 10, kRecordNextArg = 9;
/// The word of an InnerProduct object (class 127, 212 bytes) that names its axis: 0 the whole input,
/// 1 the channels, 2 the rows. The builder writes it.
inline constexpr uint32_t kInnerProductAxisWord = 19;
/// The word of a MatMul object (class 734, 404 bytes) that names its kernel: 0, the product along the
/// rows ("matmul_axis_w"), is the only one; any other value has no kernel (create answers 3).
inline constexpr uint32_t kMatMulKernelWord = 67;
/// An LSTM object (class 678, 684 bytes) keeps its three step kernels in slots 0-2 and three tensor
/// records: the gates of every step at word 55, in the block of the memory plan that word 139 names
/// (reshape stores the block at words 75-76), and the hidden and the cell state at words 83 and 111,
/// float buffers that create makes from the records (at words 103-104 and 131-132). The builder
/// writes the three records.
inline constexpr uint32_t kLstmGateRecord = 55, kLstmHiddenRecord = 83, kLstmCellRecord = 111,
                          kLstmGateSlotWord = 139;
void storeLstmStateRecords(Net* net, uint32_t env, uint32_t layer);
/// The word of a GridSample object (class 872) that names its kernel: 0 samples planes
/// ("grid_sample_4d"), 1 volumes ("grid_sample_5d"); another value has no kernel (create answers 3).
/// The builder writes it from the grid's width (2 or 3 coordinates).
inline constexpr uint32_t kGridSampleModeWord = 19;
void storeGridSampleMode(Net* net, uint32_t env, uint32_t layer);
/// The net Input and Output objects (classes 124 and 125, 324 bytes) keep their conversion kernel in
/// slot 0 and a staging record at word 19: the builder writes its n, c, h, w, d (words 30-34) from the
/// tensor, which bound an Input's later shapes; the staging object of a caller of another type lies at
/// words 39-40 and its type at word 23. Word 47 holds the u64 address of the host copy of an
/// interleaved caller, 49 its size in bytes, and 50 is 1 while a conversion kernel and its staging
/// object exist.
inline constexpr uint32_t kIoStagingRecord = 19, kIoHostCopyWord = 47, kIoHostSizeWord = 49,
                          kIoConversionWord = 50;
void storeIoStagingRecord(Net* net, uint32_t env, uint32_t layer);
/// An Eltwise object (class 265, 1364 bytes) keeps in word 301 + k the broadcast kind of step k, which
/// names its kernel: 0 a map ("eltwise_matrix_matrix"), 1 a vector ("eltwise_matrix_vector"), 2 a
/// scalar ("eltwise_matrix_scalar"); it runs at most seven steps. The builder writes the kinds.
inline constexpr uint32_t kEltwiseKindWord = 301, kEltwiseSteps = 7, kEltwiseEnvSize = 1364;
/// Every step of an Eltwise chain but the last writes intermediate k, which the next step reads: its
/// tensor record is words 127 + 28k, and word 295 + k names its block of the memory plan (an i32, -1 for
/// none). The builder writes the records' type, layout, items and channels, and the blocks; reshape the
/// records' extents, pitches and block.
inline constexpr uint32_t kEltwiseIntermediateWord = 127, kEltwiseIntermediateSlotWord = 295,
                          kEltwiseIntermediates = kEltwiseSteps - 1;
/// The words of a tensor record kept in an OpEnv object.
inline constexpr uint32_t kTensorWords = kTensorSize / 4;
/// Writes the kinds of the steps of the Eltwise layer at `layer` (OpEnv at `env`) at its stored shapes
/// (3, which no kernel serves, for a step whose operands no kernel combines), and the records of its
/// intermediates.
void storeEltwiseKinds(Net* net, uint32_t env, uint32_t layer);
/// The word of a Transpose object (class 292, 204 bytes) that holds its mode. The builder writes it.
inline constexpr uint32_t kTransposeModeWord = 19;
/// The word of a Tile object (class 310, 204 bytes) that names its kernel: 0 repeats of the plane
/// alone, 1 of the channels alone, any other value repeats along any axis. The builder writes it.
inline constexpr uint32_t kTileModeWord = 19;
/// A Concat object (class 194) keeps, from create on, 1 in word 303 when the layer's constant joins
/// the sources (last), and the number of sources in word 304. A Slice object (class 290) keeps the
/// axis it cuts along, in the five-axis numbering n, c, d, h, w, in word 301 from create to destroy.
inline constexpr uint32_t kConcatConstantWord = 303, kConcatSourcesWord = 304, kSliceAxisWord = 301;
/// A ShuffleChannelConcat object (class 643, 1340 bytes) has room for seven kernel records, before
/// the records of intermediates that its steps do not need: each writes the output itself.
inline constexpr uint32_t kShuffleConcatSlots = 7;
/// The Tile mode of an input repeated to an output of extents `out` (n, c, h, w, d; depth 0 counts as 1).
uint32_t tileModeFor(const uint32_t in[5], const uint32_t out[5]);
/// Packs up to 4 x 4 cells of u32 values into the 1024 bytes at dst, which it zero-fills first: cell
/// (i, j) takes cellLength values from src + i x rowStride + j x colStride (strides in values) to dst
/// index i x 64 + j x 16. rows and cols above 4, or a cellLength above 16, are taken as 4 and 16.
void ZelN_PackCells4x4(const uint32_t* src, uint32_t rows, uint32_t cols, uint32_t cellLength,
                       uint32_t rowStride, uint32_t colStride, uint32_t* dst);
/// The word of a Softmax object (class 129) that holds its reduce mode: 3 runs a softmax along the rows
/// as one work-group per row ("softmax_axis_w_reduce"), whatever the row's width. Create sets it for
/// rows of 96 or more elements (rounded up to 4), and a stored net may set it for narrower ones.
inline constexpr uint32_t kSoftmaxReduceWord = 19, kSoftmaxRowReduce = 3;
/// The class word that names a class's scratch block: an i32 index of a block of the memory plan, -1
/// for none. The builder writes it.
inline constexpr uint32_t kScratchSlotWord = 4;

/// The word of a Pooling object (ClassLayout::rowPooling) whose window spans whole rows: non-zero runs
/// the row reduction ("global_pooling_max_axis_w", "global_pooling_ave_axis_w"). The builder writes it.
/// The depthwise flag of a convolution (classes 123 and 640, ClassLayout::depthwiseFlag) chooses its
/// kernel for a layer of groups: 0 the grouped kernel ("group_conv_..."), also for one group per
/// channel; non-zero the windowed depthwise kernel ("depthwise_conv_..._p..."). In class 123 a window
/// over the whole padded input of a depthwise layer runs "depthwise_full_conv" unless the word is 1.
/// One group runs "conv_..." whatever the word.
/// Writes the depthwise word of the convolution at `layer` (OpEnv at `env`) as the builder chooses it:
/// 1 for a layer of one group per channel on both sides, but 0 where class 123's window covers the
/// whole padded input, which then runs "depthwise_full_conv".
void storeDepthwiseFlag(Net* net, uint32_t env, uint32_t layer);
/// The convolution and pooling classes (123, 126, 312, 448, 453, 640, 829) pad their input by a copy in
/// front: the padding flag, and the block of the memory plan that holds the padded input (-1 for none),
/// at the words of ClassLayout. The builder writes both for convolutions, and the padded record's
/// type, layout, items, channels and depth where the class keeps one; it leaves a pooling's flag
/// clear, so that a built net's average pools count their pads as zeros on every backend, and only a
/// stored net's flag pools a padded copy of the layer's pad value.
/// The padding words of a class in the common layout, as class words.
inline constexpr uint32_t kPaddingFlagWord = 5, kPaddedSlotWord = 6;
/// Writes the padded-input record's builder words of the class at `env`: the type, layout, items and
/// channels of `in`, and the padded depth `d`. Nothing for a class that keeps no record.
void storePaddedRecord(Net* net, uint32_t env, const Tensor& in, uint32_t d);
/// Writes the weight-buffer record of the run-time-weight convolution at `layer` (OpEnv at `env`, class
/// 640) as the builder lays it out: float values, as many as input 1 holds (c the planes, h and w the
/// window).
void storeWeightBufferRecord(Net* net, uint32_t env, uint32_t layer);
/// Writes the mode word of the Reduction at `layer` (OpEnv at `env`, class 316) from the layer's axis
/// flags: 0 across each plane, 1 across the channels, 2 for axes that no kernel serves.
void storeReductionMode(Net* net, uint32_t env, uint32_t layer);
/// A top-k object (class 887) keeps the record of its picks buffer at word 19: float values, two for
/// every output position and pass, in one row. The builder writes it at the stored shapes; create makes
/// the buffer from it (its data object at words 39-40), and a reshape to outputs that outgrow it fails.
inline constexpr uint32_t kTopKScratchRecord = 19;
void storeTopKScratchRecord(Net* net, uint32_t env, uint32_t layer);
/// A deconvolution object (class 276, 612 bytes) keeps its own words at these places. The
/// deconvolution's kernel is in slot 0 (words 1-13) and the input padding stage's in slot 1 (19-31);
/// the border stage's record begins at word 71. The input padding stage, which only stored nets set,
/// pads a copy of the input with the layer's pad value: words 37-64 the copy's tensor record (the
/// stored net gives its type, layout, items, channels and depth; reshape writes its extents, pitches
/// and block), word 65 the block of the copy, 66 the flag, 67-70 the pads top, left, bottom and right. The
/// border stage, which the builder sets for a layer that enlarges its output, writes the deconvolution's
/// result into an intermediate Q, whose tensor record is words 89-116 (the builder writes its type, layout,
/// items, channels and depth; reshape its extents, pitches and block), with word 117 its block and 118 the
/// flag, and crops or pads Q into the output; words 122-125 hold Q's margins around the output (top, left,
/// bottom, right; i32). Without the border stage the margins are the pads that the kernel crops from its full
/// result, which name its kernel.
inline constexpr uint32_t kDeconvPaddedRecordWord = 37, kDeconvPaddedSlotWord = 65,
                          kDeconvPaddingFlagWord = 66, kDeconvInputPadsWord = 67,
                          kDeconvBorderRecordWord = 71, kDeconvIntermediateWord = 89,
                          kDeconvBorderSlotWord = 117, kDeconvBorderFlagWord = 118, kDeconvMarginsWord = 122,
                          kDeconvEnvSize = 612;
/// The padded copy of its input that a layer of those classes reads when its border is not zeros:
/// the block's data type and geometry. False when the layer pads with zeros or not at all, which
/// the kernels do by themselves.
struct PaddedInput {
  uint32_t dataType, w, h, planes;
};
bool paddedInputNeed(Net* net, uint32_t env, uint32_t layer, PaddedInput* out);
/// The border stage of the deconvolution at `layer` (OpEnv at `env`): writes its margins, and for a
/// layer that enlarges its output sets the border flag and gives Q's type and geometry (true).
bool deconvBorderNeed(Net* net, uint32_t env, uint32_t layer, PaddedInput* q);

/// The classes' conversion of integer weights for half activations, run by their create when the first
/// output is half: every int32 or uint8 tensor of `tensors` gets a new object of packed halves, as the
/// kernels read their constants (n x c x h x w x d values), filled from the parameter blob as
/// (v - zero point) x scale. Other tensors stay as they are. 0, or 1 when an object could not be made.
uint32_t mf_ZelN_OclUploadLayerWeights(Net* net, const IndexList* tensors);

/// The normalisations of two steps keep their statistics S0 (the means) and S1 (the inverse
/// deviations) in tensor records: classes 280 and 311 at words 73 and 157, 908 and 840 at 37 and 65.
/// The builder writes each record as a float vector of one value a group (type, layout, row pitch,
/// rows and third extent, c, h, w); create makes a float buffer of the record's row pitch x rows x
/// third extent values, whose address lies at the record's data word.
/// Instance norm (280, 840) with dynamic parameters makes them views of a caller's buffer at the byte
/// offsets of words 189 and 190 (280) or 93 and 94 (840). Class 908 takes its group count from
/// word 95, which the builder copies from the layer's.
inline constexpr uint32_t kNormGroupsWord = 95;
/// The first words of the records of S0 and S1 of class `id` (0 for a class without them).
uint32_t statisticsRecord(uint32_t id, uint32_t i);
/// The word of the byte offset of statistics `i` in the caller's buffer (0 for a class without one).
uint32_t statisticsOffsetWord(uint32_t id, uint32_t i);
/// Writes the builder's words of the normalisation at `layer` (OpEnv at `env`): for class 908 its group
/// count, then the records of S0 and S1 over the layer's groups at its stored shapes, and for instance
/// norm their offsets in a caller's buffer (the means from byte 0, the inverse deviations from the
/// next multiple of 128 bytes).
void storeStatistics(Net* net, uint32_t env, uint32_t layer);

/// The workspace block a layer keeps its scratch in while it runs (in class word kScratchSlotWord): a
/// float buffer of `floats` values, which is a buffer in either storage, or, when `floats` is 0, a
/// block of the geometry of tensor `like`, stored as the net's activations are.
struct ScratchNeed {
  uint64_t floats = 0;
  const Tensor* like = nullptr;
  /// A second float buffer block, in the class's second scratch slot word.
  uint64_t secondFloats = 0;
};
/// The scratch block that the layer at `layer`, whose OpEnv object of an OpenCL class is at `env`,
/// needs at its stored shapes; false when it needs none.
bool scratchNeed(Net* net, uint32_t env, uint32_t layer, ScratchNeed* out);
/// Whether `id` is one of the classes above.
bool isOclClass(uint32_t id);
/// Whether the run-time words of a stored OpEnv object of an OpenCL class (its kernels and the data
/// objects it makes) are clear, as a blob must leave them.
bool runTimeWordsClear(const uint32_t* object);

/// The memory plan object (class 130): word 3 the offset of one u32 per planned tensor (the offset of
/// a record whose first u32 is its block number; the builder points at the block's own record),
/// word 5 the block count, word 6 the offset of the blocks' entries; entry i is the offset E of a
/// block record whose tensor (geometry and, at run time, the data object) lies at E + 8.
inline constexpr uint32_t kPlanSize = 28;
inline constexpr uint32_t kBlockRecordSize = 120;

}  // namespace vorta::ovra::ocl
