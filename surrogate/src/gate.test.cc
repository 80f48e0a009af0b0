// The symbolic rotation kernel: its paths, and whole random circuits whose compiled tape, evaluated at
// random parameters, must reproduce the float64 engine run on the same circuit with those parameters bound.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <type_traits>
#include <vector>

#include "core/src/soa/flush.h"
#include "core/src/soa/kernel_test_util.h"
#include "core/src/soa/kernels.h"
#include "core/src/soa/merge.h"
#include "majorana/src/kind.h"
#include "pauli/src/kind.h"
#include "surrogate/src/kernels.h"
#include "surrogate/src/sym_test_util.h"
#include "surrogate/src/tape.h"

namespace velkor {
namespace {

using sym::Const;
// This is the double nearest to π, so std::cos(kPi / 2) is about 6e-17 and std::sin(2 * kPi) about
// -2.4e-16. The tests at these angles therefore depend on the negligibility cutoffs, not on exact
// zeros.
constexpr double kPi = std::numbers::pi;

template <typename Kind>
using NumStore = TermStore<Kind, double>;

// A parameter has no value while the circuit is applied, so its cosine is never taken as
// negligible and the gate has to split. Among fixed angles, kPi / 2 gives about 6e-17 and returns
// true, while 0.4 gives about 0.92 and returns false.
bool cos_negligible(const GateAngle& a) { return !a.is_param() && std::fabs(std::cos(a.angle)) < 1e-9; }

// Applies a generator given by its lowest word only, with the remaining words zeroed to fill the
// store's row width, and returns how many rows the kernel appended.
template <typename Kind>
uint64_t gate(SymStore<Kind>& s, uint64_t gx, uint64_t gz, GateAngle a) {
  std::vector<uint64_t> x(s.words_per_term(), 0), z(s.words_per_term(), 0);
  x[0] = gx;
  z[0] = gz;
  return apply_surrogate_gate<Kind>(s, x, z, a, cos_negligible(a));
}

// Each pair is (x bits, z bits) on 8 qubits: {1, 0} is X0, {0, 1} is Z0, {1, 1} is Y0 and {0, 0}
// is the identity. Coefficients are distinct Const nodes 1, 2, 3 and so on, in row order.
SymStore<PauliKind> pauli_rows(std::vector<std::pair<uint64_t, uint64_t>> rows) {
  SymStore<PauliKind> s(8);
  double v = 1.0;
  for (auto [x, z] : rows) {
    s.push_term(std::span<const uint64_t>(&x, 1), std::span<const uint64_t>(&z, 1), Const(v));
    v += 1.0;
  }
  return s;
}

TEST(SurrogateGateTest, EmptyStoreAndIdentity) {
  SymStore<PauliKind> empty(4);
  // A NaN angle on a store without rows must still append nothing.
  EXPECT_EQ(gate(empty, 1, 0, GateAngle::Fixed(std::nan(""))), 0u);
  EXPECT_EQ(empty.len(), 0u);
  for (double t : {0.0, 2 * kPi}) {
    auto s = pauli_rows({{0, 1}, {1, 0}});
    // Comparing node addresses shows that the coefficient was not even wrapped in a Scale by 1,
    // which a comparison of values would miss.
    const SymCoeff* before = s.coeffs[0].get();
    EXPECT_EQ(gate(s, 1, 0, GateAngle::Fixed(t)), 0u);
    EXPECT_EQ(s.len(), 2u);
    EXPECT_EQ(s.coeffs[0].get(), before);
  }
  // The same angle as a parameter splits.
  auto s = pauli_rows({{0, 1}, {1, 0}});
  // Z0 anticommutes with X0 and gains a sine row; X0 commutes with itself and does not, hence one
  // appended row.
  EXPECT_EQ(gate(s, 1, 0, GateAngle::Param(0)), 1u);
}

TEST(SurrogateGateTest, SineNegligibleScalesAnticommutingRows) {
  auto s = pauli_rows({{0, 1}, {1, 0}, {0, 0}});
  s.set_map_len(3);
  const SymCoeff* z = s.coeffs[0].get();
  EXPECT_EQ(gate(s, 3, 0, GateAngle::Fixed(kPi)), 0u);  // X0 X1
  EXPECT_EQ(s.len(), 3u);
  // Only coefficients change at angle π, the rows keep their bits, so the map length survives.
  EXPECT_EQ(s.map_len(), 3u);
  ASSERT_EQ(s.coeffs[0]->tag, SymTag::Scale);
  EXPECT_EQ(s.coeffs[0]->factor(), -1.0);
  EXPECT_EQ(s.coeffs[0]->child(), z);
  EXPECT_EQ(s.coeffs[1]->tag, SymTag::Const);
  EXPECT_EQ(s.coeffs[2]->tag, SymTag::Const);
}

TEST(SurrogateGateTest, OneQubitTableWrapsEveryRow) {
  // X on qubit 0 at π/2: I and X keep their bits with factor 1, Z → Y with s, Y → Z with −s.
  auto s = pauli_rows({{0, 0}, {1, 0}, {0, 1}, {1, 1}});
  s.set_map_len(4);
  EXPECT_EQ(gate(s, 1, 0, GateAngle::Fixed(kPi / 2)), 0u);
  // Z and Y swapped bits in place, so the map length set before the gate no longer holds and drops
  // to 0.
  EXPECT_EQ(s.map_len(), 0u);
  const double sine = std::sin(kPi / 2);
  const std::pair<uint64_t, uint64_t> bits[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const double factors[] = {1.0, 1.0, sine, -sine};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(s.x[i], bits[i].first) << i;
    EXPECT_EQ(s.z[i], bits[i].second) << i;
    ASSERT_EQ(s.coeffs[i]->tag, SymTag::Scale) << i;
    EXPECT_EQ(s.coeffs[i]->factor(), factors[i]) << i;
  }
}

TEST(SurrogateGateTest, InPlaceForHeavierGenerators) {
  // X0 X1 at π/2: Z0 anticommutes and becomes the product; I commutes and keeps its coefficient node.
  auto s = pauli_rows({{0, 1}, {0, 0}});
  s.set_map_len(2);
  const SymCoeff* id = s.coeffs[1].get();
  const SymCoeff* z = s.coeffs[0].get();
  EXPECT_EQ(gate(s, 3, 0, GateAngle::Fixed(kPi / 2)), 0u);
  EXPECT_EQ(s.len(), 2u);
  EXPECT_EQ(s.map_len(), 0u);
  // The product is the XOR of the rows: Z0 (x=0, z=1) with X0 X1 (x=3, z=0) gives x=3, z=1, which
  // is Y0 X1.
  EXPECT_EQ(s.x[0], 3u);
  EXPECT_EQ(s.z[0], 1u);
  ASSERT_EQ(s.coeffs[0]->tag, SymTag::Scale);
  EXPECT_EQ(s.coeffs[0]->child(), z);
  EXPECT_EQ(std::fabs(s.coeffs[0]->factor()), 1.0);
  EXPECT_EQ(s.coeffs[1].get(), id);
  // No anticommuting row: map_len stays.
  auto c = pauli_rows({{0, 0}});
  c.set_map_len(1);
  EXPECT_EQ(gate(c, 3, 0, GateAngle::Fixed(kPi / 2)), 0u);
  EXPECT_EQ(c.map_len(), 1u);
}

TEST(SurrogateGateTest, ParameterSplitAppendsSineRows) {
  // Z0 and Y0 anticommute with X0; identity does not. Phases: X·Z = −iY (bare Sin), X·Y = iZ (Scale −1).
  auto s = pauli_rows({{0, 1}, {0, 0}, {1, 1}});
  s.coeffs[2].reset();  // a null coefficient still yields a (null) row
  s.set_map_len(3);
  const SymCoeff* z = s.coeffs[0].get();
  EXPECT_EQ(gate(s, 1, 0, GateAngle::Param(4)), 2u);
  ASSERT_EQ(s.len(), 5u);
  // The three original rows keep their bits and the new ones go after them, so the map length
  // stays valid.
  EXPECT_EQ(s.map_len(), 3u);
  EXPECT_EQ(s.coeffs[0]->tag, SymTag::Cos);
  EXPECT_EQ(s.coeffs[0]->child(), z);
  EXPECT_EQ(s.coeffs[1]->tag, SymTag::Const);
  EXPECT_FALSE(s.coeffs[2]);
  // Sine rows follow the order of their source rows: row 3 comes from Z0 (0,1) XOR (1,0) = (1,1),
  // and row 4 from Y0 (1,1) XOR (1,0) = (0,1).
  EXPECT_EQ(s.x[3], 1u);
  EXPECT_EQ(s.z[3], 1u);
  ASSERT_EQ(s.coeffs[3]->tag, SymTag::Sin);
  EXPECT_EQ(s.coeffs[3]->param, 4u);
  EXPECT_EQ(s.coeffs[3]->child(), z);
  EXPECT_EQ(s.x[4], 0u);
  EXPECT_EQ(s.z[4], 1u);
  EXPECT_FALSE(s.coeffs[4]);

  // The Y0 row above had a null coefficient, so its sign is checked here on a row with a real one:
  // the appended coefficient is -1 times the Sin node.
  auto y = pauli_rows({{1, 1}});
  gate(y, 1, 0, GateAngle::Param(0));
  ASSERT_EQ(y.coeffs[1]->tag, SymTag::Scale);
  EXPECT_EQ(y.coeffs[1]->factor(), -1.0);
  EXPECT_EQ(y.coeffs[1]->child()->tag, SymTag::Sin);
}

TEST(SurrogateGateTest, AppendReleasesLeftoverSlots) {
  // Slots past len may still hold nodes from an earlier compaction; an appended row replaces them.
  auto s = pauli_rows({{0, 1}, {0, 2}, {0, 4}});
  // This copy is a second reference to the node in slot 1. Once the appended row has replaced the
  // store's slot, the copy must hold the only one left, hence the count of 1 below.
  SymCoeffSlot leftover = s.coeffs[1];
  s.set_len(1);
  EXPECT_EQ(gate(s, 1, 0, GateAngle::Fixed(0.4)), 1u);
  EXPECT_EQ(s.len(), 2u);
  ASSERT_EQ(s.coeffs[1]->tag, SymTag::Scale);
  EXPECT_EQ(leftover->refs.load(), 1u);
}

// ---- Whole circuits against the float64 engine ----------------------------------------------------------

struct Gate {
  std::vector<uint64_t> x, z;
  GateAngle angle;
  // Both engines merge after the same gates, so that their rows can be compared index by index.
  bool merge_after;
};

// Holds rows without coefficients; each run assigns 0.75, 1.0, 1.25 and so on in observable order.
struct Circuit {
  std::vector<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> observable;
  std::vector<Gate> gates;
};

/// A row with `count` random bits among `sites` (toggled, so fewer may remain).
std::vector<uint64_t> random_bits(std::mt19937_64& rng, size_t w, const std::vector<uint64_t>& sites,
                                  unsigned count) {
  std::vector<uint64_t> row(w, 0);
  for (unsigned i = 0; i < count; ++i) {
    const uint64_t b = sites[rng() % sites.size()];
    // Bit 70, for example, is bit 6 of word 1. Drawing the same position twice clears it again, so
    // a row can end up empty, which makes an identity term.
    row[b / 64] ^= uint64_t{1} << (b % 64);
  }
  return row;
}

/// Ten bit positions spread over [0, n_bits): terms on them overlap often, so circuits grow and merge.
std::vector<uint64_t> spread_sites(uint64_t n_bits) {
  std::vector<uint64_t> sites;
  // For 12 bits this gives 0, 1, 2, 3, 4, 6, 7, 8, 9, 10; for 100 bits it gives 0, 10, up to 90,
  // so that 70, 80 and 90 fall in the second word.
  for (uint64_t i = 0; i < 10; ++i) sites.push_back(i * n_bits / 10);
  return sites;
}

template <typename Kind>
Circuit random_circuit(std::mt19937_64& rng, uint64_t n_sites, uint32_t n_params, int n_gates, int n_terms) {
  constexpr bool kMajorana = std::is_same_v<Kind, MajoranaKind>;
  Circuit c;
  const size_t w = words_per_term_for(n_sites);
  // Majorana terms pair up modes of a few sites; Pauli terms use a few qubits.
  std::vector<uint64_t> sites = spread_sites(kMajorana ? n_sites / 2 : n_sites);
  if (kMajorana) {
    std::vector<uint64_t> modes;
    for (uint64_t s : sites) {
      // Sites were spread over n_sites / 2, so the largest mode, 2s + 1, stays below n_sites.
      modes.push_back(2 * s);
      modes.push_back(2 * s + 1);
    }
    sites = modes;
  }
  // For Majorana terms only x is drawn and z is computed from it; for Pauli terms the two rows are
  // drawn independently.
  auto term = [&](unsigned count) {
    std::vector<uint64_t> x = random_bits(rng, w, sites, count);
    std::vector<uint64_t> z =
        kMajorana ? testing::jw_parity_row(x, n_sites, w) : random_bits(rng, w, sites, count);
    return std::make_pair(x, z);
  };
  for (int i = 0; i < n_terms; ++i) c.observable.push_back(term(1 + rng() % 5));
  // At 0, π and 2π the sine is negligible, at ±π/2 the cosine is. Uniform draws would practically
  // never reach those kernel paths.
  const double special[] = {0.0, kPi, kPi / 2, -kPi / 2, 2 * kPi};
  for (int g = 0; g < n_gates; ++g) {
    auto [x, z] = term(1 + rng() % (kMajorana ? 4 : 3));
    // About half of the gates are parameters, a sixth take a special angle and a third a random
    // fixed one.
    GateAngle a = rng() % 2        ? GateAngle::Param(static_cast<uint32_t>(rng() % n_params))
                  : rng() % 3 == 0 ? GateAngle::Fixed(special[rng() % 5])
                                   : GateAngle::Fixed(std::uniform_real_distribution<double>(-3, 3)(rng));
    c.gates.push_back(Gate{x, z, a, rng() % 3 == 0});
  }
  return c;
}

// Runs one seeded circuit through the symbolic kernel once per pool, then binds three random
// parameter sets and compares bits, row coefficients and the expectation value with a float64 run.
// The circuit and basis state are drawn before the pool loop, so each pool gets the same ones.
template <typename Kind>
void expect_tape_matches_float64(uint64_t n_sites, int n_gates, uint64_t seed, int n_terms = 6) {
  std::mt19937_64 rng(seed);
  const uint32_t n_params = 3;
  const Circuit circuit = random_circuit<Kind>(rng, n_sites, n_params, n_gates, n_terms);
  const size_t w = words_per_term_for(n_sites);
  const std::vector<uint64_t> state = random_bits(rng, w, spread_sites(n_sites), 5);
  for (auto& pool : testing::test_pools()) {
    SymStore<Kind> sym(n_sites);
    double v = 0.5;
    // The first coefficient is 0.75. The float64 store below must use the same sequence, or each
    // comparison of values fails.
    for (auto& [x, z] : circuit.observable) sym.push_term(x, z, Const(v += 0.25));
    pool->run([&] {
      for (const Gate& g : circuit.gates) {
        apply_surrogate_gate<Kind>(sym, g.x, g.z, g.angle, cos_negligible(g.angle));
        if (g.merge_after) merge_surrogate_outboxes<Kind>(sym);
      }
      merge_surrogate_outboxes<Kind>(sym);
    });
    ASSERT_GT(sym.len(), 0u);
    // Per row, the compiled coefficients against the float64 engine with the parameters bound.
    TapeShard rows = compile_tape(std::span<const SymCoeffSlot>(sym.coeffs.data(), sym.len()));
    for (int trial = 0; trial < 3; ++trial) {
      std::vector<double> theta(n_params);
      for (double& t : theta) t = std::uniform_real_distribution<double>(-kPi, kPi)(rng);
      NumStore<Kind> num(n_sites);
      double u = 0.5;
      for (auto& [x, z] : circuit.observable) num.push_term(x, z, u += 0.25);
      pool->run([&] {
        for (const Gate& g : circuit.gates) {
          // The cosine test on the next line sees the bound value, whereas the symbolic run always
          // split on a parameter. The rows agree as long as no drawn angle falls within the
          // negligible range.
          const double a = g.angle.is_param() ? theta[g.angle.index] : g.angle.angle;
          apply_rotation<Kind, double>(num, g.x, g.z, a, std::fabs(std::cos(a)) < 1e-9);
          if (g.merge_after) compact_store<Kind, double>(num, nullptr);
        }
        compact_store<Kind, double>(num, nullptr);
      });
      // Stops before the loops below index both stores with the same i.
      ASSERT_EQ(num.len(), sym.len());
      const std::vector<double> r = sym_testing::run_tape(rows.tape, theta);
      // Starting at 1 keeps the tolerance at 1e-12 when all coefficients are small; with a largest
      // coefficient of 40 it becomes 4e-11.
      double scale = 1.0;
      for (uint64_t i = 0; i < num.len(); ++i) scale = std::max(scale, std::fabs(num.coeffs[i]));
      for (uint64_t i = 0; i < num.len(); ++i) {
        for (size_t j = 0; j < w; ++j) {
          ASSERT_EQ(sym.x[i * w + j], num.x[i * w + j]) << i;
          ASSERT_EQ(sym.z[i * w + j], num.z[i * w + j]) << i;
        }
        // A row without a register counts as coefficient 0, so it must match a numerical
        // coefficient that cancelled to about zero.
        const double got = rows.registers[i] == kNoRegister ? 0.0 : r[rows.registers[i]];
        ASSERT_NEAR(got, num.coeffs[i], 1e-12 * scale) << i;
      }
      // The model: weights from the basis state, against the float64 expectation value.
      SymStore<Kind> copy(n_sites);
      // Each trial compiles its own copy, so sym keeps its rows for the bit comparison of the next
      // trial.
      for (uint64_t i = 0; i < sym.len(); ++i) copy.push_term(sym.x_row(i), sym.z_row(i), sym.coeffs[i]);
      SurrogateCompilation model = pool->run([&] { return compile_surrogate_coeffs<Kind>(copy, state); });
      const std::vector<double> m = sym_testing::run_tape(model.tape, theta);
      double value = 0.0;
      for (const SurrogateTerm& t : model.terms) value += t.reg == kNoRegister ? 0.0 : t.weight * m[t.reg];
      const double want = pool->run([&] { return expectation_value<Kind, double>(num, state); });
      // The value adds up to one contribution per row, so the allowed error grows with the row
      // count.
      EXPECT_NEAR(value, want, 1e-12 * scale * static_cast<double>(num.len()));
    }
  }
}

TEST(SurrogateCircuitTest, PauliOneWordMatchesFloat64) {
  for (uint64_t seed = 1; seed <= 6; ++seed) expect_tape_matches_float64<PauliKind>(12, 13, seed);
}

TEST(SurrogateCircuitTest, PauliTwoWordsMatchesFloat64) {
  // 100 qubits need two words per row, with generators and terms reaching into the second.
  for (uint64_t seed = 1; seed <= 3; ++seed) expect_tape_matches_float64<PauliKind>(100, 13, seed);
}

TEST(SurrogateCircuitTest, MajoranaMatchesFloat64) {
  for (uint64_t seed = 1; seed <= 6; ++seed) expect_tape_matches_float64<MajoranaKind>(20, 13, seed);
  for (uint64_t seed = 1; seed <= 2; ++seed) expect_tape_matches_float64<MajoranaKind>(100, 13, seed);
}

TEST(SurrogateCircuitTest, LargeStoresRunTheParallelPaths) {
  // Starts from 3000 terms but applies only 4 gates: a gate at most doubles the rows, so the store
  // stays within 48000.
  expect_tape_matches_float64<PauliKind>(40, 4, 11, 3000);
  expect_tape_matches_float64<MajoranaKind>(40, 4, 12, 3000);
}

}  // namespace
}  // namespace velkor
