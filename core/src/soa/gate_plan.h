// Clifford-run fusion: runs of Clifford-like rotations on one or two qubits of one word, folded into
// one table that rewrites every row in a single pass.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace velkor {

/// Gate plan tags.
inline constexpr uint64_t kPlanRotate = 0;  ///< apply the gate with apply_rotation
inline constexpr uint64_t kPlanSkip = 1;    ///< folded into a later plan of the same run
inline constexpr uint64_t kPlanTable = 2;   ///< apply this plan with apply_clifford_table

/// One entry of a local map: the new x and z bits of the run's sites (inside `mask`) and the factor.
struct PlanEntry {
  uint64_t x = 0;
  uint64_t z = 0;
  double factor = 1.0;
};

/// The plan of one gate of a layer, in processing order (the layer's last gate first). With tag 2 the
/// entries map a row's local configuration idx = x(s1) + 2·z(s1) + 4·x(s2) + 8·z(s2) (one site: the
/// first two terms only) to new bits and a factor.
struct GatePlan {
  uint64_t tag = kPlanRotate;
  std::array<PlanEntry, 16> entries{};
  uint64_t word = 0;     ///< index of the word, within a row, that holds the sites
  uint32_t s1 = 0;       ///< bit of the lower site within that word
  uint32_t s2 = 0;       ///< bit of the higher site; equal to s1 with one site
  uint64_t n_sites = 0;  ///< 1 or 2
  uint64_t mask = 0;     ///< bit s1 OR bit s2
};

/// What the plan builder reads of a gate: the generator's two rows (padded to the store's row width)
/// and its angle.
struct PlanGate {
  std::span<const uint64_t> x;
  std::span<const uint64_t> z;
  double angle = 0.0;
};

/// Sines and cosines below this magnitude (strictly) count as zero.
inline constexpr double kNegligible = 1e-9;

/// Whether a rotation by `angle` is Clifford-like: |cos| or |sin| negligible.
bool is_clifford_angle(double angle);

/// Fills plans[i] for the layer's gates in processing order (plans must be as long as gates). A run of
/// consecutive eligible gates on at most two qubits of one word becomes skips followed by one table
/// plan at its last position; a run of one gate stays a rotation.
void build_gate_plans(std::span<const PlanGate> gates, std::span<GatePlan> plans);

}  // namespace velkor
