// The Python class MajoranaPropagator: the generic propagator class with the Majorana circuit reader and
// texts.
#include "majorana/src/propagator_py.h"

#include "majorana/src/circuit_py.h"
#include "majorana/src/termsum_py.h"
#include "module/propagator_class.h"

namespace velkor {

namespace {

/// What the generic propagator class needs to know of the Majorana kind.
struct MajoranaPropagatorSpec {
  using SumClass = MajoranaTermSumClass;
  // Holding the function's address as a constant makes the circuit reader part of the spec type,
  // so no instance has to carry it. Its signature must match CompileLayersFn, or this line does
  // not compile.
  static constexpr CompileLayersFn compile = &compile_majorana_layers;

  static constexpr const char* kName = "MajoranaPropagator";

  // clang-format off
  static constexpr const char* kClassDoc =
      "Back-propagates Majorana observables through quantum circuits in the Heisenberg picture.\n"
      "\n"
      "Arguments:\n"
      "    noise: Optional noise model (UniformNoiseModel, GateNoiseModel, or custom).\n"
      "    truncation: A list of truncators\n"
      "        (WeightTruncator, CoefficientTruncator, TermBudget), a single such\n"
      "        truncator, a legacy TruncationPolicy (decomposed), or None. The\n"
      "        symbolic-only FrequencyTruncator is rejected.\n"
      "    schedule: Optional FlushSchedule controlling the lossless merge cadence.\n"
      "    n_threads: Number of worker threads. Defaults to the system thread count.\n"
      "    progress_bar: Display a tqdm progress bar during propagation.\n"
      "    logger: Optional Logger for verbose JSON Lines event logging.";

  // The reverse order follows from the Heisenberg picture: for a circuit that applies G1 and then
  // G2, the observable becomes G1† G2† O G2 G1, so G2, the last gate, acts on it first.
  static constexpr const char* kPropagateDoc =
      "Back-propagate *circuit* through *observable*, returning the evolved term sum.\n"
      "\n"
      "Arguments:\n"
      "    observable: The Majorana observable to back-propagate.\n"
      "    circuit: A MajoranaCircuit whose rotations are applied in reverse.\n"
      "    filename: If given, save the final terms to a gzip-compressed binary file at this path.";

  // Evolving the observable back through the circuit and then evaluating it in the initial state
  // gives the same number as evolving the state. As a bitstring integer, 5 is binary 101: bits 0
  // and 2 are set.
  static constexpr const char* kExpectationValueDoc =
      "Compute the expectation value of *observable* in the state prepared by *circuit*.\n"
      "\n"
      "Arguments:\n"
      "    observable: The Majorana observable.\n"
      "    circuit: A MajoranaCircuit applied to the reference state.\n"
      "    initial_state: Fock state as a bitstring integer.\n"
      "    filename: If given, save the final terms to a gzip-compressed binary file at this path.";

  // The Majorana class documents neither.
  static constexpr const char* kSetNoiseDoc = "";
  static constexpr const char* kNoiseDoc = "";
  // clang-format on
};

}  // namespace

// The spec sits in an unnamed namespace, so no other source file can name this instantiation; they
// reach its type cell through this function. Were the spec moved into a header still unnamed, each
// including file would get a distinct PropagatorClass, with its own separate type.
py::TypeCell& majorana_propagator_type() { return PropagatorClass<MajoranaPropagatorSpec>::type(); }

}  // namespace velkor
