#include "loop_net.h"

#include <cstring>

#include "ovra/format/codes.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/lists.h"
#include "ovra/format/net_header.h"

namespace vorta::loopback {

using namespace vorta::ovra;

LoopNet::~LoopNet() { ZelN_DestroyNet(net_); }

uint32_t LoopNet::load(const void* netBlob, uint32_t netLength, const void* paramBlob, uint32_t paramLength) {
  if (netBlob == nullptr || paramBlob == nullptr || netLength < sizeof(NetHeader)) return kZelNBadArgument;
  block_.assign(netLength / 8 + 1, 0);
  std::memcpy(block_.data(), netBlob, netLength);
  param_.assign(static_cast<const uint8_t*>(paramBlob), static_cast<const uint8_t*>(paramBlob) + paramLength);
  auto* block = reinterpret_cast<Net*>(block_.data());
  NetHeader* h = header(block);
  h->backendId = static_cast<uint32_t>(BackendId::kCpu);
  workspace_.assign(uint64_t{h->workspaceSize} + 16, 0);
  inputs_ = h->inputs.count;
  outputs_ = h->outputs.count;
  inputTypes_.clear();
  for (uint32_t i = 0; i < inputs_; ++i)
    inputTypes_.push_back(at<LayerIo>(block, arrayData(block, h->inputs)[i])->dataType);
  outputTypes_.clear();
  for (uint32_t j = 0; j < outputs_; ++j)
    outputTypes_.push_back(at<LayerIo>(block, arrayData(block, h->outputs)[j])->dataType);
  return ZelN_CreateNet(&net_, block, netLength, param_.data(), paramLength, workspace_.data(),
                        static_cast<uint32_t>(workspace_.size()), 0);
}

namespace {

uint64_t bytesOf(const uint32_t* dims, uint32_t count, uint32_t type) {
  uint64_t n = type & 15;
  for (uint32_t k = 0; k < count; ++k) n *= dims[k];
  return count == 0 ? 0 : n;
}

}  // namespace

uint64_t LoopNet::inputBytes(uint32_t index) const {
  uint32_t dims[5];
  return index < inputs_ ? bytesOf(dims, ZelN_GetInputDims(net_, index, dims, 5), inputTypes_[index]) : 0;
}

uint64_t LoopNet::outputBytes(uint32_t index) const {
  uint32_t dims[5];
  return index < outputs_ ? bytesOf(dims, ZelN_GetOutputDims(net_, index, dims, 5), outputTypes_[index]) : 0;
}

uint32_t LoopNet::run(void* const* inputs, void* const* outputs) {
  for (uint32_t i = 0; i < inputs_; ++i) ZelN_SetInputData(net_, i, inputs[i]);
  for (uint32_t j = 0; j < outputs_; ++j) ZelN_SetOutputData(net_, j, outputs[j]);
  return ZelN_Forward(net_, 0);
}

}  // namespace vorta::loopback
