// PauliTermSum, and the hooks the generic term-sum classes share with the configuration classes.
#include "pauli/src/termsum_py.h"

#include <cstring>

namespace velkor {

std::string path_argument(PyObject* o) {
  std::string path = py::convert_arg("path", [&] { return py::to_string(o); });
  if (std::memchr(path.data(), '\0', path.size())) throw ValueError("embedded null byte");
  return path;
}

std::optional<TruncateCutoffs> truncation_policy_cutoffs(PyObject* policy) { return std::nullopt; }

std::optional<double> uniform_noise_damping(PyObject* noise) { return std::nullopt; }

py::Ref damping_factor_of(PyObject* noise, uint32_t term_weight, uint32_t active_modes) {
  py::Ref weight = py::from_u64(term_weight), modes = py::from_u64(active_modes);
  py::Ref method = py::check(PyObject_GetAttrString(noise, "damping_factor"));
  PyObject* args[] = {weight.get(), modes.get()};
  return py::check(PyObject_Vectorcall(method.get(), args, 2, nullptr));
}

py::TypeCell& pauli_term_sum_type() { return PauliTermSumClass::sum_type(); }

}  // namespace velkor
