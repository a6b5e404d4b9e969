// A forward pass of a built net after the first allocates nothing: every operator's scratch lies in
// the workspace the builder sized. The test binary counts the heap through its own allocation
// functions (C++ and, outside the sanitizers, the C heap too).

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/engine/zeln.h"
#include "ovra/format/layer_records.h"
#include "ovra/layers/layer_catalogue.h"
#include "support/ovra/naive_conv.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
void note() {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

// The replaced operators own the C heap underneath them, so their frees match by construction.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  note();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  note();
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* malloc(std::size_t n) {
  note();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  note();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  note();
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
  note();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  note();
  *out = __libc_memalign(alignment, n);
  return *out ? 0 : ENOMEM;
}
}
#endif

namespace vorta::ovra {
namespace {

using builder::Blobs;
using builder::LayerSpec;
using builder::NetBuilder;
using layers::OpType;
using testing::Lcg;

void convWords(uint8_t* r, uint32_t out, uint32_t k, int32_t pad) {
  auto& L = *reinterpret_cast<ConvLayer*>(r);
  L.group = 1, L.numOutput = out, L.kernelH = L.kernelW = k, L.strideH = L.strideW = 1;
  L.dilationH = L.dilationW = 1, L.padTop = L.padLeft = L.padBottom = L.padRight = pad;
  L.hasBias = 1, L.activation = static_cast<uint32_t>(FusedActivation::kRelu);
}

TEST(SteadyForward, SecondForwardAllocatesNothing) {
  constexpr uint32_t kC = 3, kH = 12, kW = 14, kOut = 4;
  Lcg lcg(3);
  NetBuilder b;
  const auto x = b.input(1, kC, kH, kW);
  // A padded 3x3 (kernel and border), a 6x6 with pads (the plain convolution and its buffers), a
  // pooling, a padded transposed convolution (its full result cut) and a concatenation.
  LayerSpec conv{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {x}};
  conv.constants = {builder::floats(lcg.fill(kOut * kC * 9), kOut, kC, 3, 3),
                    builder::floats(lcg.fill(kOut), kOut)};
  conv.params = [](uint8_t* r) { convWords(r, kOut, 3, 1); };
  const auto c = b.layer(conv)[0];
  LayerSpec wide{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {c}};
  wide.constants = {builder::floats(lcg.fill(kOut * kOut * 36), kOut, kOut, 6, 6),
                    builder::floats(lcg.fill(kOut), kOut)};
  wide.params = [](uint8_t* r) {
    convWords(r, kOut, 6, 2);
    reinterpret_cast<ConvLayer*>(r)->padBottom = reinterpret_cast<ConvLayer*>(r)->padRight = 3;
  };
  const auto w = b.layer(wide)[0];
  LayerSpec pool{.opType = static_cast<uint32_t>(OpType::kPooling), .inputs = {w}};
  pool.params = [](uint8_t* r) {
    auto& L = *reinterpret_cast<PoolingLayer*>(r);
    L.sizeRule = 2, L.kernelH = L.kernelW = 2, L.strideH = L.strideW = 2, L.method = 1;
  };
  const auto p = b.layer(pool)[0];
  LayerSpec up{.opType = static_cast<uint32_t>(OpType::kDeConv), .inputs = {p}};
  up.constants = {builder::floats(lcg.fill(kOut * kOut * 16), kOut, kOut, 4, 4),
                  builder::floats(lcg.fill(kOut), kOut)};
  up.params = [](uint8_t* r) {
    auto& L = *reinterpret_cast<DeConvLayer*>(r);
    L.group = 1, L.numOutput = kOut, L.kernelH = L.kernelW = 4, L.strideH = L.strideW = 2;
    L.dilationH = L.dilationW = 1, L.padTop = L.padLeft = L.padBottom = L.padRight = 1, L.hasBias = 1;
  };
  const auto u = b.layer(up)[0];
  LayerSpec cat{.opType = static_cast<uint32_t>(OpType::kConcat), .inputs = {c, u}};
  cat.params = [](uint8_t* r) { reinterpret_cast<ConcatLayer*>(r)->axis = 1; };
  b.output(b.layer(cat)[0]);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();

  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
  std::vector<uint8_t> workspace(blobs.workspaceSize + 16);
  ZelN_Net* net = nullptr;
  ASSERT_EQ(ZelN_CreateNet(&net, block.data(), static_cast<uint32_t>(blobs.net.size()), blobs.param.data(),
                           static_cast<uint32_t>(blobs.param.size()), workspace.data(),
                           static_cast<uint32_t>(workspace.size()), 0),
            0u);
  const std::vector<float> in = lcg.fill(kC * kH * kW);
  std::vector<float> out(2 * kOut * kH * kW, 0.0f);
  ASSERT_EQ(ZelN_SetInputData(net, 0, const_cast<float*>(in.data())), 0u);
  ASSERT_EQ(ZelN_SetOutputData(net, 0, out.data()), 0u);
  ASSERT_EQ(ZelN_Forward(net, 0), 0u);
  const std::vector<float> first = out;
  counting = true;
  const uint32_t second = ZelN_Forward(net, 0);
  counting = false;
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(allocations.load(), 0);
  EXPECT_EQ(out, first);
  ZelN_DestroyNet(net);
}

}  // namespace
}  // namespace vorta::ovra
