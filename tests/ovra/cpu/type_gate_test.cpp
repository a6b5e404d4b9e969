// The type gates at the start of the operators that take one input and one output: each operator
// refuses an input type it does not compute with its own status and its own line (naming the type
// where its line does), and a layer without an output with 2 and no line.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "ovra/cpu/colour_convert_ops.h"
#include "ovra/cpu/crop_op.h"
#include "ovra/cpu/instance_norm_op.h"
#include "ovra/cpu/normalize_ops.h"
#include "ovra/cpu/op_frame.h"
#include "ovra/cpu/permute_ops.h"
#include "ovra/cpu/resize_ops.h"
#include "ovra/cpu/softmax_op.h"
#include "support/ovra/layer_block.h"

namespace vorta::ovra {
namespace {

using testing::LayerBlock;

std::string runCaptured(LayerBlock& b, const OpEnvDef& def, uint32_t& status) {
  ::testing::internal::CaptureStdout();
  status = b.run(def.forward);
  return ::testing::internal::GetCapturedStdout();
}

TEST(CpuTypeGate, EachOperatorRefusesOtherInputsWithItsOwnStatusAndLine) {
  const struct {
    const char* name;
    const OpEnvDef* def;
    DType type;
    uint32_t status;
    const char* line;
  } cases[] = {
      {"Crop", &cpu::kCropDef, DType::kInt32, kZelNUnsupported,
       "Error: Unsupported data element type in Crop.\n"},
      {"InstanceNorm", &cpu::kInstanceNormDef, DType::kUint16, kZelNBadArgument,
       "[ERROR] The data type is wrong.\n"},
      {"Normalize", &cpu::kNormalizeDef, DType::kInt32, kZelNUnsupported,
       "[ERROR] Unsupported Data Type (68) of input in Normalize.\n"},
      {"Permute", &cpu::kPermuteDef, DType::kFloat16, kZelNUnsupported,
       "Error: Unsupported Data Type (34) in Permute.\n"},
      {"Transpose", &cpu::kTransposeDef, DType::kInt32, kZelNUnsupported,
       "[ERROR] Unsupported Data Type (68).\n"},
      {"Transpose5D", &cpu::kTranspose5DDef, DType::kInt32, kZelNUnsupported,
       "Error: Unsupported Data Type.\n"},
      {"UpSample", &cpu::kUpSampleDef, DType::kUint16, kZelNUnsupported,
       "Error: Unsupported Data Type in Upsample.\n"},
      {"Softmax", &cpu::kSoftmaxDef, DType::kInt32, kZelNUnsupported,
       "Error: Unsupported data element type.\n"},
      {"I420ToRgb", &cpu::kI420ToRgbDef, DType::kFloat32, kZelNUnsupported,
       "[ERROR] Unsupported I420ToRGB(FL)\n"},
  };
  std::vector<uint8_t> bytes(64);
  for (const auto& c : cases) {
    LayerBlock b;
    b.addInput(1, 1, 2, 4, bytes.data(), c.type);
    b.addOutput(1, 1, 2, 4, bytes.data(), c.type);
    uint32_t status = 0;
    const std::string lines = runCaptured(b, *c.def, status);
    EXPECT_EQ(status, c.status) << c.name;
    // One line under the operator's tag: "tag@line: message", the tag 32 uppercase hexadecimal digits
    // of the operator's own, or the name of the engine routine that reports.
    const size_t at = lines.find(": ");
    ASSERT_NE(at, std::string::npos) << c.name << ": " << lines;
    EXPECT_EQ(lines.substr(at + 2), c.line) << c.name;
    const std::string tag = lines.substr(0, lines.find('@'));
    bool hex = tag.size() == 32;
    for (const char ch : tag)
      hex = hex && (std::isdigit(static_cast<unsigned char>(ch)) || (ch >= 'A' && ch <= 'F'));
    EXPECT_TRUE(hex || tag.rfind("mf_ZelN_", 0) == 0) << c.name << ": " << tag;
    EXPECT_EQ(lines.find('\n'), lines.size() - 1) << c.name << ": " << lines;

    LayerBlock noOutput;
    noOutput.addInput(1, 1, 2, 4, bytes.data(), c.type);
    // UpSample reports the missing tensor; the others answer 2 without a line.
    const std::string missing = runCaptured(noOutput, *c.def, status);
    if (c.def == &cpu::kUpSampleDef)
      EXPECT_EQ(missing.substr(missing.find(": ") + 2), "Error: the layer has no input or output tensor.\n");
    else
      EXPECT_EQ(missing, "") << c.name;
    EXPECT_EQ(status, kZelNBadArgument) << c.name;
  }
}

// The fixed tag: two 64-bit FNV-1a hashes of "file:function" (offset bases CBF29CE484222325 and
// 84222325CBF29CE4), the file taken by its name alone; an engine routine keeps its own name.
TEST(CpuReportTag, IsTheFunctionsOwnHashOrTheRoutinesName) {
  EXPECT_STREQ(cpu::operatorTag("conv_op.cpp", "forward").text(), "1BBC77AE0E5401C30C1E80C5B23CBDF8");
  EXPECT_STREQ(cpu::operatorTag("../../src/ovra/cpu/conv_op.cpp", "forward").text(),
               "1BBC77AE0E5401C30C1E80C5B23CBDF8");
  EXPECT_STRNE(cpu::operatorTag("conv_op.cpp", "reshape").text(), "1BBC77AE0E5401C30C1E80C5B23CBDF8");
  EXPECT_STREQ(cpu::operatorTag("relu_ops.cpp", "mf_ZelN_Relu_Neon_FL").text(), "mf_ZelN_Relu_Neon_FL");
}

}  // namespace
}  // namespace vorta::ovra
