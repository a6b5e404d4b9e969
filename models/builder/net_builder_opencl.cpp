// The net builder's OpenCL plan: each layer's OpenCL class and its words, and device blocks shared
// by the tensors whose lives do not overlap.

#include <algorithm>
#include <array>
#include <cstring>

#include "models/builder/net_builder_common.h"
#include "ovra/core/class_ids.h"
#include "ovra/engine/object_table.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/layer_records.h"
#include "ovra/format/pool.h"
#include "ovra/format/tensor.h"
#include "ovra/opencl/data.h"
#include "ovra/opencl/ocl_classes.h"

namespace vorta::ovra::builder {
namespace {

// The OpenCL workspace holds only the handle of the device copy of the parameter blob.
constexpr uint32_t kOclWorkspace = 16;

// OpenCL OpEnv classes by OpType.
struct OclChoice {
  uint32_t opType, classId;
};
constexpr OclChoice kOclChooser[] = {
    {0, ocl::kOclOutputClass},
    {1, ocl::kOclInputClass},
    {2, ocl::kOclConvClass},
    {3, ocl::kOclPoolingClass},
    {4, ocl::kOclReluClass},
    {5, ocl::kOclInnerProductClass},
    {6, ocl::kOclSoftmaxClass},
    {7, ocl::kOclPermuteClass},
    {9, ocl::kOclConcatClass},
    {10, ocl::kOclReshapeClass},
    {11, ocl::kOclSigmoidClass},
    {15, ocl::kOclEltwiseClass},
    {16, ocl::kOclPreluClass},
    {17, ocl::kOclSliceClass},
    {18, ocl::kOclShuffleChannelClass},
    {19, ocl::kOclUpSampleClass},
    {20, ocl::kOclPriorBoxClass},
    {21, ocl::kOclDeconvClass},
    {23, ocl::kOclResizeBilinearClass},
    {25, ocl::kOclScaleClass},
    {26, ocl::kOclPadding3dClass},
    {27, ocl::kOclTransposeClass},
    {28, ocl::kOclDepth2SpaceClass},
    {29, ocl::kOclSpace2DepthClass},
    {33, ocl::kOclResizeNearestClass},
    {34, ocl::kOclRelu6Class},
    {35, ocl::kOclInstanceNormClass},
    {36, ocl::kOclReductionClass},
    {38, ocl::kOclNv21ToRgbClass},
    {40, ocl::kOclShuffleChannelConcatClass},
    {42, ocl::kOclRgbToNv21Class},
    {43, ocl::kOclTanhClass},
    {44, ocl::kOclClampClass},
    {46, ocl::kOclMathClass},
    {47, ocl::kOclGroupNormClass},
    {48, ocl::kOclTileClass},
    {52, ocl::kOclHardSwishClass},
    {56, ocl::kOclUpSample3dClass},
    {57, ocl::kOclWinograd3dClass},
    {58, ocl::kOclConstExpandClass},
    {59, ocl::kOclEqualSelectClass},
    {60, ocl::kOclChannelMaxNormClass},
    {61, ocl::kOclStridedSliceClass},
    {63, ocl::kOclNormalizeNNClass},
    {65, ocl::kOclPooling3dClass},
    {68, ocl::kOclPaddingClass},
    {69, ocl::kOclCropClass},
    {82, ocl::kOclLstmClass},
    {86, ocl::kOclBatch2SpaceClass},
    {87, ocl::kOclSpace2BatchClass},
    {102, ocl::kOclMatMulClass},
    {104, ocl::kOclArgMaxClass},
    {105, ocl::kOclInstanceNormMadClass},
    {107, ocl::kOclGridSampleClass},
    {108, ocl::kOclArgMinClass},
    {109, ocl::kOclEluClass},
    {111, ocl::kOclGatherClass},
    {112, ocl::kOclTopKClass},
    {113, ocl::kOclCostVolumeClass},
    {115, ocl::kOclGroupLayerNormClass},
    {116, ocl::kOclHardSigmoidClass},
    {128, ocl::kOclCompareClass},
};

// Wide 3 x 3 stride-1 convolutions of one group take the Winograd class, whose transform pays off
// once both sides have many channels.
constexpr uint32_t kWinogradChannels = 16;
bool winogradFits(Net* net, uint32_t layer) {
  const auto& p = *at<ConvLayer>(net, layer);
  const LayerHead& l = p.head;
  if (l.inputs.count != 1 || l.outputs.count != 1 || l.constants.count == 0) return false;
  const Tensor& in = *at<Tensor>(net, listAt(net, l.inputs, 0));
  const Tensor& out = *at<Tensor>(net, listAt(net, l.outputs, 0));
  return p.kernelH == 3 && p.kernelW == 3 && p.strideH == 1 && p.strideW == 1 && p.dilationH == 1 &&
         p.dilationW == 1 && p.group == 1 && p.padLeft >= 0 && p.padTop >= 0 && in.c >= kWinogradChannels &&
         out.c >= kWinogradChannels && in.n == 1;
}

// The OpenCL Transpose class's mode for the layer's permutation at bytes 40-56: a swap of the rows
// and columns (1), of the channels and depths of a 5-D tensor (2); any other order is permuted (9).
// Mode 0 is left to stored nets: its plane groups are fixed layer words, which a reshape of the
// batch or the channels would outdate.
void chooseTransposeMode(Net* net, uint32_t layer, uint32_t env) {
  int32_t p[5];
  std::memcpy(p, net + layer + 40, sizeof(p));
  const auto is = [&](std::array<int32_t, 5> q) { return std::equal(q.begin(), q.end(), p); };
  const uint32_t mode = is({0, 1, 3, 2, 0}) || is({0, 1, 2, 4, 3}) ? 1 : is({0, 2, 1, 3, 4}) ? 2 : 9;
  at<uint32_t>(net, env)[ocl::kTransposeModeWord] = mode;
}

// An inner product runs along the rows when the input's width is the layer's last-axis width, as its
// shape rule has it, and over the whole input otherwise.
constexpr uint32_t kLastAxisWidthAt = 68;
uint32_t innerProductAxis(Net* net, uint32_t layer) {
  const LayerHead& l = *at<LayerHead>(net, layer);
  if (l.inputs.count == 0) return 0;
  const Tensor& in = *at<Tensor>(net, listAt(net, l.inputs, 0));
  return in.w == load<uint32_t>(&l, kLastAxisWidthAt) ? 2 : 0;
}

// A channel max mask without a margin or an on value of its own (layer bytes 36 and 40) marks the
// maxima with 1 in one kernel, which needs no scratch.
bool plainChannelMask(Net* net, uint32_t layer) {
  return load<uint32_t>(net + layer, 36) == 0 && load<uint32_t>(net + layer, 40) == 0;
}

// A pooling window that spans whole rows, one row at a time, reduces each row to one value.
bool poolsRows(Net* net, uint32_t layer) {
  const auto& p = *at<PoolingLayer>(net, layer);
  const LayerHead& l = p.head;
  if (l.inputs.count != 1 || p.globalPooling) return false;
  const Tensor& in = *at<Tensor>(net, listAt(net, l.inputs, 0));
  return p.kernelH == 1 && p.strideH == 1 && p.kernelW == in.w && p.kernelW > 1 && p.padTop == 0 &&
         p.padLeft == 0 && p.padBottom == 0 && p.padRight == 0;
}

uint32_t oclClassFor(uint32_t opType) {
  for (const OclChoice& c : kOclChooser)
    if (c.opType == opType) return c.classId;
  return 0;
}

// Whether the OpenCL 3-D Winograd class serves a Conv3D layer: 3 x 3 windows of stride and dilation
// 1 in h and w, one group and no PReLU.
constexpr uint32_t kConv3DActivationAt = 156;
bool winograd3dFits(Net* net, uint32_t layer) {
  constexpr uint32_t kHeight = 4, kWidth = 8;
  bool fits = recordWord(net, layer, kConv3DGroupAt) == 1 &&
              static_cast<uint32_t>(recordWord(net, layer, kConv3DActivationAt)) <= 2;
  for (const uint32_t axis : {kHeight, kWidth})
    fits = fits && recordWord(net, layer, kConv3DKernelAt + axis) == 3 &&
           recordWord(net, layer, kConv3DStrideAt + axis) == 1 &&
           recordWord(net, layer, kConv3DDilationAt + axis) == 1;
  return fits;
}

}  // namespace

// Every layer takes the OpenCL class of its type. Activation tensors share a device block when their
// lives do not overlap and their geometry (type, width, height, planes) is the same, since a block is
// an image or a pitched buffer of that geometry.
uint32_t NetBuilder::planOpenCl(Net* net, const std::vector<uint32_t>& layerAt,
                                const std::vector<uint32_t>& tensorAt) {
  std::vector<uint32_t> classOf(nodes_.size());
  // The padded copies of the inputs of layers whose border is not zeros.
  std::vector<ocl::PaddedInput> padded(nodes_.size());
  std::vector<bool> padsByCopy(nodes_.size());
  // The intermediates of deconvolutions that enlarge their output.
  std::vector<ocl::PaddedInput> bordered(nodes_.size());
  std::vector<bool> cropsByCopy(nodes_.size());
  for (size_t i = 0; i < nodes_.size(); ++i) {
    uint32_t& id = classOf[i];
    id = oclClassFor(nodes_[i].spec.opType);
    if (id == ocl::kOclConvClass && winogradFits(net, layerAt[i])) id = ocl::kOclWinogradClass;
    // Weights that arrive as a second input are packed at every run.
    if (id == ocl::kOclConvClass && at<LayerHead>(net, layerAt[i])->inputs.count == 2)
      id = ocl::kOclRuntimeWeightConvClass;
    if (id == ocl::kOclWinograd3dClass && !winograd3dFits(net, layerAt[i])) id = ocl::kOclConv3dClass;
    if (id == ocl::kOclChannelMaxNormClass && plainChannelMask(net, layerAt[i])) id = ocl::kOclMaxSelectClass;
    const uint32_t env = id == 0 ? 0 : ZelN_CreateObject(net, tagOf(id));
    if (id == 0) {
      error_ = "layer type " + std::to_string(nodes_[i].spec.opType) + " has no OpenCL operator";
      return kZelNUnsupported;
    }
    if (env == 0) return kZelNNoMemory;
    at<LayerHead>(net, layerAt[i])->opEnv = env;
    if (id == ocl::kOclConvClass || id == ocl::kOclRuntimeWeightConvClass)
      ocl::storeDepthwiseFlag(net, env, layerAt[i]);
    if (id == ocl::kOclRuntimeWeightConvClass) ocl::storeWeightBufferRecord(net, env, layerAt[i]);
    if (id == ocl::kOclReductionClass) ocl::storeReductionMode(net, env, layerAt[i]);
    if (id == ocl::kOclTopKClass) ocl::storeTopKScratchRecord(net, env, layerAt[i]);
    if (id == ocl::kOclLstmClass) ocl::storeLstmStateRecords(net, env, layerAt[i]);
    if (id == ocl::kOclGridSampleClass) ocl::storeGridSampleMode(net, env, layerAt[i]);
    if (id == ocl::kOclInputClass || id == ocl::kOclOutputClass)
      ocl::storeIoStagingRecord(net, env, layerAt[i]);
    if (id == ocl::kOclTransposeClass) chooseTransposeMode(net, layerAt[i], env);
    if (id == ocl::kOclEltwiseClass) ocl::storeEltwiseKinds(net, env, layerAt[i]);
    if (id == ocl::kOclDeconvClass)
      cropsByCopy[i] = ocl::deconvBorderNeed(net, env, layerAt[i], &bordered[i]);
    if (id == ocl::kOclPoolingClass && poolsRows(net, layerAt[i]))
      at<uint32_t>(net, env)[ocl::layoutOf(id).rowPooling] = 1;
    if (ocl::paddedInputNeed(net, env, layerAt[i], &padded[i])) {
      padsByCopy[i] = true;
      at<uint32_t>(net, env)[ocl::layoutOf(id).paddingFlag] = 1;
      const Tensor& in = *at<Tensor>(net, listAt(net, at<LayerHead>(net, layerAt[i])->inputs, 0));
      ocl::storePaddedRecord(net, env, in, padded[i].planes / std::max(in.n * in.c, 1u));
    }
    // The normalisations' statistics: their records, and instance norm's places in a caller's buffer
    // in nets of dynamic parameters.
    ocl::storeStatistics(net, env, layerAt[i]);
    if (id == ocl::kOclTileClass) {
      const LayerHead& l = *at<LayerHead>(net, layerAt[i]);
      at<uint32_t>(net, env)[ocl::kTileModeWord] =
          ocl::tileModeFor(dimsOf(*at<Tensor>(net, listAt(net, l.inputs, 0))),
                           dimsOf(*at<Tensor>(net, listAt(net, l.outputs, 0))));
    }
    if (id == ocl::kOclInnerProductClass)
      at<uint32_t>(net, env)[ocl::kInnerProductAxisWord] = innerProductAxis(net, layerAt[i]);
  }
  struct Block {
    uint32_t type, w, h, planes, layout;  ///< layout 2: a float buffer in either storage
    size_t freeAfter;                     ///< node after which the block is free again
  };
  std::vector<Block> blocks;
  std::vector<uint32_t> blockOf(tensors_.size(), 0);
  const std::vector<size_t> lastUse = lastUses();
  // A block free before node i of geometry `want`, taken until node `until`.
  const auto takeBlock = [&](size_t i, const Block& want, size_t until) {
    size_t b = 0;
    while (b < blocks.size() &&
           !(blocks[b].freeAfter < i && blocks[b].type == want.type && blocks[b].w == want.w &&
             blocks[b].h == want.h && blocks[b].planes == want.planes && blocks[b].layout == want.layout))
      ++b;
    if (b == blocks.size()) blocks.push_back(want);
    blocks[b].freeAfter = until;
    return static_cast<uint32_t>(b);
  };
  const auto geometryOf = [](const Tensor& t) {
    return Block{t.dataType, t.w, t.h, t.n * t.c * std::max(t.d, 1u), static_cast<uint32_t>(Layout::kPlanar)};
  };
  for (size_t i = 0; i < nodes_.size(); ++i) {
    for (TensorId id : nodes_[i].outputs) {
      const Tensor& t = *at<Tensor>(net, tensorAt[id.index]);
      if (t.w == 0 || t.h == 0 || t.n * t.c == 0) {
        error_ = "tensor " + std::to_string(id.index) + " has no size";
        return kZelNBadArgument;
      }
      blockOf[id.index] = takeBlock(i, geometryOf(t), lastUse[id.index]);
    }
    // Scratch and padded copies live through their layer alone, in blocks that other layers share.
    const uint32_t env = at<LayerHead>(net, layerAt[i])->opEnv;
    if (padsByCopy[i]) {
      const ocl::PaddedInput& p = padded[i];
      at<uint32_t>(net, env)[ocl::layoutOf(classOf[i]).paddedSlot] =
          takeBlock(i, {p.dataType, p.w, p.h, p.planes, static_cast<uint32_t>(Layout::kPlanar)}, i);
    }
    // Each intermediate of an element-wise chain is read by the next step alone: two blocks serve
    // the chain in turn.
    if (classOf[i] == ocl::kOclEltwiseClass && nodes_[i].spec.inputs.size() > 2) {
      const Block want = geometryOf(*at<Tensor>(net, tensorAt[nodes_[i].outputs[0].index]));
      const uint32_t pair[2] = {takeBlock(i, want, i),
                                nodes_[i].spec.inputs.size() > 3 ? takeBlock(i, want, i) : 0};
      for (size_t k = 0; k + 2 < nodes_[i].spec.inputs.size(); ++k)
        at<uint32_t>(net, env)[ocl::kEltwiseIntermediateSlotWord + k] = pair[k % 2];
    }
    if (cropsByCopy[i]) {
      const ocl::PaddedInput& q = bordered[i];
      at<uint32_t>(net, env)[ocl::kDeconvBorderSlotWord] =
          takeBlock(i, {q.dataType, q.w, q.h, q.planes, static_cast<uint32_t>(Layout::kPlanar)}, i);
    }
    if (ocl::ScratchNeed need; ocl::scratchNeed(net, env, layerAt[i], &need)) {
      if (need.floats > UINT32_MAX / 4 || need.secondFloats > UINT32_MAX / 4) {
        error_ = "layer " + std::to_string(i) + " needs more scratch than a buffer holds";
        return kZelNBadArgument;
      }
      const Block want = need.like != nullptr ? geometryOf(*need.like)
                                              : Block{static_cast<uint32_t>(DType::kFloat32),
                                                      static_cast<uint32_t>(need.floats), 1, 1,
                                                      static_cast<uint32_t>(Layout::kVector)};
      const ocl::ClassLayout& layout = ocl::layoutOf(classOf[i]);
      at<uint32_t>(net, env)[layout.scratchSlot[0]] = takeBlock(i, want, i);
      // The channel-maximum mask's scratch record gives the kernels its pitches and planes: those of
      // the block's object (planes of rows and slices rounded up to four in either storage; a flat
      // block's rows as they are), and the input's planes.
      if (classOf[i] == ocl::kOclChannelMaxNormClass) {
        const uint32_t record = env + 4 * layout.scratchRecord[0];
        Tensor r = load<Tensor>(net, record);  // records sit on word boundaries: copied, not referenced
        const bool planes = ocl::layoutForm(want.layout) == ocl::LayoutForm::kPlanes;
        r.extents[0] = planes ? (want.w + 3) & ~3u : want.w;
        r.extents[1] = planes ? (want.h + 3) & ~3u : want.h;
        r.c = want.planes;
        store<Tensor>(net, record, r);
      }
      // The Winograd classes' tile records T1 and T2 describe their float buffers: one row of the
      // floats each needs.
      if (classOf[i] == ocl::kOclWinogradClass || classOf[i] == ocl::kOclWinograd3dClass) {
        const uint64_t floats[2] = {need.floats, need.secondFloats};
        for (uint32_t k = 0; k < 2; ++k) {
          const uint32_t record = env + 4 * layout.scratchRecord[k];
          Tensor r = load<Tensor>(net, record);
          r.dataType = static_cast<uint32_t>(DType::kFloat32),
          r.layout = static_cast<uint32_t>(Layout::kVector);
          r.n = r.c = r.h = r.d = 1, r.w = static_cast<uint32_t>(floats[k]);
          r.extents[0] = r.w, r.extents[1] = r.extents[2] = 1;
          store<Tensor>(net, record, r);
        }
      }
      // The second block lives beside the first through the layer.
      if (need.secondFloats != 0)
        at<uint32_t>(net, env)[layout.scratchSlot[1]] =
            takeBlock(i,
                      {static_cast<uint32_t>(DType::kFloat32), static_cast<uint32_t>(need.secondFloats), 1, 1,
                       static_cast<uint32_t>(Layout::kVector)},
                      i);
    }
  }
  const uint32_t plan = ZelN_CreateObject(net, tagOf(ocl::kOclPlanClass));
  const uint32_t tensorTable = mf_ZelN_PoolAlloc(net, static_cast<uint32_t>(4 * tensors_.size() + 4));
  const uint32_t blockTable = mf_ZelN_PoolAlloc(net, static_cast<uint32_t>(4 * blocks.size() + 4));
  if (plan == 0 || tensorTable == 0 || blockTable == 0) return kZelNNoMemory;
  for (size_t b = 0; b < blocks.size(); ++b) {
    const uint32_t entry = mf_ZelN_PoolAlloc(net, ocl::kBlockRecordSize);
    if (entry == 0) return kZelNNoMemory;
    std::memset(net + entry, 0, ocl::kBlockRecordSize);
    Tensor& t = *at<Tensor>(net, entry + 8);
    t.dataType = blocks[b].type;
    t.layout = blocks[b].layout;
    t.n = 1, t.c = blocks[b].planes, t.h = blocks[b].h, t.w = blocks[b].w, t.d = 1;
    // The extents the plan makes the block's object of.
    t.extents[0] = t.w, t.extents[1] = t.h, t.extents[2] = t.c;
    // The record's first word is its block number: the tensor table points at it.
    at<uint32_t>(net, entry)[0] = static_cast<uint32_t>(b);
    at<uint32_t>(net, blockTable)[b] = entry;
  }
  for (size_t i = 0; i < tensors_.size(); ++i) {
    at<uint32_t>(net, tensorTable)[i] =
        blockOf[i] < blocks.size() ? at<uint32_t>(net, blockTable)[blockOf[i]] : 0;
    at<Tensor>(net, tensorAt[i])->dataRef = static_cast<uint32_t>(i + 1);
  }
  uint32_t* words = at<uint32_t>(net, plan);
  words[3] = tensorTable;
  words[5] = static_cast<uint32_t>(blocks.size());
  words[6] = blockTable;
  header(net)->memPlan = plan;
  header(net)->workspaceSize = kOclWorkspace;
  return kZelNOk;
}

}  // namespace vorta::ovra::builder
