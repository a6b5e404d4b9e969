#pragma once

// The RAW stages' fatal checks, reported as these stages report them: the check as the stage's own
// source writes it (type constants spelled out, as the image core's type macro expands), the
// function that the caller called, and the source name of the stage's family.

#include "image/mqv/error.h"

namespace vorta {

/// Source names in the RAW stages' reports.
inline constexpr char kRawProcessSource[] = "raw_process";  ///< warps, gains, shading, selection, previews
inline constexpr char kAlignSource[] = "align";             ///< homography records, histograms, crop
inline constexpr char kDemosaicSource[] = "demosaic";       ///< the demosaic framework
inline constexpr char kRawEngineSource[] = "rawEngine";     ///< green equilibration

}  // namespace vorta

/// Fatal unless expr holds: "Assert occurs: <text>, at <function>:<source>:<line>: ".
#define RAW_ASSERT(expr, text, function, source)                                     \
  do {                                                                               \
    if (!(expr)) ::vorta::mqv::assertFailed((text), (function), (source), __LINE__); \
  } while (0)

/// Fatal: "Error occurs (<status text>) at <function>:<source>:<line>: <message>".
#define RAW_ERROR(code, function, source, ...) \
  ::vorta::mqv::errorFailed((code), (function), (source), __LINE__, __VA_ARGS__)
