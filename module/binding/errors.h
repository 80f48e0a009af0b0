// C++ exceptions for the Python boundary, and the guard that turns them into Python errors.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <string>

#include "core/src/fault.h"
#include "module/binding/ref.h"

namespace velkor::py {

/// Thrown when a Python error is already pending; the guard leaves it in place.
struct PyErrSet {};

/// Python classes without an engine counterpart.
class AttributeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class ImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class NotImplementedErr : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class KeyErr : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class IndexErr : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Throws PyErrSet when `o` is null (a failed C API call); otherwise returns it as an owned Ref.
inline Ref check(PyObject* o) {
  if (!o) throw PyErrSet{};
  return Ref::steal(o);
}
/// Throws PyErrSet when a C API status is negative.
inline int check_status(int status) {
  if (status < 0) throw PyErrSet{};
  return status;
}

/// The module's internal-fault exception class (derived from BaseException), created at import.
PyObject* internal_error_type();
void set_internal_error_type(PyObject* type);

/// Translates the exception being handled into a pending Python error. Call only inside a catch block.
void set_python_error_from_current_exception() noexcept;

/// Runs f, turning any C++ exception into a Python error. For entry points returning an object.
template <typename F>
PyObject* guard(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

/// The same for entry points returning a C status (0 success, -1 failure).
template <typename F>
int guard_status(F&& f) noexcept {
  try {
    f();
    return 0;
  } catch (...) {
    set_python_error_from_current_exception();
    return -1;
  }
}

/// Re-raises a pending TypeError as "argument '<name>': <message>" with the original as its cause;
/// other pending errors are left unchanged. Always throws PyErrSet.
[[noreturn]] void reraise_with_argument_prefix(const char* name);

/// Runs a conversion of argument `name`, prefixing a TypeError it raises.
template <typename F>
decltype(auto) convert_arg(const char* name, F&& f) {
  try {
    return f();
  } catch (PyErrSet&) {
    reraise_with_argument_prefix(name);
  } catch (velkor::TypeError& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
    reraise_with_argument_prefix(name);
  }
}

}  // namespace velkor::py
