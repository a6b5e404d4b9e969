// The engine's OpenCL runtime use, its data objects and its kernel table, on the machine's device.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ovra/opencl/backend_runtime.h"
#include "ovra/opencl/data.h"
#include "ovra/opencl/kernels.h"

namespace vorta::ovra::ocl {
namespace {

TEST(OpenClRuntime, UsesAreCounted) {
  shutdown();  // without a use: nothing
  EXPECT_EQ(useCount(), 0);
  ASSERT_EQ(startup(), kOk);
  ASSERT_EQ(startup(), kOk);
  const cl::Runtime* first = runtime();
  ASSERT_NE(first, nullptr);
  shutdown();
  EXPECT_EQ(runtime(), first);
  EXPECT_EQ(useCount(), 1);
  shutdown();
  EXPECT_EQ(runtime(), nullptr);
  EXPECT_EQ(useCount(), 0);
}

// A start that fails holds no use: the next one starts afresh.
TEST(OpenClRuntime, AFailedStartLeavesNoUse) {
  ASSERT_EQ(setenv("VORTA_OPENCL", "off", 1), 0);
  EXPECT_NE(startup(), kOk);
  EXPECT_EQ(useCount(), 0);
  EXPECT_EQ(runtime(), nullptr);
  ASSERT_EQ(unsetenv("VORTA_OPENCL"), 0);
  ASSERT_EQ(startup(), kOk);
  EXPECT_EQ(useCount(), 1);
  shutdown();
}

class OpenClData : public ::testing::TestWithParam<DataKind> {
 protected:
  void SetUp() override { ASSERT_EQ(startup(), kOk); }
  void TearDown() override { shutdown(); }
};

TEST_P(OpenClData, PitchedRowsRoundTrip) {
  for (const uint32_t type : {20u, 34u}) {
    // 5 x 3 elements in 6 planes from host rows 7 apart and planes 24 apart.
    const uint32_t size = type & 15u;
    const Extent host{5, 3, 6, 7, 24};
    std::vector<uint8_t> in(size_t{host.slicePitch} * host.planes * size);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 37 + 1);
    OclData* d = OclData::create(GetParam(), type, 5, 3, 6);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->rowSize(), 8u);
    EXPECT_EQ(d->sliceSize(), 24u);
    ASSERT_TRUE(d->upload(in.data(), host));
    std::vector<uint8_t> out(in.size(), 0xEE);
    ASSERT_TRUE(d->download(out.data(), host));
    for (uint32_t k = 0; k < host.planes; ++k)
      for (uint32_t y = 0; y < host.h; ++y)
        for (uint32_t x = 0; x < host.w * size; ++x) {
          const size_t at = (size_t{k} * host.slicePitch + y * host.rowPitch) * size + x;
          ASSERT_EQ(out[at], in[at]) << "plane " << k << " row " << y;
        }
    // Past the rows nothing was written.
    EXPECT_EQ(out[host.w * size], 0xEE);
    // The device's row padding stays zero: a download of the full pitch shows it.
    std::vector<uint8_t> full(size_t{8} * 3 * 6 * size, 0xEE);
    ASSERT_TRUE(d->download(full.data(), {8, 3, 6, 8, 24}));
    EXPECT_EQ(full[5 * size], 0);
    EXPECT_EQ(full[7 * size + size - 1], 0);
    // Transfers that do not fit either side copy nothing and fail.
    EXPECT_FALSE(d->upload(in.data(), {9, 3, 6, 9, 27}));
    EXPECT_FALSE(d->upload(in.data(), {5, 3, 7, 7, 24}));
    EXPECT_FALSE(d->download(out.data(), {5, 4, 6, 5, 20}));
    EXPECT_FALSE(d->upload(in.data(), {5, 3, 6, 4, 24}));  // rows overlap on the host
    delete d;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OpenClData, ::testing::Values(DataKind::kBuffer, DataKind::kImage3D),
                         [](const auto& info) {
                           return info.param == DataKind::kBuffer ? "Buffer" : "Image";
                         });

TEST(OpenClData, SubBuffersStayInsideTheirParent) {
  ASSERT_EQ(startup(), kOk);
  OclData* parent = OclData::create(DataKind::kBuffer, 0x51, 1024, 1, 1, 1);
  ASSERT_NE(parent, nullptr);
  OclData* sub = OclData::createOver(parent, 128, 256);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->byteSize(), 256u);
  EXPECT_EQ(OclData::createOver(parent, 896, 256), nullptr);
  EXPECT_EQ(OclData::createOver(nullptr, 0, 16), nullptr);
  delete sub;
  delete parent;
  shutdown();
}

TEST(OpenClKernels, NamesOfTheCatalogue) {
  ASSERT_NE(findKernel("conv_k3x3_s1x1_d1x1"), nullptr);
  EXPECT_STREQ(findKernel("pooling_max_k2x2_s2x2")->function, "pool");
  EXPECT_STREQ(findKernel("pooling3d_ave_k3x3x3_s1x2x2")->function, "pool");
  EXPECT_STREQ(findKernel("conv_k24x24_s1x1_d1x1")->function, "conv2d");
  EXPECT_STREQ(findKernel("depthwise_conv_k3x3_s1x1_d1x1_p1x1x1x1")->function, "conv2d");
  EXPECT_STREQ(findKernel("deconv_k4x4_s2x2_d1x1")->function, "deconv2d");
  for (const char* name :
       {"conv_k3x3_s1x1", "conv_k3x3_s1x1_d1x1_", "conv_kx3_s1x1_d1x1", "conv_k3x3_s1x1_d1",
        "depthwise_conv_k3x3_s1x1_d1x1", "pooling_min_k2x2_s2x2", "pooling3d_max_k3x3_s1x1", "", "elu_"})
    EXPECT_EQ(findKernel(name), nullptr) << name;
  for (const char* name : {"elu", "softplus"}) EXPECT_STREQ(findKernel(name)->function, "unary") << name;
  ASSERT_EQ(startup(), kOk);
  EXPECT_EQ(KernelObject::create("conv_k11x11_s1x1", 20, false), nullptr);
  KernelObject* k = KernelObject::create("softmax_axis_c", 20, false);
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->setWorkSize(10, 5, 0, 3, 0));
  EXPECT_FALSE(k->setWorkSize(10, 0, 1, 3, 1));
  EXPECT_FALSE(k->setWorkSize(10, 5, 1, 0, 1));
  delete k;
  shutdown();
}

}  // namespace
}  // namespace vorta::ovra::ocl
