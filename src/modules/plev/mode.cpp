/*
 * Normalises a mode word, rejects unsupported ones, splits the rest into flags and fields, and
 * derives the routes and block sizes from them. decodeMode() builds a local plan and copies it out
 * on success, so a refused word leaves the caller's plan untouched. The name lookup is separate
 * and plays no part in decoding.
 */
#include "modules/plev/mode.h"

#include "modules/calmora/calmora_rgb.h"

namespace vorta::plev {
namespace {

struct NamedMode {
  int word;
  const char* name;
};
constexpr NamedMode kNamedModes[] = {
    {1, "RGBCLM MULTI-FRAME-IN"},
    {3, "RGBCLM"},
    {7, "RAWCLM"},
    {1025, "AISR"},
    {3075, "TOLQ + superdeblur"},
    {3587, "TOLQ + superclear"},
    {34305, "AI QUADBAYER"},
};

constexpr float kMiddleZoom[] = {1.0f, 2.0f, 1.5f};

// The base sizes of the blocks by mode; the first matching row wins.
BlockGeometry geometryFor(const ModePlan& p) {
  // In the fixed rows PADSZ = BLOCKSZ + 2 x BORDER and WPSZ = PADSZ + 2 x WPBD: 512 + 32 = 544,
  // 544 + 256 = 800. The last row keeps the same sums from pad.
  if (p.noNetwork) return {512, 16, 128, 544, 800, 3};
  if (p.networkThreads == 1) return {464, 8, 72, 480, 624, 3};
  if (p.variant == NetworkVariant::kRaw) return {512, 8, 72, 528, 672, 3};
  if (p.bayerNetwork) return {1024, 32, 128, 1088, 1344, 3};
  if (!p.fuseFirst) return {512, 16, 128, 544, 800, 3};
  uint32_t info[4] = {};
  // The block layout is a constant and answers 0.
  static_cast<void>(Calmora_GetBlockInfo_RGB(info));
  const int pad = static_cast<int>(info[2]);
  return {pad - 32, 16, 128, pad, pad + 256, 3 + static_cast<int>(info[3])};
}

}  // namespace

// 128 becomes 640. The variant number is then odd, so a Bayer network never decodes as variant 2
// or 6.
int fixModeWord(int word) { return (word & kBayerNetworkBit) ? word | (1 << kVariantShift) : word; }

const char* modeName(int word) {
  for (const NamedMode& m : kNamedModes) {
    // Bit 0 is ignored by setting it first: 2 and 3 both give "RGBCLM", and an even table word
    // could never match.
    if (m.word == (word | kDenseFlowBit)) return m.name;
  }
  return nullptr;
}

Status decodeMode(int word, ModePlan* plan) {
  word = fixModeWord(word);
  if (word < 0 || (word & ~kKnownModeBits) != 0) return kInvalidArgument;
  ModePlan p;
  p.word = word;
  p.denseFlow = word & kDenseFlowBit;
  p.fuseFirst = word & kFuseFirstBit;
  p.noNetwork = word & kNoNetworkBit;
  p.tiles = word & kTilesBit;
  p.tileSearch = word & kTileSearchBit;
  p.bayerNetwork = word & kBayerNetworkBit;
  p.wholeImage = word & kWholeImageBit;
  p.quadBayer = word & kQuadBayerBit;
  p.swapZoomStages = word & kSwapZoomBit;
  p.bayerCellWarp = p.denseFlow && !p.quadBayer;
  p.htpUse = (word >> kHtpShift) & kHtpMask;
  // Must come before the lookup below, as kMiddleZoom has only three entries.
  if (p.htpUse == 3) return kInvalidArgument;
  p.middleZoom = kMiddleZoom[p.htpUse];
  p.variantBits = (word >> kVariantShift) & kVariantMask;
  p.variant = p.variantBits == 2   ? NetworkVariant::kRaw
              : p.variantBits == 6 ? NetworkVariant::kStubB
              : p.variantBits == 7 ? NetworkVariant::kStubA
                                   : NetworkVariant::kDenoiser;
  p.networkThreads = (word & kOneNetworkThreadBits) == kOneNetworkThreadBits ? 1 : 2;
  p.nstages = p.noNetwork ? 2 : 3;
  p.clmType = !p.fuseFirst ? 2 : p.bayerNetwork ? 1 : 0;
  p.lumShift = p.quadBayer ? kQuadShift : kBayerShift;
  p.aibit = p.bayerNetwork ? 14 : 16;
  p.networkFrames = p.fuseFirst ? 1 : (p.variant == NetworkVariant::kRaw ? 4 : 6);

  if (p.tiles) {
    p.align = p.tileSearch ? AlignRoute::kTileFlow : AlignRoute::kPatchMatch;
  } else {
    p.align = p.denseFlow ? AlignRoute::kDenseFlow : AlignRoute::kHomography;
  }
  // The first match wins: whole-image fusion overrides tiles, and tiles override fuse-first. Word
  // 34305 sets none of these and is quad-Bayer, so it ends at kVstWarp.
  if (p.wholeImage) {
    p.fusion = BlockFusion::kWholeImageCopy;
  } else if (p.tiles) {
    p.fusion = BlockFusion::kTileWindow;
  } else if (p.fuseFirst) {
    p.fusion = BlockFusion::kMotionMerge;
  } else if (p.bayerCellWarp) {
    p.fusion = BlockFusion::kBayerWarp;
  } else {
    p.fusion = BlockFusion::kVstWarp;
  }
  // Reads the variant, thread count and flags, so it must follow them.
  p.geometry = geometryFor(p);
  p.networkBlock = p.geometry.PADSZ;
  *plan = p;
  return kOk;
}

}  // namespace vorta::plev
