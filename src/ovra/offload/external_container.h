#pragma once

#include <cstdint>

// The model container of an external-SDK op, stored inside the parameter blob (little-endian): a
// head with the counts and the model's name and place, then one 128-byte tensor record per input and
// per output. The model data runs from its offset to the container's end.

namespace vorta::ovra {

inline constexpr uint32_t kExtMagic = 0x41514353;  // "SCQA"
/// The lowest accepted version, compared with the version word shifted right by 4.
inline constexpr uint32_t kExtMinVersion = 0x301;

inline constexpr uint32_t kExtVersionAt = 0;
inline constexpr uint32_t kExtMagicAt = 4;
inline constexpr uint32_t kExtModeAt = 8;
inline constexpr uint32_t kExtInputsAt = 16;
inline constexpr uint32_t kExtOutputsAt = 20;
inline constexpr uint32_t kExtNameAt = 24;
inline constexpr uint32_t kExtNameSize = 96;
inline constexpr uint32_t kExtDataOffsetAt = 120;
inline constexpr uint32_t kExtRecordsAt = 144;
inline constexpr uint32_t kExtRecordSize = 128;

// A tensor record: the type word, the shape as batch, height, width, channels, and the name.
inline constexpr uint32_t kExtRecordTypeAt = 0;
inline constexpr uint32_t kExtRecordShapeAt = 4;
inline constexpr uint32_t kExtRecordNameAt = 20;
inline constexpr uint32_t kExtRecordNameSize = kExtRecordSize - kExtRecordNameAt;

/// The external op's kinds that reach an SDK.
enum class ExtKind : uint32_t { kSnap = 8, kSnpe = 9, kQnn = 10 };

}  // namespace vorta::ovra
