// The HTP wrapper's network calls, computed on the CPU. Both families share one implementation.

#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "algorithms.h"
#include "runtime/platform/htp.h"

#define VORTA_HTP_EXPORT extern "C" __attribute__((visibility("default")))

namespace vorta::htp {
namespace {

// Execution contexts a network may have.
constexpr uint32_t kMaxContexts = 16;

struct Network {
  HtpModelDescriptor model;
  const AlgorithmRow* algorithm;
  std::vector<ContextScratch> contexts;
};

bool validModel(const HtpModelDescriptor& m, const AlgorithmRow& row) {
  const HtpShape& s = m.shape;
  if (s.rows == 0 || s.columns == 0 || s.channels == 0 || (s.elementSize != 1 && s.elementSize != 2))
    return false;
  if (s.rows > 8192 || s.columns > 8192 || s.channels > 64) return false;
  if (row.channels != 0 && s.channels != row.channels) return false;
  if (row.elementSize != 0 && s.elementSize != row.elementSize) return false;
  return std::isfinite(m.strength) && m.strength >= 0.0f;
}

bool matches(const HtpTensor& t, const HtpShape& s) {
  return t.data != nullptr && t.rows == s.rows && t.columns == s.columns && t.channels == s.channels &&
         t.elementSize == s.elementSize &&
         t.byteSize == static_cast<uint64_t>(s.rows) * s.columns * s.channels * s.elementSize;
}

uint32_t init(void** handle, const void* blob, uint32_t blobSize, uint32_t nContexts) {
  if (handle == nullptr || *handle != nullptr || nContexts == 0 || nContexts > kMaxContexts)
    return kHtpBadArgument;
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
  auto* network = static_cast<Network*>(handle);
  if (network == nullptr || inputs == nullptr || outputs == nullptr || nInputs != 1 || nOutputs != 1 ||
      nContexts != network->contexts.size() || context >= nContexts)
    return kHtpBadArgument;
  if (!matches(inputs[0], network->model.shape) || !matches(outputs[0], network->model.shape))
    return kHtpBadShape;
  try {
    network->algorithm->run(network->model, inputs[0].data, outputs[0].data, network->contexts[context]);
  } catch (const std::bad_alloc&) {
    return kHtpNoMemory;
  }
  return 0;
}

uint32_t uninit(void** handle, uint32_t nContexts) {
  if (handle == nullptr || *handle == nullptr) return kHtpBadArgument;
  auto* network = static_cast<Network*>(*handle);
  if (nContexts != network->contexts.size()) return kHtpBadArgument;
  delete network;
  *handle = nullptr;
  return 0;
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
