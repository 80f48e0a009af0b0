// The JSON Lines event log of a propagation run: the buffered file and the event lines written to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/io/buffered.h"
#include "core/src/io/file.h"

namespace velkor {

/// Appends `v` in the event log's exponential form: an optional "-", one digit, ".", `digits` digits,
/// "e" and the decimal exponent without "+" or leading zeros, correctly rounded (1.500000e-3,
/// 0.000000e0). NaN is written NaN, the infinities inf and -inf.
void append_event_float(std::string& out, double v, int digits);

/// Seconds of a steady-clock duration as whole seconds plus nanoseconds / 1e9, times 1000.
double elapsed_ms(std::chrono::steady_clock::duration d);

/// The open event file of a run, written through an 8 KiB buffer. Write errors are reported to the
/// caller (who ignores them); releasing the log writes out what is still buffered and closes the file.
class EventLog {
 public:
  static constexpr size_t kCapacity = 8192;

  /// Creates the file at `path`, or truncates it to zero length when it exists. Throws OSError with
  /// the system's message when it cannot be opened, and OSError "file name contains a NUL byte" for a
  /// path that no file can have.
  static std::unique_ptr<EventLog> open(const std::string& path);

  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  ~EventLog();

  /// Buffered write: copied into the buffer when it fits; otherwise the buffer is written out first,
  /// then a write of at least the capacity goes straight to the file. False on an I/O error (the bytes
  /// of this write are then lost; what could not be written out stays buffered).
  bool write(std::string_view bytes);

  /// Hands the buffered bytes to the file, repeating on partial and interrupted writes. False on an
  /// I/O error; the bytes not written stay buffered. A write the user interrupts (Ctrl-C) throws
  /// Interrupted, or without `may_raise` ends the write-out like an I/O error.
  bool write_out(bool may_raise = true);

  size_t buffered() const { return out_.buffered(); }

 private:
  explicit EventLog(io::File file);

  io::File file_;
  io::BufferedWriter out_;
  bool writing_out_ = false;  // raised while bytes are handed to the file
};

/// One "gate" event.
struct GateEvent {
  uint64_t gate_idx = 0;
  uint64_t layer_idx = 0;
  std::optional<uint64_t> qiskit_gate_idx;
  uint64_t map_terms = 0;
  uint64_t outbox_terms = 0;
  std::optional<double> avg_ms_per_gate;  // absent for the first gate event of a run
  /// Symbolic runs only: the run's monomial total, written after "outbox_terms".
  std::optional<unsigned __int128> monomials;
};

/// The line of a gate event, line feed included.
std::string format_gate_event(const GateEvent& e);

/// Writes the gate event of gate `e.gate_idx` when one is due: a log is open and the index is a
/// multiple of `log_every`. `last_time` and `last_logged_gate_idx` are the propagator's fields of the
/// previous gate event of the run. Fills `e.avg_ms_per_gate` from the clock (absent for the run's first
/// event) and advances the clock whether or not the write succeeds; write errors are ignored.
void log_gate_event(EventLog* log, uint64_t log_every,
                    std::optional<std::chrono::steady_clock::time_point>& last_time,
                    uint64_t& last_logged_gate_idx, GateEvent e);

/// One "truncation" event, written by every flush of a run with an open log.
struct TruncationEvent {
  uint64_t gate_idx = 0;
  uint64_t layer_idx = 0;
  std::optional<uint64_t> qiskit_gate_idx;
  std::string_view trigger;  // "noise", "threshold", "merge" or "final"
  uint64_t terms_before = 0;
  uint64_t terms_after = 0;
  double discarded_coeff_l1 = 0.0;
  double discarded_coeff_max = 0.0;
  std::optional<uint32_t> weight_cutoff;
  double coeff_cutoff = 0.0;
  double elapsed_ms = 0.0;
};

/// The line of a truncation event, line feed included.
std::string format_truncation_event(const TruncationEvent& e);

/// A symbolic run's "surrogate_flush_deferred" event: a flush postponed by an intermediate next gate.
struct SurrogateFlushDeferredEvent {
  uint64_t gate_idx = 0;
  uint64_t layer_idx = 0;
  std::optional<uint64_t> qiskit_gate_idx;
  std::string_view trigger;
  uint64_t terms = 0;
  unsigned __int128 monomials = 0;
};
std::string format_surrogate_flush_deferred_event(const SurrogateFlushDeferredEvent& e);

/// A symbolic run's "surrogate_merge" event: a lossless merge on the run's cadence.
struct SurrogateMergeEvent {
  uint64_t gate_idx = 0;
  uint64_t layer_idx = 0;
  std::optional<uint64_t> qiskit_gate_idx;
  uint64_t terms_before = 0;
  uint64_t terms_after = 0;
  unsigned __int128 monomials_after = 0;
};
std::string format_surrogate_merge_event(const SurrogateMergeEvent& e);

/// A symbolic run's "surrogate_flush" event: a merge followed by the truncation pass.
struct SurrogateFlushEvent {
  uint64_t gate_idx = 0;
  uint64_t layer_idx = 0;
  std::optional<uint64_t> qiskit_gate_idx;
  std::string_view trigger;  // "threshold", "monomial_threshold" or "final"
  uint64_t terms_before = 0;
  uint64_t terms_after = 0;
  unsigned __int128 monomials_before = 0;
  unsigned __int128 monomials_after = 0;
  std::optional<uint64_t> frequency;
  std::optional<uint32_t> weight;
  std::optional<double> coefficient;
  double elapsed_ms = 0.0;
};
std::string format_surrogate_flush_event(const SurrogateFlushEvent& e);

}  // namespace velkor
