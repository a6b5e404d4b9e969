#pragma once

// The network stage's handles: one per network thread. The denoiser kind runs the Calmora RGB block
// network on 512 x 512 x 3 blocks of 16-bit codes; the raw and stand-in kinds have no network.

#include <cstdint>

#include "modules/calmora/calmora_bayer.h"
#include "modules/calmora/calmora_rgb.h"
#include "modules/plev/mode.h"
#include "runtime/base/status.h"

namespace vorta::plev {

/// A network that tests put in place of the denoiser: it maps n x n x channels codes (3 for B, G, R
/// blocks, 1 for Bayer blocks) to as many codes.
using BlockNetwork = Status (*)(void* user, const uint16_t* in, uint16_t* out, int n, int channels);
struct BlockNetworkOverride {
  BlockNetwork run = nullptr;
  void* user = nullptr;
};
/// Installs (or, with {}, removes) the override for handles made afterwards.
void setBlockNetworkOverride(BlockNetworkOverride o);

class ClmHandle {
 public:
  /// Opens the handle of the plan's variant for blocks of side n; status() tells how it went.
  ClmHandle(const ModePlan& plan, int n, int clmmodel, int iUse_hta, bool verbose);
  ~ClmHandle();
  ClmHandle(const ClmHandle&) = delete;
  ClmHandle& operator=(const ClmHandle&) = delete;

  Status status() const { return status_; }
  /// Denoises one block of codes: in and out are n x n x 3, or n x n Bayer samples (in place when
  /// in == out).
  Status run(const uint16_t* in, uint16_t* out);
  /// The float hook of the single-thread variants: n x n x 3 linear values in, as many out. No network
  /// of this system has one: it writes nothing and answers kInvalidArgument.
  Status runFloat(const float* in, float* out);
  /// Bayer networks: the bits of the codes.
  void setBits(int bits);
  /// The dequantisation of the network's codes.
  void inverQnt(float* scale, int* offset) const;

 private:
  /// Releases the engine the handle opened.
  void startBayer(int n, int clmmodel, int iUse_hta);
  void release();

  NetworkVariant variant_;
  int n_;
  int clmmodel_;
  int channels_;
  BlockNetworkOverride override_;
  void* context_ = nullptr;
  ZCMParam_RGB param_{};
  ZCMParam bayer_{};
  bool bayerEngine_ = false;
  bool multiFrame_ = false;  // the RGB engine of several frames per block
  float scale_ = 1.0f;
  int offset_ = 0;
  Status status_ = kOk;
};

}  // namespace vorta::plev
