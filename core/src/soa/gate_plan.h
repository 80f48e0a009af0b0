// Clifford-run fusion: runs of Clifford-like rotations on one or two sites of one word, folded into
// one table that rewrites every row in a single pass.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/src/fault.h"
#include "core/src/kinds.h"

namespace velkor {

/// How the loop applies one gate of a layer.
enum class PlanTag : uint8_t {
  kRotate,  ///< apply the gate with apply_rotation
  kSkip,    ///< folded into a later plan of the same run
  kTable,   ///< apply this plan with apply_clifford_table
};

/// One entry of a local map: the new row-0 and row-1 bits of the run's sites (inside `mask`) and the
/// factor.
struct PlanEntry {
  uint64_t x = 0;
  uint64_t z = 0;
  double factor = 1.0;
};

/// The plan of one gate of a layer, in processing order (the layer's last gate first). With
/// PlanTag::kTable the entries map a row's local configuration idx = x(s1) + 2·z(s1) + 4·x(s2) + 8·z(s2)
/// (one site: the first two terms only) to new bits and a factor.
struct GatePlan {
  PlanTag tag = PlanTag::kRotate;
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

namespace plan_detail {

/// The one word a generator acts on and its sites there.
struct LocalSites {
  uint64_t word = 0;
  uint64_t mask = 0;
};

/// Whether the gate can join a run (Clifford-like, non-zero, at most two sites of one word), and where.
bool fusable(const PlanGate& gate, LocalSites& out);

inline uint64_t word_at(std::span<const uint64_t> row, uint64_t i) { return i < row.size() ? row[i] : 0; }

}  // namespace plan_detail

/// Makes `plan` the local map of `run` (gates in processing order, each Clifford-like and acting only on
/// the sites of `mask`, one or two bits, in word `word`): for every local configuration, the gates
/// applied one after the other, a commuting gate leaving it alone, an anticommuting one scaling it by
/// cos a, or, when cos a is negligible, replacing it by the product with factor −im(i^k)·sin a. The tag
/// is left as it was.
template <TermKind Kind>
void build_clifford_table(std::span<const PlanGate> run, uint64_t word, uint64_t mask, GatePlan& plan) {
  const uint32_t s1 = static_cast<uint32_t>(std::countr_zero(mask));
  const uint64_t rest = mask & (mask - 1);
  const uint32_t s2 = rest ? static_cast<uint32_t>(std::countr_zero(rest)) : s1;
  const uint64_t n_sites = static_cast<uint64_t>(std::popcount(mask));
  plan.entries.fill(PlanEntry{});
  plan.word = word;
  plan.s1 = s1;
  plan.s2 = s2;
  plan.n_sites = n_sites;
  plan.mask = mask;
  const uint64_t configurations = n_sites == 2 ? 16 : 4;
  for (uint64_t idx = 0; idx < configurations; ++idx) {
    uint64_t px = ((idx >> 0) & 1) << s1, pz = ((idx >> 1) & 1) << s1;
    if (n_sites == 2) {
      px |= ((idx >> 2) & 1) << s2;
      pz |= ((idx >> 3) & 1) << s2;
    }
    double f = 1.0;
    for (const PlanGate& gate : run) {
      const uint64_t gx = plan_detail::word_at(gate.x, word), gz = plan_detail::word_at(gate.z, word);
      if (Kind::commutes_at_word(px, pz, gx, gz)) continue;
      const double theta = gate.angle;
      if (std::fabs(std::cos(theta)) < kNegligible) {
        uint64_t nx, nz;
        const Phase phase = Kind::product_at_word(px, pz, gx, gz, nx, nz);
        f = f * (std::sin(theta) * -phase.im);
        px = nx;
        pz = nz;
      } else {
        f = f * std::cos(theta);
      }
    }
    plan.entries[idx] = PlanEntry{px, pz, f};
  }
}

/// Fills plans[i] for the layer's gates in processing order (plans must be as long as gates). A run of
/// consecutive fusable gates on at most two sites of one word becomes skips followed by one table plan
/// at its last position; a run of one gate stays a rotation.
template <TermKind Kind>
void build_gate_plans(std::span<const PlanGate> gates, std::span<GatePlan> plans) {
  const size_t n = gates.size();
  if (plans.size() < n) throw InternalFault("build_gate_plans: fewer plans than gates");
  for (size_t i = 0; i < n; ++i) plans[i].tag = PlanTag::kRotate;
  size_t i = 0;
  while (i < n) {
    plan_detail::LocalSites first;
    if (!plan_detail::fusable(gates[i], first)) {
      ++i;
      continue;
    }
    uint64_t mask = first.mask;
    size_t e = i + 1;
    for (; e < n; ++e) {
      plan_detail::LocalSites next;
      if (!plan_detail::fusable(gates[e], next) || next.word != first.word ||
          std::popcount(mask | next.mask) > 2)
        break;
      mask |= next.mask;
    }
    if (e - i > 1) {
      for (size_t j = i; j + 1 < e; ++j) plans[j].tag = PlanTag::kSkip;
      plans[e - 1].tag = PlanTag::kTable;
      build_clifford_table<Kind>(gates.subspan(i, e - i), first.word, mask, plans[e - 1]);
    }
    i = e;
  }
}

}  // namespace velkor
