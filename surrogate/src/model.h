// A compiled surrogate model: the terms that survived a symbolic back-propagation, each a weight and a
// register of one shared tape, evaluated for any parameter vector without propagating again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "surrogate/src/symcoeff.h"
#include "surrogate/src/tape.h"

namespace velkor {

/// A model value. Made once (by a build or by reading a model file) and never changed.
struct SurrogateModel {
  std::vector<SurrogateTerm> terms;
  CompiledCoeff tape;
  uint64_t n_params = 0;
  /// One more than the largest parameter index the tape reads (0 when it reads none). A circuit may
  /// name parameters at or beyond its own `n_params`; an evaluation must then give this many values.
  uint64_t params_read = 0;
};

/// A model over `tape` and `terms`, with `params_read` taken from the tape.
SurrogateModel make_surrogate_model(CompiledCoeff tape, std::vector<SurrogateTerm> terms, uint64_t n_params);

/// The number of parameter values an evaluation needs: n_params, or more when the tape reads beyond it.
inline uint64_t required_params(const SurrogateModel& m) {
  return m.params_read > m.n_params ? m.params_read : m.n_params;
}

/// Runs the tape into `registers` (resized to the tape's length) with `table` holding cos θ_k at 2k and
/// sin θ_k at 2k + 1. The caller guarantees the table covers every parameter the tape reads.
void run_tape(std::span<const TapeOp> tape, std::span<const double> table, std::vector<double>& registers);

/// The expectation value for one parameter vector (at least `required_params` values): the term sum
/// is split over the process-wide pool, so its last bits may depend on the pool's size.
double evaluate_surrogate_model(const SurrogateModel& m, std::span<const double> params);

/// One value per parameter vector, in order, the vectors spread over the process-wide pool; each
/// vector's term sum is serial in term order from -0.0.
std::vector<double> evaluate_surrogate_batch(const SurrogateModel& m,
                                             std::span<const std::vector<double>> param_sets);

/// Monomials of the terms' coefficients, counted per path through the tape (shared sub-expressions
/// once per use), saturating at 2^128 − 1.
u128 count_model_monomials(const SurrogateModel& m);

}  // namespace velkor
