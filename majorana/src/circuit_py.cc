/*
 * Supplies the generic layer compiler with the Majorana steps: a Python generator is read into a
 * monomial, which is then written as mode and parity rows of the store's width.
 */
#include "majorana/src/circuit_py.h"

#include <string>

#include "core/src/fault.h"
#include "majorana/src/monomial_py.h"
#include "module/circuit_protocol.h"

namespace velkor {

CompiledLayers compile_majorana_layers(const std::vector<std::vector<py::Ref>>& layers,
                                       uint64_t words_per_term, uint64_t n_modes) {
  return py::compile_layers<MajoranaGateGenerator>(layers, words_per_term, n_modes);
}

MajoranaMonomial MajoranaGateGenerator::read_generator(PyObject* generator) {
  return extract_majorana_monomial(generator);
}

void MajoranaGateGenerator::generator_rows(const MajoranaMonomial& g, uint64_t words_per_term,
                                           uint64_t n_modes, CompiledGate& out) {
  // Must come before the copy below, which leaves this check to its caller. With one word per
  // term, a generator holding mode 64 needs two words and is refused.
  if (!majorana_monomial_fits(g, words_per_term)) {
    throw ValueError("gate generator holds mode " + std::to_string(g.modes.bit_length() - 1) +
                     ", beyond the " + std::to_string(64 * words_per_term) +
                     " modes the observable's terms can hold");
  }
  out.row0.assign(words_per_term, 0);
  out.row1.assign(words_per_term, 0);
  majorana_monomial_to_rows(g, n_modes, out.row0, out.row1);
}

}  // namespace velkor
