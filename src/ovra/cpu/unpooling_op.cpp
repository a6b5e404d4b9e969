#include "ovra/cpu/unpooling_op.h"

#include <algorithm>

#include "runtime/base/arith.h"

namespace vorta::ovra::cpu {
namespace {

// Mask entries are whole numbers in float, truncated as the processor converts them.
int32_t indexOf(float v) { return saturate_trunc<int32_t>(v); }

}  // namespace

uint32_t mf_ZelN_Unpooling_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const Tensor* x = op.input(0);
  const Tensor* m = op.input(1);
  const Tensor* o = op.output(0);
  if (!x || !m || !o || !dataOf<void>(*x) || !dataOf<void>(*m) || !dataOf<void>(*o)) {
    OVRA_REPORT("Error: unpooling needs its values, its mask and its output.");
    return kZelNBadArgument;
  }
  if (m->h != x->h || m->w != x->w) {
    OVRA_REPORT("[ERROR] The parameters between mask(h:%d w:%d) and input(h:%d, w:%d) is wrong in unpooling",
                m->h, m->w, x->h, x->w);
    return kZelNBadArgument;
  }
  if (!isType(*x, DType::kFloat32)) {
    OVRA_REPORT("[ERROR] Unsupported data type(%d).", x->dataType);
    return kZelNBadArgument;
  }
  // The mask is read as float32 whatever its type says; one of narrower elements would be read past.
  if (elementSize(m->dataType) != sizeof(float)) {
    OVRA_REPORT("Error: a mask of %u-byte elements cannot be read as float32.", elementSize(m->dataType));
    return kZelNBadArgument;
  }
  // The mask, with its own channel count and planes, and the output hold every plane of the values.
  if (m->n < x->n || m->c < x->c || o->n < x->n || o->c < x->c) {
    OVRA_REPORT("Error: mask %ux%u and output %ux%u do not cover values %ux%u.", m->n, m->c, o->n, o->c, x->n,
                x->c);
    return kZelNBadArgument;
  }
  const uint64_t xPlane = floatPlane(*x), mPlane = floatPlane(*m), oPlane = floatPlane(*o);
  const uint64_t count = uint64_t{x->h} * x->w;
  const float* values = dataOf<const float>(*x);
  const float* mask = dataOf<const float>(*m);
  // Every index must land inside its output plane before anything is written.
  for (uint64_t p = 0; p < uint64_t{x->n} * x->c; ++p) {
    const float* mp = mask + (p / x->c * m->c + p % x->c) * mPlane;
    for (uint64_t k = 0; k < count; ++k) {
      const int32_t i = indexOf(mp[k]);
      if (i < 0 || static_cast<uint32_t>(i) >= oPlane) {
        OVRA_REPORT("Error: mask entry %g of plane %llu lies outside the output plane of %llu.", mp[k],
                    static_cast<unsigned long long>(p), static_cast<unsigned long long>(oPlane));
        return kZelNBadArgument;
      }
    }
  }
  float* out = dataOf<float>(*o);
  std::fill_n(out, uint64_t{o->n} * o->c * oPlane, 0.0f);
  for (uint32_t b = 0; b < x->n; ++b) {
    for (uint32_t ch = 0; ch < x->c; ++ch) {
      const float* xp = values + (uint64_t{b} * x->c + ch) * xPlane;
      const float* mp = mask + (uint64_t{b} * m->c + ch) * mPlane;
      float* op = out + (uint64_t{b} * o->c + ch) * oPlane;
      // In index order, so that of two values aimed at one place the later stays.
      for (uint64_t k = 0; k < count; ++k) op[indexOf(mp[k])] = xp[k];
    }
  }
  return kZelNOk;
}

const OpEnvDef kUnpoolingDef = opEnvDef<kUnpoolingEnvSize, initOpEnv<kCpuUnpoolingClass, kUnpoolingEnvSize>,
                                        ZelN_OpEnvNoOp, mf_ZelN_Unpooling_OpEnv_Forward>();

}  // namespace vorta::ovra::cpu
