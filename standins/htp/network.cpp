// The HTP wrapper's network calls, computed on the CPU. Both families share one implementation. A
// model is either one of our context blobs, run by an algorithm of the wrapper, or a packed net and
// parameter pair (the model an external-SDK op hands over), run on a private CPU engine with one copy
// of the net per execution context.

#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "algorithms.h"
#include "loop_net.h"
#include "ovra/offload/packed_net.h"
#include "runtime/platform/htp.h"
#include "system/failure_switch.h"

#define VORTA_HTP_EXPORT extern "C" __attribute__((visibility("default")))

namespace vorta::htp {
namespace {

// Execution contexts a network may have.
constexpr uint32_t kMaxContexts = 16;

struct Network {
  HtpModelDescriptor model;
  const AlgorithmRow* algorithm;
  std::vector<ContextScratch> contexts;
  std::vector<std::unique_ptr<loopback::LoopNet>> nets;  ///< a packed net's copies, one per context
};

uint32_t initPacked(void** handle, const ovra::PackedNet& packed, uint32_t nContexts) {
  auto network = std::make_unique<Network>();
  for (uint32_t k = 0; k < nContexts; ++k) {
    auto net = std::make_unique<loopback::LoopNet>();
    if (net->load(packed.net, packed.netLength, packed.param, packed.paramLength) != 0) return kHtpBadBlob;
    network->nets.push_back(std::move(net));
  }
  *handle = network.release();
  return 0;
}

uint32_t processPacked(Network& network, HtpTensor* inputs, uint32_t nInputs, HtpTensor* outputs,
                       uint32_t nOutputs, uint32_t context) {
  loopback::LoopNet& net = *network.nets[context];
  if (nInputs != net.inputCount() || nOutputs != net.outputCount() || nInputs > 16 || nOutputs > 16)
    return kHtpBadArgument;
  void* in[16];
  void* out[16];
  for (uint32_t i = 0; i < nInputs; ++i) {
    if (inputs[i].data == nullptr || inputs[i].byteSize != net.inputBytes(i)) return kHtpBadShape;
    in[i] = inputs[i].data;
  }
  for (uint32_t j = 0; j < nOutputs; ++j) {
    if (outputs[j].data == nullptr || outputs[j].byteSize != net.outputBytes(j)) return kHtpBadShape;
    out[j] = outputs[j].data;
  }
  return net.run(in, out);
}

bool validModel(const HtpModelDescriptor& m, const AlgorithmRow& row) {
  const HtpShape& s = m.shape;
  if (s.rows == 0 || s.columns == 0 || s.channels == 0 || (s.elementSize != 1 && s.elementSize != 2))
    return false;
  if (s.rows > 8192 || s.columns > 8192 || s.channels > 128) return false;
  if (row.channels != 0 && s.channels != row.channels) return false;
  if (row.elementSize != 0 && s.elementSize != row.elementSize) return false;
  if (m.channelStep != 0 && s.channels % m.channelStep != 0) return false;
  const HtpShape& o = m.output;
  if (o.rows != 0 && (o.columns == 0 || o.channels == 0 || o.channels > 128 || o.rows > 8192 ||
                      o.columns > 8192 || (o.elementSize != 1 && o.elementSize != 2)))
    return false;
  if (m.algorithm == HtpAlgorithm::kBayerMerge &&
      (s.rows != s.columns || o.rows != 2 * s.rows || o.columns != 2 * s.columns || o.channels != 3 ||
       o.elementSize != 2 || m.channelStep != 12 || !(m.quant.inScale > 0) || !(m.quant.outScale > 0)))
    return false;
  return std::isfinite(m.strength) && m.strength >= 0.0f;
}

// A tensor of the shape; with a channel step its channels may be any multiple of it up to the shape's.
bool matches(const HtpTensor& t, const HtpShape& s, uint32_t channelStep = 0) {
  const bool channelsFit = channelStep == 0
                               ? t.channels == s.channels
                               : t.channels != 0 && t.channels <= s.channels && t.channels % channelStep == 0;
  return t.data != nullptr && t.rows == s.rows && t.columns == s.columns && channelsFit &&
         t.elementSize == s.elementSize &&
         t.byteSize == static_cast<uint64_t>(t.rows) * t.columns * t.channels * t.elementSize;
}

// The output's shape: the model's own, else the input's with the algorithm's output channels.
HtpShape outputShape(const HtpModelDescriptor& m, const AlgorithmRow& row) {
  if (m.output.rows != 0) return m.output;
  HtpShape s = m.shape;
  if (row.outputChannels != 0) s.channels = row.outputChannels;
  return s;
}

uint32_t init(void** handle, const void* blob, uint32_t blobSize, uint32_t nContexts) {
  if (const auto injected = standin::injectedFailure("htp_init", kHtpNoMemory))
    return static_cast<uint32_t>(*injected);
  if (handle == nullptr || *handle != nullptr || nContexts == 0 || nContexts > kMaxContexts)
    return kHtpBadArgument;
  ovra::PackedNet packed;
  if (ovra::readPackedNet(blob, blobSize, &packed)) return initPacked(handle, packed, nContexts);
  HtpModelDescriptor model;
  if (!readHtpModelBlob(blob, blobSize, &model)) return kHtpBadBlob;
  const AlgorithmRow* row = findAlgorithm(model.algorithm);
  if (row == nullptr || !validModel(model, *row)) return kHtpBadBlob;
  auto* network = new (std::nothrow) Network{model, row, {}};
  if (network == nullptr) return kHtpNoMemory;
  try {
    network->contexts.resize(nContexts);
  } catch (const std::bad_alloc&) {
    delete network;
    return kHtpNoMemory;
  }
  *handle = network;
  return 0;
}

uint32_t process(void* handle, HtpTensor* inputs, uint32_t nInputs, HtpTensor* outputs, uint32_t nOutputs,
                 uint32_t context, uint32_t nContexts) {
  if (const auto injected = standin::injectedFailure("htp_process", kHtpNoMemory))
    return static_cast<uint32_t>(*injected);
  auto* network = static_cast<Network*>(handle);
  if (network != nullptr && !network->nets.empty()) {
    if (inputs == nullptr || outputs == nullptr || nContexts != network->nets.size() || context >= nContexts)
      return kHtpBadArgument;
    return processPacked(*network, inputs, nInputs, outputs, nOutputs, context);
  }
  if (network == nullptr || inputs == nullptr || outputs == nullptr || nInputs != 1 || nOutputs != 1 ||
      nContexts != network->contexts.size() || context >= nContexts)
    return kHtpBadArgument;
  const HtpModelDescriptor& model = network->model;
  if (!matches(inputs[0], model.shape, model.channelStep) ||
      !matches(outputs[0], outputShape(model, *network->algorithm)))
    return kHtpBadShape;
  try {
    HtpModelDescriptor call = model;
    call.shape.channels = inputs[0].channels;
    network->algorithm->run(call, inputs[0].data, outputs[0].data, network->contexts[context]);
  } catch (const std::bad_alloc&) {
    return kHtpNoMemory;
  }
  return 0;
}

uint32_t uninit(void** handle, uint32_t nContexts) {
  if (handle == nullptr || *handle == nullptr) return kHtpBadArgument;
  auto* network = static_cast<Network*>(*handle);
  if (nContexts != (network->nets.empty() ? network->contexts.size() : network->nets.size()))
    return kHtpBadArgument;
  // An injected unload failure still frees the network: a test of the caller's failure line then
  // leaks nothing.
  const auto injected = standin::injectedFailure("htp_uninit", kHtpBadArgument);
  delete network;
  *handle = nullptr;
  return injected ? static_cast<uint32_t>(*injected) : 0;
}

}  // namespace
}  // namespace vorta::htp

using namespace vorta::htp;

VORTA_HTP_EXPORT uint32_t Zel_HTP_Init(void** handle, uint32_t, const void* blob, uint32_t blobSize,
                                       uint32_t nContexts) {
  return init(handle, blob, blobSize, nContexts);
}

VORTA_HTP_EXPORT uint32_t Zel_HTP_Process_WithDsp(void* handle, HtpTensor* inputs, uint32_t nInputs,
                                                  HtpTensor* outputs, uint32_t nOutputs, uint32_t context,
                                                  uint32_t nContexts) {
  return process(handle, inputs, nInputs, outputs, nOutputs, context, nContexts);
}

VORTA_HTP_EXPORT uint32_t Zel_HTP_UnInit(void** handle, uint32_t nContexts) {
  return uninit(handle, nContexts);
}

VORTA_HTP_EXPORT uint32_t Zel_HTP_Init_Alt(void** handle, uint32_t, const void* blob, uint32_t blobSize,
                                           uint32_t nContexts) {
  return init(handle, blob, blobSize, nContexts);
}

VORTA_HTP_EXPORT uint32_t Zel_HTP_Process_Alt(void* handle, HtpTensor* inputs, uint32_t nInputs,
                                              HtpTensor* outputs, uint32_t nOutputs, uint32_t context,
                                              uint32_t nContexts) {
  return process(handle, inputs, nInputs, outputs, nOutputs, context, nContexts);
}

VORTA_HTP_EXPORT uint32_t Zel_HTP_UnInit_Alt(void** handle, uint32_t nContexts) {
  return uninit(handle, nContexts);
}
