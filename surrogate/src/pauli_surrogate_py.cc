/*
 * Supplies the Pauli version of the surrogate model and propagator classes for Python. The spec
 * struct gathers the Pauli types, the Python-visible names and doc strings and one accessor, all
 * fixed at compile time. `SurrogateClasses` is instantiated with that struct, and the two exported
 * functions hand out the type cells of this instantiation. Propagation and evaluation are not
 * written here; this code only selects and describes them.
 */
#include "surrogate/src/pauli_surrogate_py.h"

#include "pauli/src/circuit_py.h"
#include "pauli/src/kind.h"
#include "pauli/src/termsum_py.h"
#include "surrogate/src/surrogate_class.h"

namespace velkor {

namespace {

// Passed as a type and not as an object, so all its members are static or type aliases. The
// template finds them by name, and renaming one means changing the template and its other specs
// too.
struct PauliSurrogateSpec {
  using Kind = PauliKind;
  using GateKind = PauliGateGenerator;
  using Sum = PauliTermSum;

  static constexpr const char* kModelName = "PauliSurrogateModel";
  // clang-format off
  static constexpr const char* kModelDoc =
      "Compiled surrogate model for Pauli observables.\n"
      "\n"
      "Produced by `PauliSurrogatePropagator.build`. Call `evaluate(params)` to\n"
      "obtain the expectation value for a specific parameter assignment without\n"
      "re-running propagation. Use `save`/`load` for persistence.";
  static constexpr const char* kEvaluateDoc =
      "Evaluate the expectation value. `params[i]` is the angle (radians) for parameter `i`.";
  static constexpr const char* kEvaluateBatchDoc =
      "Evaluate many parameter assignments at once (parallelized across\n"
      "assignments); returns one expectation value per assignment.";
  static constexpr const char* kSaveDoc = "Save to a gzip-compressed binary file.";
  static constexpr const char* kLoadDoc = "Load a model from a file produced by `save`.";
  static constexpr const char* kNParamsDoc = "Number of parameter indices used by this model.";
  static constexpr const char* kNTermsDoc = "Number of compiled terms.";
  static constexpr const char* kNMonomialsDoc =
      "Total pre-dedup monomial-instance count across every surviving term\n"
      "(an upper bound, not deduplicated: `n_terms` alone doesn't say how\n"
      "much underlying computation a term represents).";
  // `kModelDoc` spells this name out again, so the two have to change together.
  static constexpr const char* kPropagatorName = "PauliSurrogatePropagator";
  // Adjacent literals are joined with nothing between them, so each piece carries its own newline
  // and indentation. Formatting is switched off around these strings to keep one source line per
  // line of help text.
  static constexpr const char* kPropagatorDoc =
      "Back-propagates Pauli observables symbolically, producing a compiled model\n"
      "that can be re-evaluated for any parameter assignment.\n"
      "\n"
      "Arguments:\n"
      "    truncation: A list of truncator objects\n"
      "        (FrequencyTruncator, CoefficientTruncator, WeightTruncator,\n"
      "        TermBudget) applied at each flush, a single such truncator, a\n"
      "        legacy FrequencyTruncationPolicy (decomposed automatically), or None.\n"
      "    schedule: Optional FlushSchedule controlling flush/merge cadence. Omitted\n"
      "        -> sensible defaults when any truncator is given, or \"flush only at the\n"
      "        end\" when truncation is also None. A legacy policy supplies its own\n"
      "        schedule unless one is passed explicitly here.\n"
      "    n_threads: Number of worker threads. Defaults to the system thread count.\n"
      "    progress_bar: Display a tqdm progress bar during propagation.\n"
      "    logger: Optional Logger for verbose JSON Lines event logging.";
  static constexpr const char* kBuildDoc =
      "Compile the observable back-propagated through the circuit into a SurrogateModel.\n"
      "\n"
      "Arguments:\n"
      "    observable: The Pauli observable to back-propagate.\n"
      "    circuit: A SurrogatePauliCircuit.\n"
      "    initial_state: Fock state as a bitstring integer (default 0).";
  // clang-format on

  static const Sum& sum_value(PyObject* o) { return pauli_term_sum_value(o); }
};

using Classes = SurrogateClasses<PauliSurrogateSpec>;

}  // namespace

// The spec and the alias are local to this source file, so other code reaches the classes through
// these two functions. Both use the same alias, which keeps model and propagator in one
// instantiation.
py::TypeCell& pauli_surrogate_model_type() { return Classes::model_type(); }
py::TypeCell& pauli_surrogate_propagator_type() { return Classes::propagator_type(); }

}  // namespace velkor
