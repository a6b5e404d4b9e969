#pragma once

// The exponential and reciprocal of the vector paths of the smooth activations, lane by lane, so that
// every machine gives the same bits: a clamped range reduction by ln 2 in two parts, a degree-5
// polynomial and the power of two placed in the exponent field.

namespace vorta::ovra {

/// e^a for a clamped to [-88.3762626647949, 88.3762626647949].
float vectorExp(float a);
/// The same exponential with every product and sum rounded on its own (no fused multiply-add), as
/// Softmax's vector path takes it.
float vectorExpUnfused(float a);

/// 1 / v as the vector paths take it: the reciprocal estimate refined by one Newton-Raphson step.
float vectorReciprocal(float v);

}  // namespace vorta::ovra
