// hybrid_expectation: the observable and the NumPy site tensors in, a float out.
#include "hybrid/src/mps_py.h"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/src/pool.h"
#include "hybrid/src/mps.h"
#include "module/binding/args.h"
#include "module/binding/errors.h"
#include "module/binding/gil.h"
#include "module/binding/types.h"
#include "module/circuit_protocol.h"
#include "module/settings.h"
#include "pauli/src/termsum_py.h"

namespace velkor {

namespace {

/// The binding layer's name for a three-dimensional complex128 array in conversion messages.
constexpr const char* kArrayName = "PyArray<T, D>";

constexpr const char* kDoc = R"(hybrid_expectation(observable, mps_arrays)
--

Computes `sum_i coeff_i * <Psi|P_i|Psi>` over every term in `observable`,
given `|Psi>` as a list of MPS site tensors (each rank-3, shape
`(bond_left, 2, bond_right)`, with dummy size-1 bonds at the open
boundaries

Arguments:
    observable: A Heisenberg-propagated `PauliTermSum` (e.g. the result
        of `PauliPropagator.propagate(observable, circuit1)`).
    mps_arrays: `|Psi>`'s site tensors in left-to-right qubit order,
        complex128, rank-3, contiguous.)";

/// NumPy's C API, imported on the first call so that importing the module does not need NumPy.
void require_numpy() {
  static bool imported = false;  // guarded by the interpreter lock
  if (imported) return;
  if (_import_array() < 0) throw py::PyErrSet{};
  imported = true;
}

/// The items of `mps_arrays`, each checked to be a three-dimensional array whose dtype is equivalent to
/// complex128 (native byte order; complex64 and byte-swapped arrays are refused).
std::vector<py::Ref> array_items(PyObject* o) {
  return py::convert_arg("mps_arrays", [&] {
    std::vector<py::Ref> items = py::sequence_items(o);
    if (items.empty()) return items;
    require_numpy();
    PyArray_Descr* complex128 = PyArray_DescrFromType(NPY_COMPLEX128);
    if (!complex128) throw py::PyErrSet{};
    py::Ref hold = py::Ref::steal(reinterpret_cast<PyObject*>(complex128));
    for (const py::Ref& item : items) {
      PyObject* a = item.get();
      if (!PyArray_Check(a) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(a)) != 3 ||
          !PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(a)), complex128))
        py::raise_cannot_convert(a, kArrayName);
    }
    return items;
  });
}

/// A copy of one checked array in row-major order, read through its strides.
MpsTensor site_tensor(PyObject* o) {
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(o);
  const npy_intp* dims = PyArray_DIMS(a);
  const npy_intp* strides = PyArray_STRIDES(a);
  return tensor_from_strided(
      static_cast<const unsigned char*>(PyArray_DATA(a)),
      {static_cast<uint64_t>(dims[0]), static_cast<uint64_t>(dims[1]), static_cast<uint64_t>(dims[2])},
      {strides[0], strides[1], strides[2]});
}

PyObject* hybrid_expectation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = py::params("hybrid_expectation", {"observable", "mps_arrays"}, 2);
  return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) -> PyObject* {
    const PauliTermSum& observable =
        py::convert_arg("observable", [&]() -> const PauliTermSum& { return pauli_term_sum_value(a[0]); });
    py::SharedBorrow reading(py::borrow_flag<PauliTermSum>(a[0]));
    const std::vector<py::Ref> arrays = array_items(a[1]);

    Mps mps;
    mps.sites.reserve(arrays.size());
    for (const py::Ref& array : arrays) mps.sites.push_back(site_tensor(array.get()));
    const auto store = observable.to_f64_store();
    const PauliRows rows{{store.x.data(), store.len() * store.words_per_term()},
                         {store.z.data(), store.len() * store.words_per_term()},
                         {store.coeffs.data(), store.len()},
                         store.words_per_term()};
    return py::from_f64(hybrid_expectation_impl(std::move(mps), rows, store.n_sites(), global_pool()))
        .release();
  });
}

}  // namespace

PyMethodDef* hybrid_expectation_def() {
  // Built on first use: at namespace scope it would be filled at load time, before the processor check.
  static PyMethodDef def = py::fastcall_method("hybrid_expectation", hybrid_expectation, kDoc);
  return &def;
}

}  // namespace velkor
