// SNAP sessions, looped back: open takes the packed net named in the options, execute runs it on the
// passed input buffers and answers output buffers that the session owns until its next execute.

#include <cstring>
#include <memory>
#include <vector>

#include "loop_net.h"
#include "ovra/engine/zeln.h"
#include "ovra/offload/packed_net.h"
#include "runtime/platform/snap.h"
#include "system/failure_switch.h"

namespace {

using namespace vorta::platform;
using vorta::loopback::LoopNet;
using vorta::standin::injectedFailure;

constexpr int kBadArgument = 2;
constexpr int kBadModel = 3;
constexpr uint32_t kMaxTensors = 16;

struct LoopSession {
  SnapSession base;  // first, so that the table's self pointer is the session
  std::unique_ptr<LoopNet> net;
  std::vector<std::vector<uint8_t>> outputs;
};

LoopSession* self(SnapSession* s) { return reinterpret_cast<LoopSession*>(s); }

int open(SnapSession* s, SnapOptions* options) {
  if (const auto injected = injectedFailure("open")) return *injected;
  // The fields the SDK's callers set after its constructor must stand as they lay them out.
  if (options == nullptr || options->word8 != 1 || options->word216 != 1 || options->words328[1] != 5 ||
      options->words416[0] != 5 || options->words416[1] != 4 || options->words432[0] != 3 ||
      options->words432[1] != 0xFFFFFFFFu || std::strcmp(options->affinity.c_str(), "HS_AFFINITY_MID") != 0 ||
      options->performanceMode > 3)
    return kBadArgument;
  vorta::ovra::PackedNet packed;
  if (!vorta::ovra::readPackedNet(options->modelData, options->modelSize, &packed)) return kBadModel;
  auto net = std::make_unique<LoopNet>();
  if (net->load(packed.net, packed.netLength, packed.param, packed.paramLength) != 0) return kBadModel;
  if (options->inputNames.size() != net->inputCount() || options->outputNames.size() != net->outputCount())
    return kBadArgument;
  self(s)->net = std::move(net);
  return 0;
}

int execute(SnapSession* s, const SnapVector<SnapBuffer>* inputs, SnapVector<SnapBuffer>* outputs) {
  if (const auto injected = injectedFailure("execute")) return *injected;
  LoopSession& session = *self(s);
  LoopNet* net = session.net.get();
  if (net == nullptr || inputs == nullptr || outputs == nullptr || inputs->size() != net->inputCount() ||
      net->inputCount() > kMaxTensors || net->outputCount() > kMaxTensors)
    return kBadArgument;
  void* in[kMaxTensors];
  void* out[kMaxTensors];
  for (uint32_t i = 0; i < net->inputCount(); ++i) {
    if ((*inputs)[i].data == nullptr) return kBadArgument;
    in[i] = (*inputs)[i].data;
  }
  session.outputs.assign(net->outputCount(), {});
  for (uint32_t j = 0; j < net->outputCount(); ++j) {
    session.outputs[j].resize(net->outputBytes(j));
    out[j] = session.outputs[j].data();
  }
  if (const uint32_t r = net->run(in, out)) return static_cast<int>(r);
  outputs->clear();
  for (uint32_t j = 0; j < net->outputCount(); ++j) {
    SnapBuffer b;
    b.data = session.outputs[j].data();
    uint32_t dims[5];
    const uint32_t n = ZelN_GetOutputDims(net->net(), j, dims, 5);
    for (uint32_t k = 0; k < n; ++k) b.shape.push_back(static_cast<int32_t>(dims[k]));
    if (!outputs->push_back(b)) return kBadArgument;
  }
  return 0;
}

void close(SnapSession* s) { self(s)->net.reset(); }

constexpr SnapSessionTable kTable = {
    .slots0to2 = {},
    .execute = execute,
    .close = close,
    .slots5to8 = {},
    .open = open,
};

}  // namespace

VORTA_LOOPBACK_EXPORT SnapSession* CreateSnapSession() {
  if (injectedFailure("create")) return nullptr;
  auto* session = new LoopSession{};
  session->base.table = &kTable;
  return &session->base;
}

VORTA_LOOPBACK_EXPORT void DestroySnapSession(SnapSession* session) { delete self(session); }
