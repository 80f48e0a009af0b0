/*
 * Tests by angle and generator bits whether a rotation may join a run that one table replaces.
 */
#include "core/src/soa/gate_plan.h"

#include <bit>
#include <cmath>
#include <cstddef>

namespace velkor {

// In doubles cos(π/2) is about 6e-17, not 0, hence the tolerance.
bool is_clifford_angle(double angle) {
  return std::fabs(std::cos(angle)) < kNegligible || std::fabs(std::sin(angle)) < kNegligible;
}

namespace plan_detail {

bool fusable(const PlanGate& gate, LocalSites& out) {
  if (!is_clifford_angle(gate.angle)) return false;
  const size_t n = gate.x.size() > gate.z.size() ? gate.x.size() : gate.z.size();
  if (n == 0) return false;
  bool found = false;
  for (size_t i = 0; i < n; ++i) {
    uint64_t gx = i < gate.x.size() ? gate.x[i] : 0, gz = i < gate.z.size() ? gate.z[i] : 0;
    if ((gx | gz) == 0) continue;
    if (found) return false;
    found = true;
    out.word = i;
    out.mask = gx | gz;
  }
  // `out` may be filled even when this is false: mask 0b111 has three sites.
  return found && std::popcount(out.mask) <= 2;
}

}  // namespace plan_detail

}  // namespace velkor
