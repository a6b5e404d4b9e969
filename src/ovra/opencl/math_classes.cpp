// The OpenCL classes that map each element through a function of its own: the Math functions and the
// comparisons of Compare.

#include <cstdint>

#include "ovra/opencl/class_frame.h"

namespace vorta::ovra::ocl {
namespace {

// ---- Math (class 794): layer byte 32 the function, byte 36 its float parameter ----

constexpr uint32_t kPowerCode = 5, kReciprocalCode = 6, kLastMathCode = 13;

uint32_t mathNames(const Env& e, std::vector<std::string>& out) {
  if (e.inputCount() != 1 || load<uint32_t>(&e.head(), 32) > kLastMathCode) return kFailedArgs;
  out.push_back("math_function");
  return 0;
}

uint32_t mathLaunches(const Env& e, std::vector<Launch>& out) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr || !samePlanes(*in, *o)) return kFailedArgs;
  const uint32_t code = load<uint32_t>(&e.head(), 32);
  // The reciprocal is the power -1.
  const bool reciprocal = code == kReciprocalCode;
  const cl_int4 p = {{static_cast<cl_int>(reciprocal ? kPowerCode : code)}};
  const float a = reciprocal ? -1.0f : load<float>(&e.head(), 36);
  out.push_back(planeLaunch(in, o, {Arg::of(p), Arg::of(a)}));
  return 0;
}

constexpr ClassSpec kMathSpec{mathNames, mathLaunches};

// ---- Compare (class 1038): layer byte 32 the comparison; the second operand is input 1, or the one
// constant: of the first input's shape, or a single value of float, half or integer type (an integer
// standing for (value - zero point) x scale, as integer weights do) ----

constexpr uint32_t kLastCompareCode = 5;

uint32_t compareNames(const Env& e, std::vector<std::string>& out) {
  // The operands are checked at reshape.
  if (load<uint32_t>(&e.head(), 32) > kLastCompareCode) return kFailedArgs;
  out.push_back("compare");
  return 0;
}

// The forms of a one-value constant that the kernel reads: 0 float, 1 half, 2 int32, 3 uint8; -1
// for other types.
int32_t scalarForm(uint32_t dataType) {
  switch (dataType) {
    case typecode::kFloat32: return 0;
    case typecode::kFloat16: return 1;
    case typecode::kInt32: return 2;
    case typecode::kUint8: return 3;
    default: return -1;
  }
}

uint32_t compareLaunches(const Env& e, std::vector<Launch>& out) {
  const Tensor* a = e.input(0);
  const Tensor* o = e.output();
  if (a == nullptr || o == nullptr || !samePlanes(*a, *o) || e.inputCount() > 2) return kFailedArgs;
  const Tensor* b = e.inputCount() == 2 ? e.input(1) : nullptr;
  uint32_t kind = 0, raw = 0;
  int32_t form = 0, zeroPoint = 0;
  float step = 1.0f;
  cl_mem constant = nullptr;
  if (b != nullptr) {
    if (!samePlanes(*a, *b)) return kFailedArgs;
  } else {
    const Tensor* k = e.constant(0);
    if (k == nullptr || e.head().constants.count != 1) return kFailedArgs;
    if (k->n == a->n && k->c == a->c && k->h == a->h && k->w == a->w && k->d == a->d) {
      // A map of floats, or of halves (half constants, and integer ones converted for half activations).
      const int32_t halves = weightForm(k);
      if (halves < 0) return kFailedArgs;
      kind = 2 + halves, constant = memOf(k);
    } else if (k->n == 1 && k->c == 1 && k->h == 1 && k->w == 1 && k->d <= 1 && k->dataRef != 0 &&
               (form = scalarForm(k->dataType)) >= 0) {
      // One value: the raw u32 at its place in the parameter blob, of which a constant narrower than
      // four bytes gives its own bytes alone (the rest are zero), so that nothing past it is read.
      kind = 1, zeroPoint = k->zeroPoint, step = k->scale;
      std::memcpy(&raw, constantSource(e.net(), *k), k->dataType & 15);
    } else {
      return kFailedArgs;
    }
  }
  const cl_int4 p = {
      {static_cast<cl_int>(load<uint32_t>(&e.head(), 32)), static_cast<cl_int>(kind), form, zeroPoint}};
  // Without a tensor operand the first input stands in for it and is not read as such.
  out.push_back(
      launchOver(o, {Arg::of(memOf(a)), Arg::of(memOf(b != nullptr ? b : a)), Arg::of(constant),
                     Arg::of(memOf(o)), Arg::of(geometry(a)), Arg::of(geometry(b != nullptr ? b : a)),
                     Arg::of(geometry(o)), Arg::of(p), Arg::of(cl_uint{raw}), Arg::of(step)}));
  return 0;
}

constexpr ClassSpec kCompareSpec{compareNames, compareLaunches};

// ---- Cost volume (class 953): inputs 0 and 1 the left and right features of one shape; layer word 10
// the disparities (the output's channels), word 9 the cost: 0 the mean product, 1 the mean absolute
// difference ----

constexpr uint32_t kLastCostKind = 1;

uint32_t costVolumeNames(const Env& e, std::vector<std::string>& out) {
  if (load<uint32_t>(&e.head(), 36) > kLastCostKind) return kFailedArgs;
  return fixedKernel(e, 2, "cost_volume", out);
}

uint32_t costVolumeLaunches(const Env& e, std::vector<Launch>& out) {
  const Tensor* left = e.input(0);
  const Tensor* right = e.input(1);
  const Tensor* o = e.output();
  if (left == nullptr || right == nullptr || o == nullptr || !samePlanes(*left, *right) || left->d > 1 ||
      o->n != left->n || o->h != left->h || o->w != left->w || o->c != load<uint32_t>(&e.head(), 40) ||
      left->c == 0)
    return kFailedArgs;
  const cl_int4 p = {{static_cast<cl_int>(left->c), static_cast<cl_int>(o->c),
                      static_cast<cl_int>(load<uint32_t>(&e.head(), 36))}};
  out.push_back(pairLaunch(left, right, o, {Arg::of(p)}));
  return 0;
}

constexpr ClassSpec kCostVolumeSpec{costVolumeNames, costVolumeLaunches};

// ---- "gman" (class 390): a gain map. Layer word 8 over the input's channels is the fan-out g; output
// channel k of an item is input channel k / g of that item times owned 0 plus owned 1, both maps of
// the output's planes (one plane of h x w elements per output channel, the same for every item) ----

uint32_t gmanNames(const Env& e, std::vector<std::string>& out) {
  if (e.head().constants.count < 2) return kFailedArgs;
  return fixedKernel(e, 1, "gman", out);
}

uint32_t gmanLaunches(const Env& e, std::vector<Launch>& out) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  const Tensor* gain = e.constant(0);
  const Tensor* offset = e.constant(1);
  if (in == nullptr || o == nullptr || gain == nullptr || offset == nullptr || in->c == 0 || in->d > 1 ||
      o->d > 1)
    return kFailedArgs;
  const uint32_t fanOut = load<uint32_t>(&e.head(), 32) / in->c;
  const uint64_t maps = uint64_t{o->c} * o->h * o->w;
  const cl_int forms = weightForms({gain, offset});
  if (fanOut == 0 || o->c != in->c * fanOut || o->n != in->n || o->h != in->h || o->w != in->w ||
      countOf(*gain) < maps || countOf(*offset) < maps || forms < 0)
    return kFailedArgs;
  // The maps' planes lie packed, h x w elements apart.
  const cl_int4 p = {{static_cast<cl_int>(o->h * o->w), static_cast<cl_int>(o->h * o->w),
                      static_cast<cl_int>(fanOut), static_cast<cl_int>(o->c)}};
  out.push_back(
      planeLaunch(in, o, {Arg::of(memOf(gain)), Arg::of(memOf(offset)), Arg::of(p), Arg::of(forms)}));
  return 0;
}

constexpr ClassSpec kGmanSpec{gmanNames, gmanLaunches};

// ---- "bilateral_slice_apply" (class 393): input 0 a grid of affine colour transforms, input 1 the
// guide (channel 0), input 2 the picture; layer word 8 non-zero adds an offset to each transform, word
// 10 is the grid's depth cells, words 11 and 12 its width and height in cells. The grid holds, per
// item, depth x output channels x coefficients channels, coefficients = picture channels (+ 1 with the
// offset); the output has the picture's items, rows and columns ----

uint32_t bilateralSliceNames(const Env& e, std::vector<std::string>& out) {
  return fixedKernel(e, 3, "bilateral_slice_apply", out);
}

uint32_t bilateralSliceLaunches(const Env& e, std::vector<Launch>& out) {
  const Tensor* grid = e.input(0);
  const Tensor* guide = e.input(1);
  const Tensor* picture = e.input(2);
  const Tensor* o = e.output();
  if (grid == nullptr || guide == nullptr || picture == nullptr || o == nullptr) return kFailedArgs;
  const uint32_t offset = load<uint32_t>(&e.head(), 32) != 0 ? 1 : 0;
  const uint32_t depth = load<uint32_t>(&e.head(), 40), gridW = load<uint32_t>(&e.head(), 44),
                 gridH = load<uint32_t>(&e.head(), 48);
  const uint64_t perOutput = uint64_t{picture->c} + offset, perCell = uint64_t{o->c} * perOutput;
  const auto flat = [](const Tensor* t) { return t->d <= 1; };
  if (!flat(grid) || !flat(guide) || !flat(picture) || !flat(o) || picture->c == 0 || o->c == 0 ||
      depth == 0 || gridW != grid->w || gridH != grid->h || gridW == 0 || gridH == 0 ||
      grid->n != picture->n || uint64_t{grid->c} != depth * perCell || guide->n != picture->n ||
      guide->c == 0 || guide->h != picture->h || guide->w != picture->w || o->n != picture->n ||
      o->h != picture->h || o->w != picture->w || perCell > INT32_MAX)
    return kFailedArgs;
  const cl_int8 p = {{static_cast<cl_int>(picture->c), static_cast<cl_int>(depth), static_cast<cl_int>(gridW),
                      static_cast<cl_int>(gridH), static_cast<cl_int>(perOutput),
                      static_cast<cl_int>(perCell), 0, 0}};
  const cl_float2 r = {{1.0f / static_cast<float>(picture->w), 1.0f / static_cast<float>(picture->h)}};
  out.push_back(launchOver(o, {Arg::of(memOf(picture)), Arg::of(memOf(guide)), Arg::of(memOf(grid)),
                               Arg::of(memOf(o)), Arg::of(geometry(picture)), Arg::of(geometry(guide)),
                               Arg::of(geometry(grid)), Arg::of(geometry(o)), Arg::of(p), Arg::of(r)}));
  return 0;
}

constexpr ClassSpec kBilateralSliceSpec{bilateralSliceNames, bilateralSliceLaunches};

}  // namespace

const OpEnvDef kOclMathDef = specDef<kOclMathClass, kMathSpec>();
const OpEnvDef kOclCompareDef = specDef<kOclCompareClass, kCompareSpec>();
const OpEnvDef kOclCostVolumeDef = specDef<kOclCostVolumeClass, kCostVolumeSpec>();
const OpEnvDef kOclGmanDef = specDef<kOclGmanClass, kGmanSpec>();
const OpEnvDef kOclBilateralSliceDef = specDef<kOclBilateralSliceClass, kBilateralSliceSpec>();

}  // namespace vorta::ovra::ocl
