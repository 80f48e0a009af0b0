// Compilation of the surviving symbolic coefficients into one straight-line tape: every distinct node
// (per shard) becomes one operation writing one register, children before parents, and every term keeps
// a weight (its value in the initial basis state) and the register of its coefficient's root.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/src/kinds.h"
#include "core/src/parallel.h"
#include "core/src/pool.h"
#include "core/src/soa/rows.h"
#include "core/src/soa/store.h"
#include "core/src/tasks.h"
#include "surrogate/src/symcoeff.h"

namespace velkor {

/// One operation of a tape; it writes the register of its own index. Fields by tag:
///   Const: a = bits of the f64 value
///   Add:   a, b = registers of the first and second child
///   Scale: a = bits of the f64 factor, b = register of the child
///   Cos, Sin: param = parameter index, a = register of the child
/// Unused fields are 0.
struct TapeOp {
  uint32_t tag;
  uint32_t param;
  uint64_t a;
  uint64_t b;
  friend bool operator==(const TapeOp&, const TapeOp&) = default;
};

/// A tape: operation i writes register i and reads only registers of earlier operations.
using CompiledCoeff = std::vector<TapeOp>;

/// The register of a term whose coefficient is null (it contributes 0).
inline constexpr uint64_t kNoRegister = ~uint64_t{0};

/// One compiled term: its weight and the register of its coefficient (kNoRegister when null).
struct SurrogateTerm {
  double weight;
  uint64_t reg;
  friend bool operator==(const SurrogateTerm&, const SurrogateTerm&) = default;
};

/// A chunk's own tape (registers from 0) and the register of each of its roots.
struct TapeShard {
  CompiledCoeff tape;
  std::vector<uint64_t> registers;
};

/// Compiles the graphs of `roots` into one tape with one operation per distinct node. The roots are
/// pushed in order and walked last-in first-out; an Add's first child is emitted before its second. A
/// null root gets kNoRegister. The slots are only read.
TapeShard compile_tape(std::span<const SymCoeffSlot> roots);

/// The shard tapes joined in order, each shard's register operands raised by its start offset (checked:
/// an overflow is a broken invariant), and those start offsets.
struct JoinedTape {
  CompiledCoeff tape;
  std::vector<uint64_t> offsets;
};
JoinedTape merge_tape_shards(std::span<const CompiledCoeff> shards);

/// What a finished surrogate store compiles to: the tape and the kept terms in row order.
struct SurrogateCompilation {
  CompiledCoeff tape;
  std::vector<SurrogateTerm> terms;
};

/// Terms whose weight is at most this in magnitude (or NaN) are dropped with their coefficients.
inline constexpr double kNegligibleWeight = 1e-15;

namespace tape_detail {
/// Clears the slots a compaction left past `len` and in the spare column, so that the graphs are freed
/// as soon as the compiled roots go.
void release_leftover_slots(std::span<SymCoeffSlot> past_len, std::span<SymCoeffSlot> spare);
/// Joins chunk results: tapes by merge_tape_shards, terms in chunk order with shard registers raised.
SurrogateCompilation join_chunks(std::vector<TapeShard>& shards, std::vector<std::vector<double>>& weights);
}  // namespace tape_detail

/// Takes every coefficient out of the store and compiles the terms whose value in the basis state
/// `state` (the kind's basis value of the row; state words past its end count as 0) exceeds 1e-15 in
/// magnitude. Rows are cut into chunks of max(1, ceil(n / max(1, 4·T))) for the current pool's T threads,
/// compiled in parallel, each with its own tables, and joined in chunk order; a node shared by two
/// chunks is compiled in both. Afterwards every slot of the store is null.
template <TermKind Kind>
SurrogateCompilation compile_surrogate_coeffs(TermStore<Kind, SymCoeffSlot>& store,
                                              std::span<const uint64_t> state) {
  const uint64_t n = store.len();
  const uint64_t pieces = std::max<uint64_t>(1, uint64_t{4} * current_concurrency());
  const uint64_t chunk = std::max<uint64_t>(1, (n + pieces - 1) / pieces);
  const uint64_t chunks = (n + chunk - 1) / chunk;
  std::vector<TapeShard> shards(chunks);
  std::vector<std::vector<double>> weights(chunks);
  auto one = [&](uint64_t k) {
    const uint64_t begin = k * chunk, end = std::min(n, begin + chunk);
    std::vector<SymCoeffSlot> roots;
    roots.reserve(end - begin);
    std::vector<double>& w = weights[k];
    for (uint64_t i = begin; i < end; ++i) {
      const double v = Kind::basis_value(store.x_row(i), store.z_row(i), store.n_sites(), state);
      SymCoeffSlot root = store.coeffs[i].take();
      if (std::fabs(v) > kNegligibleWeight) {
        w.push_back(v);
        roots.push_back(std::move(root));
      }
    }
    shards[k] = compile_tape(roots);
  };
  if (chunks == 1) {
    one(0);
  } else if (chunks > 1) {
    tasks::parallel_for(uint64_t{0}, chunks, one);
  }
  tape_detail::release_leftover_slots(
      std::span<SymCoeffSlot>(store.coeffs.data() + n, store.coeffs.size() - n), store.spare_coeffs.span());
  return tape_detail::join_chunks(shards, weights);
}

}  // namespace velkor
