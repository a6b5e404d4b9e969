#pragma once

// The mode word `align_mode` decoded once into a plan. Every later step reads the plan, never the bits.
//
//  bit 0      dense flow (set) or homographies (clear) on the Bayer route
//  bit 1      align and fuse before the network (set), or the frames go into the network together
//  bit 2      no network stage: a two-stage block pipeline
//  bit 5      alignment and fusion tile by tile on the CPU (the RGB route)
//  bit 6      on the RGB route: tile flow (set) or the patch matcher (clear)
//  bit 7      a Bayer network (forces bit 9); network codes of 14 bits instead of 16
//  bit 8      whole-image CPU fusion before the block pipeline
//  bits 9-11  network variant: 2 raw, 6 and 7 stand-ins without a network, others the denoiser
//  bits 12-13 HTP use 0, 1 or 2, and the zoom of the middle stage (1, 2, 1.5)
//  bit 15     quad-Bayer input
//  bit 20     the first and the last zoom stage exchange their ratios

#include <cstdint>

#include "runtime/base/status.h"

namespace vorta::plev {

/// How the frames are aligned to the reference.
enum class AlignRoute : uint8_t {
  kDenseFlow,   ///< dense inverse-search flow of the luminance (on OpenCL where a device is used)
  kHomography,  ///< one RANSAC homography per frame
  kTileFlow,    ///< inverse-search offsets of 16 x 16 tiles
  kPatchMatch,  ///< the tile patch matcher
  kWholeImage,  ///< no block warp: the whole-image fusion has warped already (bit 8 with bit 0)
};

/// How task 0 builds a block's network input.
enum class BlockFusion : uint8_t {
  kWholeImageCopy,  ///< copy of the whole-image fusion result (bit 8)
  kTileWindow,      ///< raised-cosine tile merge (bit 5)
  kMotionMerge,     ///< weighted merge of all warped frames into one block (bit 1)
  kBayerWarp,       ///< every frame warped into the multi-frame network input
  kVstWarp,         ///< variance-stabilised warp of every frame, then a reorder
};

/// Which kind of handle serves the network stage.
enum class NetworkVariant : uint8_t {
  kDenoiser,  ///< the Calmora block denoiser
  kRaw,       ///< variant 2: a raw handle whose run hook writes nothing
  kStubB,     ///< variant 6: no network
  kStubA,     ///< variant 7: no network
};

/// The flow plane's cell shift (log2 of its side in pixels): 2 x 2 Bayer cells, or the 4 x 4 cells of
/// quad-Bayer frames, whose colours sit in 2 x 2 blocks.
inline constexpr int kBayerShift = 1, kQuadShift = 2;

/// The bits of the mode word, named for what they select (the table above).
inline constexpr int kDenseFlowBit = 1 << 0;
inline constexpr int kFuseFirstBit = 1 << 1;
inline constexpr int kNoNetworkBit = 1 << 2;
inline constexpr int kTilesBit = 1 << 5;
inline constexpr int kTileSearchBit = 1 << 6;
/// A Bayer network. It implies the low variant bit 9 (fixModeWord()).
inline constexpr int kBayerNetworkBit = 1 << 7;
inline constexpr int kWholeImageBit = 1 << 8;
inline constexpr int kVariantShift = 9, kVariantMask = 7;  ///< bits 9-11
inline constexpr int kOneNetworkThreadBits = 3 << 10;      ///< bits 10 and 11 both set
inline constexpr int kHtpShift = 12, kHtpMask = 3;         ///< bits 12-13
inline constexpr int kQuadBayerBit = 1 << 15;
inline constexpr int kSwapZoomBit = 1 << 20;

/// Sizes of the block geometry; see geometry.h.
struct BlockGeometry {
  int BLOCKSZ = 512;
  int BORDER = 16;
  int WPBD = 128;
  int PADSZ = 544;
  int WPSZ = 800;
  int NCHANNELS = 3;
};

struct ModePlan {
  int word = 0;                 ///< the mode word after the bit-7 fix
  bool denseFlow = false;       ///< bit 0
  bool fuseFirst = false;       ///< bit 1
  bool noNetwork = false;       ///< bit 2
  bool tiles = false;           ///< bit 5
  bool tileSearch = false;      ///< bit 6
  bool bayerNetwork = false;    ///< bit 7
  bool wholeImage = false;      ///< bit 8
  bool quadBayer = false;       ///< bit 15
  bool swapZoomStages = false;  ///< bit 20
  /// Bit 0 set and bit 15 clear: the frames warp as whole Bayer cells into the multi-frame input.
  bool bayerCellWarp = false;
  AlignRoute align = AlignRoute::kDenseFlow;
  BlockFusion fusion = BlockFusion::kMotionMerge;
  NetworkVariant variant = NetworkVariant::kDenoiser;
  int variantBits = 0;         ///< bits 9-11 as a number
  int htpUse = 0;              ///< bits 12-13
  float middleZoom = 1.0f;     ///< 1, 2 or 1.5 by bits 12-13
  int networkThreads = 2;      ///< 1 when bits 10 and 11 are both set
  int nstages = 3;             ///< zoom stages: 2 without a network
  int networkBlock = 544;      ///< the network's block side
  int clmType = 0;             ///< 0 single-frame RGB, 1 Bayer, 2 multi-frame RGB
  int lumShift = kBayerShift;  ///< luminance and flows are the Bayer size >> lumShift
  int aibit = 16;              ///< bits of a network code
  /// Frames the network takes in at once: 1 when fused first, else 6 (4 for the raw variant).
  int networkFrames = 1;
  BlockGeometry geometry;
};

/// Mode bits that no route reads; a word with any of them is refused.
inline constexpr int kKnownModeBits = 0x3FFF | kQuadBayerBit | kSwapZoomBit;

/// Decodes a mode word: 0, or 2 for a word that names no route (unknown bits, HTP use 3).
Status decodeMode(int word, ModePlan* plan);

/// Applies the fix that every entry point makes: bit 7 implies bit 9.
int fixModeWord(int word);

/// The name of a named mode ("RGBCLM" for 3), or null.
const char* modeName(int word);

}  // namespace vorta::plev
