// The back-propagation loop of numerical runs, generic over the term kind and the coefficient type.
// Plain C++: what the loop needs of the world that started it (stopping on request, showing progress,
// asking a noise callback for factors, stepping aside while it computes) goes through a hooks object.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/damping_table.h"
#include "core/src/engine_tuning.h"
#include "core/src/events.h"
#include "core/src/kinds.h"
#include "core/src/phase_timers.h"
#include "core/src/pool.h"
#include "core/src/resolved_noise.h"
#include "core/src/run_hooks.h"
#include "core/src/soa/flush.h"
#include "core/src/soa/gate.h"
#include "core/src/soa/gate_plan.h"
#include "core/src/soa/kernels.h"
#include "core/src/soa/store.h"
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

/// Rows per `callback_noise` call: bounds the weight and factor buffers, not the number of calls.
inline constexpr uint64_t kCallbackNoiseRows = 1024;

/// Multiplies every coefficient by the factor `hooks.callback_noise` gives for the row's weight, one
/// range of rows at a time, on the calling thread.
template <TermKind Kind, typename Coeff, RunHooks Hooks>
void apply_callback_noise(TermStore<Kind, Coeff>& store, Hooks& hooks) {
  std::vector<uint32_t> weights;
  std::vector<double> factors;
  for (uint64_t begin = 0; begin < store.len(); begin += kCallbackNoiseRows) {
    const uint64_t end = std::min(store.len(), begin + kCallbackNoiseRows);
    weights.resize(end - begin);
    factors.assign(end - begin, 1.0);
    for (uint64_t i = begin; i < end; ++i)
      weights[i - begin] = Kind::weight(store.x_row(i), store.z_row(i), store.n_sites());
    hooks.callback_noise(std::span<const uint32_t>(weights), std::span<double>(factors));
    for (uint64_t i = begin; i < end; ++i)
      store.coeffs[i] = static_cast<Coeff>(factors[i - begin]) * store.coeffs[i];
  }
}

/// Back-propagates `store` (a fresh copy of the observable, evolved in place) through `layers` (circuit
/// order): every gate from the circuit's last to its first, noise before every layer, flushes by the
/// term budget and the merge cadence, gate events, a final flush, and the event log written out.
/// Returns the term count after every gate when `settings.history` is set (else an empty list). Errors
/// are thrown (by the engine or by a hook); the caller then discards the store.
template <TermKind Kind, typename Coeff, RunHooks Hooks>
std::vector<uint64_t> back_propagate(const CompiledLayers& layers, const RunSettings& settings,
                                     TermStore<Kind, Coeff>& store, Hooks& hooks) {
  // Only kinds with one-word generators fuse runs of Clifford-like gates.
  constexpr bool kFuseCliffordRuns = Kind::kHasLocalWords;

  const ResolvedTruncation& truncation = settings.truncation;
  const std::optional<uint64_t> max_terms = truncation.max_terms;
  const std::optional<uint64_t> cadence = settings.tuning.merge_max_terms;
  // Every kernel and flush of the run, on whichever thread of the pool, works with the run's tuning.
  const UseTuning tuned(settings.tuning);
  WorkerPool& pool = *settings.pool;
  EventLog* log = settings.log;

  std::vector<uint64_t> counts;
  if (settings.history) counts.reserve(gate_count(layers));

  // What the gate and truncation events report of the run so far.
  std::optional<uint64_t> current_qiskit_gate_idx;
  std::optional<std::chrono::steady_clock::time_point> last_gate_event_time;
  uint64_t last_logged_gate_idx = 0;

  // Counts are of terms: flushes may leave holes among the rows.
  uint64_t map_terms = store.live_len();
  uint64_t gate_idx = 0, layer_idx = 0, rows_added = 0;

  auto flush = [&](const ResolvedTruncation* flush_settings, uint64_t flush_layer_idx,
                   std::string_view trigger) {
    hooks.long_work([&] {
      flush_and_truncate<Kind, Coeff>(store, flush_settings, pool, log, current_qiskit_gate_idx, gate_idx,
                                      flush_layer_idx, trigger);
    });
  };

  // For kinds whose rows commute with a generator whose bits cross none of theirs (see
  // `crossed_bits_decide_commutation`): the bits any row holds in each of its two rows (supersets), so
  // that a rotation whose generator crosses none of them passes without reading the rows (in a
  // circuit's light cone most gates touch no term). Truncation only removes rows, and a gate changes
  // rows only when it crosses their bits, and then only where the generator has bits: adding those of
  // each applied generator that crosses the supersets keeps them supersets.
  constexpr bool kTrackBits = crossed_bits_decide_commutation<Kind>;
  std::vector<uint64_t> bits0, bits1;
  if constexpr (kTrackBits) {
    const size_t w = store.words_per_term();
    bits0.assign(w, 0);
    bits1.assign(w, 0);
    for (uint64_t i = 0; i < store.len(); ++i)
      for (size_t k = 0; k < w; ++k) {
        bits0[k] |= store.x_row(i)[k];
        bits1[k] |= store.z_row(i)[k];
      }
  }
  // Whether the generator commutes with every row, its bits crossing none of theirs (a generator wider
  // than the rows never passes: the kernel refuses it).
  auto commutes_with_rows = [&](std::span<const uint64_t> gx, std::span<const uint64_t> gz) {
    if constexpr (kTrackBits) {
      if (gx.size() > bits1.size() || gz.size() > bits0.size()) return false;
      for (size_t k = 0; k < gx.size(); ++k)
        if (gx[k] & bits1[k]) return false;
      for (size_t k = 0; k < gz.size(); ++k)
        if (gz[k] & bits0[k]) return false;
      return true;
    } else {
      return false;
    }
  };
  // After a rotation was applied: its generator's bits join the supersets when it crossed them.
  auto add_bits = [&](std::span<const uint64_t> gx, std::span<const uint64_t> gz) {
    if constexpr (kTrackBits) {
      if (commutes_with_rows(gx, gz)) return;
      if (gx.size() > bits0.size() || gz.size() > bits1.size()) {
        std::fill(bits0.begin(), bits0.end(), ~uint64_t{0});
        std::fill(bits1.begin(), bits1.end(), ~uint64_t{0});
        return;
      }
      for (size_t k = 0; k < gx.size(); ++k) bits0[k] |= gx[k];
      for (size_t k = 0; k < gz.size(); ++k) bits1[k] |= gz[k];
    }
  };

  std::vector<const CompiledGate*> order;
  std::vector<PlanGate> plan_gates;
  std::vector<GatePlan> plans;
  for (size_t li = layers.size(); li-- > 0;) {
    const std::vector<CompiledGate>& layer = layers[li];
    const uint64_t this_layer = layer_idx;

    if (settings.noise) {
      // Noise sees every row as a term (a plug-in is asked once per row): holes are compacted first.
      if (const auto* uniform = std::get_if<noise::Uniform>(&*settings.noise)) {
        // Built for every layer: weights up to 4096 from its table, heavier terms exactly.
        const WeightDampingTable table(uniform->rate);
        hooks.long_work([&] {
          pool.run([&] {
            compact_holes(store);
            apply_weight_damping<Kind, Coeff>(store, table);
          });
        });
      } else if (const auto* native = std::get_if<noise::Native>(&*settings.noise)) {
        const NativeNoisePlugin& plugin = *native->plugin;
        hooks.long_work([&] {
          pool.run([&] {
            compact_holes(store);
            apply_native_noise_damping<Kind, Coeff>(store, plugin);
          });
        });
      } else {
        flush(nullptr, this_layer, "noise");
        map_terms = store.live_len();
        rows_added = 0;
        apply_callback_noise(store, hooks);
      }
    }

    order.clear();
    for (size_t g = layer.size(); g-- > 0;) order.push_back(&layer[g]);
    plans.assign(order.size(), GatePlan{});
    if constexpr (kFuseCliffordRuns) {
      plan_gates.clear();
      for (const CompiledGate* g : order) plan_gates.push_back(PlanGate{g->row0, g->row1, g->angle});
      build_gate_plans<Kind>(plan_gates, plans);
    }
    ++layer_idx;

    // Consecutive gates that replace rows in place and trigger no flush are applied together, block
    // by block of rows, at the first of them: gates before run_end are already applied.
    size_t run_end = 0;
    std::vector<PlanGate> run_gates;
    auto in_place_run_end = [&](size_t l) -> size_t {
      if constexpr (!NumericCoeff<Coeff>) {
        return l;
      } else {
        // The store's length and the rows added stay as they are through such gates: so do the triggers.
        if ((max_terms && store.live_len() >= *max_terms) || (cadence && rows_added >= *cadence)) return l;
        size_t end = l;
        while (end < order.size() && plans[end].tag == PlanTag::kRotate &&
               replaces_in_place<Kind>(order[end]->row0, order[end]->row1, store.n_sites(),
                                       std::fabs(std::cos(order[end]->angle)) < kNegligible))
          ++end;
        return end;
      }
    };

    for (size_t l = 0; l < order.size(); ++l) {
      // A stop request between gates ends the run; the observable is untouched.
      hooks.check_interrupt();
      const CompiledGate& gate = *order[l];
      const bool cos_negligible = std::fabs(std::cos(gate.angle)) < kNegligible;
      const bool next_is_intermediate = l + 1 < order.size() && order[l + 1]->is_intermediate;
      // The gate, its event and the flush it triggers run in one visit to the pool: every entry costs
      // a wake-up of the workers, and every release of the caller's lock a hand-over.
      auto gate_step = [&] {
        // Rows rewritten in place leave the index to be rebuilt from every row: holes must go first.
        if (plans[l].tag == PlanTag::kTable ||
            (plans[l].tag == PlanTag::kRotate && l >= run_end && cos_negligible))
          compact_holes(store);
        uint64_t appended = 0;
        if (plans[l].tag == PlanTag::kRotate && l >= run_end) {
          const PhaseScope timed(EnginePhase::kRotation);
          const size_t end = in_place_run_end(l);
          if constexpr (NumericCoeff<Coeff>) {
            if (end > l + 1) {
              run_gates.clear();
              for (size_t g = l; g < end; ++g)
                run_gates.push_back(PlanGate{order[g]->row0, order[g]->row1, order[g]->angle});
              apply_in_place_rotations<Kind, Coeff>(store, run_gates);
              for (const PlanGate& g : run_gates) add_bits(g.x, g.z);
              run_end = end;
            }
          }
          // A generator that commutes with every row changes nothing when its cosine is not
          // negligible (the other rotations rewrite rows, and index them anew, whatever they find).
          if (l >= run_end && !(!cos_negligible && commutes_with_rows(gate.row0, gate.row1))) {
            appended = apply_rotation<Kind, Coeff>(store, gate.row0, gate.row1, gate.angle, cos_negligible);
            add_bits(gate.row0, gate.row1);
          }
        } else if (plans[l].tag == PlanTag::kTable) {
          const PhaseScope timed(EnginePhase::kClifford);
          apply_clifford_table(store, plans[l]);
          if constexpr (kTrackBits) {
            // The table rewrites both rows at its sites only, and only where a row holds a bit there.
            const uint64_t word = plans[l].word, mask = plans[l].mask;
            if (word >= bits0.size()) {
              std::fill(bits0.begin(), bits0.end(), ~uint64_t{0});
              std::fill(bits1.begin(), bits1.end(), ~uint64_t{0});
            } else if ((bits0[word] | bits1[word]) & mask) {
              bits0[word] |= mask;
              bits1[word] |= mask;
            }
          }
        }
        current_qiskit_gate_idx = gate.qiskit_gate_idx;

        GateEvent event;
        event.gate_idx = gate_idx;
        event.layer_idx = this_layer;
        event.qiskit_gate_idx = gate.qiskit_gate_idx;
        event.map_terms = map_terms;
        event.outbox_terms = store.live_len() >= map_terms ? store.live_len() - map_terms : 0;
        log_gate_event(log, settings.tuning.log_every, last_gate_event_time, last_logged_gate_idx, event);

        rows_added += appended;
        std::string_view trigger;
        if (next_is_intermediate) {
          // The gate before this one in the circuit belongs to the same operation: flush after it.
        } else if (max_terms && store.live_len() >= *max_terms) {
          trigger = "threshold";
        } else if (cadence && rows_added >= *cadence) {
          trigger = "merge";
        }
        if (!trigger.empty()) {
          flush_and_truncate<Kind, Coeff>(store, &truncation, pool, log, current_qiskit_gate_idx, gate_idx,
                                          this_layer, trigger, true);
          rows_added = 0;
          map_terms = store.live_len();
        }
      };
      hooks.long_work([&] { pool.run(gate_step); });
      if (settings.history) counts.push_back(store.live_len());
      hooks.gate_done(store.live_len(), std::nullopt);
      ++gate_idx;
    }
  }

  hooks.walk_done();
  flush(&truncation, layers.size(), "final");
  if (log) log->write_out();
  return counts;
}

}  // namespace velkor
