// Compilation of the surviving symbolic coefficients into one straight-line tape: every distinct node
// (per shard) becomes one operation writing one register, children before parents, and every term keeps
// a weight (its value in the initial basis state) and the register of its coefficient's root.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/src/kinds.h"
#include "core/src/memory_budget.h"
#include "core/src/parallel.h"
#include "core/src/pool.h"
#include "core/src/soa/rows.h"
#include "core/src/soa/store.h"
#include "core/src/task_errors.h"
#include "core/src/tasks.h"
#include "surrogate/src/graph_walk.h"
#include "surrogate/src/symcoeff.h"

namespace velkor {

/// When a piece of long work is to give control back to its caller: between pieces the caller looks
/// for a stop request (Ctrl-C) and lets other threads of its own run.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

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
/// null root gets kNoRegister. The slots are only read. What the compilation holds is counted on
/// `meter` (when given), which stops it with MemoryError once that passes the meter's limit.
TapeShard compile_tape(std::span<const SymCoeffSlot> roots, MemoryMeter* meter = nullptr);

/// compile_tape in pieces. The roots must stay as they are until `take`.
class TapeCompiler {
 public:
  explicit TapeCompiler(std::span<const SymCoeffSlot> roots, MemoryMeter* meter = nullptr);
  /// Emits operations until the tape is complete (true) or the deadline has passed (false).
  bool run(Deadline deadline);
  /// The complete shard.
  TapeShard take();

 private:
  std::vector<const SymCoeff*> nodes_;
  sym_detail::PostOrderWalk walk_;
  absl::flat_hash_map<const SymCoeff*, uint64_t> registers_;
  TapeShard out_;
  MemoryMeter* meter_;
};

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
///
/// The work goes in pieces: each `run`, inside the pool, returns soon after its deadline, and the next
/// goes on where it stopped; the result does not depend on where the pieces end. A chunk stopped at a
/// deadline is taken up again first, so at most T chunks hold tables at a time. Destroying the compiler
/// before the end releases every coefficient it took; `abandon` also those it had not taken yet.
template <TermKind Kind>
class SurrogateCompiler {
 public:
  SurrogateCompiler(TermStore<Kind, SymCoeffSlot>& store, std::span<const uint64_t> state)
      : store_(store), state_(state) {}

  /// True once the compilation is complete.
  bool run(Deadline deadline) {
    if (!sized_) size_chunks();
    std::vector<uint64_t> order;
    for (uint64_t k = 0; k < chunks_; ++k)
      if (work_[k].compiler) order.push_back(k);
    for (uint64_t k = 0; k < chunks_; ++k)
      if (!work_[k].compiler && !work_[k].done) order.push_back(k);
    std::atomic<size_t> next{0};
    TaskErrors errors;
    // Each lane compiles chunks one after the other, and takes none once the deadline has passed
    // (though at least one, so that every piece moves on) or another lane has failed.
    auto lane = [&] {
      for (bool first = true; !errors.failed(); first = false) {
        if (!first && std::chrono::steady_clock::now() >= deadline) return;
        const size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= order.size()) return;
        advance(order[i], deadline);
      }
    };
    const size_t lanes = std::min<size_t>(current_concurrency(), order.size());
    if (lanes == 1) {
      lane();
    } else if (lanes > 1) {
      tbb::parallel_for(
          tbb::blocked_range<size_t>(0, lanes, 1),
          [&](const tbb::blocked_range<size_t>& r) {
            for (size_t l = r.begin(); l < r.end(); ++l) errors.run(lane);
          },
          tbb::simple_partitioner());
      errors.rethrow();
    }
    for (const Chunk& c : work_)
      if (!c.done) return false;
    const uint64_t n = store_.len();
    tape_detail::release_leftover_slots(
        std::span<SymCoeffSlot>(store_.coeffs.data() + n, store_.coeffs.size() - n),
        store_.spare_coeffs.span());
    result_ = tape_detail::join_chunks(shards_, weights_);
    return true;
  }

  /// The result, once `run` has said it is complete.
  SurrogateCompilation take() { return std::move(result_); }

  /// Gives up: releases the coefficients taken and those of the rows not reached yet, over the
  /// current pool (freeing the graphs of a large store takes a while on one thread).
  void abandon() {
    tasks::parallel_for(size_t{0}, work_.size(), [&](size_t k) { work_[k] = Chunk{}; });
    tape_detail::release_leftover_slots(store_.coeffs.span(), store_.spare_coeffs.span());
  }

 private:
  struct Chunk {
    /// The roots being compiled: held until the chunk's tape is complete.
    std::vector<SymCoeffSlot> roots;
    std::optional<TapeCompiler> compiler;
    bool done = false;
  };

  void size_chunks() {
    const uint64_t n = store_.len();
    const uint64_t pieces = std::max<uint64_t>(1, uint64_t{4} * current_concurrency());
    chunk_ = std::max<uint64_t>(1, (n + pieces - 1) / pieces);
    chunks_ = (n + chunk_ - 1) / chunk_;
    work_.resize(chunks_);
    shards_.resize(chunks_);
    weights_.resize(chunks_);
    sized_ = true;
  }

  /// Chunk k until its tape is complete or the deadline has passed.
  void advance(uint64_t k, Deadline deadline) {
    Chunk& c = work_[k];
    if (!c.compiler) {
      const uint64_t n = store_.len();
      const uint64_t begin = k * chunk_, end = std::min(n, begin + chunk_);
      c.roots.reserve(end - begin);
      std::vector<double>& w = weights_[k];
      for (uint64_t i = begin; i < end; ++i) {
        const double v = Kind::basis_value(store_.x_row(i), store_.z_row(i), store_.n_sites(), state_);
        SymCoeffSlot root = store_.coeffs[i].take();
        if (std::fabs(v) > kNegligibleWeight) {
          w.push_back(v);
          c.roots.push_back(std::move(root));
        }
      }
      c.compiler.emplace(c.roots, &meter_);
    }
    if (!c.compiler->run(deadline)) return;
    shards_[k] = c.compiler->take();
    c.compiler.reset();
    c.roots = {};
    c.done = true;
  }

  TermStore<Kind, SymCoeffSlot>& store_;
  std::span<const uint64_t> state_;
  bool sized_ = false;
  uint64_t chunk_ = 1, chunks_ = 0;
  std::vector<Chunk> work_;
  std::vector<TapeShard> shards_;
  std::vector<std::vector<double>> weights_;
  SurrogateCompilation result_;
  MemoryMeter meter_;
};

/// The whole compilation at once, in the current pool (see SurrogateCompiler).
template <TermKind Kind>
SurrogateCompilation compile_surrogate_coeffs(TermStore<Kind, SymCoeffSlot>& store,
                                              std::span<const uint64_t> state) {
  SurrogateCompiler<Kind> compiler(store, state);
  compiler.run(kNoDeadline);
  return compiler.take();
}

}  // namespace velkor
