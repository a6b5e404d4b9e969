#pragma once

// Quarter and half turns of planes whose elements are `elementBytes` bytes wide (the bytes of an
// element keep their order), and the two named forms for 8-bit planes and chroma-pair planes.
// Sizes and pitches are trusted: the destination is allocated from the turned size.

#include <cstdint>

#include "modules/kovi/kovi_status.h"

namespace vorta {

enum class PlaneTurn : int32_t { kClockwise = 90, kHalf = 180, kCounterClockwise = 270 };

/// Turns `width` x `height` elements. The destination is height x width elements for quarter turns;
/// dstWidth and dstHeight (in elements) are its true size. Any angle other than 90, 180 or 270, or a
/// null plane, does nothing.
void RotatePlaneElements(int32_t angle, int32_t elementBytes, const uint8_t* src, int32_t srcPitch,
                         int32_t width, int32_t height, uint8_t* dst, int32_t dstPitch, int32_t dstWidth,
                         int32_t dstHeight);

/// 90 turns clockwise, 270 counter-clockwise.
void RotatePlane8(int32_t angle, const uint8_t* src, int32_t srcPitch, int32_t width, int32_t height,
                  uint8_t* dst, int32_t dstPitch, int32_t dstWidth, int32_t dstHeight);

/// The same for two-byte elements such as interleaved chroma pairs; widths in bytes, heights in rows.
void RotatePlanePairs8(int32_t angle, const uint8_t* src, int32_t srcPitch, int32_t widthBytes, int32_t rows,
                       uint8_t* dst, int32_t dstPitch, int32_t dstWidthBytes, int32_t dstRows);

}  // namespace vorta
