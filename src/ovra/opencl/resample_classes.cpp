// The OpenCL classes that resample or pad every plane: bilinear and nearest-neighbour resize,
// integer-factor upsampling and border padding.

#include "ovra/opencl/class_frame.h"

namespace vorta::ovra::ocl {
namespace {

uint32_t depthOf(const Tensor& t) { return t.d > 1 ? t.d : 1; }

// The input samples per output sample on one axis; with the corners aligned (on an output axis of two
// samples or more) the end samples of both meet.
float resizeScale(uint32_t from, uint32_t to, bool corners) {
  const uint32_t a = corners && to >= 2 ? 1 : 0;
  return static_cast<float>(from - a) / static_cast<float>(to - a);
}

// ---- ResizeBilinear (class 286): byte 32 the align-corners flag, 36 the half-pixel flag ----

uint32_t resizeNames(const Env& e, std::vector<std::string>& out) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (e.inputCount() != 1 || in == nullptr || o == nullptr) return kFailedArgs;
  out.push_back(in->d >= 2 || o->d >= 2 ? "resize_bilinear_3d" : "resize_bilinear");
  return 0;
}

uint32_t resizeLaunches(const Env& e, std::vector<Launch>& out) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr) return kFailedArgs;
  const bool corners = load<uint32_t>(&e.head(), 32) != 0, centres = load<uint32_t>(&e.head(), 36) != 0;
  if (in->n != o->n || in->c != o->c || in->w == 0 || in->h == 0) return kFailedArgs;
  const cl_float4 p = {{centres ? 1.0f : 0.0f, resizeScale(in->w, o->w, corners),
                        resizeScale(in->h, o->h, corners), resizeScale(depthOf(*in), depthOf(*o), corners)}};
  const cl_int2 q = {{static_cast<cl_int>(depthOf(*in)), static_cast<cl_int>(depthOf(*o))}};
  out.push_back(planeLaunch(in, o, {Arg::of(p), Arg::of(q)}));
  return 0;
}

constexpr ClassSpec kResizeSpec{resizeNames, resizeLaunches};

// ---- ResizeNearestNeighbor (class 303) ----

// Byte 32 the mode: 0 truncates at the plain scale, any other value aligns the corners and rounds.
uint32_t nearestNames(const Env& e, std::vector<std::string>& out) {
  if (e.inputCount() != 1) return kFailedArgs;
  out.push_back("resize_nearest");
  return 0;
}

uint32_t nearestLaunches(const Env& e, std::vector<Launch>& out) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr || in->n != o->n || in->c != o->c || in->w == 0 || in->h == 0)
    return kFailedArgs;
  const uint32_t mode = load<uint32_t>(&e.head(), 32);
  const cl_int4 p = {{static_cast<cl_int>(mode)}};
  const cl_float2 s = {{resizeScale(in->w, o->w, mode != 0), resizeScale(in->h, o->h, mode != 0)}};
  out.push_back(planeLaunch(in, o, {Arg::of(p), Arg::of(s)}));
  return 0;
}

constexpr ClassSpec kNearestSpec{nearestNames, nearestLaunches};

// ---- UpSample (class 293): the factor is part of the kernel's name ----

int32_t upSampleFactor(const Env& e) { return load<int32_t>(&e.head(), 36); }

uint32_t upSampleNames(const Env& e, std::vector<std::string>& out) {
  const int32_t f = upSampleFactor(e);
  if (e.inputCount() != 1) return kFailedArgs;
  out.push_back(format("upsample_%dx%d", f, f));
  return 0;
}

uint32_t upSampleLaunches(const Env& e, std::vector<Launch>& out) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  const int32_t f = upSampleFactor(e);
  if (in == nullptr || o == nullptr || f < 1 || in->n != o->n || in->c != o->c ||
      uint64_t{in->w} * static_cast<uint32_t>(f) != o->w ||
      uint64_t{in->h} * static_cast<uint32_t>(f) != o->h)
    return kFailedArgs;
  const cl_int8 p = {{f, f, 1, 1, 1}};
  out.push_back(launchOver(o, {Arg::of(memOf(in)), Arg::of(memOf(o)), Arg::of(load<float>(&e.head(), 32)),
                               Arg::of(geometry(in)), Arg::of(geometry(o)), Arg::of(p)}));
  return 0;
}

constexpr ClassSpec kUpSampleSpec{upSampleNames, upSampleLaunches};

// ---- UpSample3D (class 447): the factors of depth, width and height at bytes 32, 36, 40 ----

struct UpSample3DWords {
  uint32_t depth, width, height;
};

const UpSample3DWords& upSample3dOf(const Env& e) {
  return *reinterpret_cast<const UpSample3DWords*>(reinterpret_cast<const uint8_t*>(&e.head()) + 32);
}

uint32_t upSample3dNames(const Env& e, std::vector<std::string>& out) {
  const UpSample3DWords& L = upSample3dOf(e);
  if (e.inputCount() != 1) return kFailedArgs;
  out.push_back(format("upsample3d_%ux%ux%u", L.depth, L.height, L.width));
  return 0;
}

uint32_t upSample3dLaunches(const Env& e, std::vector<Launch>& out) {
  const UpSample3DWords& L = upSample3dOf(e);
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr || L.depth < 1 || L.width < 1 || L.height < 1 || in->n != o->n ||
      in->c != o->c || uint64_t{in->w} * L.width != o->w || uint64_t{in->h} * L.height != o->h ||
      uint64_t{depthOf(*in)} * L.depth != depthOf(*o))
    return kFailedArgs;
  const cl_int8 p = {{static_cast<cl_int>(L.width), static_cast<cl_int>(L.height),
                      static_cast<cl_int>(L.depth), static_cast<cl_int>(depthOf(*in)),
                      static_cast<cl_int>(depthOf(*o))}};
  out.push_back(launchOver(o, {Arg::of(memOf(in)), Arg::of(memOf(o)), Arg::of(1.0f), Arg::of(geometry(in)),
                               Arg::of(geometry(o)), Arg::of(p)}));
  return 0;
}

constexpr ClassSpec kUpSample3dSpec{upSample3dNames, upSample3dLaunches};

// ---- Padding (class 733): pads of the plane only; the kernel pads no channel or batch item ----

struct PadWords {
  uint32_t mode;
  float value;
  int32_t pads[4][2];  ///< before and after, for n, c, h, w
};

uint32_t paddingNames(const Env& e, std::vector<std::string>& out) {
  static constexpr const char* kNames[] = {"padding_constant", "padding_reflect", "padding_symmetric",
                                           "padding_replicate"};
  const auto& L = *reinterpret_cast<const PadWords*>(reinterpret_cast<const uint8_t*>(&e.head()) + 32);
  if (e.inputCount() != 1) return kFailedArgs;
  if (L.mode > 3) return kNoKernel;
  out.push_back(kNames[L.mode]);
  return 0;
}

uint32_t paddingLaunches(const Env& e, std::vector<Launch>& out) {
  const auto& L = *reinterpret_cast<const PadWords*>(reinterpret_cast<const uint8_t*>(&e.head()) + 32);
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr || in->w == 0 || in->h == 0 || in->n != o->n || in->c != o->c)
    return kFailedArgs;
  for (const auto& pad : L.pads)
    if (pad[0] < 0 || pad[1] < 0) return kFailedArgs;
  if (int64_t{L.pads[2][0]} + in->h + L.pads[2][1] != o->h ||
      int64_t{L.pads[3][0]} + in->w + L.pads[3][1] != o->w)
    return kFailedArgs;
  const cl_int8 p = {{static_cast<cl_int>(L.mode), L.pads[3][0], L.pads[2][0], 0, 1, 1}};
  out.push_back(padLaunch(in, o, L.value, p));
  return 0;
}

constexpr ClassSpec kPaddingSpec{paddingNames, paddingLaunches};

// ---- Padding3D (class 732): the planes of depth 1 take the kernels of class 733 ----

struct Pad3DWords {
  uint32_t mode;
  int32_t n[2], h[2], w[2], c[2];
  float value;
  int32_t d[2];
};

const Pad3DWords& pad3dOf(const Env& e) {
  return *reinterpret_cast<const Pad3DWords*>(reinterpret_cast<const uint8_t*>(&e.head()) + 32);
}

uint32_t padding3dNames(const Env& e, std::vector<std::string>& out) {
  static constexpr const char* kModes[] = {"constant", "reflect", "symmetric", "replicate"};
  const Pad3DWords& L = pad3dOf(e);
  const Tensor* o = e.output();
  if (e.inputCount() != 1) return kFailedArgs;
  if (L.mode > 3) return kNoKernel;
  out.push_back(format(o->d < 2 ? "padding_%s" : "padding3d_%s", kModes[L.mode]));
  return 0;
}

uint32_t padding3dLaunches(const Env& e, std::vector<Launch>& out) {
  const Pad3DWords& L = pad3dOf(e);
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr || in->w == 0 || in->h == 0 || in->n != o->n || in->c != o->c)
    return kFailedArgs;
  // The kernels pad depth, rows and columns; outputs of depth 1 take no depth pads.
  for (const int32_t pad : {L.n[0], L.n[1], L.c[0], L.c[1]})
    if (pad != 0) return kFailedArgs;
  if (o->d < 2 && (L.d[0] != 0 || L.d[1] != 0)) return kFailedArgs;
  for (const int32_t pad : {L.h[0], L.h[1], L.w[0], L.w[1], L.d[0], L.d[1]})
    if (pad < 0) return kFailedArgs;
  if (int64_t{L.h[0]} + in->h + L.h[1] != o->h || int64_t{L.w[0]} + in->w + L.w[1] != o->w ||
      int64_t{L.d[0]} + depthOf(*in) + L.d[1] != depthOf(*o))
    return kFailedArgs;
  const cl_int8 p = {{static_cast<cl_int>(L.mode), L.w[0], L.h[0], L.d[0], static_cast<cl_int>(depthOf(*in)),
                      static_cast<cl_int>(depthOf(*o))}};
  out.push_back(padLaunch(in, o, L.value, p));
  return 0;
}

constexpr ClassSpec kPadding3dSpec{padding3dNames, padding3dLaunches};

// ---- GridSample (class 872): the grid is input 1, or the layer's constant with one input. Byte 32
// the interpolation (0 bilinear, 1 nearest), 36 the padding (0 zeros, 1 border, 2 reflection), 40
// aligned corners. Object word 19 names the kernel: 0 planes, 1 volumes ----

struct GridWords {
  uint32_t mode, padding, align;
};

const Tensor* gridOf(const Env& e) { return e.inputCount() == 2 ? e.input(1) : e.constant(0); }

uint32_t gridNames(const Env& e, std::vector<std::string>& out) {
  const Tensor* g = gridOf(e);
  if (e.inputCount() < 1 || e.inputCount() > 2 || g == nullptr) return kFailedArgs;
  const uint32_t mode = e.words()[kGridSampleModeWord];
  if (mode > 1) return kNoKernel;
  out.push_back(mode == 0 ? "grid_sample_4d" : "grid_sample_5d");
  return 0;
}

uint32_t gridLaunches(const Env& e, std::vector<Launch>& out) {
  const auto& L = *reinterpret_cast<const GridWords*>(reinterpret_cast<const uint8_t*>(&e.head()) + 32);
  const Tensor* in = e.input();
  const Tensor* g = gridOf(e);
  const Tensor* o = e.output();
  const bool held = e.inputCount() == 1;
  if (in == nullptr || g == nullptr || o == nullptr || L.mode > 1 || L.padding > 2 || in->w == 0 ||
      in->h == 0 || o->n != in->n || o->c != in->c || (held ? g->n != 1 && g->n < in->n : g->n < in->n) ||
      (held && g->dataType != kFloat))
    return kFailedArgs;
  // Planes: the grid is (n, output h, output w, 2). Volumes: (n, output d, output h, output w, 3),
  // which its dims keep as c, d, h.
  const bool volume = e.words()[kGridSampleModeWord] == 1;
  if (volume ? g->w != 3 || g->c != depthOf(*o) || depthOf(*g) != o->h || g->h != o->w
             : g->w != 2 || g->c != o->h || g->h != o->w || depthOf(*o) != 1)
    return kFailedArgs;
  const cl_int16 p = {{static_cast<cl_int>(o->h), static_cast<cl_int>(o->c), held,
                       static_cast<cl_int>(L.mode), static_cast<cl_int>(L.padding), L.align != 0,
                       static_cast<cl_int>(g->n), static_cast<cl_int>(g->w),
                       static_cast<cl_int>(depthOf(*in)), static_cast<cl_int>(depthOf(*o))}};
  // A held grid is read from its float buffer; the activation slot then takes the input.
  const Tensor* grid = held ? in : g;
  out.push_back(launchOver(
      o, {Arg::of(memOf(in)), Arg::of(memOf(o)), Arg::of(memOf(grid)), Arg::of(memOf(held ? g : in)),
          Arg::of(geometry(in)), Arg::of(geometry(o)), Arg::of(geometry(grid)), Arg::of(p)}));
  return 0;
}

constexpr ClassSpec kGridSpec{gridNames, gridLaunches};

}  // namespace

void storeGridSampleMode(Net* net, uint32_t env, uint32_t layer) {
  const Env e{net, env, layer};
  // A grid of (x, y) pairs samples planes, one of (x, y, z) triples volumes.
  const Tensor* g = gridOf(e);
  e.words()[kGridSampleModeWord] = g == nullptr ? 2 : g->w == 2 ? 0 : g->w == 3 ? 1 : 2;
}

const OpEnvDef kOclResizeDef = specDef<kOclResizeBilinearClass, kResizeSpec>();
const OpEnvDef kOclResizeNearestDef = specDef<kOclResizeNearestClass, kNearestSpec>();
const OpEnvDef kOclUpSampleDef = specDef<kOclUpSampleClass, kUpSampleSpec>();
const OpEnvDef kOclUpSample3dDef = specDef<kOclUpSample3dClass, kUpSample3dSpec>();
const OpEnvDef kOclPaddingDef = specDef<kOclPaddingClass, kPaddingSpec>();
const OpEnvDef kOclPadding3dDef = specDef<kOclPadding3dClass, kPadding3dSpec>();
const OpEnvDef kOclGridSampleDef = specDef<kOclGridSampleClass, kGridSpec>();

}  // namespace vorta::ovra::ocl
