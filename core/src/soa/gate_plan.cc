#include "core/src/soa/gate_plan.h"

#include <bit>
#include <cmath>
#include <cstddef>

#include "core/src/fault.h"

namespace velkor {

namespace {

constexpr double kPhaseImag[4] = {0.0, 1.0, 0.0, -1.0};

/// The one word a generator acts on and its sites there, when the gate can join a run.
struct LocalSites {
  uint64_t word = 0;
  uint64_t mask = 0;
};

bool eligible(const PlanGate& gate, LocalSites& out) {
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
  return found && std::popcount(out.mask) <= 2;
}

uint64_t word_at(std::span<const uint64_t> row, uint64_t i) { return i < row.size() ? row[i] : 0; }

/// The local map of gates[begin, end) (one run, processing order) on the sites of `mask` in `word`.
void build_table(std::span<const PlanGate> gates, size_t begin, size_t end, uint64_t word, uint64_t mask,
                 GatePlan& plan) {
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
    for (size_t j = begin; j < end; ++j) {
      const uint64_t gx = word_at(gates[j].x, word), gz = word_at(gates[j].z, word);
      if (((std::popcount(gz & px) + std::popcount(gx & pz)) & 1) == 0) continue;
      const double theta = gates[j].angle;
      if (std::fabs(std::cos(theta)) < kNegligible) {
        const uint64_t nx = px ^ gx, nz = pz ^ gz;
        const unsigned k = static_cast<unsigned>(std::popcount(gx & gz) + std::popcount(px & pz) +
                                                 2 * std::popcount(gz & px) - std::popcount(nx & nz)) &
                           3;
        f = f * (std::sin(theta) * -kPhaseImag[k]);
        px = nx;
        pz = nz;
      } else {
        f = f * std::cos(theta);
      }
    }
    plan.entries[idx] = PlanEntry{px, pz, f};
  }
}

}  // namespace

bool is_clifford_angle(double angle) {
  return std::fabs(std::cos(angle)) < kNegligible || std::fabs(std::sin(angle)) < kNegligible;
}

void build_gate_plans(std::span<const PlanGate> gates, std::span<GatePlan> plans) {
  const size_t n = gates.size();
  if (plans.size() < n) throw InternalFault("build_gate_plans: fewer plans than gates");
  for (size_t i = 0; i < n; ++i) plans[i].tag = kPlanRotate;
  size_t i = 0;
  while (i < n) {
    LocalSites first;
    if (!eligible(gates[i], first)) {
      ++i;
      continue;
    }
    uint64_t mask = first.mask;
    size_t e = i + 1;
    for (; e < n; ++e) {
      LocalSites next;
      if (!eligible(gates[e], next) || next.word != first.word || std::popcount(mask | next.mask) > 2) break;
      mask |= next.mask;
    }
    if (e - i > 1) {
      for (size_t j = i; j + 1 < e; ++j) plans[j].tag = kPlanSkip;
      plans[e - 1].tag = kPlanTable;
      build_table(gates, i, e, first.word, mask, plans[e - 1]);
    }
    i = e;
  }
}

}  // namespace velkor
