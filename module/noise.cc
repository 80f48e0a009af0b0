#include "module/noise.h"

#include <cmath>

#include "module/noise_resolution.h"
#include "module/settings.h"

namespace velkor {

namespace {

// clang-format off
constexpr const char* kUniformDoc =
    "Exponential damping noise: each term of weight w is scaled by $\\exp(-\\gamma w)$, where $w$ is the term's Pauli weight.\n"
    "\n"
    "Arguments:\n"
    "    damping: Damping rate $\\gamma$.";
// clang-format on

// clang-format off
constexpr const char* kUniformDampingFactorDoc =
    "damping_factor($self, term_weight, active_modes)\n"
    "--\n"
    "\n"
    "Return $\\exp(-\\gamma w)$: the multiplicative factor applied to a term's coefficient.\n"
    "\n"
    "Arguments:\n"
    "    term_weight: Pauli weight of the term.\n"
    "    active_modes: Unused for uniform noise; present for API compatibility.";
// clang-format on

// clang-format off
constexpr const char* kUniformApplyNoiseDoc =
    "apply_noise($self, term_sum)\n"
    "--\n"
    "\n"
    "Apply uniform damping to all terms in *term_sum* in-place.\n"
    "\n"
    "Arguments:\n"
    "    term_sum: A MajoranaTermSum or PauliTermSum to damp in-place.";
// clang-format on

// clang-format off
constexpr const char* kGateDoc =
    "Noise model that delegates to an inner Python object's damping_factor and apply_noise.\n"
    "\n"
    "Arguments:\n"
    "    inner: Python object exposing damping_factor(weight, active_modes) -> float\n"
    "           and apply_noise(term_sum) methods.";
// clang-format on

// clang-format off
constexpr const char* kGateDampingFactorDoc =
    "damping_factor($self, term_weight, active_modes)\n"
    "--\n"
    "\n"
    "Delegate to the wrapped model's `damping_factor` method.";
// clang-format on

// clang-format off
constexpr const char* kGateApplyNoiseDoc =
    "apply_noise($self, term_sum)\n"
    "--\n"
    "\n"
    "Delegate to the wrapped model's `apply_noise` method.";
// clang-format on

using Uniform = UniformNoiseValue;
using Gate = GateNoiseValue;

/// The parameters of both damping_factor methods.
constexpr auto kDampingFactorParams = py::params("damping_factor", {"term_weight", "active_modes"}, 2);

/// The (term_weight, active_modes) pair of both damping_factor methods.
std::pair<uint32_t, uint32_t> weight_and_modes(const py::Args<2>& a) {
  // The weight converts before the mode count, so when both arguments are bad the error names
  // term_weight.
  uint32_t weight = py::convert_arg("term_weight", [&] { return py::to_u32(a[0]); });
  uint32_t modes = py::convert_arg("active_modes", [&] { return py::to_u32(a[1]); });
  return {weight, modes};
}

PyObject* uniform_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr auto kParams = py::params("UniformNoiseModel.__new__", {"damping"}, 1);
  return py::entry(kParams, args, kwargs, [&](const auto& a) {
    // Conversion comes before new_instance, so a damping value that does not convert raises
    // without any object having been created.
    Uniform v{setting_from_python<double>("damping", a[0])};
    return py::new_instance(type, std::move(v)).release();
  });
}

PyObject* uniform_damping_factor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry(kDampingFactorParams, args, nargs, kwnames, [&](const auto& a) {
    // The mode count takes no part in the result, but it is still converted, so a bad active_modes
    // raises here just as it does in the wrapping class.
    auto [weight, modes] = weight_and_modes(a);
    (void)modes;
    py::SharedBorrow held(py::borrow_flag<Uniform>(self));
    double damping = py::value_of<Uniform>(self).damping;
    // The unsigned weight is widened to double before the product. For damping 0.1 and weight 3
    // this is exp(-0.3), about 0.741; weight 0 gives 1 for every finite damping.
    return py::from_f64(std::exp(-damping * static_cast<double>(weight))).release();
  });
}

PyObject* uniform_apply_noise(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = py::params("apply_noise", {"term_sum"}, 1);
  return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
    double damping;
    {
      // The inner scope ends the borrow once the rate is copied. The call below runs Python code
      // that may reach this same object, and a setter there could not get exclusive access while
      // the borrow was held.
      py::SharedBorrow held(py::borrow_flag<Uniform>(self));
      damping = py::value_of<Uniform>(self).damping;
    }
    // The term sum receives a fresh base-class model with the same rate, not self, so a
    // damping_factor overridden in a Python subclass has no effect on this path.
    py::Ref model = new_uniform_noise_model(damping);
    py::Ref method = py::check(PyObject_GetAttrString(a[0], "apply_damping"));
    py::Ref zero = py::from_u64(0);
    // The array holds plain pointers; model and zero own the references and have to stay alive
    // until the call returns.
    PyObject* call_args[] = {model.get(), zero.get()};
    py::check(PyObject_Vectorcall(method.get(), call_args, 2, nullptr));
    Py_RETURN_NONE;
  });
}

py::ClassSpec uniform_spec() {
  static PyMethodDef methods[] = {
      py::fastcall_method("damping_factor", uniform_damping_factor, kUniformDampingFactorDoc),
      py::fastcall_method("apply_noise", uniform_apply_noise, kUniformApplyNoiseDoc),
      {nullptr, nullptr, 0, nullptr},
  };
  static PyGetSetDef getset[] = {
      setting_getset<Uniform, &Uniform::damping>("damping"),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  py::ClassSpec spec = py::class_spec<Uniform>("UniformNoiseModel", "(damping)", kUniformDoc, true);
  spec.slots = {{Py_tp_methods, methods}, {Py_tp_getset, getset}};
  spec.tp_new = uniform_new;
  return spec;
}

// --- GateNoiseModel

PyObject* gate_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr auto kParams = py::params("GateNoiseModel.__new__", {"inner"}, 1);
  return py::entry(kParams, args, kwargs, [&](const auto& a) {
    // Ref::borrow takes a reference of its own, so the wrapped object lives at least as long as
    // this value holds it. Its methods are not looked up here; an object without them fails only
    // when one is called.
    return py::new_instance(type, Gate{py::Ref::borrow(a[0])}).release();
  });
}

/// A new reference to the wrapped object (so a call into it cannot free it underneath us).
py::Ref inner_of(PyObject* self) {
  // The returned reference is made before the borrow is released, so the value cannot change
  // between the read and the count increase.
  py::SharedBorrow held(py::borrow_flag<Gate>(self));
  return py::Ref::borrow(py::value_of<Gate>(self).inner.get());
}

PyObject* gate_get_inner(PyObject* self, void*) {
  // The getter must hand the interpreter a reference it owns, hence release(). With no setter in
  // the table, inner is read-only from Python.
  return py::guard([&] { return inner_of(self).release(); });
}

PyObject* gate_damping_factor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry(kDampingFactorParams, args, nargs, kwnames, [&](const auto& a) {
    auto [weight, modes] = weight_and_modes(a);
    py::Ref inner = inner_of(self);
    // The arguments have been through uint32_t and become new Python ints here, so the wrapped
    // method sees plain ints whatever the caller passed. Its result is turned into a double and
    // back: an int 1 returned by the wrapped object reaches the caller as 1.0.
    py::Ref result = call_damping_factor(inner.get(), weight, modes);
    return py::from_f64(damping_factor_value(result.get())).release();
  });
}

PyObject* gate_apply_noise(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = py::params("apply_noise", {"term_sum"}, 1);
  return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
    py::Ref inner = inner_of(self);
    // The method is looked up at every call, so replacing apply_noise on the wrapped object takes
    // effect at once. The term sum is passed on unchecked and the return value is dropped.
    py::Ref method = py::check(PyObject_GetAttrString(inner.get(), "apply_noise"));
    py::check(PyObject_CallOneArg(method.get(), a[0]));
    Py_RETURN_NONE;
  });
}

py::ClassSpec gate_spec() {
  static PyMethodDef methods[] = {
      py::fastcall_method("damping_factor", gate_damping_factor, kGateDampingFactorDoc),
      py::fastcall_method("apply_noise", gate_apply_noise, kGateApplyNoiseDoc),
      {nullptr, nullptr, 0, nullptr},
  };
  static PyGetSetDef getset[] = {
      {"inner", gate_get_inner, nullptr, "The wrapped Python noise model object.", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  py::ClassSpec spec = py::class_spec<Gate>("GateNoiseModel", "(inner)", kGateDoc, true);
  spec.slots = {{Py_tp_methods, methods}, {Py_tp_getset, getset}};
  spec.tp_new = gate_new;
  return spec;
}

}  // namespace

py::TypeCell& uniform_noise_model_type() {
  // Initialised on the first call and shared by all later ones. The cell is given the address of
  // uniform_spec, not a finished spec.
  static py::TypeCell cell{&uniform_spec};
  return cell;
}

py::TypeCell& gate_noise_model_type() {
  static py::TypeCell cell{&gate_spec};
  return cell;
}

py::Ref new_uniform_noise_model(double damping) {
  // Builds the instance directly from a C++ double, without going through uniform_new and its
  // argument parsing.
  return py::new_instance(uniform_noise_model_type().require(), Uniform{damping});
}

}  // namespace velkor
