// Kernels of the layer's tests: a buffer update and an image read.
__kernel void scale_add(__global int* data, int scale, int offset) {
  const size_t i = get_global_id(0);
  data[i] = data[i] * scale + offset;
}

// Unpacks an RGBA texel image (four elements per texel) into a plain row-major buffer.
__kernel void unpack(__read_only image2d_t source, __global float* target, int width) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  const sampler_t nearest = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_NONE | CLK_FILTER_NEAREST;
  const float4 texel = read_imagef(source, nearest, (int2)(x, y));
  vstore4(texel * SCALE, 0, target + y * width + 4 * x);
}
