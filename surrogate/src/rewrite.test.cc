/*
 * Checks the two rewrites of symbolic coefficients, simplification and truncation, first on small
 * hand-made graphs and then on random ones from fixed seeds. Simplified graphs are compared with
 * an independent expansion from `naive_expansion`, by summaries and by value at random angles.
 * Truncation is also checked by node address, since surviving sub-graphs must be shared and not
 * copied. The last test runs `truncate_coeff` against `ReferenceCut`, a plain recursive form of
 * the same rule, and compares both graphs node by node with `same_cut`.
 */
#include "surrogate/src/rewrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "core/src/soa/kernel_test_util.h"
#include "surrogate/src/sym_test_util.h"

namespace velkor {
namespace {

using sym::Add;
using sym::Const;
using sym::Cos;
using sym::Scale;
using sym::Sin;
using sym_testing::evaluate;
using sym_testing::naive_expansion;
using sym_testing::random_coeff;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Simplifies one coefficient through a one-row span; the result is null when every monomial
// cancels.
SymCoeffSlot simplify(SymCoeffSlot c) {
  std::vector<SymCoeffSlot> slots{std::move(c)};
  expand_coeffs(slots);
  return std::move(slots[0]);
}

// 2 + (-1)·2 is a single constant monomial whose sum is 0, so nothing is left.
TEST(SimplifyTest, CancellationGivesNull) {
  EXPECT_FALSE(simplify(Add(Const(2.0), Scale(-1.0, Const(2.0)))));
}

// Both terms have the powers cos θ1, so one Cos over 3 + 4 = 7 is expected and no Add.
TEST(SimplifyTest, LikeMonomialsCombine) {
  SymCoeffSlot c = simplify(Add(Cos(1, Const(3.0)), Cos(1, Const(4.0))));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tag, SymTag::Cos);
  EXPECT_EQ(c->param, 1u);
  EXPECT_EQ(c->child()->tag, SymTag::Const);
  EXPECT_EQ(c->child()->value(), 7.0);
  EXPECT_EQ(c->monomials, u128{1});
}

TEST(SimplifyTest, ChainsAreCanonical) {
  // Parameters ascending, cosines before sines within a parameter.
  SymCoeffSlot c = simplify(Cos(2, Sin(1, Cos(1, Const(1.0)))));
  // The root is the last factor applied, so walking down from it meets the canonical order
  // backwards: cos θ2, sin θ1, cos θ1, then the constant.
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tag, SymTag::Cos);
  EXPECT_EQ(c->param, 2u);
  const SymCoeff* s = c->child();
  EXPECT_EQ(s->tag, SymTag::Sin);
  EXPECT_EQ(s->param, 1u);
  const SymCoeff* k = s->child();
  EXPECT_EQ(k->tag, SymTag::Cos);
  EXPECT_EQ(k->param, 1u);
  EXPECT_EQ(k->child()->tag, SymTag::Const);
  EXPECT_EQ(k->child()->value(), 1.0);
}

// NaN does not compare equal to zero, so its monomial stays, while -0.0 does and is dropped. That
// leaves the Cos branch alone, without an Add.
TEST(SimplifyTest, KeepsNaNDropsSignedZero) {
  SymCoeffSlot c = simplify(Add(Cos(0, Const(kNaN)), Sin(0, Const(-0.0))));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tag, SymTag::Cos);
  EXPECT_TRUE(std::isnan(c->child()->value()));
  EXPECT_FALSE(simplify(Scale(-0.0, Const(1.0))));
}

TEST(SimplifyTest, RebuildJoinsPairwiseInRounds) {
  std::vector<TrigMonomial> ms;
  // Five monomials with different parameters, so none combine. The rounds go from 5 to 3 to 2 to 1
  // nodes, and the odd one out, m4, is carried along unchanged until the last round.
  for (uint32_t k = 0; k < 5; ++k) ms.push_back(TrigMonomial{{TrigPower{k, 1, 0}}, 1.0 + k});
  SymCoeffSlot c = rebuild_coeff(ms);
  // Add(Add(Add(m0, m1), Add(m2, m3)), m4)
  ASSERT_EQ(c->tag, SymTag::Add);
  EXPECT_EQ(c->second()->tag, SymTag::Cos);
  EXPECT_EQ(c->second()->param, 4u);
  const SymCoeff* left = c->first();
  ASSERT_EQ(left->tag, SymTag::Add);
  ASSERT_EQ(left->first()->tag, SymTag::Add);
  ASSERT_EQ(left->second()->tag, SymTag::Add);
  EXPECT_EQ(left->first()->first()->param, 0u);
  EXPECT_EQ(left->first()->second()->param, 1u);
  EXPECT_EQ(left->second()->first()->param, 2u);
  EXPECT_EQ(left->second()->second()->param, 3u);
  EXPECT_EQ(c->monomials, u128{5});
}

TEST(SimplifyTest, RowsSharingARootShareItsRebuild) {
  SymCoeffSlot root = Add(Cos(0, Const(1.0)), Cos(0, Const(2.0)));
  std::vector<SymCoeffSlot> slots{root, Const(5.0), root};
  root.reset();
  // Calls the chunk form directly, because a shared rebuild is promised only for rows of one chunk
  // and `expand_coeffs` picks its chunks by thread count.
  expand_coeff_chunk(slots);
  EXPECT_EQ(slots[0].get(), slots[2].get());
  EXPECT_EQ(slots[0]->child()->value(), 3.0);
}

TEST(SimplifyTest, RandomGraphsKeepTheirValueAndGetExactSummaries) {
  std::mt19937_64 rng(12);
  std::vector<SymCoeffSlot> pool_nodes;
  std::vector<SymCoeffSlot> rows, original;
  for (int i = 0; i < 600; ++i) rows.push_back(random_coeff(rng, pool_nodes, 3, 4));
  // Forces the two special rows: an empty one, which must stay null, and one that shares its root
  // with its neighbour.
  rows[5] = SymCoeffSlot();
  rows[9] = rows[8];
  original = rows;
  for (auto& pool : testing::test_pools()) {
    // Each pool starts again from the original rows, so chunkings for different thread counts must
    // all meet the same expectations.
    std::vector<SymCoeffSlot> work = original;
    pool->run([&] { expand_coeffs(work); });
    for (size_t i = 0; i < work.size(); ++i) {
      if (!original[i]) {
        EXPECT_FALSE(work[i]);
        continue;
      }
      // Exact figures of the combined expansion, computed independently.
      std::map<std::vector<uint32_t>, double> combined;
      // The naive expansion may list the same powers several times; summing them by key gives the
      // monomials that simplification should end up with.
      for (const auto& [powers, coeff] : naive_expansion(*original[i])) combined[powers] += coeff;
      u128 distinct = 0;
      double bound = 0.0;
      uint32_t lo = UINT32_MAX, hi = 0;
      for (const auto& [powers, coeff] : combined) {
        if (coeff == 0.0) continue;  // dyadic factors: the sums are exact
        ++distinct;
        // In canonical form the bound is expected to be the largest absolute coefficient, and the
        // frequencies the smallest and largest number of factors among the monomials that are
        // left.
        bound = std::max(bound, std::fabs(coeff));
        uint32_t f = 0;
        for (uint32_t p : powers) f += p;
        lo = std::min(lo, f);
        hi = std::max(hi, f);
      }
      if (distinct == 0) {
        EXPECT_FALSE(work[i]) << i;
        continue;
      }
      ASSERT_TRUE(work[i]) << i;
      EXPECT_EQ(work[i]->monomials, distinct) << i;
      EXPECT_NEAR(work[i]->bound, bound, 1e-12 * (1 + bound)) << i;
      EXPECT_EQ(work[i]->min_freq, lo) << i;
      EXPECT_EQ(work[i]->max_freq, hi) << i;
      for (int trial = 0; trial < 3; ++trial) {
        std::vector<double> theta(4);
        for (double& t : theta) t = std::uniform_real_distribution<double>(-3, 3)(rng);
        EXPECT_NEAR(evaluate(*work[i], theta), evaluate(*original[i], theta), 1e-10) << i;
      }
    }
  }
}

TEST(TruncateTest, FrequencyCutKeepsSharedNodes) {
  // With a limit of 1, cos θ0 · cos θ1 has two factors and goes, while sin θ0 stays. The Add then
  // has one child left and is replaced by that very node.
  SymCoeffSlot keep = Sin(0, Const(2.0));
  SymCoeffSlot c = Add(Cos(0, Cos(1, Const(1.0))), keep);
  truncate_coeff(c, true, 1, false, 0.0);
  EXPECT_EQ(c.get(), keep.get());

  SymCoeffSlot all_trig = Add(Cos(0, Const(1.0)), Sin(1, Const(1.0)));
  truncate_coeff(all_trig, true, 0, false, 0.0);
  EXPECT_FALSE(all_trig);

  SymCoeffSlot constant = Const(1.0);
  // At limit 0 only monomials without any Cos or Sin remain, here the constant.
  SymCoeffSlot mixed = Add(constant, Cos(0, Const(1.0)));
  truncate_coeff(mixed, true, 0, false, 0.0);
  EXPECT_EQ(mixed.get(), constant.get());
}

TEST(TruncateTest, MagnitudeCutUsesPowerOfTwoScales) {
  SymCoeffSlot one = Const(1.0);
  SymCoeffSlot c = Add(Const(0.25), one);
  truncate_coeff(c, false, 0, true, 0.5);
  EXPECT_EQ(c.get(), one.get());

  // ceil(log2 0.3) = -1, so below the Scale the leaf counts as 1·2^-1 = 0.5, which is not under
  // the cutoff. The coefficient still goes, because the bound of the Scale node itself, 0.3, is.
  SymCoeffSlot small = Scale(0.3, Const(1.0));
  truncate_coeff(small, false, 0, true, 0.5);
  EXPECT_FALSE(small);

  // Below the Scale the scale is 2^-1: the leaf test 0.5 > 1·2^-1 fails, so the whole coefficient stays.
  SymCoeffSlot two = Const(2.0);
  SymCoeffSlot scaled = Scale(0.3, Add(Const(1.0), two));
  const SymCoeff* before = scaled.get();
  truncate_coeff(scaled, false, 0, true, 0.5);
  EXPECT_EQ(scaled.get(), before);
  // At 0.55 the Const(1) branch goes and a new Scale is built over the existing Const(2).
  truncate_coeff(scaled, false, 0, true, 0.55);
  ASSERT_TRUE(scaled);
  EXPECT_NE(scaled.get(), before);
  EXPECT_EQ(scaled->tag, SymTag::Scale);
  EXPECT_EQ(scaled->factor(), 0.3);
  // 1·2^-1 = 0.5 is below 0.55 but 2·2^-1 = 1 is not, so the Add gives way to its second child,
  // the original node.
  EXPECT_EQ(scaled->child(), two.get());
}

// Cutoffs of zero, below zero or NaN are not above 0 and must remove nothing, and a limit of
// `kFrequencyMax` lets every monomial through. The address must stay the same, so even an equal
// copy would fail.
TEST(TruncateTest, NoCutReturnsTheSameGraph) {
  std::mt19937_64 rng(3);
  std::vector<SymCoeffSlot> nodes;
  for (int i = 0; i < 50; ++i) {
    SymCoeffSlot c = random_coeff(rng, nodes, 4, 3);
    const SymCoeff* before = c.get();
    truncate_coeff(c, false, 0, true, 0.0);
    EXPECT_EQ(c.get(), before);
    truncate_coeff(c, true, kFrequencyMax, false, 0.0);
    EXPECT_EQ(c.get(), before);
    truncate_coeff(c, false, 0, true, -1.0);
    EXPECT_EQ(c.get(), before);
    truncate_coeff(c, false, 0, true, kNaN);
    EXPECT_EQ(c.get(), before);
  }
  SymCoeffSlot null;
  truncate_coeff(null, true, 0, true, 1.0);
  EXPECT_FALSE(null);
  SymCoeffSlot untouched = Cos(0, Const(1.0));
  const SymCoeff* before = untouched.get();
  truncate_coeff(untouched, false, 0, false, 1.0);
  EXPECT_EQ(untouched.get(), before);
}

// A bound of 0 is below even the tiniest positive cutoff. A NaN bound is never below one, so it
// survives the largest.
TEST(TruncateTest, ZeroBoundsAreDroppedByAnyPositiveCutoff) {
  SymCoeffSlot zero = Scale(0.0, Const(5.0));
  truncate_coeff(zero, false, 0, true, 1e-300);
  EXPECT_FALSE(zero);
  SymCoeffSlot nan = Const(kNaN);
  truncate_coeff(nan, false, 0, true, 1e300);
  EXPECT_TRUE(nan);
}

TEST(TruncateTest, FrequencyCutDropsExactlyTheHighMonomials) {
  // Against the unsimplified expansion: the truncated value equals the sum of the monomials whose
  // frequency is within the limit.
  std::mt19937_64 rng(7);
  std::vector<SymCoeffSlot> nodes;
  for (int i = 0; i < 200; ++i) {
    SymCoeffSlot c = random_coeff(rng, nodes, 4, 3);
    const uint32_t limit = static_cast<uint32_t>(rng() % 4);
    // Taken without combining like monomials, since truncation does not combine them either: two
    // that would cancel still count as present.
    const auto monomials = naive_expansion(*c);
    SymCoeffSlot cut = c;
    truncate_coeff(cut, true, limit, false, 0.0);
    std::vector<double> theta(3);
    for (double& t : theta) t = std::uniform_real_distribution<double>(-3, 3)(rng);
    double want = 0.0;
    bool any = false;
    for (const auto& [powers, coeff] : monomials) {
      uint32_t f = 0;
      for (uint32_t p : powers) f += p;
      if (f > limit) continue;
      // Counts monomials and not their value, so the slot is expected to be non-null even if the
      // surviving sum is 0.
      any = true;
      double v = coeff;
      // Entry 2k is the cosine power of parameter k and entry 2k + 1 its sine power: {1, 0, 0, 2}
      // is cos θ0 · sin² θ1, of frequency 3.
      for (size_t j = 0; j < powers.size(); ++j)
        for (uint32_t e = 0; e < powers[j]; ++e)
          v *= (j % 2 == 0) ? std::cos(theta[j / 2]) : std::sin(theta[j / 2]);
      want += v;
    }
    EXPECT_EQ(static_cast<bool>(cut), any) << i;
    if (cut) {
      EXPECT_NEAR(evaluate(*cut, theta), want, 1e-10) << i;
      EXPECT_LE(cut->max_freq, limit);
    }
  }
}

TEST(TruncateTest, MagnitudeCutOnlyDropsSmallMonomials) {
  // Every dropped monomial has a true factor below the cutoff; every monomial of the result is one of
  // the original's.
  std::mt19937_64 rng(9);
  std::vector<SymCoeffSlot> nodes;
  for (int i = 0; i < 200; ++i) {
    SymCoeffSlot c = random_coeff(rng, nodes, 4, 3);
    // One of 1, 1/2, 1/4, 1/8, 1/16 and 1/32.
    const double cutoff = std::ldexp(1.0, -static_cast<int>(rng() % 6));
    auto before = naive_expansion(*c);
    SymCoeffSlot cut = c;
    truncate_coeff(cut, false, 0, true, cutoff);
    auto after = cut ? naive_expansion(*cut) : decltype(before){};
    // A multiset, because the unsimplified list can hold the same monomial more than once. Erasing
    // by iterator takes out one copy per match.
    std::multiset<std::pair<std::vector<uint32_t>, double>> remaining(after.begin(), after.end());
    for (const auto& m : before) {
      auto it = remaining.find(m);
      if (it != remaining.end()) {
        remaining.erase(it);
      } else {
        // Only this direction holds. Scale factors are rounded up to powers of two, so a monomial
        // somewhat below the cutoff may survive, but one at or above it must not be dropped.
        EXPECT_LT(std::fabs(m.second), cutoff) << i;
      }
    }
    // Anything left over would be a monomial the original did not have.
    EXPECT_TRUE(remaining.empty()) << i;
  }
}

// The cut as the rule states it, one key (node, f, s) at a time by plain recursion, with no shortcut
// but the frequency keep-whole of a cut without a magnitude test.
class ReferenceCut {
 public:
  // The magnitude test compares logarithms, so huge or tiny scales need no 2^s that could
  // overflow. A NaN cutoff leaves the test on, but then `level_` is NaN, each comparison with it
  // is false and nothing is dropped.
  ReferenceCut(bool freq_on, uint32_t limit, bool mag_req, double cutoff)
      : freq_on_(freq_on),
        limit_(limit),
        mag_req_(mag_req),
        mag_on_(mag_req && !(cutoff <= 0.0)),
        level_(std::log2(cutoff)) {}

  SymCoeffSlot run(const SymCoeffSlot& root) { return visit(root.get(), 0, 0); }

 private:
  // Saturates at `kFrequencyMax`; comparing with the room left keeps the unsigned sum from
  // wrapping.
  static uint32_t add_f(uint32_t a, uint32_t b) { return b > kFrequencyMax - a ? kFrequencyMax : a + b; }
  // Adds in 64 bits and clamps, so the extreme exponents of zero and infinite factors do not
  // overflow.
  static int32_t add_s(int32_t a, int64_t b) {
    const int64_t v = a + b;
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  }
  // ceil(log2 |g|): 0.3 gives -1, 2.5 gives 2 and 1 gives 0. Rounding up makes 2^s at least |g|,
  // so a scaled bound is not understated. Zero and infinity take the ends of the range, and NaN
  // counts as a factor of 1.
  static int64_t exponent(double g) {
    const double a = std::fabs(g);
    if (std::isnan(a)) return 0;
    if (a == 0.0) return INT32_MIN;
    if (std::isinf(a)) return INT32_MAX;
    return static_cast<int64_t>(std::ceil(std::log2(a)));
  }
  static SymCoeffSlot same(const SymCoeff* n) {
    // The reference is taken before the slot adopts the node, so the result is the input's own
    // node and not a copy.
    sym_detail::add_ref(n);
    return SymCoeffSlot::adopt(n);
  }

  // Returns what is left of `n` when `f` trigonometric factors and a scale of 2^s lie above it. A
  // shared node can meet different fates under different parents, so the memo is keyed by all
  // three values; it also keeps heavily shared graphs from being walked again along every path.
  SymCoeffSlot visit(const SymCoeff* n, uint32_t f, int32_t s) {
    const auto key = std::make_tuple(n, f, s);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    SymCoeffSlot out;
    // Drops the node when even its lowest frequency exceeds the limit, or when its scaled bound is
    // below the cutoff. A bound of 0 has logarithm minus infinity and fails against any active
    // cutoff, except a NaN one.
    if ((freq_on_ && add_f(f, n->min_freq) > limit_) || (mag_on_ && level_ > std::log2(n->bound) + s)) {
      out = {};
    } else if (!mag_req_ && add_f(f, n->max_freq) <= limit_) {
      out = same(n);
    } else if (n->tag == SymTag::Const) {
      out = same(n);
    } else if (n->tag == SymTag::Add) {
      SymCoeffSlot ra = visit(n->first(), f, s);
      SymCoeffSlot rb = visit(n->second(), f, s);
      // Two surviving children keep the Add, which is rebuilt only if one of them changed; a
      // single survivor takes its place.
      if (ra && rb)
        out = ra.get() == n->first() && rb.get() == n->second() ? same(n) : Add(ra, rb);
      else
        out = ra ? ra : rb;
    } else {
      // A Scale changes only `s`, a Cos or Sin only `f`. A count whose cut is switched off stays
      // 0, so it does not split the memo keys.
      const bool scale = n->tag == SymTag::Scale;
      SymCoeffSlot rx = scale ? visit(n->child(), f, mag_req_ ? add_s(s, exponent(n->factor())) : 0)
                              : visit(n->child(), freq_on_ ? add_f(f, 1) : 0, s);
      if (rx) out = rx.get() == n->child() ? same(n) : sym::make(n->tag, n->param, n->factor(), rx, {});
    }
    memo_.emplace(key, out);
    return out;
  }

  bool freq_on_;
  uint32_t limit_;
  bool mag_req_;
  bool mag_on_;
  double level_;
  std::map<std::tuple<const SymCoeff*, uint32_t, int32_t>, SymCoeffSlot> memo_;
};

/// Whether two results have the same shape and payloads, and are the very same node wherever the
/// reference kept a node of the input.
bool same_cut(const SymCoeff* got, const SymCoeff* want, const std::set<const SymCoeff*>& input) {
  if (!got || !want) return got == want;
  // A node the reference kept must be the same address in the result, not an equal copy.
  if (input.count(want)) return got == want;
  // The converse: where the reference built a new node, the result must have built one too, with
  // the same tag and parameter.
  if (got == want || input.count(got) || got->tag != want->tag || got->param != want->param) return false;
  switch (want->tag) {
    case SymTag::Const:
      return false;  // a Const is never rebuilt
    case SymTag::Add:
      return same_cut(got->first(), want->first(), input) && same_cut(got->second(), want->second(), input);
    case SymTag::Scale:
      // Compared by bits, so that equal NaN factors match and -0.0 differs from 0.0.
      if (std::bit_cast<uint64_t>(got->factor()) != std::bit_cast<uint64_t>(want->factor())) return false;
      [[fallthrough]];
    default:
      return same_cut(got->child(), want->child(), input);
  }
}

void collect(const SymCoeff* n, std::set<const SymCoeff*>& out) {
  // Stops at nodes already seen, so each shared sub-graph is walked once.
  if (!out.insert(n).second) return;
  if (n->tag == SymTag::Add) {
    collect(n->first(), out);
    collect(n->second(), out);
  } else if (n->tag != SymTag::Const) {
    collect(n->child(), out);
  }
}

TEST(TruncateTest, CutMatchesTheRuleOnAwkwardGraphs) {
  // Factors above 1, zero, NaN and infinite factors and bounds, scales far from 1, sub-graphs shared
  // under different scales, and cutoffs equal to (or one ulp from) bounds met in the graph: the
  // summaries that let the cut keep a sub-graph without walking it must never keep what the rule
  // drops, nor walk differently.
  const double factors[] = {0.3, -0.7, 2.5, 1e-200, 1e200, 0.0, kNaN, INFINITY, 1.0, -1.0, 0.5, 0.36, 3e-5};
  const double values[] = {1.0, 0.1, -0.25, 1e-300, 0.0, kNaN, 3.0, 5e-324, 1e300, 0.37};
  std::mt19937_64 rng(27);
  std::vector<SymCoeffSlot> pool;
  auto pick = [&](const auto& table) { return table[rng() % std::size(table)]; };
  for (int round = 0; round < 120; ++round) {
    // New nodes pick their children from this pool, so dropping the 30 oldest limits how large
    // graphs grow. Dropped nodes live on as long as a later node refers to them.
    if (pool.size() > 60) pool.erase(pool.begin(), pool.begin() + 30);
    for (int i = 0; i < 8; ++i) {
      // The first two nodes must be constants, as there is too little to combine. After that, one
      // draw in six gives a Const, two an Add, and one each a Scale, Cos or Sin.
      const uint64_t kind = pool.size() < 2 ? 0 : rng() % 6;
      auto any = [&] { return pool[rng() % pool.size()]; };
      SymCoeffSlot n = kind == 0   ? Const(pick(values))
                       : kind <= 2 ? Add(any(), any())
                       : kind == 3 ? Scale(pick(factors), any())
                       : kind == 4 ? Cos(static_cast<uint32_t>(rng() % 3), any())
                                   : Sin(static_cast<uint32_t>(rng() % 3), any());
      pool.push_back(std::move(n));
    }
    const SymCoeffSlot root = pool.back();
    std::set<const SymCoeff*> input;
    collect(root.get(), input);
    std::vector<const SymCoeff*> nodes(input.begin(), input.end());
    // Takes the cutoff from a bound that occurs in this graph, then tries it exactly, one step to
    // either side, and halved up to three times to land on bounds under a power-of-two scale.
    const double bound = nodes[rng() % nodes.size()]->bound;
    const double near[] = {bound, std::nextafter(bound, 0.0), std::nextafter(bound, INFINITY),
                           std::ldexp(bound, -static_cast<int>(rng() % 4))};
    // 0.0 requests the magnitude cut but leaves it without effect, and 1e-320 is a subnormal
    // cutoff.
    const double fixed[] = {1e-2, 0.1, 0.0, 1e-320};
    std::vector<double> cutoffs(std::begin(near), std::end(near));
    cutoffs.insert(cutoffs.end(), std::begin(fixed), std::end(fixed));
    for (const double cutoff : cutoffs) {
      // -1 stands for no frequency cut; the others are limits.
      for (const int freq : {-1, 0, 2, 5}) {
        const bool freq_on = freq >= 0;
        const uint32_t limit = freq_on ? static_cast<uint32_t>(freq) : 0;
        SymCoeffSlot want = ReferenceCut(freq_on, limit, true, cutoff).run(root);
        SymCoeffSlot got = root;
        truncate_coeff(got, freq_on, limit, true, cutoff);
        EXPECT_TRUE(same_cut(got.get(), want.get(), input))
            << "round " << round << " cutoff " << cutoff << " freq " << freq;
      }
    }
  }
}

}  // namespace
}  // namespace velkor
