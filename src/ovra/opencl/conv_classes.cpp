// The OpenCL convolution classes: direct, Winograd and transposed.

#include "ovra/opencl/class_frame.h"

namespace vorta::ovra::ocl {
namespace {

// ---- Convolution (class 123) ----

uint32_t convNames(const Env& e, std::vector<std::string>& out) {
  const auto& L = e.params<ConvLayer>();
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || L.group == 0 || L.padMode > 3 || L.activation > 2) return kFailedArgs;
  const bool depthwise = L.group == in->c && L.group == o->c;
  if (depthwise && L.padLeft + static_cast<int32_t>(in->w) + L.padRight == static_cast<int32_t>(L.kernelW) &&
      L.padTop + static_cast<int32_t>(in->h) + L.padBottom == static_cast<int32_t>(L.kernelH)) {
    out.push_back("depthwise_full_conv");
  } else if (L.group < 2) {
    out.push_back(format("conv_k%ux%u_s%ux%u_d%ux%u", L.kernelH, L.kernelW, L.strideH, L.strideW, L.dilationH,
                         L.dilationW));
  } else if (depthwise) {
    out.push_back(format("depthwise_conv_k%ux%u_s%ux%u_d%ux%u_p%dx%dx%dx%d", L.kernelH, L.kernelW, L.strideH,
                         L.strideW, L.dilationH, L.dilationW, L.padLeft, L.padRight, L.padTop, L.padBottom));
  } else {
    out.push_back(format("group_conv_k%ux%u_s%ux%u_d%ux%u", L.kernelH, L.kernelW, L.strideH, L.strideW,
                         L.dilationH, L.dilationW));
  }
  return 0;
}

// The launch of a direct or transposed convolution: both records keep their geometry at the same
// offsets and their kernels take the same arguments.
template <class Layer>
uint32_t slidingLaunch(const Env& e, const Layer& L, uint32_t activation, std::vector<Launch>& out) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  const Tensor* w = e.constant(0);
  const Tensor* b = L.hasBias ? e.constant(1) : nullptr;
  if (in == nullptr || o == nullptr || w == nullptr || L.group == 0 || in->c % L.group || o->c % L.group ||
      !convConstantsFit(*in, *o, *w, b, L.group, L.kernelH, L.kernelW))
    return kFailedArgs;
  const cl_int16 p = {{static_cast<cl_int>(in->c), static_cast<cl_int>(o->c), static_cast<cl_int>(L.kernelW),
                       static_cast<cl_int>(L.kernelH), static_cast<cl_int>(L.strideW),
                       static_cast<cl_int>(L.strideH), static_cast<cl_int>(L.dilationW),
                       static_cast<cl_int>(L.dilationH), L.padLeft, L.padTop, static_cast<cl_int>(L.group),
                       b != nullptr, static_cast<cl_int>(activation)}};
  Launch l{{Arg::of(memOf(in)), Arg::of(memOf(o)), Arg::of(memOf(w)), Arg::of(b ? memOf(b) : memOf(w)),
            Arg::of(geometry(in)), Arg::of(geometry(o)), Arg::of(p)},
           {}};
  extentsOf(o, l.extents);
  out.push_back(std::move(l));
  return 0;
}

uint32_t convLaunches(const Env& e, std::vector<Launch>& out) {
  const auto& L = e.params<ConvLayer>();
  return slidingLaunch(e, L, L.activation, out);
}

constexpr ClassSpec kConvSpec{convNames, convLaunches};

// ---- Winograd convolution (class 312): 3 x 3, stride 1, one group, by F(2 x 2, 3 x 3) ----
//
// Class words 0-1: the transformed weights, G g G^T per (out, in) channel pair, made at create.

uint32_t winogradNames(const Env& e, std::vector<std::string>& out) {
  const auto& L = e.params<ConvLayer>();
  if (e.input() == nullptr || L.kernelH != 3 || L.kernelW != 3 || L.strideH != 1 || L.strideW != 1 ||
      L.dilationH != 1 || L.dilationW != 1 || L.group != 1 || L.activation > 2 || L.padLeft < 0 ||
      L.padTop < 0)
    return kFailedArgs;
  out.push_back("winograd_2x2_3x3");
  return 0;
}

uint32_t winogradPrepare(const Env& e) {
  const Tensor* w = e.constant(0);
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  const Net* net = e.net;
  if (w == nullptr || w->dataRef == 0 || in == nullptr || o == nullptr ||
      !convConstantsFit(*in, *o, *w, nullptr, 1, 3, 3))
    return kFailedArgs;
  const auto* g = reinterpret_cast<const float*>(static_cast<uintptr_t>(header(net)->paramBase + w->dataRef));
  const uint32_t pairs = o->c * in->c;
  std::vector<float> u(size_t{pairs} * 16);
  // G = [1 0 0; 1/2 1/2 1/2; 1/2 -1/2 1/2; 0 0 1].
  static constexpr float kG[4][3] = {{1, 0, 0}, {0.5f, 0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {0, 0, 1}};
  for (uint32_t q = 0; q < pairs; ++q) {
    const float* k = g + size_t{q} * 9;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) {
        float sum = 0.0f;
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b) sum += kG[r][a] * k[a * 3 + b] * kG[c][b];
        u[size_t{q} * 16 + r * 4 + c] = sum;
      }
  }
  const auto count = static_cast<uint32_t>(u.size());
  OclData* d = OclData::create(DataKind::kBuffer, kFloat, count, 1, 1, 1);
  setOwnedData(e, d);
  if (d == nullptr || !d->upload(u.data(), {count, 1, 1, count, count})) return kFailedData;
  return 0;
}

uint32_t winogradLaunches(const Env& e, std::vector<Launch>& out) {
  const auto& L = e.params<ConvLayer>();
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  const Tensor* b = L.hasBias ? e.constant(1) : nullptr;
  const OclData* u = ownedData(e);
  if (in == nullptr || o == nullptr || u == nullptr || uint64_t{o->c} * in->c * 16 > u->rowSize())
    return kFailedArgs;
  const cl_int8 p = {{static_cast<cl_int>(in->c), static_cast<cl_int>(o->c), L.padLeft, L.padTop,
                      b != nullptr, static_cast<cl_int>(L.activation)}};
  Launch l{{Arg::of(memOf(in)), Arg::of(memOf(o)), Arg::of(u->memory()), Arg::of(b ? memOf(b) : u->memory()),
            Arg::of(geometry(in)), Arg::of(geometry(o)), Arg::of(p)},
           {}};
  extentsOf(o, l.extents);
  out.push_back(std::move(l));
  return 0;
}

constexpr ClassSpec kWinogradSpec{winogradNames, winogradLaunches, winogradPrepare, releaseOwnedData};

// ---- Deconvolution (class 276) ----

uint32_t deconvNames(const Env& e, std::vector<std::string>& out) {
  const auto& L = e.params<DeConvLayer>();
  const Tensor* in = e.input();
  const uint32_t activation = deconvActivation(&L);
  // Rows or columns beyond the transposed-convolution size are not served.
  if (in == nullptr || L.group == 0 || activation > 2 || deconvGrowth(&L, 0) || deconvGrowth(&L, 1) ||
      L.strideH == 0 || L.strideW == 0)
    return kFailedArgs;
  out.push_back(format("%sdeconv_k%ux%u_s%ux%u_d%ux%u", L.group < 2 ? "" : "group_", L.kernelH, L.kernelW,
                       L.strideH, L.strideW, L.dilationH, L.dilationW));
  return 0;
}

uint32_t deconvLaunches(const Env& e, std::vector<Launch>& out) {
  const auto& L = e.params<DeConvLayer>();
  return slidingLaunch(e, L, deconvActivation(&L), out);
}

constexpr ClassSpec kDeconvSpec{deconvNames, deconvLaunches};

}  // namespace

const OpEnvDef kOclConvDef = specDef<kOclConvClass, kConvSpec>();
const OpEnvDef kOclWinogradDef = specDef<kOclWinogradClass, kWinogradSpec>();
const OpEnvDef kOclDeconvDef = specDef<kOclDeconvClass, kDeconvSpec>();

}  // namespace vorta::ovra::ocl
