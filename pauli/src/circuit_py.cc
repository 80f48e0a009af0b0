#include "pauli/src/circuit_py.h"

#include <string>

#include "core/src/fault.h"
#include "module/binding/args.h"
#include "module/binding/errors.h"
#include "module/circuit_protocol.h"
#include "pauli/src/string.h"
#include "pauli/src/string_py.h"

namespace velkor {

namespace {

std::optional<uint64_t> read_qiskit_gate_idx(PyObject* gate) {
  PyObject* raw = PyObject_GetAttrString(gate, "qiskit_gate_idx");
  if (!raw) {
    PyErr_Clear();
    return std::nullopt;
  }
  py::Ref value = py::Ref::steal(raw);
  if (value.get() == Py_None) return std::nullopt;
  try {
    return py::to_u64(value.get());
  } catch (py::PyErrSet&) {
    PyErr_Clear();
    return std::nullopt;
  }
}

std::vector<uint64_t> padded_row(const Bitset& bits, uint64_t words_per_term) {
  std::vector<uint64_t> row(words_per_term, 0);
  auto words = bits.words();
  for (size_t i = 0; i < words.size(); ++i) row[i] = words[i];
  return row;
}

}  // namespace

CompiledGate read_pauli_gate(PyObject* gate, uint64_t words_per_term) {
  py::Ref generator = py::check(PyObject_GetAttrString(gate, "generator"));
  PauliString g = extract_pauli_string(generator.get());
  CompiledGate out;
  out.angle = py::read_angle(gate);
  py::Ref intermediate = py::check(PyObject_GetAttrString(gate, "is_intermediate"));
  out.is_intermediate = py::to_bool(intermediate.get());
  out.qiskit_gate_idx = read_qiskit_gate_idx(gate);
  if (!pauli_string_fits(g, words_per_term)) {
    throw ValueError("gate generator acts on qubit " + std::to_string(pauli_string_bit_length(g) - 1) +
                     ", beyond the " + std::to_string(64 * words_per_term) +
                     " qubits the observable's terms can hold");
  }
  out.row0 = padded_row(g.x, words_per_term);
  out.row1 = padded_row(g.z, words_per_term);
  return out;
}

CompiledLayers compile_pauli_layers(const std::vector<std::vector<py::Ref>>& layers,
                                    uint64_t words_per_term) {
  CompiledLayers compiled;
  compiled.reserve(layers.size());
  for (const auto& layer : layers) {
    std::vector<CompiledGate>& gates = compiled.emplace_back();
    for (const py::Ref& gate : layer) {
      if (gates.size() == gates.capacity()) gates.reserve(gates.empty() ? 4 : 2 * gates.size());
      gates.push_back(read_pauli_gate(gate.get(), words_per_term));
    }
  }
  return compiled;
}

}  // namespace velkor
