/*
 * Tests how a layer of gates is planned into fused runs and how the resulting tables rewrite a
 * store. Planning gives each gate a tag: rotate it alone, skip it, or apply a table that stands
 * for its whole run. The table sits on the run's last gate, so walking the gates in order applies
 * the run once, after its skipped members. Hand-written cases pin the run boundaries and table
 * entries, and a randomized test compares planned layers with the same gates applied one at a
 * time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <type_traits>
#include <vector>

#include "core/src/soa/gate_plan.h"
#include "core/src/soa/kernel_test_util.h"
#include "core/src/soa/kernels.h"
#include "pauli/src/kind.h"

namespace velkor {
namespace {

constexpr double kPi = std::numbers::pi;

struct Gate {
  std::vector<uint64_t> x, z;
  double angle;
};

std::vector<GatePlan> plans_for(const std::vector<Gate>& gates) {
  std::vector<PlanGate> views;
  for (const Gate& g : gates) views.push_back(PlanGate{g.x, g.z, g.angle});
  // Sized before the call: plan i belongs to gate i, which apply_planned relies on when it walks
  // both lists together.
  std::vector<GatePlan> plans(gates.size());
  build_gate_plans<PauliKind>(views, plans);
  return plans;
}

/// One-qubit Pauli generator on `qubit` (0 X, 1 Z, 2 Y) in rows of `w` words.
Gate on_qubit(int pauli, uint64_t qubit, double angle, size_t w = 1) {
  Gate g{std::vector<uint64_t>(w, 0), std::vector<uint64_t>(w, 0), angle};
  // Qubits are packed 64 to a word: qubit 70 is bit 6 of word 1, so w must be at least 2 for it.
  const uint64_t bit = uint64_t{1} << (qubit % 64);
  // Y sets the bit in both x and z, X only in x, and Z only in z.
  if (pauli != 1) g.x[qubit / 64] |= bit;
  if (pauli != 0) g.z[qubit / 64] |= bit;
  return g;
}

std::vector<PlanTag> tags(const std::vector<GatePlan>& plans) {
  std::vector<PlanTag> out;
  for (const GatePlan& p : plans) out.push_back(p.tag);
  return out;
}

TEST(GatePlans, EligibilityAndRunBoundaries) {
  struct Case {
    const char* name;
    std::vector<Gate> gates;  // processing order
    std::vector<PlanTag> tags;
  };
  // X on qubit 3 and on qubit 64, so the generator spans words 0 and 1.
  Gate two_words = on_qubit(0, 3, kPi / 2, 2);
  two_words.x[1] = 1;
  // A run of two or more gates reads as skips followed by one table. Most of the negative cases
  // pair the ineligible gate with an eligible one, which is then alone and must stay a rotation
  // too.
  const std::vector<Case> cases = {
      {"pi/2, pi and 0 are eligible; 0.3 is not",
       {on_qubit(0, 1, kPi / 2), on_qubit(1, 1, kPi), on_qubit(2, 1, 0.0), on_qubit(0, 1, 0.3)},
       {PlanTag::kSkip, PlanTag::kSkip, PlanTag::kTable, PlanTag::kRotate}},
      {"a lone eligible gate stays a rotation",
       {on_qubit(0, 1, kPi / 2), on_qubit(0, 2, 0.3)},
       {PlanTag::kRotate, PlanTag::kRotate}},
      {"qubits 3, 5, 7: the third cannot join and starts its own run",
       {on_qubit(0, 3, kPi / 2), on_qubit(1, 5, kPi), on_qubit(2, 7, kPi / 2), on_qubit(0, 7, kPi)},
       {PlanTag::kSkip, PlanTag::kTable, PlanTag::kSkip, PlanTag::kTable}},
      {"different words never share a run",
       {on_qubit(0, 3, kPi / 2, 2), on_qubit(0, 70, kPi / 2, 2)},
       {PlanTag::kRotate, PlanTag::kRotate}},
      {"a generator in two words is never eligible",
       {two_words, on_qubit(0, 3, kPi / 2, 2)},
       {PlanTag::kRotate, PlanTag::kRotate}},
      {"the identity generator is never eligible",
       {Gate{{0}, {0}, kPi}, on_qubit(0, 3, kPi)},
       {PlanTag::kRotate, PlanTag::kRotate}},
      {"three qubits in one generator are never eligible",
       {Gate{{0b111}, {0}, kPi}, on_qubit(0, 0, kPi)},
       {PlanTag::kRotate, PlanTag::kRotate}},
      {"NaN is never eligible",
       {on_qubit(0, 0, std::nan("")), on_qubit(0, 0, kPi)},
       {PlanTag::kRotate, PlanTag::kRotate}},
  };
  for (const Case& c : cases) EXPECT_EQ(tags(plans_for(c.gates)), c.tags) << c.name;

  // The plan of a two-site run records the word, both sites and the mask.
  std::vector<GatePlan> plans = plans_for({on_qubit(0, 67, kPi / 2, 2), on_qubit(1, 69, kPi, 2)});
  // Qubits 67 and 69 are 64 + 3 and 64 + 5: word 1, sites 3 and 5, and a mask of bits 3 and 5.
  EXPECT_EQ(plans[1].word, 1u);
  EXPECT_EQ(plans[1].s1, 3u);
  EXPECT_EQ(plans[1].s2, 5u);
  EXPECT_EQ(plans[1].n_sites, 2u);
  EXPECT_EQ(plans[1].mask, 0b101000u);
}

TEST(GatePlans, TwoXRotationsByHalfPi) {
  // One X rotation by pi/2 maps Z to Y (+1) and Y to Z (-1); two of them map Z to Z and Y to Y with -1.
  std::vector<GatePlan> plans = plans_for({on_qubit(0, 0, kPi / 2), on_qubit(0, 0, kPi / 2)});
  ASSERT_EQ(plans[1].tag, PlanTag::kTable);
  // For one site the index is the x bit plus twice the z bit, so the entries stand for I, X, Z and
  // Y in that order. Z goes to Y and then to -Z, and Y goes to -Z and then to -Y, hence the -1 on
  // the last two.
  const std::vector<PlanEntry> want = {{0, 0, 1.0}, {1, 0, 1.0}, {0, 1, -1.0}, {1, 1, -1.0}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(plans[1].entries[i].x, want[i].x) << i;
    EXPECT_EQ(plans[1].entries[i].z, want[i].z) << i;
    EXPECT_EQ(plans[1].entries[i].factor, want[i].factor) << i;
  }
  // A run on one site can only select the first four entries; the other twelve keep a factor of 1.
  for (size_t i = 4; i < 16; ++i) EXPECT_EQ(plans[1].entries[i].factor, 1.0);
  // X by pi, twice: Z and Y pick up cos(pi) twice.
  plans = plans_for({on_qubit(0, 0, kPi), on_qubit(0, 0, kPi)});
  // Entry 2 is Z, scaled by (-1) * (-1) = 1. Entry 1 is X, which commutes with the generator and
  // is never scaled.
  EXPECT_EQ(plans[1].entries[2].factor, 1.0);
  EXPECT_EQ(plans[1].entries[1].factor, 1.0);
}

/// Applies a layer as the loop does: rotation for tag 0, nothing for tag 1, the table for tag 2.
template <typename Coeff>
void apply_planned(TermStore<PauliKind, Coeff>& s, const std::vector<Gate>& gates,
                   const std::vector<GatePlan>& plans) {
  for (size_t i = 0; i < gates.size(); ++i) {
    if (plans[i].tag == PlanTag::kRotate) {
      // The last argument is true when the cosine is zero up to rounding, as at pi/2. The
      // one-by-one reference uses the same test, so unfused gates are treated alike on both sides.
      apply_rotation<PauliKind>(s, gates[i].x, gates[i].z, gates[i].angle,
                                std::fabs(std::cos(gates[i].angle)) < 1e-9);
    } else if (plans[i].tag == PlanTag::kTable) {
      apply_clifford_table(s, plans[i]);
    }
  }
}

// Runs random layers both ways on copies of one store, and requires the same rows in the same
// order with coefficients equal up to rounding.
template <typename Coeff>
void fused_runs_equal_gates_one_by_one() {
  std::mt19937_64 rng(23);
  // Mostly multiples of pi/2, so that runs form often; kPi + 1e-10 lies just off one, and 0.4 is
  // far from any and breaks runs up.
  const std::vector<double> angles = {kPi / 2,     -kPi / 2, kPi,         -kPi, 0.0,
                                      3 * kPi / 2, 2 * kPi,  kPi + 1e-10, 0.4};
  int tables = 0;
  for (int trial = 0; trial < 40; ++trial) {
    const size_t w = 2;
    TermStore<PauliKind, Coeff> base(128);
    // Starts the store on either side of the 511-row serial limit, so both the serial and the
    // split paths are exercised.
    const uint64_t rows = trial % 2 ? 700 : 300;
    for (uint64_t i = 0; i < rows; ++i) {
      base.push_term(testing::random_row(rng, w, 128, 3), testing::random_row(rng, w, 128, 3),
                     static_cast<Coeff>(std::uniform_real_distribution<double>(-1, 1)(rng)));
    }
    // A layer of one- and two-qubit gates on a few qubits of both words, mostly Clifford-like.
    std::vector<Gate> gates;
    const int n_gates = 2 + static_cast<int>(rng() % 10);
    for (int g = 0; g < n_gates; ++g) {
      // qb is drawn from the same word as qa, which keeps a two-qubit generator within one word:
      // qa = 66 gives qb between 64 and 67.
      const uint64_t qa = (rng() % 2) * 64 + rng() % 4, qb = (qa / 64) * 64 + rng() % 4;
      Gate gate = on_qubit(static_cast<int>(rng() % 3), qa, angles[rng() % angles.size()], w);
      if (rng() % 2) {
        const Gate other = on_qubit(static_cast<int>(rng() % 3), qb, 0.0, w);
        // XOR combines the two Paulis without their phase. On different qubits this gives a
        // two-qubit generator; when qa equals qb, X with Z becomes Y, and equal Paulis cancel.
        for (size_t j = 0; j < w; ++j) {
          gate.x[j] ^= other.x[j];
          gate.z[j] ^= other.z[j];
        }
        // A cancelled pair would leave the identity, so X on qa takes its place. Looking at one
        // word is enough because both qubits lie in it.
        if ((gate.x[qa / 64] | gate.z[qa / 64]) == 0) gate = on_qubit(0, qa, gate.angle, w);
      }
      gates.push_back(gate);
    }
    const std::vector<GatePlan> plans = plans_for(gates);
    for (const GatePlan& p : plans) tables += p.tag == PlanTag::kTable;
    TermStore<PauliKind, Coeff> one_by_one = base.clone();
    for (const Gate& g : gates)
      apply_rotation<PauliKind>(one_by_one, g.x, g.z, g.angle, std::fabs(std::cos(g.angle)) < 1e-9);
    for (const PoolRef& pool : testing::test_pools()) {
      TermStore<PauliKind, Coeff> fused = base.clone();
      pool->run([&] { apply_planned(fused, gates, plans); });
      ASSERT_EQ(fused.len(), one_by_one.len());
      for (uint64_t i = 0; i < fused.len(); ++i) {
        for (size_t j = 0; j < w; ++j) {
          ASSERT_EQ(fused.x[i * w + j], one_by_one.x[i * w + j]) << trial << " row " << i;
          ASSERT_EQ(fused.z[i * w + j], one_by_one.z[i * w + j]) << trial << " row " << i;
        }
        // Only the order of the coefficient's multiplications may differ.
        const double tolerance = std::is_same_v<Coeff, float> ? 1e-6 : 1e-14;
        // The tolerance is relative to the reference coefficient, so a coefficient of exactly 0
        // must match exactly.
        ASSERT_NEAR(fused.coeffs[i], one_by_one.coeffs[i], tolerance * std::fabs(one_by_one.coeffs[i]))
            << trial;
      }
    }
  }
  // Without this the comparison could pass on layers made of plain rotations, never touching a
  // table.
  EXPECT_GT(tables, 10) << "the random layers should contain fused runs";
}

TEST(CliffordTable, FusedRunsEqualGatesOneByOne) {
  fused_runs_equal_gates_one_by_one<double>();
  fused_runs_equal_gates_one_by_one<float>();
}

TEST(CliffordTable, RewritesSitesAndScalesByTheRoundedFactor) {
  GatePlan plan;
  plan.tag = PlanTag::kTable;
  plan.word = 1;
  plan.s1 = 2;
  plan.s2 = 6;
  plan.n_sites = 2;
  plan.mask = (1u << 2) | (1u << 6);
  // Factors differ from entry to entry, so a wrong index shows up in the coefficient. Entry 9
  // holds x = 0, z = bit 2 and factor 1.0.
  for (size_t i = 0; i < 16; ++i)
    plan.entries[i] = PlanEntry{i & 1 ? 0u : 1u << 6, 1u << 2, 0.1 * static_cast<double>(i + 1)};
  TermStore<PauliKind, float> s(128);
  // Row: x bit 2 and z bit 6 of word 1 set (idx = 1 + 8 = 9), other bits kept.
  s.push_term(std::vector<uint64_t>{7, (1u << 2) | 0x100}, std::vector<uint64_t>{9, (1u << 6) | 0x200}, 3.0f);
  // Made nonzero so that the check below can see the table kernel reset it to 0.
  s.set_map_len(1);
  apply_clifford_table(s, plan);
  EXPECT_EQ(s.x[0], 7u);
  // Entry 9 replaces only the masked bits: x loses bit 2 and keeps 0x100, while z swaps bit 6 for
  // bit 2 and keeps 0x200. Word 0 is outside the plan and stays 7 and 9.
  EXPECT_EQ(s.x[1], 0x100u);
  EXPECT_EQ(s.z[0], 9u);
  EXPECT_EQ(s.z[1], (1u << 2) | 0x200u);
  EXPECT_EQ(s.coeffs[0], static_cast<float>(0.1 * 10.0) * 3.0f);
  EXPECT_EQ(s.map_len(), 0u);

  // A float32 store multiplies by the factor rounded to f32, in f32.
  plan.entries[0].factor = 0.1;
  TermStore<PauliKind, float> f(64);
  // A row with no bits set selects entry 0, whose factor was just set to 0.1.
  f.push_term(std::vector<uint64_t>{0}, std::vector<uint64_t>{0}, 0.3f);
  // Rows of a 64-qubit store have a single word, so the plan must point at word 0.
  plan.word = 0;
  apply_clifford_table(f, plan);
  // Compared exactly: multiplying in double and rounding afterwards can differ in the last bit.
  EXPECT_EQ(f.coeffs[0], 0.1f * 0.3f);

  // An empty store is left alone, map_len included.
  TermStore<PauliKind, double> empty(64);
  apply_clifford_table(empty, plan);
  EXPECT_EQ(empty.len(), 0u);
}

}  // namespace
}  // namespace velkor
