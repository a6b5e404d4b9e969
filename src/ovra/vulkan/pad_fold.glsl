// Where a place outside a run of n lies in the run, by the border mode: reflected without its edge
// (1), reflected with it (2), or the edge repeated (3). Places farther out than the run fold back.
int fold(int i, int n, int mode) {
  if (mode == 3) return clamp(i, 0, n - 1);
  const int period = mode == 1 ? 2 * n - 2 : 2 * n;
  if (period == 0) return 0;
  const int m = ((i % period) + period) % period;
  return m < n ? m : (mode == 1 ? period - m : period - 1 - m);
}
