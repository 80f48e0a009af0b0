#include "surrogate/src/model.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "surrogate/src/sym_test_util.h"

namespace velkor {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

/// The model's value at θ the plain way: one register per op, then the term sum in order from -0.0.
double reference_value(const SurrogateModel& m, const std::vector<double>& theta) {
  const std::vector<double> r = sym_testing::run_tape(m.tape, theta);
  double sum = -0.0;
  for (const SurrogateTerm& t : m.terms) sum += t.reg == kNoRegister ? 0.0 : t.weight * r[t.reg];
  return sum;
}

/// Bits compared so that every NaN counts as one value (the payload of a NaN is not kept by IEEE
/// arithmetic), while -0.0 and +0.0 stay apart.
uint64_t value_bits(double v) { return std::isnan(v) ? bits(kNaN) : bits(v); }

/// A random tape whose operands mostly read the last few ops (so slots get reused) and sometimes far
/// back; factors and constants include signed zeros, subnormals, infinities and NaN. Parameters are
/// the sparse set {1, 4, 6}. Terms pick random registers (some twice, some kNoRegister).
SurrogateModel random_model(std::mt19937_64& rng, size_t n_ops, size_t n_terms) {
  const double special[] = {0.0, -0.0, 1.0, kTiny, -kTiny, 1e300, kInf, -kInf, kNaN};
  const uint32_t params[] = {1, 4, 6};
  auto value = [&] {
    return rng() % 6 == 0 ? special[rng() % std::size(special)]
                          : std::ldexp(double(rng() % 2001) - 1000.0, -9);
  };
  auto earlier = [&](size_t i) {
    return rng() % 4 == 0 ? rng() % i : i - 1 - rng() % std::min<size_t>(i, 3);
  };
  CompiledCoeff tape;
  for (size_t i = 0; i < n_ops; ++i) {
    const uint32_t tag = i == 0 ? 0 : static_cast<uint32_t>(rng() % 5);
    switch (tag) {
      case 0:
        tape.push_back({0, 0, bits(value()), 0});
        break;
      case 1:
        tape.push_back({1, 0, earlier(i), rng() % 8 == 0 ? tape.size() - 1 : earlier(i)});
        break;
      case 2:
        tape.push_back({2, 0, bits(value()), earlier(i)});
        break;
      default:
        tape.push_back({tag, params[rng() % 3], earlier(i), 0});
        break;
    }
  }
  std::vector<SurrogateTerm> terms;
  for (size_t t = 0; t < n_terms; ++t)
    terms.push_back({value(), rng() % 7 == 0 ? kNoRegister : rng() % n_ops});
  return make_surrogate_model(std::move(tape), std::move(terms), 7);
}

TEST(SurrogateEvaluationTest, BatchAndSingleEqualThePlainTapeBitForBit) {
  // Batch sizes around the lane block and its small-block cut, so that full blocks, partial blocks
  // and sets run one at a time all occur.
  const double angles[] = {0.0, -0.0, 0.3, -2.5, 1e300, kTiny, kInf, kNaN};
  std::mt19937_64 rng(5);
  for (const size_t n_ops : {1, 7, 300, 5000}) {
    for (const size_t n_terms : {0, 1, 40}) {
      const SurrogateModel m = random_model(rng, n_ops, n_terms);
      for (const size_t batch : {size_t{1}, size_t{3}, size_t{4}, kBatchLanes - 1, kBatchLanes,
                                 kBatchLanes + 1, 2 * kBatchLanes + 3, size_t{77}}) {
        std::vector<std::vector<double>> sets(batch);
        for (auto& s : sets) {
          s.resize(7 + rng() % 3);  // longer sets are accepted
          for (double& v : s)
            v = rng() % 3 == 0 ? angles[rng() % std::size(angles)] : std::ldexp(double(rng() % 1000), -7);
        }
        const std::vector<double> got = evaluate_surrogate_batch(m, sets);
        ASSERT_EQ(got.size(), batch);
        for (size_t s = 0; s < batch; ++s) {
          const uint64_t want = value_bits(reference_value(m, sets[s]));
          ASSERT_EQ(value_bits(got[s]), want)
              << "ops " << n_ops << " terms " << n_terms << " batch " << batch << " set " << s;
          ASSERT_EQ(value_bits(evaluate_surrogate_model(m, sets[s])), want)
              << "ops " << n_ops << " set " << s;
        }
      }
    }
  }
}

TEST(SurrogateEvaluationTest, SignedZerosOfTheTermSum) {
  // No terms: -0.0; only terms without a coefficient: -0.0 + 0.0 = +0.0; a -0.0 product stays -0.0.
  const std::vector<std::vector<double>> sets(kBatchLanes + 1, std::vector<double>{0.0});
  struct Case {
    CompiledCoeff tape;
    std::vector<SurrogateTerm> terms;
    double want;
  };
  const Case cases[] = {
      {{}, {}, -0.0},
      {{}, {{1.0, kNoRegister}, {-1.0, kNoRegister}}, 0.0},
      {{{0, 0, bits(-0.0), 0}}, {{2.0, 0}}, -0.0},
      {{{0, 0, bits(0.5), 0}, {4, 0, 0, 0}}, {{1.0, 1}}, 0.0},  // sin 0 × 0.5 = +0.0
      {{{0, 0, bits(-0.5), 0}, {4, 0, 0, 0}}, {{1.0, 1}}, -0.0},
  };
  for (const Case& c : cases) {
    const SurrogateModel m = make_surrogate_model(c.tape, c.terms, 1);
    EXPECT_EQ(bits(evaluate_surrogate_model(m, sets[0])), bits(c.want));
    for (const double v : evaluate_surrogate_batch(m, sets)) EXPECT_EQ(bits(v), bits(c.want));
  }
}

TEST(SurrogateEvaluationTest, SlotsAreReusedAlongTheTape) {
  // A chain of 10000 ops (Cos and Scale by turns) needs one working slot: each op's input is read
  // for the last time by that op, whose output takes the freed slot.
  CompiledCoeff chain{{0, 0, bits(1.0), 0}};
  for (uint64_t i = 1; i < 10000; ++i)
    chain.push_back(i % 2 ? TapeOp{3, 0, i - 1, 0} : TapeOp{2, 0, bits(1.0), i - 1});
  const SurrogateModel m = make_surrogate_model(chain, {{1.0, 9999}}, 1);
  EXPECT_EQ(m.program.n_slots, 5u);  // 1.0, -0.0, cos and sin of θ_0, one working slot
  EXPECT_EQ(m.program.params, std::vector<uint32_t>{0});
  const std::vector<double> theta{0.7};
  EXPECT_EQ(bits(evaluate_surrogate_model(m, theta)), bits(reference_value(m, theta)));

  // A term's register stays intact while later ops run, even when an op reads it too.
  CompiledCoeff tape{{0, 0, bits(2.0), 0}, {3, 0, 0, 0}, {1, 0, 1, 1}, {0, 0, bits(5.0), 0}, {4, 0, 3, 0}};
  const SurrogateModel shared = make_surrogate_model(tape, {{1.0, 1}, {1.0, 4}, {-1.0, 2}}, 1);
  for (const double v :
       evaluate_surrogate_batch(shared, std::vector<std::vector<double>>(kBatchLanes, {0.9})))
    EXPECT_EQ(bits(v), bits(reference_value(shared, {0.9})));
}

TEST(SurrogateEvaluationTest, RepeatedOperationsAreComputedOnce) {
  // Two shards compiled from one shared sub-graph repeat it; ops differing in any value bit, tag,
  // parameter or operand stay apart. Each case: tape, terms, program ops expected.
  const uint64_t two = bits(2.0);
  struct Case {
    CompiledCoeff tape;
    std::vector<SurrogateTerm> terms;
    size_t ops;
  };
  const Case cases[] = {
      {{{0, 0, two, 0}, {3, 0, 0, 0}, {0, 0, two, 0}, {3, 0, 2, 0}, {1, 0, 1, 3}}, {{1.0, 4}, {2.0, 3}}, 3},
      {{{0, 0, bits(0.0), 0}, {0, 0, bits(-0.0), 0}, {2, 0, bits(1.0), 0}, {2, 0, bits(1.0), 1}},
       {{1.0, 3}},
       4},
      {{{0, 0, two, 0}, {3, 0, 0, 0}, {4, 0, 0, 0}, {3, 1, 0, 0}, {3, 0, 0, 0}},
       {{1.0, 4}, {1.0, 2}, {1.0, 3}},
       4},
      {{{0, 0, two, 0}, {0, 0, bits(3.0), 0}, {1, 0, 0, 1}, {1, 0, 1, 0}, {1, 0, 0, 1}},
       {{1.0, 4}, {-1.0, 3}},
       4},
  };
  const std::vector<std::vector<double>> sets{{0.4, -1.0}, {-0.0, 2.5}, {3.0, 0.0}, {1.0, 1.0}, {2.0, -2.0}};
  for (const Case& c : cases) {
    const SurrogateModel m = make_surrogate_model(c.tape, c.terms, 2);
    EXPECT_EQ(m.program.ops.size(), c.ops);
    const std::vector<double> got = evaluate_surrogate_batch(m, sets);
    for (size_t s = 0; s < sets.size(); ++s) {
      EXPECT_EQ(bits(got[s]), bits(reference_value(m, sets[s])));
      EXPECT_EQ(bits(evaluate_surrogate_model(m, sets[s])), bits(reference_value(m, sets[s])));
    }
  }
}

TEST(SurrogateEvaluationTest, ModelsWithManyTermsKeepTheirSetsApart) {
  // 200000 terms, each its own constant: the slots a lane block would take exceed what a single pass of
  // the tape takes, so the sets run one at a time; the values are the same either way.
  CompiledCoeff tape;
  std::vector<SurrogateTerm> terms;
  for (uint64_t i = 0; i < 200000; ++i) {
    tape.push_back({0, 0, bits(double(i % 13) - 6.0), 0});
    terms.push_back({i % 2 ? 1.0 : -0.5, i});
  }
  tape.push_back({3, 0, 0, 0});
  terms.push_back({1.0, tape.size() - 1});
  const SurrogateModel m = make_surrogate_model(std::move(tape), std::move(terms), 1);
  std::vector<std::vector<double>> sets;
  for (int s = 0; s < 20; ++s) sets.push_back({0.1 * s});
  const std::vector<double> got = evaluate_surrogate_batch(m, sets);
  for (size_t s = 0; s < sets.size(); ++s) EXPECT_EQ(bits(got[s]), bits(reference_value(m, sets[s])));
}

TEST(SurrogateModelMakerTest, PiecesGiveTheWholeModel) {
  // A deadline that has always passed stops every piece as early as it can: the program must still be
  // the one made at once, op for op.
  std::mt19937_64 rng(11);
  for (const size_t n_ops : {size_t{1}, size_t{5000}, size_t{70000}}) {
    const SurrogateModel whole = random_model(rng, n_ops, 300);
    SurrogateModelMaker maker(whole.tape, whole.terms, whole.n_params);
    size_t pieces = 1;
    while (!maker.run(Deadline::min())) ++pieces;
    const SurrogateModel m = maker.take();
    if (n_ops > 20000) {
      EXPECT_GT(pieces, 4u);
    }
    EXPECT_EQ(m.tape, whole.tape);
    ASSERT_EQ(m.terms.size(), whole.terms.size());
    for (size_t t = 0; t < m.terms.size(); ++t) {
      EXPECT_EQ(value_bits(m.terms[t].weight), value_bits(whole.terms[t].weight));
      EXPECT_EQ(m.terms[t].reg, whole.terms[t].reg);
    }
    EXPECT_EQ(m.params_read, whole.params_read);
    const EvalProgram& p = m.program;
    const EvalProgram& q = whole.program;
    EXPECT_TRUE(p.usable);
    EXPECT_EQ(p.n_slots, q.n_slots);
    EXPECT_EQ(p.params, q.params);
    EXPECT_EQ(p.term_slots, q.term_slots);
    ASSERT_EQ(p.factors.size(), q.factors.size());
    for (size_t i = 0; i < p.factors.size(); ++i)
      EXPECT_EQ(value_bits(p.factors[i]), value_bits(q.factors[i]));
    ASSERT_EQ(p.ops.size(), q.ops.size());
    for (size_t i = 0; i < p.ops.size(); ++i) {
      const EvalOp &a = p.ops[i], &b = q.ops[i];
      ASSERT_TRUE(a.factor == b.factor && a.x == b.x && a.y == b.y && a.z == b.z && a.dst == b.dst) << i;
    }
  }
}

}  // namespace
}  // namespace velkor
