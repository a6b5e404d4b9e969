/*
 * Creates OpenCL kernels by name and drives them through a flat uint32_t record. A name goes
 * through findKernel, either by binary search in a sorted table or by matching a geometry pattern,
 * and KernelObject::create builds the kernel from a registered binary or, if there is none, from
 * the concatenated sources. The record functions at the end then set the arguments in order, set
 * the work size, optionally tune the local size, and run. setWorkSize has to succeed before run
 * launches anything, because run treats a zero global size as nothing to do. The record carries
 * the variant, argument counter, extents, local size and tuned flag between these calls.
 */
#include "ovra/opencl/kernels.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string>

#include "activation_cl.h"
#include "colour_cl.h"
#include "common_cl.h"
#include "conv_cl.h"
#include "copy_cl.h"
#include "dense_cl.h"
#include "eltwise_cl.h"
#include "io_cl.h"
#include "layout_cl.h"
#include "math_cl.h"
#include "norm_cl.h"
#include "ovra/format/codes.h"
#include "ovra/opencl/backend_runtime.h"
#include "ovra/opencl/ocl_classes.h"
#include "pool_cl.h"
#include "reduce_cl.h"
#include "resize_cl.h"
#include "runtime/opencl/call.h"
#include "softmax_cl.h"

namespace vorta::ovra::ocl {
namespace {

// The five numbers of a block are the output elements one work-item covers along w, h, d, c and n,
// in the order setWorkSize divides by them. This one writes four neighbours along w per item, so a
// width of 10 takes 3 items.
constexpr OclItemBlock kRow4 = {{4, 1, 1, 1, 1}};
// One item per element of the extents passed to setWorkSize. Kernels that do not write rows of
// four use it, and their callers choose extents that count items directly.
constexpr OclItemBlock kOne = {{1, 1, 1, 1, 1}};
// One 4 x 4 tile of the output per item, over the output's extents.
constexpr OclItemBlock kTile4 = {{4, 4, 1, 1, 1}};

// Sorted by name: the kernels whose names carry no geometry.
constexpr KernelRow kKernels[] = {
    {"argmax_axis_c", "arg_extremum_axis_c", kRow4},
    {"argmax_axis_dhw", "arg_extremum_axis_dhw", kOne},
    {"argmin_axis_c", "arg_extremum_axis_c", kRow4},
    {"argmin_axis_dhw", "arg_extremum_axis_dhw", kOne},
    {"bilateral_slice_apply", "bilateral_slice_apply", kRow4},
    {"clamp", "clamp_channels", kRow4},
    {"compare", "compare", kRow4},
    {"concat_common", "concat_copy", kRow4},
    {"constexpand_axis_c", "constexpand_channels", kRow4},
    {"cost_volume", "cost_volume", kRow4},
    {"depth2space", "space_depth", kRow4},
    {"depth2space_common", "space_depth", kRow4},
    {"depthwise_full_conv", "depthwise_full_conv", kRow4},
    {"dt2uchar", "dt2uchar", kRow4},
    {"dt2ushort", "dt2ushort", kRow4},
    {"eltwise_matrix_matrix", "eltwise2", kRow4},
    {"eltwise_matrix_scalar", "eltwise2", kRow4},
    {"eltwise_matrix_vector", "eltwise2", kRow4},
    {"elu", "unary", kRow4},
    {"equal_select", "equal_select", kRow4},
    {"float2half", "float2half", kRow4},
    {"gather", "gather", kRow4},
    {"global_pooling_ave", "global_pool", kOne},
    {"global_pooling_ave_axis_w", "pool", kRow4},
    {"global_pooling_max", "global_pool", kOne},
    {"global_pooling_max_axis_w", "pool", kRow4},
    {"gman", "gman", kRow4},
    {"grid_sample_4d", "grid_sample", kRow4},
    {"grid_sample_5d", "grid_sample", kRow4},
    {"half2float", "half2float", kRow4},
    {"hardsigmoid", "unary", kRow4},
    {"hardswish", "unary", kRow4},
    {"inner_product_axis_c", "inner_product_c", kRow4},
    {"inner_product_axis_chw", "inner_product_chw", kOne},
    {"inner_product_axis_w", "inner_product_w", kRow4},
    {"instance_norm_step0", "norm_statistics", kOne},
    {"instance_norm_step1", "norm_apply", kRow4},
    {"layer_norm_w_step0", "norm_row_statistics", kOne},
    {"layer_norm_w_step1", "norm_apply", kRow4},
    {"lstm_step0", "lstm_step0", kOne},
    {"lstm_step1", "lstm_step1", kOne},
    {"lstm_step2", "lstm_step2", kRow4},
    {"mad_in", "norm_apply_mad", kRow4},
    {"math_function", "math_function", kRow4},
    {"matmul_axis_w", "matmul", kRow4},
    {"max_select", "channel_max_mask", kRow4},
    {"max_select_norm_step0", "channel_max", kRow4},
    {"max_select_norm_step1", "max_select", kRow4},
    {"nchw_to_oihw", "pack_planes", kRow4},
    {"normalizenn_axis_c", "normalize_channels", kRow4},
    {"nv21_to_rgb", "nv21_to_rgb", kRow4},
    {"padding3d_constant", "padding", kRow4},
    {"padding3d_reflect", "padding", kRow4},
    {"padding3d_replicate", "padding", kRow4},
    {"padding3d_symmetric", "padding", kRow4},
    {"padding_constant", "padding", kRow4},
    {"padding_reflect", "padding", kRow4},
    {"padding_remove", "padding", kRow4},
    {"padding_replicate", "padding", kRow4},
    {"padding_symmetric", "padding", kRow4},
    {"permute", "permute", kRow4},
    {"priorbox", "priorbox", kOne},
    {"reduce_max_axis_c", "reduce_channels", kRow4},
    {"reduce_mean_axis_c", "reduce_channels", kRow4},
    {"reduce_min_axis_c", "reduce_channels", kRow4},
    {"relu", "unary", kRow4},
    {"reshape_chw", "reshape", kRow4},
    {"reshape_hwc", "reshape", kRow4},
    {"resize_bilinear", "resize_bilinear", kRow4},
    {"resize_bilinear_3d", "resize_bilinear", kRow4},
    {"resize_nearest", "resize_nearest", kRow4},
    {"rgb_to_nv21", "rgb_to_nv21", kRow4},
    {"scale", "scale", kRow4},
    {"shuffle_channel", "shuffle_channel", kRow4},
    {"shuffle_channel_concat", "shuffle_channel_concat", kRow4},
    {"sigmoid", "unary", kRow4},
    {"slice_axis_w", "slice_copy", kRow4},
    {"slice_common", "slice_copy", kRow4},
    {"softmax_axis_c", "softmax", kRow4},
    {"softmax_axis_h", "softmax", kRow4},
    {"softmax_axis_w", "softmax", kRow4},
    {"softmax_axis_w_reduce", "softmax_row_reduce", kOne},
    {"softplus", "unary", kRow4},
    {"space2depth", "space_depth", kRow4},
    {"space2depth_common", "space_depth", kRow4},
    {"strided_slice", "strided_slice", kRow4},
    {"tanh", "unary", kRow4},
    {"tile_axis_c", "tile", kRow4},
    {"tile_axis_hw", "tile", kRow4},
    {"tile_common", "tile", kRow4},
    {"topk", "topk", kOne},
    {"transpose_axis_c", "transpose_planes", kRow4},
    {"transpose_axis_hw", "transpose_rows", kRow4},
    {"uchar2dt", "uchar2dt", kRow4},
    {"upsample3d_1x2x2", "upsample_repeat", kRow4},
    {"upsample3d_1x3x3", "upsample_repeat", kRow4},
    {"upsample3d_1x4x4", "upsample_repeat", kRow4},
    {"upsample3d_2x2x2", "upsample_repeat", kRow4},
    {"upsample3d_3x3x3", "upsample_repeat", kRow4},
    {"upsample3d_4x4x4", "upsample_repeat", kRow4},
    {"upsample_2x2", "upsample_repeat", kRow4},
    {"upsample_3x3", "upsample_repeat", kRow4},
    {"upsample_4x4", "upsample_repeat", kRow4},
    {"ushort2dt", "ushort2dt", kRow4},
    {"winograd3d_4x4_3x3_step0", "winograd4x4_weights", kRow4},
    {"winograd3d_4x4_3x3_step1", "winograd4x4_input", kTile4},
    {"winograd3d_4x4_3x3_step2", "winograd3d_multiply", kOne},
    {"winograd3d_4x4_3x3_step3", "winograd3d_output", kTile4},
    {"winograd_4x4_3x3_step0", "winograd4x4_weights", kRow4},
    {"winograd_4x4_3x3_step1", "winograd4x4_input", kTile4},
    {"winograd_4x4_3x3_step2", "winograd4x4_multiply", kOne},
    {"winograd_4x4_3x3_step3", "winograd4x4_output", kTile4},
};

// The families whose names carry their geometry ("conv_k3x3_s1x1_d1x1"): one generic kernel serves
// every geometry of a family, which it takes as arguments. A name matches when it is the prefix
// followed by the listed number of "x"-separated groups of digits, each group after one of the
// letters of `groups` and an underscore.
struct KernelFamily {
  // Includes the trailing underscore, so "conv_" does not match a name that starts with "conv3d_".
  std::string_view prefix;
  // Its length is also the number of groups that matches reads, so it may not exceed the four
  // entries of numbersPerGroup.
  std::string_view groups;  ///< the letter before each group: "ksd" for k%dx%d_s%dx%d_d%dx%d
  // Runs parallel to `groups`: entry g is how many numbers follow letter g. "ksdp" with {2, 2, 2,
  // 4} accepts "k3x3_s2x2_d1x1_p0x1x0x1". Entries past the end of `groups` are zero and are not
  // read.
  uint32_t numbersPerGroup[4];
  // What findKernel returns for any name of the family. Its name field is the bare family name,
  // without the geometry, so the geometry has to be taken from the name that was asked for.
  KernelRow row;
};

// The order of the rows does not decide the result, since matches must consume the whole name.
// "deconv_k3x3_s2x2_d1x1_p1x1" leaves "_p1x1" over in the first deconv row, fits the second
// exactly, and runs out of numbers in the third. Likewise "pooling_ave_k2x2_s2x2" starts with
// "pooling_" but fails there, because an 'a' stands where the 'k' is expected.
constexpr KernelFamily kFamilies[] = {
    {"conv_", "ksd", {2, 2, 2}, {"conv", "conv2d", kRow4}},
    {"conv3d_", "ksd", {3, 3, 3}, {"conv3d", "conv3d", kRow4}},
    {"deconv_", "ksd", {2, 2, 2}, {"deconv", "deconv2d", kRow4}},
    {"deconv_", "ksdp", {2, 2, 2, 2}, {"deconv", "deconv2d", kRow4}},
    {"deconv_", "ksdp", {2, 2, 2, 4}, {"deconv", "deconv2d", kRow4}},
    {"depthwise_conv_", "ksdp", {2, 2, 2, 4}, {"depthwise_conv", "conv2d", kRow4}},
    {"group_conv_", "ksd", {2, 2, 2}, {"group_conv", "conv2d", kRow4}},
    {"group_deconv_", "ksd", {2, 2, 2}, {"group_deconv", "deconv2d", kRow4}},
    {"pooling_", "ks", {2, 2}, {"pooling", "pool", kRow4}},
    {"pooling_ave_", "ks", {2, 2}, {"pooling_ave", "pool", kRow4}},
    {"pooling_max_", "ks", {2, 2}, {"pooling_max", "pool", kRow4}},
    {"pooling3d_", "ks", {3, 3}, {"pooling3d", "pool", kRow4}},
    {"pooling3d_ave_", "ks", {3, 3}, {"pooling3d_ave", "pool", kRow4}},
    {"pooling3d_max_", "ks", {3, 3}, {"pooling3d_max", "pool", kRow4}},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads "<letter><digits>x<digits>..." with `count` numbers at `name`; the rest of the name after it.
bool readGroup(std::string_view& name, char letter, uint32_t count) {
  // `name` is consumed in place, and a failure can leave it partly consumed. The caller therefore
  // gives up on the first false instead of trying another reading from the same view.
  if (name.empty() || name[0] != letter) return false;
  name.remove_prefix(1);
  for (uint32_t i = 0; i < count; ++i) {
    // The 'x' separates numbers, so it is expected before each one except the first. For
    // "k16x8_s1x1" with a count of 2, the loop takes "16", then 'x', then "8", and leaves "_s1x1"
    // for the next group.
    if (i != 0) {
      if (name.empty() || name[0] != 'x') return false;
      name.remove_prefix(1);
    }
    size_t digits = 0;
    while (digits < name.size() && isDigit(name[digits])) ++digits;
    // A number has one to three digits; an empty one, as in "kx3", or a longer one, as in
    // "k1000x3", rejects the name.
    if (digits == 0 || digits > 3) return false;
    name.remove_prefix(digits);
  }
  return true;
}

// The view is taken by value, so trimming it here leaves the caller's name whole for the next
// family tried.
bool matches(const KernelFamily& f, std::string_view name) {
  if (!name.starts_with(f.prefix)) return false;
  name.remove_prefix(f.prefix.size());
  for (size_t g = 0; g < f.groups.size(); ++g) {
    // Groups are joined by an underscore, but the first follows the prefix directly, since the
    // prefix already ends in one.
    if (g != 0) {
      if (name.empty() || name[0] != '_') return false;
      name.remove_prefix(1);
    }
    if (!readGroup(name, f.groups[g], f.numbersPerGroup[g])) return false;
  }
  // Anything left over rejects the name. This is what separates families with the same prefix and
  // a different number of groups or numbers.
  return name.empty();
}

// The catalogue: every base name with its programs' blocks, sorted by name.
constexpr CatalogueBase kCatalogue[] = {
    {"argmax_axis_c", {{{4, 1, 1, 1, 1}}}, 1},
    {"argmax_axis_dhw", {{{1, 1, 1, 1, 1}}}, 1},
    {"argmin_axis_c", {{{4, 1, 1, 1, 1}}}, 1},
    {"argmin_axis_dhw", {{{1, 1, 1, 1, 1}}}, 1},
    {"clamp", {{{4, 1, 1, 1, 1}}}, 1},
    {"compare", {{{4, 1, 1, 1, 1}}}, 1},
    {"concat_common", {{{4, 1, 1, 1, 1}}}, 1},
    {"constexpand_axis_c", {{{4, 2, 1, 1, 1}}}, 1},
    {"conv3d_k1x1x1_s2x2x2_d1x1x1", {{{4, 1, 1, 4, 1}}}, 1},
    {"conv3d_k3x3x3_s1x1x1_d1x1x1", {{{4, 2, 1, 1, 1}}}, 1},
    {"conv3d_k3x3x3_s1x1x1_d2x2x2", {{{4, 1, 1, 1, 1}}}, 1},
    {"conv3d_k3x3x3_s2x2x2_d1x1x1", {{{4, 1, 1, 1, 1}}}, 1},
    {"conv_k1x1_s1x1_d1x1", {{{4, 1, 1, 4, 1}}}, 1},
    {"conv_k1x1_s2x2_d1x1", {{{4, 1, 1, 4, 1}}}, 1},
    {"conv_k1x3_s1x1_d1x1", {{{4, 1, 1, 2, 1}}}, 1},
    {"conv_k1x5_s1x1_d1x1", {{{4, 1, 1, 2, 1}}}, 1},
    {"conv_k1x7_s1x1_d1x1", {{{4, 1, 1, 2, 1}}}, 1},
    {"conv_k2x2_s1x1_d1x1", {{{4, 2, 1, 2, 1}}}, 1},
    {"conv_k2x2_s2x2_d1x1", {{{4, 1, 1, 2, 1}}}, 1},
    {"conv_k3x1_s1x1_d1x1", {{{4, 2, 1, 2, 1}}}, 1},
    {"conv_k3x3_s1x1_d16x16", {{{4, 1, 1, 4, 1}}}, 1},
    {"conv_k3x3_s1x1_d1x1", {{{4, 2, 1, 2, 1}}}, 1},
    {"conv_k3x3_s1x1_d2x2", {{{4, 1, 1, 4, 1}}}, 1},
    {"conv_k3x3_s1x1_d4x4", {{{4, 1, 1, 4, 1}}}, 1},
    {"conv_k3x3_s1x1_d8x8", {{{4, 1, 1, 4, 1}}}, 1},
    {"conv_k3x3_s2x2_d1x1", {{{4, 2, 1, 2, 1}}}, 1},
    {"conv_k3x3_s3x3_d1x1", {{{4, 1, 1, 2, 1}}}, 1},
    {"conv_k4x4_s1x1_d1x1", {{{4, 2, 1, 2, 1}}}, 1},
    {"conv_k4x4_s2x2_d1x1", {{{4, 2, 1, 2, 1}}, {{4, 1, 1, 2, 1}}}, 2},
    {"conv_k4x4_s4x1_d1x1", {{{4, 1, 1, 1, 1}}}, 1},
    {"conv_k4x4_s4x4_d1x1", {{{4, 1, 1, 1, 1}}}, 1},
    {"conv_k5x1_s1x1_d1x1", {{{4, 2, 1, 2, 1}}}, 1},
    {"conv_k5x5_s1x1_d1x1", {{{4, 4, 1, 1, 1}}}, 1},
    {"conv_k5x5_s2x2_d1x1", {{{4, 2, 1, 2, 1}}}, 1},
    {"conv_k5x5_s3x3_d1x1", {{{4, 1, 1, 2, 1}}}, 1},
    {"conv_k7x1_s1x1_d1x1", {{{4, 2, 1, 2, 1}}}, 1},
    {"conv_k7x7_s1x1_d1x1", {{{4, 4, 1, 1, 1}}}, 1},
    {"conv_k7x7_s2x2_d1x1", {{{4, 2, 1, 1, 1}}}, 1},
    {"conv_k7x7_s3x3_d1x1", {{{4, 2, 1, 1, 1}}}, 1},
    {"conv_k9x9_s1x1_d1x1", {{{4, 4, 1, 1, 1}}}, 1},
    {"cost_volume", {{{4, 1, 1, 1, 1}}}, 1},
    {"deconv_k16x16_s8x8_d1x1", {{{32, 1, 1, 2, 1}}}, 1},
    {"deconv_k2x2_s2x2_d1x1", {{{8, 2, 1, 2, 1}}}, 1},
    {"deconv_k3x3_s2x2_d1x1", {{{8, 2, 1, 2, 1}}}, 1},
    {"deconv_k3x3_s2x2_d1x1_p1x1", {{{8, 2, 1, 2, 1}}}, 1},
    {"deconv_k3x3_s3x3_d1x1", {{{12, 3, 1, 1, 1}}}, 1},
    {"deconv_k4x4_s2x2_d1x1", {{{8, 2, 1, 1, 1}}, {{8, 4, 1, 1, 1}}}, 2},
    {"deconv_k4x4_s2x2_d1x1_p1x1x1x1", {{{8, 2, 1, 1, 1}}, {{8, 4, 1, 1, 1}}}, 2},
    {"deconv_k4x4_s4x4_d1x1", {{{16, 4, 1, 1, 1}}}, 1},
    {"deconv_k8x8_s4x4_d1x1", {{{16, 1, 1, 2, 1}}}, 1},
    {"deconv_k8x8_s8x8_d1x1", {{{32, 1, 1, 2, 1}}}, 1},
    {"depth2space", {{{8, 2, 1, 1, 1}}}, 1},
    {"depth2space_common", {{{4, 1, 1, 1, 1}}}, 1},
    {"depthwise_conv_k3x3_s1x1_d1x1_p1x1x1x1", {{{4, 2, 1, 1, 1}}}, 1},
    {"depthwise_conv_k3x3_s2x2_d1x1_p0x1x0x1", {{{4, 2, 1, 1, 1}}}, 1},
    {"depthwise_conv_k5x5_s1x1_d1x1_p2x2x2x2", {{{4, 2, 1, 1, 1}}}, 1},
    {"depthwise_conv_k5x5_s2x2_d1x1_p1x2x1x2", {{{4, 2, 1, 1, 1}}}, 1},
    {"depthwise_full_conv", {{{1, 1, 1, 1, 1}}}, 1},
    {"dt2uchar", {{{4, 1, 1, 1, 1}}}, 1},
    {"dt2ushort", {{{4, 1, 1, 1, 1}}}, 1},
    {"eltwise_matrix_matrix", {{{4, 2, 1, 1, 1}}}, 1},
    {"eltwise_matrix_scalar", {{{4, 2, 1, 1, 1}}}, 1},
    {"eltwise_matrix_vector", {{{4, 2, 1, 1, 1}}}, 1},
    {"elu", {{{4, 1, 1, 1, 1}}}, 1},
    {"equal_select", {{{4, 1, 1, 1, 1}}}, 1},
    {"float2half", {{{4, 1, 1, 1, 1}}}, 1},
    {"gather", {{{4, 1, 1, 1, 1}}}, 1},
    {"global_pooling_ave", {{{1, 1, 1, 1, 1}}}, 1},
    {"global_pooling_max", {{{1, 1, 1, 1, 1}}}, 1},
    {"global_pooling_max_axis_w", {{{4, 1, 1, 1, 1}}}, 1},
    {"gman", {{{4, 1, 1, 1, 1}}}, 1},
    {"grid_sample_4d", {{{4, 1, 1, 1, 1}}}, 1},
    {"grid_sample_5d", {{{4, 1, 1, 1, 1}}}, 1},
    {"group_conv_k1x1_s1x1_d1x1", {{{4, 1, 1, 4, 1}}}, 1},
    {"group_conv_k1x1_s1x4_d1x1", {{{4, 1, 1, 4, 1}}}, 1},
    {"group_conv_k2x2_s2x2_d1x1", {{{4, 1, 1, 1, 1}}}, 1},
    {"group_conv_k3x3_s1x1_d1x1", {{{4, 2, 1, 1, 1}}}, 1},
    {"group_conv_k3x3_s1x1_d2x2", {{{4, 1, 1, 1, 1}}}, 1},
    {"group_conv_k3x3_s1x1_d4x4", {{{4, 1, 1, 1, 1}}}, 1},
    {"group_conv_k3x3_s1x1_d8x8", {{{4, 1, 1, 1, 1}}}, 1},
    {"group_conv_k3x3_s2x2_d1x1", {{{4, 2, 1, 1, 1}}}, 1},
    {"group_conv_k3x3_s3x3_d1x1", {{{4, 1, 1, 1, 1}}}, 1},
    {"group_conv_k4x4_s2x2_d1x1", {{{4, 2, 1, 1, 1}}}, 1},
    {"group_conv_k5x5_s1x1_d1x1", {{{4, 4, 1, 1, 1}}}, 1},
    {"group_conv_k5x5_s2x2_d1x1", {{{4, 2, 1, 1, 1}}}, 1},
    {"group_conv_k7x7_s1x1_d1x1", {{{4, 4, 1, 1, 1}}}, 1},
    {"group_conv_k7x7_s2x2_d1x1", {{{4, 2, 1, 1, 1}}}, 1},
    {"group_conv_k9x9_s1x1_d1x1", {{{4, 4, 1, 1, 1}}}, 1},
    {"group_deconv_k16x16_s8x8_d1x1", {{{32, 1, 1, 1, 1}}}, 1},
    {"group_deconv_k1x1_s2x2_d1x1", {{{8, 2, 1, 1, 1}}}, 1},
    {"group_deconv_k2x2_s2x2_d1x1", {{{8, 2, 1, 1, 1}}}, 1},
    {"group_deconv_k3x3_s2x2_d1x1", {{{8, 2, 1, 1, 1}}}, 1},
    {"group_deconv_k3x3_s3x3_d1x1", {{{12, 3, 1, 1, 1}}}, 1},
    {"group_deconv_k4x4_s2x2_d1x1", {{{8, 2, 1, 1, 1}}}, 1},
    {"group_deconv_k4x4_s4x4_d1x1", {{{16, 4, 1, 1, 1}}}, 1},
    {"group_deconv_k8x8_s4x4_d1x1", {{{16, 1, 1, 1, 1}}}, 1},
    {"half2float", {{{4, 1, 1, 1, 1}}}, 1},
    {"hardsigmoid", {{{4, 1, 1, 1, 1}}}, 1},
    {"hardswish", {{{4, 1, 1, 1, 1}}}, 1},
    {"inner_product_axis_c", {{{4, 1, 1, 1, 1}}}, 1},
    {"inner_product_axis_chw", {{{1, 4, 1, 1, 1}}}, 1},
    {"inner_product_axis_w", {{{4, 1, 1, 1, 1}}}, 1},
    {"instance_norm_step0", {{{1, 1, 1, 1, 1}}}, 1},
    {"instance_norm_step1", {{{4, 1, 1, 1, 1}}}, 1},
    {"layer_norm_w_step0", {{{1, 1, 1, 1, 1}}}, 1},
    {"layer_norm_w_step1", {{{4, 1, 1, 1, 1}}}, 1},
    {"lstm_step0", {{{4, 1, 1, 1, 1}}}, 1},
    {"lstm_step1", {{{4, 1, 1, 1, 1}}}, 1},
    {"lstm_step2", {{{4, 1, 1, 1, 1}}}, 1},
    {"mad_in", {{{4, 1, 1, 1, 1}}}, 1},
    {"math_function", {{{4, 1, 1, 1, 1}}}, 1},
    {"matmul_axis_w", {{{4, 1, 1, 1, 1}}}, 1},
    {"max_select", {{{4, 1, 1, 1, 1}}}, 1},
    {"max_select_norm_step0", {{{4, 1, 1, 1, 1}}}, 1},
    {"max_select_norm_step1", {{{4, 1, 1, 1, 1}}}, 1},
    {"nchw_to_oihw", {{{1, 1, 1, 1, 1}}}, 1},
    {"normalizenn_axis_c", {{{4, 1, 1, 1, 1}}}, 1},
    {"nv21_to_rgb", {{{4, 2, 1, 1, 1}}}, 1},
    {"padding3d_constant", {{{4, 1, 1, 1, 1}}}, 1},
    {"padding3d_reflect", {{{4, 1, 1, 1, 1}}}, 1},
    {"padding_constant", {{{4, 1, 1, 1, 1}}}, 1},
    {"padding_reflect", {{{4, 1, 1, 1, 1}}}, 1},
    {"padding_remove", {{{4, 1, 1, 1, 1}}}, 1},
    {"padding_replicate", {{{4, 1, 1, 1, 1}}}, 1},
    {"permute", {{{4, 1, 1, 1, 1}}}, 1},
    {"pooling_ave_k2x2_s2x2", {{{4, 1, 1, 1, 1}}}, 1},
    {"pooling_ave_k3x3_s1x1", {{{4, 2, 1, 1, 1}}}, 1},
    {"pooling_ave_k3x3_s2x2", {{{4, 1, 1, 1, 1}}}, 1},
    {"pooling_ave_k3x3_s3x3", {{{4, 1, 1, 1, 1}}}, 1},
    {"pooling_ave_k4x4_s1x1", {{{4, 1, 1, 1, 1}}}, 1},
    {"pooling_ave_k4x8_s4x8", {{{4, 1, 1, 1, 1}}}, 1},
    {"pooling_ave_k5x1_s1x1", {{{4, 1, 1, 1, 1}}}, 1},
    {"pooling_ave_k7x7_s1x1", {{{4, 2, 1, 1, 1}}}, 1},
    {"pooling_k1x1_s2x2", {{{4, 1, 1, 1, 1}}}, 1},
    {"pooling_k1x1_s4x4", {{{4, 1, 1, 1, 1}}}, 1},
    {"pooling_max_k13x13_s1x1", {{{4, 1, 1, 1, 1}}}, 1},
    {"pooling_max_k2x2_s1x1", {{{4, 2, 1, 1, 1}}}, 1},
    {"pooling_max_k2x2_s2x1", {{{4, 1, 1, 1, 1}}}, 1},
    {"pooling_max_k2x2_s2x2", {{{4, 1, 1, 1, 1}}}, 1},
    {"pooling_max_k3x3_s1x1", {{{4, 2, 1, 1, 1}}}, 1},
    {"pooling_max_k3x3_s2x2", {{{4, 1, 1, 1, 1}}}, 1},
    {"pooling_max_k3x3_s3x3", {{{4, 1, 1, 1, 1}}}, 1},
    {"pooling_max_k5x5_s1x1", {{{4, 1, 1, 1, 1}}}, 1},
    {"pooling_max_k7x7_s3x3", {{{4, 1, 1, 1, 1}}}, 1},
    {"pooling_max_k9x9_s1x1", {{{4, 1, 1, 1, 1}}}, 1},
    {"priorbox", {{{1, 1, 1, 1, 1}}}, 1},
    {"reduce_max_axis_c", {{{4, 1, 1, 1, 1}}}, 1},
    {"reduce_mean_axis_c", {{{4, 1, 1, 1, 1}}}, 1},
    {"reduce_min_axis_c", {{{4, 1, 1, 1, 1}}}, 1},
    {"relu", {{{4, 1, 1, 1, 1}}}, 1},
    {"reshape_chw", {{{4, 1, 1, 1, 1}}}, 1},
    {"reshape_hwc", {{{4, 1, 1, 1, 1}}}, 1},
    {"resize_bilinear", {{{4, 1, 1, 1, 1}}}, 1},
    {"resize_nearest", {{{4, 2, 1, 1, 1}}}, 1},
    {"rgb_to_nv21", {{{4, 2, 1, 1, 1}}}, 1},
    {"scale", {{{4, 1, 1, 1, 1}}}, 1},
    {"shuffle_channel", {{{4, 1, 1, 1, 1}}}, 1},
    {"shuffle_channel_concat", {{{4, 1, 1, 1, 1}}}, 1},
    {"sigmoid", {{{4, 1, 1, 1, 1}}}, 1},
    {"slice_axis_w", {{{4, 1, 1, 1, 1}}}, 1},
    {"slice_common", {{{4, 1, 1, 1, 1}}}, 1},
    {"softmax_axis_c", {{{4, 1, 1, 1, 1}}}, 1},
    {"softmax_axis_h", {{{4, 1, 1, 1, 1}}}, 1},
    {"softmax_axis_w", {{{4, 1, 1, 1, 1}}}, 1},
    {"softmax_axis_w_reduce", {{{1, 1, 1, 1, 1}}}, 1},
    {"softplus", {{{4, 1, 1, 1, 1}}}, 1},
    {"space2depth", {{{4, 1, 1, 4, 1}}}, 1},
    {"space2depth_common", {{{4, 1, 1, 1, 1}}}, 1},
    {"strided_slice", {{{4, 1, 1, 1, 1}}}, 1},
    {"tanh", {{{4, 1, 1, 1, 1}}}, 1},
    {"tile_axis_c", {{{4, 1, 1, 1, 1}}}, 1},
    {"tile_axis_hw", {{{4, 1, 1, 1, 1}}}, 1},
    {"tile_common", {{{4, 1, 1, 1, 1}}}, 1},
    {"topk", {{{1, 1, 1, 1, 1}}}, 1},
    {"transpose_axis_c", {{{4, 1, 1, 1, 1}}}, 1},
    {"transpose_axis_hw", {{{4, 4, 1, 1, 1}}}, 1},
    {"uchar2dt", {{{4, 1, 1, 1, 1}}}, 1},
    {"upsample3d_2x2x2", {{{8, 2, 2, 1, 1}}}, 1},
    {"upsample_2x2", {{{8, 2, 1, 1, 1}}}, 1},
    {"ushort2dt", {{{4, 1, 1, 1, 1}}}, 1},
    {"winograd_4x4_3x3_step0", {{{4, 1, 1, 1, 1}}}, 1},
    {"winograd_4x4_3x3_step1", {{{4, 4, 1, 4, 1}}}, 1},
    {"winograd_4x4_3x3_step2", {{{4, 1, 1, 1, 1}}}, 1},
    {"winograd_4x4_3x3_step3", {{{4, 4, 1, 4, 1}}}, 1},
};

// Checks for strictly ascending names at compile time, so a repeated name fails as well as a
// misplaced one. It works for any row type that has a `name` member.
template <typename T, size_t N>
constexpr bool sortedByName(const T (&rows)[N]) {
  for (size_t i = 1; i < N; ++i)
    if (!(rows[i - 1].name < rows[i].name)) return false;
  return true;
}
// findKernel searches this table with lower_bound, which would miss rows that are out of order. A
// new row must go in its place by character order: digits come before '_', so "padding3d_constant"
// precedes "padding_constant".
static_assert(sortedByName(kKernels));
// catalogueBlocks relies on the same order for its own binary search.
static_assert(sortedByName(kCatalogue));

const std::string& programText() {
  // Joined once, on the first call, and kept for the rest of the program, so the reference stays
  // valid and every program is built from the same text. Options choose between its forms. Only
  // the first piece needs the std::string wrapper; it makes each following + a string append. A
  // new source header has to be added here for its kernels to be found.
  static const std::string text = std::string(kCommonClSource) + kIoClSource + kConvClSource +
                                  kDenseClSource + kPoolClSource + kEltwiseClSource + kActivationClSource +
                                  kSoftmaxClSource + kLayoutClSource + kResizeClSource + kReduceClSource +
                                  kMathClSource + kCopyClSource + kNormClSource + kColourClSource;
  return text;
}

// Rounds up so that a partly filled block still gets a work-item: ceilDiv(10, 4) is 13 / 4 = 3,
// while ceilDiv(8, 4) is 11 / 4 = 2. The divisor must be positive, and an extent of 0 gives 0.
uint32_t ceilDiv(uint32_t d, int32_t c) {
  return (d + static_cast<uint32_t>(c) - 1) / static_cast<uint32_t>(c);
}

}  // namespace

// Tries exact names first, then the geometry families. The returned pointer refers to a constant
// table, so the caller must not free it and may keep it. An unknown name gives null.
const KernelRow* findKernel(std::string_view name) {
  const auto* end = std::end(kKernels);
  // lower_bound yields the first row not less than the name, which can be a different, later row
  // or the end, hence the equality test that follows.
  const auto* row = std::lower_bound(std::begin(kKernels), end, name,
                                     [](const KernelRow& r, std::string_view n) { return r.name < n; });
  if (row != end && row->name == name) return row;
  for (const KernelFamily& f : kFamilies)
    if (matches(f, name)) return &f.row;
  return nullptr;
}

// A view of the whole constant table, in name order; nothing is copied, and it stays valid for the
// life of the program.
std::span<const CatalogueBase> catalogue() { return kCatalogue; }

// The blocks of one base name, one per variant. The name must match in full, geometry included:
// "conv_k4x4_s2x2_d1x1" gives two blocks, while a geometry without a row gives an empty span even
// though findKernel may still serve it through a family.
std::span<const OclItemBlock> catalogueBlocks(std::string_view name) {
  const auto* end = std::end(kCatalogue);
  const auto* row = std::lower_bound(std::begin(kCatalogue), end, name,
                                     [](const CatalogueBase& r, std::string_view n) { return r.name < n; });
  if (row == end || row->name != name) return {};
  // `count` limits the view to the entries the row fills in, so a variant index can be checked
  // against its size.
  return {row->blocks, row->count};
}

// Pairs the shared source text with the build options that select image or buffer storage and half
// or full precision. `forms` holds further options to append. With no string in `options` to hold
// the joined text, they are left out and only the base options apply.
cl::ProgramSource programSource(bool imageMode, bool half, std::string_view forms, std::string* options) {
  static constexpr const char* kOptions[2][2] = {{"-DIMAGE=0 -DHALF=0", "-DIMAGE=0 -DHALF=1"},
                                                 {"-DIMAGE=1 -DHALF=0", "-DIMAGE=1 -DHALF=1"}};
  // The flags index the table as 0 or 1, so image mode at full precision picks "-DIMAGE=1
  // -DHALF=0".
  const char* base = kOptions[imageMode][half];
  if (forms.empty() || options == nullptr) return {"ovra", programText(), base};
  *options = std::string(base) + ' ' + std::string(forms);
  // The options come from the caller's string, not a local one, because c_str() points into it.
  // The caller has to keep that string alive and unchanged while the returned source is in use.
  return {"ovra", programText(), options->c_str()};
}

// Returns a new object that the caller owns, or null when there is no runtime, the name is
// unknown, or the kernel cannot be created. `runsAs`, if not empty, names another kernel whose
// source function does the work, while the object keeps its own name and catalogue block. A
// registered binary takes no notice of `runsAs` or `forms` beyond their being recorded.
KernelObject* KernelObject::create(std::string_view name, uint32_t dataType, bool imageMode, uint32_t variant,
                                   std::string_view forms, std::string_view runsAs) {
  const cl::Runtime* rt = runtime();
  if (rt == nullptr) return nullptr;
  // Every type other than kFloat16 takes the full precision path.
  const bool half = dataType == typecode::kFloat16;
  auto* k = new KernelObject;
  k->name_ = name;
  k->forms_ = forms;
  k->runsAs_ = runsAs;
  k->dataType_ = dataType;
  k->variant_ = variant;
  k->imageMode_ = imageMode;
  const cl::DeviceInfo& device = rt->device();
  // Worked out once here, so that localSize does not have to look at the device texts on every
  // run.
  k->smallGroups_ = smallGroupsOn(rt->vendor(), {device.name, device.version, device.driverVersion, {}});
  // A binary registered for the kernel, its variant and the device comes first; the engine's sources
  // serve every other.
  const std::string variantName =
      std::string(name) + (imageMode ? "_image" : "_buffer") + (half ? "_half" : "");
  // The lookup key joins the name, storage and precision: "relu" in image mode with half precision
  // is looked up as "relu_image_half".
  if (const ProgramEntry* entry = mf_ZelN_OclGetProgram(variantName); entry != nullptr) {
    // A variant past the end falls back to 0 instead of failing. The entry needs at least one
    // block, since index 0 is read without a further check.
    const size_t index = variant < entry->blocks.size() ? variant : 0;
    // The kernels in a binary are told apart by number alone, so this index has to be the same one
    // that picks the block below.
    k->binaryKernel_ = "encrypted_kernel_name_" + std::to_string(index);
    k->blockIndex_ = index;
    // For a binary the two blocks are the same: the kernel covers per work-item exactly what the
    // record reports. They can differ only on the source path.
    k->block_ = k->recordBlock_ = entry->blocks[index];
    if (cl::Kernel::fromProgram(rt->user(), entry->program.get(), k->binaryKernel_.c_str(), &k->kernel_) ==
        kOk)
      return k;
    // Once a binary is registered, a failure to get its kernel ends the creation; the sources are
    // not tried in its place.
    delete k;
    return nullptr;
  }
  const KernelRow* row = findKernel(name);
  if (row != nullptr && !runsAs.empty()) row = findKernel(runsAs);
  // Declared outside the condition so that the text programSource points to outlives the whole
  // Kernel::create call.
  std::string options;
  if (row == nullptr || cl::Kernel::create(*rt, programSource(imageMode, half, forms, &options),
                                           row->function, &k->kernel_) != kOk) {
    delete k;
    return nullptr;
  }
  // The record keeps the catalogue's block for the kernel the variant picks, as a binary of the name
  // would hold it; the source function covers its own block per work-item, and that one sets the
  // work size.
  if (const std::span<const OclItemBlock> blocks = catalogueBlocks(name); !blocks.empty()) {
    // For "conv_k4x4_s2x2_d1x1", variant 1 records {4, 1, 1, 2, 1}, and variant 5 falls back to 0
    // and records {4, 2, 1, 2, 1}. In both cases the work size below uses the source row's {4, 1,
    // 1, 1, 1}. A name without a catalogue row leaves both fields at their initial values.
    k->blockIndex_ = variant < blocks.size() ? variant : 0;
    k->recordBlock_ = blocks[k->blockIndex_];
  }
  k->block_ = row->block;
  return k;
}

// Turns output extents into the number of work-items. A zero w, h or c is refused before anything
// changes, so an earlier work size stays in force, whereas a zero d or n counts as 1.
bool KernelObject::setWorkSize(uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t n) {
  if (w == 0 || h == 0 || c == 0) return false;
  d = std::max(d, 1u);
  n = std::max(n, 1u);
  // Only the first accepted extents are kept. All zeros marks them as unset, which cannot be
  // confused with real extents because zeros were refused or raised to 1 above.
  if (extents_ == std::array<uint32_t, 5>{}) extents_ = {w, h, d, c, n};
  // OpenCL gets three dimensions, so d, c and n are folded into the last. With block {4, 1, 1, 1,
  // 1} and w=10, h=6, d=0, c=3, n=2, the global size is 3 x 6 x (1 * 3 * 2 = 6). The leading
  // size_t makes the product be formed in that type and not in 32 bits.
  global_[0] = ceilDiv(w, block_.c[0]);
  global_[1] = ceilDiv(h, block_.c[1]);
  global_[2] = size_t{ceilDiv(d, block_.c[2])} * ceilDiv(c, block_.c[3]) * ceilDiv(n, block_.c[4]);
  return true;
}

// True for Qualcomm devices, except those whose family text contains "adreno_509". The vendor is
// tested first, so the family is not worked out for others.
bool smallGroupsOn(int32_t vendor, const cl::DeviceTexts& texts) {
  return vendor == cl::kVendorQualcomm &&
         cl::deviceFamily(vendor, texts).find("adreno_509") == std::string::npos;
}

// Picks the local size in order of precedence: a chosen size with all three parts set, then the
// driver's choice, then small groups. All zeros means the driver decides, which run recognises by
// the first element.
std::array<size_t, 3> KernelObject::localSize() const {
  // A chosen size is capped by the global size, as it may come from a run with larger extents:
  // {16, 8, 1} against a global size of {10, 8, 6} becomes {10, 8, 1}. A single zero part makes
  // the whole choice count as unset.
  if (chosen_[0] != 0 && chosen_[1] != 0 && chosen_[2] != 0)
    return {std::min<size_t>(chosen_[0], global_[0]), std::min<size_t>(chosen_[1], global_[1]),
            std::min<size_t>(chosen_[2], global_[2])};
  // A tuned kernel without a chosen size is left to the driver even where small groups apply,
  // since tuning reports zeros when no candidate beat the driver.
  if (!smallGroups_ || tuned_) return {0, 0, 0};
  // At most 4 items along each axis, less where the global size is smaller: {3, 8, 4} gives {3, 4,
  // 4}.
  constexpr size_t kSmallGroup = 4;
  return {std::min(global_[0], kSmallGroup), std::min(global_[1], kSmallGroup),
          std::min(global_[2], kSmallGroup)};
}

// OpenCL copies the argument's bytes during the call, so `value` need only stay valid until this
// returns. The arguments belong to the kernel and persist across runs until they are set again.
bool KernelObject::setArg(cl_uint index, size_t size, const void* value) const {
  const cl::Runtime* rt = runtime();
  if (rt == nullptr) return false;
  const auto set = [&] {
    return call<&cl::EntryTable::clSetKernelArg>(rt->user(), kernel_.get(), index, size, value) == CL_SUCCESS;
  };
  if (set()) return true;
  set();  // issued once more; the setting has failed whatever this one gives
  return false;
}

Status KernelObject::run() const {
  const cl::Runtime* rt = runtime();
  if (rt == nullptr) return kBadState;
  // A first dimension of zero means no work size has been accepted yet. That counts as success
  // with nothing launched.
  if (global_[0] == 0) return kOk;
  const std::array<size_t, 3> size = localSize();
  const cl::NdRange local = cl::NdRange::of(size[0], size[1], size[2]);
  const cl::NdRange global = cl::NdRange::of(global_[0], global_[1], global_[2]);
  // A null local size is how OpenCL is told to choose the group itself.
  const cl::NdRange* chosen = size[0] == 0 ? nullptr : &local;
  const Status first = kernel_.launch(*rt, global, chosen);
  if (first == kOk) return kOk;
  // Issued once more; the run has failed whatever this one gives.
  static_cast<void>(kernel_.launch(*rt, global, chosen));
  return first;
}

// Runs the kernel once with the driver's own local size and then once for each candidate, and
// keeps the fastest. These are real launches, so all arguments must be set beforehand and the
// outputs are written. The queue must have profiling enabled, or the time stamps cannot be read
// and this returns false.
bool KernelObject::measureLocalSize(const std::array<uint32_t, 5>& extents, std::array<uint32_t, 3>* best) {
  const cl::Runtime* rt = runtime();
  if (rt == nullptr || !kernel_) return false;
  // A zero extent keeps the global size as it was.
  if (!setWorkSize(extents[0], extents[1], extents[2], extents[3], extents[4]) && global_[0] == 0)
    return false;
  // Calls `f` a second time if it fails, but reports failure whatever the second call gives, the
  // same rule that setArg and run follow.
  const auto twice = [](const auto& f) { return f() == CL_SUCCESS || (f(), false); };
  // One run, waited for, in microseconds of the device's own clock.
  const auto timed = [&](const size_t* local, uint64_t* micros) {
    // Stays null until an enqueue succeeds, which is how the release further down knows whether
    // there is an event to give back.
    cl_event event = nullptr;
    const bool queued = twice([&] {
      return call<&cl::EntryTable::clEnqueueNDRangeKernel>(rt->user(), rt->queue(), kernel_.get(), 3, nullptr,
                                                           global_, local, 0, nullptr, &event);
    });
    cl_ulong start = 0, end = 0;
    const auto stamp = [&](cl_profiling_info what, cl_ulong* at) {
      return twice([&] {
        return call<&cl::EntryTable::clGetEventProfilingInfo>(rt->user(), event, what, sizeof *at, at,
                                                              nullptr);
      });
    };
    // The order matters: the flush submits the command, the wait makes it complete, and only then
    // are its start and end stamps available. The && chain stops at the first step that fails.
    const bool ok = queued &&
                    twice([&] { return call<&cl::EntryTable::clFlush>(rt->user(), rt->queue()); }) &&
                    twice([&] { return call<&cl::EntryTable::clWaitForEvents>(rt->user(), 1u, &event); }) &&
                    stamp(CL_PROFILING_COMMAND_START, &start) && stamp(CL_PROFILING_COMMAND_END, &end);
    // Outside the chain, so the event is released even when a wait or a stamp failed.
    if (event != nullptr) call<&cl::EntryTable::clReleaseEvent>(rt->user(), event);
    // The stamps are in nanoseconds and the division drops the remainder, so 1999 ns counts as 1.
    // Runs that land in the same microsecond tie.
    if (ok) *micros = (end - start) / 1000;
    return ok;
  };
  const auto deviceInfo = [&](cl_device_info what, size_t size, void* value) {
    return twice([&] {
      return call<&cl::EntryTable::clGetDeviceInfo>(rt->user(), rt->deviceId(), what, size, value, nullptr);
    });
  };
  // Starts as the time of the driver's choice, so a candidate has to beat that to be reported.
  uint64_t fastest = 0;
  size_t deviceGroup = 0, kernelGroup = 0, items[3] = {0, 0, 0};
  // Asked before the item sizes because OpenCL returns one size per dimension and `items` has room
  // for three. Any other count ends the measurement.
  cl_uint dims = 0;
  if (!timed(nullptr, &fastest) ||
      !deviceInfo(CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof deviceGroup, &deviceGroup) || !twice([&] {
        return call<&cl::EntryTable::clGetKernelWorkGroupInfo>(rt->user(), kernel_.get(), rt->deviceId(),
                                                               CL_KERNEL_WORK_GROUP_SIZE, sizeof kernelGroup,
                                                               &kernelGroup, nullptr);
      }) ||
      !deviceInfo(CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, sizeof dims, &dims) || dims != 3 ||
      !deviceInfo(CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof items, items))
    return false;
  // A group must fit both the device's limit and this kernel's own, which can be lower.
  const size_t limit = std::min(deviceGroup, kernelGroup);
  *best = {0, 0, 0};
  // Tries powers of two along each axis, up to the device's limit and the global size. A global
  // size of {8, 4, 2} gives 4 x 3 x 2 = 24 combinations, less those whose product exceeds the
  // group limit.
  for (size_t z = 1; z <= std::min(items[2], global_[2]); z *= 2) {
    for (size_t y = 1; y <= std::min(items[1], global_[1]); y *= 2) {
      for (size_t x = 1; x <= std::min(items[0], global_[0]); x *= 2) {
        if (x * y * z > limit) continue;
        const size_t local[3] = {x, y, z};
        uint64_t micros = 0;
        // One failed run ends the search. `best` may already hold a faster candidate by then, so
        // callers should read it only when the result is true.
        if (!timed(local, &micros)) return false;
        // A tie keeps the earlier choice, so `best` stays at zeros, meaning the driver's choice,
        // unless some candidate is at least a whole microsecond faster.
        if (micros < fastest) {
          fastest = micros;
          *best = {static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z)};
        }
      }
    }
  }
  // True also when no candidate won; `best` is then all zeros.
  return true;
}

// The largest power of two that fits the work-group limits of both the device and the kernel. The
// limit is asked for once and cached.
uint32_t KernelObject::maxGroupWidth() const {
  const cl::Runtime* rt = runtime();
  if (!maxWorkGroupAsked_ && kernel_ && rt != nullptr) {
    // A failing query is issued once more and counts as 0 whatever the second gives.
    bool failed = false;
    const auto query = [&failed](const auto& ask) -> size_t {
      size_t value = 0;
      if (ask(&value) == CL_SUCCESS) return value;
      ask(&value);
      failed = true;
      return 0;
    };
    const size_t device = query([&](size_t* v) {
      return call<&cl::EntryTable::clGetDeviceInfo>(rt->user(), rt->deviceId(), CL_DEVICE_MAX_WORK_GROUP_SIZE,
                                                    sizeof *v, v, nullptr);
    });
    const size_t own = query([&](size_t* v) {
      return call<&cl::EntryTable::clGetKernelWorkGroupInfo>(
          rt->user(), kernel_.get(), rt->deviceId(), CL_KERNEL_WORK_GROUP_SIZE, sizeof *v, v, nullptr);
    });
    // Nothing is cached after a failure, so the next call asks again.
    if (failed) return 0;
    maxWorkGroup_ = std::min(device, own);
    maxWorkGroupAsked_ = true;
  }
  // Capped at 2^31, the highest power of two a uint32_t holds, so that the doubling below cannot
  // wrap to 0.
  const auto limit = static_cast<uint32_t>(std::min<size_t>(maxWorkGroup_, size_t{1} << 31));
  // Limits of 0 and 1 are returned as they are; without this, 0 would come out of the loop as 1.
  // For 384 the loop doubles while the width is at most 192 and ends at 256.
  if (limit < 2) return limit;
  uint32_t width = 1;
  while (width <= limit / 2) width *= 2;
  return width;
}

}  // namespace vorta::ovra::ocl

namespace vorta::ovra::ocl {

void createKernelFor(uint32_t* record, const char* name, uint32_t dataType, bool imageMode,
                     std::string_view runsAs) {
  if (record == nullptr || name == nullptr) return;
  // The variant is read from the record, so it must be set before this call. A failed creation
  // stores null, which the other record functions check for.
  setKernelOf(record, KernelObject::create(name, dataType, imageMode, record[kRecordVariant], {}, runsAs));
}

// The storage mode is the one in force at the time of this call, and the kernel object keeps it
// from then on.
void mf_ZelN_OclCreateKernel(uint32_t* record, const char* name, uint32_t dataType) {
  createKernelFor(record, name, dataType, imageMode());
}

int32_t mf_ZelN_OclSetArg(uint32_t* record, size_t size, const void* value) {
  const KernelObject* k = record == nullptr ? nullptr : kernelOf(record);
  if (k == nullptr) return -1;
  // Arguments are positional: each call takes the next index from the record, so they must be set
  // in the order of the kernel's parameters. The counter advances even when the setting fails, so
  // a later argument still lands on its own index.
  return k->setArg(record[kRecordNextArg]++, size, value) ? 0 : -1;
}

// The extents arrive as w, h, d, c, n. A refused size returns -1 before the record is touched.
int32_t mf_ZelN_OclSetWorkSize(uint32_t* record, uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3,
                               uint32_t d4) {
  KernelObject* k = record == nullptr ? nullptr : kernelOf(record);
  if (k == nullptr || !k->setWorkSize(d0, d1, d2, d3, d4)) return -1;
  // What a stored net or a reduction keeps: a local size, and the tuned flag that leaves the local size
  // to the driver.
  k->chooseLocalSize(record[kRecordLocalSize], record[kRecordLocalSize + 1], record[kRecordLocalSize + 2]);
  if (record[kRecordTuned] != 0) k->markTuned();
  // A record without extents (w, h, c, then d and n) takes those of this call; one that has them, from
  // the stored net or an earlier call, keeps them. A stored d or n of 0 reads as 1.
  uint32_t* const stored[5] = {&record[kRecordExtents], &record[kRecordExtents + 1], &record[kRecordDepth],
                               &record[kRecordExtents + 2], &record[kRecordDepth + 1]};
  // All five have to be zero for the record to count as empty. A first call with (10, 6, 0, 3, 2)
  // stores w=10, h=6, c=3 in the extents and d=0, n=2 in the depth slots, after which the loop
  // below raises d to 1. The kernel's global size follows this call either way.
  if (std::all_of(std::begin(stored), std::end(stored), [](const uint32_t* e) { return *e == 0; })) {
    const uint32_t given[5] = {d0, d1, d2, d3, d4};
    for (int i = 0; i < 5; ++i) *stored[i] = given[i];
  }
  for (uint32_t* e : {stored[2], stored[4]})
    if (*e == 0) *e = 1;
  return 0;
}

// Gives 0 when the record is null or has no kernel, the same value as for a limit that could not
// be read.
uint64_t mf_ZelN_OclMaxWorkGroup(const uint32_t* record) {
  const KernelObject* k = record == nullptr ? nullptr : kernelOf(record);
  return k == nullptr ? 0 : k->maxGroupWidth();
}

int32_t mf_ZelN_OclRunKernel(const uint32_t* record) {
  const KernelObject* k = record == nullptr ? nullptr : kernelOf(record);
  // A record without a kernel reports success here, unlike in the argument and work size calls,
  // which return -1. A failed creation therefore has to be noticed there.
  return k == nullptr || k->run() == kOk ? 0 : -1;
}

void mf_ZelN_OclTuneLocalSize(uint32_t* record) {
  KernelObject* k = record == nullptr ? nullptr : kernelOf(record);
  if (k == nullptr) return;
  // Measures at the extents held in the record, which may differ from those of the last work size
  // call. The kernel's global size is left at these extents afterwards. The slots are put back in
  // the order w, h, d, c, n.
  const std::array<uint32_t, 5> extents = {record[kRecordExtents], record[kRecordExtents + 1],
                                           record[kRecordDepth], record[kRecordExtents + 2],
                                           record[kRecordDepth + 1]};
  // The candidates are the kernel's own variant alone: candidate 0.
  std::array<uint32_t, 3> local{};
  if (k->measureLocalSize(extents, &local)) {
    record[kRecordVariant] = 0;
    // Only the record is updated. The kernel object picks up the new local size and the tuned flag
    // at the next mf_ZelN_OclSetWorkSize.
    for (int i = 0; i < 3; ++i) record[kRecordLocalSize + i] = local[i];
  }
  // Set even when measuring failed, in which case the local size in the record stays as it was.
  record[kRecordTuned] = 1;
}

void mf_ZelN_OclDestroyKernel(uint32_t* record) {
  if (record == nullptr) return;
  // Deleting null does nothing, and the record is cleared right after, so destroying twice does no
  // harm.
  delete kernelOf(record);
  setKernelOf(record, nullptr);
}

// Blocks until everything queued so far has completed. Returns -1 when there is no runtime or the
// call fails.
int32_t mf_ZelN_OclFinish() {
  const cl::Runtime* rt = runtime();
  return rt != nullptr && call<&cl::EntryTable::clFinish>(rt->user(), rt->queue()) == CL_SUCCESS ? 0 : -1;
}

// Submits the queued commands to the device without waiting for them, so results are not yet ready
// to read when it returns.
int32_t mf_ZelN_OclFlush() {
  const cl::Runtime* rt = runtime();
  return rt != nullptr && call<&cl::EntryTable::clFlush>(rt->user(), rt->queue()) == CL_SUCCESS ? 0 : -1;
}

// The inverse of the image mode flag: 1 for buffers, 0 for images.
uint32_t mf_ZelN_OclBufferMode() { return imageMode() ? 0 : 1; }

}  // namespace vorta::ovra::ocl
