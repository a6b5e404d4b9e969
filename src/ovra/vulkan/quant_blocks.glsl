// What the 8-bit kernels of the layers that carry a multiplier and shift share: their weights in the
// 8-bit convolution's 4 x 4 blocks (conv_weights.h), bound as `weights`, and their requantiser.

// Weight (o, i, tap) less `zero`: byte i % 4 of word o % 4 of block (tap, o / 4, i / 4).
int blockWeight(int o, int i, int tap, int inSlices, int outSlices, int zero) {
#ifdef IMAGE_STORAGE
  const uint word = texelFetch(weights, ivec3(i / 4, o / 4, tap), 0)[o % 4];
#else
  const uint word = weights[((tap * outSlices + o / 4) * inSlices + i / 4) * 4 + o % 4];
#endif
  return int((word >> (8 * (i % 4))) & 0xFFu) - zero;
}

// The requantiser:
// clamp(((sum x multiplier + 2^(shift - 1)) >> shift) + zero, 0, 255) in 64 bits, the shift arithmetic.
uint requantiseShifted(int sum, int multiplier, int shift, int zero) {
  int hi, lo;
  imulExtended(sum, multiplier, hi, lo);
  uint carry;
  const uint low = uaddCarry(uint(lo), shift <= 32 ? 1u << (shift - 1) : 0u, carry);
  hi += int(carry) + (shift > 32 ? 1 << (shift - 33) : 0);
  int r;
  if (shift >= 32) {
    r = hi >> (shift - 32);
  } else {
    const int top = hi >> shift;
    const uint bottom = (low >> shift) | (uint(hi) << (32 - shift));
    // A result beyond 32 bits is beyond every byte.
    r = top == (int(bottom) >> 31) ? int(bottom) : (top < 0 ? -512 : 512);
  }
  return uint(clamp(clamp(r, -512, 512) + zero, 0, 255));
}
