#pragma once

// The code a call raises, for the tests of the error paths.

#include "image/quib/log.h"

namespace vorta::qb {

/// The code of the ErrorCode that f() raises; 0 when it raises none.
int codeOf(auto&& f) {
  try {
    f();
  } catch (const ErrorCode& e) {
    return e.code;
  }
  return 0;
}

}  // namespace vorta::qb
