#pragma once

#include "ovra/cpu/op_frame.h"

// The layers that move or repeat elements without computing on them: ShuffleChannel, Space2Depth,
// Depth2Space, Tile, Gather and Copy.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kShuffleChannelEnvSize = 4;
inline constexpr uint32_t kSpace2DepthEnvSize = 36;
inline constexpr uint32_t kTileEnvSize = 36;
inline constexpr uint32_t kGatherEnvSize = 40;
inline constexpr uint32_t kCopyEnvSize = 36;

extern const OpEnvDef kShuffleChannelDef;
extern const OpEnvDef kSpace2DepthDef;
extern const OpEnvDef kDepth2SpaceDef;
extern const OpEnvDef kTileDef;
extern const OpEnvDef kTileU8Def;
extern const OpEnvDef kGatherDef;
extern const OpEnvDef kCopyDef;

}  // namespace vorta::ovra::cpu
