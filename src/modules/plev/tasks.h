#pragma once

// Work items on the Plev pool: each item (a frame, a row, a block), or each chunk of cheap items, is
// claimed from one shared counter, so every item is done once and each writes only its own part.

#include <utility>

#include "image/hx/parallel.h"

namespace vorta::plev {

template <class Fn>
class ItemTask final : public ParallelTask {
 public:
  explicit ItemTask(Fn fn) : fn_(std::move(fn)) {}
  void operator()(int* next, int end) const override {
    for (int i = claimItem(next); i < end; i = claimItem(next)) fn_(i);
  }

 private:
  Fn fn_;
};

/// Runs fn(i) for every i of items on up to nthreads threads (-1: all of the pool).
template <class Fn>
void forEachItem(Range items, Fn fn, int nthreads = -1) {
  if (items.empty()) return;
  runTask(items, ItemTask<Fn>(std::move(fn)), nthreads);
}

template <class Fn>
class ChunkTask final : public ParallelTask {
 public:
  explicit ChunkTask(Fn fn) : fn_(std::move(fn)) {}
  void operator()(int* next, int end) const override { claimChunks(next, end, fn_); }

 private:
  Fn fn_;
};

/// Runs fn(a, b) over the items of [a, b) for chunks claimed max((end - current) / 16, 32) items at a
/// time, on up to nthreads threads (-1: all of the pool): for items too cheap to claim one by one.
template <class Fn>
void forEachChunk(Range items, Fn fn, int nthreads = -1) {
  if (items.empty()) return;
  runTask(items, ChunkTask<Fn>(std::move(fn)), nthreads);
}

}  // namespace vorta::plev
