// The block pipeline's performance report: every thread's five step times per block, their average,
// minimum and maximum per thread, the cost of the hand-offs, and one summary line per stage.

#include <algorithm>
#include <array>
#include <vector>

#include "image/hx/error.h"
#include "modules/plev/plev_impl.h"

namespace vorta::plev {
namespace {

constexpr int kSteps = FactoryTiming::kSteps;
using Cell = std::array<double, kSteps>;
// Index into a Cell, in the order of the table's columns and of the printed heading.
enum Step { kWait0, kWait1, kProcess, kNotifyBegin, kNotifyEnd };

void printCell(const double* v) {
  printf(0, "(");
  for (int k = 0; k < kSteps - 1; ++k) printf(0, "%10lf,", v[k]);
  printf(0, "%10lf)    ", v[kSteps - 1]);
}

}  // namespace

// Each table row holds kSteps values per thread, thread c starting at column kSteps x c. Without
// threads or a table nothing is printed, which also keeps the first and last thread's averages
// below within bounds.
void printPerformanceReport(const FactoryTiming& t) {
  const int T = t.threadCount;
  if (T <= 0 || t.table.empty()) return;
  const Mat& m = t.table;
  std::vector<Cell> ave(T), lo(T), hi(T);
  for (int c = 0; c < T; ++c) {
    ave[c].fill(0);
    // Starting values that the first measured time replaces; a thread without blocks shows them as
    // its minimum and maximum, beside an average of 0.
    lo[c].fill(2147483647.0);
    hi[c].fill(-1.0);
    // Limits the reading to the table's rows, and the average divides by this same number.
    const int n = std::min(t.rows[c], m.rows);
    for (int r = 0; r < n; ++r) {
      const double* v = m.ptr<double>(r) + kSteps * c;
      for (int k = 0; k < kSteps; ++k) {
        ave[c][k] += v[k];
        lo[c][k] = std::min(lo[c][k], v[k]);
        hi[c][k] = std::max(hi[c][k], v[k]);
      }
    }
    if (n > 0) {
      for (double& a : ave[c]) a /= n;
    }
  }

  printf(0,
         "=======================================PerfInfo================================================\n");
  printf(0,
         "\t\tdata:(wait_0,wait_1,process,notify_begin,notify_end)\t\t\t   row: (ave, min, max)\t\t col: "
         "(module))\n");
  for (int r = 0; r < m.rows; ++r) {
    for (int c = 0; c < T; ++c) printCell(m.ptr<double>(r) + kSteps * c);
    printf(0, "\n");
  }
  printf(0, "\n\n\n\n\n\n\n");
  printf(0,
         "=======================================Analysis================================================\n");
  for (const std::vector<Cell>* row : {&ave, &lo, &hi}) {
    for (int c = 0; c < T; ++c) printCell((*row)[c].data());
    printf(0, "\n");
  }

  // The hand-offs: the claim and both marks.
  double sum = 0, done = 0, fmin = 2147483647.0, fmax = -1.0;
  for (int c = 0; c < T; ++c) {
    // Weighs each thread by its blocks: 0.2 ms over 3 blocks and 0.4 ms over 1 give (0.6 + 0.4) /
    // 4 = 0.25 ms.
    sum += (ave[c][kWait1] + ave[c][kNotifyBegin] + ave[c][kNotifyEnd]) * t.rows[c];
    done += t.rows[c];
    // The extremes are those of single steps, while the average adds the three steps of a block.
    fmin = std::min({fmin, lo[c][kWait1], lo[c][kNotifyBegin], lo[c][kNotifyEnd]});
    fmax = std::max({fmax, hi[c][kWait1], hi[c][kNotifyBegin], hi[c][kNotifyEnd]});
  }
  const double framework = done > 0 ? sum / done : 0;
  printf(0, "\n  framework_cost:\n");
  printf(0, "\n \t ave:%16lf,\t min:%16lf,\t max:%16lf\n", framework, fmin, fmax);

  const struct {
    const char* title;
    Step step;
  } sections[] = {{"\n       wait_cost:\n", kWait0}, {"\n    process_cost:\n", kProcess}};
  for (const auto& s : sections) {
    printf(0, "%s", s.title);
    printf(0, "       task_done:\t");
    for (int c = 0; c < T; ++c) printf(0, "%16d,\t", t.rows[c]);
    printf(0, "\n");
    const struct {
      const char* name;
      const std::vector<Cell>* row;
    } stats[] = {{"ave", &ave}, {"min", &lo}, {"max", &hi}};
    for (const auto& st : stats) {
      printf(0, "%16s:\t", st.name);
      for (int c = 0; c < T; ++c) printf(0, "%16lf,\t", (*st.row)[c][s.step]);
      printf(0, "\n");
    }
    printf(0, "\n\n");
  }

  for (int c = 0; c < T; ++c) printf(0, "PLEV_COST_THREAD_%d: %lf ms\n", c, t.last[c]);
  printf(0, "FRAMEWORK COST: %lf ms\n", framework);
  // The thread's position decides its label: the first is the GPU's, the last the CPU's and those
  // between the NPU's.
  printf(0, "PLEV_COST_BLOCK_GPU: %lf ms\n", ave[0][kProcess]);
  double npu = 0, npuDone = 0;
  for (int c = 1; c <= T - 2; ++c) {
    // The middle threads count as working side by side, so the longest total stands for all of
    // them: two threads with 10 blocks of 30 ms each give 300 / 20 = 15 ms per block. With two
    // threads or fewer the loop is empty and 0 is printed.
    npu = std::max(npu, ave[c][kProcess] * t.rows[c]);
    npuDone += t.rows[c];
  }
  printf(0, "PLEV_COST_BLOCK_NPU: %lf ms\n", npuDone > 0 ? npu / npuDone : 0.0);
  printf(0, "PLEV_COST_BLOCK_CPU: %lf ms\n", ave[T - 1][kProcess]);
  printf(0,
         "=======================================Analysis================================================\n");
}

}  // namespace vorta::plev
