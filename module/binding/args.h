// Argument parsing for METH_FASTCALL | METH_KEYWORDS entry points and tp_new, and value conversions.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/src/bitset.h"
#include "module/binding/errors.h"

namespace velkor::py {

/// Parameters of one entry point: all positional-or-keyword; the first `n_required` are required. Made by
/// `params`, so the count is that of the names.
template <size_t N>
struct Params {
  const char* function;  // for messages, e.g. "PauliPropagator" or "save"
  std::array<const char*, N> names;
  size_t n_required = 0;
};

template <size_t N>
constexpr Params<N> params(const char* function, const char* const (&names)[N], size_t n_required) {
  Params<N> p{function, {}, n_required};
  for (size_t i = 0; i < N; ++i) p.names[i] = names[i];
  return p;
}
/// An entry point without parameters.
constexpr Params<0> params(const char* function) { return {function, {}, 0}; }

/// Parsed arguments: borrowed references, null where the caller gave none.
template <size_t N>
struct Args {
  std::array<PyObject*, N> values{};
  PyObject* operator[](size_t i) const { return values[i]; }
  bool given(size_t i) const { return values[i] != nullptr; }
  /// Given and not None.
  bool present(size_t i) const { return values[i] != nullptr && values[i] != Py_None; }
};

/// What the parser reads of a Params.
struct ParamList {
  const char* function;
  std::span<const char* const> names;
  size_t n_required;
};

/// Matches a vectorcall argument list against `params`, raising the interpreter's kinds of TypeError for
/// missing, surplus, duplicate and unexpected arguments. Fills `out` (one slot per name).
void parse_fastcall(const ParamList& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out);
/// The same for a tuple and dict (tp_new, tp_init).
void parse_tuple_dict(const ParamList& params, PyObject* args, PyObject* kwargs, PyObject** out);

template <size_t N>
Args<N> parse(const Params<N>& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<N> a;
  parse_fastcall({p.function, p.names, p.n_required}, args, nargs, kwnames, a.values.data());
  return a;
}
template <size_t N>
Args<N> parse(const Params<N>& p, PyObject* args, PyObject* kwargs) {
  Args<N> a;
  parse_tuple_dict({p.function, p.names, p.n_required}, args, kwargs, a.values.data());
  return a;
}

/// A METH_FASTCALL | METH_KEYWORDS entry point: parses the arguments, runs `body(args)` and turns any
/// exception into a Python error. `body` returns a new reference, or null with a Python error set.
template <size_t N, typename F>
PyObject* entry(const Params<N>& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                F&& body) noexcept {
  return guard([&]() -> PyObject* { return body(parse(p, args, nargs, kwnames)); });
}
/// The same for tp_new (arguments as a tuple and a dict).
template <size_t N, typename F>
PyObject* entry(const Params<N>& p, PyObject* args, PyObject* kwargs, F&& body) noexcept {
  return guard([&]() -> PyObject* { return body(parse(p, args, kwargs)); });
}

/// The signature of a METH_FASTCALL | METH_KEYWORDS function.
using FastCallFn = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

/// The method-table row of a METH_FASTCALL | METH_KEYWORDS function; `extra` adds METH_STATIC or
/// METH_CLASS. The table stores every method as a PyCFunction: the flags tell the interpreter the real
/// signature, which the parameter type here checks.
inline PyMethodDef fastcall_method(const char* name, FastCallFn f, const char* doc, int extra = 0) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)),
          METH_FASTCALL | METH_KEYWORDS | extra, doc};
}

// Conversions. Each raises the Python error (PyErrSet) without an argument prefix; wrap the call in
// convert_arg(name, ...) for the "argument 'name': " form.

/// An int or an object with __index__; negative or too large raises the interpreter's OverflowError.
uint64_t to_u64(PyObject* o);
/// As to_u64, then OverflowError "out of range integral type conversion attempted" above 2^32 - 1.
uint32_t to_u32(PyObject* o);
/// 128-bit unsigned, read as 16 little-endian bytes.
unsigned __int128 to_u128(PyObject* o);
/// A float as is; anything else through the interpreter's float conversion.
double to_f64(PyObject* o);
/// True, False or NumPy's boolean scalar; else "'T' object cannot be converted to 'PyBool'".
bool to_bool(PyObject* o);
/// A str as UTF-8; else "'T' object cannot be converted to 'PyString'".
std::string to_string(PyObject* o);
/// A file path argument: a str (or subclass) as UTF-8, a TypeError under "argument '<name>': " for any
/// other object. A NUL inside is refused (ValueError "embedded null byte"): the system call would stop
/// there and open another file.
std::string path_arg(const char* name, PyObject* o);
/// Whether `o` is NumPy's boolean scalar.
bool is_numpy_bool(PyObject* o);

Ref from_u64(uint64_t v);
Ref from_u128(unsigned __int128 v);
Ref from_f64(double v);
Ref from_bool(bool v);
Ref from_string(const std::string& s);
inline Ref none() { return Ref::borrow(Py_None); }

/// Bits of a Python int through its bit_length and to_bytes methods (negative ints: OverflowError).
Bitset bitset_from_int(PyObject* o);
/// A Python int of the set's bits, through int.from_bytes.
Ref bitset_to_int(const Bitset& b);

/// Python's name for a value's type, as used in conversion messages ("'int' object ...").
std::string type_qualname(PyObject* o);

}  // namespace velkor::py
