/*
 * Builds a smoothing net for one tile shape and points its tensors at the caller's float buffers.
 * A net has to come from create, then be given its buffers by bind, and by bindLevels too if it
 * was made with levels, before forward runs a pass over them.
 */
#include "modules/calmora/cpu_net.h"

#include <cstring>
#include <new>

#include "models/calmora/smoothing_net.h"
#include "ovra/engine/float_binding.h"
#include "ovra/format/codes.h"

namespace vorta {

int32_t CalmoraCpuNet::create(uint32_t channels, uint32_t rows, uint32_t columns,
                              std::unique_ptr<CalmoraCpuNet>* out, ovra::BackendId backend, bool levels) {
  out->reset();
  const ovra::builder::Blobs& blobs = models::calmoraSmoothingNet(channels, rows, columns, backend, levels);
  if (blobs.net.empty()) return calmoraStatusOfOvra(ovra::kZelNNoMemory);
  std::unique_ptr<CalmoraCpuNet> net(new (std::nothrow) CalmoraCpuNet);
  if (!net) return calmoraStatusOfOvra(ovra::kZelNNoMemory);
  try {
    // Rounds up to whole 8-byte words: a net of 13 bytes takes 2 words, and ZelN_CreateNet is then
    // told 16 bytes. resize zeroes the words first, so the padding after the copied bytes is zero.
    net->block_.resize((blobs.net.size() + 7) / 8);
    net->param_ = blobs.param;
    net->workspace_.resize(blobs.workspaceSize + 16);
  } catch (const std::bad_alloc&) {
    return calmoraStatusOfOvra(ovra::kZelNNoMemory);
  }
  std::memcpy(net->block_.data(), blobs.net.data(), blobs.net.size());
  const uint32_t status =
      ZelN_CreateNet(&net->net_, net->block_.data(), static_cast<uint32_t>(net->block_.size() * 8),
                     net->param_.data(), static_cast<uint32_t>(net->param_.size()), net->workspace_.data(),
                     static_cast<uint32_t>(net->workspace_.size()), 0);
  if (status != 0) {
    // Keeps the destructor from destroying a net whose creation failed; the caller's pointer stays
    // null from the reset at the top.
    net->net_ = nullptr;
    return calmoraStatusOfOvra(status);
  }
  *out = std::move(net);
  return 0;
}

CalmoraCpuNet::~CalmoraCpuNet() {
  // The destructor body runs before the members are released, so the net is destroyed while its
  // block, parameters and workspace still exist.
  if (net_ != nullptr) ZelN_DestroyNet(net_);
}

void CalmoraCpuNet::bind(uint32_t inChannels, uint32_t outChannels, uint32_t rows, uint32_t columns,
                         uint32_t layout, float* in, float* out) {
  const uint32_t inDims[5] = {1, inChannels, rows, columns, 0};
  const uint32_t outDims[5] = {1, outChannels, rows, columns, 0};
  ovra::bindFloat(net_, ovra::NetSide::kInput, 0, layout, in, inDims);
  ovra::bindFloat(net_, ovra::NetSide::kOutput, 0, layout, out, outDims);
}

void CalmoraCpuNet::bindLevels(uint32_t channels, uint32_t rows, uint32_t columns, float* levels) {
  const uint32_t dims[5] = {1, channels, rows, columns, 0};
  ovra::bindFloat(net_, ovra::NetSide::kInput, 1, 0, levels, dims);
}

}  // namespace vorta
