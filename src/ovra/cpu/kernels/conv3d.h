#pragma once

#include <cstdint>

// Kernels of the 3-D convolution over five-dimensional volumes (channels, depth, height, width), float
// and 8-bit. Every kernel here works on one batch item and reads a volume in which each kernel window
// lies inside the data (the padded copy), except the column-matrix path, which pads as it gathers.
// Axes are indexed depth 0, height 1, width 2.

namespace vorta::ovra {

/// a x b, or UINT64_MAX when that does not fit: sizes of layers from a blob may be anything.
inline uint64_t mulSat(uint64_t a, uint64_t b) {
  uint64_t p = 0;
  return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

/// Fill of the padded copy, the same along the three axes.
enum class Pad3DMode : uint32_t { kConstant = 0, kReplicate = 1, kReflect = 2, kSymmetric = 3 };

/// One volume of a batch item: `c` channels of d x h rows of `pitch` elements.
template <class T>
struct Volume3D {
  T* data = nullptr;
  uint32_t c = 0, d = 0, h = 0, w = 0, pitch = 0;
  uint64_t plane() const { return uint64_t{h} * pitch; }
  uint64_t channel() const { return plane() * d; }
};

/// The window of a layer: kernel, strides, dilations and pads per axis (depth, height, width).
struct Conv3DWindow {
  uint32_t k[3] = {1, 1, 1}, s[3] = {1, 1, 1}, dl[3] = {1, 1, 1};
  uint32_t before[3] = {}, after[3] = {};
  uint32_t group = 1;
  Pad3DMode padMode = Pad3DMode::kConstant;
  uint64_t taps() const { return mulSat(mulSat(k[0], k[1]), k[2]); }
  bool padded() const {
    for (int a = 0; a < 3; ++a)
      if (before[a] != 0 || after[a] != 0) return true;
    return false;
  }
};

/// The 8-bit numbers: zero points and the requantiser's multiplier and shift (1..63).
struct Conv3DQuant {
  uint8_t inZero = 0, weightZero = 0, outZero = 0;
  int32_t multiplier = 1;
  uint32_t shift = 1;
};

/// The float epilogue: fused activation (1 ReLU, 2 ReLU6 with `clip`, 3 PReLU, other none).
struct Conv3DActivation {
  uint32_t kind = 0;
  float clip = 0.0f;
  const float* slopes = nullptr;
};

template <class T>
struct Conv3DAccumulator {
  using Type = float;
};
template <>
struct Conv3DAccumulator<uint8_t> {
  using Type = int32_t;
};

/// One batch item of one route. `weights` are packed as the route reads them (8-bit Winograd: signed
/// 16-bit); `bias` has one value per output channel or is null; `scratch` holds what the route needs.
template <class T>
struct Conv3DArgs {
  using Acc = typename Conv3DAccumulator<T>::Type;
  Volume3D<const T> in;
  Volume3D<T> out;
  Conv3DWindow win;
  T padValue{};
  const void* weights = nullptr;
  const Acc* bias = nullptr;
  Conv3DActivation act;  ///< float only
  Conv3DQuant quant;     ///< 8-bit only
  void* scratch = nullptr;
};

/// Row pitch of the padded copy: 4 floats, 8 bytes.
template <class T>
constexpr uint32_t padPitchQuantum() {
  return sizeof(T) == 1 ? 8 : 4;
}

/// True when the pads of `mode` only address data inside an axis of `n` elements: reflect needs
/// pads below n, symmetric at most n, and an empty axis takes no padding but constant.
bool padsAddressable(Pad3DMode mode, uint32_t n, uint32_t before, uint32_t after);

/// Elements of the padded copy of `in`.
template <class T>
uint64_t paddedElements(const Volume3D<const T>& in, const Conv3DWindow& win);

/// Builds the padded copy of `in` into `buffer` (`paddedElements` of them) and returns its volume; an
/// unpadded window returns `in` itself. The caller has checked the mode and the pads.
template <class T>
Volume3D<const T> padVolume3D(const Volume3D<const T>& in, const Conv3DWindow& win, T padValue, T* buffer);
/// The padded copy of each path under its own name.
inline Volume3D<const float> mf_ZelN_Conv3D_PadInput_FL(const Volume3D<const float>& in,
                                                        const Conv3DWindow& win, float padValue,
                                                        float* buffer) {
  return padVolume3D(in, win, padValue, buffer);
}
inline Volume3D<const uint8_t> mf_ZelN_Conv3D_PadInput_U8(const Volume3D<const uint8_t>& in,
                                                          const Conv3DWindow& win, uint8_t padValue,
                                                          uint8_t* buffer) {
  return padVolume3D(in, win, padValue, buffer);
}

// Routes. Each computes every output channel of the batch item. The float routes and the 8-bit
// Winograd and column-matrix routes write the columns below out.w; the 8-bit sliding-window routes
// (packings 20 and 32) write every column up to the output's pitch.

/// Packing 20, kernel 3x3x3, strides (1, 1, 1); dense.
void mf_ZelN_Conv3D_SLIDEW_K3S1_Direct_FL(const Conv3DArgs<float>& a);
void mf_ZelN_Conv3D_SLIDEW_K3S1_Direct_U8(const Conv3DArgs<uint8_t>& a);
/// Packing 20, kernel 3x3x3, strides (1, 2, 2); dense, 8-bit only.
void mf_ZelN_Conv3D_SLIDEW_K3S122_Direct_U8(const Conv3DArgs<uint8_t>& a);
/// Packing 32: the table kernels (3x3x3, equal strides 1 or 2), the grouped generic kernel for any
/// other geometry, and the depthwise kernel (channels = outputs = group).
void mf_ZelN_Conv3D_SLIDEW_K3_Tile4_FL(const Conv3DArgs<float>& a);
void mf_ZelN_Conv3D_SLIDEW_Group_Tile4_FL(const Conv3DArgs<float>& a);
void mf_ZelN_Conv3D_SLIDEW_DW_Tile4_FL(const Conv3DArgs<float>& a);
void mf_ZelN_Conv3D_SLIDEW_K3_Tile4_U8(const Conv3DArgs<uint8_t>& a);
void mf_ZelN_Conv3D_SLIDEW_Group_Tile4_U8(const Conv3DArgs<uint8_t>& a);
void mf_ZelN_Conv3D_SLIDEW_DW_Tile4_U8(const Conv3DArgs<uint8_t>& a);
/// The 3x3x3 tile kernel takes its strides from the window: one kernel under the names of both rows.
inline constexpr auto mf_ZelN_Conv3D_SLIDEW_K3S1_Tile4_FL = mf_ZelN_Conv3D_SLIDEW_K3_Tile4_FL;
inline constexpr auto mf_ZelN_Conv3D_SLIDEW_K3S2_Tile4_FL = mf_ZelN_Conv3D_SLIDEW_K3_Tile4_FL;
inline constexpr auto mf_ZelN_Conv3D_SLIDEW_K3S1_Tile4_U8 = mf_ZelN_Conv3D_SLIDEW_K3_Tile4_U8;
inline constexpr auto mf_ZelN_Conv3D_SLIDEW_K3S2_Tile4_U8 = mf_ZelN_Conv3D_SLIDEW_K3_Tile4_U8;

/// Packing 44: Winograd F(2x2x2, 3x3x3) over a padded volume. Scratch: 1024 bytes per output channel
/// (rounded up to 4) and 1024 (float) or 512 (8-bit) per input channel.
uint64_t conv3dWinogradScratch(bool bytes, uint32_t inC, uint32_t outC);
void conv3dWinograd(const Conv3DArgs<float>& a);
void conv3dWinograd(const Conv3DArgs<uint8_t>& a);
/// The output transform A^T along width, height and depth: 64 four-lane vectors to 8.
void mf_ZelN_Conv3D_WinoOutput_FL(const float* source, float* target);
void mf_ZelN_Conv3D_WinoOutput_U8(const int32_t* source, int32_t* target);

/// Packing 45: the column matrix of the unpadded input, built in the scratch unless the input serves
/// as it, and the matrix product. The bytes of scratch it needs:
template <class T>
uint64_t conv3dGemmScratch(const Volume3D<const T>& in, const Volume3D<T>& out, const Conv3DWindow& win);
void conv3dGemm(const Conv3DArgs<float>& a);
void conv3dGemm(const Conv3DArgs<uint8_t>& a);

}  // namespace vorta::ovra
