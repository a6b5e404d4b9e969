/*
 * Gives the net's input tensor the caller's data, either by pointing the tensor at the caller's
 * buffer or by copying into the tensor's own memory. inputForward first undoes the binding of the
 * previous run, then tries a direct path when both sides have the same extents, and otherwise lets
 * generalPath choose a copy by element type and layout. Reads follow the caller's pitches and
 * writes the tensor's geometry, and every copy passes planarCheck or fitCheck before it writes.
 * InputEnv carries the state between runs: whether the tensor is bound, and the address of its own
 * memory to restore.
 */
#include "ovra/cpu/net_input.h"

#include "ovra/cpu/cpu_classes.h"
#include "ovra/cpu/io_layouts.h"

namespace vorta::ovra::cpu {
namespace {

// Element index in a packed NHWC tensor. U is uint64_t for addressing and Wide when the end of the
// data is computed for a size check. With c = 3, w = 4 and h = 2, the element b = 1, k = 2, y = 1,
// x = 3 is 2 + 12 * 3 + 9 = 47, the last of 48.
template <class U = uint64_t>
U denseNhwc(const Tensor& t, U b, U k, U y, U x) {
  return k + U{t.c} * t.w * (y + b * t.h) + U{t.c} * x;
}

// Elements from the caller's layout, with channels kStep and pixels xStep elements apart, to a
// planar tensor.
template <class Src, class Dst>
uint32_t toPlanar(const LayerIo& l, const CallerPitches& p, uint64_t kStep, uint64_t xStep, const Tensor& t,
                  bool floatTensor, uint64_t room) {
  // The size test comes before any write, and measures in elements of the destination type, which
  // may be wider than the caller's.
  RETURN_OVRA(planarCheck("Input", l, t, floatTensor, sizeof(Dst), room));
  const Src* src = reinterpret_cast<const Src*>(static_cast<uintptr_t>(l.data));
  Dst* dst = dataOf<Dst>(t);
  each4(dimsOfLayer(l), [&](uint64_t b, uint64_t k, uint64_t y, uint64_t x) {
    // Float tensors and the others place rows and planes differently, so the flag has to agree
    // with the one given to planarCheck.
    const uint64_t at = floatTensor ? floatPlanar(t, b, k, y, x) : paddedRows(t, b, k, y, x);
    dst[at] = static_cast<Dst>(src[b * p.batch + k * kStep + y * p.row + x * xStep]);
  });
  return kZelNOk;
}

// Interleaved input: channels are 1 apart and pixels p.x apart, so with p.x = 3 channel 1 of pixel
// 2 is element 7 of its row. planarToPlanar is the mirror case, with channels a plane apart and
// pixels 1 apart.
template <class Src, class Dst>
uint32_t nhwcToPlanar(const LayerIo& l, const CallerPitches& p, const Tensor& t, bool floatTensor,
                      uint64_t room) {
  return toPlanar<Src, Dst>(l, p, 1, p.x, t, floatTensor, room);
}

template <class Src, class Dst>
uint32_t planarToPlanar(const LayerIo& l, const CallerPitches& p, const Tensor& t, bool floatTensor,
                        uint64_t room) {
  return toPlanar<Src, Dst>(l, p, p.plane, 1, t, floatTensor, room);
}

// Rows of w elements from the caller's planar layout to a planar tensor.
template <class E>
uint32_t copyPlanarRows(const LayerIo& l, const CallerPitches& p, const Tensor& t, bool floatTensor,
                        uint64_t room) {
  // The bytes move unconverted, so E must be the element type of both sides; toPlanar serves the
  // pairs that differ.
  RETURN_OVRA(planarCheck("Input", l, t, floatTensor, sizeof(E), room));
  const Dims s = dimsOfLayer(l);
  const auto* src = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(l.data));
  auto* dst = dataOf<uint8_t>(t);
  for (uint64_t b = 0; b < s.n; ++b)
    for (uint64_t k = 0; k < s.c; ++k)
      for (uint64_t y = 0; y < s.h; ++y) {
        const uint64_t at =
            floatTensor ? floatPlanar(t, b, k, y, uint64_t{0}) : paddedRows(t, b, k, y, uint64_t{0});
        // Just the s.w elements of the row are written, and any padding behind them in the tensor
        // keeps its former content.
        std::memcpy(dst + at * sizeof(E), src + (b * p.batch + k * p.plane + y * p.row) * sizeof(E),
                    s.w * sizeof(E));
      }
  return kZelNOk;
}

// Five dims: rows of w elements from NCDHW, or elements from NDHWC, to the 5-D planar tensor.
template <class E>
uint32_t fiveD(const LayerIo& l, const CallerPitches& p, const Tensor& t, bool channelsLast, uint64_t room) {
  const Dims s = dimsOfLayer(l);
  // Row pitch of the tensor in elements. For NDHWC the caller's w is rounded up to a multiple of
  // 4, so 5 gives 8; for NCDHW the tensor's w is rounded up to its fifth extent.
  const uint64_t rt = channelsLast ? 4 * ((s.w + 3) / 4) : up(t.w, t.extents[4]);
  RETURN_OVRA(fitCheck("Input", l, t, room, [&] {
    const Wide rows = Wide{s.n} * s.c * s.d * s.h;
    // The last row counts up to its last element and not its padding: 6 rows of w = 5 at a pitch
    // of 8 end at index 5 * 8 + 4 = 44.
    return endOf(s, (rows - 1) * rt + s.w - 1, sizeof(E), true);
  }));
  const auto* src = reinterpret_cast<const E*>(static_cast<uintptr_t>(l.data));
  E* dst = dataOf<E>(t);
  for (uint64_t b = 0; b < s.n; ++b)
    for (uint64_t k = 0; k < s.c; ++k)
      for (uint64_t z = 0; z < s.d; ++z)
        for (uint64_t y = 0; y < s.h; ++y) {
          // The tensor nests batch, channel, depth, row. For NDHWC input this means that each pass
          // over a row gathers a single channel from the interleaved pixels, while NCDHW rows are
          // contiguous and move as blocks.
          E* row = dst + (((b * s.c + k) * s.d + z) * s.h + y) * rt;
          if (channelsLast) {
            for (uint64_t x = 0; x < s.w; ++x)
              row[x] = src[b * p.batch + z * p.plane + y * p.row + x * p.x + k];
          } else {
            std::memcpy(row, src + b * p.batch + k * p.volume + z * p.plane + y * p.row, s.w * sizeof(E));
          }
        }
  return kZelNOk;
}

// Dense transposes of the direct path (both sides packed).
template <class E>
uint32_t denseNchwToNhwc(const LayerIo& l, const Tensor& t, uint64_t room) {
  const Dims s = dimsOfLayer(l);
  RETURN_OVRA(fitCheck("Input", l, t, room, [&] {
    // The end is taken at the tensor's pitches, as the writes below use them; the caller's dims
    // say just which elements exist.
    return endOf(s, denseNhwc<Wide>(t, s.n - 1, s.c - 1, s.h - 1, s.w - 1), sizeof(E));
  }));
  const auto* src = reinterpret_cast<const E*>(static_cast<uintptr_t>(l.data));
  E* dst = dataOf<E>(t);
  each4(s, [&](uint64_t b, uint64_t k, uint64_t y, uint64_t x) {
    // The source is packed by the caller's dims, while the destination index uses the tensor's c,
    // w and h.
    dst[denseNhwc(t, b, k, y, x)] = src[((b * l.dims[1] + k) * l.dims[2] + y) * l.dims[3] + x];
  });
  return kZelNOk;
}

template <class E>
uint32_t denseNhwcToNchw(const LayerIo& l, const Tensor& t, uint64_t room) {
  const Dims s = dimsOfLayer(l);
  RETURN_OVRA(fitCheck("Input", l, t, room, [&] {
    return endOf(s, ((Wide{s.n - 1} * s.c + s.c - 1) * s.h + s.h - 1) * s.w + s.w - 1, sizeof(E));
  }));
  const auto* src = reinterpret_cast<const E*>(static_cast<uintptr_t>(l.data));
  E* dst = dataOf<E>(t);
  each4(s, [&](uint64_t b, uint64_t k, uint64_t y, uint64_t x) {
    // Both sides are packed by the caller's dims here, without the padding that the tensor's
    // extents may ask for.
    dst[((b * s.c + k) * s.h + y) * s.w + x] = src[((b * s.h + y) * s.w + x) * s.c + k];
  });
  return kZelNOk;
}

// The direct path gives the tensor the caller's element type, which must not make it outgrow the bytes
// it holds: the next run would find it larger than its block.
uint32_t takeType(Tensor& t, uint32_t type, uint64_t room) {
  // cpuTensorBytes computes from the tensor itself, so the new type is put in first and the old
  // one restored on failure. A tight uint8 tensor of 300 elements holds 300 bytes and would need
  // 1200 as float32, so it is refused. A room of UINT64_MAX is refused as well.
  const uint32_t own = t.dataType;
  t.dataType = type;
  if (room != UINT64_MAX && cpuTensorBytes(t) <= room) return kZelNOk;
  t.dataType = own;
  OVRA_REPORT("[ERROR] The input tensor of %llu bytes cannot take the data type %u.",
              static_cast<unsigned long long>(room), type);
  return kZelNBadArgument;
}

// The tensor may take the caller's buffer only where the caller's items, at the tensor's pitches,
// cover every byte that the net's layers read of it: caller dims smaller than the tensor's are copied.
bool bindable(const LayerIo& l, const Tensor& t, const CallerPitches& p) {
  const uint64_t n = l.dims[0], c = l.dims[1], h = l.dims[2], w = l.dims[3];
  const uint32_t type = l.dataType;
  const uint64_t bytes = cpuTensorBytes(t);
  // The caller's n items at their batch pitch must reach the tensor's full size, so one caller
  // item against a tensor of two is copied instead.
  if (bytes == UINT64_MAX || Wide{n} * p.batch * elementSize(type) < bytes) return false;
  switch (static_cast<Layout>(l.layout)) {
    case Layout::kPlanar:
      // Float rows are tight and the whole plane is rounded up. For h = 3, w = 5 and a second
      // extent of 4, the caller must have a row pitch of 5 and a plane pitch of 16.
      if (is(type, DType::kFloat32)) {
        const uint64_t plane = up(uint64_t{t.h} * t.w, t.extents[1]);
        return p.row == w && p.plane == plane && c * plane == p.batch;
      }
      if (is(type, DType::kUint8) || is(type, DType::kUint16)) {
        // For these types each row is rounded up instead: w = 5 with a fourth extent of 4 asks for
        // a row pitch of 8 and a plane pitch of 8 * h.
        const uint64_t rt = up(t.w, t.extents[3]);
        return p.row == rt && p.plane == rt * h && p.batch == c * rt * h;
      }
      // Other planar types are not bound.
      return false;
    // NHWC binds when fully packed: c = 3, w = 4 and h = 2 need pitches of 3, 12 and 24.
    case Layout::kNhwc: return p.x == c && p.row == c * w && p.batch == p.row * h;
    case Layout::kPlanar5D: {
      // Rows of w rounded up to the fifth extent, h of them a plane, d planes a volume.
      const uint64_t d = l.dims[4], rt = up(t.w, t.extents[4]);
      return p.row == rt && p.plane == rt * h && p.volume == p.plane * d && p.batch == p.volume * c;
    }
    case Layout::kNdhwc: {
      const uint64_t d = l.dims[4];
      return p.x == c && p.row == c * w && p.plane == p.row * h && p.batch == p.plane * d;
    }
    default: {
      // Image layouts: one image whose planes and chroma rows lie where the tensor keeps them: the
      // chroma right after the h luma rows, the second chroma plane of 4:2:0 a quarter, of 4:2:2 half
      // a luma plane further, their rows half a luma row apart.
      const uint64_t rt = up(t.w, t.extents[3]), luma = rt * h;
      if (n != 1 || p.row != rt) return false;
      if (is(l.layout, Layout::kYv12) || is(l.layout, Layout::kI420)) {
        // For w = 16 and h = 8 the luma takes 128 bytes, and each chroma plane has 4 rows of 8,
        // which is 32, a quarter of it. If rounding to the second extent made the plane larger,
        // the second chroma plane would lie elsewhere than the tensor expects it.
        return w == p.row && w % 8 == 0 && p.plane == luma && p.chromaRow == rt / 2 &&
               up(p.chromaRow * (h / 2), l.extents[1]) == luma / 4;
      }
      if (is(l.layout, Layout::kYuv422P)) {
        // Here the chroma keeps all h rows: for w = 16 and h = 8 that is 8 rows of 8, or 64, half
        // of the 128 luma bytes.
        return w == p.row && p.row % 8 == 0 && p.plane == luma && p.chromaRow == rt / 2 &&
               up(p.chromaRow * h, l.extents[1]) == luma / 2;
      }
      // The interleaved chroma has the luma's row pitch, so it is enough that it starts right
      // after the luma.
      if (is(l.layout, Layout::kNv21) || is(l.layout, Layout::kNv12))
        return p.row % 8 == 0 && p.plane == luma;
      return p.row % 8 == 0;
    }
  }
}

// Points the tensor at the caller's buffer, which must then stay valid as long as the net reads
// the tensor. Callers test bindable first, since nothing is checked here.
void bind(InputEnv& env, const LayerIo& l, Tensor& t) {
  // The own address is saved just when no binding is in place; saving it again would replace it
  // with a caller's address and lose the tensor's memory.
  if (env.bound == 0) env.ownData = t.data;
  env.bound = 1;
  t.data = l.data;
}

uint32_t channelCheck(const LayerIo& l, uint32_t want, const char* message) {
  if (l.dims[1] == want) return kZelNOk;
  OVRA_REPORT("%s", message);
  return kZelNBadArgument;
}

// Caller uint8 images into a uint8 tensor.
uint32_t moveImage(InputEnv& env, const LayerIo& l, Tensor& t, const CallerPitches& p, uint64_t room) {
  const uint32_t layout = l.layout;
  const bool semi = is(layout, Layout::kNv21) || is(layout, Layout::kNv12);
  const bool planar420 = is(layout, Layout::kYv12) || is(layout, Layout::kI420);
  const bool planar422 = is(layout, Layout::kYuv422P);
  const bool single = is(layout, Layout::kYuyv) || is(layout, Layout::kYuyvAlt);
  // The range test relies on the single-plane layouts standing together in the enumeration, from
  // kYPlane to kVuPlane.
  const bool plane =
      layout >= static_cast<uint32_t>(Layout::kYPlane) && layout <= static_cast<uint32_t>(Layout::kVuPlane);
  if (semi) RETURN_OVRA(channelCheck(l, 2, "[ERROR] Wrong channel size in NV21 or NV12 format!"));
  if (planar420) RETURN_OVRA(channelCheck(l, 2, "[ERROR] Wrong channel size in YV12 or I420 format!"));
  if (planar422) RETURN_OVRA(channelCheck(l, 2, "[ERROR] Wrong channel size in YUV422P format!"));
  if (single) RETURN_OVRA(channelCheck(l, 1, "[ERROR] The YUYV's channel size is wrong in input layer!"));
  if (plane) {
    if (l.dims[1] != 1) {
      OVRA_REPORT("[ERROR] Wrong channel size (%d) in Y/U/V format!\n", l.dims[1]);
      return kZelNBadArgument;
    }
    // Single planes are not converted, so the tensor has to have the very same layout.
    if (t.layout != layout) {
      OVRA_REPORT("Error: Unsupported Data Layout (%d).\n", layout);
      return kZelNUnsupported;
    }
  }
  const uint64_t n = l.dims[0], h = l.dims[2], w = l.dims[3];
  const uint64_t rt = up(t.w, t.extents[3]), luma = rt * t.h;
  const auto* src = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(l.data));
  auto* dst = dataOf<uint8_t>(t);
  // NV21 and NV12 differ in the order of the two chroma bytes, so a mismatch is settled by
  // swapping each pair during the copy.
  const bool swapPairs = semi && t.layout != layout;
  if (semi && !is(t.layout, Layout::kNv21) && !is(t.layout, Layout::kNv12)) {
    OVRA_REPORT("[ERROR] Unsupported data layout transform in Input OpEnv!");
    return kZelNUnsupported;
  }
  // Swapping has to rewrite bytes, which rules out sharing the caller's buffer.
  if (!swapPairs && bindable(l, t, p)) {
    bind(env, l, t);
    return kZelNOk;
  }
  // A tensor without memory of its own can be served by binding, which has just been ruled out.
  if (t.data == 0) return kZelNBadArgument;
  // The caller's dims place the bytes read, the tensor's geometry the bytes written: its chroma after
  // its own rows, its items of its c planes.
  const uint64_t planes = semi || planar420 || planar422 ? 2 : 1;
  RETURN_OVRA(fitCheck(
      "Input", l, t, room, [&] { return imageEnd<Wide>(n, planes, t); }, true));
  for (uint64_t b = 0; b < n; ++b) {
    const uint8_t* s = src + b * p.batch;
    // Items of the tensor are t.c luma-sized planes apart, whatever the caller's batch pitch is.
    uint8_t* o = dst + b * t.c * luma;
    copyRows(o, rt, s, p.row, w, h);
    if (semi) {
      for (uint64_t i = 0; i < semiChromaRows(h); ++i) {
        const uint8_t* from = s + p.plane + i * p.row;
        uint8_t* to = o + luma + i * rt;
        if (swapPairs) {
          // x ^ 1 exchanges neighbours: byte 0 comes from 1 and byte 1 from 0, then 2 from 3.
          for (uint64_t x = 0; x < w; ++x) to[x] = from[x ^ 1];
        } else {
          std::memcpy(to, from, w);
        }
      }
    } else if (planar420) {
      // In the caller's buffer the second chroma plane starts after the first one rounded up to
      // the second extent. In the tensor it starts a quarter of the luma size after the first:
      // with a row pitch of 16 and 8 rows, at bytes 160 and 128.
      const uint64_t second = p.plane + up(p.chromaRow * (h / 2), l.extents[1]);
      for (uint64_t i = 0; i < h / 2; ++i) {
        std::memcpy(o + luma + i * (rt / 2), s + p.plane + i * p.chromaRow, w / 2);
        std::memcpy(o + luma + luma / 4 + i * (rt / 2), s + second + i * p.chromaRow, w / 2);
      }
    } else if (planar422) {
      const uint64_t second = p.plane + up(p.chromaRow * h, l.extents[1]);
      for (uint64_t i = 0; i < h; ++i) {
        // Two chroma rows share one row pitch of the tensor, side by side. With w = 16 and a pitch
        // of 16, rows 0 to 3 start 0, 8, 16 and 24 bytes after the luma.
        const uint64_t to = luma + (i & 1) * (w / 2) + (i >> 1) * rt;
        std::memcpy(o + to, s + p.plane + i * p.chromaRow, w / 2);
        std::memcpy(o + to + luma / 2, s + second + i * p.chromaRow, w / 2);
      }
    }
  }
  return kZelNOk;
}

// A planar input binds the caller's buffer where the tensor can take it, else is copied row by row.
template <class E>
uint32_t bindOrCopyPlanar(InputEnv& env, const LayerIo& l, const CallerPitches& p, Tensor& t,
                          bool floatTensor, uint64_t room) {
  if (bindable(l, t, p)) {
    bind(env, l, t);
    return kZelNOk;
  }
  // Own memory is needed just for the copy, so this test comes after the attempt to bind.
  if (t.data == 0) return kZelNBadArgument;
  return copyPlanarRows<E>(l, p, t, floatTensor, room);
}

// Chooses by the caller's element type first, then by the tensor's type, then by layout. Planar
// float and uint8 input and the image layouts may end up bound; the remaining cases that move data
// copy it, and unsupported pairs are reported.
uint32_t generalPath(InputEnv& env, const LayerIo& l, Tensor& t, uint64_t room) {
  const CallerPitches p = callerPitches(l);
  const uint32_t type = l.dataType;
  const uint32_t layout = l.layout;
  // Input without a type has nothing to move and succeeds if the tensor has no type either;
  // inputForward lets its null data pointer through for this case.
  if (is(type, DType::kNone)) return isType(t, DType::kNone) ? kZelNOk : kZelNBadArgument;
  if (is(type, DType::kFloat32)) {
    if (!isType(t, DType::kFloat32)) {
      OVRA_REPORT("Error: Unsupported Data Type in Input_OpEnv_Neon.");
      return kZelNUnsupported;
    }
    if (is(layout, Layout::kPlanar)) return bindOrCopyPlanar<float>(env, l, p, t, true, room);
    if (t.data == 0) return kZelNBadArgument;
    if (is(layout, Layout::kNhwc)) return nhwcToPlanar<float, float>(l, p, t, true, room);
    if (is(layout, Layout::kPlanar5D)) {
      return is(t.layout, Layout::kPlanar5D) ? fiveD<float>(l, p, t, false, room) : kZelNOk;
    }
    if (is(layout, Layout::kNdhwc)) {
      if (!is(t.layout, Layout::kPlanar5D)) return kZelNUnsupported;
      return fiveD<float>(l, p, t, true, room);
    }
    OVRA_REPORT("Error: Unsupported Data Layout.");
    return kZelNUnsupported;
  }
  if (is(type, DType::kUint8)) {
    // Bytes become floats by value, without scaling, so 255 turns into 255.0f. The conversion
    // always needs the tensor's own memory.
    if (isType(t, DType::kFloat32)) {
      if (t.data == 0) return kZelNBadArgument;
      if (is(layout, Layout::kPlanar)) return planarToPlanar<uint8_t, float>(l, p, t, true, room);
      if (is(layout, Layout::kNhwc)) return nhwcToPlanar<uint8_t, float>(l, p, t, true, room);
      OVRA_REPORT("[ERROR] The data type of output.");
      return kZelNBadArgument;
    }
    if (!isType(t, DType::kUint8)) {
      OVRA_REPORT("Error: Unsupported Data Layout.");
      return kZelNUnsupported;
    }
    if (is(layout, Layout::kPlanar)) return bindOrCopyPlanar<uint8_t>(env, l, p, t, false, room);
    if (is(layout, Layout::kNhwc)) {
      if (t.data == 0) return kZelNBadArgument;
      return nhwcToPlanar<uint8_t, uint8_t>(l, p, t, false, room);
    }
    if (is(layout, Layout::kPlanar5D)) {
      if (t.data == 0) return kZelNBadArgument;
      return fiveD<uint8_t>(l, p, t, false, room);
    }
    const bool image = is(layout, Layout::kNv21) || is(layout, Layout::kNv12) || is(layout, Layout::kYv12) ||
                       is(layout, Layout::kI420) || is(layout, Layout::kYuv422P) ||
                       is(layout, Layout::kYuyv) || is(layout, Layout::kYuyvAlt) ||
                       (layout >= static_cast<uint32_t>(Layout::kYPlane) &&
                        layout <= static_cast<uint32_t>(Layout::kVuPlane));
    if (image) return moveImage(env, l, t, p, room);
    OVRA_REPORT("Error: Unsupported Data Layout (%d).\n", layout);
    return kZelNUnsupported;
  }
  if (is(type, DType::kUint16)) {
    if (is(layout, Layout::kPlanar) || is(layout, Layout::kNhwc)) {
      if (!is(t.layout, Layout::kPlanar)) {
        OVRA_REPORT(is(layout, Layout::kPlanar)
                        ? "[ERROR] Unsupported data layout in NCHW2NCHW(U16) of input."
                        : "[ERROR] Unsupported data layout in NHWC2NCHW(U16) of input.");
        return kZelNUnsupported;
      }
      if (t.data == 0) return kZelNBadArgument;
      // Planar uint16 is copied even where it could be bound; binding for this type happens on the
      // direct path of inputForward.
      return is(layout, Layout::kPlanar) ? copyPlanarRows<uint16_t>(l, p, t, false, room)
                                         : nhwcToPlanar<uint16_t, uint16_t>(l, p, t, false, room);
    }
    OVRA_REPORT("[ERROR] Unsupported data layout in input(U16).");
    return kZelNUnsupported;
  }
  OVRA_REPORT("Error: Unsupported Data Type in Input_OpEnv_Neon.");
  return kZelNUnsupported;
}

}  // namespace

uint32_t inputForward(Net* net, uint32_t envOffset, uint32_t layer) {
  OpView v(net, envOffset, layer);
  auto& env = *at<InputEnv>(net, envOffset);
  const LayerIo& l = v.params<LayerIo>();
  Tensor* t = v.output();
  if (t == nullptr) {
    OVRA_REPORT("Error: the Input layer has no tensor.");
    return kZelNBadArgument;
  }
  // A binding lasts one run: each run decides afresh where the tensor's data lies.
  if (env.bound != 0) {
    // Restored before the checks that follow, so that a run which stops at one of them does not
    // leave the tensor on the previous caller's buffer.
    t->data = env.ownData;
    env.bound = 0;
  }
  // The batch count is read as signed, so 0 and negative values both mean that there is nothing to
  // do, which is a success.
  if (static_cast<int32_t>(l.dims[0]) < 1) return kZelNOk;
  // What the tensor holds by the type, layout and dims it has now, which the net's memory plan gave it
  // room for: every copy below stays inside it.
  const uint64_t room = cpuTensorBytes(*t);
  if (l.data == 0 && !is(l.dataType, DType::kNone)) {
    OVRA_REPORT("Error: input data %p, tensor data %p.", reinterpret_cast<void*>(l.data), dataOf(*t));
    return kZelNBadArgument;
  }
  // The direct path wants equal extents and leaves tensors with these roundings of planes or rows
  // to generalPath, because the dense transposes write packed elements and know no padding.
  const bool direct = std::memcmp(l.extents, t->extents, sizeof(l.extents)) == 0 && t->extents[1] != 4 &&
                      t->extents[3] != 4 && t->extents[3] != 8;
  if (direct) {
    const uint32_t type = l.dataType;
    const bool movable = is(type, DType::kUint16) || is(type, DType::kUint8) || is(type, DType::kFloat32);
    if (l.layout == t->layout) {
      // The tensor takes the caller's type, so no conversion follows: uint8 input to a float
      // tensor makes it a uint8 tensor. The room was measured under the old type and still limits
      // it. If binding then fails, generalPath copies with the new type in place.
      RETURN_OVRA(takeType(*t, type, room));
      const CallerPitches p = callerPitches(l);
      if (bindable(l, *t, p)) {
        bind(env, l, *t);
        return kZelNOk;
      }
    } else if (is(l.layout, Layout::kPlanar) && is(t->layout, Layout::kNhwc)) {
      if (!movable) {
        OVRA_REPORT("Error, data type doesn't support! ");
        return kZelNBadArgument;
      }
      RETURN_OVRA(takeType(*t, type, room));
      if (t->data == 0) return kZelNBadArgument;
      if (is(type, DType::kFloat32)) return denseNchwToNhwc<float>(l, *t, room);
      if (is(type, DType::kUint16)) return denseNchwToNhwc<uint16_t>(l, *t, room);
      // uint8 is what remains, as movable has excluded all but three types.
      return denseNchwToNhwc<uint8_t>(l, *t, room);
    } else if (is(l.layout, Layout::kNhwc) && is(t->layout, Layout::kPlanar)) {
      // The dense move the other way, then the general path writes the planar layout over it: the
      // padding of the tensor's planes or rows keeps what the dense move put there.
      if (!movable) {
        OVRA_REPORT("Error, data type doesn't support! ");
        return kZelNBadArgument;
      }
      RETURN_OVRA(takeType(*t, type, room));
      if (t->data == 0) return kZelNBadArgument;
      if (is(type, DType::kFloat32)) {
        RETURN_OVRA(denseNhwcToNchw<float>(l, *t, room));
      } else if (is(type, DType::kUint16)) {
        RETURN_OVRA(denseNhwcToNchw<uint16_t>(l, *t, room));
      } else {
        RETURN_OVRA(denseNhwcToNchw<uint8_t>(l, *t, room));
      }
    } else {
      // Other layout pairs end here and are not handed to generalPath, although it might know them
      // for different extents.
      OVRA_REPORT("Error, data layout doesn't support! ");
      return kZelNBadArgument;
    }
  }
  return generalPath(env, l, *t, room);
}

// A stored binding means nothing in a new net: only a run binds the tensor to caller memory.
uint32_t inputCreate(Net* net, uint32_t env, uint32_t, uint32_t) {
  auto& e = *at<InputEnv>(net, env);
  // Clearing this flag is what matters, since ownData is read back only while it is set.
  e.bound = 0;
  e.ownData = 0;
  return kZelNOk;
}

// The work lies in create and forward. The env owns no memory to release: ownData is just an
// address kept for restoring the tensor.
const OpEnvDef kInputDef = {
    .head = {kIoEnvSize, initOpEnv<kCpuInputClass, kIoEnvSize>, ZelN_ObjectReleaseNoOp},
    .create = inputCreate,
    .destroy = ZelN_OpEnvNoOp,
    .reshape = ZelN_OpEnvReshapeNoOp,
    .forward = inputForward,
    .preForward = nullptr,
    .bind = [](Net*, uint32_t, uint32_t) {},
};

}  // namespace vorta::ovra::cpu
