#pragma once

// Edge-aware filters of the gain map's face refinement, on packed 8-bit images: the bilateral-grid
// least-squares solver and the integer domain-transform filter. Work buffers come from the platform
// memory manager through `memory` (null: the heap).

#include <cstdint>

namespace vorta {

/// Replaces the 8-bit target by the smooth edge-aware solution that stays close to it where the
/// confidence is high and follows the 8-bit BGR reference elsewhere. Returns 0 after a run (changed
/// or not) and 1 when the grid holds no vertex or overflows.
int BilateralSolver(void* memory, const uint8_t* reference, uint8_t* target, const float* confidence,
                    int width, int height, const void* unused);

/// Builds the blur matrix of the bilateral grid in MSR form (arrays of 3 x capacity entries) and the
/// pixel-to-vertex map. Returns the vertex count, 0 without memory, -1 when the matrix overflows.
int BuildBilateralGrid(void* memory, float* values, int32_t* indices, int32_t* pixelMap,
                       const uint8_t* reference, int capacity, int width, int height, int referenceStep);

/// C = A + B for MSR matrices of order n where B has no off-diagonal entries.
void SparseAddMSR(float* outValues, int32_t* outIndices, const float* valuesA, const int32_t* indicesA,
                  const float* valuesB, const int32_t* indicesB, int order);

/// Biconjugate gradients on an MSR matrix from the start x: 1 when converged within 32 iterations.
int SolveBiCGMSR(void* memory, float* x, const float* values, const int32_t* indices, const float* b,
                 int order);

/// Domain-transform smoothing of an 8-bit image in place; always returns 0.
int DT_Filter(void* memory, uint8_t* image, int width, int height, int iterations, const void* unused,
              float sigmaS, float sigmaR);

}  // namespace vorta
