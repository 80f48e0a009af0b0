// The Python class PauliString.
#include "pauli/src/string_py.h"

#include <bit>
#include <string>

#include "module/binding/args.h"
#include "module/binding/borrow.h"
#include "module/value_class.h"
#include "pauli/src/kind.h"

namespace velkor {

namespace {

// clang-format off
constexpr const char* kClassDoc =
    "An n-qubit Pauli operator encoded as two integer bitmasks.\n"
    "\n"
    "`x` and `z` together encode the single-qubit Pauli on each qubit:\n"
    "\n"
    "00 -> I, 01 -> X, 10 -> Z, 11 -> Y\n"
    "\n"
    "Arguments:\n"
    "    x: Integer bitmask where bit k is set if qubit k has an X or Y component.\n"
    "    z: Integer bitmask where bit k is set if qubit k has a Z or Y component.\n"
    "    n_qubits: Total number of qubits in the system.";
// clang-format on

// clang-format off
constexpr const char* kCommutesDoc =
    "commutes_with($self, other)\n"
    "--\n"
    "\n"
    "Return True if this Pauli string commutes with *other*.\n"
    "\n"
    "Two Pauli strings commute iff the number of positions where they\n"
    "anticommute is even.\n"
    "\n"
    "Arguments:\n"
    "    other: Another PauliString to check commutation with.\n"
    "\n"
    "Returns:\n"
    "   True if self and other commute, False otherwise. ";
// clang-format on

// clang-format off
constexpr const char* kTraceDoc =
    "trace_with_fock_state($self, fock_state)\n"
    "--\n"
    "\n"
    "Compute $\\langle \\psi | P | \\psi \\rangle$ for this Pauli string P.\n"
    "\n"
    "Returns 0.0 if P has any X or Y components (off-diagonal).\n"
    "For Z-only P, returns $(-1)^{\\text{popcount}(z \\text{ AND } \\psi)}$.\n"
    "\n"
    "Arguments:\n"
    "    fock_state: Computational basis state as a bitstring integer.\n"
    "Returns:\n"
    "    Expectation value of the Pauli string in the given Fock state.";
// clang-format on

// clang-format off
constexpr const char* kToBytesDoc =
    "to_bytes($self)\n"
    "--\n"
    "\n"
    "Serialize the monomial as little-endian X bytes concatenated with Z bytes.";
// clang-format on

/// "0b" and the set's bits from the highest set bit down; "0b0" for the empty set. Any width.
std::string binary_text(const Bitset& bits) {
  uint64_t n = bits.bit_length();
  if (n == 0) return "0b0";
  std::string out = "0b";
  out.reserve(2 + n);
  // The decrement happens inside the test, so the body sees n - 1 down to 0 and the unsigned index
  // never wraps within it. The set {0, 2} has bit length 3 and gives "0b101".
  for (uint64_t i = n; i-- > 0;) out.push_back(bits.test(i) ? '1' : '0');
  return out;
}

/// What the generic value class needs to know of PauliString.
struct PauliStringSpec {
  using Value = PauliString;
  static py::TypeCell& type() { return pauli_string_type(); }
  // Covers the x and z words but not `n_qubits`, just as operator== does. Equal strings therefore
  // hash equally, as Python's dicts and sets require, even when their qubit counts differ.
  static uint64_t hash(const PauliString& s) { return pauli_string_hash(s); }
  // Backs the `@` operator with the left operand as `a`, so the result takes the left operand's
  // `n_qubits`. Z on 5 qubits @ X on 9 qubits, both acting on qubit 0, gives (1j, Y) with n_qubits
  // = 5.
  static auto product(const PauliString& a, const PauliString& b) { return pauli_string_product(a, b); }
};

using PauliStringClass = ValueClass<PauliStringSpec>;
using Held = PauliStringClass::Held;

// tp_new: builds the value from the three required arguments and places it in an instance of the
// requested `type`, which may be a subclass, unlike the objects made by new_pauli_string_object.
// The masks are not compared with `n_qubits`: a bit at or above it is kept and counts towards the
// weight.
PyObject* string_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr auto kParams = py::params("PauliString.__new__", {"x", "z", "n_qubits"}, 3);
  return py::entry(kParams, args, kwargs, [&](const auto& a) -> PyObject* {
    // Converted before the masks, so when several arguments are bad, the error raised is the one
    // for `n_qubits`.
    uint64_t n_qubits = py::convert_arg("n_qubits", [&] { return py::to_u64(a[2]); });
    Bitset x = py::bitset_from_int(a[0]);
    Bitset z = py::bitset_from_int(a[1]);
    return py::new_instance(type, PauliString(std::move(x), std::move(z), n_qubits)).release();
  });
}

PyObject* get_x(PyObject* self, void*) {
  // The temporary Held lives until the end of the full expression, so the borrow covers the whole
  // conversion to a Python int. The other getters rely on the same lifetime.
  return py::guard([&] { return py::bitset_to_int(Held(self).value.x).release(); });
}
PyObject* get_z(PyObject* self, void*) {
  return py::guard([&] { return py::bitset_to_int(Held(self).value.z).release(); });
}
PyObject* get_n_qubits(PyObject* self, void*) {
  return py::guard([&] { return py::from_u64(Held(self).value.n_qubits).release(); });
}
PyObject* get_weight(PyObject* self, void*) {
  // Computed once by the PauliString constructor; it stays correct because instances are
  // immutable.
  return py::guard([&] { return py::from_u64(Held(self).value.weight).release(); });
}

PyObject* string_repr(PyObject* self) {
  return py::guard([&] {
    Held held(self);
    // The masks are printed in binary so that each digit is one qubit, with qubit 0 rightmost:
    // PauliString(x=0b101, z=0b11, n_qubits=9).
    std::string text = "PauliString(x=" + binary_text(held.value.x) + ", z=" + binary_text(held.value.z) +
                       ", n_qubits=" + std::to_string(held.value.n_qubits) + ")";
    return py::from_string(text).release();
  });
}

PyObject* commutes_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = py::params("commutes_with", {"other"}, 1);
  return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
    Held held(self);
    // The class check must come before the borrow below, which treats its object as holding a
    // PauliString. Passing the same object as `self` and `other` is fine, since both borrows are
    // shared.
    py::convert_arg("other", [&] { py::expect_instance(a[0], pauli_string_type()); });
    Held other(a[0]);
    // The qubit counts need not match: words that only one operand has count as zero, that is, as
    // identity factors.
    return py::from_bool(pauli_strings_commute(held.value, other.value)).release();
  });
}

PyObject* trace_with_fock(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = py::params("trace_with_fock_state", {"fock_state"}, 1);
  return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
    Held held(self);
    // The state is a plain integer of any width, not checked against `n_qubits`; its bits matter
    // only where z has bits too. For z = 0b11 and fock_state = 0b01 one bit is shared, so the
    // result is -1.0.
    Bitset psi = py::bitset_from_int(a[0]);
    return py::from_f64(trace_with_fock_state(held.value, psi)).release();
  });
}

PyObject* to_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = py::params("to_bytes");
  return py::entry(kParams, args, nargs, kwnames, [&](const auto&) {
    Held held(self);
    uint64_t n = pauli_key_bytes(held.value.n_qubits);
    // Python sizes are signed, so a length above PY_SSIZE_T_MAX has to be refused before the cast
    // below, which could make it negative.
    if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    // A null source leaves the new buffer uninitialized. That is acceptable here because
    // encode_term_key_into writes all n bytes, zero padding included, before the object is
    // returned.
    py::Ref bytes = py::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
    encode_term_key_into(held.value, held.value.n_qubits,
                         reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes.get())));
    return bytes.release();
  });
}

py::ClassSpec build_spec() {
  // Static because CPython's type object keeps pointers to the method and getset tables instead of
  // copying them, so they must live as long as the class. The all-null entry ends each table.
  static PyMethodDef methods[] = {
      py::fastcall_method("commutes_with", commutes_with, kCommutesDoc),
      py::fastcall_method("trace_with_fock_state", trace_with_fock, kTraceDoc),
      py::fastcall_method("to_bytes", to_bytes, kToBytesDoc),
      {nullptr, nullptr, 0, nullptr},
  };
  static PyGetSetDef getset[] = {
      {"x", get_x, nullptr, "X-component bitmask as a Python int.", nullptr},
      {"z", get_z, nullptr, "Z-component bitmask as a Python int.", nullptr},
      {"n_qubits", get_n_qubits, nullptr, "@private", nullptr},
      {"weight", get_weight, nullptr,
       "Number of non-identity single-qubit Pauli operators (popcount of x | z).", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  py::ClassSpec spec = py::class_spec<PauliString>("PauliString", "(x, z, n_qubits)", kClassDoc, false);
  spec.slots = {
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {Py_tp_repr, reinterpret_cast<void*>(string_repr)},
      {Py_tp_hash, reinterpret_cast<void*>(&PauliStringClass::hash)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&PauliStringClass::richcompare)},
      {Py_nb_matrix_multiply, reinterpret_cast<void*>(&PauliStringClass::matmul)},
  };
  spec.tp_new = string_new;
  return spec;
}

// The generic class, the argument check in commutes_with and the accessors below all use this one
// cell, so they agree on which type object is PauliString.
py::TypeCell g_cell{&build_spec};

}  // namespace

py::TypeCell& pauli_string_type() { return g_cell; }

// Returns a reference into the Python object, so the caller must keep `o` alive while using it.
// Use extract_pauli_string for a copy that outlives the object.
const PauliString& pauli_string_value(PyObject* o) { return PauliStringClass::value(o); }

PauliString extract_pauli_string(PyObject* o) { return PauliStringClass::extract(o); }

py::Ref new_pauli_string_object(PauliString value) { return PauliStringClass::new_object(std::move(value)); }

}  // namespace velkor
