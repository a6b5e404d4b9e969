#pragma once

// The Ovra network of Calmora's CPU share (and, on OpenCL, of its GPU mode), owned by a handle: the net
// block, its parameters and its workspace are copies that live as long as the net.

#include <cstdint>
#include <memory>
#include <vector>

#include "ovra/engine/zeln.h"
#include "ovra/format/codes.h"

namespace vorta {

/// Calmora's status for one of Ovra's, the one place where Ovra's codes enter Calmora: each (1 .. 9, 100)
/// reaches Calmora's caller as the same number, which is also what its failure lines print.
constexpr int32_t calmoraStatusOfOvra(uint32_t ovraStatus) { return static_cast<int32_t>(ovraStatus); }

class CalmoraCpuNet {
 public:
  /// Builds and creates the smoothing net for tiles of `channels` planes of rows x columns floats, on
  /// the CPU or (the GPU mode) on OpenCL; with `levels` its input 1, of the same planes, holds each
  /// sample's share of the smoothing. Returns 0, or Ovra's status (1 when the net cannot be built).
  static int32_t create(uint32_t channels, uint32_t rows, uint32_t columns,
                        std::unique_ptr<CalmoraCpuNet>* out, ovra::BackendId backend = ovra::BackendId::kCpu,
                        bool levels = false);
  ~CalmoraCpuNet();
  CalmoraCpuNet(const CalmoraCpuNet&) = delete;
  CalmoraCpuNet& operator=(const CalmoraCpuNet&) = delete;

  /// Binds input 0 and output 0 as planar float32 tensors of {1, inChannels, rows, columns} and
  /// {1, outChannels, rows, columns} with the given layout, extents {1, 1, 1, 1}, over `in` and `out`.
  void bind(uint32_t inChannels, uint32_t outChannels, uint32_t rows, uint32_t columns, uint32_t layout,
            float* in, float* out);
  /// Binds input 1, the levels, as `channels` planar float32 planes of rows x columns over `levels`.
  void bindLevels(uint32_t channels, uint32_t rows, uint32_t columns, float* levels);
  /// One pass over the bound buffers: Ovra's status.
  int32_t forward() { return calmoraStatusOfOvra(ZelN_Forward(net_, 0)); }
  ZelN_Net* net() const { return net_; }

 private:
  CalmoraCpuNet() = default;
  std::vector<uint64_t> block_;
  std::vector<uint8_t> param_;
  std::vector<uint8_t> workspace_;
  ZelN_Net* net_ = nullptr;
};

}  // namespace vorta
