#include "modules/plev/ocl_para.h"

#include <cinttypes>
#include <cstdio>
#include <type_traits>

#include "modules/plev/ocl_fusion.h"
#include "modules/plev/plev_impl.h"
#include "runtime/platform/log.h"

namespace vorta::plev {
namespace {

// One line per value, its format chosen by its type.
template <typename T>
void line(const char* n, T value) {
  if constexpr (std::is_pointer_v<T>) {
    std::printf("%30s=%p\n", n, static_cast<const void*>(value));
    __android_log_print(ANDROID_LOG_INFO, "plev", "%30s=%p\n", n, static_cast<const void*>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    std::printf("%30s=%f\n", n, static_cast<double>(value));
    __android_log_print(ANDROID_LOG_INFO, "plev", "%30s=%f\n", n, static_cast<double>(value));
  } else if constexpr (sizeof(T) > 4) {
    std::printf("%30s=%ld\n", n, static_cast<long>(value));
    __android_log_print(ANDROID_LOG_INFO, "plev", "%30s=%ld\n", n, static_cast<long>(value));
  } else {
    std::printf("%30s=%d\n", n, static_cast<int>(value));
    __android_log_print(ANDROID_LOG_INFO, "plev", "%30s=%d\n", n, static_cast<int>(value));
  }
}

}  // namespace

void runNoiseModel(float isoGain, float noiseScale, float* a, float* b) {
  const auto G = static_cast<double>(isoGain);
  // The square of 2.0009775171065494, rounded to f32; no factor 0.5 at the run level.
  const float s = noiseScale * 4.003910541534424f;
  *a = static_cast<float>(G * 0.0005 + 0.0050057) * s;
  *b = static_cast<float>(G * G * 7.06e-7 + G * 0.000394 + 0.225) * s;
}

void printOclPara(const OclMfPara& p, const OclMfFrameBufs& g) {
  line("para.bcols", p.bcols);
  line("para.brows", p.brows);
  line("para.top", p.top);
  line("para.bottom", p.bottom);
  line("para.left", p.left);
  line("para.right", p.right);
  for (int i = 0; i < 3; ++i) line("para.wbbgr[i]", p.wbbgr[i]);
  line("para.sensorgain", p.sensorgain);
  line("para.ispgain", p.ispgain);
  line("para.rawsat", p.rawsat);
  line("para.depth", p.depth);
  line("para.pat", p.pat);
  line("para.rawft", p.rawft);
  line("para.count", p.count);
  line("para.cs", p.cs);
  line("para.verbose", p.verbose);
  line("gpu_ocl_para.count", g.count);
  line("gpu_ocl_para.ocl", static_cast<const void*>(g.ocl));
  for (int i = 0; i < g.count; ++i) {
    line("(void*)gpu_ocl_para.ptr_raw[i]", static_cast<const void*>(g.ptr_raw[i]));
    line("gpu_ocl_para.raw_fd[i]", g.raw_fd[i]);
  }
  for (int i = 0; i < g.count; ++i) {
    line("(void*)gpu_ocl_para.ptr_flow[i]", static_cast<const void*>(g.ptr_flow[i]));
    line("gpu_ocl_para.flow_fd[i]", g.flow_fd[i]);
  }
  for (int i = 0; i < 4; ++i) line("para.table[i]", static_cast<const void*>(p.table[i]));
  line("para.lsc", p.lsc);
  line("para.table_cols", p.table_cols);
  line("para.table_rows", p.table_rows);
  for (int i = 0; i < g.count; ++i) {
    line("(void*)gpu_ocl_para.ptr_lum[i]", static_cast<const void*>(g.ptr_lum[i]));
    line("gpu_ocl_para.lum_fd[i]", g.lum_fd[i]);
  }
  line("para.dis.finest_scale", p.dis.finest_scale);
  line("para.dis.grad_descent_iter", p.dis.grad_descent_iter);
  line("para.dis.variational_refinement_iter", p.dis.variational_refinement_iter);
  line("para.dis.use_mean_normalization", p.dis.use_mean_normalization);
  line("para.dis.use_spatial_propagation", p.dis.use_spatial_propagation);
  line("para.dis.coarsest_scale", p.dis.coarsest_scale);
  for (int i = p.dis.finest_scale; i < p.dis.coarsest_scale && i < flow::kTypedScales; ++i) {
    line("para.dis.patch_size[i]", p.dis.patch_size[i]);
    line("para.dis.patch_stride[i]", p.dis.patch_stride[i]);
    line("para.dis.border_size[i]", p.dis.border_size[i]);
    line("para.dis.patch_size_half[i]", p.dis.patch_size_half[i]);
    line("para.dis_type[i]", p.dis_type[i]);
  }
  line("para.dis_coarsest", p.dis_coarsest);
  line("para.lum_flag", p.lum_flag);
  line("para.result_type", p.result_type);
  line("para.total", p.total);
  line("para.aibit", p.aibit);
  for (int i = 0; i < p.count; ++i) {
    line("para.rawA_list[i]", p.rawA_list[i]);
    line("para.rawB_list[i]", p.rawB_list[i]);
  }
  line("para.weight_flg", p.weight_flg);
}

void PLEV::setOclLensPara(OclMfPara& p) const {
  p.brows = sizes.brows, p.bcols = sizes.bcols;
  p.lsc = lsc ? 1 : 0;
  for (int k = 0; k < 4; ++k) p.table[k] = shading.src[k].empty() ? nullptr : shading.src[k].ptr<float>();
  p.table_cols = shading.src[0].cols, p.table_rows = shading.src[0].rows;
  p.left = p.right = p.top = p.bottom = 0;
}

Status PLEV::prepareOCLPara() {
  if (count > OCL_MAX_FRAME) {
    printf(0, "HX_Assert failed: count <= OCL_MAX_FRAME\n");
    return kInvalidArgument;
  }
  OclMfPara& p = para;
  OclMfFrameBufs& g = gpu_ocl_para;
  p = {};
  g = {};
  p.count = count;
  p.brows = sizes.brows, p.bcols = sizes.bcols;
  p.sensorgain = levels.sensorgain, p.ispgain = levels.ispgain;
  p.cs = noise_scale;
  p.total = blocks.block_count;
  p.verbose = verbose;
  p.pat = patternWord(kPatternColours, levels.pattern);
  g.count = count;
  p.rawft = patternWord(kPatternRows, levels.pattern);
  auto dataOf = [](const std::vector<Mat>& v, int i) -> void* {
    return i < static_cast<int>(v.size()) ? v[i].data : nullptr;
  };
  for (int i = 0; i < count; ++i) {
    g.ptr_raw[i] = dataOf(input, i);
    g.raw_fd[i] = i < static_cast<int>(rpc_fd.size()) ? rpc_fd[i] : 0;
    g.ptr_flow[i] = dataOf(corspd, i);
    g.flow_fd[i] = flow_fd[i];
    g.lum_fd[i] = lum_fd[i];
  }
  for (int i = 0; i < count; ++i) g.ptr_lum[i] = dataOf(luminary, i);
  for (int c = 0; c < 3; ++c) p.wbbgr[c] = levels.wbbgr[c];
  p.unit_scale = 1.0f;
  setOclLensPara(p);
  p.rawsat = levels.rawsat;
  p.depth = depth;
  p.iso_gain = levels.sensorgain * levels.ispgain * 100;
  p.aibit = plan.aibit;
  p.map_rows = sizes.brows, p.map_cols = sizes.bcols;
  runNoiseModel(p.iso_gain, noise_scale, &p.noise_a, &p.noise_b);
  p.hrows = sizes.brows / 2, p.hcols = sizes.bcols / 2;
  setOclDisPara(p.dis, p.hcols, p.hrows, plan.tiles);
  p.dis_coarsest = p.dis.coarsest_scale;
  for (int i = 0; i < flow::kTypedScales; ++i) p.dis_type[i] = i < 2 ? 1 : 0;
  p.lum_flag = 1;
  p.result_type = plan.bayerNetwork ? 2 : 1;
  for (int i = 0; i < count && i < static_cast<int>(tables.rawA.size()); ++i) {
    p.rawA_list[i] = static_cast<float>(tables.rawA[i]);
    p.rawB_list[i] = static_cast<float>(tables.rawB[i]);
  }
  p.weight_flg = 1;
  if (plan.tiles) {
    for (int i = 0; i < count; ++i) {
      g.ptr_flow[i] = dataOf(tilecorspd, i);
      g.ptr_lum[i] = dataOf(bgrluminary, i);
    }
  }
  if (logValues()) printOclPara(p, g);
  return kOk;
}

}  // namespace vorta::plev
