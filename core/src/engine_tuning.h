// How the engine runs, as opposed to what it computes: the size thresholds of its kernels and the
// cadences of a run's loop. One value, set on the run and carried to every task that works for it.
#pragma once

#include <cstdint>
#include <optional>

namespace velkor {

/// Bytes of row data below which a pass is not worth splitting: waking the pool's workers, moving the
/// rows' cache lines to their cores and joining them costs more than the pass itself.
inline constexpr uint64_t kParallelPassBytes = uint64_t{256} << 10;

/// When a flush may leave the rows it drops in place as holes instead of moving every survivor: while
/// the holes stay within `max_hole_fraction` of the store's rows and, with `guard_memory`, are not about
/// to make the row columns or a partition table grow sooner than the terms alone would. Streaming over
/// holes costs the kernels a little; compacting moves every row after the first hole.
struct HoleRule {
  double max_hole_fraction;
  bool guard_memory;
  friend bool operator==(const HoleRule&, const HoleRule&) = default;
};
inline constexpr HoleRule kDefaultHoleRule{0.25, true};

/// Stores of at least this many bytes (about half of a server's last-level cache) are compacted with
/// streaming stores: the pass after a compaction finds little of such columns in the caches anyway, and
/// a streaming store writes a line without reading it first, a third of the traffic of a move.
inline constexpr uint64_t kStreamingStoreBytes = uint64_t{16} << 20;

/// Stores below this many bytes (rows and a word a row for the index) are compacted in one pass over the
/// rows that moves every column, through a spare of each: a second copy of a store this small costs
/// little memory, and one pass is one fork-join where a pass per column is four, each reading lines that
/// the workers of the pass before left in other cores' caches.
inline constexpr uint64_t kOnePassCompactionBytes = uint64_t{16} << 20;

/// The engine's thresholds and a run's cadences. Tests move the thresholds so that small stores reach
/// the paths reserved for large ones.
struct EngineTuning {
  /// Passes over fewer bytes stay on the calling thread (0: every pass above 511 rows is split).
  uint64_t pass_bytes = kParallelPassBytes;
  /// When flushes leave dropped rows as holes.
  HoleRule hole_rule = kDefaultHoleRule;
  /// Compactions of stores of at least this many bytes stream.
  uint64_t streaming_store_bytes = kStreamingStoreBytes;
  /// Compactions of stores below this many bytes move every column in one pass.
  uint64_t one_pass_compaction_bytes = kOnePassCompactionBytes;
  /// Merge cadence: a "merge" flush once this many rows were added since the last flush; absent: never.
  std::optional<uint64_t> merge_max_terms;
  /// Gate events are written every `log_every` gates.
  uint64_t log_every = 1;
};

namespace tuning_detail {
inline constexpr EngineTuning kDefaults{};
/// The tuning of the run the calling thread works for; null: the defaults.
inline constinit thread_local const EngineTuning* current = nullptr;
}  // namespace tuning_detail

/// The tuning of the run the calling thread works for: the one a `UseTuning` set on this thread or on
/// the thread that started the task it runs, else the defaults.
inline const EngineTuning& current_tuning() {
  const EngineTuning* t = tuning_detail::current;
  return t != nullptr ? *t : tuning_detail::kDefaults;
}

/// Makes `tuning` the calling thread's while it lives; pool runs and the parallel algorithms of `tasks`
/// carry it to the tasks they start. `tuning` must outlive it.
class UseTuning {
 public:
  explicit UseTuning(const EngineTuning& tuning) : old_(tuning_detail::current) {
    tuning_detail::current = &tuning;
  }
  /// Carries a caller's tuning (`current`, null for the defaults) into a task.
  explicit UseTuning(const EngineTuning* current) : old_(tuning_detail::current) {
    tuning_detail::current = current;
  }
  ~UseTuning() { tuning_detail::current = old_; }
  UseTuning(const UseTuning&) = delete;
  UseTuning& operator=(const UseTuning&) = delete;

 private:
  const EngineTuning* old_;
};

/// The calling thread's tuning as a task must take it over (`UseTuning(const EngineTuning*)`).
inline const EngineTuning* tuning_to_carry() { return tuning_detail::current; }

}  // namespace velkor
