/*
 * Runs a Pauli observable through a circuit for Python, returning either the evolved terms or a
 * single expectation value. Both entry points take their borrows and convert the file name first,
 * then clone the observable's store and let propagate_from_python evolve the clone in place. The
 * coefficient type is picked at run time by visiting the store variant. The optional file is
 * written from the evolved store before the result object is built.
 */
#include "pauli/src/propagation_py.h"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/bitset.h"
#include "core/src/termsum/file.h"
#include "module/binding/args.h"
#include "module/binding/borrow.h"
#include "module/binding/errors.h"
#include "module/binding/gil.h"
#include "module/logger.h"
#include "module/propagation.h"
#include "module/state.h"
#include "pauli/src/circuit_py.h"
#include "pauli/src/kind.h"
#include "pauli/src/terms.h"
#include "pauli/src/termsum_py.h"

namespace velkor {

namespace {

/// The observable argument: a PauliTermSum (or subclass instance), read under a shared borrow that the
/// caller holds for the whole run.
const PauliTermSum& observable_arg(PyObject* o) {
  return py::convert_arg("observable", [&]() -> const PauliTermSum& { return pauli_term_sum_value(o); });
}

/// The result file's path, when given; checked before the run.
std::optional<std::string> filename_arg(PyObject* o) {
  // A null pointer and Python's None both mean that no file is wanted.
  if (!o || o == Py_None) return std::nullopt;
  return py::path_arg("filename", o);
}

template <typename Coeff>
void save_terms(const std::optional<std::string>& filename, const TermStore<PauliKind, Coeff>& store) {
  if (filename) write_term_sum_file<PauliTerms>(*filename, pauli_terms_from_store(store));
}

}  // namespace

PyObject* pauli_propagator_propagate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  static constexpr auto kParams = py::params("propagate", {"observable", "circuit", "filename"}, 2);
  return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) -> PyObject* {
    // Held until the run returns, so the same propagator cannot be entered a second time while its
    // state is in use.
    py::ExclusiveBorrow running(py::borrow_flag<PropagatorState>(self));
    PropagatorState& state = propagator_state(self);
    const PauliTermSum& observable = observable_arg(a[0]);
    // Comes after observable_arg, which has checked the type that borrow_flag<PauliTermSum> relies
    // on.
    py::SharedBorrow reading(py::borrow_flag<PauliTermSum>(a[0]));
    // Converted ahead of the propagation so that an unusable argument fails before any long work.
    const std::optional<std::string> filename = filename_arg(a[2]);
    return std::visit(
        [&](const auto& source) -> PyObject* {
          using Coeff = std::decay_t<decltype(source.coeffs[0])>;
          // Propagation rewrites its store, so it works on a clone and the caller's observable
          // keeps its terms.
          TermStore<PauliKind, Coeff> store = source.clone();
          propagate_from_python(state, store, a[1], false, &compile_pauli_layers);
          // Must precede the return below, which moves the store away.
          save_terms(filename, store);
          return new_pauli_term_sum_object(PauliTermSum::from_store(std::move(store))).release();
        },
        observable.store());
  });
}

PyObject* pauli_propagator_expectation_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  static constexpr auto kParams =
      py::params("expectation_value", {"observable", "circuit", "initial_state", "filename"}, 2);
  return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) -> PyObject* {
    py::ExclusiveBorrow running(py::borrow_flag<PropagatorState>(self));
    PropagatorState& state = propagator_state(self);
    const PauliTermSum& observable = observable_arg(a[0]);
    py::SharedBorrow reading(py::borrow_flag<PauliTermSum>(a[0]));
    const std::optional<std::string> filename = filename_arg(a[3]);
    // With no state given the set is empty, and missing state words count as zero, so the
    // reference is the all-zero state, where a Z-only string has the value +1.
    const Bitset initial_state = a.present(2) ? py::bitset_from_int(a[2]) : Bitset();
    return std::visit(
        [&](const auto& source) -> PyObject* {
          using Coeff = std::decay_t<decltype(source.coeffs[0])>;
          TermStore<PauliKind, Coeff> store = source.clone();
          // The store is evolved as a side effect of this call, so the evaluation below has to
          // follow it. The returned counts go into the result, whereas propagate drops them.
          std::vector<uint64_t> counts =
              propagate_from_python(state, store, a[1], true, &compile_pauli_layers);
          // Evaluated in the pool with the lock held.
          const double value = state.pool->run(
              [&] { return expectation_value<PauliKind, Coeff>(store, initial_state.words()); });
          save_terms(filename, store);
          return new_propagation_result(std::move(counts), value).release();
        },
        observable.store());
  });
}

}  // namespace velkor
