// The Pauli circuit reader: gate objects of a Pauli circuit into compiled gates.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "core/src/soa/gate.h"
#include "module/binding/ref.h"
#include "pauli/src/string.h"

namespace velkor {

/// The Pauli half of the generic gate reader: the generator is a PauliString.
struct PauliGateGenerator {
  static PauliString read_generator(PyObject* generator);
  /// The x and z words, zero-padded; ValueError for a qubit at or beyond 64 * words_per_term.
  static void generator_rows(const PauliString& g, uint64_t words_per_term, uint64_t n_qubits,
                             CompiledGate& out);
};

/// Reads one gate object: "generator" (a PauliString), "angle", "is_intermediate" (a bool), and the
/// optional "qiskit_gate_idx", in that order. The generator's words are copied into two zero-padded
/// rows of `words_per_term` words; a generator with a qubit at or beyond 64 * words_per_term raises
/// ValueError.
CompiledGate read_pauli_gate(PyObject* gate, uint64_t words_per_term, uint64_t n_qubits);

/// Compiles every layer, in circuit order; the first error ends the compilation.
CompiledLayers compile_pauli_layers(const std::vector<std::vector<py::Ref>>& layers, uint64_t words_per_term,
                                    uint64_t n_qubits);

}  // namespace velkor
