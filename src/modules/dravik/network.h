#pragma once

// The module's network on the HTP: one of four models, chosen at initialise, that merges, denoises and
// demosaics one block. In: kTileCells x kTileCells cells of 12 values per frame (the four pixels of a
// cell times R, G, B; code 0 means absent). Out: 2 kTileCells x 2 kTileCells pixels of R, G, B. Both
// are 16-bit codes of the normalised linear values, quantised per model.

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/base/status.h"

namespace vorta::dravik {

inline constexpr int kTileCells = 264;
inline constexpr int kBlockPixels = 2 * kTileCells;  // 528
inline constexpr int kValuesPerCell = 12;
inline constexpr int kNetworkFrames = 6;  // frames a multi-frame run gives the network

/// Quantisation of one model: code = value / scale + zero.
struct ModelQuant {
  float qscale;
  int32_t qzero;
  float dqscale;
  int32_t dqzero;
};

inline constexpr ModelQuant kModelQuant[4] = {
    {0.00022685874f, 0, 0.00029727133f, 0},
    {7.2837989e-05f, 0, 9.1195849e-05f, 1566},
    {6.9321257e-05f, 0, 9.2074341e-05f, 4661},
    {3.7313079e-05f, 0, 5.0886003e-05f, 810},
};

/// Half-precision bits of x, rounded to nearest with ties away from zero; too small for a subnormal
/// gives 0, magnitudes of 2^17 and more 0x7FFF with the sign.
uint16_t halfTiesAway(float x);

/// The quantisation table of model m (half-precision bits to input code) and its dequantisation table
/// (output code to half-precision bits), 65536 entries each.
void buildQuantTables(int model, uint16_t* q, uint16_t* dq);

inline constexpr int kQuantEntries = 65536;

/// The network's parameter record: the input tile, the model, and the four models' quantisation,
/// indexed by model.
struct ClmParam {
  uint32_t reserved0 = 0;
  uint32_t width = 576, height = 576;  // always replaced by the tile's size
  uint32_t model = 0;
  uint32_t reserved1 = 0;
  float qscale[4] = {};
  int32_t qzero[4] = {};
  float dqscale[4] = {};
  int32_t dqzero[4] = {};
};

/// Makes the tile handle `had` (the tile size of `ap`), fills the model arrays of `ap` and the
/// quantisation and dequantisation tables of all four models; 0, or 1 when `had` cannot be made.
int DERudOV_Init_RGB(void** had, ClmParam* ap, uint16_t (*Q)[kQuantEntries], uint16_t (*DQ)[kQuantEntries]);
/// Frees the tile handle; 0.
int DERudOV_UnInit_RGB(void* had, ClmParam* ap);
/// Dravik's status for one of the HTP wrapper's, the one place where the wrapper's codes enter Dravik: each
/// reaches Dravik's caller as the same number.
constexpr int dravikStatusOfHtp(uint32_t htpStatus) { return static_cast<int>(htpStatus); }
/// Loads model 0 to 3 onto `n` HTP contexts: the wrapper's status; another model loads nothing (0).
int QNN_Init(void** hqt, int n, int model);
/// Unloads the contexts of `hqt`: the wrapper's status.
int QNN_UnInit(void* hqt, int n);
/// Runs one tile: `inc` channels of the tile `hap` gives from S into `outc` channels at twice its
/// size in D. The wrapper's status.
int QNN_Inference(void* hqt, int n, void* S, void* had, ClmParam* hap, void* D, int inc, int outc);

class Network {
 public:
  /// Loads model 0 to 3 through the HTP wrapper: 2 for another index, else the wrapper's status.
  static Status create(int model, std::unique_ptr<Network>* out);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  int model() const { return model_; }
  float inScale() const { return in_scale_; }
  int32_t inZero() const { return in_zero_; }
  /// Output code -> half-precision bits of the model.
  const uint16_t* dq() const { return dq_.data() + static_cast<size_t>(model_) * kQuantEntries; }
  const uint16_t* q() const { return q_.data() + static_cast<size_t>(model_) * kQuantEntries; }

  /// Runs one block of `frames` frames (1 or 6): the wrapper's status.
  Status infer(const uint16_t* in, uint16_t* out, int frames) const;

 private:
  Network() = default;
  int model_ = 0;
  void* had_ = nullptr;
  std::unique_ptr<ClmParam> hap_;
  void* context_ = nullptr;       // hqt
  std::vector<uint16_t> q_, dq_;  // four models' tables, one after the other
  float in_scale_ = 0;
  int32_t in_zero_ = 0;
};

}  // namespace vorta::dravik
