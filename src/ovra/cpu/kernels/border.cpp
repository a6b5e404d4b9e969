/*
 * Copies channel planes into larger ones and fills the added edge with a constant or with the
 * nearest source value. The float entry points differ in what they check, report and clear, and
 * share one row loop, borderPlanes, which trusts its arguments. The byte version has its own loop,
 * because its rows have pitches and its bottom and right borders follow from the destination size.
 * Source and destination must not overlap, since source rows are still read after destination rows
 * have been written.
 */
#include "ovra/cpu/kernels/border.h"
#include "ovra/cpu/kernels/kernel_log.h"

#include <algorithm>
#include <cstdio>

namespace vorta::ovra {

namespace {

bool knownType(int32_t type) {
  return type == static_cast<int32_t>(BorderType::kConstant) ||
         type == static_cast<int32_t>(BorderType::kReplicate);
}

// Expects a known type and pads that are not negative. Output rows are packed at wp floats with no
// row padding; only whole planes have a separate stride.
void borderPlanes(const float* in, int32_t channels, int32_t h, int32_t w, int32_t inPlane, Pads pads,
                  int32_t type, float fill, float* out, int32_t outPlane) {
  // An empty image has no edge value to repeat, so replicate falls back to the fill value, which
  // also keeps the clamp below from getting an upper bound of -1.
  const bool replicate = type == static_cast<int32_t>(BorderType::kReplicate) && h > 0 && w > 0;
  const int32_t wp = pads.left + w + pads.right;
  const int32_t hp = pads.top + h + pads.bottom;
  for (int32_t c = 0; c < channels; ++c) {
    const float* src = in + static_cast<int64_t>(c) * inPlane;
    float* plane = out + static_cast<int64_t>(c) * outPlane;
    for (int32_t y = 0; y < hp; ++y) {
      float* row = plane + static_cast<int64_t>(y) * wp;
      const int32_t sy = y - pads.top;
      if (!replicate && (sy < 0 || sy >= h)) {
        std::fill(row, row + wp, fill);
        continue;
      }
      // The clamp matters only for replicate, as constant rows outside the image are done by now.
      // With top = 2 and h = 3, output row 0 (sy = -2) takes source row 0 and output row 6 (sy =
      // 4) takes row 2. Corners then repeat the corner values of the image.
      const float* s = src + static_cast<int64_t>(std::clamp(sy, 0, h - 1)) * w;
      std::fill(row, row + pads.left, replicate ? s[0] : fill);
      std::copy(s, s + w, row + pads.left);
      std::fill(row + pads.left + w, row + wp, replicate ? s[w - 1] : fill);
    }
  }
}

}  // namespace

uint32_t makeBorder(const float* in, int32_t channels, int32_t h, int32_t w, int32_t inPlane, Pads pads,
                    int32_t type, float fill, float* out, int32_t outPlane) {
  if (!knownType(type)) {
    OVRA_KERNEL_TAG_LOG("mf_ZelN_MakeBorder3D_C_FL", "Error: the padding type (%d).\n", type);
    return kZelNBadArgument;
  }
  if (pads.anyNegative()) {
    OVRA_KERNEL_TAG_LOG("mf_ZelN_MakeBorder3D_C_FL",
                        "Error: Padding(Top, Left, Bottom, Right): %d %d %d %d\n", pads.top, pads.left,
                        pads.bottom, pads.right);
    return kZelNBadArgument;
  }
  borderPlanes(in, channels, h, w, inPlane, pads, type, fill, out, outPlane);
  return kZelNOk;
}

// outFloats bounds only the clearing; the bordered planes themselves must already fit in the
// block.
void makeZeroBorderBlock(const float* in, int32_t channels, int32_t h, int32_t w, int32_t inPlane, Pads pads,
                         float* out, int32_t outPlane, uint64_t outFloats) {
  const uint64_t bordered = uint64_t(pads.top + h + pads.bottom) * uint64_t(pads.left + w + pads.right);
  uint64_t next = 0;  // the first position after the last plane's bordered rows
  for (int32_t c = 0; c < channels; ++c) {
    const uint64_t start = uint64_t(c) * uint64_t(outPlane);
    // With 12 bordered floats, planes 16 apart, 2 channels and a block of 40, this clears 12 to 15
    // and the fill after the loop clears 28 to 39. With no channels, that last fill clears the
    // whole block.
    if (const uint64_t end = std::min(start, outFloats); end > next) std::fill(out + next, out + end, 0.0f);
    next = std::max(next, start + bordered);
  }
  if (next < outFloats) std::fill(out + next, out + outFloats, 0.0f);
  borderPlanes(in, channels, h, w, inPlane, pads, static_cast<int32_t>(BorderType::kConstant), 0.0f, out,
               outPlane);
}

uint32_t mf_ZelN_MakeBorder3D_Neon_FL(const float* in, int32_t channels, int32_t h, int32_t w,
                                      int32_t inPlane, Pads pads, int32_t type, float fill, float* out,
                                      int32_t outPlane) {
  if (in == nullptr || out == nullptr) return kZelNNullPlane;
  if (!knownType(type) || pads.anyNegative()) return kZelNBadArgument;
  // Negative pads are refused above, so the OR is 0 only when all four are 0. The call then
  // succeeds with out untouched, so a caller has to go on using the source.
  if ((pads.top | pads.left | pads.bottom | pads.right) == 0 || channels < 1) return kZelNOk;
  borderPlanes(in, channels, h, w, inPlane, pads, type, fill, out, outPlane);
  return kZelNOk;
}

int32_t makeBorderU8(const ByteBorderArgs& a) {
  if (a.srcC != a.dstC) {
    OVRA_KERNEL_TAG_LOG("mf_ZelN_MakeBorder3D_neon_qua",
                        "Error: The number of channel of input is not equal to the output's.\n");
    return -1;
  }
  // Equal sizes return before the pads are looked at, leaving the destination as it was.
  if ((a.dstW == a.srcW && a.dstH == a.srcH) || a.srcC < 1) return 0;
  if (a.type != static_cast<int32_t>(BorderType::kConstant) &&
      a.type != static_cast<int32_t>(BorderType::kReplicate))
    return 0;
  const bool replicate = a.type == static_cast<int32_t>(BorderType::kReplicate) && a.srcH > 0 && a.srcW > 0;
  // First column after the copied image: padLeft 2 and srcW 5 give 7, so a dstW of 10 leaves three
  // columns on the right to fill.
  const int32_t right = a.padLeft + a.srcW;
  for (int32_t c = 0; c < a.srcC; ++c) {
    const uint8_t* src = a.src + static_cast<int64_t>(c) * a.srcPitch * a.srcH;
    uint8_t* plane = a.dst + static_cast<int64_t>(c) * a.dstPitch * a.dstH;
    for (int32_t y = 0; y < a.dstH; ++y) {
      uint8_t* row = plane + static_cast<int64_t>(y) * a.dstPitch;
      // Replicate always lands on a source row here, so the test below catches only the constant
      // border.
      const int32_t sy = replicate ? std::clamp(y - a.padTop, 0, a.srcH - 1) : y - a.padTop;
      if (sy < 0 || sy >= a.srcH) {
        std::fill(row, row + a.dstW, a.fill);
        continue;
      }
      const uint8_t* s = src + static_cast<int64_t>(sy) * a.srcPitch;
      std::fill(row, row + a.padLeft, replicate ? s[0] : a.fill);
      std::copy(s, s + a.srcW, row + a.padLeft);
      std::fill(row + right, row + a.dstW, replicate ? s[a.srcW - 1] : a.fill);
    }
  }
  return 0;
}

}  // namespace vorta::ovra
