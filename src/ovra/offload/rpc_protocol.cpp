/*
 * Packs each remote operation into its method's fixed argument layout and sends it over one
 * FastRPC handle shared by the process. A wrapper writes ids, counts and lengths into a small
 * primary buffer and lists its data buffers; invoke checks them against the method's shape and
 * builds the argument array. The handle is opened on first use, and rpcLoad supplies the net id
 * that the other wrappers send. The return value reports the transport, or -1 for a call refused
 * locally, while the DSP's own answer comes back separately through status.
 */
#include "ovra/offload/rpc_protocol.h"

#include <pthread.h>

#include <cstring>

#include "ovra/format/block.h"
#include "ovra/offload/fastrpc_loader.h"

namespace vorta::ovra {
namespace {

// The most buffers of any method: primary-in, descriptors and 8 inputs; primary-out and 9 outputs.
constexpr size_t kMaxArgs = 20;

// Guards only the opening and the reading of the skeleton handle; calls run outside it.
pthread_mutex_t gSkeletonMutex = PTHREAD_MUTEX_INITIALIZER;
// 0 means not open. It is read and written only under gSkeletonMutex.
uint64_t gSkeleton = 0;

// Opens the skeleton when it is not open; under the mutex.
int openLocked() {
  const auto open = fastRpc().remote_handle64_open;
  if (gSkeleton != 0) return 0;
  if (open == nullptr) return -1;
  remote_handle64 handle = 0;
  const int r = open(kSkeletonUri, &handle);
  if (r == 0) gSkeleton = handle;
  return r;
}

// One method call: primary-in, further in-buffers, primary-out, further out-buffers.
int invoke(RpcMethod method, const void* primaryIn, std::span<const RpcBuffer> ins, void* primaryOut,
           std::span<const RpcBuffer> outs) {
  // The shape is used without a null test, so method must be listed in kRpcMethods. Primary buffer
  // lengths come from the shape too, so a wrapper's in and out arrays must be at least that large.
  const RpcMethodShape* shape = rpcMethodShape(static_cast<uint32_t>(method));
  const uint32_t outBuffers = platform::remoteOutBuffers(shape->scalars);
  // The scalars word tells the transport how many buffers to read from args, so a call with a
  // different number is refused before anything is sent.
  if (1 + ins.size() != platform::remoteInBuffers(shape->scalars) ||
      (shape->primaryOut != 0 ? 1 : 0) + outs.size() != outBuffers)
    return -1;
  // FastRPC takes the arguments by position, with the in-buffers before the out-buffers, so the
  // order of these four steps must not change.
  remote_arg args[kMaxArgs];
  size_t k = 0;
  args[k++].buf = {const_cast<void*>(primaryIn), shape->primaryIn};
  for (const RpcBuffer& b : ins) args[k++].buf = {const_cast<void*>(b.data), b.length};
  if (shape->primaryOut != 0) args[k++].buf = {primaryOut, shape->primaryOut};
  for (const RpcBuffer& b : outs) args[k++].buf = {const_cast<void*>(b.data), b.length};
  const auto call = fastRpc().remote_handle64_invoke;
  // An invoke on handle 0 fails in the transport; that failure is the operation's result.
  return call == nullptr ? -1 : call(ovraSkeletonHandle(), shape->scalars, args);
}

// The 4-byte status answer of most methods.
int withStatus(RpcMethod method, const void* primaryIn, std::span<const RpcBuffer> ins,
               std::span<const RpcBuffer> outs, uint32_t* status) {
  uint32_t answer = 0;
  const int r = invoke(method, primaryIn, ins, &answer, outs);
  // Written only when the transport succeeded; after a failure the caller's status keeps its
  // earlier value.
  if (r == 0 && status != nullptr) *status = answer;
  return r;
}

}  // namespace

const RpcMethodShape* rpcMethodShape(uint32_t method) {
  for (const RpcMethodShape& s : kRpcMethods) {
    if (static_cast<uint32_t>(s.method) == method) return &s;
  }
  return nullptr;
}

uint64_t ovraSkeletonHandle() {
  pthread_mutex_lock(&gSkeletonMutex);
  openLocked();  // a failed open leaves the handle 0; the next call tries again
  const uint64_t handle = gSkeleton;
  pthread_mutex_unlock(&gSkeletonMutex);
  return handle;
}

int ovra_skel_open(uint64_t* handle) {
  pthread_mutex_lock(&gSkeletonMutex);
  const int r = gSkeleton != 0 ? 0 : openLocked();
  // After a failed open the caller's handle is set to 0, along with the error result.
  if (handle != nullptr) *handle = gSkeleton;
  pthread_mutex_unlock(&gSkeletonMutex);
  return r;
}

int ovra_skel_close() {
  pthread_mutex_lock(&gSkeletonMutex);
  int r = 0;
  if (gSkeleton != 0) {
    const auto close = fastRpc().remote_handle64_close;
    r = close == nullptr ? -1 : close(gSkeleton);
    // Forgotten only once the close succeeded, so a failed close can be tried again. Invokes run
    // outside the mutex, so the caller must make sure none is under way; a later call opens the
    // skeleton anew.
    if (r == 0) gSkeleton = 0;
  }
  pthread_mutex_unlock(&gSkeletonMutex);
  return r;
}

int rpcLoad(RpcBuffer net, RpcBuffer param, uint32_t workspaceSize, uint64_t* netId, uint32_t* status) {
  uint8_t in[12] = {};
  store<uint32_t>(in, 0, net.length);
  store<uint32_t>(in, 4, param.length);
  store<uint32_t>(in, 8, workspaceSize);
  // This answer is longer than a plain status, with the net id at 0 and the status at 8, so the
  // call goes to invoke and not through withStatus.
  uint8_t out[16] = {};
  const RpcBuffer ins[] = {net, param};
  const int r = invoke(RpcMethod::kLoad, in, ins, out, {});
  if (r == 0) {
    if (netId != nullptr) *netId = load<uint64_t>(out, 0);
    if (status != nullptr) *status = load<uint32_t>(out, 8);
  }
  return r;
}

int rpcForward(RpcMethod method, uint64_t netId, RpcTensorDesc* descriptors, uint32_t count,
               std::span<const RpcBuffer> inputs, std::span<const RpcBuffer> outputs, uint32_t* status) {
  const RpcMethodShape* shape = rpcMethodShape(static_cast<uint32_t>(method));
  // A maxInputs of 0 marks a method that is not a forward. The limits also keep the copies below
  // inside ins and outs.
  if (shape == nullptr || shape->maxInputs == 0 || inputs.size() > shape->maxInputs ||
      outputs.size() > shape->maxOutputs)
    return -1;
  uint8_t in[80] = {};
  store<uint64_t>(in, 0, netId);
  store<uint32_t>(in, 8, count);
  // Slots past the net's counts travel as null buffers of length 0.
  RpcBuffer ins[1 + 8] = {};
  RpcBuffer outs[9] = {};
  ins[0] = {descriptors, count * static_cast<uint32_t>(sizeof(RpcTensorDesc))};
  for (size_t i = 0; i < inputs.size(); ++i) {
    ins[1 + i] = inputs[i];
    store<uint32_t>(in, kForwardLengthsAt + 4 * static_cast<uint32_t>(i), inputs[i].length);
  }
  // The output lengths start after the method's maximum number of inputs, not after the actual
  // number. With 4x4 and 2 inputs, two zero lengths are left between, and the first output's
  // length is 16 bytes past kForwardLengthsAt.
  const uint32_t outputLengthsAt = kForwardLengthsAt + 4 * shape->maxInputs;
  for (size_t j = 0; j < outputs.size(); ++j) {
    outs[j] = outputs[j];
    store<uint32_t>(in, outputLengthsAt + 4 * static_cast<uint32_t>(j), outputs[j].length);
  }
  // The spans cover the method's full slot counts, unused slots included, because invoke refuses
  // any other number of buffers.
  return withStatus(method, in, std::span(ins, 1 + shape->maxInputs), std::span(outs, shape->maxOutputs),
                    status);
}

int rpcDestroy(uint64_t netId, uint32_t* status) {
  uint8_t in[8];
  store<uint64_t>(in, 0, netId);
  return withStatus(RpcMethod::kDestroy, in, {}, {}, status);
}

int rpcSyncDescriptors(uint64_t netId, RpcTensorDesc* descriptors, uint32_t count, uint32_t* status) {
  uint8_t in[16] = {};
  store<uint64_t>(in, 0, netId);
  store<uint32_t>(in, 8, count);
  // The count appears twice, once for the array going in and once for the one coming back. Both
  // use the same memory, so the answer replaces the caller's descriptors.
  store<uint32_t>(in, 12, count);
  const RpcBuffer same = {descriptors, count * static_cast<uint32_t>(sizeof(RpcTensorDesc))};
  return withStatus(RpcMethod::kSyncDescriptors, in, std::span(&same, 1), std::span(&same, 1), status);
}

int rpcAttachBlock(uint64_t netId, void* block, uint32_t length, uint32_t* status) {
  uint8_t in[16] = {};
  store<uint64_t>(in, 0, netId);
  store<uint32_t>(in, 8, length);
  const RpcBuffer b = {block, length};
  // The block travels only toward the DSP here; rpcExchangeBlock is the call that also brings
  // contents back into it.
  return withStatus(RpcMethod::kAttachBlock, in, std::span(&b, 1), {}, status);
}

int rpcExchangeBlock(uint64_t netId, void* block, uint32_t length, uint32_t* status) {
  uint8_t in[16] = {};
  store<uint64_t>(in, 0, netId);
  store<uint32_t>(in, 8, length);
  store<uint32_t>(in, 12, length);
  const RpcBuffer b = {block, length};
  return withStatus(RpcMethod::kExchangeBlock, in, std::span(&b, 1), std::span(&b, 1), status);
}

int rpcSetValue(uint64_t netId, uint32_t value, uint32_t* status) {
  uint8_t in[16] = {};
  store<uint64_t>(in, 0, netId);
  store<uint32_t>(in, 8, value);
  return withStatus(RpcMethod::kSetValue, in, {}, {}, status);
}

int rpcSetParam(uint64_t netId, uint32_t paramId, uint64_t value, uint32_t dataType, uint32_t* status) {
  uint8_t in[32] = {};
  store<uint64_t>(in, 0, netId);
  store<uint32_t>(in, 8, paramId);
  // The 8-byte value sits at 16 to keep its natural alignment, which leaves bytes 12 to 15 as zero
  // padding after the id.
  store<uint64_t>(in, 16, value);
  store<uint32_t>(in, 24, dataType);
  return withStatus(RpcMethod::kSetParam, in, {}, {}, status);
}

}  // namespace vorta::ovra
