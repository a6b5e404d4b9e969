#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ovra/vulkan/entry_points.h"
#include "ovra/vulkan/half.h"
#include "ovra/vulkan/pipeline.h"
#include "ovra/vulkan/pipeline_cache.h"
#include "ovra/vulkan/runtime.h"
#include "ovra/vulkan/tensor_io.h"
#include "validation.h"

namespace vorta::ovra::vk {
namespace {

using testing::validationLog;

// A net address for the runtime's map: nothing reads through it.
const void* net(uintptr_t i) { return reinterpret_cast<const void*>(0x1000 + 64 * i); }

class Storage : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    validationLog();
    forceImageMode(GetParam());
    ASSERT_EQ(acquire(net(0), kAnyDeviceType), 0u);
    ctx_ = netContext(net(0));
  }
  void TearDown() override {
    release(net(0));
    EXPECT_EQ(runtime(), nullptr);
    EXPECT_EQ(validationLog().messages(), "");
    forceImageMode(-1);
  }
  uint32_t ctx_ = 0;
};

TEST(Half, WorkedValues) {
  const struct {
    float f;
    uint16_t h;
  } rows[] = {{65519.0f, 0x7BFF},
              {65520.0f, 0x7C00},
              {1.0f, 0x3C00},
              {-0.0f, 0x8000},
              {std::ldexp(1.0f, -24), 0x0001},
              {NAN, 0x7FFF},
              {-2.5f, 0xC100},
              {std::ldexp(1.0f, -25), 0x0000},
              {0.1f, 0x2E66}};
  for (const auto& r : rows) EXPECT_EQ(halfFromFloat(r.f), r.h) << r.f;
  EXPECT_EQ(std::bit_cast<uint32_t>(floatFromHalf(0x7E00)), 0x7FFFFFFFu);
  EXPECT_EQ(floatFromHalf(0xFC00), -INFINITY);
  // Every finite half survives the round trip, subnormals included.
  for (uint32_t h = 0; h < 0x7C00; ++h) {
    EXPECT_EQ(halfFromFloat(floatFromHalf(static_cast<uint16_t>(h))), h);
    EXPECT_EQ(halfFromFloat(-floatFromHalf(static_cast<uint16_t>(h))), h | 0x8000u);
  }
}

TEST(VulkanRuntime, MissingLibraryIsRefused) {
  setLibraryNameForTesting("libovra-no-such-loader.so");
  EXPECT_EQ(acquire(net(0), kAnyDeviceType), static_cast<uint32_t>(kNoLibrary));
  EXPECT_EQ(runtime(), nullptr);
  EXPECT_EQ(netContext(net(0)), kNoContext);
  setLibraryNameForTesting(nullptr);
  // A failed start leaves nothing that a later start could mistake for a running runtime.
  ASSERT_EQ(acquire(net(0), kAnyDeviceType), 0u);
  EXPECT_EQ(netContext(net(0)), 1u);
  release(net(0));
}

// A vendor-support library that lacks one of its two entries opens nothing; the loader library is
// then opened by plain dlopen. Without any support library it is opened by dlopen too.
TEST(VulkanRuntime, HalfSupportLibraryFallsBackToDlopen) {
  // Each row names the loader library its own way, so that no handle opened before answers.
  const struct {
    const char* support;
    const char* vulkan;
    bool half;
  } rows[] = {{"libm.so.6", "libvulkan.so.1", true}, {"libovra-no-such-support.so", "libvulkan.so", false}};
  for (const auto& r : rows) {
    const platform::LibraryLoader loader(r.support);
    ASSERT_EQ(loader.missingEntry() != nullptr, r.half) << r.support;
    setLibraryNameForTesting(r.vulkan);
    EXPECT_EQ(loadVulkan(loader), 0) << r.support;
    EXPECT_NE(vk().vkCreateInstance, nullptr) << r.support;
    unloadVulkan();
    setLibraryNameForTesting(nullptr);
  }
}

TEST(VulkanRuntime, AbsentDeviceTypeGivesDeviceError) {
  // lavapipe is a CPU-type device: asking for a discrete GPU finds none.
  EXPECT_EQ(acquire(net(0), VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU), 2u);
  EXPECT_EQ(runtime(), nullptr);
  ASSERT_EQ(acquire(net(0), VK_PHYSICAL_DEVICE_TYPE_CPU), 0u);
  EXPECT_NE(runtime()->device.device, VK_NULL_HANDLE);
  EXPECT_EQ(runtime()->device.computeQueue, runtime()->device.transferQueue);
  EXPECT_GT(runtime()->device.subgroupSize, 0u);
  release(net(0));
}

TEST(VulkanRuntime, ContextsAreLentAndReturned) {
  ASSERT_EQ(acquire(net(0), kAnyDeviceType), 0u);
  ASSERT_EQ(acquire(net(1), kAnyDeviceType), 0u);
  EXPECT_EQ(netContext(net(0)), 1u);
  EXPECT_EQ(netContext(net(1)), 2u);
  EXPECT_EQ(acquire(net(0), kAnyDeviceType), 0u);  // already registered: keeps its context
  EXPECT_EQ(netContext(net(0)), 1u);
  EXPECT_EQ(netContext(net(99)), kNoContext);
  // Forty nets come and go beside the live one, which keeps its context.
  for (uint32_t i = 0; i < 40; ++i) {
    ASSERT_EQ(acquire(net(10 + i), kAnyDeviceType), 0u) << i;
    EXPECT_EQ(netContext(net(10 + i)), 3u);
    release(net(10 + i));
    EXPECT_EQ(netContext(net(10 + i)), kNoContext);
  }
  // Sixteen live nets fill the slots; a seventeenth is refused without harm.
  release(net(1));
  for (uint32_t i = 1; i < kContextSlots; ++i) ASSERT_EQ(acquire(net(100 + i), kAnyDeviceType), 0u);
  EXPECT_EQ(acquire(net(200), kAnyDeviceType), 1u);
  EXPECT_EQ(netContext(net(200)), kNoContext);
  for (uint32_t i = 1; i < kContextSlots; ++i) release(net(100 + i));
  EXPECT_EQ(netContext(net(0)), 1u);
  release(net(0));
  EXPECT_EQ(runtime(), nullptr);
  EXPECT_EQ(netContext(net(0)), kNoContext);
}

TEST_P(Storage, TensorObjectsFollowTheStorage) {
  Data* t = createData(3, 7, 5, 3, 20);
  ASSERT_NE(t, nullptr);
  if (GetParam() == 0) {
    EXPECT_FALSE(t->isImage());
    EXPECT_EQ(t->byteSize, 7 * 5 * 4 * 4);
    const struct {
      int32_t mode;
      uint32_t kind;
    } rows[] = {
        {2, kBufferWritten}, {1, kBufferRead}, {2, kBufferWritten}, {0, kBufferRead}, {5, kBufferRead}};
    for (const auto& r : rows) {
      setAccess(t, r.mode);
      EXPECT_EQ(t->access, r.kind) << r.mode;
    }
  } else {
    EXPECT_TRUE(t->isImage());
    EXPECT_EQ(t->format, static_cast<uint32_t>(VK_FORMAT_R32G32B32A32_SFLOAT));
    EXPECT_EQ(mf_ZelN_VkDataWidth(t), 7u);
    EXPECT_EQ(mf_ZelN_VkDataHeight(t), 5u);
    EXPECT_EQ(t->depth, 1u);
    EXPECT_EQ(t->access, kImageKeep);
    const struct {
      int32_t mode;
      uint32_t kind;
    } rows[] = {{0, kImageKeep}, {1, kImageRead}, {2, kImageWrite}, {5, kImageRead}};
    for (const auto& r : rows) {
      setAccess(t, r.mode);
      EXPECT_EQ(t->access, r.kind) << r.mode;
    }
  }
  destroyData(t);
  // A plain buffer of 6 float16 elements, released by the buffer's own destroy.
  Data* b = mf_ZelN_VkCreateBuffer(6, 34);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->isImage());
  EXPECT_EQ(b->byteSize, 12);
  mf_ZelN_VkDestroyBuffer(b);
}

TEST_P(Storage, ConstantsArriveInTheirForm) {
  const float values[5] = {1.5f, -2.0f, 3.25f, 4.0f, -5.5f};
  EXPECT_EQ(createDataFromHost(values, 1, 1, 1, 1, 5, 1, 7, 20, ctx_), nullptr);  // no such layout
  Data* v = createDataFromHost(values, 1, 1, 1, 1, 5, 1, 2, 20, ctx_);
  ASSERT_NE(v, nullptr);
  float back[8] = {};
  if (GetParam() == 1) {
    EXPECT_EQ(v->width, 2u);
    EXPECT_EQ(v->layout, static_cast<uint32_t>(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    ASSERT_EQ(readTensor(v, back, {2, 1, 4, 1}, 20, ctx_), VK_SUCCESS);
    // readTensor gives planes: value i of texel t is plane i at x = t.
    const float texels[8] = {back[0], back[2], back[4], back[6], back[1], back[3], back[5], back[7]};
    std::memcpy(back, texels, sizeof back);
  } else {
    EXPECT_EQ(v->byteSize, 80);
    Data* host = createBuffer(20, 20);
    ASSERT_EQ(beginTransfer(ctx_), VK_SUCCESS);
    recordBufferCopy(host, v, 80, contextAt(ctx_)->transfer);
    ASSERT_EQ(submitTransfer(ctx_), VK_SUCCESS);
    std::memcpy(back, mapData(host), sizeof back);
    unmapData(host);
    destroyData(host);
  }
  EXPECT_EQ(0, std::memcmp(back, values, sizeof values));
  destroyData(v);

  // Five-dimensional weights (w 3, h 2, d 2, c 4, n 8) go up as they are packed, byte for byte: in image
  // storage texel (x, y, z) of an image (align4(c), ceil(n / 4), w x h x d) holds the four values from
  // ((z x ceil(n / 4) + y) x align4(c) + x) x 4, the depth kept in z; in buffer storage the bytes in order.
  constexpr uint32_t kW5 = 3, kH5 = 2, kD5 = 2, kC5 = 4, kN5 = 8;
  std::vector<float> w5(kW5 * kH5 * kD5 * kC5 * kN5);
  for (size_t i = 0; i < w5.size(); ++i) w5[i] = static_cast<float>(i) * 0.25f - 40.0f;
  Data* d5 = createDataFromHost(w5.data(), kW5, kH5, kD5, kC5, kN5, 1, 20, 20, ctx_);
  ASSERT_NE(d5, nullptr);
  std::vector<float> got(w5.size(), NAN);
  if (GetParam() == 1) {
    constexpr uint32_t kX = kC5, kY = kN5 / 4, kZ = kW5 * kH5 * kD5;
    ASSERT_EQ(d5->width, kX);
    ASSERT_EQ(d5->height, kY);
    ASSERT_EQ(d5->depth, kZ);
    std::vector<float> planes(w5.size());
    ASSERT_EQ(readTensor(d5, planes.data(), {kX, kY, 4 * kZ, 1}, 20, ctx_), VK_SUCCESS);
    for (uint32_t z = 0; z < kZ; ++z)
      for (uint32_t y = 0; y < kY; ++y)
        for (uint32_t x = 0; x < kX; ++x)
          for (uint32_t i = 0; i < 4; ++i)
            got[((z * kY + y) * kX + x) * 4 + i] = planes[((4 * z + i) * kY + y) * kX + x];
  } else {
    const uint32_t bytes = static_cast<uint32_t>(w5.size() * 4);
    ASSERT_EQ(d5->byteSize, static_cast<int64_t>(bytes));
    Data* host = createBuffer(static_cast<uint32_t>(w5.size()), 20);
    ASSERT_EQ(beginTransfer(ctx_), VK_SUCCESS);
    recordBufferCopy(host, d5, bytes, contextAt(ctx_)->transfer);
    ASSERT_EQ(submitTransfer(ctx_), VK_SUCCESS);
    std::memcpy(got.data(), mapData(host), bytes);
    unmapData(host);
    destroyData(host);
  }
  for (size_t i = 0; i < w5.size(); ++i) ASSERT_EQ(got[i], w5[i]) << "value " << i;
  destroyData(d5);
}

// The host helpers no operator calls: the packed 8-bit image, pre-transformed 3x3 weights, and the
// planar copies of 32-bit values into the channel packing.
TEST_P(Storage, HostHelpersKeepTheirForms) {
  Data* packed = createPackedU8Image(3, 5, 2, 7, 49);
  ASSERT_NE(packed, nullptr);
  EXPECT_TRUE(packed->isImage());  // in either storage
  EXPECT_EQ(packed->format, static_cast<uint32_t>(VK_FORMAT_R32G32B32A32_UINT));
  EXPECT_EQ(packed->width, 5u);
  EXPECT_EQ(packed->height, 2u);
  EXPECT_EQ(packed->depth, 2u);
  destroyData(packed);

  // 5 -> 6 channels: 2 x 2 x 256 values.
  std::vector<float> blocked(2 * 2 * 256);
  for (size_t i = 0; i < blocked.size(); ++i) blocked[i] = static_cast<float>(i) * 0.5f - 100.0f;
  Data* weights = copyBufferToImage(blocked.data(), 3, 3, 5, 6, 0, 20, ctx_);
  ASSERT_NE(weights, nullptr);
  if (GetParam() == 1) {
    ASSERT_TRUE(weights->isImage());
    EXPECT_EQ(weights->width, 128u);
    EXPECT_EQ(weights->height, 2u);
    EXPECT_EQ(weights->depth, 1u);
    // Planes from the image: component i of texel (x, y) is plane i at (x, y).
    std::vector<float> planes(blocked.size());
    ASSERT_EQ(readTensor(weights, planes.data(), {128, 2, 4, 1}, 20, ctx_), VK_SUCCESS);
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < 128; ++x)
        for (uint32_t i = 0; i < 4; ++i)
          ASSERT_EQ(planes[(i * 2 + y) * 128 + x], blocked[(y * 128 + x) * 4 + i])
              << x << " " << y << " " << i;
  } else {
    ASSERT_FALSE(weights->isImage());
    EXPECT_EQ(weights->byteSize, static_cast<int64_t>(blocked.size() * 4));
    EXPECT_EQ(0, std::memcmp(mapData(weights), blocked.data(), blocked.size() * 4));
    unmapData(weights);
  }
  destroyData(weights);

  // 6 planes of 3 x 2: channel ch's value (x, y) at (ch / 4) x 24 + y x 12 + 4x + ch % 4.
  constexpr uint32_t w = 3, h = 2, c = 6;
  Data* buffer = createBuffer(w * h * 8, 20);
  ASSERT_NE(buffer, nullptr);
  std::memset(mapData(buffer), 0xEE, w * h * 8 * 4);
  unmapData(buffer);
  std::vector<uint32_t> planar(w * h * c);
  for (uint32_t i = 0; i < planar.size(); ++i) planar[i] = 1000 + i;
  uploadPlanar(buffer, planar.data(), w, h, c);
  const auto* raw = static_cast<const uint32_t*>(mapData(buffer));
  for (uint32_t ch = 0; ch < 8; ++ch)
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t want = ch < c ? 1000 + (ch * h + y) * w + x : 0xEEEEEEEE;  // the lanes past c stay
        EXPECT_EQ(raw[(ch / 4) * 24 + y * 12 + 4 * x + ch % 4], want) << ch << " " << x << " " << y;
      }
  unmapData(buffer);
  std::vector<uint32_t> back(planar.size(), 0);
  downloadPlanar(back.data(), buffer, w, h, c);
  EXPECT_EQ(back, planar);
  downloadPlanar(back.data(), buffer, w, h, 0);  // no channels: nothing moves
  EXPECT_EQ(back, planar);
  destroyData(buffer);
}

TEST(LocalSize, WorkedExamples) {
  DeviceInfo d;
  d.maxComputeWorkGroupInvocations = 1024;
  d.subgroupSize = 64;
  d.maxComputeWorkGroupSize[0] = d.maxComputeWorkGroupSize[1] = 1024;
  d.maxComputeWorkGroupSize[2] = 64;
  d.maxComputeWorkGroupCount[0] = d.maxComputeWorkGroupCount[1] = d.maxComputeWorkGroupCount[2] = 65535;
  uint32_t local[3];
  fitLocalSize(d, 32, 32, 1, local);
  EXPECT_EQ(std::vector<uint32_t>(local, local + 3), (std::vector<uint32_t>{32, 32, 1}));
  fitLocalSize(d, 32, 32, 32, local);
  EXPECT_EQ(std::vector<uint32_t>(local, local + 3), (std::vector<uint32_t>{2, 2, 32}));
  uint32_t global[3] = {100, 30, 5};
  chooseLocalSize(d, global, local);
  EXPECT_EQ(std::vector<uint32_t>(local, local + 3), (std::vector<uint32_t>{8, 2, 4}));
  EXPECT_EQ(std::vector<uint32_t>(global, global + 3), (std::vector<uint32_t>{104, 30, 8}));
  uint32_t one[3] = {1, 1, 1};
  chooseLocalSize(d, one, local);
  EXPECT_EQ(std::vector<uint32_t>(local, local + 3), (std::vector<uint32_t>{1, 64, 1}));
  EXPECT_EQ(std::vector<uint32_t>(one, one + 3), (std::vector<uint32_t>{1, 64, 1}));
  // p(2^31 + 1) = 2^32: x grows while 2^32 / lx passes the group count and one more doubling stays
  // inside the budget (256 x 4 = 1024; 512 x 4 would pass it).
  // Near 2^32 the round-up to whole groups of 256 x 4 may not fit in 32 bits: then the global size
  // is kept and the choice answers false.
  struct Wide {
    uint32_t global[3];
    bool fits;
    uint32_t rounded[3];
  };
  const Wide wide[] = {
      {{0x80000001u, 1, 1}, true, {0x80000100u, 4, 1}},
      {{0xFFFFFF00u, 3, 1}, true, {0xFFFFFF00u, 4, 1}},
      {{0xFFFFFF01u, 1, 1}, false, {0xFFFFFF01u, 1, 1}},
      {{0xFFFFFFFFu, 1, 1}, false, {0xFFFFFFFFu, 1, 1}},
  };
  for (const Wide& c : wide) {
    uint32_t g[3] = {c.global[0], c.global[1], c.global[2]};
    EXPECT_EQ(chooseLocalSize(d, g, local), c.fits) << c.global[0];
    EXPECT_EQ(std::vector<uint32_t>(local, local + 3), (std::vector<uint32_t>{256, 4, 1})) << c.global[0];
    EXPECT_EQ(std::vector<uint32_t>(g, g + 3), std::vector<uint32_t>(c.rounded, c.rounded + 3))
        << c.global[0];
  }
}

TEST(ShaderNames, SuffixesFollowStorageAndType) {
  EXPECT_EQ(fullShaderName("conv_quant_w6h1", false, 20), "conv_quant_w6h1_buffer");
  EXPECT_EQ(fullShaderName("conv_quant_w6h1", true, 34), "conv_quant_w6h1_image_half_sa");
}

// Runs "eltwise" over tensors of 17 x 19 with 13 channels and two batches, twice on the same
// recording, and compares with a host loop.
TEST_P(Storage, RecordedKernelReplaysAndMatchesHost) {
  for (const uint32_t dtype : {20u, 34u}) {
    const TensorShape s{17, 19, 13, 2};
    const size_t count = size_t{s.w} * s.h * s.c * s.n;
    std::vector<float> a(count), b(count), out(count);
    for (size_t i = 0; i < count; ++i) {
      a[i] = std::sin(0.37f * static_cast<float>(i));
      b[i] = std::cos(0.11f * static_cast<float>(i));
    }
    Data* ta = createTensor(s, dtype);
    Data* tb = createTensor(s, dtype);
    Data* to = createTensor(s, dtype);
    Data* t2 = createTensor(s, dtype);
    ASSERT_TRUE(ta && tb && to && t2);
    ASSERT_EQ(writeTensor(ta, a.data(), s, dtype, ctx_), VK_SUCCESS);
    ASSERT_EQ(writeTensor(tb, b.data(), s, dtype, ctx_), VK_SUCCESS);
    uint32_t global[3] = {s.w, s.h, s.n * slices(s.c)};
    uint32_t local[3];
    chooseLocalSize(runtime()->device, global, local);
    const uint32_t w = s.w, h = s.h, z = s.n * slices(s.c);
    const uint32_t push[15] = {3, w, h, z, w * h, w, h, z, w * h, w, h, z, w * h, 0, 0};
    // First kernel: o = a + b; second: t2 = max(o, a) overwrites what the first read.
    setAccess(ta, 1);
    setAccess(tb, 1);
    setAccess(to, 2);
    Data* first[4] = {ta, tb, to, nullptr};
    const uint32_t sumOp[2] = {1, 0}, maxOp[2] = {2, 0};
    Pipeline* sum = createPipeline(sumOp, first, 15, "eltwise", global, local, dtype, ctx_);
    ASSERT_NE(sum, nullptr);
    setAccess(to, 1);
    setAccess(ta, 1);
    setAccess(t2, 2);
    Data* second[4] = {to, ta, t2, nullptr};
    Pipeline* mx = createPipeline(maxOp, second, 15, "eltwise", global, local, dtype, ctx_);
    ASSERT_NE(mx, nullptr);
    ASSERT_EQ(beginCommands(ctx_), VK_SUCCESS);
    setAccess(ta, 1);
    setAccess(tb, 1);
    setAccess(to, 2);
    recordDispatch(sum, first, push);
    setAccess(to, 1);
    setAccess(t2, 2);
    recordDispatch(mx, second, push);
    ASSERT_EQ(endCommands(ctx_), VK_SUCCESS);
    const float tolerance = dtype == 34 ? 2e-2f : 1e-6f;
    for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(submitAndWait(ctx_), VK_SUCCESS);
      ASSERT_EQ(readTensor(t2, out.data(), s, dtype, ctx_), VK_SUCCESS);
      for (size_t i = 0; i < count; ++i)
        ASSERT_NEAR(out[i], std::max(a[i] + b[i], a[i]), tolerance) << "dtype " << dtype << " at " << i;
    }
    destroyPipeline(sum);
    destroyPipeline(mx);
    for (Data* t : {ta, tb, to, t2}) destroyData(t);
  }
}

// A cache filled by building a pipeline saves data that this device accepts, merges, and refuses data
// of another device.
TEST_P(Storage, PipelineCacheSavesAndChecksItsData) {
  const DeviceInfo& d = runtime()->device;
  VkPipelineCache first = VK_NULL_HANDLE, second = VK_NULL_HANDLE;
  ASSERT_EQ(mf_ZelN_VkCreatePipelineCache(d.device, &first, 0, nullptr), VK_SUCCESS);
  Data* src = createData(3, 4, 4, 4, 20);
  Data* t = createData(3, 4, 4, 4, 20);
  setAccess(src, 1);
  setAccess(t, 2);
  const int32_t types[] = {descriptorTypeOf(src, useImage()), descriptorTypeOf(t, useImage())};
  const uint32_t g[3] = {4, 4, 1}, l[3] = {4, 4, 1};
  Pipeline* p =
      createPipelineRecord(d.device, runtime()->modules, runtime()->moduleCount,
                           fullShaderName("relu6", useImage(), 20).c_str(), {}, types, 4, g, l, first);
  ASSERT_NE(p, nullptr);
  size_t size = 0;
  void* data = nullptr;
  ASSERT_EQ(mf_ZelN_VkGetPipelineCacheData(d.device, first, &size, &data), VK_SUCCESS);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(mf_ZelN_VkCheckPipelineCacheHeader(d, data, size), 0u);
  ASSERT_EQ(mf_ZelN_VkCreatePipelineCache(d.device, &second, size, data), VK_SUCCESS);
  EXPECT_EQ(mf_ZelN_VkMergePipelineCaches(d.device, &first, 1, &second), VK_SUCCESS);
  DeviceInfo other = d;
  other.deviceID ^= 1;
  EXPECT_NE(mf_ZelN_VkCheckPipelineCacheHeader(other, data, size), 0u);
  static_cast<uint8_t*>(data)[16] ^= 0xFF;  // the cache UUID
  EXPECT_NE(mf_ZelN_VkCheckPipelineCacheHeader(d, data, size), 0u);
  EXPECT_NE(mf_ZelN_VkCheckPipelineCacheHeader(d, data, 8), 0u);
  std::free(data);
  destroyPipelineRecord(p, d.device);
  mf_ZelN_VkDestroyPipelineCache(d.device, first);
  mf_ZelN_VkDestroyPipelineCache(d.device, second);
  destroyData(src);
  destroyData(t);
}

// A pipeline layout over the record's set layout, or none, with a push range only for a non-zero count;
// the record builder makes its own the same way, so a replaced layout serves the same pipeline.
TEST_P(Storage, PipelineLayoutsFollowTheRecord) {
  const VkDevice device = runtime()->device.device;
  for (const uint32_t words : {0u, 3u}) {
    Pipeline bare;
    ASSERT_EQ(mf_ZelN_VkCreatePipelineLayout(device, words, &bare), VK_SUCCESS) << words;
    EXPECT_NE(bare.layout, VK_NULL_HANDLE);
    vk().vkDestroyPipelineLayout(device, bare.layout, nullptr);
  }
  Data* src = createData(3, 4, 4, 4, 20);
  Data* t = createData(3, 4, 4, 4, 20);
  setAccess(src, 1);
  setAccess(t, 2);
  const uint32_t g[3] = {4, 4, 1}, l[3] = {4, 4, 1};
  Data* objects[2] = {src, t};
  Pipeline* p = createPipeline({}, objects, 4, "relu6", g, l, 20, ctx_);
  ASSERT_NE(p, nullptr);
  vk().vkDestroyPipelineLayout(device, p->layout, nullptr);
  p->layout = VK_NULL_HANDLE;
  ASSERT_EQ(mf_ZelN_VkCreatePipelineLayout(device, 4, p), VK_SUCCESS);
  ASSERT_NE(p->layout, VK_NULL_HANDLE);
  ASSERT_EQ(beginCommands(ctx_), VK_SUCCESS);
  const uint32_t push[4] = {4, 4, 1, 1};
  recordDispatch(p, objects, push);
  ASSERT_EQ(endCommands(ctx_), VK_SUCCESS);
  EXPECT_EQ(submitAndWait(ctx_), VK_SUCCESS);
  destroyPipeline(p);
  destroyData(src);
  destroyData(t);
}

// The single-call steps record what recordKernel does: ReLU6 over a 5 x 3 x 4 tensor in two work
// groups of 4 x 4. The fence they make starts unsignalled and is left so by a reset after a run; a
// compute reset drops the timestamp pool, after which the buffer records and runs again.
TEST_P(Storage, SingleCallStepsRunAKernel) {
  const VkDevice device = runtime()->device.device;
  const TensorShape s{5, 3, 4, 1};
  std::vector<float> in(60), out(60, NAN);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.25f * static_cast<float>(i) - 4.0f;
  Data* src = createTensor(s, 20);
  Data* t = createTensor(s, 20);
  ASSERT_TRUE(src && t);
  ASSERT_EQ(writeTensor(src, in.data(), s, 20, ctx_), VK_SUCCESS);
  setAccess(src, 1);
  setAccess(t, 2);
  const uint32_t g[3] = {5, 3, 1}, l[3] = {4, 4, 1}, groups[3] = {2, 1, 1};
  Data* objects[2] = {src, t};
  Pipeline* p = createPipeline({}, objects, 4, "relu6", g, l, 20, ctx_);
  ASSERT_NE(p, nullptr);
  const uint32_t words[4] = {5, 3, 1, 1};
  std::vector<uint8_t> push(sizeof words + 2, 0);  // two bytes past the block are not pushed
  std::memcpy(push.data(), words, sizeof words);
  Context* c = contextAt(ctx_);
  for (const bool reset : {false, true}) {
    if (reset) {
      ASSERT_EQ(resetCompute(device, c), VK_SUCCESS);
      EXPECT_EQ(c->queries, VK_NULL_HANDLE);
      std::fill(out.begin(), out.end(), NAN);
    }
    ASSERT_EQ(beginCommands(ctx_), VK_SUCCESS);
    recordAccessBarriers(c->compute, objects, true);
    bindPipeline(c->compute, *p);
    bindDescriptorSet(c->compute, *p);
    pushConstants(c->compute, *p, push);
    dispatch(c->compute, groups);
    ASSERT_EQ(endCommands(ctx_), VK_SUCCESS);
    ASSERT_EQ(submitAndWait(ctx_), VK_SUCCESS);
    ASSERT_EQ(readTensor(t, out.data(), s, 20, ctx_), VK_SUCCESS);
    for (size_t i = 0; i < in.size(); ++i)
      ASSERT_EQ(out[i], std::clamp(in[i], 0.0f, 6.0f)) << reset << " at " << i;
  }
  VkFence fence = VK_NULL_HANDLE;
  ASSERT_EQ(createFence(device, &fence), VK_SUCCESS);
  EXPECT_EQ(vk().vkWaitForFences(device, 1, &fence, VK_TRUE, 0), VK_TIMEOUT);
  ASSERT_EQ(submitWait(device, runtime()->device.computeQueue, c->compute, fence), VK_SUCCESS);
  EXPECT_EQ(vk().vkWaitForFences(device, 1, &fence, VK_TRUE, 0), VK_SUCCESS);
  ASSERT_EQ(resetFence(device, fence), VK_SUCCESS);
  EXPECT_EQ(vk().vkWaitForFences(device, 1, &fence, VK_TRUE, 0), VK_TIMEOUT);
  vk().vkDestroyFence(device, fence, nullptr);
  destroyPipeline(p);
  destroyData(src);
  destroyData(t);
}

TEST_P(Storage, UnknownShaderBuildsNoPipeline) {
  Data* t = createData(3, 4, 4, 4, 20);
  setAccess(t, 2);
  const uint32_t g[3] = {4, 4, 1}, l[3] = {4, 4, 1};
  Data* objects[1] = {t};
  EXPECT_EQ(createPipeline({}, objects, 0, "no_such_kernel", g, l, 20, ctx_), nullptr);
  EXPECT_EQ(createPipeline({}, {}, 0, "eltwise", g, l, 20, ctx_), nullptr);
  destroyData(t);
}

INSTANTIATE_TEST_SUITE_P(Both, Storage, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Image" : "Buffer"; });

}  // namespace
}  // namespace vorta::ovra::vk
