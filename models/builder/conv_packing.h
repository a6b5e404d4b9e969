#pragma once

#include <cstdint>
#include <vector>

// Weight packers of the cache-blocked convolution: each takes float weights in the plain order
// [output channel][input channel][kernel row][kernel column] and returns them in the layout that one
// kernel reads. Padding entries are 0. The 1x1 and direct packers serve float and 8-bit weights alike.

namespace vorta::ovra::builder {

/// Layout 35, for a 1x1 kernel: quads of output channels over the input channels rounded up to even,
/// lanes innermost, then the last Cout mod 4 channels as plain rows.
template <class T>
std::vector<T> packConv1x1(const std::vector<T>& plain, uint32_t outC, uint32_t inC);
/// Layouts 36 and 37, for a 3x3 kernel of stride 1 or 2: quads of output channels, per input channel
/// the nine taps of four lanes; a remainder of three as one more quad, of one or two as plain rows.
template <class T>
std::vector<T> packConvDirect3x3(const std::vector<T>& plain, uint32_t outC, uint32_t inC);
/// Layout 38: the Winograd F(2x2, 3x3) transform G K G^T of every kernel, 16 frequency blocks of quads
/// of output channels, each quad over the input channels rounded up to 4 with lanes innermost.
std::vector<float> packConvWinograd(const std::vector<float>& plain, uint32_t outC, uint32_t inC);
/// Layout 38 of 8-bit weights: signed 16-bit G' (w - zeroPoint) G'^T with G' = 2G, exact in integers,
/// in the arrangement of the float form.
std::vector<int16_t> packConvWinogradBytes(const std::vector<uint8_t>& plain, uint32_t outC, uint32_t inC,
                                           uint8_t zeroPoint);

}  // namespace vorta::ovra::builder
