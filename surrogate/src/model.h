// A compiled surrogate model: the terms that survived a symbolic back-propagation, each a weight and a
// register of one shared tape, evaluated for any parameter vector without propagating again.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "surrogate/src/symcoeff.h"
#include "surrogate/src/tape.h"

namespace velkor {

/// One operation of an `EvalProgram`: slot dst = (factors[factor] × slot x) × slot y + slot z. Every
/// tape op takes this form without changing its value, the extra operations being exact:
///   Const f:        f × ONE × ONE + NEG_ZERO
///   Add a, b:       1 × ONE × a + b
///   Scale f, b:     f × ONE × b + NEG_ZERO
///   Cos/Sin k, a:   1 × (cos/sin θ_k) × a + NEG_ZERO
/// (f × 1 and 1 × v are exact, and v + (−0.0) is v for every v), so one branch-free operation runs
/// the whole program.
struct EvalOp {
  uint32_t factor;
  uint32_t x;
  uint32_t y;
  uint32_t z;
  uint32_t dst;
};

/// The tape in the form evaluation runs: the same operations in the same order, each computing the
/// same value bit for bit, but with repeated operations computed once, and writing a small set of
/// reusable slots instead of one register per op (a slot is freed after its op's last reader), so the
/// working set stays in cache. Slots 0 and 1 hold 1.0 and −0.0, then come cos and sin of each
/// parameter the tape reads, then the working slots.
struct EvalProgram {
  std::vector<EvalOp> ops;
  /// 1.0 first, then the Const values and Scale factors.
  std::vector<double> factors;
  /// The parameters the tape reads, ascending: params[j] has its cosine in slot 2 + 2j, sine in 3 + 2j.
  std::vector<uint32_t> params;
  /// The slot holding each term's coefficient at the end, or kNoSlot for a term without one.
  std::vector<uint32_t> term_slots;
  uint32_t n_slots = 0;
  /// False when the tape is too long for 32-bit slots; evaluation then runs the tape itself.
  bool usable = false;
};

inline constexpr uint32_t kNoSlot = ~uint32_t{0};
inline constexpr uint32_t kOneSlot = 0;
inline constexpr uint32_t kNegZeroSlot = 1;

/// The program of `tape` for `terms` (whose registers are below the tape's length or kNoRegister).
EvalProgram lower_tape(std::span<const TapeOp> tape, std::span<const SurrogateTerm> terms);

/// A model value. Made once (by a build or by reading a model file) and never changed.
struct SurrogateModel {
  std::vector<SurrogateTerm> terms;
  CompiledCoeff tape;
  uint64_t n_params = 0;
  /// One more than the largest parameter index the tape reads (0 when it reads none). A circuit may
  /// name parameters at or beyond its own `n_params`; an evaluation must then give this many values.
  uint64_t params_read = 0;
  /// What evaluation runs: `tape` lowered for these terms.
  EvalProgram program;
};

/// A model over `tape` and `terms`, with `params_read` taken from the tape and its program lowered.
SurrogateModel make_surrogate_model(CompiledCoeff tape, std::vector<SurrogateTerm> terms, uint64_t n_params);

/// make_surrogate_model in pieces: each `run` returns soon after its deadline and the next goes on
/// where it stopped, with the same model in the end.
class SurrogateModelMaker {
 public:
  SurrogateModelMaker(CompiledCoeff tape, std::vector<SurrogateTerm> terms, uint64_t n_params);
  ~SurrogateModelMaker();
  SurrogateModelMaker(const SurrogateModelMaker&) = delete;
  SurrogateModelMaker& operator=(const SurrogateModelMaker&) = delete;
  /// True once the model is complete.
  bool run(Deadline deadline);
  /// The model, once `run` has said it is complete.
  SurrogateModel take();

  struct Lowering;

 private:
  SurrogateModel model_;
  std::unique_ptr<Lowering> lowering_;
};

/// The number of parameter values an evaluation needs: n_params, or more when the tape reads beyond it.
inline uint64_t required_params(const SurrogateModel& m) {
  return m.params_read > m.n_params ? m.params_read : m.n_params;
}

/// Runs the tape into `registers` (resized to the tape's length) with `table` holding cos θ_k at 2k and
/// sin θ_k at 2k + 1. The caller guarantees the table covers every parameter the tape reads. Evaluation
/// uses it only for a tape too long to lower.
void run_tape(std::span<const TapeOp> tape, std::span<const double> table, std::vector<double>& registers);

/// The expectation value for one parameter vector (at least `required_params` values). Above 511 terms
/// the sum is cut into ranges by size alone (halved down to at most 256 terms, each summed in order
/// from -0.0, halves added left + right) and the ranges run on the process-wide pool: the result does
/// not depend on the pool's size.
double evaluate_surrogate_model(const SurrogateModel& m, std::span<const double> params);

/// Parameter vectors per block of a batch.
inline constexpr size_t kBatchLanes = 16;

/// One value per parameter vector, in order; each vector's term sum is serial in term order from -0.0.
/// Vectors are evaluated in blocks of `kBatchLanes`, one pass of the program per block computing every
/// lane with the same operations in the same order as a single vector (a block of very few vectors, or
/// a model whose slots would take too much memory per lane, runs them one at a time), so each value is
/// bit for bit that of a serial pass over the tape; the blocks are spread over the process-wide pool.
std::vector<double> evaluate_surrogate_batch(const SurrogateModel& m,
                                             std::span<const std::vector<double>> param_sets);

/// Monomials of the terms' coefficients, counted per path through the tape (shared sub-expressions
/// once per use), saturating at 2^128 − 1.
u128 count_model_monomials(const SurrogateModel& m);

}  // namespace velkor
