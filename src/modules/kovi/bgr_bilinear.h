#pragma once

#include <cstdint>

#include "modules/kovi/kovi_status.h"
#include "runtime/base/status.h"

namespace vorta {

inline constexpr int32_t kBgrBilinearWork = 22;

/// Resizes packed 3-byte pixels (pitches in bytes) by bilinear interpolation with 8-bit weights on a
/// corner-aligned grid: the first destination column and row sample the source's first ones, the
/// last ones fall 0.01 pixel short of the source's last, so equal sizes are not the identity. Needs
/// kBgrBilinearWork bytes of work per destination column and a source of at least 2 x 2 below 65536
/// columns. Returns 0, -1 for a null pointer, -2 for a size or work-buffer fault; nothing is written on
/// an error. A destination side of 0 writes nothing.
Status ResizeBGRBilinear(uint8_t* work, int32_t workSize, const uint8_t* src, int32_t srcW, int32_t srcH,
                         int32_t srcPitch, uint8_t* dst, int32_t dstW, int32_t dstH, int32_t dstPitch);

/// A horizontal pass over one source row: out[3x + c] = w0[x] src[3 xi[x] + c] + w1[x] src[3 (xi[x] + 1) + c]
/// for x below n. offL and offR hold xi[x] and xi[x] + 1 less the xi of x's group of eight outputs.
using BgrRowKernel = void (*)(const uint8_t* srcRow, uint16_t* out, int32_t n, const uint16_t* xi,
                              const uint16_t* w1, const uint16_t* w0, const uint8_t* offL,
                              const uint8_t* offR);

/// The five row kernels. They give the same values; the windowed ones read a window of 8, 16, 24 or 32
/// pixels from the start of each group of eight outputs (all but the last 8 to 15 outputs), which must
/// hold every offset of the group. The gather kernel reads only the pixels it needs.
void ResizeRowBGRWin8(const uint8_t* srcRow, uint16_t* out, int32_t n, const uint16_t* xi, const uint16_t* w1,
                      const uint16_t* w0, const uint8_t* offL, const uint8_t* offR);
void ResizeRowBGRWin16(const uint8_t* srcRow, uint16_t* out, int32_t n, const uint16_t* xi,
                       const uint16_t* w1, const uint16_t* w0, const uint8_t* offL, const uint8_t* offR);
void ResizeRowBGRWin24(const uint8_t* srcRow, uint16_t* out, int32_t n, const uint16_t* xi,
                       const uint16_t* w1, const uint16_t* w0, const uint8_t* offL, const uint8_t* offR);
void ResizeRowBGRWin32(const uint8_t* srcRow, uint16_t* out, int32_t n, const uint16_t* xi,
                       const uint16_t* w1, const uint16_t* w0, const uint8_t* offL, const uint8_t* offR);
void ResizeRowBGRGather(const uint8_t* srcRow, uint16_t* out, int32_t n, const uint16_t* xi,
                        const uint16_t* w1, const uint16_t* w0, const uint8_t* offL, const uint8_t* offR);

/// The kernel that ResizeBGRBilinear runs on every source row but the last when it resizes srcW columns
/// to dstW: the smallest window that holds the largest right offset M (Win8 for M < 8 ... Win32 for
/// M < 32), else the gather kernel. Null for sizes that the resize refuses.
BgrRowKernel ResizeBGRBilinearRowKernel(int32_t srcW, int32_t dstW);

}  // namespace vorta
