#pragma once

#include <cstdint>

namespace vorta {

/// The result of every entry point and stage: 0 is success. It is the exported integer itself (one
/// `int32_t`, passed and returned in a register like one), so converting either way costs nothing, but a
/// call whose status is dropped does not compile: a caller handles it, or discards it with a cast and the
/// reason beside it. A module's own codes, negative ones included, are translated once where that module
/// is called and then travel as they are.
class [[nodiscard]] Status {
 public:
  constexpr Status() = default;
  constexpr Status(int32_t code) : code_(code) {}  // NOLINT(google-explicit-constructor): codes are integers
  constexpr operator int32_t() const { return code_; }  // NOLINT(google-explicit-constructor): the export

  constexpr bool ok() const { return code_ == 0; }
  /// Folds another call's status in: the GPU stages issue several calls and answer nonzero when any failed.
  constexpr Status& operator|=(Status other) {
    code_ |= other.code_;
    return *this;
  }

 private:
  int32_t code_ = 0;
};

static_assert(sizeof(Status) == sizeof(int32_t));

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
