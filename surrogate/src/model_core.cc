#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>

#include "core/src/pool.h"
#include "surrogate/src/model.h"

namespace velkor {

namespace {

/// Ranges of at most this many terms are summed serially.
constexpr uint64_t kSerialTerms = 511;

std::vector<double> parameter_table(std::span<const double> params) {
  std::vector<double> table(2 * params.size());
  for (size_t k = 0; k < params.size(); ++k) {
    table[2 * k] = std::cos(params[k]);
    table[2 * k + 1] = std::sin(params[k]);
  }
  return table;
}

double term_sum(std::span<const SurrogateTerm> terms, std::span<const double> registers) {
  double sum = -0.0;
  for (const SurrogateTerm& t : terms) sum += t.reg == kNoRegister ? 0.0 : t.weight * registers[t.reg];
  return sum;
}

}  // namespace

SurrogateModel make_surrogate_model(CompiledCoeff tape, std::vector<SurrogateTerm> terms, uint64_t n_params) {
  SurrogateModel m{std::move(terms), std::move(tape), n_params, 0};
  for (const TapeOp& op : m.tape) {
    if (op.tag == static_cast<uint32_t>(SymTag::Cos) || op.tag == static_cast<uint32_t>(SymTag::Sin))
      m.params_read = std::max<uint64_t>(m.params_read, uint64_t{op.param} + 1);
  }
  return m;
}

void run_tape(std::span<const TapeOp> tape, std::span<const double> table, std::vector<double>& registers) {
  registers.resize(tape.size());
  double* r = registers.data();
  for (size_t i = 0; i < tape.size(); ++i) {
    const TapeOp& op = tape[i];
    switch (static_cast<SymTag>(op.tag)) {
      case SymTag::Const:
        r[i] = std::bit_cast<double>(op.a);
        break;
      case SymTag::Add:
        r[i] = r[op.a] + r[op.b];
        break;
      case SymTag::Scale:
        r[i] = std::bit_cast<double>(op.a) * r[op.b];
        break;
      case SymTag::Cos:
        r[i] = table[2 * size_t{op.param}] * r[op.a];
        break;
      case SymTag::Sin:
        r[i] = table[2 * size_t{op.param} + 1] * r[op.a];
        break;
    }
  }
}

double evaluate_surrogate_model(const SurrogateModel& m, std::span<const double> params) {
  const std::vector<double> table = parameter_table(params);
  std::vector<double> registers;
  run_tape(m.tape, table, registers);
  const std::span<const SurrogateTerm> terms(m.terms);
  if (terms.size() <= kSerialTerms) return term_sum(terms, registers);
  return global_pool().run([&] {
    return tbb::parallel_deterministic_reduce(
        tbb::blocked_range<size_t>(0, terms.size(), 256), -0.0,
        [&](const tbb::blocked_range<size_t>& r, double acc) {
          return acc + term_sum(terms.subspan(r.begin(), r.size()), registers);
        },
        std::plus<double>());
  });
}

std::vector<double> evaluate_surrogate_batch(const SurrogateModel& m,
                                             std::span<const std::vector<double>> param_sets) {
  std::vector<double> results(param_sets.size());
  auto one = [&](size_t s) {
    // Each worker keeps its register file between sets (and between calls): no allocation per set
    // once it has grown to the longest tape.
    thread_local std::vector<double> scratch;
    const std::vector<double> table = parameter_table(param_sets[s]);
    run_tape(m.tape, table, scratch);
    results[s] = term_sum(m.terms, scratch);
  };
  if (param_sets.size() == 1) {
    one(0);
  } else if (param_sets.size() > 1) {
    global_pool().run([&] { tbb::parallel_for(size_t{0}, param_sets.size(), one); });
  }
  return results;
}

u128 count_model_monomials(const SurrogateModel& m) {
  std::vector<u128> count(m.tape.size());
  for (size_t i = 0; i < m.tape.size(); ++i) {
    const TapeOp& op = m.tape[i];
    switch (static_cast<SymTag>(op.tag)) {
      case SymTag::Const:
        count[i] = 1;
        break;
      case SymTag::Add:
        count[i] = saturating_add(count[op.a], count[op.b]);
        break;
      case SymTag::Scale:
        count[i] = count[op.b];
        break;
      case SymTag::Cos:
      case SymTag::Sin:
        count[i] = count[op.a];
        break;
    }
  }
  u128 total = 0;
  for (const SurrogateTerm& t : m.terms)
    if (t.reg != kNoRegister) total = saturating_add(total, count[t.reg]);
  return total;
}

}  // namespace velkor
