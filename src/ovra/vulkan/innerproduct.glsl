// Inner product: each invocation computes one slice of four outputs of one batch item from the whole
// input. Weights are 4 x 4 blocks, [input position][output slice][input slice][input channel][output].
// With QUANT_TENSOR the tensors and weights are 8-bit and the bias int32: the products of the inputs'
// and weights' steps from their zero points are summed in integers, and the sum and bias are scaled to
// real values and requantised, by the eight words after the stated block {zero points of the input,
// weights, bias and output, then their scales}.
#extension GL_GOOGLE_include_directive : require
#include "storage_tensor.glsl"
#ifdef QUANT_TENSOR
#define PUSH_WORDS 19
#else
#define PUSH_WORDS 11
#endif

layout(constant_id = 3) const int kInW = 1;
layout(constant_id = 4) const int kInH = 1;
layout(constant_id = 9) const int kBias = 0;
layout(constant_id = 10) const int kActivation = 0;  // layer word 16: 1 ReLU, 2 ReLU6 (float kernels)

INPUT(0, src);
OUTPUT(1, dst);
#ifdef QUANT_TENSOR
QWORDS(2, weights);
QWORDS(3, bias);
#else
WEIGHTS(2, weights);
WEIGHTS(3, bias);  // one vec4 for each output slice
#endif

// {3, w, h, slices, plane} of the input and of the output, then the batch count.
layout(push_constant) uniform Push { uint words[PUSH_WORDS]; } p;

#ifdef QUANT_TENSOR
// The block's four words: word k holds the weights of the slice's four outputs for input channel k.
uvec4 weightWords(int block, int is, int os, int s) {
#ifdef IMAGE_STORAGE
  return texelFetch(weights, ivec3(is, os, s), 0);
#else
  return uvec4(weights[block], weights[block + 1], weights[block + 2], weights[block + 3]);
#endif
}

// The bias of a slice's four outputs, held in the weights' form (one block per output slice), so that
// a layer without one can bind its weights in its place.
ivec4 biasAt(int slice) {
#ifdef IMAGE_STORAGE
  return ivec4(texelFetch(bias, ivec3(0, slice, 0), 0));
#else
  return ivec4(bias[4 * slice], bias[4 * slice + 1], bias[4 * slice + 2], bias[4 * slice + 3]);
#endif
}
#endif

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int inSlices = int(p.words[3]), outSlices = int(p.words[8]);
  if (at.x >= int(p.words[6]) || at.y >= int(p.words[7]) || at.z >= outSlices * int(p.words[10])) return;
  const int batch = at.z / outSlices, slice = at.z % outSlices;
#ifdef QUANT_TENSOR
  const int inZero = int(p.words[11]), weightZero = int(p.words[12]);
  ivec4 sum = ivec4(0);
#else
  vec4 sum = kBias != 0 ? WEIGHT4(bias, slice) : vec4(0.0);
#endif
  for (int y = 0; y < kInH; ++y) {
    for (int x = 0; x < kInW; ++x) {
      for (int is = 0; is < inSlices; ++is) {
        const int s = y * kInW + x;
        const int block = ((s * outSlices + slice) * inSlices + is) * 4;
#ifdef QUANT_TENSOR
        const ivec4 v = QLOAD(src, x, y, batch * inSlices + is, kInW, kInH) - inZero;
        const uvec4 w = weightWords(block, is, slice, s);
        for (int k = 0; k < 4; ++k) sum += v[k] * (unpackBytes(w[k]) - weightZero);
#else
        const mat4 w = mat4(WEIGHT4(weights, block), WEIGHT4(weights, block + 1), WEIGHT4(weights, block + 2),
                            WEIGHT4(weights, block + 3));
        sum += w * LOAD(src, x, y, batch * inSlices + is, kInW, kInH);
#endif
      }
    }
  }
#ifdef QUANT_TENSOR
  vec4 real = vec4(sum) * (uintBitsToFloat(p.words[15]) * uintBitsToFloat(p.words[16]));
  if (kBias != 0) {
    real += vec4(biasAt(slice) - int(p.words[13])) * uintBitsToFloat(p.words[17]);
  }
  uvec4 q;
  for (int k = 0; k < 4; ++k) q[k] = requantise(real[k], uintBitsToFloat(p.words[18]), int(p.words[14]));
  QSTORE(dst, at.x, at.y, at.z, int(p.words[6]), int(p.words[7]), q);
#else
  if (kActivation == 1) sum = max(sum, vec4(0.0));
  if (kActivation == 2) sum = clamp(sum, vec4(0.0), vec4(6.0));
  STORE(dst, at.x, at.y, at.z, int(p.words[6]), int(p.words[7]), sum);
#endif
}
