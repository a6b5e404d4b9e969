#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "image/tracking/feature_tracker.h"
#include "image/tracking/histogram_match.h"
#include "image/tracking/pyramid.h"
#include "image/tracking/ransac.h"
#include "support/synthetic_scene.h"

// Heap allocations of this program, counted while a test asks for it.
namespace {
std::atomic<bool> g_count_allocations{false};
std::atomic<int> g_allocations{0};
}  // namespace

// GCC sees this program's own operator new behind each free() and takes the pair for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (g_count_allocations.load(std::memory_order_relaxed))
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace vorta::tracking {
namespace {

using vorta::testing::map_point;
using vorta::testing::RectScene;
using vorta::testing::to_u8;

constexpr int kW = 320;
constexpr int kH = 240;

struct Shot {
  Plane8 ref, frame;
  std::array<double, 9> h;  // reference -> frame
};

// The frame sees the scene through h, `gain` times as bright, with a moving patch over `moving`
// of its area.
Shot make_shot(const std::array<double, 9>& h, double gain, double moving) {
  const RectScene scene(90, kW, kH, 5);
  const RectScene intruder(40, kW, kH, 9);
  Shot s;
  s.h = h;
  s.ref.resize(kW, kH);
  s.frame.resize(kW, kH);
  // Inverse of the affine h.
  const double det = h[0] * h[4] - h[1] * h[3];
  const double i0 = h[4] / det, i1 = -h[1] / det, i3 = -h[3] / det, i4 = h[0] / det;
  const int mw = static_cast<int>(kW * std::sqrt(moving)), mh = static_cast<int>(kH * std::sqrt(moving));
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      s.ref.row(y)[x] = to_u8(scene(x, y));
      const double dx = x - h[2], dy = y - h[5];
      const double sx = i0 * dx + i1 * dy, sy = i3 * dx + i4 * dy;
      const bool moved = x >= 30 && x < 30 + mw && y >= 20 && y < 20 + mh;
      s.frame.row(y)[x] = to_u8(gain * (moved ? intruder(sx + 7, sy - 5) : scene(sx, sy)));
    }
  }
  return s;
}

std::array<double, 9> rotation_about_centre(double degrees, double tx, double ty) {
  const double c = std::cos(degrees * M_PI / 180), s = std::sin(degrees * M_PI / 180);
  const double cx = kW / 2.0, cy = kH / 2.0;
  return {c, -s, cx - c * cx + s * cy + tx, s, c, cy - s * cx - c * cy + ty, 0, 0, 1};
}

TEST(Alignment, HomographyBetweenExposuresWithMovingContent) {
  Shot shot = make_shot(rotation_about_centre(0.5, 6.3, -4.1), 0.25, 0.2);  // 2 EV darker
  match_histogram(shot.frame.pixels.data(), kW, kH, shot.frame.stride, view_of(shot.ref));
  TrackerOptions engine{.grid_columns = 4, .grid_rows = 5, .turn_grid_for_portrait = true};
  auto tracker = FeatureTracker::create(view_of(shot.ref), engine);
  ASSERT_NE(tracker, nullptr);
  EXPECT_GT(tracker->point_count(), 40);
  tracker->track(view_of(shot.frame), 0);
  PointPairs pairs;
  ASSERT_GT(tracker->valid_pairs(0, pairs), 20);
  const PairSet set{pairs.ref_x.data(), pairs.ref_y.data(), pairs.cur_x.data(), pairs.cur_y.data(),
                    pairs.size()};
  const RansacResult fit = ransac_perspective(set, kW, kH, kEngineRansac);
  ASSERT_EQ(fit.code, 0);
  const auto got = fit.model.homography();
  for (auto [x, y] : {std::pair{0.0, 0.0}, {kW - 1.0, 0.0}, {0.0, kH - 1.0}, {kW - 1.0, kH - 1.0}}) {
    double ex, ey, gx, gy;
    map_point(shot.h.data(), x, y, ex, ey);
    map_point(got.data(), x, y, gx, gy);
    EXPECT_LT(std::hypot(gx - ex, gy - ey), 0.5) << x << "," << y;
  }
}

TEST(Alignment, FlatImageGivesTheIdentity) {
  Plane8 flat;
  flat.resize(kW, kH);
  std::fill(flat.pixels.begin(), flat.pixels.end(), uint8_t{77});
  auto tracker = FeatureTracker::create(view_of(flat), {});
  EXPECT_EQ(tracker->track(view_of(flat), 0), 0);
  PointPairs pairs;
  EXPECT_EQ(tracker->valid_pairs(0, pairs), 0);
  const RansacResult fit = ransac_perspective({nullptr, nullptr, nullptr, nullptr, 0}, kW, kH, kEngineRansac);
  EXPECT_NE(fit.code, 0);
  EXPECT_EQ(fit.model.homography(), PerspectiveModel{}.homography());
}

TEST(PointTracker, TranslationToASixteenthAndIdenticalFrames) {
  const Shot same = make_shot({1, 0, 0, 0, 1, 0, 0, 0, 1}, 1.0, 0.0);
  auto tracker = FeatureTracker::create(view_of(same.ref), {.frame_slots = 2});
  tracker->track(view_of(same.frame), 0);
  for (int i = 0; i < tracker->point_count(); ++i) {
    const TrackedPoint& p = tracker->tracked(0)[i];
    if (p.status < 0) continue;
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.x, tracker->ref_x()[i]);
    EXPECT_EQ(p.y, tracker->ref_y()[i]);
  }
  const Shot moved = make_shot({1, 0, 2.25, 0, 1, -1.5, 0, 0, 1}, 1.0, 0.0);
  tracker->track(view_of(moved.frame), 1);
  int good = 0;
  for (int i = 0; i < tracker->point_count(); ++i) {
    const TrackedPoint& p = tracker->tracked(1)[i];
    if (p.status < 0 || p.status > kMaxMatchDistance) continue;
    ++good;
    EXPECT_NEAR(p.x - tracker->ref_x()[i], 2.25, 0.13);
    EXPECT_NEAR(p.y - tracker->ref_y()[i], -1.5, 0.13);
  }
  EXPECT_GT(good, tracker->point_count() / 2);
  // Slot 0 keeps its own results.
  EXPECT_EQ(tracker->tracked(0)[0].x, tracker->ref_x()[0]);

  // A one-slot tracker can move its reference to the frame it tracked.
  auto single = FeatureTracker::create(view_of(moved.ref), {});
  single->track(view_of(moved.frame), 0, true);
  const ManagedVector<TrackedPoint> first = single->tracked(0);
  for (int i = 0; i < single->point_count(); ++i) EXPECT_EQ(single->ref_x()[i], first[i].x);
  single->track(view_of(moved.frame), 0);
  for (int i = 0; i < single->point_count(); ++i) {
    if (first[i].status >= 0 && single->tracked(0)[i].status >= 0) {
      EXPECT_NEAR(single->tracked(0)[i].x, first[i].x, 0.07);  // the frame is now its own reference
      EXPECT_NEAR(single->tracked(0)[i].y, first[i].y, 0.07);
    }
  }
}

// A one-level pyramid of a flat frame whose gradient planes hold `fill(x, y, gx, gy)`.
template <typename Fill>
ReferencePyramid gradient_fixture(int w, int h, Fill fill) {
  ReferencePyramid ref;
  ref.levels.emplace_back().resize(w, h);
  ref.gx.emplace_back().resize(w, h);
  ref.gy.emplace_back().resize(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) fill(x, y, ref.gx[0].row(y)[x], ref.gy[0].row(y)[x]);
  }
  return ref;
}

TEST(PointTracker, TrackabilityFollowsTheCallersOffDiagonalRule) {
  // Over the 21 x 21 window around (100, 50), pixel i in raster order has gx = 7 for i < 136 (else 6),
  // |gy| = 4 for i >= 378 (else 3), and gy negative for i < `negative`. The means truncate to A = 40
  // and C = 10; the off-diagonal mean B lies in (-0.5, 0) or (-1, -0.5). With 2B truncated, the first
  // gives e = 20 (tracked), the second 2B = -1 and e = 19 (lost); truncating B before doubling gives
  // 2 trunc(B) = 0 and e = 20 for both.
  constexpr int kLost = static_cast<int>(PointLoss::kUntrackable);
  struct Case {
    int negative;
    double b;
    OffDiagonalRule rule;
    int status;
  } const cases[] = {
      {222, -0.1905, OffDiagonalRule::kTruncateTwice, 0},
      {226, -0.5170, OffDiagonalRule::kTruncateTwice, kLost},
      {222, -0.1905, OffDiagonalRule::kDoubleTruncated, 0},
      {226, -0.5170, OffDiagonalRule::kDoubleTruncated, 0},
  };
  for (const Case& c : cases) {
    const ReferencePyramid ref = gradient_fixture(200, 100, [&](int x, int y, int8_t& gx, int8_t& gy) {
      const int u = x - 90, v = y - 40;
      if (u < 0 || u > 20 || v < 0 || v > 20) return;
      const int i = 21 * v + u;
      gx = static_cast<int8_t>(i < 136 ? 7 : 6);
      gy = static_cast<int8_t>((i >= 378 ? 4 : 3) * (i < c.negative ? -1 : 1));
    });
    double xy = 0;
    for (int y = 40; y <= 60; ++y) {
      for (int x = 90; x <= 110; ++x) xy += ref.gx[0].row(y)[x] * ref.gy[0].row(y)[x];
    }
    ASSERT_NEAR(xy / 441, c.b, 1e-4);
    const TrackedPoint p = track_point(
        ref, ref.levels, 100, 50, {.detailed_loss_codes = true, .off_diagonal = c.rule}, nullptr, nullptr);
    EXPECT_EQ(p.status, c.status) << c.negative << " rule " << static_cast<int>(c.rule);
  }
  // The engine keeps trunc(2B) unless it asks otherwise.
  EXPECT_EQ(PointTrackOptions{}.off_diagonal, OffDiagonalRule::kTruncateTwice);
}

TEST(PointTracker, BorderBoundsAreTighterInX) {
  // Strong texture everywhere (A = C = 49), so only the bounds decide. xi = W0 - 2 is lost at the
  // trackability test, yi = H0 - 2 passes it and is lost only by the level-0 margin.
  const int w = 64, h = 48;
  const ReferencePyramid ref = gradient_fixture(w, h, [](int x, int, int8_t& gx, int8_t& gy) {
    gx = 7;
    gy = static_cast<int8_t>(x % 2 ? 7 : -7);
  });
  const PointTrackOptions o{.detailed_loss_codes = true};
  struct Case {
    float x, y;
    PointLoss loss;
  } const cases[] = {
      {1.4f, 20, PointLoss::kUntrackable},     {w - 2.0f, 20, PointLoss::kUntrackable},
      {20, h - 1.0f, PointLoss::kUntrackable}, {20, h - 2.0f, PointLoss::kLeftFine},
      {w - 2.6f, 20, PointLoss::kLeftFine},    {1.6f, 20, PointLoss::kLeftFine},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(track_point(ref, ref.levels, c.x, c.y, o, nullptr, nullptr).status, static_cast<int>(c.loss))
        << c.x << "," << c.y;
  }
  EXPECT_EQ(track_point(ref, ref.levels, 20, 20, o, nullptr, nullptr).status, 0);
}

TEST(PointTracker, CoarseLevelsLoseOnlyLargeMovesPerLevel) {
  // A shift of 24 pixels is 12 on level 1: with two levels that one level's move of 12 loses the
  // point; with three levels it arrives as 6 + 6 + 12 in moves below the radius and is kept.
  const Shot s = make_shot({1, 0, 24, 0, 1, 0, 0, 0, 1}, 1.0, 0.0);
  for (const int levels : {2, 3}) {
    ReferencePyramid ref;
    ManagedVector<Plane8> frame;
    build_pyramid(view_of(s.ref), levels, ref.levels);
    build_pyramid(view_of(s.frame), levels, frame);
    for (int k = 0; k < levels; ++k) {
      gradients(view_of(ref.levels[k]), ref.gx.emplace_back(), ref.gy.emplace_back());
    }
    int kept = 0, lost_coarse = 0, tried = 0;
    for (int y = 40; y < kH - 40; y += 16) {
      for (int x = 40; x < kW - 60; x += 16) {
        const TrackedPoint p = track_point(ref, frame, x, y, {.detailed_loss_codes = true}, nullptr, nullptr);
        if (p.status == static_cast<int>(PointLoss::kUntrackable) ||
            p.status == static_cast<int>(PointLoss::kSingularCoarse))
          continue;
        ++tried;
        if (p.status == 0 && std::abs(p.x - x - 24) < 0.5 && std::abs(p.y - y) < 0.5) ++kept;
        if (p.status == static_cast<int>(PointLoss::kLeftCoarse)) ++lost_coarse;
      }
    }
    ASSERT_GT(tried, 10);
    if (levels == 2) {
      EXPECT_EQ(kept, 0);
      EXPECT_GT(lost_coarse, tried / 2);
    } else {
      EXPECT_GT(kept, tried / 2);
    }
  }
}

TEST(PointTracker, MemoryComesFromTheCallersManager) {
  const Shot shot = make_shot({1, 0, 1.5, 0, 1, -0.75, 0, 0, 1}, 1.0, 0.0);
  const TrackerOptions options{.frame_slots = 2};
  auto on_heap = FeatureTracker::create(view_of(shot.ref), options);
  ASSERT_NE(on_heap, nullptr);
  ASSERT_GT(on_heap->point_count(), 10);

  constexpr int32_t kBlock = 2 << 20;
  constexpr int32_t kProbe = kBlock - 4096;  // fits only while the manager's block is all free
  std::vector<unsigned char> block(kBlock);
  const auto in_block = [&](const void* p) { return p >= block.data() && p < block.data() + block.size(); };
  MHandle manager = MMemMgrCreate(block.data(), kBlock);
  ASSERT_NE(manager, nullptr);
  void* probe = MMemAlloc(manager, kProbe);
  ASSERT_NE(probe, nullptr);
  MMemFree(manager, probe);

  auto managed = FeatureTracker::create(view_of(shot.ref), options, manager);
  ASSERT_NE(managed, nullptr);
  EXPECT_TRUE(in_block(managed.get()));
  EXPECT_TRUE(in_block(managed->ref_x().data()));
  EXPECT_TRUE(in_block(managed->tracked(1).data()));
  EXPECT_EQ(MMemAlloc(manager, kProbe), nullptr);

  // The same points, tracks and pairs, to the bit, from either memory.
  ASSERT_EQ(managed->point_count(), on_heap->point_count());
  EXPECT_EQ(std::memcmp(managed->ref_x().data(), on_heap->ref_x().data(), on_heap->point_count() * 4), 0);
  EXPECT_EQ(std::memcmp(managed->ref_y().data(), on_heap->ref_y().data(), on_heap->point_count() * 4), 0);
  for (int slot = 0; slot < 2; ++slot) {
    const GrayView frame = view_of(slot == 0 ? shot.ref : shot.frame);
    EXPECT_EQ(managed->track(frame, slot), on_heap->track(frame, slot));
    for (int i = 0; i < on_heap->point_count(); ++i) {
      const TrackedPoint& a = managed->tracked(slot)[i];
      const TrackedPoint& b = on_heap->tracked(slot)[i];
      EXPECT_EQ(std::memcmp(&a.x, &b.x, 4), 0);
      EXPECT_EQ(std::memcmp(&a.y, &b.y, 4), 0);
      EXPECT_EQ(a.status, b.status);
    }
    PointPairs pa, pb;
    EXPECT_EQ(managed->valid_pairs(slot, pa), on_heap->valid_pairs(slot, pb));
    EXPECT_EQ(pa.cur_x, pb.cur_x);
    EXPECT_EQ(pa.cur_y, pb.cur_y);
  }

  // Releasing the tracker gives the whole block back.
  managed.reset();
  probe = MMemAlloc(manager, kProbe);
  EXPECT_NE(probe, nullptr);
  MMemFree(manager, probe);
  MMemMgrDestroy(manager);

  // A manager too small for the tracker's buffers: no tracker, and nothing left behind.
  std::vector<unsigned char> small(64 << 10);
  manager = MMemMgrCreate(small.data(), static_cast<int32_t>(small.size()));
  ASSERT_NE(manager, nullptr);
  void* whole = MMemAlloc(manager, static_cast<int32_t>(small.size()) - 1024);
  ASSERT_NE(whole, nullptr);
  MMemFree(manager, whole);
  EXPECT_EQ(FeatureTracker::create(view_of(shot.ref), options, manager), nullptr);
  whole = MMemAlloc(manager, static_cast<int32_t>(small.size()) - 1024);
  EXPECT_NE(whole, nullptr);
  MMemFree(manager, whole);
  MMemMgrDestroy(manager);
}

TEST(FeatureTracker, ASlotWithoutATrackOfItsOwnHoldsNoPair) {
  // Before its first track, and after a frame of another size, every point of a slot is lost at its
  // reference position: no pair maps a point to (0, 0) or keeps an earlier frame's match.
  const Shot shot = make_shot({1, 0, 1.5, 0, 1, -0.75, 0, 0, 1}, 1.0, 0.0);
  auto t = FeatureTracker::create(view_of(shot.ref), {.frame_slots = 2});
  ASSERT_GT(t->point_count(), 10);
  PointPairs pairs;
  ASSERT_GT(t->track(view_of(shot.frame), 0), 10);
  ASSERT_GT(t->valid_pairs(0, pairs), 10);
  Plane8 half;
  half.resize(kW / 2, kH / 2);
  EXPECT_EQ(t->track(view_of(half), 0), 0);
  for (const int slot : {0, 1}) {  // refused after a track; never tracked
    EXPECT_EQ(t->valid_pairs(slot, pairs), 0) << slot;
    for (int i = 0; i < t->point_count(); ++i) {
      const TrackedPoint& p = t->tracked(slot)[i];
      ASSERT_EQ(p.status, -1) << slot << " " << i;
      ASSERT_EQ(p.x, t->ref_x()[i]);
      ASSERT_EQ(p.y, t->ref_y()[i]);
    }
  }
  EXPECT_GT(t->track(view_of(shot.frame), 1), 10);  // the slot tracks again as before
}

// Takes every byte a manager still has; returns the blocks for MMemFree.
std::vector<void*> fill_manager(MHandle manager) {
  std::vector<void*> taken;
  for (int32_t size = 1 << 24; size >= 1; size /= 2) {
    while (void* p = MMemAlloc(manager, size)) taken.push_back(p);
  }
  return taken;
}

TEST(FeatureTracker, TrackingAllocatesNothing) {
  // A tracker whose manager is then filled to the last block: tracking every slot (moving the
  // reference, on one slot) and reading the pairs take nothing from the manager or the heap.
  const Shot shot = make_shot({1, 0, 2.25, 0, 1, -1.5, 0, 0, 1}, 1.0, 0.0);
  std::vector<unsigned char> block(4 << 20);
  MHandle manager = MMemMgrCreate(block.data(), static_cast<int32_t>(block.size()));
  ASSERT_NE(manager, nullptr);
  for (const int slots : {1, 3}) {
    auto t = FeatureTracker::create(view_of(shot.ref), {.frame_slots = slots}, manager);
    ASSERT_NE(t, nullptr);
    const std::vector<void*> taken = fill_manager(manager);
    ASSERT_EQ(MMemAlloc(manager, 1), nullptr);
    std::vector<float> rx(t->point_count()), ry(rx.size()), cx(rx.size()), cy(rx.size());
    int tracked = 0, paired = 0;
    g_allocations = 0;
    g_count_allocations = true;
    for (int round = 0; round < 2; ++round) {
      for (int slot = 0; slot < slots; ++slot) {
        tracked += t->track(view_of(round == 0 ? shot.frame : shot.ref), slot, slots == 1);
        paired += t->valid_pairs(slot, rx.data(), ry.data(), cx.data(), cy.data());
      }
    }
    g_count_allocations = false;
    EXPECT_EQ(g_allocations.load(), 0) << slots;
    EXPECT_GT(tracked, slots * t->point_count());
    EXPECT_GT(paired, slots * t->point_count());
    for (void* p : taken) MMemFree(manager, p);
  }
  MMemMgrDestroy(manager);
}

TEST(FeatureTracker, WithoutTheDetectorsBuffersCreationGoesOnWithNoPoints) {
  // Over growing manager blocks, creation first fails (the pyramids do not fit), then gives a tracker
  // with no points (all but the corner detector's buffers fit), then the whole tracker; each block is
  // whole again after release.
  const Shot shot = make_shot({1, 0, 1.5, 0, 1, -0.75, 0, 0, 1}, 1.0, 0.0);
  const int all = FeatureTracker::create(view_of(shot.ref), {})->point_count();
  ASSERT_GT(all, 10);
  std::vector<unsigned char> block(1 << 20);
  int stage = 0;  // 0 no tracker, 1 a tracker without points, 2 the whole tracker
  int pointless = 0;
  for (int32_t size = 64 << 10; size <= static_cast<int32_t>(block.size()); size += 8 << 10) {
    MHandle manager = MMemMgrCreate(block.data(), size);
    ASSERT_NE(manager, nullptr);
    auto t = FeatureTracker::create(view_of(shot.ref), {}, manager);
    const int now = t == nullptr ? 0 : t->point_count() == 0 ? 1 : 2;
    EXPECT_GE(now, stage) << size;
    stage = std::max(stage, now);
    if (now == 2) {
      EXPECT_EQ(t->point_count(), all);
    } else if (now == 1) {
      ++pointless;
      PointPairs pairs;
      EXPECT_EQ(t->track(view_of(shot.frame), 0), 0);
      EXPECT_EQ(t->valid_pairs(0, pairs), 0);
    }
    t.reset();
    void* whole = MMemAlloc(manager, size - 4096);
    EXPECT_NE(whole, nullptr) << size;
    MMemFree(manager, whole);
    MMemMgrDestroy(manager);
  }
  EXPECT_EQ(stage, 2);
  EXPECT_GT(pointless, 10);
}

TEST(PointTracker, LossCodesAreDetailedOnlyWhenAsked) {
  // A textureless reference: every point is lost and keeps its position.
  ReferencePyramid ref;
  ManagedVector<Plane8> frame(3);
  for (int k = 0; k < 3; ++k) {
    frame[k].resize(kW >> k, kH >> k);
    ref.gx.emplace_back().resize(kW >> k, kH >> k);
    ref.gy.emplace_back().resize(kW >> k, kH >> k);
  }
  ref.levels = frame;
  PointTrackOptions plain, detailed{.detailed_loss_codes = true};
  // At x = 1.4 the point rounds to column 1 and is lost at once; no texture loses it too.
  EXPECT_EQ(track_point(ref, frame, 1.4f, 50, plain, nullptr, nullptr).status, -1);
  EXPECT_EQ(track_point(ref, frame, 100, 50, detailed, nullptr, nullptr).status,
            static_cast<int>(PointLoss::kUntrackable));
  const TrackedPoint lost = track_point(ref, frame, 100.3f, 50.6f, plain, nullptr, nullptr);
  EXPECT_EQ(lost.x, 100.3f);
  EXPECT_EQ(lost.y, 50.6f);
}

}  // namespace
}  // namespace vorta::tracking
