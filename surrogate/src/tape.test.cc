#include "surrogate/src/tape.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "core/src/soa/kernel_test_util.h"
#include "majorana/src/kind.h"
#include "pauli/src/kind.h"
#include "surrogate/src/sym_test_util.h"

namespace velkor {
namespace {

using sym::Add;
using sym::Const;
using sym::Cos;
using sym::Sin;

// Const and Scale operations carry their double as a bit pattern in field a, so expected
// operations are written the same way.
uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

// Const takes register 0, Cos register 1 and Add register 2. Both operands of the Add name
// register 1, because the second visit to c finds it already emitted.
TEST(CompileTapeTest, SharedChildIsEmittedOnce) {
  SymCoeffSlot c = Cos(0, Const(2.0));
  std::vector<SymCoeffSlot> roots{Add(c, c)};
  TapeShard s = compile_tape(roots);
  ASSERT_EQ(s.tape.size(), 3u);
  EXPECT_EQ(s.tape[0], (TapeOp{0, 0, bits(2.0), 0}));
  EXPECT_EQ(s.tape[1], (TapeOp{3, 0, 0, 0}));
  EXPECT_EQ(s.tape[2], (TapeOp{1, 0, 1, 1}));
  EXPECT_EQ(s.registers, std::vector<uint64_t>{2});
}

// The Scale root goes first and takes registers 0 to 2, including the shared Sin in 1. The null
// root emits nothing. The Add then needs only its own Const in 3 and reads 3 and 1.
TEST(CompileTapeTest, OrderAndSharingAcrossRoots) {
  // Roots are walked last-first; a first child is emitted before a second; sharing is kept.
  SymCoeffSlot shared = Sin(1, Const(0.5));
  std::vector<SymCoeffSlot> roots{Add(Const(1.0), shared), SymCoeffSlot(), sym::Scale(-2.0, shared)};
  TapeShard s = compile_tape(roots);
  ASSERT_EQ(s.tape.size(), 5u);
  EXPECT_EQ(s.tape[0], (TapeOp{0, 0, bits(0.5), 0}));
  EXPECT_EQ(s.tape[1], (TapeOp{4, 1, 0, 0}));
  EXPECT_EQ(s.tape[2], (TapeOp{2, 0, bits(-2.0), 1}));
  EXPECT_EQ(s.tape[3], (TapeOp{0, 0, bits(1.0), 0}));
  EXPECT_EQ(s.tape[4], (TapeOp{1, 0, 3, 1}));
  EXPECT_EQ(s.registers, (std::vector<uint64_t>{4, kNoRegister, 2}));
}

// The Add root is walked first and emits inner on the way, so inner's own turn adds nothing: five
// operations in total.
TEST(CompileTapeTest, RootInsideAnotherRootIsStillEmittedFirst) {
  // A pushed root that another graph reaches before it is walked is emitted before its parent.
  SymCoeffSlot inner = Cos(0, Const(3.0));
  std::vector<SymCoeffSlot> roots{inner, Add(Sin(0, inner), Const(1.0))};
  TapeShard s = compile_tape(roots);
  std::vector<double> theta{0.4};
  std::vector<double> r = sym_testing::run_tape(s.tape, theta);
  EXPECT_DOUBLE_EQ(r[s.registers[0]], std::cos(0.4) * 3.0);
  EXPECT_DOUBLE_EQ(r[s.registers[1]], std::sin(0.4) * std::cos(0.4) * 3.0 + 1.0);
  EXPECT_EQ(s.tape.size(), 5u);
}

// Shard sizes 3, 0 and 4 give offsets 0, 3 and 3. Only register operands move: the last Scale's
// child goes from 1 to 4 while its factor bits stay as they were.
TEST(CompileTapeTest, MergeShiftsRegisterOperands) {
  CompiledCoeff first{{0, 0, bits(1.0), 0}, {0, 0, bits(2.0), 0}, {1, 0, 0, 1}};
  CompiledCoeff second{{0, 0, bits(3.0), 0}, {3, 5, 0, 0}, {1, 0, 0, 1}, {2, 0, bits(0.5), 1}};
  std::vector<CompiledCoeff> shards{first, CompiledCoeff{}, second};
  JoinedTape j = merge_tape_shards(shards);
  EXPECT_EQ(j.offsets, (std::vector<uint64_t>{0, 3, 3}));
  ASSERT_EQ(j.tape.size(), 7u);
  EXPECT_EQ(j.tape[2], (TapeOp{1, 0, 0, 1}));
  EXPECT_EQ(j.tape[3], (TapeOp{0, 0, bits(3.0), 0}));
  EXPECT_EQ(j.tape[4], (TapeOp{3, 5, 3, 0}));
  EXPECT_EQ(j.tape[5], (TapeOp{1, 0, 3, 4}));
  EXPECT_EQ(j.tape[6], (TapeOp{2, 0, bits(0.5), 4}));

  // Operand 2^64 - 2 plus the offset 3 of the second shard exceeds 64 bits, so the merge must
  // throw instead of wrapping to register 1.
  CompiledCoeff huge{{1, 0, ~uint64_t{0} - 1, 0}};
  std::vector<CompiledCoeff> bad{first, huge};
  EXPECT_THROW(merge_tape_shards(bad), InternalFault);
}

// Row i gets the coefficient Const(i + 1), so a value read back from the tape tells which row it
// came from.
TermStore<PauliKind, SymCoeffSlot> pauli_store(std::vector<std::pair<uint64_t, uint64_t>> rows) {
  TermStore<PauliKind, SymCoeffSlot> store(8);
  double v = 1.0;
  for (auto [x, z] : rows) {
    uint64_t xr[1] = {x}, zr[1] = {z};
    store.push_term(xr, zr, Const(v));
    v += 1.0;
  }
  return store;
}

TEST(CompileSurrogateTest, PauliWeightsDropAndKeepTerms) {
  // Rows: X0 (weight 0, dropped), Z0 with qubit 0 set (−1), identity (+1), Z1 with null coefficient.
  auto store = pauli_store({{1, 0}, {0, 1}, {0, 0}, {0, 2}});
  store.coeffs[3].reset();
  const uint64_t state[1] = {1};
  SurrogateCompilation c = compile_surrogate_coeffs<PauliKind>(store, state);
  ASSERT_EQ(c.terms.size(), 3u);
  EXPECT_EQ(c.terms[0].weight, -1.0);
  EXPECT_EQ(c.terms[1].weight, 1.0);
  EXPECT_EQ(c.terms[2], (SurrogateTerm{1.0, kNoRegister}));
  // Values 2 and 3 belong to rows 1 and 2, which shows that dropping row 0 did not shift
  // coefficients against weights.
  std::vector<double> r = sym_testing::run_tape(c.tape, {});
  EXPECT_EQ(r[c.terms[0].reg], 2.0);
  EXPECT_EQ(r[c.terms[1].reg], 3.0);
  for (uint64_t i = 0; i < store.len(); ++i) EXPECT_FALSE(store.coeffs[i]);
}

// With no rows the chunk count is 0, so neither the serial nor the parallel branch runs and the
// join receives empty vectors.
TEST(CompileSurrogateTest, EmptyStore) {
  TermStore<PauliKind, SymCoeffSlot> store(4);
  SurrogateCompilation c = compile_surrogate_coeffs<PauliKind>(store, {});
  EXPECT_TRUE(c.tape.empty());
  EXPECT_TRUE(c.terms.empty());
}

TEST(CompileSurrogateTest, MajoranaUnpairedModeIsDropped) {
  TermStore<MajoranaKind, SymCoeffSlot> store(4);
  // Modes {0} (unpaired: weight 0), modes {0, 1} (site 0 paired: −1 in the empty state).
  for (uint64_t mask : {uint64_t{1}, uint64_t{3}}) {
    uint64_t xr[1] = {mask};
    std::vector<uint64_t> parity = testing::jw_parity_row(xr, 4, 1);
    store.push_term(xr, parity, Const(0.5));
  }
  SurrogateCompilation c = compile_surrogate_coeffs<MajoranaKind>(store, {});
  ASSERT_EQ(c.terms.size(), 1u);
  EXPECT_EQ(c.terms[0].weight, MajoranaKind::basis_value(store.x_row(1), store.z_row(1), 4, {}));
  EXPECT_EQ(std::fabs(c.terms[0].weight), 1.0);
}

// Every row is the identity with weight 1, so a term's register must hold exactly its
// coefficient's value. The pool's thread count sets the chunking: 4 threads would give 16 chunks
// of up to 188 rows, and nodes shared between chunks are compiled again in each.
TEST(CompileSurrogateTest, ShardsPreserveEveryTermsValueForEveryPool) {
  std::mt19937_64 rng(5);
  std::vector<SymCoeffSlot> nodes;
  std::vector<SymCoeffSlot> coeffs;
  for (int i = 0; i < 3000; ++i) coeffs.push_back(sym_testing::random_coeff(rng, nodes, 4, 3));
  const std::vector<double> theta{0.3, -1.2, 2.5};
  std::vector<double> want;
  for (auto& c : coeffs) want.push_back(c ? sym_testing::evaluate(*c, theta) : 0.0);
  for (auto& pool : testing::test_pools()) {
    TermStore<PauliKind, SymCoeffSlot> store(2);
    for (auto& c : coeffs) {
      uint64_t zero[1] = {0};
      // The slot is copied, so coeffs keeps the graphs alive for the next pool after the
      // compilation takes the store's references.
      store.push_term(zero, zero, c);
    }
    SurrogateCompilation c = pool->run([&] { return compile_surrogate_coeffs<PauliKind>(store, {}); });
    ASSERT_EQ(c.terms.size(), coeffs.size());
    std::vector<double> r = sym_testing::run_tape(c.tape, theta);
    for (size_t i = 0; i < coeffs.size(); ++i) EXPECT_EQ(r[c.terms[i].reg], want[i]) << i;
  }
}

/// A store of `rows` rows (all Z-free, weight 1) whose coefficients are long chains, each sharing its
/// first links with the row before: chunks hold far more nodes than a piece compiles between looks at
/// the clock.
TermStore<PauliKind, SymCoeffSlot> chain_store(std::vector<SymCoeffSlot>& roots, int rows, int links) {
  TermStore<PauliKind, SymCoeffSlot> store(2);
  SymCoeffSlot shared = Const(0.5);
  for (int r = 0; r < rows; ++r) {
    SymCoeffSlot c = shared;
    for (int l = 0; l < links; ++l) c = Add(Cos(static_cast<uint32_t>(l % 3), c), Const(double(r + l)));
    if (r % 2 == 0) shared = Sin(1, c);
    roots.push_back(c);
    uint64_t zero[1] = {0};
    store.push_term(zero, zero, std::move(c));
  }
  return store;
}

TEST(CompileSurrogateTest, PiecesGiveTheWholeCompilation) {
  // Every piece stops as early as it can (its deadline has always passed); the result must be the
  // compilation made at once, for every pool.
  for (auto& pool : testing::test_pools()) {
    std::vector<SymCoeffSlot> roots;
    auto whole_store = chain_store(roots, 40, 1500);
    TermStore<PauliKind, SymCoeffSlot> store(2);
    for (SymCoeffSlot& r : roots) {
      uint64_t zero[1] = {0};
      store.push_term(zero, zero, r);
    }
    const SurrogateCompilation whole =
        pool->run([&] { return compile_surrogate_coeffs<PauliKind>(whole_store, {}); });
    SurrogateCompiler<PauliKind> compiler(store, {});
    size_t pieces = 1;
    while (!pool->run([&] { return compiler.run(Deadline::min()); })) ++pieces;
    const SurrogateCompilation c = compiler.take();
    EXPECT_GT(pieces, 3u);
    EXPECT_EQ(c.tape, whole.tape);
    EXPECT_EQ(c.terms, whole.terms);
    for (uint64_t i = 0; i < store.len(); ++i) EXPECT_FALSE(store.coeffs[i]);
  }
}

TEST(CompileSurrogateTest, AnAbandonedCompilationReleasesWhatItTook) {
  // Stopped after a few pieces (as a Ctrl-C stops a build), the compiler and then the store go: no
  // reference to any graph may stay behind.
  std::vector<SymCoeffSlot> roots;
  std::vector<uint64_t> want;
  {
    auto store = chain_store(roots, 40, 1500);
    // Each root is held once by its slot, besides this test's copy and the graphs of later rows.
    for (const SymCoeffSlot& r : roots) want.push_back(r.get()->refs.load() - 1);
    auto& pool = testing::test_pools()[1];
    SurrogateCompiler<PauliKind> compiler(store, {});
    for (int piece = 0; piece < 3; ++piece)
      ASSERT_FALSE(pool->run([&] { return compiler.run(Deadline::min()); }));
  }
  for (size_t r = 0; r < roots.size(); ++r) EXPECT_EQ(roots[r].get()->refs.load(), want[r]) << r;
}

}  // namespace
}  // namespace velkor
