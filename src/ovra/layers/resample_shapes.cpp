/*
 * Computes output dims for layers that resize, rearrange, pad, crop, tile or gather. The rules are
 * independent of each other and share only the ShapeView helpers, with quotient serving the two
 * resize rules. Sizes come from input dims combined with parameter words, or straight from stored
 * words where a layer carries an explicit size. Many rules set only n, c, h and w and leave the
 * output's fifth dim as it was. Nearest resize is the one rule here that also writes parameters
 * back.
 */
#include "ovra/layers/shape_rules.h"

namespace vorta::ovra::layers {
namespace {

// The divisor is input size over output size, so 0.5 doubles: 10 / 0.5 = 20. Fractions are cut, so
// 7 / 2 gives 3, and a zero divisor gives size 0 instead of infinity.
int32_t quotient(int32_t size, float divisor) {
  return divisor == 0.0f ? 0 : truncToI32(static_cast<float>(size) / divisor);
}

}  // namespace

uint32_t resizeBilinearShape(const ShapeView& v) {
  if (v.outputCount() != 1) return kZelNBadArgument;
  Tensor& out = v.output();
  if (v.inputCount() == 2) {
    // The second input supplies n and c as well as the size. Depth is taken from its word
    // unchanged here, whereas the one-input path below turns a stored 0 into 1.
    copy4(out, v.input(1));
    setDim(out, 4, v.i32(61));
    return kZelNOk;
  }
  if (v.inputCount() != 1) return kZelNBadArgument;
  const Tensor& in = v.input();
  const int32_t storedH = v.i32(40), storedW = v.i32(44);
  int32_t h, w, d;
  // One nonzero word is enough to select the stored size, and the other is then used even if it is
  // 0.
  if (storedH != 0 || storedW != 0) {
    h = storedH;
    w = storedW;
    d = v.i32(61) == 0 ? 1 : v.i32(61);
  } else {
    h = quotient(dim(in, 2), v.f32(49));
    w = quotient(dim(in, 3), v.f32(53));
    d = v.f32(57) == 0.0f ? 1 : quotient(dim(in, 4), v.f32(57));
  }
  setDims4(out, dim(in, 0), dim(in, 1), h, w);
  setDim(out, 4, d);
  return kZelNOk;
}

uint32_t resizeNearestShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  const int32_t storedH = v.i32(40), storedW = v.i32(44);
  int32_t h, w;
  bool fromRatios = false;
  if (storedH != 0 || storedW != 0) {
    h = storedH;
    w = storedW;
  } else if (v.f32(56) == 0.0f && v.f32(60) == 0.0f) {
    h = quotient(dim(in, 2), v.f32(48));
    w = quotient(dim(in, 3), v.f32(52));
    // With ratio 2, input 11 gives size 5. Rewriting the ratio as 11 / 5 = 2.2 would turn a later
    // input of 20 into 9 instead of 10.
    fromRatios = true;
  } else {
    h = quotient(dim(in, 2), v.f32(56));
    w = quotient(dim(in, 3), v.f32(60));
  }
  setDims4(v.output(), dim(in, 0), dim(in, 1), h, w);
  // A size taken from the stored ratios keeps them: recomputing them from the truncated size would
  // move the size on every reshape.
  if (fromRatios) return kZelNOk;
  // The zero test keeps infinity and NaN out of the layer when an output size is 0, or is 1 in the
  // aligned case.
  const auto ratio = [](int32_t num, int32_t den) {
    return den == 0 ? 0.0f : static_cast<float>(num) / static_cast<float>(den);
  };
  // For input 4 and output 8, mode 0 stores 0.5 and mode 1 stores 3/7. Other modes leave both
  // words alone.
  switch (v.u32(32)) {
    case 0:
      v.setF32(48, ratio(dim(in, 2), h));
      v.setF32(52, ratio(dim(in, 3), w));
      break;
    case 1:
      // Aligned corners with a single output row or column sample the first one.
      v.setF32(48, ratio(sub(dim(in, 2), 1), sub(h, 1)));
      v.setF32(52, ratio(sub(dim(in, 3), 1), sub(w, 1)));
      break;
    default: break;
  }
  return kZelNOk;
}

uint32_t upSampleShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  const int32_t f = v.i32(36);
  setDims4(v.output(), dim(in, 0), dim(in, 1), mul(dim(in, 2), f), mul(dim(in, 3), f));
  return kZelNOk;
}

uint32_t upSample3dShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  Tensor& out = v.output();
  // The factors are stored as depth, width, height from 32 upward, the reverse of what the dim
  // order suggests.
  setDims4(out, dim(in, 0), dim(in, 1), mul(dim(in, 2), v.i32(40)), mul(dim(in, 3), v.i32(36)));
  setDim(out, 4, mul(dim(in, 4), v.i32(32)));
  return kZelNOk;
}

uint32_t depth2SpaceShape(const ShapeView& v) {
  if (!kOneToOne.fit(v) || v.u32(40) > 1) return kZelNBadArgument;
  const Tensor& in = v.input();
  Tensor& out = v.output();
  const int32_t b = v.i32(36);
  const int32_t b2 = mul(b, b);
  setDim(out, 0, dim(in, 0));
  // Multiplying the truncated quotient back detects a remainder: with block 2, 12 channels become
  // 3, while 10 give 2 * 4 = 8 and are refused. A zero block also fails here unless the channel
  // count is 0, because div then returns 0.
  if (mul(div(dim(in, 1), b2), b2) != dim(in, 1)) return kZelNBadArgument;
  setDims4(out, dim(in, 0), div(dim(in, 1), b2), mul(dim(in, 2), b), mul(dim(in, 3), b));
  return kZelNOk;
}

uint32_t space2DepthShape(const ShapeView& v) {
  if (!kOneToOne.fit(v) || v.u32(40) != 0) return kZelNBadArgument;
  const Tensor& in = v.input();
  Tensor& out = v.output();
  const int32_t b = v.i32(36);
  setDim(out, 0, dim(in, 0));
  if (mul(div(dim(in, 2), b), b) != dim(in, 2) || mul(div(dim(in, 3), b), b) != dim(in, 3))
    return kZelNBadArgument;
  // The element count is preserved: with block 2, dims 1, 3, 4, 6 become 1, 12, 2, 3.
  setDims4(out, dim(in, 0), mul(mul(b, b), dim(in, 1)), div(dim(in, 2), b), div(dim(in, 3), b));
  return kZelNOk;
}

uint32_t batch2SpaceShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  const int32_t b = v.i32(32);
  const int32_t b2 = mul(b, b);
  // Batch must be a multiple of the squared block, as it pays for growth in both height and width:
  // 8 with block 2 leaves 2.
  if (mul(div(dim(in, 0), b2), b2) != dim(in, 0)) return kZelNBadArgument;
  setDims4(v.output(), div(dim(in, 0), b2), dim(in, 1), mul(dim(in, 2), b), mul(dim(in, 3), b));
  return kZelNOk;
}

uint32_t space2BatchShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  const int32_t b = v.i32(32);
  if (mul(div(dim(in, 2), b), b) != dim(in, 2) || mul(div(dim(in, 3), b), b) != dim(in, 3))
    return kZelNBadArgument;
  setDims4(v.output(), mul(mul(b, b), dim(in, 0)), dim(in, 1), div(dim(in, 2), b), div(dim(in, 3), b));
  return kZelNOk;
}

uint32_t paddingShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  Tensor& out = v.output();
  // Each dim has a before and after pair, 8 bytes apart: n at 40 and 44, c at 48 and 52, h at 56
  // and 60, w at 64 and 68. The words are signed, so a negative pad shrinks the dim.
  for (uint32_t k = 0; k < 4; ++k) setDim(out, k, add(add(v.i32(40 + 8 * k), dim(in, k)), v.i32(44 + 8 * k)));
  return kZelNOk;
}

uint32_t padding3dShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  Tensor& out = v.output();
  // Pads before and after: n at 36, h at 44, w at 52, c at 60, d at 72.
  constexpr uint32_t kPadAt[5] = {36, 60, 44, 52, 72};
  for (uint32_t k = 0; k < 5; ++k)
    setDim(out, k, add(add(v.i32(kPadAt[k]), dim(in, k)), v.i32(kPadAt[k] + 4)));
  return kZelNOk;
}

uint32_t cropShape(const ShapeView& v) {
  if (v.outputCount() != 1) return kZelNBadArgument;
  // With no inputs the reference binds to the output, which avoids indexing an empty list; the
  // switch then refuses that count.
  const Tensor& first = v.inputCount() >= 1 ? v.input(0) : v.output();
  int32_t c;
  switch (v.inputCount()) {
    case 1: c = dim(first, 1); break;
    case 2:
      if (!is(first.layout, Layout::kYPlane) ||
          !(is(v.input(1).layout, Layout::kUvPlane) || is(v.input(1).layout, Layout::kVuPlane))) {
        return kZelNBadArgument;
      }
      // The planes' channels are summed, so a 1-channel Y and a 2-channel chroma plane give 3.
      c = add(dim(first, 1), dim(v.input(1), 1));
      break;
    case 3: {
      // U and V may come in either order, but one of each is required; two planes of the same kind
      // match neither test.
      const bool vu = is(v.input(1).layout, Layout::kVPlane) && is(v.input(2).layout, Layout::kUPlane);
      const bool uv = is(v.input(1).layout, Layout::kUPlane) && is(v.input(2).layout, Layout::kVPlane);
      if (!is(first.layout, Layout::kYPlane) || !(vu || uv)) return kZelNBadArgument;
      c = add(add(dim(first, 1), dim(v.input(1), 1)), dim(v.input(2), 1));
      break;
    }
    default: return kZelNBadArgument;
  }
  // The stored size is an upper limit: 300 against an input height of 224 gives 224. With several
  // planes, the first one sets the bounds.
  setDims4(v.output(), dim(first, 0), c, std::min(v.i32(40), dim(first, 2)),
           std::min(v.i32(44), dim(first, 3)));
  return kZelNOk;
}

uint32_t tileShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  Tensor& out = v.output();
  // Only when all four repeat words are 0 do the absolute dims apply. If just some are 0, the
  // multiplying path runs and those dims become 0.
  if (v.u32(48) == 0 && v.u32(52) == 0 && v.u32(56) == 0 && v.u32(60) == 0) {
    setDims4(out, v.i32(32), v.i32(36), v.i32(40), v.i32(44));
    setDim(out, 4, v.i32(68) == 0 ? 1 : v.i32(68));
    return kZelNOk;
  }
  for (uint32_t k = 0; k < 4; ++k) setDim(out, k, mul(dim(in, k), v.i32(48 + 4 * k)));
  // A zero depth repeat leaves the output's fifth dim unwritten.
  if (v.i32(64) != 0) setDim(out, 4, mul(dim(in, 4), v.i32(64)));
  return kZelNOk;
}

uint32_t gatherShape(const ShapeView& v) {
  if (!Counts{2, 2, 1, 1}.fit(v)) return kZelNBadArgument;
  const Tensor& data = v.input(0);
  const Tensor& indices = v.input(1);
  const int32_t axis = v.i32(32);
  if (dim(data, 4) != 1 || dim(indices, 4) != 1 || axis < 0 || axis > 4) return kZelNBadArgument;
  Tensor& out = v.output();
  copy5(out, data);
  setDim(out, static_cast<uint32_t>(axis), dim(indices, static_cast<uint32_t>(axis)));
  if (v.u32(36) == 4) {
    // All three values are read before the first write, since the rotation overwrites its own
    // sources. Dims c, h, w of 3, 4, 5 become 5, 3, 4.
    const int32_t c = dim(out, 1), h = dim(out, 2), w = dim(out, 3);
    setDim(out, 1, w);
    setDim(out, 2, c);
    setDim(out, 3, h);
  }
  return kZelNOk;
}

uint32_t gridSampleShape(const ShapeView& v) {
  if (v.outputCount() != 1) return kZelNBadArgument;
  const Tensor* grid;
  if (v.inputCount() == 1) {
    // Without a grid there is no size to derive, so the call succeeds and leaves the output dims
    // as they are.
    if (v.constantCount() == 0) return kZelNOk;
    grid = &v.constant();
  } else if (v.inputCount() == 2) {
    grid = &v.input(1);
  } else {
    return kZelNBadArgument;
  }
  const Tensor& in = v.input();
  Tensor& out = v.output();
  if (dim(*grid, 3) == 2) {
    setDims4(out, dim(in, 0), dim(in, 1), dim(*grid, 1), dim(*grid, 2));
  } else if (dim(*grid, 3) == 3) {
    // A 5-D grid keeps its depth, height and width in c, d and h, with the 3 coordinates in w.
    // Grid dims c=8, h=32, w=3, d=16 therefore give output height 16, width 32 and depth 8.
    setDims4(out, dim(in, 0), dim(in, 1), dim(*grid, 4), dim(*grid, 2));
    setDim(out, 4, dim(*grid, 1));
  } else {
    return kZelNBadArgument;
  }
  return kZelNOk;
}

uint32_t inverseShape(const ShapeView& v) {
  if (v.inputCount() != 1 || v.outputCount() < 1) return kZelNBadArgument;
  const Tensor& in = v.input();
  if (in.h != in.w) {
    std::printf("Wrong dimSize in Inverse op. width[%d] & height[%d] must same.\n", in.w, in.h);
    return kZelNBadArgument;
  }
  copy4(v.output(), in);
  return kZelNOk;
}

uint32_t storedWidthShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  setDims4(v.output(), dim(in, 0), dim(in, 1), dim(in, 2), v.i32(36));
  return kZelNOk;
}

uint32_t storedSizeShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  setDims4(v.output(), dim(in, 0), dim(in, 1), v.i32(60), v.i32(64));
  return kZelNOk;
}

uint32_t pairedStoredSizeShape(const ShapeView& v) {
  if (!Counts{2, 2, 1, 1}.fit(v)) return kZelNBadArgument;
  // Batch comes from the second input and channels from the first, so swapping the inputs changes
  // the result.
  setDims4(v.output(), dim(v.input(1), 0), dim(v.input(0), 1), v.i32(32), v.i32(36));
  return kZelNOk;
}

uint32_t storedChannelsShape(const ShapeView& v) {
  if (!Counts{2, 2, 1, 1}.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  // The second input is required by the count test, but its dims play no part.
  setDims4(v.output(), dim(in, 0), v.i32(40), dim(in, 2), dim(in, 3));
  return kZelNOk;
}

}  // namespace vorta::ovra::layers
