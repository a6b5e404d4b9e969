#pragma once

#include "ovra/cpu/axpy_op.h"
#include "ovra/cpu/channel_max_mask_op.h"
#include "ovra/cpu/colour_convert_ops.h"
#include "ovra/cpu/concat_op.h"
#include "ovra/cpu/conv3d_op.h"
#include "ovra/cpu/conv_cached_op.h"
#include "ovra/cpu/conv_op.h"
#include "ovra/cpu/conv_quant_op.h"
#include "ovra/cpu/crop_i444_resize_ops.h"
#include "ovra/cpu/crop_op.h"
#include "ovra/cpu/crop_resize_op.h"
#include "ovra/cpu/crop_rotate_resize_ops.h"
#include "ovra/cpu/crop_yuv_resize_ops.h"
#include "ovra/cpu/deconv_op.h"
#include "ovra/cpu/detection_output_op.h"
#include "ovra/cpu/eltwise_5d_op.h"
#include "ovra/cpu/eltwise_op.h"
#include "ovra/cpu/fix_point_ops.h"
#include "ovra/cpu/gate_ops.h"
#include "ovra/cpu/inner_product_op.h"
#include "ovra/cpu/instance_norm_op.h"
#include "ovra/cpu/matmul_op.h"
#include "ovra/cpu/normalize_ops.h"
#include "ovra/cpu/op_frame.h"
#include "ovra/cpu/permute_ops.h"
#include "ovra/cpu/pooling3d_op.h"
#include "ovra/cpu/pooling_op.h"
#include "ovra/cpu/prior_box_op.h"
#include "ovra/cpu/rearrange_ops.h"
#include "ovra/cpu/reduction_op.h"
#include "ovra/cpu/relu_ops.h"
#include "ovra/cpu/reshape_ops.h"
#include "ovra/cpu/resize_ops.h"
#include "ovra/cpu/scale_op.h"
#include "ovra/cpu/select_ops.h"
#include "ovra/cpu/slice_ops.h"
#include "ovra/cpu/smooth_ops.h"
#include "ovra/cpu/softmax_op.h"
#include "ovra/cpu/threshold_normalize_op.h"
#include "ovra/cpu/type_convert_ops.h"
#include "ovra/cpu/unpooling_op.h"

// Every CPU implementation class of this build, made from the rows of format/cpu_classes.inc. The
// engine's object table takes its OpEnv records from here.

namespace vorta::ovra::cpu {

extern const OpEnvDef kInputDef;
extern const OpEnvDef kOutputDef;

inline constexpr CpuClass kCpuClasses[] = {
#define OVRA_CPU_CLASS(constant, id, opType, columns, record, ...) {constant, &record, __VA_ARGS__},
#include "ovra/format/cpu_classes.inc"
#undef OVRA_CPU_CLASS
};

}  // namespace vorta::ovra::cpu
