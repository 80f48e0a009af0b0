/*
 * Exercises the symbolic coefficient graph through its public constructors and reads node fields
 * directly to confirm the summaries, the sharing and the reference counts. The early tests cover
 * single nodes and the limits of their counters, the middle ones cover rotation and monomial
 * counting, and the last ones cover release of deep, shared and concurrently held graphs. Expected
 * reference counts are exact, so an extra temporary slot in a test, or an extra copy in a
 * constructor, would change them.
 */
#include "surrogate/src/symcoeff.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "core/src/pool.h"
#include "core/src/soa/kernel_test_util.h"

namespace velkor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// Runs f on a thread with a 256 KiB stack, where any recursion over a deep graph would overflow.
void run_on_small_stack(std::function<void()> f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  // `f` is passed by address, which works because the join below keeps this frame alive until the
  // thread has finished.
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(SymCoeffTest, NodeIsOneCacheLine) {
  EXPECT_EQ(sizeof(SymCoeff), 64u);
  SymCoeffSlot c = sym::Const(1.0);
  // The size does not prove this: the block given out for the node must itself start on a 64-byte
  // boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c.get()) % 64, 0u);
}

TEST(SymCoeffTest, SummariesOfEachKind) {
  SymCoeffSlot c = sym::Const(-2.5);
  EXPECT_EQ(c->monomials, u128{1});
  EXPECT_EQ(c->bound, 2.5);
  EXPECT_EQ(c->min_freq, 0u);
  EXPECT_EQ(c->max_freq, 0u);
  EXPECT_TRUE(std::isnan(sym::Const(kNaN)->bound));

  SymCoeffSlot s = sym::Scale(-3.0, c);
  EXPECT_EQ(s->bound, 7.5);
  EXPECT_EQ(s->monomials, u128{1});
  EXPECT_EQ(s->tag, SymTag::Scale);
  EXPECT_EQ(s->factor(), -3.0);
  EXPECT_EQ(s->child(), c.get());
  EXPECT_EQ(sym::Scale(0.0, c)->bound, 0.0);
  EXPECT_TRUE(std::isnan(sym::Scale(kNaN, c)->bound));

  // This is cos θ_0 + 2, whose monomials have factors 1 and 2 and frequencies 1 and 0. The bound
  // is therefore the larger factor, 2, and not the sum 3.
  SymCoeffSlot mixed = sym::Add(sym::Cos(0, sym::Const(1.0)), sym::Const(2.0));
  EXPECT_EQ(mixed->monomials, u128{2});
  EXPECT_EQ(mixed->bound, 2.0);
  EXPECT_EQ(mixed->min_freq, 0u);
  EXPECT_EQ(mixed->max_freq, 1u);
  EXPECT_EQ(mixed->first()->tag, SymTag::Cos);
  EXPECT_EQ(mixed->second()->value(), 2.0);

  SymCoeffSlot sine = sym::Sin(7, sym::Cos(3, sym::Const(0.5)));
  EXPECT_EQ(sine->param, 7u);
  EXPECT_EQ(sine->child()->param, 3u);
  EXPECT_EQ(sine->min_freq, 2u);
  EXPECT_EQ(sine->max_freq, 2u);
  EXPECT_EQ(sine->bound, 0.5);
}

TEST(SymCoeffTest, AddBoundIgnoresOneNaNSide) {
  struct Case {
    double a, b, want;
  };
  for (const Case& k : {Case{1.0, kNaN, 1.0}, Case{kNaN, 1.0, 1.0}, Case{kNaN, kNaN, kNaN},
                        Case{2.0, 3.0, 3.0}, Case{3.0, -2.0, 3.0}}) {
    const double got = sym::Add(sym::Const(k.a), sym::Const(k.b))->bound;
    // NaN compares unequal to itself, so EXPECT_EQ could not confirm a NaN result.
    if (std::isnan(k.want)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, std::fabs(k.want)) << k.a << " " << k.b;
    }
  }
}

TEST(SymCoeffTest, MonomialCountsSaturate) {
  // Doubling by Add(x, x) reaches 2^127 after 127 steps; one more Add of two such nodes saturates.
  SymCoeffSlot x = sym::Const(1.0);
  // Sharing keeps this small: 127 Add nodes over one Const stand for 2^127 monomials.
  for (int i = 0; i < 127; ++i) x = sym::Add(x, x);
  EXPECT_EQ(x->monomials, u128{1} << 127);
  // 2^127 + 2^127 wraps to 0 in 128 bits, which is less than either operand, and saturating_add
  // detects the overflow that way.
  SymCoeffSlot full = sym::Add(x, x);
  EXPECT_EQ(full->monomials, kMonomialsMax);
  EXPECT_EQ(sym::Add(full, sym::Const(1.0))->monomials, kMonomialsMax);
  EXPECT_EQ(saturating_add(kMonomialsMax, 0), kMonomialsMax);
}

TEST(SymCoeffTest, FrequenciesStopAtTheirMaximum) {
  // Build a node at frequency 0xFFFFFFFE cheaply: Cos chains cannot get there, so drive the summary
  // through a node whose fields are set by hand and wrapped by the real constructors.
  SymCoeffSlot base = sym::Const(1.0);
  auto* raw = const_cast<SymCoeff*>(base.get());
  // Set before a parent exists, because a parent computes its summaries from the child when it is
  // built. The first wrap then reaches the maximum, and the second must stay there instead of
  // wrapping to 0.
  raw->min_freq = raw->max_freq = kFrequencyMax - 1;
  SymCoeffSlot once = sym::Cos(0, base);
  EXPECT_EQ(once->min_freq, kFrequencyMax);
  EXPECT_EQ(once->max_freq, kFrequencyMax);
  SymCoeffSlot twice = sym::Sin(1, once);
  EXPECT_EQ(twice->min_freq, kFrequencyMax);
  EXPECT_EQ(twice->max_freq, kFrequencyMax);
}

// A null slot is a valid zero coefficient, but it has to be handled before a node is built, as
// merge_coeff_into does. The constructors throw on it instead of treating it as zero.
TEST(SymCoeffTest, NullChildIsABrokenInvariant) {
  EXPECT_THROW(sym::Add(SymCoeffSlot(), sym::Const(1.0)), InternalFault);
  EXPECT_THROW(sym::Scale(2.0, SymCoeffSlot()), InternalFault);
  EXPECT_THROW(sym::Cos(0, SymCoeffSlot()), InternalFault);
}

TEST(SymCoeffTest, RotateFixedAngleSharesTheChild) {
  const double t = 0.7;
  SymCoeffSlot slot = sym::Const(2.0);
  const SymCoeff* x = slot.get();
  // With phase (0, 1) the new factor is 0·0 − 1·sin t, hence the −sin t expected below.
  SymCoeffSlot moved = rotate_coeff(slot, GateAngle::Fixed(t), 0.0, 1.0);
  ASSERT_TRUE(slot && moved);
  EXPECT_EQ(slot->tag, SymTag::Scale);
  EXPECT_EQ(slot->factor(), std::cos(t));
  EXPECT_EQ(slot->bound, 2.0 * std::fabs(std::cos(t)));
  EXPECT_EQ(slot->child(), x);
  EXPECT_EQ(moved->tag, SymTag::Scale);
  EXPECT_EQ(moved->factor(), -std::sin(t));
  EXPECT_EQ(moved->child(), x);
  // The slot's original reference moved into its new Scale parent and the other part added one, so
  // no slot holds x directly.
  EXPECT_EQ(x->refs.load(), 2u);
  // A NaN real part makes the factor NaN.
  SymCoeffSlot other = sym::Const(1.0);
  // The term re·0 matters here: NaN·0 is NaN, while leaving it out would give −sin t.
  EXPECT_TRUE(std::isnan(rotate_coeff(other, GateAngle::Fixed(t), kNaN, 1.0)->factor()));
}

TEST(SymCoeffTest, RotateParameterSignRule) {
  SymCoeffSlot slot = sym::Const(1.0);
  const SymCoeff* x = slot.get();
  // The sign is 0·0 − (−1) = 1 exactly, so the sine part comes back without a Scale around it.
  SymCoeffSlot bare = rotate_coeff(slot, GateAngle::Param(3), 0.0, -1.0);
  EXPECT_EQ(slot->tag, SymTag::Cos);
  EXPECT_EQ(slot->param, 3u);
  EXPECT_EQ(slot->child(), x);
  EXPECT_EQ(bare->tag, SymTag::Sin);
  EXPECT_EQ(bare->param, 3u);
  EXPECT_EQ(bare->child(), x);
  EXPECT_EQ(bare->min_freq, 1u);

  SymCoeffSlot again = sym::Const(1.0);
  SymCoeffSlot signed_sine = rotate_coeff(again, GateAngle::Param(3), 0.0, 1.0);
  ASSERT_EQ(signed_sine->tag, SymTag::Scale);
  EXPECT_EQ(signed_sine->factor(), -1.0);
  EXPECT_EQ(signed_sine->child()->tag, SymTag::Sin);
}

TEST(SymCoeffTest, RotateNullStaysNull) {
  for (GateAngle a : {GateAngle::Fixed(0.3), GateAngle::Param(0)}) {
    SymCoeffSlot slot;
    EXPECT_FALSE(rotate_coeff(slot, a, 0.0, 1.0));
    EXPECT_FALSE(slot);
  }
}

TEST(SymCoeffTest, CountMonomials) {
  std::vector<SymCoeffSlot> slots(2000);
  EXPECT_EQ(count_monomials(slots), u128{0});
  EXPECT_EQ(count_monomials({}), u128{0});
  SymCoeffSlot two = sym::Add(sym::Const(1.0), sym::Const(2.0));
  for (size_t i = 0; i < slots.size(); i += 3) slots[i] = two;
  // Indices 0, 3, up to 1998 are filled, which is 2002 / 3 = 667 slots of 2 monomials, so 1334.
  // The 2000 slots also exceed the 512 from which the count is split over the pool.
  const u128 want = u128{2} * ((slots.size() + 2) / 3);
  for (auto& pool : testing::test_pools()) EXPECT_EQ(pool->run([&] { return count_monomials(slots); }), want);
  SymCoeffSlot x = sym::Const(1.0);
  for (int i = 0; i < 128; ++i) x = sym::Add(x, x);
  // Slot 1 was null until now. Its count is already saturated after 128 doublings, and adding the
  // other slots must not wrap it.
  slots[1] = x;
  EXPECT_EQ(count_monomials(slots), kMonomialsMax);
}

TEST(SymCoeffTest, MillionNodeChainIsReleasedWithoutRecursion) {
  SymCoeffSlot chain = sym::Const(1.0);
  for (int i = 0; i < 1000000; ++i) {
    // The four cases put the long chain in op_a (Cos, first of Add) and in op_b (Scale, second of
    // Add) in turn, so release has to follow both fields without recursion.
    switch (i % 4) {
      case 0:
        chain = sym::Cos(0, std::move(chain));
        break;
      case 1:
        chain = sym::Scale(0.5, std::move(chain));
        break;
      case 2:
        chain = sym::Add(std::move(chain), sym::Const(1.0));
        break;
      default:
        chain = sym::Add(sym::Const(2.0), std::move(chain));
        break;
    }
  }
  run_on_small_stack([&] { chain.reset(); });
  EXPECT_FALSE(chain);
}

TEST(SymCoeffTest, SharedSubgraphSurvivesItsParent) {
  SymCoeffSlot shared = sym::Cos(1, sym::Const(3.0));
  SymCoeffSlot parent = sym::Add(shared, sym::Sin(2, shared));
  // The three holders are the local slot, the Add as its first child, and the Sin as its child.
  EXPECT_EQ(shared->refs.load(), 3u);
  parent.reset();
  EXPECT_EQ(shared->refs.load(), 1u);
  EXPECT_EQ(shared->child()->value(), 3.0);
}

TEST(SymCoeffTest, ConcurrentReleaseOfSharedNodes) {
  // Many slots on many threads share one sub-graph; whichever thread drops the last reference frees it.
  SymCoeffSlot base = sym::Add(sym::Const(1.0), sym::Cos(0, sym::Const(2.0)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The capture copies `base` on the spawning thread, so each worker owns a reference before
    // base.reset() can run.
    threads.emplace_back([copy = base]() mutable {
      std::vector<SymCoeffSlot> mine;
      for (int i = 0; i < 10000; ++i) mine.push_back(sym::Scale(1.0 * i, copy));
      // From here the thread's Scale nodes alone keep its share of the graph alive, and they are
      // released when `mine` is destroyed, possibly while other threads do the same.
      copy.reset();
    });
  }
  base.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace velkor
