/*
 * Sorts a noise object into one of three kinds for a run, and wraps the Python call to
 * damping_factor together with the conversion of its result. A built-in model that is being
 * changed resolves to Callback, like an unknown object.
 */
#include "module/noise_resolution.h"

#include "module/binding/args.h"
#include "module/binding/types.h"
#include "module/noise.h"
#include "module/plugins.h"

namespace velkor {

std::optional<UniformNoiseBorrow> borrow_uniform_noise_model(PyObject* o) {
  if (!py::is_instance(o, uniform_noise_model_type())) return std::nullopt;
  py::BorrowFlag& flag = py::borrow_flag<UniformNoiseValue>(o);
  if (flag.value < 0) return std::nullopt;  // being changed
  // This count is given back by the UniformNoiseBorrow destructor.
  ++flag.value;
  return UniformNoiseBorrow(&flag, &py::value_of<UniformNoiseValue>(o).damping);
}

ResolvedNoise resolve_noise(PyObject* noise) {
  if (!noise) return noise::Callback{};
  // The rate is copied, so the borrow ends with this statement.
  if (auto uniform = borrow_uniform_noise_model(noise)) return noise::Uniform{uniform->damping()};
  if (py::is_instance(noise, native_noise_model_type())) {
    py::BorrowFlag& flag = py::borrow_flag<NativeNoiseValue>(noise);
    // The pointer is not owned: the noise object must outlive the result.
    if (flag.value >= 0) return noise::Native{py::value_of<NativeNoiseValue>(noise).plugin.get()};
  }
  return noise::Callback{};
}

py::Ref call_damping_factor(PyObject* noise, uint32_t weight, uint32_t active_modes) {
  py::Ref method = py::check(PyObject_GetAttrString(noise, "damping_factor"));
  py::Ref w = py::from_u64(weight);
  py::Ref m = py::from_u64(active_modes);
  PyObject* args[] = {w.get(), m.get()};
  return py::check(PyObject_Vectorcall(method.get(), args, 2, nullptr));
}

double damping_factor_value(PyObject* result) {
  if (PyFloat_CheckExact(result)) return PyFloat_AS_DOUBLE(result);
  double v = PyFloat_AsDouble(result);
  // -1.0 is also a legitimate value, so only a pending error marks failure.
  if (v == -1.0 && PyErr_Occurred()) throw py::PyErrSet{};
  return v;
}

}  // namespace velkor
