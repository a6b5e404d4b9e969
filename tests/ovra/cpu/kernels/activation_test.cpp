// The rectifier kernels: float forms over padded planes and the 8-bit forms with their rounding.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ovra/cpu/kernels/activation.h"
#include "support/ovra/report_lines.h"

namespace vorta::ovra {
namespace {

TEST(Activation, FusedKinds) {
  const struct {
    uint32_t kind;
    std::vector<float> in, slopes, want;
    int channels;
    uint32_t result;
  } cases[] = {
      {1, {-0.5f, 0.0f, 2.5f, -1.0f}, {}, {0.0f, 0.0f, 2.5f, 0.0f}, 1, kZelNOk},
      {2, {7.0f, -3.0f, 2.5f, 6.5f}, {}, {6.0f, 0.0f, 2.5f, 6.0f}, 1, kZelNOk},
      {3, {-1.0f, 5.0f, -1.0f, 5.0f}, {0.1f, 0.2f}, {-0.1f, 5.0f, -0.2f, 5.0f}, 2, kZelNOk},
      {4, {-1.0f, 1.0f}, {}, {-1.0f, 1.0f}, 1, kZelNBadArgument},
      {3, {-1.0f, 1.0f}, {}, {-1.0f, 1.0f}, 1, kZelNBadArgument},  // PReLU without slopes
      {0, {-1.0f, 1.0f}, {}, {-1.0f, 1.0f}, 1, kZelNBadArgument},  // no activation is not a form
  };
  for (const auto& c : cases) {
    std::vector<float> data = c.in;
    const int pitch = static_cast<int>(data.size()) / c.channels;
    EXPECT_EQ(fusedActivation(data.data(), c.slopes.empty() ? nullptr : c.slopes.data(), c.channels, 1, pitch,
                              pitch, c.kind),
              c.result)
        << c.kind;
    EXPECT_EQ(data, c.want) << c.kind;
  }
  // Code 0 takes the unknown-code line.
  std::vector<float> data = {1.0f};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(fusedActivation(data.data(), nullptr, 1, 1, 1, 1, 0), kZelNBadArgument);
  const std::string line = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(line.find(": Error: Unsupported relu(0).\n"), std::string::npos) << line;
  // PReLU keeps x only where x > 0: a zero becomes slope x 0, whose sign follows a negative slope, in the
  // group of four and in the tail alike.
  std::vector<float> zeros = {0.0f, 1.0f, -2.0f, 0.0f, 0.0f};
  const float slope = -1.0f;
  ASSERT_EQ(fusedActivation(zeros.data(), &slope, 1, 1, 5, 5, 3), kZelNOk);
  EXPECT_EQ(zeros, (std::vector<float>{0.0f, 1.0f, 2.0f, 0.0f, 0.0f}));
  for (const size_t i : {size_t{0}, size_t{3}, size_t{4}}) EXPECT_TRUE(std::signbit(zeros[i])) << i;
  // Scaling negatives only leaves zeros of either sign as they are, in the group and in the tail.
  std::vector<float> signedZeros = {0.0f, -0.0f, -2.0f, 3.0f, -0.0f, 0.0f};
  ASSERT_EQ(fusedActivation(signedZeros.data(), &slope, 1, 1, 6, 6, 3, SlopedValues::kNegative), kZelNOk);
  EXPECT_EQ(signedZeros, (std::vector<float>{0.0f, 0.0f, 2.0f, 3.0f, 0.0f, 0.0f}));
  for (size_t i = 0; i < signedZeros.size(); ++i)
    EXPECT_EQ(std::signbit(signedZeros[i]), i == 1 || i == 4) << i;
}

TEST(Activation, PlaneChecks) {
  std::vector<float> data(8, -1.0f);
  const float slopes[3] = {0.5f, 0.5f, 0.5f};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(reluPlanes(data.data(), data.data(), slopes, 3, {2, 1, 4}, {2, 1, 4}, 2, ReluForm::kPrelu),
            kZelNBadArgument);
  // The line carries the engine's "tag@line: " prefix.
  const std::string line = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(line.find("mf_ZelN_Relu_Neon_FL@"), 0u) << line;
  EXPECT_NE(line.find(": iSlopeNum: 3, iInpImgChnl: 4, iSlopeNum: 3 \n"), std::string::npos) << line;
  EXPECT_EQ(reluPlanes(data.data(), data.data(), slopes, 1, {2, 1, 4}, {2, 2, 4}, 2, ReluForm::kPrelu),
            kZelNBadArgument);
  EXPECT_EQ(data, std::vector<float>(8, -1.0f));
  EXPECT_EQ(reluPlanes(data.data(), data.data(), slopes, 1, {2, 1, 4}, {2, 1, 4}, 2, ReluForm::kLeaky),
            kZelNOk);
  EXPECT_EQ(data, std::vector<float>(8, -0.5f));
}

// Each line goes out under the routine it belongs to: the rectifiers under their names, the fused
// entry under its fixed tag (FNV-1a of "activation.cpp:mf_ZelN_Neon_Relu_For_NonReluOp_FL").
TEST(Activation, ReportTags) {
  const std::string entry = "99D5E25D165C5D05E1F9AABC0A08EE2E";
  std::vector<float> data(4, -1.0f);
  const float slopes[3] = {0.5f, 0.5f, 0.5f};
  char nullSlopes[160];
  std::snprintf(nullSlopes, sizeof nullSlopes,
                "mf_ZelN_Relu_Neon_FL: pfInpImgData: %p, pfOutImgData: %p, pfSlopeBuf: %p ",
                static_cast<void*>(data.data()), static_cast<void*>(data.data()),
                static_cast<void*>(nullptr));
  uint8_t byte = 1;
  const QuantReluArgs formOne{1, 1, 1, 1, 1, &byte, &byte, 1.0f, 0, 1.0f, 0, 1, nullptr, 0, 0};
  const struct {
    const char* what;
    std::function<uint32_t()> run;
    uint32_t status;
    std::vector<std::string> lines;
  } cases[] = {
      {"unknown kind",
       [&] { return fusedActivation(data.data(), nullptr, 1, 1, 4, 4, 4); },
       kZelNBadArgument,
       {entry + ": Error: Unsupported relu(4)."}},
      {"PReLU without slopes",
       [&] { return fusedActivation(data.data(), nullptr, 1, 1, 4, 4, 3); },
       kZelNBadArgument,
       {nullSlopes, entry + ": Error: mf_ZelN_Relu_Neon_FL(3)"}},
      {"slope count",
       [&] {
         return reluPlanes(data.data(), data.data(), slopes, 3, {1, 1, 4}, {1, 1, 4}, 1, ReluForm::kPrelu);
       },
       kZelNBadArgument,
       {"mf_ZelN_Relu_Neon_FL: iSlopeNum: 3, iInpImgChnl: 4, iSlopeNum: 3 "}},
      {"8-bit form",
       [&] { return quantRelu(formOne); },
       kZelNUnsupported,
       {"mf_ZelN_Relu_Neon_Quant: [ERROR] Unsupported ReLU (Quant)."}},
  };
  for (const auto& c : cases) {
    const auto [status, lines] = testing::runReportingTagged(c.run);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(lines, c.lines) << c.what;
  }
}

TEST(Activation, Bytes) {
  const struct {
    int form;
    uint8_t in;
    int32_t slope, positive, shift, zi, zo;
    uint8_t want;
  } cases[] = {
      {0, 100, 0, 0, 0, 128, 128, 128},
      {0, 200, 0, 0, 0, 128, 128, 200},
      {2, 100, 64, 256, 8, 128, 128, 121},
      {2, 255, 0, 1 << 30, 30, 0, 0, 255},  // the product needs more than 32 bits
  };
  for (const auto& c : cases) {
    uint8_t in[2] = {c.in, c.in}, out[2] = {};
    const QuantReluArgs a{1,    1,    1,    2,      2,        in,      out,       1.0f,
                          c.zi, 1.0f, c.zo, c.form, &c.slope, c.shift, c.positive};
    EXPECT_EQ(quantRelu(a), kZelNOk);
    EXPECT_EQ(out[0], c.want) << c.form << " " << int{c.in};
    EXPECT_EQ(out[1], 0) << "row padding is not written";
  }
  uint8_t byte = 1;
  const QuantReluArgs bad{1, 1, 1, 1, 1, &byte, &byte, 1.0f, 0, 1.0f, 0, 1, nullptr, 0, 0};
  EXPECT_EQ(quantRelu(bad), kZelNUnsupported);
}

}  // namespace
}  // namespace vorta::ovra
