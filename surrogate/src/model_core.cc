#include <oneapi/tbb/blocked_range.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <type_traits>

#include "core/src/fxhash.h"
#include "core/src/pool.h"
#include "core/src/tasks.h"
#include "surrogate/src/model.h"

namespace velkor {

// LaneVec values pass only between functions of this file, so the ABI note on returning them is moot.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

/// Ranges of at most this many terms are summed serially.
constexpr uint64_t kSerialTerms = 511;

/// Values of one slot for a block of parameter vectors, one lane per vector. GCC's vector extension:
/// element-wise IEEE operations, each exactly the scalar one; a scalar operand is broadcast.
using LaneVec [[gnu::vector_size(kBatchLanes * sizeof(double))]] = double;
struct LaneSlot {
  LaneVec v;
};

constexpr uint32_t tag_of(SymTag t) { return static_cast<uint32_t>(t); }

/// `x` in every lane (exactly: no arithmetic, so -0.0 and NaN survive).
template <typename T>
T splat(double x) {
  if constexpr (std::is_same_v<T, double>) {
    return x;
  } else {
    T v;
    for (size_t l = 0; l < kBatchLanes; ++l) v[l] = x;
    return v;
  }
}

std::vector<double> parameter_table(std::span<const double> params) {
  std::vector<double> table(2 * params.size());
  for (size_t k = 0; k < params.size(); ++k) {
    table[2 * k] = std::cos(params[k]);
    table[2 * k + 1] = std::sin(params[k]);
  }
  return table;
}

/// Fills the fixed slots (1.0, −0.0, then cos and sin of every parameter the program reads, taken
/// from `param(j)` for params[j]) and runs the program over `slot`, of type T: a double, or a LaneVec
/// holding one parameter vector per lane.
template <typename T, typename Param>
void run_program(const EvalProgram& p, Param param, T* slot) {
  slot[kOneSlot] = splat<T>(1.0);
  slot[kNegZeroSlot] = splat<T>(-0.0);
  for (size_t j = 0; j < p.params.size(); ++j) {
    const T theta = param(j);
    if constexpr (std::is_same_v<T, double>) {
      slot[2 + 2 * j] = std::cos(theta);
      slot[3 + 2 * j] = std::sin(theta);
    } else {
      for (size_t l = 0; l < kBatchLanes; ++l) {
        slot[2 + 2 * j][l] = std::cos(theta[l]);
        slot[3 + 2 * j][l] = std::sin(theta[l]);
      }
    }
  }
  const double* factors = p.factors.data();
  // Each op reads its inputs before writing: a slot freed by the op's last read may be its output.
  for (const EvalOp& op : p.ops) slot[op.dst] = factors[op.factor] * slot[op.x] * slot[op.y] + slot[op.z];
}

/// The terms [begin, end) summed in term order from -0.0; a term without a coefficient adds +0.0.
template <typename T>
T ordered_term_sum(const SurrogateModel& m, size_t begin, size_t end, const T* slot) {
  const uint32_t* slots = m.program.term_slots.data();
  T sum = splat<T>(-0.0);
  for (size_t t = begin; t < end; ++t)
    sum = slots[t] == kNoSlot ? sum + 0.0 : sum + m.terms[t].weight * slot[slots[t]];
  return sum;
}

double tape_term_sum(std::span<const SurrogateTerm> terms, std::span<const double> registers) {
  double sum = -0.0;
  for (const SurrogateTerm& t : terms) sum += t.reg == kNoRegister ? 0.0 : t.weight * registers[t.reg];
  return sum;
}

/// The term sum of `evaluate`: serial up to kSerialTerms terms, else ranges cut by size alone.
template <typename RangeSum>
double split_term_sum(size_t n_terms, RangeSum range_sum) {
  if (n_terms <= kSerialTerms) return range_sum(0, n_terms);
  return global_pool().run([&] {
    return tasks::parallel_deterministic_reduce(
        tbb::blocked_range<size_t>(0, n_terms, 256), -0.0,
        [&](const tbb::blocked_range<size_t>& r, double acc) { return acc + range_sum(r.begin(), r.end()); },
        std::plus<double>());
  });
}

/// Scratch slots of the calling worker, kept between sets and calls: no allocation per set once they
/// have grown to the largest program.
template <typename S>
S* worker_scratch(size_t n) {
  thread_local std::vector<S> scratch;
  if (scratch.size() < n) scratch.resize(n);
  return scratch.data();
}

/// A block holding fewer sets than this runs them one at a time: a pass over the lanes costs several
/// single passes.
constexpr size_t kMinBlockLanes = 4;
/// Slots of lane blocks may take up to this many doubles per worker, or the tape's length when larger
/// (a single pass of the tape itself needs one register per op).
constexpr uint64_t kBlockScratchFloor = uint64_t{1} << 20;

/// The sets [first, first + count) of `sets`, evaluated as one block of lanes (missing lanes at angle
/// 0) when `lanes` allows it, else one at a time; each value goes to out[its set's index].
void evaluate_block(const SurrogateModel& m, std::span<const std::vector<double>> sets, size_t first,
                    size_t count, bool lanes, double* out) {
  const EvalProgram& p = m.program;
  if (!lanes || count < kMinBlockLanes) {
    double* slot = worker_scratch<double>(p.n_slots);
    for (size_t s = first; s < first + count; ++s) {
      run_program<double>(
          p, [&](size_t j) { return sets[s][p.params[j]]; }, slot);
      out[s] = ordered_term_sum<double>(m, 0, m.terms.size(), slot);
    }
    return;
  }
  static_assert(sizeof(LaneSlot) == sizeof(LaneVec));
  LaneVec* slot = &worker_scratch<LaneSlot>(p.n_slots)->v;
  run_program<LaneVec>(
      p,
      [&](size_t j) {
        LaneVec theta = splat<LaneVec>(0.0);
        for (size_t l = 0; l < count; ++l) theta[l] = sets[first + l][p.params[j]];
        return theta;
      },
      slot);
  const LaneVec sum = ordered_term_sum<LaneVec>(m, 0, m.terms.size(), slot);
  for (size_t l = 0; l < count; ++l) out[first + l] = sum[l];
}

/// A tape with its repeated operations merged, and the terms reading it.
struct MergedTape {
  CompiledCoeff ops;
  std::vector<SurrogateTerm> terms;
};

/// Merges every op equal to an earlier one (same tag, parameter, value bits and, once merged, the same
/// operands): it computes the same number, so its readers read the earlier op instead. Compilation
/// repeats a sub-graph shared by rows of different chunks once per chunk, so a model built on many
/// threads holds many such copies. Fields an op's tag does not use are set to 0. The tape is shorter
/// than kNoSlot ops.
MergedTape merge_repeated_ops(std::span<const TapeOp> tape, std::span<const SurrogateTerm> terms) {
  MergedTape out;
  out.ops.reserve(tape.size());
  std::vector<uint32_t> merged_index(tape.size());
  // Open addressing over merged op indices plus one (0 = empty), at most half full.
  std::vector<uint32_t> table(std::bit_ceil(std::max<size_t>(16, 2 * tape.size())), 0);
  const size_t mask = table.size() - 1;
  for (size_t i = 0; i < tape.size(); ++i) {
    TapeOp op = tape[i];
    switch (static_cast<SymTag>(op.tag)) {
      case SymTag::Const:
        op.param = 0;
        op.b = 0;
        break;
      case SymTag::Add:
        op.param = 0;
        op.a = merged_index[op.a];
        op.b = merged_index[op.b];
        break;
      case SymTag::Scale:
        op.param = 0;
        op.b = merged_index[op.b];
        break;
      case SymTag::Cos:
      case SymTag::Sin:
        op.a = merged_index[op.a];
        op.b = 0;
        break;
    }
    FxHasher h;
    h.add(uint64_t{op.tag} | uint64_t{op.param} << 32);
    h.add(op.a);
    h.add(op.b);
    size_t at = h.finish() & mask;
    while (table[at] != 0 && out.ops[table[at] - 1] != op) at = (at + 1) & mask;
    if (table[at] == 0) {
      out.ops.push_back(op);
      table[at] = static_cast<uint32_t>(out.ops.size());
    }
    merged_index[i] = table[at] - 1;
  }
  out.terms.assign(terms.begin(), terms.end());
  for (SurrogateTerm& t : out.terms)
    if (t.reg != kNoRegister) t.reg = merged_index[t.reg];
  return out;
}

}  // namespace

EvalProgram lower_tape(std::span<const TapeOp> full_tape, std::span<const SurrogateTerm> all_terms) {
  if (full_tape.size() >= kNoSlot) return EvalProgram{};
  const MergedTape merged = merge_repeated_ops(full_tape, all_terms);
  const std::span<const TapeOp> tape(merged.ops);
  const std::span<const SurrogateTerm> terms(merged.terms);
  EvalProgram p;
  auto is_trig = [](const TapeOp& op) {
    return op.tag == tag_of(SymTag::Cos) || op.tag == tag_of(SymTag::Sin);
  };
  for (const TapeOp& op : tape)
    if (is_trig(op)) p.params.push_back(op.param);
  std::sort(p.params.begin(), p.params.end());
  p.params.erase(std::unique(p.params.begin(), p.params.end()), p.params.end());
  const uint64_t fixed_slots = 2 + 2 * uint64_t{p.params.size()};
  if (tape.size() >= kNoSlot - fixed_slots) return EvalProgram{};
  const uint32_t n = static_cast<uint32_t>(tape.size());

  // The last op reading each register; a term's register is read after the whole tape (kept).
  std::vector<uint32_t> last_read(n, 0);
  std::vector<bool> read(n, false), kept(n, false);
  auto reads = [&](uint64_t r, uint32_t at) {
    last_read[r] = at;
    read[r] = true;
  };
  for (uint32_t i = 0; i < n; ++i) {
    const TapeOp& op = tape[i];
    if (op.tag == tag_of(SymTag::Add)) {
      reads(op.a, i);
      reads(op.b, i);
    } else if (op.tag == tag_of(SymTag::Scale)) {
      reads(op.b, i);
    } else if (is_trig(op)) {
      reads(op.a, i);
    }
  }
  for (const SurrogateTerm& t : terms)
    if (t.reg != kNoRegister) kept[t.reg] = true;

  // Slots are reused last-freed first, so that ops following each other touch the same few slots.
  std::vector<uint32_t> slot_of(n);
  std::vector<uint32_t> free_slots;
  p.n_slots = static_cast<uint32_t>(fixed_slots);
  auto release = [&](uint64_t r, uint32_t at) {
    if (last_read[r] == at && !kept[r]) free_slots.push_back(slot_of[r]);
  };
  auto factor = [&](uint64_t bits) {
    p.factors.push_back(std::bit_cast<double>(bits));
    return static_cast<uint32_t>(p.factors.size() - 1);
  };
  p.factors.push_back(1.0);
  p.ops.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const TapeOp& op = tape[i];
    EvalOp e{0, kOneSlot, kOneSlot, kNegZeroSlot, 0};
    switch (static_cast<SymTag>(op.tag)) {
      case SymTag::Const:
        e.factor = factor(op.a);
        break;
      case SymTag::Add:
        e.y = slot_of[op.a];
        e.z = slot_of[op.b];
        release(op.a, i);
        if (op.b != op.a) release(op.b, i);
        break;
      case SymTag::Scale:
        e.factor = factor(op.a);
        e.y = slot_of[op.b];
        release(op.b, i);
        break;
      case SymTag::Cos:
      case SymTag::Sin: {
        const uint64_t j = std::lower_bound(p.params.begin(), p.params.end(), op.param) - p.params.begin();
        e.x = static_cast<uint32_t>(2 + 2 * j + (op.tag == tag_of(SymTag::Sin) ? 1 : 0));
        e.y = slot_of[op.a];
        release(op.a, i);
        break;
      }
    }
    if (free_slots.empty()) {
      e.dst = p.n_slots++;
    } else {
      e.dst = free_slots.back();
      free_slots.pop_back();
    }
    slot_of[i] = e.dst;
    // A value nothing reads (possible only in a loaded file) gives its slot back at once.
    if (!read[i] && !kept[i]) free_slots.push_back(e.dst);
    p.ops.push_back(e);
  }
  p.term_slots.reserve(terms.size());
  for (const SurrogateTerm& t : terms)
    p.term_slots.push_back(t.reg == kNoRegister ? kNoSlot : slot_of[t.reg]);
  p.usable = true;
  return p;
}

SurrogateModel make_surrogate_model(CompiledCoeff tape, std::vector<SurrogateTerm> terms, uint64_t n_params) {
  SurrogateModel m{std::move(terms), std::move(tape), n_params, 0, {}};
  for (const TapeOp& op : m.tape) {
    if (op.tag == tag_of(SymTag::Cos) || op.tag == tag_of(SymTag::Sin))
      m.params_read = std::max<uint64_t>(m.params_read, uint64_t{op.param} + 1);
  }
  m.program = lower_tape(m.tape, m.terms);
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
  if (!m.program.usable) {
    const std::vector<double> table = parameter_table(params);
    std::vector<double> registers;
    run_tape(m.tape, table, registers);
    const std::span<const SurrogateTerm> terms(m.terms);
    return split_term_sum(
        terms.size(), [&](size_t b, size_t e) { return tape_term_sum(terms.subspan(b, e - b), registers); });
  }
  std::vector<double> slots(m.program.n_slots);
  run_program<double>(
      m.program, [&](size_t j) { return params[m.program.params[j]]; }, slots.data());
  return split_term_sum(m.terms.size(),
                        [&](size_t b, size_t e) { return ordered_term_sum<double>(m, b, e, slots.data()); });
}

std::vector<double> evaluate_surrogate_batch(const SurrogateModel& m,
                                             std::span<const std::vector<double>> param_sets) {
  std::vector<double> results(param_sets.size());
  if (param_sets.empty()) return results;
  if (!m.program.usable) {
    auto one = [&](size_t s) {
      const std::vector<double> table = parameter_table(param_sets[s]);
      thread_local std::vector<double> registers;
      run_tape(m.tape, table, registers);
      results[s] = tape_term_sum(m.terms, registers);
    };
    global_pool().run([&] { tasks::parallel_for(size_t{0}, param_sets.size(), one); });
    return results;
  }
  // Lane blocks keep kBatchLanes values per slot; a model whose slots would take much more memory
  // than a single pass of its tape runs its sets one at a time.
  const bool lanes =
      uint64_t{m.program.n_slots} * kBatchLanes <= std::max<uint64_t>(m.tape.size(), kBlockScratchFloor);
  const size_t n = param_sets.size();
  const size_t blocks = (n + kBatchLanes - 1) / kBatchLanes;
  auto block = [&](size_t b) {
    const size_t first = b * kBatchLanes;
    evaluate_block(m, param_sets, first, std::min(kBatchLanes, n - first), lanes, results.data());
  };
  if (!lanes || n < kMinBlockLanes) {
    global_pool().run([&] {
      tasks::parallel_for(size_t{0}, n,
                          [&](size_t s) { evaluate_block(m, param_sets, s, 1, false, results.data()); });
    });
  } else if (blocks == 1) {
    block(0);
  } else {
    global_pool().run([&] { tasks::parallel_for(size_t{0}, blocks, block); });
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
