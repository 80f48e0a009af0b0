/*
 * Turns the Python gate objects of a Pauli circuit into compiled gates through the shared reader
 * templates in module/circuit_protocol.h. Those templates take their Pauli part from
 * PauliGateGenerator, which first copies the generator out of Python and then lays it out as two
 * padded rows.
 */
#include "pauli/src/circuit_py.h"

#include <string>

#include "core/src/fault.h"
#include "module/circuit_protocol.h"
#include "pauli/src/string.h"
#include "pauli/src/string_py.h"

namespace velkor {

CompiledGate read_pauli_gate(PyObject* gate, uint64_t words_per_term, uint64_t n_qubits) {
  return py::read_gate<PauliGateGenerator>(gate, words_per_term, n_qubits);
}

CompiledLayers compile_pauli_layers(const std::vector<std::vector<py::Ref>>& layers, uint64_t words_per_term,
                                    uint64_t n_qubits) {
  return py::compile_layers<PauliGateGenerator>(layers, words_per_term, n_qubits);
}

PauliString PauliGateGenerator::read_generator(PyObject* generator) {
  return extract_pauli_string(generator);
}

// A string's rows do not depend on the observable's qubit count: only its set bits must fit the rows.
void PauliGateGenerator::generator_rows(const PauliString& g, uint64_t words_per_term, uint64_t,
                                        CompiledGate& out) {
  // The bit sets are trimmed, so a set longer than the row has a bit outside it. With
  // words_per_term 1, a generator on qubit 64 needs two words and is refused.
  if (!pauli_string_fits(g, words_per_term)) {
    throw ValueError("gate generator acts on qubit " + std::to_string(pauli_string_bit_length(g) - 1) +
                     ", beyond the " + std::to_string(64 * words_per_term) +
                     " qubits the observable's terms can hold");
  }
  out.row0 = py::padded_row(g.x.words(), words_per_term);
  out.row1 = py::padded_row(g.z.words(), words_per_term);
}

}  // namespace velkor
