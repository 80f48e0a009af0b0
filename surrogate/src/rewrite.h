// Rewrites of symbolic coefficients at a flush: lossless expansion into trigonometric monomials
// (simplify), and lossy truncation by trigonometric frequency and by magnitude bound.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <span>
#include <vector>

#include "core/src/memory_budget.h"
#include "surrogate/src/symcoeff.h"

namespace velkor {

/// cos^cos_power θ_param · sin^sin_power θ_param; at least one power is non-zero.
struct TrigPower {
  uint32_t param;
  uint32_t cos_power;
  uint32_t sin_power;
  friend bool operator==(const TrigPower&, const TrigPower&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const TrigPower& p) {
    return H::combine(std::move(h), p.param, p.cos_power, p.sin_power);
  }
};

/// One monomial of an expansion: `coeff` times the product of its powers. `powers` is an ordered map
/// from parameter to its pair of powers, kept as entries in ascending parameter order; two monomials
/// are alike when their `powers` are equal.
struct TrigMonomial {
  absl::InlinedVector<TrigPower, 2> powers;
  double coeff = 0.0;
};

/// The expansion of a node with like monomials combined at every Add, in the order a walk of the joined
/// lists meets each kind first; monomials whose sum is zero stay. Walks the graph without recursion.
std::vector<TrigMonomial> expand_coeff(const SymCoeff& node);

/// Simplify: replaces every non-null slot by the canonical form of its expansion (like monomials
/// summed, zero sums dropped; null when nothing is left). Raises MemoryError, the slots unchanged or
/// each already in its canonical form, once the expansion outgrows the memory the process can get. Rows are
/// cut into chunks of max(1, ceil(n / max(1, 4·T))) for the current pool's T threads, processed in parallel;
/// rows of one chunk holding the same root get the same rebuilt node.
void expand_coeffs(std::span<SymCoeffSlot> slots);

/// The same over one chunk with one set of tables (used by `expand_coeffs`, and by tests to fix the
/// chunking). The bytes its lists and new nodes take are counted on `meter` (when given), which stops it
/// with MemoryError once they pass the meter's limit.
void expand_coeff_chunk(std::span<SymCoeffSlot> slots, MemoryMeter* meter = nullptr);

/// The coefficient of a list of monomials: one chain Const(coeff) → Cos/Sin factors (parameters
/// ascending, cosines before sines) per monomial with a non-zero factor, joined pairwise in rounds by
/// Add; null when no monomial is left.
SymCoeffSlot rebuild_coeff(const std::vector<TrigMonomial>& monomials);

/// Lossy truncation of one coefficient in place. With `freq_on`, removes the monomials with more than
/// `freq_limit` Cos and Sin factors; with `mag_req` and a `threshold` above 0, removes each sub-graph
/// whose bound, scaled by 2^ceil(log2 |g|) for every Scale factor g above it, falls below the threshold.
/// Sub-graphs that survive whole are shared, not copied; the slot becomes null when everything goes.
/// Neither flag: the slot is untouched.
void truncate_coeff(SymCoeffSlot& slot, bool freq_on, uint32_t freq_limit, bool mag_req, double threshold);

}  // namespace velkor
