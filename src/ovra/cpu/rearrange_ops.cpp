#include "ovra/cpu/rearrange_ops.h"

#include <algorithm>

#include "ovra/cpu/elementwise_frame.h"
#include "ovra/cpu/tensor_box.h"

namespace vorta::ovra::cpu {
namespace {

struct ShuffleChannelLayer {
  LayerHead head;
  uint32_t group;
};

struct Space2DepthLayer {
  LayerHead head;
  uint32_t word8;
  uint32_t blockSize;
  uint32_t word10;
  uint32_t mode;
};

struct GatherLayer {
  LayerHead head;
  uint32_t axis;
  uint32_t layout;
  uint32_t indexMode;
};

constexpr uint32_t kDcrMode = 0, kDcrBlock = 2;

uint32_t shuffleChannelForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status, isFloat] = OVRA_FLOAT_OR_BYTES_OPERANDS(op);
  if (status != kZelNOk) return status;
  if (!isFloat && (x->h != y->h || x->w != y->w)) {
    OVRA_REPORT("[ERROR] The input's size (H:%u W:%u) is not equal to output's (H:%u W:%u)\n", x->h, x->w,
                y->h, y->w);
    return kZelNBadArgument;
  }
  // The groups are checked for each output item: without items there is nothing to check.
  if (y->n < 1) return kZelNOk;
  const uint32_t G = op.params<ShuffleChannelLayer>().group;
  const uint32_t K = G == 0 ? 0 : x->c / G;
  if (uint64_t{x->c} != uint64_t{K} * G) {
    OVRA_REPORT(isFloat ? "Error: group number error in channelshuffle."
                        : "Error: group number error in channelshuffle quantification.");
    OVRA_REPORT(isFloat ? "Error: mf_ZelN_ChannelShuffle_C_FL." : "Error: mf_ZelN_ChannelShuffle_C_Qua.");
    return kZelNBadArgument;
  }
  if (!samePlanes(*x, *y) || y->dataType != x->dataType || x->n < y->n || !dataOf<void>(*x) ||
      !dataOf<void>(*y)) {
    OVRA_REPORT_SHAPES(*x, *y);
    return kZelNBadArgument;
  }
  // Output channel j G + g takes input channel g K + j, a whole padded plane each.
  int64_t s[4];
  planarStrides(*x, s);
  StridedBox box;
  box.rank = 4;
  const uint64_t extent[4] = {y->n, G, K, static_cast<uint64_t>(s[1])};
  const int64_t src[4] = {s[0], static_cast<int64_t>(K) * s[1], s[1], 1};
  const int64_t dst[4] = {s[0], s[1], static_cast<int64_t>(G) * s[1], 1};
  for (uint32_t k = 0; k < 4; ++k) box.extent[k] = extent[k], box.src[k] = src[k], box.dst[k] = dst[k];
  copyBox(*x, 0, *y, box);
  return kZelNOk;
}

// Space2Depth and Depth2Space move one set of elements: element (k, yb B + dy, xb B + dx) of the
// spatial tensor is element (channel, yb, xb) of the deep one. Mode 0 puts the block offset outside the
// channel (channel = (dy B + dx) C + k), mode 1 inside (channel = k B^2 + dy B + dx). `toDeep` says
// which side is written.
void moveBlocks(const Tensor& spatial, const Tensor& deep, uint64_t B, uint32_t mode, bool toDeep) {
  const int64_t Ps = floatPlane(spatial), Pd = floatPlane(deep), c = spatial.c, b = static_cast<int64_t>(B);
  const int64_t channelOf[2][3] = {{Pd, b * c * Pd, c * Pd}, {b * b * Pd, b * Pd, Pd}};  // k, dy, dx
  const int64_t* ch = channelOf[mode];
  const uint64_t images = std::min(spatial.n, deep.n);
  const uint64_t extent[6] = {images, spatial.c, deep.h, B, deep.w, B};
  const int64_t spatialStride[6] = {c * Ps, Ps, b * spatial.w, spatial.w, b, 1};
  const int64_t deepStride[6] = {static_cast<int64_t>(deep.c) * Pd, ch[0], deep.w, ch[1], 1, ch[2]};
  StridedBox box;
  box.rank = 6;
  for (uint32_t k = 0; k < 6; ++k) {
    box.extent[k] = extent[k];
    box.src[k] = toDeep ? spatialStride[k] : deepStride[k];
    box.dst[k] = toDeep ? deepStride[k] : spatialStride[k];
  }
  if (toDeep)
    stridedCopy(dataOf<const float>(spatial), dataOf<float>(deep), box);
  else
    stridedCopy(dataOf<const float>(deep), dataOf<float>(spatial), box);
}

// The spatial tensor is B times the deep one in h and w, with B^2 times fewer channels.
bool blocksFit(const Tensor& spatial, const Tensor& deep, uint64_t B) {
  return B >= 1 && spatial.h % B == 0 && spatial.w % B == 0 && deep.c == B * B * spatial.c &&
         deep.h == spatial.h / B && deep.w == spatial.w / B && isType(spatial, DType::kFloat32) &&
         isType(deep, DType::kFloat32) && dataOf<void>(spatial) && dataOf<void>(deep);
}

// 0 when the input x and the output y are one tensor's blocks of B moved between space and depth;
// otherwise the log line of the op `name` and a bad argument.
uint32_t checkBlocks(const char* name, const Tensor& x, const Tensor& y, const Tensor& spatial,
                     const Tensor& deep, uint32_t B) {
  if (blocksFit(spatial, deep, B) && x.n >= y.n) return kZelNOk;
  OVRA_REPORT("[ERROR]: %s blocks of %u from %ux%ux%u to %ux%ux%u.", name, B, x.c, x.h, x.w, y.c, y.h, y.w);
  return kZelNBadArgument;
}

uint32_t space2DepthForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status] = operands(op);
  if (status != kZelNOk) return status;
  if (OVRA_REFUSE_TYPE(*x, DType::kUint8, "[ERROR]: Unsupported data type in depth2space."))
    return kZelNUnsupported;
  if (!isType(*x, DType::kFloat32)) return kZelNBadArgument;
  const auto& L = op.params<Space2DepthLayer>();
  if (L.mode > 1) {
    OVRA_REPORT("[ERROR]: Space2Depth mode %u.", L.mode);
    return kZelNUnsupported;
  }
  if (const uint32_t r = checkBlocks("Space2Depth", *x, *y, *x, *y, L.blockSize)) return r;
  moveBlocks(*x, *y, L.blockSize, L.mode, true);
  return kZelNOk;
}

uint32_t depth2SpaceForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status] = operands(op);
  if (status != kZelNOk) return status;
  if (OVRA_REFUSE_TYPE(*x, DType::kUint8, "[ERROR]: Unsupported data type in depth2space."))
    return kZelNUnsupported;
  if (!isType(*x, DType::kFloat32)) {
    OVRA_REPORT("[ERROR]: Unsupported data type (%u) in depth2space.", x->dataType);
    return kZelNUnsupported;
  }
  const auto& L = op.params<Space2DepthLayer>();
  if (L.mode > 1) {
    OVRA_REPORT("[ERROR]: Unsupported Mode:%d.\n", static_cast<int>(L.mode));
    return kZelNUnsupported;
  }
  if (L.mode == kDcrMode && L.blockSize != kDcrBlock) {
    OVRA_REPORT("[ERROR]: Unsupported block size = %d in depth2space Mode DCR.\n",
                static_cast<int>(L.blockSize));
    return kZelNUnsupported;
  }
  if (const uint32_t r = checkBlocks("Depth2Space", *x, *y, *y, *x, L.blockSize)) return r;
  moveBlocks(*y, *x, L.blockSize, L.mode, false);
  return kZelNOk;
}

// Every output element is the input's at the same indices modulo the input's extents, over (n, c, d)
// planes of rows: float planes with packed rows, 8-bit rows of the row pitch.
template <class T>
void tileItems(const Tensor& x, const Tensor& y) {
  const uint64_t in[5] = {x.n, x.c, x.d, x.h, x.w}, out[5] = {y.n, y.c, y.d, y.h, y.w};
  const bool isFloat = isType(x, DType::kFloat32);
  const uint64_t Ri = isFloat ? x.w : rowPitch(x), Ro = isFloat ? y.w : rowPitch(y);
  const uint64_t Pi = isFloat ? floatPlane(x) : x.h * Ri, Po = isFloat ? floatPlane(y) : y.h * Ro;
  const T* src = dataOf<const T>(x);
  T* dst = dataOf<T>(y);
  for (uint64_t b = 0; b < out[0]; ++b)
    for (uint64_t k = 0; k < out[1]; ++k)
      for (uint64_t z = 0; z < out[2]; ++z) {
        const T* plane = src + ((b % in[0] * in[1] + k % in[1]) * in[2] + z % in[2]) * Pi;
        T* o = dst + ((b * out[1] + k) * out[2] + z) * Po;
        for (uint64_t r = 0; r < out[3]; ++r)
          for (uint64_t c = 0; c < out[4]; ++c) o[r * Ro + c] = plane[r % in[3] * Ri + c % in[4]];
      }
}

// The float and 8-bit Tile records differ only in the element type they take.
uint32_t tileForward(Net* net, uint32_t env, uint32_t layer, DType type) {
  const OpView op(net, env, layer);
  const InOut io = operands(op);
  if (io.status != kZelNOk) return io.status;
  const Tensor *x = io.x, *y = io.y;
  if (!isType(*x, type)) {
    OVRA_REPORT("[ERROR] Unsupported Data Type (%u).\n", x->dataType);
    return kZelNUnsupported;
  }
  const uint64_t in[5] = {x->n, x->c, x->d, x->h, x->w}, out[5] = {y->n, y->c, y->d, y->h, y->w};
  const auto refuse = [&] {
    OVRA_REPORT("[ERROR] Tile of %ux%ux%ux%ux%u into %ux%ux%ux%ux%u.", x->n, x->c, x->d, x->h, x->w, y->n,
                y->c, y->d, y->h, y->w);
    return kZelNBadArgument;
  };
  for (uint32_t k = 0; k < 5; ++k) {
    if (in[k] == 0 && out[k] != 0) return refuse();
  }
  // An empty output has nothing to write, however many planes its other dims count.
  for (const uint64_t extent : out)
    if (extent == 0) return kZelNOk;
  if (!isType(*y, type) || !dataOf<void>(*x) || !dataOf<void>(*y)) return refuse();
  // The (n, c, d) planes walked must lie inside each tensor: a depth above 1 needs a layout that has one.
  for (const Tensor* t : {x, y}) {
    const uint64_t plane = isType(*t, DType::kFloat32) ? floatPlane(*t) : uint64_t{t->h} * rowPitch(*t);
    const uint64_t bytes = cpuTensorBytes(*t);
    if (bytes == UINT64_MAX || uint64_t{t->n} * t->c * t->d * plane * elementSize(t->dataType) > bytes) {
      OVRA_REPORT("[ERROR] Tile planes of %ux%ux%u do not fit their tensor.", t->n, t->c, t->d);
      return kZelNBadArgument;
    }
  }
  type == DType::kFloat32 ? tileItems<float>(*x, *y) : tileItems<uint8_t>(*x, *y);
  return kZelNOk;
}

uint32_t tileOperatorForward(Net* net, uint32_t env, uint32_t layer) {
  return tileForward(net, env, layer, DType::kFloat32);
}
uint32_t mf_ZelN_Tile_U8_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer) {
  return tileForward(net, env, layer, DType::kUint8);
}

// A forward that bears the engine's routine name reports, as every operator-level step does, under its
// own fixed tag.
#define OVRA_FORWARD_REPORT(...) report(hexTag(__FILE__, __func__).text, __LINE__, __VA_ARGS__)

uint32_t mf_ZelN_Gather_OpEnv_Neon_forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const Tensor* data = op.input(0);
  const Tensor* index = op.inputCount() > 1 ? op.input(1) : data;
  const Tensor* y = op.output();
  if (!data || !index || !y) return kZelNBadArgument;
  const auto& L = op.params<GatherLayer>();
  if (is(L.layout, Layout::kNhwc)) OVRA_FORWARD_REPORT("[Error]: ZELN_DLAYOUT_NHWC == op->layout ");
  if (isType(*data, DType::kFloat16)) {
    OVRA_FORWARD_REPORT("[Error]: unsupport !");
    return kZelNBadArgument;
  }
  if (!isType(*data, DType::kFloat32)) {
    OVRA_FORWARD_REPORT("Wrong input data type in mf_ZelN_Gather_OpEnv_Neon_forward");
    return kZelNBadArgument;
  }
  if (L.axis > 3) {
    OVRA_FORWARD_REPORT("gather axis [%d] error!\n", static_cast<int32_t>(L.axis));
    return kZelNUnsupported;
  }
  const uint32_t din[4] = {data->n, data->c, data->h, data->w}, dout[4] = {y->n, y->c, y->h, y->w};
  for (uint32_t a = 0; a < 4; ++a) {
    if (a != L.axis && din[a] != dout[a]) {
      reportShapes(hexTag(__FILE__, __func__).text, __LINE__, *data, *y);
      return kZelNBadArgument;
    }
  }
  const bool perAxis = L.indexMode == 1;
  const uint64_t indexCount = uint64_t{index->n} * index->c * index->h * index->w;
  const bool indexFits = perAxis
                             ? indexCount >= dout[L.axis]
                             : index->n == y->n && index->c == y->c && index->h == y->h && index->w == y->w;
  if (!indexFits || elementSize(index->dataType) != 4 || !dataOf<void>(*data) || !dataOf<void>(*index) ||
      !dataOf<void>(*y) || !isType(*y, DType::kFloat32)) {
    OVRA_FORWARD_REPORT("Error: Gather of %llu indices for %ux%ux%ux%u.",
                        static_cast<unsigned long long>(indexCount), y->n, y->c, y->h, y->w);
    return kZelNBadArgument;
  }
  const int32_t* idx = dataOf<const int32_t>(*index);
  const uint64_t Pd = floatPlane(*data), Po = floatPlane(*y), Pi = floatPlane(*index);
  // Every index inside the data's extent along the axis, before anything is written.
  uint32_t i[4];
  const auto indexAt = [&]() -> int32_t {
    if (perAxis) return idx[i[L.axis]];
    return idx[(uint64_t{i[0]} * y->c + i[1]) * Pi + uint64_t{i[2]} * y->w + i[3]];
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (i[0] = 0; i[0] < dout[0]; ++i[0])
      for (i[1] = 0; i[1] < dout[1]; ++i[1])
        for (i[2] = 0; i[2] < dout[2]; ++i[2])
          for (i[3] = 0; i[3] < dout[3]; ++i[3]) {
            const int32_t v = indexAt();
            if (pass == 0) {
              if (v < 0 || static_cast<uint32_t>(v) >= din[L.axis]) {
                OVRA_FORWARD_REPORT("Error: Gather index %d outside 0..%u.", v, din[L.axis] - 1);
                return kZelNBadArgument;
              }
              continue;
            }
            uint32_t j[4] = {i[0], i[1], i[2], i[3]};
            j[L.axis] = static_cast<uint32_t>(v);
            dataOf<float>(*y)[(uint64_t{i[0]} * y->c + i[1]) * Po + uint64_t{i[2]} * y->w + i[3]] =
                dataOf<const float>(
                    *data)[(uint64_t{j[0]} * data->c + j[1]) * Pd + uint64_t{j[2]} * data->w + j[3]];
          }
  }
  return kZelNOk;
}
#undef OVRA_FORWARD_REPORT

// The output is the input: in place nothing moves, otherwise the whole tensor is copied in each side's
// layout.
uint32_t copyForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status] = operands(op);
  if (status != kZelNOk) return status;
  if (dataOf<void>(*x) == dataOf<void>(*y)) return kZelNOk;
  if (!dataOf<void>(*x) || !dataOf<void>(*y) || y->dataType != x->dataType || y->n > x->n ||
      !sameExtents(*x, *y)) {
    OVRA_REPORT_SHAPES(*x, *y);
    return kZelNBadArgument;
  }
  constexpr uint32_t kSameAxes[4] = {0, 1, 2, 3};
  StridedBox box;
  reorderBox(*x, *y, kSameAxes, 4, Images::kFewer, box);
  if (!copyBox(*x, 0, *y, box)) {
    OVRA_REPORT("Error: Unsupported Data Type (%u) in Copy.", x->dataType);
    return kZelNUnsupported;
  }
  return kZelNOk;
}

}  // namespace

const OpEnvDef kShuffleChannelDef =
    plainOpEnvDef<kCpuShuffleChannelClass, kShuffleChannelEnvSize, shuffleChannelForward>();
const OpEnvDef kSpace2DepthDef =
    plainOpEnvDef<kCpuSpace2DepthClass, kSpace2DepthEnvSize, space2DepthForward>();
const OpEnvDef kDepth2SpaceDef =
    plainOpEnvDef<kCpuDepth2SpaceClass, kSpace2DepthEnvSize, depth2SpaceForward>();
const OpEnvDef kTileDef = plainOpEnvDef<kCpuTileClass, kTileEnvSize, tileOperatorForward>();
const OpEnvDef kTileU8Def = plainOpEnvDef<kCpuTileU8Class, kTileEnvSize, mf_ZelN_Tile_U8_OpEnv_Forward>();
const OpEnvDef kGatherDef = opEnvDef<kGatherEnvSize, initKeepingScratch<kCpuGatherClass, kGatherEnvSize>,
                                     mf_ZelN_OpEnvRebaseScratch, mf_ZelN_Gather_OpEnv_Neon_forward>();
const OpEnvDef kCopyDef = plainOpEnvDef<kCpuCopyClass, kCopyEnvSize, copyForward>();

}  // namespace vorta::ovra::cpu
