// The Majorana circuit reader: gate objects of a Majorana circuit into compiled gates.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "core/src/soa/gate.h"
#include "majorana/src/monomial.h"
#include "module/binding/ref.h"

namespace velkor {

/// The Majorana half of the generic gate reader: the generator is a MajoranaMonomial.
struct MajoranaGateGenerator {
  static MajoranaMonomial read_generator(PyObject* generator);
  /// The mode words and the parity words, zero-padded to `words_per_term`. The parity row is the
  /// generator's own when it was declared with the store's mode count `n_modes`, else recomputed for it:
  /// a parity row computed for another mode count would give every product wrong weights. ValueError for
  /// a mode at or beyond 64 * words_per_term.
  static void generator_rows(const MajoranaMonomial& g, uint64_t words_per_term, uint64_t n_modes,
                             CompiledGate& out);
};

/// Compiles every layer, in circuit order, for a store of `n_modes` modes in rows of `words_per_term`
/// words; the first error ends the compilation.
CompiledLayers compile_majorana_layers(const std::vector<std::vector<py::Ref>>& layers,
                                       uint64_t words_per_term, uint64_t n_modes);

}  // namespace velkor
