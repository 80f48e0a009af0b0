// The hooks of every engine run started from Python, numerical propagation and surrogate build alike.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/src/run_hooks.h"
#include "module/binding/args.h"
#include "module/binding/errors.h"
#include "module/binding/gil.h"
#include "module/binding/ref.h"
#include "module/noise_resolution.h"
#include "module/progress.h"

namespace velkor {

/// The loop's hooks on the thread that holds the interpreter lock: Ctrl-C between steps stops the run
/// (KeyboardInterrupt), long work (kernels, flushes, pool work) runs with the lock released and taken
/// back on every path, noise objects are asked for factors per term, and the progress bar steps.
class InterpreterHooks {
 public:
  /// `noise` is the propagator's noise object (borrowed; null without one, and only called with
  /// noise::Callback).
  InterpreterHooks(PyObject* noise, ProgressBar bar) : noise_(noise), bar_(std::move(bar)) {}

  void check_interrupt() {
    if (PyErr_CheckSignals() < 0) throw py::PyErrSet{};
  }

  template <typename F>
  decltype(auto) long_work(F&& f) {
    py::GilRelease unlocked;
    return std::forward<F>(f)();
  }

  /// `noise.damping_factor(weight, 0)` per row; the first failing call or conversion raises.
  void callback_noise(std::span<const uint32_t> weights, std::span<double> factors) {
    for (size_t i = 0; i < weights.size(); ++i) {
      py::Ref result = call_damping_factor(noise_, weights[i], 0);
      factors[i] = damping_factor_value(result.get());
    }
  }

  /// A symbolic run's monomial total is shown beside the term count.
  void gate_done(uint64_t terms, std::optional<unsigned __int128> monomials) {
    if (monomials && bar_.enabled()) {
      py::Ref count = py::from_u128(*monomials);
      bar_.set_postfix_item("monomials", count.get());
    }
    bar_.step(terms);
  }

  void walk_done() { bar_.close(); }

 private:
  PyObject* noise_;
  ProgressBar bar_;
};

static_assert(RunHooks<InterpreterHooks>);

}  // namespace velkor
