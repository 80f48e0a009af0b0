// The Python class PauliPropagator: the generic propagator class with the Pauli circuit reader and texts.
#include "pauli/src/propagator_py.h"

#include "module/propagator_class.h"
#include "pauli/src/circuit_py.h"
#include "pauli/src/termsum_py.h"

namespace velkor {

namespace {

/// What the generic propagator class needs to know of the Pauli kind.
struct PauliPropagatorSpec {
  using SumClass = PauliTermSumClass;
  // Binding the function to a CompileLayersFn pointer makes its signature part of the contract:
  // compile_pauli_layers and that pointer type have to change together, or this initializer stops
  // compiling.
  static constexpr CompileLayersFn compile = &compile_pauli_layers;

  static constexpr const char* kName = "PauliPropagator";

  // clang-format off
  static constexpr const char* kClassDoc =
      "Back-propagates Pauli observables through quantum circuits in the Heisenberg picture.\n"
      "\n"
      "Arguments:\n"
      "    noise: Optional noise model (UniformNoiseModel, GateNoiseModel, or custom).\n"
      "    truncation: A list of truncators (WeightTruncator, CoefficientTruncator, TermBudget), a single such\n"
      "        truncator, a legacy TruncationPolicy (decomposed), or None. The\n"
      "        symbolic-only FrequencyTruncator is rejected.\n"
      "    schedule: Optional FlushSchedule controlling the lossless merge cadence.\n"
      "    n_threads: Number of worker threads. Defaults to the system thread count.\n"
      "    progress_bar: Display a tqdm progress bar during propagation.\n"
      "    logger: Optional Logger for verbose JSON Lines event logging.";

  // Starts at the summary line, whereas the constant of the same name in
  // pauli/src/propagation_py.h opens with `propagate($self, ...)` and `--`, the form from which
  // CPython derives `__text_signature__`. The rest of the wording is the same in both, so an edit
  // to one needs the same edit in the other.
  static constexpr const char* kPropagateDoc =
      "Back-propagate *circuit* through *observable*, returning the evolved term sum.\n"
      "\n"
      "Arguments:\n"
      "    observable: The Pauli observable to back-propagate.\n"
      "    circuit: A PauliCircuit whose rotations are applied in reverse.\n"
      "    filename: If given, save the final terms to a gzip-compressed binary file at this path.";

  // As with kPropagateDoc, the signature lines are left to the header's constant, and so are the
  // None defaults of `initial_state` and `filename`, which this text does not mention.
  static constexpr const char* kExpectationValueDoc =
      "Compute the expectation value of *observable* in the state prepared by *circuit*.\n"
      "\n"
      "Arguments:\n"
      "    observable: The Pauli observable.\n"
      "    circuit: A PauliCircuit applied to the reference state.\n"
      "    initial_state: Computational basis reference state as a bitstring integer.\n"
      "    filename: If given, save the final terms to a gzip-compressed binary file at this path.";

  static constexpr const char* kSetNoiseDoc = "Set the noise model for this propagator.";

  static constexpr const char* kNoiseDoc = "The noise model used during propagation, if any.";
  // clang-format on
};

}  // namespace

// The spec struct sits in an unnamed namespace, so this instantiation of PropagatorClass belongs
// to this translation unit alone. Other code has to reach the class through this function.
py::TypeCell& pauli_propagator_type() { return PropagatorClass<PauliPropagatorSpec>::type(); }

}  // namespace velkor
