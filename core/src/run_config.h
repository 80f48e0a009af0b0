// What a propagator object keeps for its runs, numerical or symbolic: the pool, the truncation
// pipeline and its merge cadence, the event log and its settings, and the progress-bar flag.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/src/engine_tuning.h"
#include "core/src/events.h"
#include "core/src/pool.h"
#include "core/src/resolved_noise.h"
#include "core/src/truncation.h"

namespace velkor {

/// What a run reads besides the circuit and the store, resolved by the caller before it starts.
struct RunSettings {
  /// The pool every kernel and flush runs in.
  WorkerPool* pool = nullptr;
  /// The folded truncators: `max_terms` decides "threshold" flushes, the rest applies at every flush
  /// except the one before callback noise.
  ResolvedTruncation truncation;
  /// The kernels' thresholds, and the merge and event cadences of the loop.
  EngineTuning tuning;
  /// Noise applied before every layer; absent: none.
  std::optional<ResolvedNoise> noise;
  /// The run's open event log (gate and truncation events, written out at the end), or none.
  EventLog* log = nullptr;
  /// Whether the loop returns the term count after every gate.
  bool history = false;
};

struct RunConfig {
  /// Rows added since the last flush or merge at which the loop merges; absent: never.
  std::optional<uint64_t> merge_max_terms;
  TruncatorPipeline truncators;
  /// The event file of the current or last run; opened at each run start when `log_filename` is set.
  std::unique_ptr<EventLog> event_log;
  std::optional<std::string> log_filename;
  PoolRef pool;
  uint64_t log_every = 1;
  bool progress_bar = false;

  RunConfig() = default;
  RunConfig(RunConfig&&) = default;
  RunConfig& operator=(RunConfig&&) = delete;
  /// Releases the pipeline (a plug-in's last share destroys and unloads it), then the pool share, then
  /// the event log (written out and closed), then the file name.
  ~RunConfig() {
    truncators.clear();
    pool.reset();
    event_log.reset();
    log_filename.reset();
  }

  /// Opens this run's event log when a file name is set (OSError when the file cannot be created or
  /// truncated; no log is then held). An earlier run's log is written out and closed first: its
  /// buffered lines reach the file before the open truncates it, and none can land in the new file
  /// through the old handle afterwards.
  void open_event_log() {
    if (!log_filename) return;
    event_log.reset();
    event_log = EventLog::open(*log_filename);
  }

  /// The settings of a run started now: the pipeline folded, the cadences, the pool and the open log
  /// (no noise, no history).
  RunSettings settings() const {
    RunSettings out;
    out.pool = pool.get();
    out.truncation = fold_truncators(truncators);
    out.tuning.merge_max_terms = merge_max_terms;
    out.tuning.log_every = log_every;
    out.log = event_log.get();
    return out;
  }
};

}  // namespace velkor
