#pragma once

#include "ovra/cpu/op_frame.h"

// DetectionOutput on the CPU: box regressions decoded against prior boxes, per class the candidates
// above a confidence threshold suppressed by overlap, and the best detections of all classes written
// as rows of (image, label, score, x1, y1, x2, y2).

namespace vorta::ovra::cpu {

inline constexpr uint32_t kDetectionOutputEnvSize = 44;
extern const OpEnvDef kDetectionOutputDef;

/// The working area for the layer's class count, candidate limit and prior count; 0 when they are not
/// usable.
uint32_t detectionOutputScratchBytes(const Net* net, uint32_t layer);
/// Words 1 and 2: the working area at `start`, the box-area table after it.
void placeDetectionOutputScratch(Net* net, uint32_t env, uint32_t layer, uint32_t start);

}  // namespace vorta::ovra::cpu
