// Elements of a caller's buffer held as 32-bit words in a staging buffer: float32, int32, float16,
// uint16 and uint8, by engine data type. The including program defines CALLER_READ or CALLER_WRITE.

#ifdef CALLER_READ
float callerElement(uint type, uint i) {
  switch (type) {
    case 49u: return float((stage[i >> 2] >> (8u * (i & 3u))) & 0xFFu);
    case 34u: return unpackHalf2x16(stage[i >> 1] >> (16u * (i & 1u))).x;
    case 82u: return float((stage[i >> 1] >> (16u * (i & 1u))) & 0xFFFFu);
    case 68u: return float(int(stage[i]));
    default: return uintBitsToFloat(stage[i]);
  }
}

#endif

#ifdef CALLER_WRITE
// Four consecutive elements from element `first` (a multiple of four), in whole words.
void storeCallerElements(uint type, uint first, vec4 v) {
  switch (type) {
    case 49u: {
      const uvec4 b = uvec4(clamp(roundEven(v), 0.0, 255.0));
      stage[first >> 2] = b.x | (b.y << 8) | (b.z << 16) | (b.w << 24);
      break;
    }
    case 34u:
      stage[first >> 1] = packHalf2x16(v.xy);
      stage[(first >> 1) + 1u] = packHalf2x16(v.zw);
      break;
    case 82u: {
      const uvec4 h = uvec4(clamp(roundEven(v), 0.0, 65535.0));
      stage[first >> 1] = h.x | (h.y << 16);
      stage[(first >> 1) + 1u] = h.z | (h.w << 16);
      break;
    }
    case 68u:
      for (int k = 0; k < 4; ++k) stage[first + k] = uint(int(roundEven(v[k])));
      break;
    default:
      for (int k = 0; k < 4; ++k) stage[first + k] = floatBitsToUint(v[k]);
      break;
  }
}
#endif
