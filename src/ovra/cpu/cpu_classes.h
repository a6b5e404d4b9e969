#pragma once

#include "ovra/cpu/concat_op.h"
#include "ovra/cpu/conv_op.h"
#include "ovra/cpu/deconv_op.h"
#include "ovra/cpu/op_frame.h"
#include "ovra/cpu/pooling_op.h"
#include "ovra/cpu/relu_ops.h"
#include "ovra/cpu/scale_op.h"

// Every CPU implementation class of this build, one row per class in ascending id order. The engine's
// object table takes its OpEnv records from here; each id is also listed in core/class_ids.h.

namespace vorta::ovra::cpu {

extern const OpEnvDef kInputDef;
extern const OpEnvDef kOutputDef;

inline constexpr CpuClass kCpuClasses[] = {
    {kCpuInputClass, &kInputDef, nullptr},
    {kCpuOutputClass, &kOutputDef, nullptr},
    {kCpuConvClass, &kConvDef, convScratchBytes},
    {kCpuPoolingClass, &kPoolingDef, poolingScratchBytes},
    {kCpuReluClass, &kReluDef, nullptr},
    {kCpuConcatClass, &kConcatDef, nullptr},
    {kCpuDeConvClass, &kDeConvDef, deconvScratchBytes},
    {kCpuPreluClass, &kPreluDef, nullptr},
    {kCpuRelu6Class, &kRelu6Def, nullptr},
    {kCpuScaleClass, &kScaleDef, nullptr},
    {kCpuShuffleChannelConcatClass, &kShuffleChannelConcatDef, nullptr},
};

}  // namespace vorta::ovra::cpu
