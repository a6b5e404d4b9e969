// The colour conversions of 8-bit pixels in 16-bit fixed point, rounded at the half and saturated,
// as the CPU operators compute them.

int saturateByte(int v) { return clamp(v, 0, 255); }

ivec3 yuvToRgb(int y, int u, int v) {
  const int luma = (y << 16) | 32768, d = u - 128, e = v - 128;
  return ivec3(saturateByte((luma + 91881 * e) >> 16), saturateByte((luma - 22544 * d - 46793 * e) >> 16),
               saturateByte((luma + 116130 * d) >> 16));
}

ivec3 rgbToYuv(ivec3 c) {
  return ivec3(saturateByte((19595 * c.r + 38470 * c.g + 7471 * c.b + 32768) >> 16),
               saturateByte((-11056 * c.r - 21712 * c.g + 32768 * c.b + 8421376) >> 16),
               saturateByte((32768 * c.r - 27440 * c.g - 5328 * c.b + 8421376) >> 16));
}
