#pragma once

// Debug output that changes no result: raw sample files of a matrix in the dump folder, and a lap
// timer that prints one line per lap. Both stay silent unless a verbose bit asks for them.

#include <cstdint>
#include <string>

#include "image/hx/mat.h"

namespace vorta::plev {

inline constexpr char kDumpFolder[] = "/data/local/tmp/plev_dump";

/// Writes channels x element size x cols x rows bytes of data to path; "failed.\n" for nothing to
/// write, silence when the file cannot be opened.
void write_dump_file(const char* path, const void* data, int cols, int rows, int type);
/// <folder>/<name>_<cols>_<rows>_<channels><ext>.
void dump_mat(const Mat& image, const std::string& name, const std::string& ext);
/// Converted to rtype times scale first: <folder>/<name>_<W>x<rows><ext>, W = channels x cols (divided
/// by 3 when rtype is not 0).
void dump_mat_scaled(const Mat& image, const std::string& name, int rtype, const std::string& ext,
                     float scale);

struct lap_timer {
  double ms_per_tick = 0;
  int64_t total = 0;
  int64_t last = 0;
  int64_t delta = 0;
  int step = 0;
  int enabled = 0;
  char label[120] = {};
  char line[256] = {};

  /// Starts the timer; it measures and prints only when verbose has the timing bit.
  void start(const char* name, int verbose);
  void lap(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace vorta::plev
