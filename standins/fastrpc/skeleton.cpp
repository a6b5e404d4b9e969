// The DSP skeleton, looped back: the remote-handle calls of libcdsprpc.so reach a skeleton in this
// process that checks each call as the DSP side would (the URI, the scalars word, the buffer lengths)
// and runs the net on its own CPU engine, reading and writing only the buffers the call passes.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "loop_net.h"
#include "ovra/format/block.h"
#include "ovra/format/codes.h"
#include "ovra/offload/rpc_backend.h"
#include "ovra/offload/rpc_protocol.h"
#include "runtime/platform/fastrpc.h"
#include "system/failure_switch.h"

namespace vorta::loopback {
namespace {

using ovra::kZelNBadArgument;
using ovra::kZelNOk;
using ovra::load;
using ovra::RpcMethod;
using ovra::store;
using standin::injectedFailure;
using standin::waitWhileHeld;

// Transport failures, as the runtime reports them.
constexpr int kBadHandle = -2;
constexpr int kBadCall = -3;
constexpr uint64_t kSkeletonHandle = 0x5E1E7000;
constexpr uint32_t kFloat32 = static_cast<uint32_t>(ovra::DType::kFloat32);
constexpr uint32_t kUint8 = static_cast<uint32_t>(ovra::DType::kUint8);

// The wire forms as the skeleton's side reads them, at offsets of its own, so that a field the engine
// places elsewhere is refused or misread here: the 64-byte tensor descriptor (five dims from 8, four
// extents from 28, data type at 44, layout at 48), and a forward's primary-in block (net id, the
// descriptor count at 8, then the input lengths and the output lengths from 12).
constexpr uint32_t kDescBytes = 64, kDescDimsAt = 8, kDescExtentsAt = 28, kDescTypeAt = 44,
                   kDescLayoutAt = 48;
constexpr uint32_t kForwardCountAt = 8, kForwardLengthsAt = 12;

// One descriptor of the array a call passes.
struct WireDesc {
  uint8_t* bytes;
  int32_t dim(uint32_t k) const { return load<int32_t>(bytes, kDescDimsAt + 4 * k); }
  void setDim(uint32_t k, int32_t v) const { store<int32_t>(bytes, kDescDimsAt + 4 * k, v); }
  int32_t extent(uint32_t k) const { return load<int32_t>(bytes, kDescExtentsAt + 4 * k); }
  uint32_t dataType() const { return load<uint32_t>(bytes, kDescTypeAt); }
  uint32_t layout() const { return load<uint32_t>(bytes, kDescLayoutAt); }
  // The byte and element counts the engine gives a descriptor of these fields.
  const ovra::RpcTensorDesc& engineView() const {
    return *reinterpret_cast<const ovra::RpcTensorDesc*>(bytes);
  }
  uint32_t dataBytes() const { return ovra::mf_ZelN_RpcDescBytes(engineView()); }
};
WireDesc descAt(const remote_buf& array, uint32_t i) {
  return {static_cast<uint8_t*>(array.pv) + static_cast<size_t>(kDescBytes) * i};
}

struct RemoteNet {
  LoopNet net;
  std::mutex running;
};

std::mutex gMutex;
uint64_t gNextId = 1;
bool gOpen = false;
std::map<uint64_t, std::shared_ptr<RemoteNet>>& nets() {
  static std::map<uint64_t, std::shared_ptr<RemoteNet>> live;
  return live;
}

std::shared_ptr<RemoteNet> findNet(uint64_t id) {
  std::lock_guard lock(gMutex);
  const auto it = nets().find(id);
  return it == nets().end() ? nullptr : it->second;
}

// The arguments of one call after its shape was checked.
struct Call {
  const ovra::RpcMethodShape* shape;
  remote_arg* args;
  const uint8_t* in() const { return static_cast<const uint8_t*>(args[0].buf.pv); }
  remote_buf& inBuffer(uint32_t k) { return args[1 + k].buf; }
  uint8_t* out() const {
    return static_cast<uint8_t*>(args[platform::remoteInBuffers(shape->scalars)].buf.pv);
  }
  remote_buf& outBuffer(uint32_t k) { return args[platform::remoteInBuffers(shape->scalars) + 1 + k].buf; }
};

void answer(Call& call, uint32_t status) {
  if (call.shape->primaryOut != 0) store<uint32_t>(call.out(), call.shape->primaryOut == 16 ? 8 : 0, status);
}

uint32_t lengthAt(const uint8_t* primaryIn, uint32_t slot) {
  return load<uint32_t>(primaryIn, kForwardLengthsAt + 4 * slot);
}

// Puts a descriptor's dims, extents, type and layout on the net's input.
void applyInput(ZelN_Net* net, uint32_t i, const WireDesc& d) {
  uint32_t dims[5], extents[4];
  for (uint32_t k = 0; k < 5; ++k) dims[k] = static_cast<uint32_t>(std::max(d.dim(k), 1));
  for (uint32_t k = 0; k < 4; ++k) extents[k] = static_cast<uint32_t>(std::max(d.extent(k), 1));
  ZelN_SetInputDataType(net, i, d.dataType());
  ZelN_SetInputLayout(net, i, d.layout());
  ZelN_SetInputExtents(net, i, extents);
  ZelN_SetInputDims(net, i, dims);
}

int load3(Call& call) {
  const uint32_t netLength = load<uint32_t>(call.in(), 0), paramLength = load<uint32_t>(call.in(), 4);
  if (call.inBuffer(0).nLen != netLength || call.inBuffer(1).nLen != paramLength) return kBadCall;
  auto remote = std::make_shared<RemoteNet>();
  const uint32_t r = remote->net.load(call.inBuffer(0).pv, netLength, call.inBuffer(1).pv, paramLength);
  if (r != kZelNOk) return static_cast<int>(r);
  std::lock_guard lock(gMutex);
  const uint64_t id = gNextId++;
  nets()[id] = remote;
  store<uint64_t>(call.out(), 0, id);
  answer(call, 0);
  return 0;
}

int forward(Call& call) {
  const std::shared_ptr<RemoteNet> remote = findNet(load<uint64_t>(call.in(), 0));
  if (remote == nullptr) return kZelNBadArgument;
  LoopNet& loop = remote->net;
  const uint32_t inputs = loop.inputCount(), outputs = loop.outputCount();
  const uint32_t maxIn = call.shape->maxInputs, maxOut = call.shape->maxOutputs;
  const uint32_t count = load<uint32_t>(call.in(), kForwardCountAt);
  if (count != inputs + outputs || inputs > maxIn || outputs > maxOut ||
      call.inBuffer(0).nLen != count * kDescBytes)
    return kBadCall;
  const remote_buf& descs = call.inBuffer(0);
  // Every slot's length is the one the block states; the net's own slots match their descriptors, the
  // others are null and empty.
  for (uint32_t i = 0; i < maxIn; ++i) {
    const remote_buf& b = call.inBuffer(1 + i);
    const uint32_t want = i < inputs ? descAt(descs, i).dataBytes() : 0;
    if (b.nLen != lengthAt(call.in(), i) || b.nLen != want || (i < inputs) != (b.pv != nullptr))
      return kBadCall;
  }
  for (uint32_t j = 0; j < maxOut; ++j) {
    const remote_buf& b = call.outBuffer(j);
    const uint32_t want = j < outputs ? descAt(descs, inputs + j).dataBytes() : 0;
    if (b.nLen != lengthAt(call.in(), maxIn + j) || b.nLen != want || (j < outputs) != (b.pv != nullptr))
      return kBadCall;
  }
  std::lock_guard run(remote->running);
  ZelN_Net* net = loop.net();
  for (uint32_t i = 0; i < inputs; ++i) {
    applyInput(net, i, descAt(descs, i));
    ZelN_SetInputData(net, i, call.inBuffer(1 + i).pv);
  }
  // An output asked as float32 of a net that gives uint8 is written as uint8 into the last quarter of
  // each outer index's float32 span; the host widens it.
  std::vector<std::vector<uint8_t>> narrow(outputs);
  for (uint32_t j = 0; j < outputs; ++j) {
    const WireDesc d = descAt(descs, inputs + j);
    const bool widened = d.dataType() == kFloat32 && loop.storedOutputType(j) == kUint8;
    uint32_t extents[4];
    for (uint32_t k = 0; k < 4; ++k) extents[k] = static_cast<uint32_t>(std::max(d.extent(k), 1));
    ZelN_SetOutputDataType(net, j, widened ? kUint8 : d.dataType());
    ZelN_SetOutputLayout(net, j, d.layout());
    ZelN_SetOutputExtents(net, j, extents);
    if (widened) {
      narrow[j].resize(call.outBuffer(j).nLen / 4);
      ZelN_SetOutputData(net, j, narrow[j].data());
    } else {
      ZelN_SetOutputData(net, j, call.outBuffer(j).pv);
    }
  }
  const uint32_t r = ZelN_Forward(net, 0);
  if (r != kZelNOk) return static_cast<int>(r);
  for (uint32_t j = 0; j < outputs; ++j) {
    if (narrow[j].empty()) continue;
    const WireDesc d = descAt(descs, inputs + j);
    const size_t e = static_cast<size_t>(ovra::mf_ZelN_RpcDescElements(d.engineView()));
    auto* span = static_cast<uint8_t*>(call.outBuffer(j).pv);
    for (int32_t row = 0; row < d.dim(0); ++row)
      std::memcpy(span + 4 * e * row + 3 * e, narrow[j].data() + e * row, e);
  }
  answer(call, 0);
  return 0;
}

int destroy(Call& call) {
  std::shared_ptr<RemoteNet> remote;
  {
    std::lock_guard lock(gMutex);
    const auto it = nets().find(load<uint64_t>(call.in(), 0));
    if (it == nets().end()) return kZelNBadArgument;
    remote = it->second;
    nets().erase(it);
  }
  std::lock_guard run(remote->running);  // a forward in flight ends before the net goes
  answer(call, 0);
  return 0;
}

// Method 8: the inputs' dims reach the net, the outputs' dims come back in the same descriptors.
int sync(Call& call) {
  const std::shared_ptr<RemoteNet> remote = findNet(load<uint64_t>(call.in(), 0));
  if (remote == nullptr) return kZelNBadArgument;
  const uint32_t count = load<uint32_t>(call.in(), 8);
  LoopNet& loop = remote->net;
  if (count != loop.inputCount() + loop.outputCount() || load<uint32_t>(call.in(), 12) != count ||
      call.inBuffer(0).nLen != count * kDescBytes || call.outBuffer(0).pv != call.inBuffer(0).pv ||
      call.outBuffer(0).nLen != call.inBuffer(0).nLen)
    return kBadCall;
  const remote_buf& descs = call.inBuffer(0);
  std::lock_guard run(remote->running);
  for (uint32_t i = 0; i < loop.inputCount(); ++i) applyInput(loop.net(), i, descAt(descs, i));
  for (uint32_t j = 0; j < loop.outputCount(); ++j) {
    uint32_t dims[5] = {1, 1, 1, 1, 1};
    if (ZelN_GetOutputDims(loop.net(), j, dims, 5) == 0) return kZelNBadArgument;
    for (uint32_t k = 0; k < 5; ++k)
      descAt(descs, loop.inputCount() + j).setDim(k, static_cast<int32_t>(std::max(dims[k], 1u)));
  }
  answer(call, 0);
  return 0;
}

int setParam(Call& call) {
  const std::shared_ptr<RemoteNet> remote = findNet(load<uint64_t>(call.in(), 0));
  if (remote == nullptr) return kZelNBadArgument;
  const uint64_t value = load<uint64_t>(call.in(), 16);
  std::lock_guard run(remote->running);
  const uint32_t r = ZelN_SetNetParam(remote->net.net(), load<uint32_t>(call.in(), 8), &value,
                                      load<uint32_t>(call.in(), 24));
  if (r != kZelNOk) return static_cast<int>(r);
  answer(call, 0);
  return 0;
}

// Methods 9 to 11 carry state this skeleton keeps nowhere: the exchange block comes back as it went.
int acknowledge(Call& call) {
  if (findNet(load<uint64_t>(call.in(), 0)) == nullptr) return kZelNBadArgument;
  const uint32_t method = platform::remoteMethod(call.shape->scalars);
  if (method != static_cast<uint32_t>(RpcMethod::kSetValue) &&
      call.inBuffer(0).nLen != load<uint32_t>(call.in(), 8))
    return kBadCall;
  answer(call, 0);
  return 0;
}

const char* failureName(RpcMethod m) {
  switch (m) {
    case RpcMethod::kLoad: return "load";
    case RpcMethod::kForward1x1:
    case RpcMethod::kForward4x4:
    case RpcMethod::kForward8x8: return "forward";
    case RpcMethod::kDestroy: return "destroy";
    case RpcMethod::kSyncDescriptors: return "sync";
    default: return "method";
  }
}

// The protocol as the skeleton's side states it, apart from the engine's own table, so that a method
// number, scalars word or primary block size that the engine gets wrong is refused here: method,
// scalars word, primary-in bytes, primary-out bytes (0 for none), data inputs and outputs of a forward.
constexpr ovra::RpcMethodShape kProtocol[] = {
    {RpcMethod::kMethod2, 0x2010000, 12, 0, 0, 0},         {RpcMethod::kLoad, 0x3030100, 12, 16, 0, 0},
    {RpcMethod::kForward1x1, 0x4030200, 24, 4, 1, 1},      {RpcMethod::kForward4x4, 0x5060500, 48, 4, 4, 4},
    {RpcMethod::kForward8x8, 0x60a0900, 80, 4, 8, 8},      {RpcMethod::kDestroy, 0x7010100, 8, 4, 0, 0},
    {RpcMethod::kSyncDescriptors, 0x8020200, 16, 4, 0, 0}, {RpcMethod::kAttachBlock, 0x9020100, 16, 4, 0, 0},
    {RpcMethod::kExchangeBlock, 0xa020200, 16, 4, 0, 0},   {RpcMethod::kSetValue, 0xb010100, 16, 4, 0, 0},
    {RpcMethod::kSetParam, 0xc010100, 32, 4, 0, 0},        {RpcMethod::kMethod13, 0xd010000, 16, 0, 0, 0},
    {RpcMethod::kForward1x2, 0xe030300, 24, 4, 1, 2},      {RpcMethod::kForward4x5, 0xf060600, 48, 4, 4, 5},
    {RpcMethod::kForward8x9, 0x100a0a00, 80, 4, 8, 9},
};
constexpr char kUri[] = "file:///libovra_1_1_skel.so?ovra_1_2_skel_handle_invoke&_modver=1.0&_dom=cdsp";

const ovra::RpcMethodShape* protocolShape(uint32_t scalars) {
  for (const ovra::RpcMethodShape& s : kProtocol)
    if (s.scalars == scalars && static_cast<uint32_t>(s.method) == platform::remoteMethod(scalars)) return &s;
  return nullptr;
}

int invoke(uint64_t handle, uint32_t scalars, remote_arg* args) {
  {
    std::lock_guard lock(gMutex);
    if (!gOpen || handle != kSkeletonHandle) return kBadHandle;
  }
  const ovra::RpcMethodShape* shape = protocolShape(scalars);
  if (shape == nullptr || args == nullptr) return kBadCall;
  if (args[0].buf.nLen != shape->primaryIn || args[0].buf.pv == nullptr) return kBadCall;
  if (shape->primaryOut != 0) {
    const remote_buf& out = args[platform::remoteInBuffers(scalars)].buf;
    if (out.nLen != shape->primaryOut || out.pv == nullptr) return kBadCall;
  }
  waitWhileHeld(failureName(shape->method));
  if (const auto injected = injectedFailure(failureName(shape->method))) return *injected;
  Call call{shape, args};
  switch (shape->method) {
    case RpcMethod::kLoad: return load3(call);
    case RpcMethod::kForward1x1:
    case RpcMethod::kForward4x4:
    case RpcMethod::kForward8x8: return forward(call);
    case RpcMethod::kDestroy: return destroy(call);
    case RpcMethod::kSyncDescriptors: return sync(call);
    case RpcMethod::kAttachBlock:
    case RpcMethod::kExchangeBlock:
    case RpcMethod::kSetValue: return acknowledge(call);
    case RpcMethod::kSetParam: return setParam(call);
    default: return kBadCall;  // the skeleton serves no other method
  }
}

int openSkeleton(const char* name, uint64_t* handle) {
  if (name == nullptr || handle == nullptr || std::strcmp(name, kUri) != 0) return kBadCall;
  waitWhileHeld("open");
  if (const auto injected = injectedFailure("open")) return *injected;
  std::lock_guard lock(gMutex);
  gOpen = true;
  *handle = kSkeletonHandle;
  return 0;
}

int closeSkeleton(uint64_t handle) {
  std::lock_guard lock(gMutex);
  if (!gOpen || handle != kSkeletonHandle) return kBadHandle;
  gOpen = false;
  return 0;
}

}  // namespace
}  // namespace vorta::loopback

using namespace vorta::loopback;

VORTA_LOOPBACK_EXPORT int remote_handle64_open(const char* name, remote_handle64* ph) {
  return openSkeleton(name, ph);
}
VORTA_LOOPBACK_EXPORT int remote_handle64_invoke(remote_handle64 h, uint32_t scalars, remote_arg* pra) {
  return invoke(h, scalars, pra);
}
VORTA_LOOPBACK_EXPORT int remote_handle64_close(remote_handle64 h) { return closeSkeleton(h); }

VORTA_LOOPBACK_EXPORT int remote_handle_open(const char* name, remote_handle* ph) {
  uint64_t handle = 0;
  const int r = ph == nullptr ? kBadCall : openSkeleton(name, &handle);
  if (r == 0) *ph = static_cast<remote_handle>(handle);
  return r;
}
VORTA_LOOPBACK_EXPORT int remote_handle_invoke(remote_handle h, uint32_t scalars, remote_arg* pra) {
  return invoke(h, scalars, pra);
}
VORTA_LOOPBACK_EXPORT int remote_handle_close(remote_handle h) { return closeSkeleton(h); }
