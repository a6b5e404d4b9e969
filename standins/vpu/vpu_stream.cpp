// The VPU stream, looped back: requests of the three algorithms carry their buffers as share
// descriptors, which the "VPU" maps for the length of the run. Load checks that the net loads; a
// forward runs the block it is sent on a private CPU net and writes its result into the request
// copy; a query answers an output's dims or the version.

#include <sys/mman.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "loop_net.h"
#include "ovra/engine/graph.h"
#include "ovra/format/block.h"
#include "ovra/format/codes.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/lists.h"
#include "ovra/format/net_header.h"
#include "runtime/platform/vpu.h"
#include "system/failure_switch.h"

namespace {

using namespace vorta::platform;
using vorta::loopback::LoopNet;
using vorta::ovra::load;
using vorta::ovra::store;
using vorta::standin::injectedFailure;

// The request records as the VPU's side lays them out, apart from the engine's constants, so that an
// offset the engine gets wrong fails here.
// Load request (its first 72 bytes are the property block): for the net, the param blob and the
// workspace in turn, a 24-byte group of u64 share fd, u64 address, u32 length, u32 0.
constexpr uint32_t kLoadGroupBytes = 24, kLoadFdAt = 0, kLoadLengthAt = 16, kLoadPadAt = 20;
// Run request: 20 entries of 24 bytes (u64 0, u64 address, u32 block size, u32 0), entry 0 the net,
// 1 the param blob, 2 the workspace, 3 + i input i, 11 + j output j, 19 an extra buffer; then the
// counts and the status.
constexpr uint32_t kRunEntryBytes = 24, kRunEntrySizeAt = 16, kRunEntryPadAt = 20;
constexpr uint32_t kRunInputEntry = 3, kRunOutputEntry = 11, kRunExtraEntry = 19;
constexpr uint32_t kRunInputCountAt = 480, kRunOutputCountAt = 484, kRunStatusAt = 488, kRunPadAt = 492;
// Info request: the buffer it reads (address 8, block size 16), query code, sub-code and output index,
// the answer and the answered count (on entry 0 for the dims query, 101 for the version query).
constexpr uint32_t kQueryBufferSizeAt = 16, kQueryCodeAt = 24, kQuerySubCodeAt = 25, kQueryIndexAt = 26;
constexpr uint32_t kAnswerAt = 28, kAnswerCountAt = 56;
constexpr uint8_t kQueryDims = 28, kQueryVersion = 20;
constexpr uint32_t kVersionNotAnswered = 101;
constexpr uint32_t kBadRequest = 2;

enum class Algorithm { kLoad, kForward, kGetInfo };
struct AlgorithmRow {
  const char* name;
  Algorithm algorithm;
  uint32_t propertySize;
};
constexpr AlgorithmRow kAlgorithms[] = {
    {"vpu_lib_ovra_load", Algorithm::kLoad, 96},
    {"vpu_lib_ovra_forward", Algorithm::kForward, 512},
    {"vpu_lib_ovra_getinfo", Algorithm::kGetInfo, 80},
};
constexpr uint8_t kVersion[16] = {'O', 'v', 'r', 'a', ' ', 'V', 'P', 'U', ' ', 'l', 'o', 'o', 'p', 0, 1, 2};
constexpr uint32_t kMissingBuffer = 7;

// One mapped buffer of a request, unmapped with it.
struct Mapping {
  void* address = MAP_FAILED;
  size_t length = 0;
  Mapping(int fd, size_t size) : length(size) {
    address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ~Mapping() {
    if (address != MAP_FAILED) munmap(address, length);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  uint8_t* bytes() const { return address == MAP_FAILED ? nullptr : static_cast<uint8_t*>(address); }
};

struct LoopRequest {
  VpuRequest base;
  const AlgorithmRow* algorithm;
  std::vector<VpuBufferRecord> buffers;
  std::vector<uint8_t> property;
  bool extra = false;
  bool done = false;
};

LoopRequest* self(VpuRequest* r) { return reinterpret_cast<LoopRequest*>(r); }

void addBuffer(VpuRequest* r, const VpuBufferRecord* b) {
  if (b != nullptr) self(r)->buffers.push_back(*b);
}
bool setProperty(VpuRequest* r, const void* block, uint32_t size) {
  if (block == nullptr || size != self(r)->algorithm->propertySize) return false;
  self(r)->property.assign(static_cast<const uint8_t*>(block), static_cast<const uint8_t*>(block) + size);
  return true;
}
bool setExtraParam(VpuRequest* r, const VpuExtraParam* extra) {
  self(r)->extra =
      extra != nullptr && extra->bytes[0] == 0xFF && extra->bytes[1] == 100 && extra->bytes[16] == 0xFF;
  return self(r)->extra;
}
constexpr VpuRequestTable kRequestTable = {{}, addBuffer, setProperty, setExtraParam};

// The request's buffers by port, mapped.
std::map<uint32_t, std::unique_ptr<Mapping>> mapPorts(const LoopRequest& r) {
  std::map<uint32_t, std::unique_ptr<Mapping>> ports;
  for (const VpuBufferRecord& b : r.buffers) {
    if (b.one != 1 || b.size == 0 || b.size != b.size2 || b.size != b.size3) continue;
    auto m = std::make_unique<Mapping>(static_cast<int>(b.shareFd), b.size);
    if (m->bytes() != nullptr) ports[b.port] = std::move(m);
  }
  return ports;
}

uint8_t* port(const std::map<uint32_t, std::unique_ptr<Mapping>>& ports, uint32_t p,
              size_t* length = nullptr) {
  const auto it = ports.find(p);
  if (it == ports.end()) return nullptr;
  if (length != nullptr) *length = it->second->length;
  return it->second->bytes();
}

// The buffer record of a port, or null.
const VpuBufferRecord* record(const LoopRequest& r, uint32_t p) {
  for (const VpuBufferRecord& b : r.buffers)
    if (b.port == p) return &b;
  return nullptr;
}

// The load request's three groups name the buffers the request carries: their share fds and lengths.
bool loadRequestNamesItsBuffers(const LoopRequest& r) {
  const uint32_t ports[] = {kVpuPortNet, kVpuPortParam, kVpuPortWorkspace};
  for (uint32_t g = 0; g < 3; ++g) {
    const uint32_t at = kLoadGroupBytes * g;
    const VpuBufferRecord* b = record(r, ports[g]);
    const uint64_t fd = load<uint64_t>(r.property.data(), at + kLoadFdAt);
    const uint32_t length = load<uint32_t>(r.property.data(), at + kLoadLengthAt);
    if (load<uint32_t>(r.property.data(), at + kLoadPadAt) != 0) return false;
    if (b != nullptr && (fd != b->shareFd || length != b->size)) return false;
  }
  return true;
}

bool runLoad(const LoopRequest& r) {
  const auto ports = mapPorts(r);
  size_t netLength = 0, paramLength = 0;
  uint8_t* net = port(ports, kVpuPortNet, &netLength);
  uint8_t* param = port(ports, kVpuPortParam, &paramLength);
  if (net == nullptr || param == nullptr || !loadRequestNamesItsBuffers(r)) return false;
  LoopNet loop;
  return loop.load(net, static_cast<uint32_t>(netLength), param, static_cast<uint32_t>(paramLength)) == 0;
}

// Each entry of the run request gives the block size of the buffer its port carries, and its pad
// words are 0.
bool runRequestNamesItsBuffers(const std::map<uint32_t, std::unique_ptr<Mapping>>& ports,
                               const uint8_t* request, uint32_t inputs, uint32_t outputs) {
  const auto entryFits = [&](uint32_t entry, uint32_t p) {
    const uint32_t at = kRunEntryBytes * entry;
    size_t length = 0;
    const bool carried = port(ports, p, &length) != nullptr;
    return load<uint64_t>(request, at) == 0 && load<uint32_t>(request, at + kRunEntryPadAt) == 0 &&
           (!carried || load<uint32_t>(request, at + kRunEntrySizeAt) == length);
  };
  bool fits = entryFits(0, kVpuPortNet) && entryFits(1, kVpuPortParam) && entryFits(2, kVpuPortWorkspace) &&
              load<uint32_t>(request, kRunPadAt) == 0;
  for (uint32_t i = 0; i < inputs && fits; ++i) fits = entryFits(kRunInputEntry + i, kVpuPortInputs + i);
  for (uint32_t j = 0; j < outputs && fits; ++j) fits = entryFits(kRunOutputEntry + j, kVpuPortOutputs + j);
  return fits;
}

uint32_t forward(const std::map<uint32_t, std::unique_ptr<Mapping>>& ports, const uint8_t* request) {
  size_t netLength = 0, paramLength = 0;
  uint8_t* net = port(ports, kVpuPortNet, &netLength);
  uint8_t* param = port(ports, kVpuPortParam, &paramLength);
  if (net == nullptr || param == nullptr) return kMissingBuffer;
  LoopNet loop;
  if (const uint32_t r =
          loop.load(net, static_cast<uint32_t>(netLength), param, static_cast<uint32_t>(paramLength)))
    return r;
  const uint32_t inputs = load<uint32_t>(request, kRunInputCountAt),
                 outputs = load<uint32_t>(request, kRunOutputCountAt);
  if (inputs != loop.inputCount() || outputs != loop.outputCount() || inputs > 8 || outputs > 8)
    return kBadRequest;
  if (!runRequestNamesItsBuffers(ports, request, inputs, outputs)) return kBadRequest;
  void* in[8];
  void* out[8];
  for (uint32_t i = 0; i < inputs; ++i) {
    size_t length = 0;
    in[i] = port(ports, kVpuPortInputs + i, &length);
    if (in[i] == nullptr || length < loop.inputBytes(i)) return kMissingBuffer;
  }
  for (uint32_t j = 0; j < outputs; ++j) {
    size_t length = 0;
    out[j] = port(ports, kVpuPortOutputs + j, &length);
    if (out[j] == nullptr || length < loop.outputBytes(j)) return kMissingBuffer;
  }
  return loop.run(in, out);
}

bool runForward(const LoopRequest& r) {
  const auto ports = mapPorts(r);
  uint8_t* request = port(ports, kVpuPortRequest);
  if (request == nullptr) return false;
  // The property block repeats the request's first entry, its extra entry and its last word.
  const auto same = [&](uint32_t at, uint32_t n) {
    return std::memcmp(r.property.data() + at, request + at, n) == 0;
  };
  const bool repeated =
      same(0, kRunEntryBytes) && same(kRunExtraEntry * kRunEntryBytes, kRunEntryBytes) && same(kRunPadAt, 4);
  store<uint32_t>(request, kRunStatusAt, repeated ? forward(ports, request) : kBadRequest);
  return true;
}

// The dims of an output by shape inference over a copy of the block: a query sends no parameters.
uint32_t outputDims(const uint8_t* net, size_t length, uint32_t index, uint32_t* dims) {
  using namespace vorta::ovra;
  std::vector<uint64_t> copy(length / 8 + 1);
  std::memcpy(copy.data(), net, length);
  auto* block = reinterpret_cast<Net*>(copy.data());
  if (length < sizeof(NetHeader) || header(block)->blockSize > length ||
      index >= header(block)->outputs.count || mf_ZelN_InferShapes(block) != 0)
    return 0;
  const LayerIo& io = *at<LayerIo>(block, arrayData(block, header(block)->outputs)[index]);
  uint32_t k = 5;
  while (k >= 2 && io.dims[k - 1] < 2) --k;
  std::memcpy(dims, io.dims, 4 * k);
  return k;
}

bool runGetInfo(const LoopRequest& r) {
  const auto ports = mapPorts(r);
  uint8_t* request = port(ports, 1);
  if (request == nullptr) request = port(ports, 0);
  if (request == nullptr) return false;
  if (request[kQueryCodeAt] == kQueryVersion) {
    if (request[kQuerySubCodeAt] != 2 || load<uint32_t>(request, kAnswerCountAt) != kVersionNotAnswered)
      return false;
    std::memcpy(request + kAnswerAt, kVersion, sizeof(kVersion));
    store<uint32_t>(request, kAnswerCountAt, 0);
    return true;
  }
  size_t length = 0;
  const uint8_t* net = port(ports, 0, &length);
  if (request[kQueryCodeAt] != kQueryDims || request[kQuerySubCodeAt] != 1 || net == nullptr ||
      load<uint32_t>(request, kQueryBufferSizeAt) != length || load<uint32_t>(request, kAnswerCountAt) != 0)
    return false;
  uint32_t dims[5];
  const uint32_t count = outputDims(net, length, request[kQueryIndexAt], dims);
  std::memcpy(request + kAnswerAt, dims, 4 * count);
  store<uint32_t>(request, kAnswerCountAt, count);
  return true;
}

struct LoopStream {
  VpuStream base;
};

void* getAlgo(VpuStream*, const char* name) {
  for (const AlgorithmRow& a : kAlgorithms)
    if (name != nullptr && std::strcmp(name, a.name) == 0) return const_cast<AlgorithmRow*>(&a);
  return nullptr;
}
VpuRequest* acquire(VpuStream*, void* algo, uint32_t) {
  if (algo == nullptr) return nullptr;
  auto* r = new LoopRequest{};
  r->base.table = &kRequestTable;
  r->algorithm = static_cast<const AlgorithmRow*>(algo);
  return &r->base;
}
void release(VpuStream*, VpuRequest* r) { delete self(r); }
bool runRequest(VpuStream*, VpuRequest* request, uint32_t one) {
  LoopRequest& r = *self(request);
  if (one != 1 || !r.extra || r.property.empty()) return false;
  const char* names[] = {"load", "forward", "getinfo"};
  if (injectedFailure(names[static_cast<int>(r.algorithm->algorithm)])) return false;
  switch (r.algorithm->algorithm) {
    case Algorithm::kLoad: r.done = runLoad(r); break;
    case Algorithm::kForward: r.done = runForward(r); break;
    case Algorithm::kGetInfo: r.done = runGetInfo(r); break;
  }
  return true;
}
bool waitRequest(VpuStream*, VpuRequest* request) { return self(request)->done; }
void destroy(VpuStream* s) { delete reinterpret_cast<LoopStream*>(s); }

constexpr VpuStreamTable kStreamTable = {getAlgo, acquire, release, {}, runRequest, waitRequest, {}, destroy};

VpuStream* createInstance() {
  if (injectedFailure("createInstance")) return nullptr;
  auto* s = new LoopStream{};
  s->base.table = &kStreamTable;
  return &s->base;
}

}  // namespace

// VpuStream::createInstance() and getVPUVersion(), under their C++ names.
extern "C" __attribute__((visibility("default"))) VpuStream* vpu_create_instance() __asm__(
    "_ZN9VpuStream14createInstanceEv");
extern "C" VpuStream* vpu_create_instance() { return createInstance(); }
extern "C" __attribute__((visibility("default"))) uint32_t vpu_version() __asm__("_Z13getVPUVersionv");
extern "C" uint32_t vpu_version() { return 0x00010002; }
