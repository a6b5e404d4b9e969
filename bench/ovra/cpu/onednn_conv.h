#pragma once

// One 2-D convolution layer on oneDNN, the reference CPU library of the benchmarks: the library itself
// never links it. The layer takes the layouts that oneDNN picks for it, or planar input and output
// like Ovra's tensors; its inputs are laid out once, and `run` times the convolution primitive alone.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "oneapi/dnnl/dnnl.hpp"

namespace vorta::bench {

// A 2-D convolution layer: kernel, strides and the four pads per axis, over an input of height x width.
struct ConvShape {
  int inputs, outputs;
  int kernelH, kernelW;
  int strideH = 1, strideW = 1;
  int padTop = 0, padLeft = 0, padBottom = 0, padRight = 0;
  int height, width;
  int outHeight() const { return (height + padTop + padBottom - kernelH) / strideH + 1; }
  int outWidth() const { return (width + padLeft + padRight - kernelW) / strideW + 1; }

  // A square kernel with one stride and one pad on every side, over a size x size input.
  static constexpr ConvShape square(int inputs, int outputs, int kernel, int stride, int pad, int size) {
    return {inputs, outputs, kernel, kernel, stride, stride, pad, pad, pad, pad, size, size};
  }
};

class OneDnnConv {
 public:
  // Float32 throughout, or 8-bit: unsigned input and output, signed weights, 32-bit bias, one output
  // scale. `planar` holds the input and output to one plane per channel; the weights stay oneDNN's.
  OneDnnConv(const ConvShape& s, bool bytes, bool planar = false)
      : engine_(dnnl::engine::kind::cpu, 0), stream_(engine_) {
    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    const dt data = bytes ? dt::u8 : dt::f32;
    const dnnl::memory::dims src{1, s.inputs, s.height, s.width},
        dst{1, s.outputs, s.outHeight(), s.outWidth()}, weights{s.outputs, s.inputs, s.kernelH, s.kernelW},
        bias{s.outputs};
    const tag layout = planar ? tag::nchw : tag::any;
    const dnnl::memory::desc srcAny(src, data, layout), dstAny(dst, data, layout),
        weightsAny(weights, bytes ? dt::s8 : dt::f32, tag::any),
        biasDesc(bias, bytes ? dt::s32 : dt::f32, tag::x);
    const dnnl::convolution_forward::desc desc(
        dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, srcAny, weightsAny, biasDesc,
        dstAny, {s.strideH, s.strideW}, {s.padTop, s.padLeft}, {s.padBottom, s.padRight});
    dnnl::primitive_attr attr;
    if (bytes) attr.set_output_scales(0, {1.0f / 1024});
    const dnnl::convolution_forward::primitive_desc pd(desc, attr, engine_);
    implementation_ = pd.impl_info_str();
    conv_ = dnnl::convolution_forward(pd);

    // Fills each argument from a plain buffer with the bench's constant values.
    const auto laidOut = [&](const dnnl::memory::desc& want, const dnnl::memory::dims& dims, dt type,
                             tag plain, float value) {
      dnnl::memory from({dims, type, plain}, engine_), to(want, engine_);
      const size_t count = from.get_desc().get_size() / dnnl::memory::data_type_size(type);
      for (size_t i = 0; i < count; ++i) {
        void* p = from.get_data_handle();
        switch (type) {
          case dt::f32: static_cast<float*>(p)[i] = value; break;
          case dt::u8: static_cast<uint8_t*>(p)[i] = static_cast<uint8_t>(value); break;
          case dt::s8: static_cast<int8_t*>(p)[i] = static_cast<int8_t>(value); break;
          default: static_cast<int32_t*>(p)[i] = static_cast<int32_t>(value); break;
        }
      }
      dnnl::reorder(from, to).execute(stream_, from, to);
      return to;
    };
    args_[DNNL_ARG_SRC] = laidOut(pd.src_desc(), src, data, tag::nchw, bytes ? 100 : 0.5f);
    args_[DNNL_ARG_WEIGHTS] =
        laidOut(pd.weights_desc(), weights, bytes ? dt::s8 : dt::f32, tag::oihw, bytes ? 2 : 0.01f);
    args_[DNNL_ARG_BIAS] = laidOut(biasDesc, bias, bytes ? dt::s32 : dt::f32, tag::x, bytes ? 7 : 0.1f);
    args_[DNNL_ARG_DST] = dnnl::memory(pd.dst_desc(), engine_);
    stream_.wait();
  }

  void run() {
    conv_.execute(stream_, args_);
    stream_.wait();
  }

  // The kernel that oneDNN chose, e.g. "jit:avx2".
  const std::string& implementation() const { return implementation_; }

 private:
  dnnl::engine engine_;
  dnnl::stream stream_;
  dnnl::convolution_forward conv_;
  std::unordered_map<int, dnnl::memory> args_;
  std::string implementation_;
};

}  // namespace vorta::bench
