#include <oneapi/tbb/blocked_range.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "core/src/fxhash.h"
#include "core/src/memory_budget.h"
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

/// Loop iterations between looks at the clock.
constexpr size_t kLoweringStride = 4096;

/// body(i) for i from `i` to n, stopping early (false, `i` where to go on) once the deadline has passed.
template <typename Body>
bool loop_until(size_t& i, size_t n, Deadline deadline, Body&& body) {
  while (i < n) {
    const size_t stop = std::min(n, i + kLoweringStride);
    for (; i < stop; ++i) body(i);
    if (i < n && std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

bool is_trig(const TapeOp& op) { return op.tag == tag_of(SymTag::Cos) || op.tag == tag_of(SymTag::Sin); }

/// What lowering holds at once per tape op, at most: the merged copy, its index and hash table, and the
/// program's op, its slot, last reader and flags, and a factor.
constexpr uint64_t kLoweringBytesPerOp =
    sizeof(TapeOp) + 3 * sizeof(uint32_t) + sizeof(EvalOp) + 3 * sizeof(uint32_t) + sizeof(double) + 1;

}  // namespace

/// The lowering of a tape for its terms, as a sequence of passes over the ops that can stop between
/// ops. First, every op equal to an earlier one (same tag, parameter, value bits and, once merged, the
/// same operands) is merged into it: it computes the same number, so its readers read the earlier op
/// instead. Compilation repeats a sub-graph shared by rows of different chunks once per chunk, so a
/// model built on many threads holds many such copies. Then the last reader of every op is found, and
/// each op is given a slot, freed after its last reader (a term's op is read after the whole tape).
struct SurrogateModelMaker::Lowering {
  Lowering(std::span<const TapeOp> tape, std::span<const SurrogateTerm> terms)
      : full_tape(tape), all_terms(terms) {}

  /// True once `program` and `params_read` are complete.
  bool run(Deadline deadline) {
    for (;;) {
      switch (phase) {
        case Phase::kParamsRead:
          if (!loop_until(i, full_tape.size(), deadline, [&](size_t k) {
                if (is_trig(full_tape[k]))
                  params_read = std::max<uint64_t>(params_read, uint64_t{full_tape[k].param} + 1);
              }))
            return false;
          i = 0;
          if (full_tape.size() >= kNoSlot) {
            phase = Phase::kDone;
            break;
          }
          start_merge();
          phase = Phase::kMerge;
          break;
        case Phase::kMerge:
          if (!loop_until(i, full_tape.size(), deadline, [&](size_t k) { merge_op(k); })) return false;
          i = 0;
          phase = finish_merge() ? Phase::kReads : Phase::kDone;
          break;
        case Phase::kReads:
          if (!loop_until(i, n, deadline, [&](size_t k) { note_reads(static_cast<uint32_t>(k)); }))
            return false;
          i = 0;
          start_slots();
          phase = Phase::kSlots;
          break;
        case Phase::kSlots:
          if (!loop_until(i, n, deadline, [&](size_t k) { place(static_cast<uint32_t>(k)); })) return false;
          finish_slots();
          phase = Phase::kDone;
          break;
        case Phase::kDone:
          return true;
      }
    }
  }

  void start_merge() {
    check_memory_for(full_tape.size() * kLoweringBytesPerOp + all_terms.size() * 2 * sizeof(SurrogateTerm),
                     "to lower a tape of " + std::to_string(full_tape.size()) + " operations");
    merged.ops.reserve(full_tape.size());
    merged_index.resize(full_tape.size());
    // Open addressing over merged op indices plus one (0 = empty), at most half full.
    table.assign(std::bit_ceil(std::max<size_t>(16, 2 * full_tape.size())), 0);
  }

  /// Fields an op's tag does not use are set to 0 before comparing.
  void merge_op(size_t i) {
    TapeOp op = full_tape[i];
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
    const size_t mask = table.size() - 1;
    size_t at = h.finish() & mask;
    while (table[at] != 0 && merged.ops[table[at] - 1] != op) at = (at + 1) & mask;
    if (table[at] == 0) {
      merged.ops.push_back(op);
      table[at] = static_cast<uint32_t>(merged.ops.size());
    }
    merged_index[i] = table[at] - 1;
  }

  /// The merged terms and the parameters read; false when the tape is too long for 32-bit slots.
  bool finish_merge() {
    merged.terms.assign(all_terms.begin(), all_terms.end());
    for (SurrogateTerm& t : merged.terms)
      if (t.reg != kNoRegister) t.reg = merged_index[t.reg];
    merged_index = {};
    table = {};
    for (const TapeOp& op : merged.ops)
      if (is_trig(op)) p.params.push_back(op.param);
    std::sort(p.params.begin(), p.params.end());
    p.params.erase(std::unique(p.params.begin(), p.params.end()), p.params.end());
    fixed_slots = 2 + 2 * uint64_t{p.params.size()};
    if (merged.ops.size() >= kNoSlot - fixed_slots) {
      p = EvalProgram{};
      return false;
    }
    n = static_cast<uint32_t>(merged.ops.size());
    last_read.assign(n, 0);
    read.assign(n, false);
    kept.assign(n, false);
    return true;
  }

  void reads(uint64_t r, uint32_t at) {
    last_read[r] = at;
    read[r] = true;
  }

  void note_reads(uint32_t i) {
    const TapeOp& op = merged.ops[i];
    if (op.tag == tag_of(SymTag::Add)) {
      reads(op.a, i);
      reads(op.b, i);
    } else if (op.tag == tag_of(SymTag::Scale)) {
      reads(op.b, i);
    } else if (is_trig(op)) {
      reads(op.a, i);
    }
  }

  void start_slots() {
    for (const SurrogateTerm& t : merged.terms)
      if (t.reg != kNoRegister) kept[t.reg] = true;
    slot_of.assign(n, 0);
    p.n_slots = static_cast<uint32_t>(fixed_slots);
    p.factors.push_back(1.0);
    p.ops.reserve(n);
  }

  // Slots are reused last-freed first, so that ops following each other touch the same few slots.
  void release(uint64_t r, uint32_t at) {
    if (last_read[r] == at && !kept[r]) free_slots.push_back(slot_of[r]);
  }

  uint32_t factor(uint64_t bits) {
    p.factors.push_back(std::bit_cast<double>(bits));
    return static_cast<uint32_t>(p.factors.size() - 1);
  }

  void place(uint32_t i) {
    const TapeOp& op = merged.ops[i];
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

  void finish_slots() {
    p.term_slots.reserve(merged.terms.size());
    for (const SurrogateTerm& t : merged.terms)
      p.term_slots.push_back(t.reg == kNoRegister ? kNoSlot : slot_of[t.reg]);
    p.usable = true;
  }

  std::span<const TapeOp> full_tape;
  std::span<const SurrogateTerm> all_terms;
  enum class Phase { kParamsRead, kMerge, kReads, kSlots, kDone } phase = Phase::kParamsRead;
  /// Where the current pass goes on.
  size_t i = 0;
  uint64_t params_read = 0;
  MergedTape merged;
  std::vector<uint32_t> merged_index;
  std::vector<uint32_t> table;
  uint64_t fixed_slots = 0;
  uint32_t n = 0;
  std::vector<uint32_t> last_read;
  std::vector<bool> read, kept;
  std::vector<uint32_t> slot_of;
  std::vector<uint32_t> free_slots;
  EvalProgram p;
};

EvalProgram lower_tape(std::span<const TapeOp> full_tape, std::span<const SurrogateTerm> all_terms) {
  SurrogateModelMaker::Lowering lowering(full_tape, all_terms);
  lowering.run(kNoDeadline);
  return std::move(lowering.p);
}

SurrogateModelMaker::SurrogateModelMaker(CompiledCoeff tape, std::vector<SurrogateTerm> terms,
                                         uint64_t n_params)
    : model_{std::move(terms), std::move(tape), n_params, 0, {}},
      lowering_(std::make_unique<Lowering>(model_.tape, model_.terms)) {}

SurrogateModelMaker::~SurrogateModelMaker() = default;

bool SurrogateModelMaker::run(Deadline deadline) { return lowering_->run(deadline); }

SurrogateModel SurrogateModelMaker::take() {
  model_.params_read = lowering_->params_read;
  model_.program = std::move(lowering_->p);
  lowering_.reset();
  return std::move(model_);
}

SurrogateModel make_surrogate_model(CompiledCoeff tape, std::vector<SurrogateTerm> terms, uint64_t n_params) {
  SurrogateModelMaker maker(std::move(tape), std::move(terms), n_params);
  maker.run(kNoDeadline);
  return maker.take();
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
  // Lane blocks keep kBatchLanes values per slot; a model whose slots would take much more memory
  // than a single pass of its tape runs its sets one at a time.
  const bool lanes =
      uint64_t{m.program.n_slots} * kBatchLanes <= std::max<uint64_t>(m.tape.size(), kBlockScratchFloor);
  // The results, and the slots of every worker that may take part.
  const uint64_t workers = std::min<uint64_t>(param_sets.size(), global_pool().n_threads());
  const uint64_t slot_bytes = !m.program.usable ? uint64_t{m.tape.size()} * sizeof(double)
                              : lanes           ? uint64_t{m.program.n_slots} * sizeof(LaneSlot)
                                                : uint64_t{m.program.n_slots} * sizeof(double);
  check_memory_for(param_sets.size() * sizeof(double) + workers * slot_bytes,
                   "to evaluate " + std::to_string(param_sets.size()) + " parameter sets");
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
