// What the engine's run loop asks of the world that started it, as member functions of one hooks
// object: stopping on request, stepping aside while it computes, noise factors from a callback, and
// progress.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>

namespace velkor {

/// Each is called on the thread that started the run; only the work passed to `long_work` runs in the
/// pool.
///
/// - `check_interrupt()`: before every gate (and between the pieces of a surrogate's compilation);
///   throws to stop the run.
/// - `long_work(f)`: runs `f()` (a kernel, a flush or other pool work; it enters the pool itself) and
///   returns its result. The caller may step aside meanwhile (a Python caller releases the interpreter
///   lock), since `f` touches nothing but the store, the pool and the event log.
/// - `callback_noise(weights, factors)`: numerical runs with noise::Callback, before every layer:
///   writes the damping factor of each weight into `factors` (same length), for one range of
///   consecutive rows in row order. A throw stops the run.
/// - `gate_done(terms, monomials)`: after every gate, with the store's term count and, for symbolic
///   coefficients, the run's monomial total (absent for numerical ones).
/// - `walk_done()`: after the last gate, before the final flush.
///
/// A hooks type for a new caller implements these five; the loop needs nothing else of it.
template <typename H>
concept RunHooks = requires(H& h, uint64_t terms, std::optional<unsigned __int128> monomials,
                            std::span<const uint32_t> weights, std::span<double> factors) {
  h.check_interrupt();
  {
    h.long_work([] { return uint64_t{0}; })
    } -> std::same_as<uint64_t>;
  h.long_work([] {});
  h.callback_noise(weights, factors);
  h.gate_done(terms, monomials);
  h.walk_done();
};

}  // namespace velkor
