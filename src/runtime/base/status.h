#pragma once

#include <cstdint>

namespace vorta {

/// The result of every entry point and stage: 0 is success. Module calls pass other values, including
/// negative ones, on unchanged.
using Status = int32_t;

inline constexpr Status kOk = 0;
inline constexpr Status kInvalidArgument = 2;  ///< Also a null pointer.
inline constexpr Status kNoMemory = 4;
inline constexpr Status kBadState = 5;
inline constexpr Status kCancelled = 6;

}  // namespace vorta

/// Returns from the calling function with the status of `expr` when it is not success.
#define RETURN_IF_ERROR(expr)                                \
  do {                                                       \
    const ::vorta::Status vorta_status_ = (expr);            \
    if (vorta_status_ != ::vorta::kOk) return vorta_status_; \
  } while (0)
