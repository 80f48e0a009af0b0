// Reading duck-typed circuit objects: the `layers` sequence, the attributes every gate shares, and the
// walk that compiles a circuit with one kind's generator reader.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <vector>

#include "core/src/soa/gate.h"
#include "module/binding/errors.h"
#include "module/binding/ref.h"

namespace velkor::py {

/// A non-str sequence's items, taken by iterating it (its length is only a capacity hint). A str gives
/// TypeError "Can't extract `str` to `Vec`"; a non-sequence "'T' object cannot be converted to
/// 'Sequence'"; errors of the iteration pass unchanged.
std::vector<Ref> sequence_items(PyObject* o);

/// The circuit's `layers` as lists of gate objects, layers and gates in circuit order. The lookup's
/// error passes unchanged (AttributeError for a circuit without `layers`).
std::vector<std::vector<Ref>> read_circuit_layers(PyObject* circuit);

/// A gate's "angle" as f64: an exact float directly, anything else through the interpreter's float
/// conversion (so ints and objects with __float__ or __index__ are taken). -1.0 is a valid angle.
double read_angle(PyObject* gate);

/// The attributes read after a gate's generator, in this order: "angle", "is_intermediate" (a bool) and
/// the optional "qiskit_gate_idx" (absent, None or not an unsigned integer: none).
void read_gate_attributes(PyObject* gate, CompiledGate& out);

/// `words_per_term` words: the given words, then zeros. More words than that is an internal fault: the
/// kind's reader refuses a generator too wide for the store before building its rows.
std::vector<uint64_t> padded_row(std::span<const uint64_t> words, uint64_t words_per_term);

/// One gate object into a compiled gate. `GateKind` reads the generator in two halves around the shared
/// attributes, so that every kind reports the same failure first:
///   GateKind::read_generator(o)  the "generator" object, type-checked and copied;
///   GateKind::generator_rows(g, words_per_term, out)  its two rows into out.row0 and out.row1, refusing a
///                                generator the store's rows cannot hold.
template <typename GateKind>
CompiledGate read_gate(PyObject* gate, uint64_t words_per_term) {
  Ref generator = check(PyObject_GetAttrString(gate, "generator"));
  auto value = GateKind::read_generator(generator.get());
  CompiledGate out;
  read_gate_attributes(gate, out);
  GateKind::generator_rows(value, words_per_term, out);
  return out;
}

/// Compiles every layer, in circuit order; the first error ends the compilation.
template <typename GateKind>
CompiledLayers compile_layers(const std::vector<std::vector<Ref>>& layers, uint64_t words_per_term) {
  CompiledLayers compiled;
  compiled.reserve(layers.size());
  for (const auto& layer : layers) {
    std::vector<CompiledGate>& gates = compiled.emplace_back();
    for (const Ref& gate : layer) {
      if (gates.size() == gates.capacity()) gates.reserve(gates.empty() ? 4 : 2 * gates.size());
      gates.push_back(read_gate<GateKind>(gate.get(), words_per_term));
    }
  }
  return compiled;
}

}  // namespace velkor::py
