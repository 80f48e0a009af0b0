// Reading duck-typed circuit objects: the `layers` sequence, the attributes every gate shares, and the
// walk that compiles a circuit with one kind's generator reader.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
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

/// A gate's "generator" object.
Ref read_gate_generator(PyObject* gate);

/// The attributes read after a gate's generator, in this order: "angle", "is_intermediate" (a bool) and
/// the optional "qiskit_gate_idx" (absent, None or not an unsigned integer: none).
void read_gate_attributes(PyObject* gate, CompiledGate& out);

/// A gate's "is_intermediate" (a bool; the conversion's error passes unchanged).
bool read_is_intermediate(PyObject* gate);

/// A gate's optional "qiskit_gate_idx": absent, None or not an unsigned 64-bit integer gives none (the
/// error is discarded).
std::optional<uint64_t> read_qiskit_gate_idx(PyObject* gate);

/// `words_per_term` words: the given words, then zeros. More words than that is an internal fault: the
/// kind's reader refuses a generator too wide for the store before building its rows.
std::vector<uint64_t> padded_row(std::span<const uint64_t> words, uint64_t words_per_term);

/// One gate object into a compiled gate. `GateKind` reads the generator in two halves around the shared
/// attributes, so that every kind reports the same failure first:
///   GateKind::read_generator(o)  the "generator" object, type-checked and copied;
///   GateKind::generator_rows(g, words_per_term, n_sites, out)  its two rows for a store of n_sites sites
///                                in rows of words_per_term words into out.row0 and out.row1, refusing a
///                                generator the store's rows cannot hold.
template <typename GateKind>
CompiledGate read_gate(PyObject* gate, uint64_t words_per_term, uint64_t n_sites) {
  Ref generator = read_gate_generator(gate);
  auto value = GateKind::read_generator(generator.get());
  CompiledGate out;
  read_gate_attributes(gate, out);
  GateKind::generator_rows(value, words_per_term, n_sites, out);
  return out;
}

/// Reads every gate of every layer with `read(gate, words_per_term, n_sites)`, in circuit order; the
/// first error ends the walk.
template <typename Gate, typename Read>
std::vector<std::vector<Gate>> walk_layers(const std::vector<std::vector<Ref>>& layers,
                                           uint64_t words_per_term, uint64_t n_sites, Read&& read) {
  std::vector<std::vector<Gate>> compiled;
  compiled.reserve(layers.size());
  for (const auto& layer : layers) {
    std::vector<Gate>& gates = compiled.emplace_back();
    for (const Ref& gate : layer) {
      if (gates.size() == gates.capacity()) gates.reserve(gates.empty() ? 4 : 2 * gates.size());
      gates.push_back(read(gate.get(), words_per_term, n_sites));
    }
  }
  return compiled;
}

/// Compiles every layer, in circuit order; the first error ends the compilation.
template <typename GateKind>
CompiledLayers compile_layers(const std::vector<std::vector<Ref>>& layers, uint64_t words_per_term,
                              uint64_t n_sites) {
  return walk_layers<CompiledGate>(layers, words_per_term, n_sites, &read_gate<GateKind>);
}

/// Compiles every layer, in circuit order; the first error ends the compilation.
template <typename GateKind>
CompiledLayers compile_layers(const std::vector<std::vector<Ref>>& layers, uint64_t words_per_term) {
  return walk_layers<CompiledGate>(layers, words_per_term, &read_gate<GateKind>);
}

}  // namespace velkor::py
