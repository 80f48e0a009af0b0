// The run methods of PauliPropagator: propagate and expectation_value.
#pragma once

#include <Python.h>

namespace velkor {

/// propagate($self, observable, circuit, filename=None)
PyObject* pauli_propagator_propagate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames);

/// expectation_value($self, observable, circuit, initial_state=None, filename=None)
PyObject* pauli_propagator_expectation_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames);

// clang-format off
inline constexpr const char* kPropagateDoc =
    "propagate($self, observable, circuit, filename=None)\n"
    "--\n"
    "\n"
    "Back-propagate *circuit* through *observable*, returning the evolved term sum.\n"
    "\n"
    "Arguments:\n"
    "    observable: The Pauli observable to back-propagate.\n"
    "    circuit: A PauliCircuit whose rotations are applied in reverse.\n"
    "    filename: If given, save the final terms to a gzip-compressed binary file at this path.";
// clang-format on

// clang-format off
inline constexpr const char* kExpectationValueDoc =
    "expectation_value($self, observable, circuit, initial_state=None, filename=None)\n"
    "--\n"
    "\n"
    "Compute the expectation value of *observable* in the state prepared by *circuit*.\n"
    "\n"
    "Arguments:\n"
    "    observable: The Pauli observable.\n"
    "    circuit: A PauliCircuit applied to the reference state.\n"
    "    initial_state: Computational basis reference state as a bitstring integer.\n"
    "    filename: If given, save the final terms to a gzip-compressed binary file at this path.";
// clang-format on

}  // namespace velkor
