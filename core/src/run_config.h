// What a propagator object keeps for its runs, numerical or symbolic: the pool, the truncation
// pipeline and its merge cadence, the event log and its settings, and the progress-bar flag.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/src/events.h"
#include "core/src/pool.h"
#include "core/src/truncation.h"

namespace velkor {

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
};

}  // namespace velkor
