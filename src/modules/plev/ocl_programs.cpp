/*
 * Holds the fixed table that pairs each OpenCL program's name with the build options it is
 * compiled with. Nearly all entries share a blank option string; the two resize programs carry
 * macro definitions that fix their element types and channel count.
 */
#include "modules/plev/ocl_programs.h"

namespace vorta::plev {
namespace {

// A lone space adds no build option, so programs using it see no extra macros.
constexpr const char* kNone = " ";
// clang-format off
constexpr const char* kResizeAreaOptions =
    " -D cn=1 -D WTV=float -D convertToWTV=convert_float -D convertToT=convert_uchar_sat_rte -D T1=uchar -D T=uchar ";
// Two-channel float resizing: T and WT are both float2 and cn is 2, so they must change together,
// and noconvert stands in for both conversions. The area options instead work in float on single
// uchar values and convert back with saturation and rounding to nearest even, so 2.5 becomes 2 and
// 300 becomes 255.
constexpr const char* kResizeLnOptions =
    "-D INTER_LINEAR -D depth_test=5 -D T=float2 -D T1=float -D WT=float2 -D convertToWT=noconvert                 -D convertToDT=noconvert -D cn=2 -D INTER_RESIZE_COEF_BITS=11";
// clang-format on

}  // namespace

// An entry's position is its index, Knl_lenshade being 0 and Knl_Merge2 2, so an insertion in the
// middle shifts all later ones. kOclProgramCount must match the list: too many entries fail to
// compile, while too few leave value-initialised ones at the end. The names are plain strings that
// the compiler cannot check, so a misspelt one builds here without complaint.
const std::array<OclProgram, kOclProgramCount> kOclPrograms = {{
    {"Knl_lenshade", kNone},
    {"Knl_Luminary", kNone},
    {"Knl_Merge2", kNone},
    {"Knl_InterGG2", kNone},
    {"Knl_AHD_InterB0", kNone},
    {"Knl_AHD_InterB1", kNone},
    {"Knl_AHD_InterB2", kNone},
    {"Knl_AHD_InterB3", kNone},
    {"Knl_AHD_InterR0", kNone},
    {"Knl_AHD_InterR1", kNone},
    {"Knl_AHD_InterR2", kNone},
    {"Knl_AHD_InterR3", kNone},
    {"Knl_CIELab2", kNone},
    {"Knl_CIEYuv", kNone},
    {"Knl_HomoMap", kNone},
    {"Knl_Box", kNone},
    {"Knl_HO2BGR", kNone},
    {"Knl_MedianFilter0_1", kNone},
    {"Knl_MedianFilter1_1", kNone},
    {"Knl_MedianFilter2_1", kNone},
    {"Knl_BGR2YUV", kNone},
    {"Knl_BGR2YUV2", kNone},
    {"Knl_PPG_Merge", kNone},
    {"Knl_PPG_InterG", kNone},
    {"Knl_PPG_InterB0", kNone},
    {"Knl_PPG_InterB1", kNone},
    {"Knl_PPG_InterB2", kNone},
    {"Knl_PPG_InterB3", kNone},
    {"Knl_PPG_InterR0", kNone},
    {"Knl_PPG_InterR1", kNone},
    {"Knl_PPG_InterR2", kNone},
    {"Knl_PPG_InterR3", kNone},
    {"Knl_CalGrayImg", kNone},
    {"Knl_CopyDataUchar", kNone},
    {"Knl_CopyDataFloat", kNone},
    {"Knl_ResizeAREA", kResizeAreaOptions},
    {"Knl_SetZero", kNone},
    {"Knl_CopyMakeBoder", kNone},
    {"Knl_spatialGradient", kNone},
    {"Knl_precomputeStructureTensor_hor", kNone},
    {"Knl_precomputeStructureTensor_ver", kNone},
    {"Knl_patch_inverse_search_fwd_1", kNone},
    {"Knl_patch_inverse_search_fwd_2", kNone},
    {"Knl_patch_inverse_search_bwd_1", kNone},
    {"Knl_patch_inverse_search_bwd_2", kNone},
    {"Knl_densification", kNone},
    {"Knl_ResizeLN", kResizeLnOptions},
    {"Knl_Box0_7x7_step1", kNone},
    {"Knl_Box0_7x7_step2", kNone},
    {"Knl_warp_diff", kNone},
    {"Knl_Box_7x7_step1", kNone},
    {"Knl_Box_7x7_step2", kNone},
    {"Knl_Fusion_1", kNone},
    {"Knl_Fusion_25", kNone},
    {"Knl_Normalize", kNone},
    {"Knl_Luminary0", kNone},
    {"Knl_BoxC2", kNone},
    {"Knl_Luminary1", kNone},
    {"Knl_patch_inverse_search_fwd0_1", kNone},
    {"Knl_patch_inverse_search_bwd_ver", kNone},
    {"Knl_patch_inverse_search_fwd_ver", kNone},
    {"Knl_patch_inverse_search_bwd0_1", kNone},
    {"Knl_Luminary2", kNone},
    {"Knl_Fusion_new", kNone},
    {"Knl_Fusion_new_raw", kNone},
    {"Knl_demosaic_PPG_rggb", kNone},
    {"Knl_demosaic_PPG_grbg", kNone},
    {"Knl_warp_raw", kNone},
    {"Knl_Luminary_raw", kNone},
    {"Knl_Fusion_new_raw2", kNone},
    {"Knl_warp_raw1", kNone},
    {"Knl_Box0_7x7_step3", kNone},
}};

}  // namespace vorta::plev
