// The Python class of a kind's term value (PauliString, MajoranaMonomial), generic over the kind: the
// slots every such class shares and the conversions other classes use to take and return terms.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

#include "module/binding/args.h"
#include "module/binding/borrow.h"
#include "module/binding/errors.h"
#include "module/binding/ref.h"
#include "module/binding/types.h"

namespace velkor {

/// Spec, what the class needs to know of the kind:
///   using Value = ...;                                       the immutable term value
///   static py::TypeCell& type();                             the class's type cell
///   static uint64_t hash(const Value&);                      the term's hash
///   static auto product(const Value&, const Value&);         {phase (re, im), product}: a·b = phase·product
/// Instances are immutable: no member ever takes an exclusive borrow, so shared ones are never refused.
template <typename Spec>
struct ValueClass {
  using Value = typename Spec::Value;
  using Held = py::Shared<Value>;

  /// The value inside an instance of the class (or a subclass); TypeError
  /// "'T' object cannot be converted to '<class>'" for any other object. It stays valid while the object
  /// is alive.
  static const Value& value(PyObject* o) {
    py::expect_instance(o, Spec::type());
    return py::value_of<Value>(o);
  }

  /// An owned copy of the value, checked as `value` checks it.
  static Value extract(PyObject* o) {
    const Value& v = value(o);
    py::SharedBorrow borrow(py::borrow_flag<Value>(o));
    return v;
  }

  /// A new instance (never of a subclass) holding `v`.
  static py::Ref new_object(Value v) { return py::new_instance(Spec::type().require(), std::move(v)); }

  /// tp_hash: the term's hash, with -1 (Python's error value) moved to -2.
  static Py_hash_t hash(PyObject* self) {
    Py_hash_t result = -1;
    py::guard_status([&] {
      auto h = static_cast<Py_hash_t>(Spec::hash(Held(self).value));
      result = h == -1 ? -2 : h;
    });
    return result;
  }

  /// tp_richcompare: == between two instances compares the values; other pairs and orderings are not
  /// implemented.
  static PyObject* richcompare(PyObject* self, PyObject* other, int op) {
    return py::guard([&]() -> PyObject* {
      PyTypeObject* type = Spec::type().require();
      if (op == Py_NE) {
        // The negation of a full == comparison, so Python's fallbacks apply.
        py::Ref eq = py::check(PyObject_RichCompare(self, other, Py_EQ));
        return py::from_bool(!py::check_status(PyObject_IsTrue(eq.get()))).release();
      }
      if (op != Py_EQ || !PyObject_TypeCheck(self, type) || !PyObject_TypeCheck(other, type))
        Py_RETURN_NOTIMPLEMENTED;
      Held a(self), b(other);
      return py::from_bool(a.value == b.value).release();
    });
  }

  /// nb_matrix_multiply: `a @ b` is the tuple (phase, product) with a·b = phase·product.
  static PyObject* matmul(PyObject* left, PyObject* right) {
    return py::guard([&]() -> PyObject* {
      PyTypeObject* type = Spec::type().require();
      if (!PyObject_TypeCheck(left, type) || !PyObject_TypeCheck(right, type)) Py_RETURN_NOTIMPLEMENTED;
      Held a(left), b(right);
      auto [phase, product] = Spec::product(a.value, b.value);
      py::Ref phase_obj = py::check(PyComplex_FromDoubles(phase.re, phase.im));
      py::Ref product_obj = new_object(std::move(product));
      return py::check(PyTuple_Pack(2, phase_obj.get(), product_obj.get())).release();
    });
  }
};

}  // namespace velkor
