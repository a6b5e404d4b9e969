/*
 * Builds the seed nets that net_fuzz.cpp damages and runs, each as a short chain of layers with
 * hand-chosen shapes and constants. Every chain function owns its NetBuilder: it declares an
 * input, adds layers, names one output and returns the blobs through built(). Tensor ids returned
 * by b.layer() link the layers, so a layer can only be added after those it reads, and its
 * constants must fit the shape they give. Most parameters are written at byte offsets into the raw
 * layer record, so these offsets must follow any change of the record layouts. seed() in
 * net_fuzz.cpp keeps the results for all later runs.
 */
#include "operator_seed.h"

#include <cstring>

#include "ovra/format/layer_records.h"
#include "ovra/layers/layer_catalogue.h"

namespace vorta::ovra::fuzz {
namespace {

// Op types of the chain's layers.
constexpr uint32_t kInnerProductOp = 5, kUnpoolingOp = 45, kConv3DOp = 57, kMatMulOp = 102;
// Plain numbers, since LayerSpec takes its op type as a uint32_t; convolution and pooling come
// from layers::OpType instead. Each must stay equal to the catalogue's number, or the chain holds
// another layer than its name says.
constexpr uint32_t kSoftmaxOp = 6, kPermuteOp = 7, kReshapeOp = 10, kEltwiseOp = 15, kTanHOp = 43,
                   kHardSwishOp = 52, kReductionOp = 36, kChannelMaxMaskOp = 60;
constexpr uint32_t kFlattenOp = 8, kUpSampleOp = 19, kPriorBoxOp = 20, kResizeBilinearOp = 23,
                   kDepth2SpaceOp = 28, kResizeNearestOp = 33, kInstanceNormOp = 35, kNormalizeOp = 37,
                   kDetectionOutputOp = 51, kThresholdNormalizeOp = 55, kEqualSelectOp = 59,
                   kNormalizeNNOp = 63, kCropOp = 69, kArgMaxOp = 104;
constexpr uint32_t kSigmoidOp = 11, kSliceOp = 17, kShuffleChannelOp = 18, kTransposeOp = 27,
                   kSpace2DepthOp = 29, kTileOp = 48, kStridedSliceOp = 61, kHardSigmoidOp = 116;
constexpr uint32_t kCropResizeOp = 74, kCropYuv422PToRgbOp = 91, kCropYuyvToRgbOp = 93,
                   kCropNv21ToI444Op = 119, kCropUyvyToI444Op = 121;
constexpr uint32_t kNv21ToRgbOp = 38, kRgbToNv21Op = 42, kI420ToRgbOp = 76, kRgbToI420Op = 77,
                   kYuyvToRgbOp = 80, kRgbToYuyvOp = 81, kCropI420ToRgbOp = 83, kCropRotateOp = 85,
                   kCropNv21ToRgbOp = 89, kCropNv21RotateOp = 90, kCropRgbToGrayRotateOp = 98;

// The type of the argument decides how many bytes are written and in what form: 1u and 0.2f each
// fill four bytes, but 0.2 without the f would be a double and run eight bytes, over the next
// field. Nothing checks the offset against the record's size. The memcpy makes any alignment of
// the field acceptable.
template <class T>
void put(uint8_t* record, uint32_t byte, T value) {
  std::memcpy(record + byte, &value, sizeof value);
}

// Sets only the op type, the inputs and the parameter writer; everything else keeps LayerSpec's
// defaults. A caller that needs constants, a second output or an 8-bit result changes the returned
// spec before it hands it to b.layer(), as shapeChain and cameraChain do.
builder::LayerSpec layer(uint32_t opType, std::vector<builder::TensorId> inputs,
                         std::function<void(uint8_t*)> params = {}) {
  builder::LayerSpec spec{.opType = opType, .inputs = std::move(inputs)};
  spec.params = std::move(params);
  return spec;
}

// The last step of each chain, after b.output(). It reports no status of its own: runDamaged tells
// a seed that could not be built by its empty net block and returns 3.
builder::Blobs built(builder::NetBuilder& b) {
  builder::Blobs out;
  b.build(out);
  return out;
}

}  // namespace

// HardSwish and TanH of one input summed, channels moved last and back by a reshape, a softmax
// across the channels, its channel maximum mask and the channel mean.
builder::Blobs operatorChain() {
  builder::NetBuilder b;
  const builder::TensorId x = b.input(1, 4, 5, 6);
  const auto a = b.layer(layer(kHardSwishOp, {x}))[0];
  const auto t = b.layer(layer(kTanHOp, {x}))[0];
  const auto s = b.layer(layer(kEltwiseOp, {a, t}, [](uint8_t* r) { r[32] = 1; }))[0];
  const auto p = b.layer(layer(kPermuteOp, {s}))[0];
  // The permuted tensor still holds 4 x 5 x 6 = 120 values, which is what the last three dims
  // multiply to. A reshape moves no values, so the four channels seen by the softmax are runs of
  // the channels-last data, not the channels of the input.
  const auto r = b.layer(layer(kReshapeOp, {p}, [](uint8_t* w) {
    const int32_t dims[4] = {0, 4, 5, 6};
    std::memcpy(w + 32, dims, sizeof dims);
  }))[0];
  const auto m = b.layer(layer(kSoftmaxOp, {r}))[0];
  const auto mask = b.layer(layer(kChannelMaxMaskOp, {m}))[0];
  b.output(b.layer(layer(kReductionOp, {mask}, [](uint8_t* w) { w[40] = 1; }))[0]);
  return built(b);
}

// Normalisations, resamplers and crops of one picture, then the detection head over priors of its
// feature map; the channel picks run on side branches.
builder::Blobs resampleChain() {
  builder::NetBuilder b;
  const builder::TensorId x = b.input(1, 4, 6, 6);
  const auto n = b.layer(layer(kNormalizeOp, {x}, [](uint8_t* r) {
    const float scales[4] = {0.5f, 1.0f, 2.0f, 1.5f};
    std::memcpy(r + 48, scales, sizeof scales);
  }))[0];
  const auto i = b.layer(layer(kInstanceNormOp, {n}, [](uint8_t* r) {
    put(r, 32, 1e-3f);
    put(r, 40, 1u);
  }))[0];
  const auto l2 = b.layer(layer(kNormalizeNNOp, {i}))[0];
  // From here to the ArgMax runs a side branch; the detection head reads none of it. The resize
  // gives 9 x 10, and the crop after it takes 6 x 8 from row 1, column 2, so it ends at row 7 and
  // exactly at column 10. A smaller resize needs a smaller window too.
  const auto big = b.layer(layer(kResizeBilinearOp, {l2}, [](uint8_t* r) {
    put(r, 36, 1u);
    put(r, 40, 9);
    put(r, 44, 10);
  }))[0];
  const auto crop = b.layer(layer(kCropOp, {big}, [](uint8_t* r) {
    const int32_t window[4] = {1, 2, 6, 8};
    std::memcpy(r + 32, window, sizeof window);
  }))[0];
  const auto up = b.layer(layer(kUpSampleOp, {crop}))[0];
  const auto nearest = b.layer(layer(kResizeNearestOp, {up}, [](uint8_t* r) {
    put(r, 32, 2u);
    put(r, 40, 4);
    put(r, 44, 4);
  }))[0];
  const auto space = b.layer(layer(kDepth2SpaceOp, {nearest}, [](uint8_t* r) {
    put(r, 36, 2u);
    put(r, 44, 1u);
  }))[0];
  b.layer(layer(kArgMaxOp, {space}, [](uint8_t* r) { put(r, 32, 3u); }));
  // Forks from the instance norm, not from the resized picture, so that the map stays 6 x 6 and
  // its cells match the priors.
  const auto share = b.layer(layer(kThresholdNormalizeOp, {i}, [](uint8_t* r) { put(r, 40, 0.2f); }))[0];
  const auto same = b.layer(layer(kEqualSelectOp, {share, share}))[0];

  // One prior a cell over the 6 x 6 map: the picture's 144 values are its regressions, the top half
  // of the shares the scores of two classes.
  const auto priors = b.layer(layer(kPriorBoxOp, {x, x}, [](uint8_t* r) {
    put(r, 48, 0.1f);
    put(r, 64, 1);
    put(r, 68, 2.0f);
    put(r, 188, 1);
    put(r, 444, 1);
  }))[0];
  const auto deltas = b.layer(layer(kFlattenOp, {x}))[0];
  // The window is top, left, height, width: rows 0 to 2 of all 6 columns. With 4 channels that
  // leaves 4 x 3 x 6 = 72 scores, two for each of the 36 priors, while the 144 regressions are
  // four for each. Changing the input's size or this window alone breaks that match.
  const auto half = b.layer(layer(kCropOp, {same}, [](uint8_t* r) {
    const int32_t window[4] = {0, 0, 3, 6};
    std::memcpy(r + 32, window, sizeof window);
  }))[0];
  const auto scores = b.layer(layer(kFlattenOp, {half}))[0];
  b.output(b.layer(layer(kDetectionOutputOp, {deltas, scores, priors}, [](uint8_t* r) {
    put(r, 32, 2);
    put(r, 48, 0.45f);
    put(r, 52, 8);
    put(r, 68, 6);
    put(r, 72, 0.01f);
  }))[0]);
  return built(b);
}

// Both variants share the geometry and differ in element type, constants and activation. The 8-bit
// one states its quantised weights and its multiplier by hand, unlike conv3dChain, which leaves
// that to the builder.
builder::Blobs cacheBlockedChain(bool bytes) {
  struct Conv {
    uint32_t outC, k, stride, group;
    int32_t pad;
  };
  const auto conv = [](builder::NetBuilder& b, builder::TensorId in, uint32_t inC, const Conv& cv,
                       bool bytes) {
    builder::LayerSpec spec{.opType = static_cast<uint32_t>(layers::OpType::kConv), .inputs = {in}};
    // Weights of one layer: each output channel sees inC / group input channels. The first layer
    // has 4 * 3 * 3 * 3 = 108, the depthwise one 4 * (4 / 4) * 3 * 3 = 36. The group must divide
    // inC, as the division drops any remainder.
    const uint32_t count = cv.outC * (inC / cv.group) * cv.k * cv.k;
    if (bytes) {
      builder::Constant w{
          cv.outC, inC / cv.group, cv.k, cv.k, DType::kUint8, std::vector<uint8_t>(count, 140), 128};
      // The bias is given as raw bytes, hence four zero bytes for each 32-bit value.
      builder::Constant bias{cv.outC, 1, 1, 1, DType::kInt32, std::vector<uint8_t>(cv.outC * 4, 0), 0};
      spec.constants = {w, bias};
      spec.outputType = DType::kUint8;
      spec.outputZeroPoint = 10;
    } else {
      spec.constants = {
          builder::floats(std::vector<float>(count, 0.125f), cv.outC, inC / cv.group, cv.k, cv.k),
          builder::floats(std::vector<float>(cv.outC, 0.5f), cv.outC)};
    }
    spec.cacheBlocked = true;
    // True for the first of the four layers only: the others have stride 2 or a 1x1 kernel.
    spec.winograd = cv.k == 3 && cv.stride == 1;
    // Copies of cv and bytes are captured, because cv refers to a temporary of the call and the
    // spec holding this function may outlive it.
    spec.params = [cv, bytes](uint8_t* r) {
      auto& L = *reinterpret_cast<ConvLayer*>(r);
      L.group = cv.group, L.numOutput = cv.outC, L.kernelH = L.kernelW = cv.k;
      L.strideH = L.strideW = cv.stride, L.dilationH = L.dilationW = 1;
      L.padTop = L.padLeft = L.padBottom = L.padRight = cv.pad, L.hasBias = 1;
      L.activation = bytes ? 0 : 1;
      if (bytes) {
        const int32_t multiplier = 1 << 20;
        // The same places as kMultiplierByte and kShiftByte in net_fuzz.cpp. The shift is a single
        // byte here, so a four-byte write at 123 would spill into the next field.
        std::memcpy(r + 116, &multiplier, sizeof multiplier);
        r[123] = 24;
      }
    };
    return b.layer(spec)[0];
  };
  builder::NetBuilder b;
  auto x = b.input(1, 3, 8, 9, bytes ? DType::kUint8 : DType::kFloat32, bytes ? 3 : 0);
  // The third argument repeats the channel count of the tensor passed in (3, 4, 4, 5) and must
  // equal the outC of the layer before, since the weight count is derived from it.
  x = conv(b, x, 3, {4, 3, 1, 1, 1}, bytes);
  x = conv(b, x, 4, {4, 3, 2, 4, 1}, bytes);
  x = conv(b, x, 4, {5, 1, 1, 1, 0}, bytes);
  b.output(conv(b, x, 5, {3, 3, 2, 1, 0}, bytes));
  return built(b);
}

builder::Blobs poolingProductChain() {
  builder::NetBuilder b;
  const auto x = b.input(1, 1, 4, 6);
  // Two outputs are asked for, the pooled values and the mask, and the unpooling needs both.
  // Pooling 2x2 at stride 2 turns 4 x 6 into 2 x 3; the size written at byte 48 restores 4 x 6.
  builder::LayerSpec pool{
      .opType = static_cast<uint32_t>(layers::OpType::kPooling), .inputs = {x}, .outputs = 2};
  pool.params = [](uint8_t* r) {
    auto& L = *reinterpret_cast<PoolingLayer*>(r);
    L.sizeRule = 2, L.kernelH = L.kernelW = 2, L.strideH = L.strideW = 2, L.method = 0;
  };
  const auto pooled = b.layer(pool);
  builder::LayerSpec unpool{.opType = kUnpoolingOp, .inputs = {pooled[0], pooled[1]}};
  unpool.params = [](uint8_t* r) {
    const int32_t size[2] = {4, 6};
    std::memcpy(r + 48, size, sizeof size);
  };
  const auto u = b.layer(unpool)[0];
  // (4, 6) x a constant (6, 3).
  builder::LayerSpec matmul{.opType = kMatMulOp, .inputs = {u}};
  matmul.constants = {builder::floats(std::vector<float>(18, 0.25f), 1, 1, 6, 3)};
  matmul.params = [](uint8_t* r) {
    const uint32_t words[3] = {1, 2, 3};  // ReLU, the constant on the right, three columns
    std::memcpy(r + 32, words, sizeof words);
  };
  const auto m = b.layer(matmul)[0];
  builder::LayerSpec fc{.opType = kInnerProductOp, .inputs = {m}};
  // The product before it is 4 x 3, so each of the 5 outputs has 12 weights. Another column count
  // in the MatMul changes this 12 as well.
  fc.constants = {builder::floats(std::vector<float>(5 * 12, 0.5f), 5, 12, 1, 1),
                  builder::floats(std::vector<float>(5, 1.0f), 5)};
  fc.params = [](uint8_t* r) {
    const uint32_t outputs = 5, bias = 1;
    std::memcpy(r + 52, &outputs, sizeof outputs);
    std::memcpy(r + 44, &bias, sizeof bias);
  };
  b.output(b.layer(fc)[0]);
  return built(b);
}

builder::Blobs conv3dChain(bool bytes) {
  struct Conv3D {
    uint32_t inC, outC, group, packing, stride, padMode;
    uint32_t k[3];
  };
  const auto conv = [bytes](builder::NetBuilder& b, builder::TensorId x, const Conv3D& c) {
    builder::LayerSpec spec{.opType = kConv3DOp, .inputs = {x}};
    spec.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
    spec.packing = c.packing;
    // For the grouped layer: 27 taps, 4 / 2 = 2 input channels for an output, so perOut is 54 and
    // the layer has 4 * 54 = 216 weights.
    const uint32_t taps = c.k[0] * c.k[1] * c.k[2], perOut = c.inC / c.group * taps;
    std::vector<float> w(c.outC * perOut);
    // Cycles through seven values from -0.3 to 0.3, so the weights have both signs and are not all
    // alike. They are float in the 8-bit variant too, where spec.quantise hands the conversion to
    // the builder.
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i % 7) * 0.1f - 0.3f;
    spec.constants = {builder::floats(w, c.outC, perOut),
                      builder::floats(std::vector<float>(c.outC, 0.5f), c.outC)};
    spec.quantise = bytes;
    spec.outputScale = 0.05f;
    spec.outputZeroPoint = bytes ? 128 : 0;
    spec.params = [c](uint8_t* r) {
      put<uint32_t>(r, 44, c.padMode);
      put<uint32_t>(r, 48, c.group);
      put<uint32_t>(r, 52, c.outC);
      // Three neighbouring groups of three words, one word an axis: the last axis writes bytes 64,
      // 76 and 88, and the pads follow at 92.
      for (uint32_t a = 0; a < 3; ++a) {
        put<uint32_t>(r, 56 + 4 * a, c.k[a]);
        put<uint32_t>(r, 68 + 4 * a, c.stride);
        put<uint32_t>(r, 80 + 4 * a, 1);
      }
      // All six pads are written whatever the pad mode says.
      for (const uint32_t pad : {92u, 96u, 100u, 104u, 108u, 112u}) put<uint32_t>(r, pad, 1);
      put<uint32_t>(r, 116, 1);
    };
    return b.layer(spec)[0];
  };
  builder::NetBuilder b;
  auto x = b.input5D(1, 3, 4, 5, 6, bytes ? DType::kUint8 : DType::kFloat32, bytes ? 128 : 0, 1.0f / 128);
  // Each call has its own packing and its own pad mode, so dropping one loses the cover of both.
  // The last kernel, 1 x 2 x 3, is the only one whose axes differ.
  x = conv(b, x, {3, 4, 1, 20, 1, 0, {3, 3, 3}});
  x = conv(b, x, {4, 4, 2, 32, 2, 2, {3, 3, 3}});
  x = conv(b, x, {4, 4, 1, 44, 1, 1, {3, 3, 3}});
  b.output(conv(b, x, {4, 3, 1, 45, 1, 3, {1, 2, 3}}));
  return built(b);
}

// A sigmoid, rows and columns swapped, the channels sliced, shuffled, cut in strides, tiled and moved
// into depth; a hard sigmoid on a side branch.
builder::Blobs shapeChain() {
  builder::NetBuilder b;
  const builder::TensorId x = b.input(1, 4, 6, 6);
  b.layer(layer(kHardSigmoidOp, {x}, [](uint8_t* r) {
    put(r, 32, 0.2f);
    put(r, 36, 0.5f);
  }));
  const auto s = b.layer(layer(kSigmoidOp, {x}))[0];
  const auto t = b.layer(layer(kTransposeOp, {s}, [](uint8_t* r) {
    const uint32_t order[4] = {0, 1, 3, 2};
    std::memcpy(r + 40, order, sizeof order);
  }))[0];
  builder::LayerSpec slice = layer(kSliceOp, {t}, [](uint8_t* r) {
    const int32_t words[2] = {1, 1};  // along the channels, at 1
    std::memcpy(r + 32, words, sizeof words);
    put(r, 124, 2);
  });
  slice.outputs = 2;
  // Cut at channel 1, the four channels become pieces of 1 and 3. Only the second goes on, and the
  // shuffle's 3 fits its three channels.
  const auto pieces = b.layer(slice);
  const auto shuffled = b.layer(layer(kShuffleChannelOp, {pieces[1]}, [](uint8_t* r) { r[32] = 3; }))[0];
  // The begin, end and step entries are placed by dimension, so those for axes 2 and 3 stand third
  // and fourth. Rows 1 and 3 remain, and columns 1, 3 and 5, as the end of 1000 lies past the 6
  // columns. The fields lie 20 bytes apart, but these arrays fill only 16 of them.
  const auto cut = b.layer(layer(kStridedSliceOp, {shuffled}, [](uint8_t* r) {
    const int32_t axes[5] = {2, 3, -1, -1, -1}, begin[4] = {0, 0, 1, 1}, end[4] = {0, 0, 4, 1000},
                  step[4] = {1, 1, 2, 2};
    std::memcpy(r + 32, axes, sizeof axes);
    std::memcpy(r + 52, begin, sizeof begin);
    std::memcpy(r + 72, end, sizeof end);
    std::memcpy(r + 92, step, sizeof step);
  }))[0];
  // Doubles the channels from 3 to 6 and the columns from 3 to 6. The 2 rows and 6 columns that
  // result both divide by the block of 2 in the next layer.
  const auto tiled = b.layer(layer(kTileOp, {cut}, [](uint8_t* r) {
    const int32_t repeats[4] = {1, 2, 1, 2};
    std::memcpy(r + 48, repeats, sizeof repeats);
  }))[0];
  b.output(b.layer(layer(kSpace2DepthOp, {tiled}, [](uint8_t* r) {
    const uint32_t words[3] = {2, 0, 0};
    std::memcpy(r + 36, words, sizeof words);
  }))[0]);
  return built(b);
}

// One 8-bit frame in the NV21 layout read by the camera layers as each of their sources: packed 4:2:2
// rows to RGB bilinearly, then cropped again into the output; on side branches planar 4:2:2, 4:2:0
// and NV21 to RGB (plain, cropped and rotated), NV21 and U Y V Y to I444 planes, and the cropped RGB
// back to I420, NV21 and YUYV, rotated and turned gray.
builder::Blobs cameraChain() {
  builder::NetBuilder b;
  const auto x = b.input(1, 2, 6, 16, DType::kUint8, 0, 1.0f, Layout::kNv21);
  // Adds one camera layer with an 8-bit output and its words from byte 32 on. An empty list writes
  // nothing, which suits the plain conversions. The list is captured by value, so the spec does
  // not depend on the caller's temporary.
  const auto crop = [&](uint32_t opType, builder::TensorId in, std::vector<uint32_t> words) {
    builder::LayerSpec spec = layer(opType, {in}, [words](uint8_t* r) {
      if (!words.empty()) std::memcpy(r + 32, words.data(), words.size() * sizeof(uint32_t));
    });
    spec.outputType = DType::kUint8;
    return b.layer(spec)[0];
  };
  const auto rgb = crop(kCropYuyvToRgbOp, x, {1, 1, 4, 6, 1, 0, 5, 7});
  crop(kCropYuv422PToRgbOp, x, {2, 0, 6, 10, 0, 1, 13, 3});
  crop(kCropUyvyToI444Op, x, {1, 1, 4, 5, 1, 5, 4});
  crop(kCropNv21ToI444Op, x, {3, 2, 3, 9, 1, 7, 5});
  crop(kCropI420ToRgbOp, x, {2, 2, 4, 8, 1, 0, 5, 3});
  crop(kCropNv21ToRgbOp, x, {1, 0, 5, 9, 0, 1, 8, 4});
  for (const uint32_t op : {kNv21ToRgbOp, kI420ToRgbOp, kYuyvToRgbOp}) crop(op, x, {});
  // Rotated crops: crop h, w, angle, centre x, y, output centre x, y (from word 10), zoom, output h, w.
  const auto rotated = [&](uint32_t opType, builder::TensorId in) {
    builder::LayerSpec spec = layer(opType, {in}, [](uint8_t* r) {
      const int32_t words[7] = {4, 4, 30, 5, 3, 2, 2};
      std::memcpy(r + 40, words, sizeof words);
      // The seven words end at byte 68, so the word there is skipped and keeps what the builder
      // put in it.
      put(r, 72, 1.0f);
      put(r, 76, 5);
      put(r, 80, 5);
    });
    spec.outputType = DType::kUint8;
    return b.layer(spec)[0];
  };
  rotated(kCropNv21RotateOp, x);
  // Both the net's output and the source of the conversions and rotations below, whose own results
  // no layer reads.
  const auto small = crop(kCropResizeOp, rgb, {0, 1, 6, 5, 1, 4, 4});
  for (const uint32_t op : {kRgbToI420Op, kRgbToNv21Op, kRgbToYuyvOp}) crop(op, small, {});
  rotated(kCropRotateOp, small);
  rotated(kCropRgbToGrayRotateOp, small);
  b.output(small);
  return built(b);
}

}  // namespace vorta::ovra::fuzz
