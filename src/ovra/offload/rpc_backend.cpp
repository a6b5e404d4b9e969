/*
 * Carries out the net operations as remote calls, with a host-side proxy in place of the net.
 * rpcCreate fills the proxy's descriptors from the net block and loads the net, which yields the
 * remote id that later calls pass. The setters edit the descriptors; rpcForward derives buffer
 * lengths from them, sends them with the data, then widens uint8 results where the caller chose
 * float32. The busy flag admits one forward at a time, and the other operations do not test it.
 * dynamicExchange works only after attachDynamicBlock has succeeded, since it reuses the block
 * recorded there.
 */
#include "ovra/offload/rpc_backend.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ovra/format/codes.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/lists.h"
#include "ovra/format/net_header.h"
#include "ovra/format/tensor.h"
#include "ovra/offload/accelerators.h"
#include "ovra/offload/fastrpc_loader.h"
#include "runtime/base/arith.h"
#include "runtime/platform/rpcmem.h"

namespace vorta::ovra {
namespace {

constexpr uint32_t kRunOptionsStopWord = 6;  // the run-options record's seventh word
constexpr uint32_t kLayoutBatch128 = 22;
using typecode::kFloat16;
using typecode::kFloat32;
using typecode::kUint16;
using typecode::kUint8;
constexpr uint32_t kExchangeKind = 3;

// The handle is an RpcProxy that rpcCreate cast to Net*, so it must not be passed to code that
// reads net block contents such as header().
RpcProxy* proxyOf(Net* handle) { return reinterpret_cast<RpcProxy*>(handle); }

// A(x, a): x rounded up to a multiple of a with C division; a of 0 gives 0.
int32_t alignUp(int32_t x, int32_t a) { return a == 0 ? 0 : ((x - 1) / a + 1) * a; }

// Copies values in order while each is at least 1; the rest keep their contents.
void copyPositive(int32_t* to, const uint32_t* from, uint32_t count) {
  // The signed cast makes words of 2^31 and above count as negative, so they end the copy just as
  // a 0 does. From {2, 0, 5} only to[0] changes.
  for (uint32_t i = 0; i < count && static_cast<int32_t>(from[i]) >= 1; ++i)
    to[i] = static_cast<int32_t>(from[i]);
}

uint32_t layerAt(const Net* net, const U32Array& list, uint32_t index) {
  return index < list.count ? arrayData(net, list)[index] : 0;
}

void fillFromLayer(RpcTensorDesc& d, const LayerIo& io) {
  copyPositive(d.dims, io.dims, 5);
  copyPositive(d.extents, io.extents, 4);
  d.dataType = io.dataType;
  d.layout = io.layout;
}

RpcTensorDesc& inputDesc(RpcProxy* p, uint32_t i) { return p->descriptors[i]; }
RpcTensorDesc& outputDesc(RpcProxy* p, uint32_t i) { return p->descriptors[p->inputCount + i]; }
// The descriptor of input or output i of a net, null past the count: the side that the accessors below
// take as their parameter.
RpcTensorDesc* inputAt(Net* h, uint32_t i) {
  RpcProxy* p = proxyOf(h);
  return i < p->inputCount ? &inputDesc(p, i) : nullptr;
}
RpcTensorDesc* outputAt(Net* h, uint32_t i) {
  RpcProxy* p = proxyOf(h);
  return i < p->outputCount ? &outputDesc(p, i) : nullptr;
}
using DescAt = RpcTensorDesc* (*)(Net*, uint32_t);
uint32_t descCount(const RpcProxy* p) { return p->inputCount + p->outputCount; }

void freeProxy(RpcProxy* p) {
  // The descriptors come from rpcmem_alloc and must go back through rpcmem_free. The loaded
  // pointer lies inside the same allocation, so it is not freed on its own.
  if (p->descriptors != nullptr && fastRpc().rpcmem_free != nullptr) fastRpc().rpcmem_free(p->descriptors);
  // The proxy was built by placement new in malloc memory, so it needs an explicit destructor call
  // and free; delete would not match.
  p->~RpcProxy();
  std::free(p);
}

// Dims copy of the setters: 4 values, or 5 for the 5-D layouts.
void copyDims(RpcTensorDesc& d, const uint32_t* dims) {
  if (dims == nullptr) return;
  // The current layout decides how many values are read, so a caller that switches to a 5-D layout
  // must set the layout before the dims.
  const bool fiveD = d.layout == static_cast<uint32_t>(Layout::kPlanar5D) ||
                     d.layout == static_cast<uint32_t>(Layout::kNdhwc);
  copyPositive(d.dims, dims, fiveD ? 5 : 4);
}

uint32_t getDims(const RpcTensorDesc& d, uint32_t* out, uint32_t n) {
  // Trailing dims below 2 are dropped, but at least one is kept: {1, 3, 224, 1, 1} gives k = 3. A
  // null out asks just for that rank. Otherwise at most n values are written, with a 0 after them
  // when there is room.
  uint32_t k = 5;
  while (k >= 2 && d.dims[k - 1] < 2) --k;
  if (out == nullptr) return k;
  const uint32_t m = k < n ? k : n;
  for (uint32_t i = 0; i < m; ++i) out[i] = static_cast<uint32_t>(d.dims[i]);
  if (k < n) out[k] = 0;
  return m;
}

// Widens E uint8 results per outer index, stored in the last quarter of each float32 span, in place:
// element k is written after source bytes 0..k were read, and never over a later one.
void widen(const RpcTensorDesc& d) {
  const int32_t e = mf_ZelN_RpcDescElements(d);
  auto* base = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(d.data));
  if (base == nullptr || e <= 0) return;
  const float s = d.scale;
  const float sz = s * static_cast<float>(d.zeroPoint);
  for (int32_t r = 0; r < d.dims[0]; ++r) {
    // With e = 4 a span is 16 bytes and the codes sit at 12 to 15. Element 2 writes bytes 8 to 11,
    // and element 3 reads byte 15 before it overwrites 12 to 15, so going upward is what makes the
    // in-place step work. With scale 0.5 and zero point 10, code 14 becomes 7 - 5 = 2.
    uint8_t* span = base + 4 * static_cast<size_t>(e) * r;
    const uint8_t* q = span + 3 * static_cast<size_t>(e);
    for (int32_t k = 0; k < e; ++k) {
      const float v = s * static_cast<float>(q[k]) - sz;
      std::memcpy(span + 4 * static_cast<size_t>(k), &v, 4);
    }
  }
}

uint32_t rpcCreate(Net** out, Net* net, uint32_t netBufferSize, const void* param, uint32_t paramSize,
                   void* workspace, uint32_t workspaceSize, uint64_t) {
  *out = nullptr;
  if (workspace != nullptr) return kZelNBadArgument;  // the DSP side needs no host workspace
  // Without the runtime, or with one that lacks an entry this backend calls, nothing can be shared or
  // called: the backend is absent.
  const FastRpcEntries& rpc = fastRpc();
  if (!acceleratorRuntimes().fastRpc || rpc.remote_handle64_open == nullptr ||
      rpc.remote_handle64_invoke == nullptr || rpc.rpcmem_free == nullptr)
    return kZelNNoBackend;
  void* memory = std::malloc(sizeof(RpcProxy));
  if (memory == nullptr) return kZelNNoMemory;
  auto* p = new (memory) RpcProxy{};
  const NetHeader* h = header(net);
  p->netOps = reinterpret_cast<uint64_t>(&kRpcNetOps);
  p->inputCount = h->inputs.count;
  p->outputCount = h->outputs.count;
  const uint32_t count = descCount(p);
  // Twice the count, because one allocation holds the current descriptors and, behind them, the
  // copy kept from load time.
  const int bytes = static_cast<int>(count * 2 * sizeof(RpcTensorDesc));
  p->descriptors =
      static_cast<RpcTensorDesc*>(fastRpc().rpcmem_alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, bytes));
  if (p->descriptors == nullptr) {
    freeProxy(p);
    return kZelNNoMemory;
  }
  // The zeros matter: copyPositive skips the values after the first one below 1, and an output
  // layer without inputs gets no scale or zero point.
  std::memset(p->descriptors, 0, static_cast<size_t>(bytes));
  p->loaded = p->descriptors + count;
  for (uint32_t i = 0; i < p->inputCount; ++i) {
    const LayerIo& io = *at<LayerIo>(net, layerAt(net, h->inputs, i));
    RpcTensorDesc& d = inputDesc(p, i);
    fillFromLayer(d, io);
    d.scale = io.scale;
    d.zeroPoint = io.zeroPoint;
  }
  for (uint32_t j = 0; j < p->outputCount; ++j) {
    const uint32_t layer = layerAt(net, h->outputs, j);
    const LayerIo& io = *at<LayerIo>(net, layer);
    RpcTensorDesc& d = outputDesc(p, j);
    fillFromLayer(d, io);
    // An output's quantization is taken from the first input tensor of its output layer, whereas a
    // net input carries its own in the layer record.
    if (io.head.inputs.count != 0) {
      const Tensor& t = *at<Tensor>(net, listAt(net, io.head.inputs, 0));
      d.scale = t.scale;
      d.zeroPoint = t.zeroPoint;
    }
  }
  // This snapshot is taken before a setter can run and is not written again, so rpcForward can
  // still tell an output's original type after setOutputDataType has changed the current one.
  std::memcpy(p->loaded, p->descriptors, count * sizeof(RpcTensorDesc));
  uint32_t status = 0;
  // The handle is published only after this succeeds; on failure the proxy is freed and *out stays
  // null.
  const int r = rpcLoad({net, netBufferSize}, {param, paramSize}, workspaceSize, &p->remoteId, &status);
  if (r != 0) {
    freeProxy(p);
    return static_cast<uint32_t>(r);
  }
  *out = reinterpret_cast<Net*>(p);
  return kZelNOk;
}

uint32_t rpcForward(Net* handle, uint64_t runOptions) {
  RpcProxy* p = proxyOf(handle);
  const auto* options = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(runOptions));
  if (options != nullptr && options[kRunOptionsStopWord] != 0) return kZelNUnsupported;
  // The exchange returns the old value, so just one of two competing threads sees 0 and proceeds.
  // The other leaves without touching the flag, which still belongs to the first.
  if (p->busy.exchange(1, std::memory_order_acquire) != 0) {
    std::printf("ZelN_RPC_HVX_forward: net is used in another thread\n");
    return kZelNBusy;
  }
  // Each return past this point must go through release, or the net would answer kZelNBusy from
  // then on. The release store pairs with the acquire above, so the next thread sees this run's
  // writes.
  const auto release = [p](uint32_t r) {
    p->busy.store(0, std::memory_order_release);
    return r;
  };
  RpcMethod method;
  // The smallest method that fits both counts is chosen: 2 inputs and 1 output use 4x4, 5 inputs
  // and 1 output use 8x8. More than 8 on either side is refused, which also keeps the loops below
  // within their 8-element arrays.
  if (p->inputCount == 1 && p->outputCount == 1) {
    method = RpcMethod::kForward1x1;
  } else if (p->inputCount <= 4 && p->outputCount <= 4) {
    method = RpcMethod::kForward4x4;
  } else if (p->inputCount <= 8 && p->outputCount <= 8) {
    method = RpcMethod::kForward8x8;
  } else {
    return release(kZelNUnsupported);
  }
  RpcBuffer inputs[8], outputs[8];
  for (uint32_t i = 0; i < p->inputCount; ++i) {
    const RpcTensorDesc& d = inputDesc(p, i);
    inputs[i] = {reinterpret_cast<const void*>(static_cast<uintptr_t>(d.data)), mf_ZelN_RpcDescBytes(d)};
  }
  for (uint32_t j = 0; j < p->outputCount; ++j) {
    const RpcTensorDesc& d = outputDesc(p, j);
    outputs[j] = {reinterpret_cast<const void*>(static_cast<uintptr_t>(d.data)), mf_ZelN_RpcDescBytes(d)};
  }
  uint32_t status = 0;
  const int r =
      vorta::ovra::rpcForward(method, p->remoteId, p->descriptors, descCount(p),
                              std::span(inputs, p->inputCount), std::span(outputs, p->outputCount), &status);
  if (r != 0) return release(static_cast<uint32_t>(r));
  for (uint32_t j = 0; j < p->outputCount; ++j) {
    const RpcTensorDesc& d = outputDesc(p, j);
    // Float32 here means that the caller wants floats from an output the net produces as uint8.
    // Because the buffer length was computed from the float32 type, it has four bytes per element,
    // the room widen needs. Outputs with another current type are left as they came back.
    if (d.dataType != kFloat32) continue;
    if (p->loaded[p->inputCount + j].dataType != kUint8) return release(kZelNUnsupported);
    widen(d);
  }
  return release(kZelNOk);
}

uint32_t rpcDestroy(Net* handle) {
  if (handle == nullptr) return kZelNOk;
  RpcProxy* p = proxyOf(handle);
  uint32_t status = 0;
  // The remote net goes first, because the id it is known by is stored in the proxy that is freed
  // next. The caller must have no other operation in progress on this handle.
  const int r = vorta::ovra::rpcDestroy(p->remoteId, &status);
  freeProxy(p);  // the host side goes whatever the DSP answered
  return static_cast<uint32_t>(r);
}

// The side is a template argument, so one body yields two plain functions that fit the operations
// table. An index past the count is ignored by these setters, while the getters answer scale 1 and
// zero point 0, which leave values unchanged.
template <DescAt at>
void setData(Net* h, uint32_t i, uint64_t a) {
  if (RpcTensorDesc* d = at(h, i)) d->data = a;
}
template <DescAt at>
void setExtents(Net* h, uint32_t i, const uint32_t* v) {
  if (RpcTensorDesc* d = at(h, i); d != nullptr && v != nullptr) copyPositive(d->extents, v, 4);
}
template <DescAt at>
void setType(Net* h, uint32_t i, uint32_t t) {
  if (RpcTensorDesc* d = at(h, i)) d->dataType = t;
}
template <DescAt at>
void setLayout(Net* h, uint32_t i, uint32_t l) {
  if (RpcTensorDesc* d = at(h, i)) d->layout = l;
}
template <DescAt at>
float scaleOf(Net* h, uint32_t i) {
  const RpcTensorDesc* d = at(h, i);
  return d != nullptr ? d->scale : 1.0f;
}
template <DescAt at>
uint32_t zeroPointOf(Net* h, uint32_t i) {
  const RpcTensorDesc* d = at(h, i);
  return d != nullptr ? static_cast<uint32_t>(d->zeroPoint) : 0;
}

// An input's new dims reach the DSP at once; an output's travel with the next sync or forward.
uint32_t setInputDims(Net* h, uint32_t i, const uint32_t* dims) {
  if (RpcTensorDesc* d = inputAt(h, i)) copyDims(*d, dims);
  RpcProxy* p = proxyOf(h);
  uint32_t status = 0;
  // The sync runs even when the index or dims were refused, and it sends the descriptors of both
  // sides, so earlier local edits to types, layouts or output dims go along with it.
  return static_cast<uint32_t>(rpcSyncDescriptors(p->remoteId, p->descriptors, descCount(p), &status));
}
void setOutputDims(Net* h, uint32_t i, const uint32_t* dims) {
  if (RpcTensorDesc* d = outputAt(h, i)) copyDims(*d, dims);
}
uint32_t getInputDims(Net* h, uint32_t i, uint32_t* out, uint32_t n) {
  const RpcTensorDesc* d = inputAt(h, i);
  return d != nullptr ? getDims(*d, out, n) : 0;
}
uint32_t getOutputDims(Net* h, uint32_t i, uint32_t* out, uint32_t n) {
  const RpcTensorDesc* d = outputAt(h, i);
  if (d == nullptr) return 0;
  RpcProxy* p = proxyOf(h);
  uint32_t status = 0;
  // The sync writes its answer back over the same descriptor array, so d stays valid and then
  // shows the DSP's dims. A failed sync gives 0, the same answer as a bad index.
  if (rpcSyncDescriptors(p->remoteId, p->descriptors, descCount(p), &status) != 0) return 0;
  return getDims(*d, out, n);
}
uint32_t infoQuery(const void*, uint32_t) { return kZelNUnsupported; }
uint32_t setNetParam(Net* h, uint32_t id, const void* value, uint32_t type) {
  const uint32_t bytes = type & 15;
  // The value travels in 8 bytes.
  if (value == nullptr || bytes > 8) return kZelNBadArgument;
  // Zeroed first because fewer than 8 bytes may be copied: a type whose low four bits are 4 fills
  // the first four bytes and leaves the rest 0.
  uint64_t word = 0;
  std::memcpy(&word, value, bytes);
  uint32_t status = 0;
  return static_cast<uint32_t>(rpcSetParam(proxyOf(h)->remoteId, id, word, type, &status));
}
uint32_t attachDynamicBlock(Net* h, void* block, uint64_t length) {
  RpcProxy* p = proxyOf(h);
  uint32_t status = 0;
  const int r = rpcAttachBlock(p->remoteId, block, static_cast<uint32_t>(length), &status);
  if (r == 0) {
    // Recorded only on success, so dynamicExchange cannot use a block the DSP refused. The proxy
    // keeps the address without owning the memory, so the caller must keep the block alive while
    // exchanges can happen.
    p->exchangeBlock = reinterpret_cast<uint64_t>(block);
    p->exchangeLength = static_cast<uint32_t>(length);
  }
  return static_cast<uint32_t>(r);
}

// Slot 26: the DSP's answer block R, rewritten by method 10, is unpacked into the caller's block B.
const uint8_t* entryOf(const uint8_t* block, uint32_t k) {
  // Word 68 holds the offset of a table of entry offsets, all counted from the block's start. With
  // the table at 96, entry 2's offset is read from byte 104.
  const uint32_t table = load<uint32_t>(block, 68);
  return block + load<uint32_t>(block, table + 4 * k);
}
const uint8_t* remoteData(const uint8_t* block, const uint8_t* record) {
  // Here the absolute address is rounded up to 128, while localData rounds the offset. The two
  // differ when the block itself is not 128-aligned: for a block at 0x1040 and offset 0x40, this
  // gives block + 0x40 and localData gives block + 0x80.
  const uintptr_t a = reinterpret_cast<uintptr_t>(block) + load<uint32_t>(record, 8);
  return reinterpret_cast<const uint8_t*>((a + 127) & ~uintptr_t{127});
}
uint8_t* localData(uint8_t* block, const uint8_t* record) {
  return block + ((load<uint32_t>(record, 8) + 127) & ~127u);
}
void storeValue(uint8_t* to, uint32_t i, float v, bool half) {
  if (half) {
    // NaN is stored as one fixed bit pattern, so the result does not depend on how float_to_half
    // treats it.
    const uint16_t h = std::isnan(v) ? uint16_t{0x7FFF} : float_to_half(v);
    std::memcpy(to + 2 * static_cast<size_t>(i), &h, 2);
  } else {
    std::memcpy(to + 4 * static_cast<size_t>(i), &v, 4);
  }
}

uint32_t dynamicExchange(Net* h, void* localBlock) {
  RpcProxy* p = proxyOf(h);
  if (p->exchangeBlock == 0 || p->exchangeLength == 0) return kZelNUnsupported;
  auto* r = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(p->exchangeBlock));
  uint32_t status = 0;
  const int result = rpcExchangeBlock(p->remoteId, r, p->exchangeLength, &status);
  if (result != 0) return static_cast<uint32_t>(result);
  auto* b = static_cast<uint8_t*>(localBlock);
  // Stays unsupported until one entry has been unpacked. Entries whose types do not fit are
  // skipped without an error, so kZelNOk does not mean that all of them were converted.
  uint32_t answer = kZelNUnsupported;
  const uint32_t count = load<uint32_t>(r, 64);
  if (b == nullptr || count != load<uint32_t>(b, 64) || count == 0 || load<uint32_t>(b, 44) != kExchangeKind)
    return answer;
  for (uint32_t k = 0; k < count; ++k) {
    const uint8_t* re = entryOf(r, k);
    const uint8_t* be = entryOf(b, k);
    const int32_t n = load<int32_t>(re, 0);
    // The counts must agree, because n from the answer also bounds the writes into the caller's
    // block. Entries before a mismatch have already been written by then.
    if (n != load<int32_t>(be, 0)) return kZelNBadArgument;
    const uint8_t* rValue = r + load<uint32_t>(re, 8);
    const uint8_t* rScale = r + load<uint32_t>(re, 12);
    const uint8_t* bValue = b + load<uint32_t>(be, 8);
    const uint8_t* bScale = b + load<uint32_t>(be, 12);
    const uint32_t sourceType = load<uint32_t>(rValue, 48);
    if (sourceType != kUint16 && sourceType != kUint8) continue;
    const uint32_t vt = load<uint32_t>(bValue, 16), st = load<uint32_t>(bScale, 16);
    const bool half = vt == kFloat16 && st == kFloat16;
    if (!half && !(vt == kFloat32 && st == kFloat32)) continue;
    const float s1 = load<float>(rValue, 64);
    const int32_t z = load<int32_t>(rValue, 68);
    const float s2 = load<float>(rScale, 64);
    const uint8_t* q = remoteData(r, rValue);
    const uint8_t* f = remoteData(r, rScale);
    // The answer's codes and its scales, padded to whole groups of 32, must lie inside the block.
    const uint8_t* end = r + p->exchangeLength;
    // The scales need the padding because their order is interleaved: with n = 34, element 33
    // reads scale 48. So 34 codes take 68 bytes but the scales take 64 x 4 = 256.
    if (n < 0 || q + 2 * static_cast<size_t>(n) > end ||
        f + 4 * ((static_cast<size_t>(n) + 31) & ~size_t{31}) > end)
      return kZelNBadArgument;
    uint8_t* values = localData(b, bValue);
    uint8_t* scales = localData(b, bScale);
    for (int32_t i = 0; i < n; ++i) {
      const float qi = static_cast<float>(load<uint16_t>(q, 2 * static_cast<uint32_t>(i)));
      // Codes are 16 bits wide for both types. For kUint8 the code has 8 fraction bits: 32832 /
      // 256 = 128.25, and with zero point 128 and scale 0.5 the value is 0.125.
      const float v =
          sourceType == kUint16
              ? s1 * (qi - static_cast<float>(z))
              : static_cast<float>((static_cast<double>(qi) * 0x1p-8 - z) * static_cast<double>(s1));
      // Within each group of 32 scales, the even positions come first and the odd ones fill the
      // second half. For i = 35, t is 3 and group is 32, so j = 32 + 16 + 1 = 49.
      const int32_t t = i % 32, group = i - t;
      const int32_t j = group + (t % 2 == 0 ? t / 2 : 16 + (t - 1) / 2);
      storeValue(values, static_cast<uint32_t>(i), v, half);
      // The caller receives the reciprocal of the real scale: s2 = 0.5 and a stored 0.25 give 1 /
      // 0.125 = 8.
      storeValue(scales, static_cast<uint32_t>(i), 1.0f / (s2 * load<float>(f, 4 * static_cast<uint32_t>(j))),
                 half);
    }
    answer = kZelNOk;
  }
  return answer;
}
uint32_t endDynamicForward(Net*) { return kZelNUnsupported; }
uint32_t setDynamicValue(Net* h, uint32_t value) {
  uint32_t status = 0;
  return static_cast<uint32_t>(rpcSetValue(proxyOf(h)->remoteId, value, &status));
}

}  // namespace

int32_t mf_ZelN_RpcDescUnit(const RpcTensorDesc& d) {
  const int32_t d1 = d.dims[1], d2 = d.dims[2], d3 = d.dims[3], d4 = d.dims[4];
  const int32_t e0 = d.extents[0], e1 = d.extents[1], e2 = d.extents[2], e3 = d.extents[3];
  switch (d.layout) {
    case 0:
    case 26:
    case 39:
    case 40:
    case 41:
    case 42:
    case 43:
    // Padding is applied from the innermost dimension outward, and an extent of 1 adds none. Dims
    // {1, 3, 5, 10} with extents {8, 1, 64} give rows of 16, planes of 80, then 240 rounded up to
    // 256.
    case 46: return alignUp(d1 * alignUp(d2 * alignUp(d3, e0), e1), e2);
    case 4:
    case 19: return alignUp(d1, e0);
    case 16:
    // One and a half times a padded plane: d2 = 4, d3 = 6 and e0 = 8, with the other extents 1,
    // give 32 x 3 / 2 = 48.
    case 17: return alignUp((3 * alignUp(d2 * alignUp(d3, e0), e1)) / 2, e2);
    case 18: return alignUp(d1 * alignUp(d4 * alignUp(d2 * alignUp(d3, e0), e1), e2), e3);
    case 22: return 128 * d1;
    case 23:
    // A full plane plus two half-width, half-height ones, each with its own row padding. For d2 =
    // 4, d3 = 6 and e0 = 4 that is 32 + 2 x 4 x 2 = 48. Layout 25 keeps the small planes at full
    // height and gives 64.
    case 24: return alignUp(alignUp(d3, e0) * d2 + (d2 / 2) * alignUp(d3 / 2, e0) * 2, e2);
    case 25: return alignUp(d2 * (alignUp(d3, e0) + 2 * alignUp(d3 / 2, e0)), e2);
    default: return 0;
  }
}

int32_t mf_ZelN_RpcDescElements(const RpcTensorDesc& d) {
  const int32_t u = mf_ZelN_RpcDescUnit(d);
  const int32_t d1 = d.dims[1], d2 = d.dims[2], d3 = d.dims[3], d4 = d.dims[4];
  const int32_t e1 = d.extents[1], e2 = d.extents[2], e3 = d.extents[3];
  switch (d.layout) {
    // In these layouts the unit is only the padded channel group, so the spatial dims still
    // multiply it. Dims {1, 3, 2, 5} with extents {4, 32, 64} give a unit of 4, rows of 20 padded
    // to 32, and 64 elements.
    case 4: return alignUp(d2 * alignUp(d3 * u, e1), e2);
    case 19: return alignUp(d4 * alignUp(d2 * alignUp(d3 * u, e1), e2), e3);
    case 22: return d2 * d1 * d3;
    default: return u;
  }
}

uint32_t mf_ZelN_RpcDescBytes(const RpcTensorDesc& d) {
  uint32_t n = static_cast<uint32_t>(d.dims[0]);
  // An outer count of 130 is sized as 256. The rounding belongs here because
  // mf_ZelN_RpcDescElements covers a single outer index.
  if (d.layout == kLayoutBatch128) n = roundUp(n, 128);
  return n * static_cast<uint32_t>(mf_ZelN_RpcDescElements(d)) * (d.dataType & 15);
}

// Initializers must follow the member order of NetOps. The tensor getters, partialRun and version
// are null, so code calling through a table has to test those entries first.
const NetOps kRpcNetOps = {
    .create = rpcCreate,
    .forward = rpcForward,
    .destroy = rpcDestroy,
    .setInputData = setData<inputAt>,
    .getInputTensor = nullptr,
    .setInputDims = setInputDims,
    .setInputExtents = setExtents<inputAt>,
    .setInputDataType = setType<inputAt>,
    .setInputLayout = setLayout<inputAt>,
    .inputScale = scaleOf<inputAt>,
    .inputZeroPoint = zeroPointOf<inputAt>,
    .setOutputData = setData<outputAt>,
    .getOutputTensor = nullptr,
    .setOutputDims = setOutputDims,
    .setOutputExtents = setExtents<outputAt>,
    .setOutputDataType = setType<outputAt>,
    .setOutputLayout = setLayout<outputAt>,
    .outputScale = scaleOf<outputAt>,
    .outputZeroPoint = zeroPointOf<outputAt>,
    .reserved = refuseReserved,
    .createOwnWorkspace = refuseOwnWorkspace,
    .getInputDims = getInputDims,
    .getOutputDims = getOutputDims,
    .infoQuery = infoQuery,
    .setNetParam = setNetParam,
    .attachDynamicBlock = attachDynamicBlock,
    .dynamicExchange = dynamicExchange,
    .endDynamicForward = endDynamicForward,
    .setDynamicValue = setDynamicValue,
    .partialRun = nullptr,
    .version = nullptr,
};

}  // namespace vorta::ovra
