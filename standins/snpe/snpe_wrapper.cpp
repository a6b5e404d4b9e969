// The SNPE wrapper's four entries, looped back: the model is a packed net and parameter pair, the
// context a private CPU net, and every call is checked against the net's counts and sizes.

#include <memory>

#include "loop_net.h"
#include "ovra/offload/packed_net.h"
#include "runtime/platform/snpe.h"
#include "system/failure_switch.h"

namespace {

using vorta::loopback::LoopNet;
using vorta::platform::SnpeTensor;
using vorta::standin::injectedFailure;

// The wrapper's failures.
constexpr uint32_t kBadArgument = 0x2001;
constexpr uint32_t kBadModel = 0x2002;
constexpr uint32_t kBadTensor = 0x2003;
constexpr uint32_t kMaxTensors = 16;

LoopNet* netOf(const uint64_t* context) {
  return context == nullptr ? nullptr : reinterpret_cast<LoopNet*>(static_cast<uintptr_t>(*context));
}

}  // namespace

VORTA_LOOPBACK_EXPORT uint32_t B0A6DEA70A4643869CAEB6391855B1EF(
    uint64_t* context, const vorta::platform::SnpeNames* inputs, const vorta::platform::SnpeNames* outputs,
    const vorta::platform::SnpeModel* model, const vorta::platform::SnpeConfig* config, uint32_t) {
  if (const auto injected = injectedFailure("init")) return static_cast<uint32_t>(*injected);
  if (context == nullptr || inputs == nullptr || outputs == nullptr || model == nullptr || config == nullptr)
    return kBadArgument;
  // Modes 0 to 3 and the runtimes the bridge chooses from.
  constexpr uint32_t kRuntimes =
      1u << 0 | 1u << 1 | 1u << 2 | 1u << 3 | 1u << 5 | 1u << 6 | 1u << 7 | 1u << 8;
  if (config->mode > 3 || config->runtime > 8 || (kRuntimes >> config->runtime & 1) == 0) return kBadArgument;
  vorta::ovra::PackedNet packed;
  if (model->size < 0 ||
      !vorta::ovra::readPackedNet(reinterpret_cast<const void*>(static_cast<uintptr_t>(model->data)),
                                  static_cast<uint64_t>(model->size), &packed))
    return kBadModel;
  auto net = std::make_unique<LoopNet>();
  if (net->load(packed.net, packed.netLength, packed.param, packed.paramLength) != 0) return kBadModel;
  if (inputs->count != net->inputCount() || outputs->count != net->outputCount()) return kBadArgument;
  *context = reinterpret_cast<uint64_t>(net.release());
  return 0;
}

VORTA_LOOPBACK_EXPORT uint32_t C4A6A7FBA098420BA461065FEDF43E63(uint64_t* context, uint32_t, uint32_t,
                                                                uint32_t inputs, uint32_t, uint32_t outputs) {
  const LoopNet* net = netOf(context);
  return net != nullptr && inputs == net->inputCount() && outputs == net->outputCount() ? 0 : kBadArgument;
}

VORTA_LOOPBACK_EXPORT uint32_t D6A495F404A04EDB906A9243F4D49879(uint64_t* context, SnpeTensor* inputs,
                                                                uint32_t inputCount, SnpeTensor* outputs,
                                                                uint32_t outputCount, uint32_t) {
  if (const auto injected = injectedFailure("execute")) return static_cast<uint32_t>(*injected);
  LoopNet* net = netOf(context);
  if (net == nullptr || inputs == nullptr || outputs == nullptr || inputCount != net->inputCount() ||
      outputCount != net->outputCount() || inputCount > kMaxTensors || outputCount > kMaxTensors)
    return kBadArgument;
  void* in[kMaxTensors];
  void* out[kMaxTensors];
  for (uint32_t i = 0; i < inputCount; ++i) {
    if (inputs[i].data == 0 || inputs[i].byteSize != net->inputBytes(i)) return kBadTensor;
    in[i] = reinterpret_cast<void*>(static_cast<uintptr_t>(inputs[i].data));
  }
  for (uint32_t j = 0; j < outputCount; ++j) {
    if (outputs[j].data == 0 || outputs[j].byteSize != net->outputBytes(j)) return kBadTensor;
    out[j] = reinterpret_cast<void*>(static_cast<uintptr_t>(outputs[j].data));
  }
  return net->run(in, out);
}

VORTA_LOOPBACK_EXPORT uint32_t EB1B1FF2CCA143E2A31C241083230A18(uint64_t* context) {
  if (netOf(context) == nullptr) return kBadArgument;
  delete netOf(context);
  *context = 0;
  return 0;
}
