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

// Every CPU implementation class of this build, one row per class in ascending id order. The engine's
// object table takes its OpEnv records from here; each id is also listed in core/class_ids.h.

namespace vorta::ovra::cpu {

extern const OpEnvDef kInputDef;
extern const OpEnvDef kOutputDef;

inline constexpr CpuClass kCpuClasses[] = {
    {kCpuInputClass, &kInputDef, nullptr},
    {kCpuOutputClass, &kOutputDef, nullptr},
    {kCpuConvClass, &kConvDef, convScratchBytes, kConvWorkspaceBytes},
    {kCpuPoolingClass, &kPoolingDef, poolingScratchBytes},
    {kCpuReluClass, &kReluDef, nullptr},
    {kCpuConcatClass, &kConcatDef, nullptr},
    {kCpuCopyClass, &kCopyDef, nullptr},
    {kCpuEltwiseClass, &kEltwiseDef, eltwiseScratchBytes, 0},
    {kCpuDeConvClass, &kDeConvDef, deconvScratchBytes, 0, placeDeconvScratch},
    {kCpuInnerProductClass, &kInnerProductDef, innerProductScratchBytes},
    {kCpuSoftmaxClass, &kSoftmaxDef, softmaxScratchBytes, 0, placeSoftmaxBuffers},
    {kCpuFlattenClass, &kFlattenDef, nullptr},
    {kCpuPermuteClass, &kPermuteDef, nullptr},
    {kCpuReshapeClass, &kReshapeDef, reshapeScratchBytes, 0, placeReshapeScratch},
    {kCpuSliceClass, &kSliceDef, nullptr},
    {kCpuUpSampleClass, &kUpSampleDef, nullptr},
    {kCpuPreluClass, &kPreluDef, nullptr},
    {kCpuSigmoidClass, &kSigmoidDef, nullptr},
    {kCpuShuffleChannelClass, &kShuffleChannelDef, nullptr},
    {kCpuResizeBilinearClass, &kResizeBilinearDef, resizeBilinearScratchBytes, 0, placeResizeBilinearScratch},
    {kCpuRelu6Class, &kRelu6Def, nullptr},
    {kCpuReductionClass, &kReductionDef, nullptr},
    {kCpuPriorBoxClass, &kPriorBoxDef, nullptr},
    {kCpuDetectionOutputClass, &kDetectionOutputDef, detectionOutputScratchBytes, 0,
     placeDetectionOutputScratch},
    {kCpuScaleClass, &kScaleDef, nullptr},
    {kCpuNormalizeClass, &kNormalizeDef, nullptr},
    {kCpuResizeNearestClass, &kResizeNearestDef, nullptr},
    {kCpuThresholdNormalizeClass, &kThresholdNormalizeDef, nullptr},
    {kCpuTransposeClass, &kTransposeDef, nullptr},
    {kCpuDepth2SpaceClass, &kDepth2SpaceDef, nullptr},
    {kCpuInstanceNormClass, &kInstanceNormDef, nullptr},
    {kCpuShuffleChannelConcatClass, &kShuffleChannelConcatDef, nullptr},
    {kCpuTanHClass, &kTanHDef, nullptr},
    {kCpuChannelMaxMaskClass, &kChannelMaxMaskDef, channelMaxMaskScratchBytes},
    {kCpuHardSwishClass, &kHardSwishDef, nullptr},
    {kCpuClampClass, &kClampDef, nullptr},
    {kCpuEqualSelectClass, &kEqualSelectDef, nullptr},
    {kCpuAxpyClass, &kAxpyDef, nullptr},
    {kCpuNormalizeNNClass, &kNormalizeNNDef, normalizeNNScratchBytes, 0},
    {kCpuCropClass, &kCropDef, nullptr},
    {kCpuNv21ToRgbClass, &kNv21ToRgbDef, nullptr},
    {kCpuYv12ToRgbClass, &kYv12ToRgbDef, nullptr},
    {kCpuCropYv12ToRgbResizeClass, &kCropYv12ToRgbResizeDef, cropYuvResizeScratchBytes, 0},
    {kCpuCropResizeClass, &kCropResizeDef, cropResizeScratchBytes},
    {kCpuRgbToYv12Class, &kRgbToYv12Def, nullptr},
    {kCpuRgbToI420Class, &kRgbToI420Def, nullptr},
    {kCpuRgbToYuv422PClass, &kRgbToYuv422PDef, nullptr},
    {kCpuI420ToRgbClass, &kI420ToRgbDef, nullptr},
    {kCpuYuv422PToRgbClass, &kYuv422PToRgbDef, nullptr},
    {kCpuRgbToNv21Class, &kRgbToNv21Def, nullptr},
    {kCpuRgbToYuyvClass, &kRgbToYuyvDef, nullptr},
    {kCpuCropI420ToRgbResizeClass, &kCropI420ToRgbResizeDef, cropYuvResizeScratchBytes, 0},
    {kCpuYuyvToRgbClass, &kYuyvToRgbDef, nullptr},
    {kCpuCropRotateResizeClass, &kCropRotateResizeDef, nullptr},
    {kCpuFixPointClass, &kFixPointDef, nullptr},
    {kCpuUnfixPointClass, &kUnfixPointDef, nullptr},
    {kCpuCropNv21ToRgbResizeClass, &kCropNv21ToRgbResizeDef, cropYuvResizeScratchBytes, 0},
    {kCpuCropNv21ToRgbRotateResizeClass, &kCropNv21ToRgbRotateResizeDef, nullptr},
    {kCpuCropYv12ToRgbRotateResizeClass, &kCropYv12ToRgbRotateResizeDef, nullptr},
    {kCpuCropYuv422PToRgbResizeClass, &kCropYuv422PToRgbResizeDef, cropYuvResizeScratchBytes},
    {kCpuCropYuv422PToRgbRotateResizeClass, &kCropYuv422PToRgbRotateResizeDef, nullptr},
    {kCpuCropYuyvToRgbResizeClass, &kCropYuyvToRgbResizeDef, cropYuvResizeScratchBytes},
    {kCpuCropYuyvToRgbRotateResizeClass, &kCropYuyvToRgbRotateResizeDef, nullptr},
    {kCpuCropI420ToRgbRotateResizeClass, &kCropI420ToRgbRotateResizeDef, nullptr},
    {kCpuCropRgbToGrayRotateResizeClass, &kCropRgbToGrayRotateResizeDef, nullptr},
    {kCpuCropYPlaneToGrayRotateResizeClass, &kCropYPlaneToGrayRotateResizeDef, nullptr},
    {kCpuCropYuyvToGrayRotateResizeClass, &kCropYuyvToGrayRotateResizeDef, nullptr},
    {kCpuMatMulClass, &kMatMulDef, matMulScratchBytes, 0},
    {kCpuDequantizeClass, &kDequantizeDef, nullptr},
    {kCpuUnpoolingClass, &kUnpoolingDef, nullptr},
    {kCpuTileClass, &kTileDef, nullptr},
    {kCpuConv3DClass, &kConv3DDef, conv3dScratchBytes},
    {kCpuPooling3DClass, &kPooling3DDef, nullptr},
    {kCpuReshape5DClass, &kReshape5DDef, nullptr},
    {kCpuEltwise5DClass, &kEltwise5DDef, nullptr},
    {kCpuTranspose5DClass, &kTranspose5DDef, nullptr},
    {kCpuConvCachedClass, &kConvCachedDef, cachedConvScratchBytes, 0},
    {kCpuHardSigmoidClass, &kHardSigmoidDef, nullptr},
    {kCpuCropUyvyToI444ResizeClass, &kCropUyvyToI444ResizeDef, cropI444ResizeScratchBytes, 0},
    {kCpuCropNv21ToI444ResizeClass, &kCropNv21ToI444ResizeDef, cropI444ResizeScratchBytes},
    {kCpuArgMaxClass, &kArgMaxDef, nullptr},
    {kCpuTileU8Class, &kTileU8Def, nullptr},
    {kCpuStridedSliceClass, &kStridedSliceDef, nullptr},
    {kCpuSpace2DepthClass, &kSpace2DepthDef, nullptr},
    {kCpuGatherClass, &kGatherDef, nullptr},
    {kCpuDataTypeConvertClass, &kDataTypeConvertDef, nullptr},
};

}  // namespace vorta::ovra::cpu
