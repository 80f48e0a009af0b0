// Compilation of the surviving symbolic coefficients into one straight-line tape: every distinct node
// (per shard) becomes one operation writing one register, children before parents, and every term keeps
// a weight (its value in the initial basis state) and the register of its coefficient's root.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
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
  /// Emits operations until the tape is complete (true), or the deadline has passed or `stop` is set
  /// (false).
  bool run(Deadline deadline, const std::atomic<bool>* stop = nullptr);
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

namespace tape_detail {

/// Lets tasks into an object that may go away before they start: a task enters (false once closed)
/// and leaves; `close` waits until every task that entered has left.
class TaskGate {
 public:
  bool enter() noexcept {
    uint64_t s = state_.load(std::memory_order_acquire);
    do {
      if (s & kClosed) return false;
    } while (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel));
    return true;
  }
  void leave() noexcept { state_.fetch_sub(1, std::memory_order_acq_rel); }
  void close() noexcept {
    state_.fetch_or(kClosed, std::memory_order_acq_rel);
    while ((state_.load(std::memory_order_acquire) & ~kClosed) != 0) std::this_thread::yield();
  }

 private:
  static constexpr uint64_t kClosed = uint64_t{1} << 63;
  std::atomic<uint64_t> state_{0};
};

}  // namespace tape_detail

/// Takes every coefficient out of the store and compiles the terms whose value in the basis state
/// `state` (the kind's basis value of the row; state words past its end count as 0) exceeds 1e-15 in
/// magnitude. Rows are cut into chunks of max(1, ceil(n / max(1, 4·T))) for the current pool's T threads,
/// compiled in parallel, each with its own tables, and joined in chunk order; a node shared by two
/// chunks is compiled in both. Afterwards every slot of the store is null.
///
/// The caller gets control back between pieces of the work: each `run`, inside the pool, returns soon
/// after its deadline, and the next goes on. Meanwhile the pool's other threads go on compiling
/// chunks (tasks started by the first `run`), so that the pieces cost no waiting for each other: one
/// thread of a busy machine put to sleep by the system would otherwise hold up every piece. The
/// result does not depend on where the pieces end. Each thread holds at most one unfinished chunk.
/// Destroying the compiler before the end stops those tasks and releases every coefficient it took;
/// `abandon` also those it had not taken yet.
template <TermKind Kind>
class SurrogateCompiler {
 public:
  SurrogateCompiler(TermStore<Kind, SymCoeffSlot>& store, std::span<const uint64_t> state)
      : store_(store), state_(state) {}
  SurrogateCompiler(const SurrogateCompiler&) = delete;
  SurrogateCompiler& operator=(const SurrogateCompiler&) = delete;
  ~SurrogateCompiler() { stop_helpers(); }

  /// True once the compilation is complete.
  bool run(Deadline deadline) {
    if (!started_) start();
    // This thread's chunks: the one it stopped in first, then unclaimed ones; at least one step per
    // call, so that every piece moves on.
    for (bool moved = false;; moved = true) {
      check_helpers();
      if (moved && std::chrono::steady_clock::now() >= deadline) return false;
      if (!own_) {
        const uint64_t k = next_.fetch_add(1, std::memory_order_relaxed);
        if (k >= chunks_) break;
        own_ = k;
      }
      if (!advance(*own_, deadline, nullptr)) return false;
      own_.reset();
    }
    // Nothing left to claim: wait for the chunks of the other threads.
    while (done_.load(std::memory_order_acquire) < chunks_) {
      check_helpers();
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop_helpers();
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
    stop_helpers();
    tasks::parallel_for(size_t{0}, work_.size(), [&](size_t k) { work_[k] = Chunk{}; });
    tape_detail::release_leftover_slots(store_.coeffs.span(), store_.spare_coeffs.span());
  }

 private:
  struct Chunk {
    /// The roots being compiled: held until the chunk's tape is complete.
    std::vector<SymCoeffSlot> roots;
    std::optional<TapeCompiler> compiler;
  };

  /// Sizes the chunks and starts a task on each other thread of the pool that has a chunk to take.
  void start() {
    const uint64_t n = store_.len();
    const uint64_t threads = current_concurrency();
    const uint64_t pieces = std::max<uint64_t>(1, uint64_t{4} * threads);
    chunk_ = std::max<uint64_t>(1, (n + pieces - 1) / pieces);
    chunks_ = (n + chunk_ - 1) / chunk_;
    work_.resize(chunks_);
    shards_.resize(chunks_);
    weights_.resize(chunks_);
    gate_ = std::make_shared<tape_detail::TaskGate>();
    started_ = true;
    const uint64_t helpers = std::min(threads, chunks_) - (chunks_ > 0 ? 1 : 0);
    for (uint64_t h = 0; h < helpers; ++h) {
      tbb::this_task_arena::enqueue([this, gate = gate_] {
        if (!gate->enter()) return;
        auto chunks = [&] {
          while (!stop_.load(std::memory_order_relaxed)) {
            const uint64_t k = next_.fetch_add(1, std::memory_order_relaxed);
            if (k >= chunks_ || !advance(k, kNoDeadline, &stop_)) return;
          }
        };
        errors_.run(chunks);
        if (errors_.failed()) stop_.store(true, std::memory_order_relaxed);
        gate->leave();
      });
    }
  }

  /// Throws what a task on another thread threw, once they have all stopped.
  void check_helpers() {
    if (!errors_.failed()) return;
    stop_helpers();
    errors_.rethrow();
  }

  void stop_helpers() noexcept {
    stop_.store(true, std::memory_order_relaxed);
    if (gate_) gate_->close();
  }

  /// Chunk k until its tape is complete (true) or the deadline has passed or `stop` is set (false).
  bool advance(uint64_t k, Deadline deadline, const std::atomic<bool>* stop) {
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
    if (!c.compiler->run(deadline, stop)) return false;
    shards_[k] = c.compiler->take();
    c.compiler.reset();
    c.roots = {};
    done_.fetch_add(1, std::memory_order_release);
    return true;
  }

  TermStore<Kind, SymCoeffSlot>& store_;
  std::span<const uint64_t> state_;
  bool started_ = false;
  uint64_t chunk_ = 1, chunks_ = 0;
  std::vector<Chunk> work_;
  std::vector<TapeShard> shards_;
  std::vector<std::vector<double>> weights_;
  /// The next chunk nobody has claimed, and the number of complete ones.
  std::atomic<uint64_t> next_{0};
  std::atomic<uint64_t> done_{0};
  /// The chunk this thread stopped in at its last deadline.
  std::optional<uint64_t> own_;
  std::atomic<bool> stop_{false};
  TaskErrors errors_;
  std::shared_ptr<tape_detail::TaskGate> gate_;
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
