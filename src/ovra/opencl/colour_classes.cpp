// The OpenCL colour-conversion classes: a 4:2:0 frame of interleaved chroma pairs to three colour planes
// and back. Layer byte 32: 0 R, G, B planes, 1 B, G, R. The frame's pairs are V, U when its tensor has
// layout 16, else U, V.

#include "ovra/opencl/class_frame.h"

namespace vorta::ovra::ocl {
namespace {

constexpr uint32_t kVuLayout = 16, kBgrOrder = 1;

template <bool ToRgb>
uint32_t colourNames(const Env& e, std::vector<std::string>& out) {
  if (e.inputCount() != 1 || load<uint32_t>(&e.head(), 32) > kBgrOrder) return kFailedArgs;
  out.push_back(ToRgb ? "nv21_to_rgb" : "rgb_to_nv21");
  return 0;
}

template <bool ToRgb>
uint32_t colourLaunches(const Env& e, std::vector<Launch>& out) {
  const Tensor* in = e.input();
  const Tensor* o = e.output();
  if (in == nullptr || o == nullptr || in->n != o->n || in->d > 1 || o->d > 1) return kFailedArgs;
  const Tensor& frame = ToRgb ? *in : *o;
  const Tensor& rgb = ToRgb ? *o : *in;
  // The frame holds the luma rows of the colour planes, and half as many chroma rows: in plane 1, or
  // after the luma rows of a single plane.
  const uint32_t planes = frame.c;
  const bool fits =
      rgb.c == 3 && frame.w == rgb.w && rgb.h >= 1 &&
      (planes == 2 ? frame.h == rgb.h : planes == 1 && ToRgb && frame.h >= rgb.h + (rgb.h + 1) / 2);
  // A frame that is written has whole row pairs.
  if (!fits || (!ToRgb && rgb.h % 2 != 0)) return kFailedArgs;
  const cl_int4 p = {{static_cast<cl_int>(planes), static_cast<cl_int>(rgb.h),
                      load<uint32_t>(&e.head(), 32) != kBgrOrder, frame.layout == kVuLayout}};
  Launch l = planeLaunch(in, o, {Arg::of(p)});
  extentsOf(&rgb, l.extents);
  // One item per four pixels of a row of every image.
  l.extents[2] = l.extents[3] = 1;
  out.push_back(std::move(l));
  return 0;
}

template <bool ToRgb>
constexpr ClassSpec kColourSpec{colourNames<ToRgb>, colourLaunches<ToRgb>};

}  // namespace

const OpEnvDef kOclNv21ToRgbDef = specDef<kOclNv21ToRgbClass, kColourSpec<true>>();
const OpEnvDef kOclRgbToNv21Def = specDef<kOclRgbToNv21Class, kColourSpec<false>>();

}  // namespace vorta::ovra::ocl
