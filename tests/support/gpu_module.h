#pragma once

// One GPU module on the machine's OpenCL device (VORTA_OPENCL=any), made once for a whole suite.

#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/base/status.h"
#include "stages/gpu/hdr_gpu.h"

namespace vorta::testing {

class GpuModuleSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("VORTA_OPENCL", "any", 1);
    int status = -1;
    module_ = OclPPGInit(&status);
    ASSERT_EQ(status, kOk);
  }
  static void TearDownTestSuite() {
    OclPPGUnInit(module_);
    module_ = nullptr;
  }
  static inline OclPPGModule* module_ = nullptr;
};

}  // namespace vorta::testing
