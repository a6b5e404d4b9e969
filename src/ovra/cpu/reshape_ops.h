#pragma once

#include "ovra/cpu/op_frame.h"

// Reshape on the CPU: the elements keep their order (channels first, or channels last for layout 4)
// while each side keeps its own plane and row padding; the five-dimensional record converts between
// the planar and the five-dimensional layouts.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kReshapeEnvSize = 8;
inline constexpr uint32_t kFlattenEnvSize = 4;

extern const OpEnvDef kReshapeDef;
extern const OpEnvDef kReshape5DDef;
/// Flatten: N x C x H x W to N x (C H W) x 1 x 1.
extern const OpEnvDef kFlattenDef;

/// `count` runs of `run` floats: from a source whose runs lie `pitch` apart into one dense block
/// (de-pitch), or from a dense block to runs `pitch` apart (en-pitch). A negative count copies nothing.
void mcDePitch(float* dense, const float* pitched, int32_t count, uint64_t run, uint64_t pitch);
void mcEnPitch(float* pitched, const float* dense, int32_t count, uint64_t run, uint64_t pitch);

/// One float item of a channels-first reshape: c x h x w at plane `inPlane` to c2 x h2 x w2 at
/// `outPlane`. A padded side of several planes is de-pitched or en-pitched, the other moved in one
/// block; nets older than revision 45 take the dense buffer from the heap (1 when refused), later ones
/// use `scratch`, or move the elements straight across without one. Null or equal addresses give 2,
/// unequal element counts 2 with a line.
uint32_t mf_ZelN_Reshape_OneBatch_C_FL(const float* in, int32_t c, int32_t h, int32_t w, uint64_t inPlane,
                                       float* out, int32_t c2, int32_t h2, int32_t w2, uint64_t outPlane,
                                       uint32_t revision, void* scratch);

/// Scratch for a reshape in place: the whole input, densely.
uint32_t reshapeScratchBytes(const Net* net, uint32_t layer);
/// Writes the block at plan offset `start` into OpEnv word 1: rebased by create for a channels-last
/// layer, the final offset from the workspace base for the float changed batch count.
void placeReshapeScratch(Net* net, uint32_t env, uint32_t layer, uint32_t start);

}  // namespace vorta::ovra::cpu
