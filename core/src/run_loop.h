// The run loop over a circuit's layers, one for numerical and symbolic coefficients: what differs
// between them (the gate step, the flush and its triggers, what follows a trigger met before an
// intermediate gate, what the events say) comes from a coefficient policy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/src/events.h"
#include "core/src/run_config.h"
#include "core/src/run_hooks.h"

namespace velkor {

/// Where a run's walk stands, and what its events report of the run so far.
struct RunCursor {
  /// The run's open event log, or none.
  EventLog* log = nullptr;
  uint64_t log_every = 1;
  uint64_t gate_idx = 0;
  /// The layer being walked (0 for the circuit's last); after the walk, the layer count.
  uint64_t layer_idx = 0;
  /// The last applied gate's, as flush events report it.
  std::optional<uint64_t> qiskit_gate_idx;
  /// The store's term count at the last flush or merge; the rows after it are the outbox.
  uint64_t map_terms = 0;
  std::optional<std::chrono::steady_clock::time_point> last_gate_event_time;
  uint64_t last_logged_gate_idx = 0;

  /// The cursor of a run with these settings, its store holding `terms` terms before the first gate.
  static RunCursor starting(const RunSettings& settings, uint64_t terms) {
    RunCursor at;
    at.log = settings.log;
    at.log_every = settings.tuning.log_every;
    at.map_terms = terms;
    return at;
  }
};

/// What a policy's gate step tells the loop of the gate it applied.
struct AppliedGate {
  std::optional<uint64_t> qiskit_gate_idx;
  /// The next gate processed (the one before in the circuit) belongs to the same operation.
  bool next_is_intermediate = false;
};

/// A coefficient policy `P` over hooks `H` supplies:
/// - `cursor()`: the run's RunCursor, which the policy's flushes and events read;
/// - `layer_count()`, and `begin_layer(li, hooks)`: readies layer `li` (circuit order; noise and
///   gate plans of numerical runs) and returns its gate count;
/// - `visit(hooks, body)`: runs one gate's `body`, in the pool with the caller stepped aside or on the
///   caller's thread with the policy entering the pool for each kernel;
/// - `apply_gate(l, hooks)`: applies the layer's `l`-th gate in processing order (the circuit's order
///   reversed);
/// - `terms()`, `monomials()`: the store's term count, and the run's monomial total (absent for
///   numerical coefficients);
/// - `defer(hooks)`: after a gate followed by an intermediate one, where no flush may run;
/// - `flush_trigger()`: the trigger of the flush due after a gate, if any; `flush(trigger, hooks)`;
///   `merge_if_due(hooks)`: a lossless merge when no flush is due (symbolic runs);
/// - `final_flush(hooks)`, and `kWriteOutMayRaise`: whether the write-out of the log after it throws
///   Interrupted on Ctrl-C.
template <typename P, typename H>
concept CoefficientPolicy = RunHooks<H> && requires(P& p, H& hooks, size_t l, std::string_view trigger) {
  { p.cursor() } -> std::same_as<RunCursor&>;
  { p.layer_count() } -> std::convertible_to<size_t>;
  { p.begin_layer(l, hooks) } -> std::convertible_to<size_t>;
  { p.apply_gate(l, hooks) } -> std::same_as<AppliedGate>;
  { p.terms() } -> std::same_as<uint64_t>;
  { p.monomials() } -> std::same_as<std::optional<unsigned __int128>>;
  p.defer(hooks);
  { p.flush_trigger() } -> std::same_as<std::optional<std::string_view>>;
  p.flush(trigger, hooks);
  p.merge_if_due(hooks);
  p.final_flush(hooks);
  { P::kWriteOutMayRaise } -> std::convertible_to<bool>;
};

/// One gate: applied, its event, then the flush or merge it triggers, or what the policy does when the
/// next gate is intermediate (a flush then would split one operation).
template <typename P, RunHooks H>
requires CoefficientPolicy<P, H>
void run_gate(P& p, H& hooks, size_t l) {
  RunCursor& at = p.cursor();
  const AppliedGate gate = p.apply_gate(l, hooks);
  at.qiskit_gate_idx = gate.qiskit_gate_idx;
  if (at.log) {
    GateEvent event;
    event.gate_idx = at.gate_idx;
    event.layer_idx = at.layer_idx;
    event.qiskit_gate_idx = gate.qiskit_gate_idx;
    event.map_terms = at.map_terms;
    const uint64_t terms = p.terms();
    event.outbox_terms = terms >= at.map_terms ? terms - at.map_terms : 0;
    event.monomials = p.monomials();
    log_gate_event(at.log, at.log_every, at.last_gate_event_time, at.last_logged_gate_idx, event);
  }
  if (gate.next_is_intermediate) {
    p.defer(hooks);
  } else if (const std::optional<std::string_view> trigger = p.flush_trigger()) {
    p.flush(*trigger, hooks);
  } else {
    p.merge_if_due(hooks);
  }
}

/// Walks the policy's layers from the circuit's last gate to its first, then flushes a last time and
/// writes the event log out. `history`, when given, receives the term count after every gate. Errors
/// are thrown (by the engine, the policy or a hook).
template <typename P, RunHooks H>
requires CoefficientPolicy<P, H>
void run_layers(P& p, H& hooks, std::vector<uint64_t>* history = nullptr) {
  RunCursor& at = p.cursor();
  for (size_t li = p.layer_count(); li-- > 0; ++at.layer_idx) {
    const size_t gates = p.begin_layer(li, hooks);
    for (size_t l = 0; l < gates; ++l, ++at.gate_idx) {
      // A stop request between gates ends the run.
      hooks.check_interrupt();
      p.visit(hooks, [&] { run_gate(p, hooks, l); });
      if (history) history->push_back(p.terms());
      hooks.gate_done(p.terms(), p.monomials());
    }
  }
  hooks.walk_done();
  p.final_flush(hooks);
  if (at.log) at.log->write_out(P::kWriteOutMayRaise);
}

}  // namespace velkor
