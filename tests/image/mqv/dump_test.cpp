#include "image/mqv/dump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/mqv/engine_version.h"
#include "image/mqv/log.h"

namespace vorta::mqv {
namespace {

class Dump : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = default_loglevel;
    dir_ = testing::TempDir() + "mqv_dump_" + std::to_string(getpid());
    std::string command = "mkdir -p " + dir_;
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  void TearDown() override {
    default_loglevel = saved_;
    std::string command = "rm -rf " + dir_;
    std::system(command.c_str());
  }
  std::vector<uint8_t> read(const std::string& name) const {
    std::ifstream file(dir_ + "/" + name, std::ios::binary);
    if (!file) return {};
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  bool exists(const std::string& name) const { return std::ifstream(dir_ + "/" + name).good(); }
  void writeAll() const {
    const int16_t gray[] = {-5, 20000, 640, 64, 0, 0};
    const int16_t bgr[] = {64, 128, 6400, 1, 2, 3};
    const uint16_t samples[] = {10, 300, 7};
    const float flow[] = {-1.5f, 0.0f, 0.2f, 200.0f};
    dump_raw(samples, 6, "%s/%s_%dx%d.raw", dir_.c_str(), "step", 3, 1);
    dump_u16_scaled_gray(samples, 5, 1.0, "%s/scaled_%dx%d.gray", dir_.c_str(), 2, 1);
    dump_gray16_gray8(gray, 2, 1, 4, 64.0f, 0.5f, "%s/g16_%dx%d.gray", dir_.c_str(), 2, 1);
    dump_bgr16_bgr24(bgr, 1, 2, 3, 64.0f, 0.5f, "%s/FusionRef_%dx%d.bgr24", dir_.c_str(), 1, 2);
    dump_f32_gray(flow, 2, 2, 2, 128, 10.0f, "%s/flow_%dx%d.gray", dir_.c_str(), 2, 2);
  }

  std::string dir_;
  int saved_ = 0;
};

TEST_F(Dump, NothingBelowLevelSix) {
  default_loglevel = 5;
  writeAll();
  for (const char* name :
       {"step_3x1.raw", "scaled_2x1.gray", "g16_2x1.gray", "FusionRef_1x2.bgr24", "flow_2x2.gray"}) {
    EXPECT_FALSE(exists(name)) << name;
  }
}

TEST_F(Dump, WritersConvertTheirSamples) {
  default_loglevel = 6;
  writeAll();
  EXPECT_EQ(read("step_3x1.raw").size(), 6u);
  // Odd byte counts drop the half sample; 300 keeps only its low byte.
  EXPECT_EQ(read("scaled_2x1.gray"), (std::vector<uint8_t>{10, 300 & 0xff}));
  // -5 / 64 + 0.5 is below 0, 20000 / 64 + 0.5 = 313 is above 255; rows follow the step.
  EXPECT_EQ(read("g16_2x1.gray"), (std::vector<uint8_t>{0, 255}));
  EXPECT_EQ(read("FusionRef_1x2.bgr24"), (std::vector<uint8_t>{1, 2, 100, 0, 0, 0}));
  // -15 + 128.5, 128.5, 2 + 128.5, 2000 + 128.5.
  EXPECT_EQ(read("flow_2x2.gray"), (std::vector<uint8_t>{113, 128, 130, 255}));
}

TEST_F(Dump, DataFilesAndTheirLogLine) {
  default_loglevel = 1;
  const char bytes[] = "abc";
  testing::internal::CaptureStderr();
  dump_data((dir_ + "/plain.bin").c_str(), bytes, 3);
  dump_data((dir_ + "/missing/folder.bin").c_str(), bytes, 3);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read("plain.bin"), (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(log, "I/QB: Dump data: " + dir_ + "/plain.bin\n");
}

TEST_F(Dump, PathsThatDoNotFitAreSkipped) {
  default_loglevel = 6;
  char buffer[16];
  EXPECT_TRUE(dump_format_path(buffer, sizeof buffer, "%s_%d", "abc", 7));
  EXPECT_STREQ(buffer, "abc_7");
  EXPECT_FALSE(dump_format_path(buffer, sizeof buffer, "%s", std::string(40, 'x').c_str()));
  EXPECT_STREQ(buffer, "");
  const std::string name(300, 'n');
  const int16_t gray[] = {1};
  dump_gray16_gray8(gray, 1, 1, 1, 1.0f, 0.0f, "%s/%s", dir_.c_str(), name.c_str());
  EXPECT_FALSE(exists(name.substr(0, 200)));
  EXPECT_EQ(dump_raw16_path(gray, 2, "%s/x.raw", dir_.c_str()), 1);
  Mat bgr(2, 2, MQV_16UC3);
  bgr.setTo(0x40);
  dump_offscreen_jpg(bgr, (dir_ + "/pic.jpg").c_str());
  EXPECT_FALSE(exists("pic.jpg"));  // no image-file encoder
}

TEST_F(Dump, ARunsTargetGatesOnItsOwnLevel) {
  const uint16_t samples[] = {0, 640, 65535, 8192};
  const auto writeTo = [&](const DumpTarget& to) {
    dump_raw(to, samples, 4, "%s/%s_raw_%dx%d.gray16", to.folder, to.prefix, 2, 1);
    dump_u16_scaled_gray(to, samples, 8, 1.0 / 64, "%s/%s_scaled_%dx%d.gray", to.folder, to.prefix, 4, 1);
    dump_u16_gray_range(to, samples, 2, 2, 2, 0.0f, 65535.0f, "%s/%s_range_%dx%d.gray", to.folder, to.prefix,
                        2, 2);
    const float flow[] = {-1.0f};
    dump_f32_gray(to, flow, 1, 1, 1, 128, 1.0f, "%s/%s_flow_%dx%d.gray", to.folder, to.prefix, 1, 1);
  };
  const char* names[] = {"run_raw_2x1.gray16", "run_scaled_4x1.gray", "run_range_2x2.gray",
                         "run_flow_1x1.gray"};
  // The process-wide level does not switch a run's dumps on, nor off.
  default_loglevel = 6;
  writeTo({dir_.c_str(), "run", 5});
  for (const char* name : names) EXPECT_FALSE(exists(name)) << name;
  default_loglevel = 0;
  writeTo({dir_.c_str(), "run", 6});
  for (const char* name : names) EXPECT_TRUE(exists(name)) << name;
  EXPECT_EQ(read("run_raw_2x1.gray16"), (std::vector<uint8_t>{0, 0, 640 & 0xff, 640 >> 8}));
  EXPECT_EQ(read("run_scaled_4x1.gray"), (std::vector<uint8_t>{0, 10, 255, 128}));
  EXPECT_EQ(read("run_range_2x2.gray"), (std::vector<uint8_t>{0, 2, 255, 31}));
  EXPECT_EQ(read("run_flow_1x1.gray"), (std::vector<uint8_t>{127}));
}

// Each dump's readers know it by its name alone: the stages name their dumps from these parts, with
// folder "dump", run prefix "t" and the frame index after the size where the dump is one of an array.
TEST(DumpPath, NamesEachDumpAsItsReadersExpect) {
  struct Named {
    const char* folder;
    const char* prefix;
    const char* label;
    int32_t width, height;
    int32_t index;  ///< -1: not a frame of an array
    const char* extension;
    const char* path;
  };
  const Named cases[] = {
      {"dump", "t", "SHDR_fusion_g", 96, 72, -1, "gray", "dump/t_SHDR_fusion_g_96x72.gray"},
      {"dump", nullptr, "FusionRef", 96, 72, -1, "bgr24", "dump/FusionRef_96x72.bgr24"},
      {"dump", nullptr, "refine_dis_OffsetX_ori", 96, 72, -1, "gray",
       "dump/refine_dis_OffsetX_ori_96x72.gray"},
      {"dump", "t", "p010res", 96, 72, -1, "p010_lsb", "dump/t_p010res_96x72.p010_lsb"},
      {"dump", "t", "MFArray_ori_00", 384, 288, 2, "raw", "dump/t_MFArray_ori_00_384x288_2.raw"},
      {"dump", "t", "HDRArray_ori_00", 384, 288, 2, "raw", "dump/t_HDRArray_ori_00_384x288_2.raw"},
      {"dump", "t", "HDRArray_inlsc", 384, 288, 2, "raw", "dump/t_HDRArray_inlsc_384x288_2.raw"},
      {"dump", "t", "HDRArray_ori_01", 384, 288, 2, "raw", "dump/t_HDRArray_ori_01_384x288_2.raw"},
      {"dump", "t", "low_fusion_before_clm", 96, 72, -1, "raw", "dump/t_low_fusion_before_clm_96x72.raw"},
      {"dump", "t", "low_fusion_ev-_before_clm", 96, 72, -1, "raw",
       "dump/t_low_fusion_ev-_before_clm_96x72.raw"},
      {"dump", "t", "low_fusion_log_before_clm", 96, 72, -1, "raw",
       "dump/t_low_fusion_log_before_clm_96x72.raw"},
      {"dump", "t", "low_fusion_ev-_log_before_clm", 96, 72, -1, "raw",
       "dump/t_low_fusion_ev-_log_before_clm_96x72.raw"},
      {"dump", "t", "low_fusion_ev-_mask", 96, 72, -1, "gray", "dump/t_low_fusion_ev-_mask_96x72.gray"},
      {"dump", "t", "low_fusion_log_after_clm", 96, 72, -1, "raw",
       "dump/t_low_fusion_log_after_clm_96x72.raw"},
      {"dump", "t", "low_fusion_after_clm", 96, 72, -1, "raw", "dump/t_low_fusion_after_clm_96x72.raw"},
      {"dump", "t", "low[1]_before_clm", 96, 72, -1, "raw", "dump/t_low[1]_before_clm_96x72.raw"},
      {"dump", "t", "low[1]_after_clm", 96, 72, -1, "raw", "dump/t_low[1]_after_clm_96x72.raw"},
      {"dump", "t", "frames_ori_00", 384, 288, 2, "raw", "dump/t_frames_ori_00_384x288_2.raw"},
      {"dump", "t", "gray_adjust_before_1", 96, 72, -1, "gray", "dump/t_gray_adjust_before_1_96x72.gray"},
      {"dump", "t", "gray_1", 96, 72, -1, "gray", "dump/t_gray_1_96x72.gray"},
      {"dump", "t", "w_gray_adjust_before_1", 96, 72, -1, "gray", "dump/t_w_gray_adjust_before_1_96x72.gray"},
      {"dump", "t", "optical_flow_x_inmatrixcalc_1", 96, 72, -1, "gray",
       "dump/t_optical_flow_x_inmatrixcalc_1_96x72.gray"},
      {"dump", "t", "optical_flow_y_inmatrixcalc_1", 96, 72, -1, "gray",
       "dump/t_optical_flow_y_inmatrixcalc_1_96x72.gray"},
      {"dump", "t", "bgr_ccm[01]", 96, 72, -1, "bgr24", "dump/t_bgr_ccm[01]_96x72.bgr24"},
      {"dump", "t", "sky_mask[01]", 96, 72, -1, "gray", "dump/t_sky_mask[01]_96x72.gray"},
      {"dump", "t", "sky_mask_merge", 96, 72, -1, "gray", "dump/t_sky_mask_merge_96x72.gray"},
      {"dump", "t", "portraitmask_in", 96, 72, -1, "bgr24", "dump/t_portraitmask_in_96x72.bgr24"},
      {"dump", "t", "portraitmask_out", 96, 72, -1, "gray", "dump/t_portraitmask_out_96x72.gray"},
      {"dump", "t", "awb_adjust_mask", 96, 72, -1, "gray", "dump/t_awb_adjust_mask_96x72.gray"},
      {"dump", "t", "bgr_low", 96, 72, -1, "bgr16", "dump/t_bgr_low_96x72.bgr16"},
      {"dump", "t", "bgr_ref", 96, 72, -1, "bgr16", "dump/t_bgr_ref_96x72.bgr16"},
      {"dump", "t", "large_mask", 96, 72, -1, "gray", "dump/t_large_mask_96x72.gray"},
      {"dump", nullptr, "FusionRef_DisWarp", 96, 72, -1, "bgr24", "dump/FusionRef_DisWarp_96x72.bgr24"},
      {"dump", "t", "FusionGainLow", 96, 72, -1, "bgr", "dump/t_FusionGainLow_96x72.bgr"},
      {"dump", "t", "FusionGainRef", 96, 72, -1, "bgr", "dump/t_FusionGainRef_96x72.bgr"},
      {"dump", "t", "bgr_high_before_hdr", 96, 72, -1, "bgr16", "dump/t_bgr_high_before_hdr_96x72.bgr16"},
      {"dump", "t", "bgr_low_before_hdr", 96, 72, -1, "bgr16", "dump/t_bgr_low_before_hdr_96x72.bgr16"},
      {"dump", "t", "bgr_res", 96, 72, -1, "bgr16", "dump/t_bgr_res_96x72.bgr16"},
      {"dump", "t", "w_gray_adjust_warp_1", 96, 72, -1, "gray", "dump/t_w_gray_adjust_warp_1_96x72.gray"},
      {"dump", "t", "optical_flow_x_indeghostp1_1", 96, 72, -1, "gray",
       "dump/t_optical_flow_x_indeghostp1_1_96x72.gray"},
      {"dump", "t", "optical_flow_y_indeghostp1_1", 96, 72, -1, "gray",
       "dump/t_optical_flow_y_indeghostp1_1_96x72.gray"},
      {"dump", "t", "map_x_indeghostp1_1", 96, 72, -1, "gray", "dump/t_map_x_indeghostp1_1_96x72.gray"},
      {"dump", "t", "map_y_indeghostp1_1", 96, 72, -1, "gray", "dump/t_map_y_indeghostp1_1_96x72.gray"},
      {"dump", "t", "warp_gray_adjust_indeghostp1_1", 96, 72, -1, "gray",
       "dump/t_warp_gray_adjust_indeghostp1_1_96x72.gray"},
      {"dump", "t", "skin_modify_hl_ghost", 96, 72, -1, "gray", "dump/t_skin_modify_hl_ghost_96x72.gray"},
      {"dump", "t", "skin_modify_hl_ghost_mid", 96, 72, -1, "gray",
       "dump/t_skin_modify_hl_ghost_mid_96x72.gray"},
      {nullptr, "dump/t", "tolq", 96, 72, -1, "bgr16", "dump/t_tolq_96x72.bgr16"},
      {nullptr, "dump/t", "tolq_rgbcalmora", 96, 72, -1, "bgr16", "dump/t_tolq_rgbcalmora_96x72.bgr16"},
      {"dump", "t", "aitolq_input[01]", 96, 72, -1, "raw", "dump/t_aitolq_input[01]_96x72.raw"},
      {nullptr, "dump/t", "run_aitolq_vunor", 96, 72, -1, "bgr16", "dump/t_run_aitolq_vunor_96x72.bgr16"},
      {"dump", "t", "aitolq_tosk_input[01]", 96, 72, -1, "raw", "dump/t_aitolq_tosk_input[01]_96x72.raw"},
      {"dump", "t", "aitolq_tosk", 96, 72, -1, "bgr16", "dump/t_aitolq_tosk_96x72.bgr16"},
      {"dump", "t", "aitolq_tosk_mf", 96, 72, -1, "bgr16", "dump/t_aitolq_tosk_mf_96x72.bgr16"},
      {"dump", "t", "aitolq_tosk_post", 96, 72, -1, "bgr16", "dump/t_aitolq_tosk_post_96x72.bgr16"},
      {"dump", "t", "tolq_input[01]", 96, 72, -1, "raw", "dump/t_tolq_input[01]_96x72.raw"},
      {"dump", "t", "deghost_input_1_0_ref", 96, 72, -1, "gray", "dump/t_deghost_input_1_0_ref_96x72.gray"},
      {"dump", "t", "deghost_input_1_0_cur", 96, 72, -1, "gray", "dump/t_deghost_input_1_0_cur_96x72.gray"},
      {"dump", "t", "deghost_pym_diffmask0_1_0", 96, 72, -1, "gray",
       "dump/t_deghost_pym_diffmask0_1_0_96x72.gray"},
      {"dump", "t", "deghost_pym_diffmask1_1_0", 96, 72, -1, "gray",
       "dump/t_deghost_pym_diffmask1_1_0_96x72.gray"},
      {"dump", "t", "deghost_pym_diffmask2", 96, 72, -1, "gray", "dump/t_deghost_pym_diffmask2_96x72.gray"},
      {"dump", "t", "deghost_pym_diffmask_1", 96, 72, -1, "gray", "dump/t_deghost_pym_diffmask_1_96x72.gray"},
      {"dump", "t", "deghost_pym_hardmask_1", 96, 72, -1, "gray", "dump/t_deghost_pym_hardmask_1_96x72.gray"},
      {"dump", "t", "deghost_pym_hardmask_large1_1", 96, 72, -1, "gray",
       "dump/t_deghost_pym_hardmask_large1_1_96x72.gray"},
      {"dump", "t", "deghost_pym_hardmask_large2_1", 96, 72, -1, "gray",
       "dump/t_deghost_pym_hardmask_large2_1_96x72.gray"},
      {"dump", "t", "deghost_pym_hardmaskerode_1", 96, 72, -1, "gray",
       "dump/t_deghost_pym_hardmaskerode_1_96x72.gray"},
      {"dump", "t", "deghost_diffmask_large", 96, 72, -1, "gray", "dump/t_deghost_diffmask_large_96x72.gray"},
      {"dump", "t", "deghost_diffmask", 96, 72, -1, "gray", "dump/t_deghost_diffmask_96x72.gray"},
      {"dump", "t", "deghost_ref_gray8", 96, 72, -1, "gray", "dump/t_deghost_ref_gray8_96x72.gray"},
      {"dump", "t", "deghost_mid_gray8", 96, 72, -1, "gray", "dump/t_deghost_mid_gray8_96x72.gray"},
      {"dump", "t", "deghost_diffmask2", 96, 72, -1, "gray", "dump/t_deghost_diffmask2_96x72.gray"},
      {"dump", "t", "deghost_diffmask_add1", 96, 72, -1, "gray", "dump/t_deghost_diffmask_add1_96x72.gray"},
      {"dump", "t", "deghost_ghost_total", 96, 72, -1, "gray", "dump/t_deghost_ghost_total_96x72.gray"},
      {"dump", "t", "deghost_ghost_map_thumb", 96, 72, -1, "gray",
       "dump/t_deghost_ghost_map_thumb_96x72.gray"},
      {"dump", "t", "deghost_hl_ghost_mid_thumb", 96, 72, -1, "gray",
       "dump/t_deghost_hl_ghost_mid_thumb_96x72.gray"},
      {"dump", "t", "deghost_hl_ghost_thumb", 96, 72, -1, "gray", "dump/t_deghost_hl_ghost_thumb_96x72.gray"},
      {"dump", "t", "deghost_ghost_map", 96, 72, -1, "gray", "dump/t_deghost_ghost_map_96x72.gray"},
      {"dump", "t", "deghost_hl_ghost", 96, 72, -1, "gray", "dump/t_deghost_hl_ghost_96x72.gray"},
      {"dump", "t", "deghost_hl_ghost_mid", 96, 72, -1, "gray", "dump/t_deghost_hl_ghost_mid_96x72.gray"},
      {"dump", nullptr, "RegionMask", 96, 72, -1, "gray", "dump/RegionMask_96x72.gray"},
      {"dump", nullptr, "RegionMask_2", 96, 72, -1, "gray", "dump/RegionMask_2_96x72.gray"},
      {"dump", "t", "dis_diff_mid_ref", 96, 72, -1, "gray", "dump/t_dis_diff_mid_ref_96x72.gray"},
      {"dump", "t", "dis_diff_norm_ref", 96, 72, -1, "gray", "dump/t_dis_diff_norm_ref_96x72.gray"},
      {"dump", "t", "dis_diff_mid_cur", 96, 72, -1, "gray", "dump/t_dis_diff_mid_cur_96x72.gray"},
      {"dump", "t", "dis_diff_norm_cur", 96, 72, -1, "gray", "dump/t_dis_diff_norm_cur_96x72.gray"},
      {"dump", "t", "dis_diff_mid_bgr_ref", 96, 72, -1, "gray", "dump/t_dis_diff_mid_bgr_ref_96x72.gray"},
      {"dump", "t", "dis_diff_norm_bgr_ref", 96, 72, -1, "gray", "dump/t_dis_diff_norm_bgr_ref_96x72.gray"},
      {"dump", "t", "dis_diff_mid_bgr_cur", 96, 72, -1, "gray", "dump/t_dis_diff_mid_bgr_cur_96x72.gray"},
      {"dump", "t", "dis_diff_norm_bgr_cur", 96, 72, -1, "gray", "dump/t_dis_diff_norm_bgr_cur_96x72.gray"},
      {"dump", "t", "dis_diff_mid_scale0_ref", 96, 72, -1, "gray",
       "dump/t_dis_diff_mid_scale0_ref_96x72.gray"},
      {"dump", "t", "dis_diff_mid_scale0_cur", 96, 72, -1, "gray",
       "dump/t_dis_diff_mid_scale0_cur_96x72.gray"},
      {"dump", "t", "dis_diff_mid_map_ori", 96, 72, -1, "gray", "dump/t_dis_diff_mid_map_ori_96x72.gray"},
      {"dump", "t", "dis_diff_mid_bgr_map_ori", 96, 72, -1, "gray",
       "dump/t_dis_diff_mid_bgr_map_ori_96x72.gray"},
      {"dump", "t", "dis_diff_norm_map_ori", 96, 72, -1, "gray", "dump/t_dis_diff_norm_map_ori_96x72.gray"},
      {"dump", "t", "dis_diff_norm_bgr_map_ori", 96, 72, -1, "gray",
       "dump/t_dis_diff_norm_bgr_map_ori_96x72.gray"},
      {"dump", "t", "dis_diff_mid_map_1", 96, 72, -1, "gray", "dump/t_dis_diff_mid_map_1_96x72.gray"},
      {"dump", "t", "dis_diff_norm_map_1", 96, 72, -1, "gray", "dump/t_dis_diff_norm_map_1_96x72.gray"},
      {"dump", "t", "dis_diff_mid_map_2", 96, 72, -1, "gray", "dump/t_dis_diff_mid_map_2_96x72.gray"},
      {"dump", "t", "dis_diff_norm_map_2", 96, 72, -1, "gray", "dump/t_dis_diff_norm_map_2_96x72.gray"},
      {"dump", "t", "dis_diff_mid_map_final", 96, 72, -1, "gray", "dump/t_dis_diff_mid_map_final_96x72.gray"},
      {"dump", "t", "dis_diff_norm_map_final", 96, 72, -1, "gray",
       "dump/t_dis_diff_norm_map_final_96x72.gray"},
      {"dump", nullptr, "dis_input_mid_ref_roi_img", 96, 72, -1, "gray",
       "dump/dis_input_mid_ref_roi_img_96x72.gray"},
      {"dump", nullptr, "dis_input_mid_cur_roi_img", 96, 72, -1, "gray",
       "dump/dis_input_mid_cur_roi_img_96x72.gray"},
      {"dump", nullptr, "refine_dis_OffsetY_ori", 96, 72, -1, "gray",
       "dump/refine_dis_OffsetY_ori_96x72.gray"},
      {"dump", nullptr, "refine_dis_OffsetX_refine", 96, 72, -1, "gray",
       "dump/refine_dis_OffsetX_refine_96x72.gray"},
      {"dump", nullptr, "refine_dis_OffsetY_refine", 96, 72, -1, "gray",
       "dump/refine_dis_OffsetY_refine_96x72.gray"},
      {"dump", "t", "SHDR_fusion_g_clahe", 96, 72, -1, "gray", "dump/t_SHDR_fusion_g_clahe_96x72.gray"},
      {"dump", "t", "SHDR_fusion_g_4_dark_boost_keep", 96, 72, -1, "gray",
       "dump/t_SHDR_fusion_g_4_dark_boost_keep_96x72.gray"},
      {"dump", "t", "SHDR_fusion_g_5_face_protect", 96, 72, -1, "gray",
       "dump/t_SHDR_fusion_g_5_face_protect_96x72.gray"},
      {"dump", "t", "SHDR_fusion_g_6_dehalo", 96, 72, -1, "gray", "dump/t_SHDR_fusion_g_6_dehalo_96x72.gray"},
      {"dump", "t", "SHDR_fusion_g_7_LocalLaplacianFilter", 96, 72, -1, "gray",
       "dump/t_SHDR_fusion_g_7_LocalLaplacianFilter_96x72.gray"},
      {"dump", "t", "SHDR_fusion_g_8_toodark_protect", 96, 72, -1, "gray",
       "dump/t_SHDR_fusion_g_8_toodark_protect_96x72.gray"},
      {"dump", "t", "SHDR_fusion_g_9_faceback", 96, 72, -1, "gray",
       "dump/t_SHDR_fusion_g_9_faceback_96x72.gray"},
      {"dump", "lin_small_gray", "lsc_out_adjustlum", 96, 72, -1, "gray",
       "dump/lin_small_gray_lsc_out_adjustlum_96x72.gray"},
      {"dump", "lin_full_gray", "lsc_out_adjustlum", 96, 72, -1, "gray",
       "dump/lin_full_gray_lsc_out_adjustlum_96x72.gray"},
      {"dump", "t", "bgr_i32_low", 96, 72, -1, "bgr16", "dump/t_bgr_i32_low_96x72.bgr16"},
      {"dump", "t", "bgr_i32_high", 96, 72, -1, "bgr16", "dump/t_bgr_i32_high_96x72.bgr16"},
      {"dump", "t", "linear_full_gray", 96, 72, -1, "gray16", "dump/t_linear_full_gray_96x72.gray16"},
      {"dump", "t", "linear_full_gray_tmp", 96, 72, -1, "gray16", "dump/t_linear_full_gray_tmp_96x72.gray16"},
      {"dump", "t", "linear_rgb", 96, 72, -1, "bgr16", "dump/t_linear_rgb_96x72.bgr16"},
      {"dump", nullptr, "SHDR_fusion_g_3_face_protect", 96, 72, -1, "gray",
       "dump/SHDR_fusion_g_3_face_protect_96x72.gray"},
  };
  for (const Named& c : cases) {
    const std::string path =
        c.index < 0
            ? dump_path(c.folder, c.prefix, c.label, c.width, c.height, c.extension)
            : dump_frame_path({c.folder, c.prefix, 6}, c.label, c.width, c.height, c.index, c.extension);
    EXPECT_EQ(path, c.path);
  }
  // A run with no name prefix keeps the separator; labels take their indices as printf does.
  EXPECT_EQ(dump_path(DumpTarget{}, "bgr_res", 4, 2, "bgr16"), "./_bgr_res_4x2.bgr16");
  EXPECT_EQ(dump_label("bgr_ccm[%02d]", 1), "bgr_ccm[01]");
  EXPECT_EQ(dump_label("dis_diff_%s_%s", "mid", "map_final"), "dis_diff_mid_map_final");
}

// A built path reaches the writers through their own buffers: one that fits the raw writer's 1024
// bytes but not a converting writer's 256 is written by the first only.
TEST_F(Dump, BuiltPathsKeepEachWritersBound) {
  const std::string deep = dir_ + "/" + std::string(120, 'a') + "/" + std::string(120, 'b');
  ASSERT_EQ(std::system(("mkdir -p " + deep).c_str()), 0);
  const DumpTarget to{deep.c_str(), "t", 6};
  const uint16_t samples[] = {1, 2};
  const float flow[] = {0.0f, 1.0f};
  dump_raw(to, samples, 4, dump_path(to, "raw", 2, 1, "gray16"));
  dump_f32_gray(to, flow, 2, 1, 2, 128, 1.0f, dump_path(to, "flow", 2, 1, "gray"));
  EXPECT_TRUE(std::ifstream(deep + "/t_raw_2x1.gray16").good());
  EXPECT_FALSE(std::ifstream(deep + "/t_flow_2x1.gray").good());
}

TEST(EngineVersion, OneStaticRecord) {
  const ModuleVersion* version = BrisenHDR_GetVersion();
  EXPECT_EQ(version, BrisenHDR_GetVersion());
  EXPECT_EQ(version->lCodebase, 3);
  EXPECT_EQ(version->lMajor, 0);
  EXPECT_EQ(version->lMinor, 125235105);
  EXPECT_EQ(version->lBuild, 311);
  EXPECT_STREQ(version->Version, "Morvane_Keshdr_3.0.125235105.311");
  EXPECT_STREQ(version->BuildDate, "Jul 25 2024, 19:06:28");
  EXPECT_NE(std::string(version->CopyRight).find("Vorta HDR contributors"), std::string::npos);
}

}  // namespace
}  // namespace vorta::mqv
