// Resolving a propagator's noise object for a run, and the one Python call the engine makes on noise
// objects.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <variant>

#include "core/src/plugins.h"
#include "core/src/resolved_noise.h"
#include "module/binding/borrow.h"
#include "module/binding/ref.h"

namespace velkor {

/// Resolves the propagator's noise object (null when none is set): a UniformNoiseModel (or subclass
/// instance) gives Uniform, a NativeNoiseModel (or subclass instance) Native, anything else Callback.
/// Looks up no attribute and fails silently on every test.
ResolvedNoise resolve_noise(PyObject* noise);

/// A shared borrow of a UniformNoiseModel instance, giving access to its rate.
class UniformNoiseBorrow {
 public:
  UniformNoiseBorrow(UniformNoiseBorrow&& other) noexcept : flag_(other.flag_), damping_(other.damping_) {
    other.flag_ = nullptr;
  }
  UniformNoiseBorrow& operator=(UniformNoiseBorrow&&) = delete;
  ~UniformNoiseBorrow() {
    if (flag_) --flag_->value;
  }
  double damping() const { return *damping_; }

 private:
  friend std::optional<UniformNoiseBorrow> borrow_uniform_noise_model(PyObject* o);
  UniformNoiseBorrow(py::BorrowFlag* flag, const double* damping) : flag_(flag), damping_(damping) {}
  py::BorrowFlag* flag_;
  const double* damping_;
};

/// A shared borrow of `o` as a UniformNoiseModel; nullopt when it is not one (subclass instances
/// pass) or when it is being changed at this moment. Callers fall back to another path.
std::optional<UniformNoiseBorrow> borrow_uniform_noise_model(PyObject* o);

/// Calls `noise.damping_factor(weight, active_modes)` with two positional ints and returns its result
/// (a new reference). A failed lookup or call throws PyErrSet. Needs the interpreter lock.
py::Ref call_damping_factor(PyObject* noise, uint32_t weight, uint32_t active_modes);

/// A damping_factor result as f64: an exact float directly, anything else through the interpreter's
/// float conversion, whose failure throws PyErrSet.
double damping_factor_value(PyObject* result);

}  // namespace velkor
