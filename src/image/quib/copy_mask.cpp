/*
 * Copies the elements whose mask byte is non-zero, using a kernel compiled for the element size in
 * bytes and looked up in a table by that size.
 */
#include "image/quib/copy_mask.h"

#include <array>
#include <cstring>
#include <utility>

#include "image/quib/log.h"

namespace vorta::qb {
namespace {

template <int kEsz>
void copyMask(const uint8_t* src, uint64_t sstep, const uint8_t* mask, uint64_t mstep, uint8_t* dst,
              uint64_t dstep, Size size) {
  for (int y = 0; y < size.height; ++y, src += sstep, mask += mstep, dst += dstep) {
    for (int x = 0; x < size.width; ++x) {
      // Elements with a zero mask byte keep their old content in dst. The mask has one byte per
      // element, not per channel.
      if (mask[x]) std::memcpy(dst + x * kEsz, src + x * kEsz, kEsz);
    }
  }
}

// Every size up to 16 has a kernel, so 8-bit data of 5 or 7 channels copies under a mask too.
template <int... kSizes>
constexpr auto makeTable(std::integer_sequence<int, kSizes...>) {
  // The null entry 0 shifts the kernels so that the byte size is the index: 3 finds copyMask<3>.
  return std::array<CopyMaskFunc, sizeof...(kSizes) + 1>{nullptr, copyMask<kSizes + 1>...};
}

constexpr auto kCopyMaskTable = makeTable(std::make_integer_sequence<int, kMaxMaskedElement>{});

}  // namespace

CopyMaskFunc getCopyMaskFunc(uint64_t esz) {
  const uint64_t N = kMaxMaskedElement + 1;
  QB_Assert(esz < N, 71, "Only support element size (%d) <= %d", static_cast<int>(esz),
            static_cast<int>(N - 1));
  return kCopyMaskTable[esz];
}

}  // namespace vorta::qb
