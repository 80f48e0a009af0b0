// One rotation gate as the engine applies it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace velkor {

/// A compiled rotation gate exp(-i angle G / 2). Both generator rows hold exactly the store's
/// `words_per_term` words, zero-padded: Pauli x and z words, or Majorana mode-mask and parity words.
struct CompiledGate {
  std::vector<uint64_t> row0;
  std::vector<uint64_t> row1;
  double angle = 0.0;
  bool is_intermediate = false;
  std::optional<uint64_t> qiskit_gate_idx;
};

/// A compiled circuit: layers in circuit order, each holding its gates in circuit order.
using CompiledLayers = std::vector<std::vector<CompiledGate>>;

/// The number of gates of all layers.
inline uint64_t gate_count(const CompiledLayers& layers) {
  uint64_t n = 0;
  for (const auto& layer : layers) n += layer.size();
  return n;
}

}  // namespace velkor
