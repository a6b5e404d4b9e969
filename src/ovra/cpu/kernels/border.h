#pragma once

#include <cstdint>

#include "ovra/format/codes.h"

namespace vorta::ovra {

enum class BorderType : int32_t { kConstant = 0, kReplicate = 1 };

struct Pads {
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  bool anyPositive() const { return top > 0 || left > 0 || bottom > 0 || right > 0; }
  bool anyNegative() const { return top < 0 || left < 0 || bottom < 0 || right < 0; }
};

/// Planes of `channels` images of h x w floats, `inPlane` apart, copied into planes of
/// (top + h + bottom) x (left + w + right) floats, `outPlane` apart, the added positions filled by
/// `type`. A negative pad or an unknown type gives kZelNBadArgument with nothing written.
uint32_t makeBorder(const float* in, int32_t channels, int32_t h, int32_t w, int32_t inPlane, Pads pads,
                    int32_t type, float fill, float* out, int32_t outPlane);

/// `makeBorder` with zeros into a block of `outFloats` floats, the positions that it leaves (each
/// plane's slack up to the next plane, and the block's end) cleared as well: the block that clearing
/// it whole and then bordering gives, with each value written once.
void makeZeroBorderBlock(const float* in, int32_t channels, int32_t h, int32_t w, int32_t inPlane, Pads pads,
                         float* out, int32_t outPlane, uint64_t outFloats);

/// The same copy as the vector paths make it, reporting nothing: kZelNNullPlane for a null
/// source or destination, kZelNBadArgument for an unknown type or a negative pad, and 0 with nothing
/// written when all four pads are 0 or there is no channel.
uint32_t mf_ZelN_MakeBorder3D_Neon_FL(const float* in, int32_t channels, int32_t h, int32_t w,
                                      int32_t inPlane, Pads pads, int32_t type, float fill, float* out,
                                      int32_t outPlane);

/// Byte planes (plane = pitch x height on both sides) copied into larger ones at (`padTop`, `padLeft`),
/// the first `dstW` columns of every destination row written and the rest of its pitch left alone.
/// The caller keeps the block inside the destination.
struct ByteBorderArgs {
  const uint8_t* src;
  int32_t srcC, srcH, srcW, srcPitch;
  uint8_t* dst;
  int32_t dstC, dstH, dstW, dstPitch;
  int32_t padTop, padLeft;
  uint8_t fill;  ///< the border of kConstant
  int32_t type;  ///< a BorderType; any other value writes nothing
};
/// -1 when the channel counts differ, else 0; equal sizes write nothing.
int32_t makeBorderU8(const ByteBorderArgs& args);

}  // namespace vorta::ovra
