// The Python class MajoranaMonomial.
#include "majorana/src/monomial_py.h"

#include <new>

#include "module/binding/args.h"
#include "module/binding/borrow.h"
#include "module/value_class.h"

namespace velkor {

namespace {

// Exposes the C++ monomial value to Python as the class MajoranaMonomial. Python arguments pass
// through a parameter table and py::entry, Held gives access to the value stored in the object, a
// function of the C++ monomial module does the algebra, and a py converter makes the result, whose
// reference release() hands to the interpreter. Hash, comparison and the @ operator come from the
// generic value class, which is told about the monomial by a small spec struct. One type cell
// joins the parts: it is built from build_spec, checked against for arguments, and returned to
// other C++ code by the accessors at the end.
constexpr const char* kClassDoc =
    R"(A Majorana monomial, a product of Majorana operators encoded as a mode bitmask.

Bit 2k is set if $\gamma_{2k}$ (even mode) is active on site k.
Bit 2k+1 is set if $\gamma_{2k+1}$ (odd mode) is active on site k.

Arguments:
    modes: Integer bitmask encoding occupied Majorana modes.
    n_modes: Total number of Majorana modes (must be even, equal to 2 * n_qubits).
    is_number_preserving: Whether the monomial preserves particle number (default True).)";

// CPython splits the signature line, closed by "--" and a blank line, off the docstring and serves
// it as __text_signature__; without that exact layout, inspect.signature finds no signature here.
constexpr const char* kOverlapDoc = R"(overlap($self, other)
--

Number of Majorana modes shared with *other* (popcount of modes & other.modes).
Arguments:
    other: Another MajoranaMonomial to compare with.
Returns:
    The number of Majorana modes that are active in both self and other.)";

constexpr const char* kCommutesDoc = R"(commutes_with($self, other)
--

Return True if this monomial commutes with *other*.
Arguments:
    other: Another MajoranaMonomial to check commutation with.
Returns:
    True if self and other commute, False otherwise.)";

constexpr const char* kResultingWeightDoc = R"(resulting_weight($self, other)
--

Pauli weight of the product monomial self @ other, without computing the full product.
Arguments:
    other: Another MajoranaMonomial to multiply with.
Returns:
    The Pauli weight of the resulting monomial from multiplying self and other.)";

constexpr const char* kTraceDoc = R"(trace_with_fock_state($self, fock_state)
--

Compute $\langle \psi |M| \psi \rangle$ for this Majorana monomial M.

Returns 0.0 if M has any unpaired modes.
For paired modes, returns the product of $(2n_k - 1)$ values for each occupied pair.

Arguments:
    fock_state: Computational basis state as a bitstring integer.
Returns:
    Expectation value of the Majorana monomial in the given Fock state.)";

constexpr const char* kToBytesDoc = R"(to_bytes($self)
--

Serialize the mode bitmask as a little-endian byte string.)";

/// What the generic value class needs to know of MajoranaMonomial.
struct MajoranaMonomialSpec {
  using Value = MajoranaMonomial;
  static py::TypeCell& type() { return majorana_monomial_type(); }
  // Reads the mode words alone, as operator== does, so equal values hash equally: mask 0b11 on 4
  // modes and on 8 modes are one key.
  static uint64_t hash(const MajoranaMonomial& m) { return majorana_monomial_hash(m); }
  // Gives the phase together with the monomial, and the order of the factors matters: for a = 0b01
  // and b = 0b10 the product mask is 0b11 with k = 0 + 0 - 1 = 3 mod 4, so the phase is -i, while
  // b·a adds 2 for its one ordered pair and gives i.
  static auto product(const MajoranaMonomial& a, const MajoranaMonomial& b) { return majorana_product(a, b); }
};

using MajoranaMonomialClass = ValueClass<MajoranaMonomialSpec>;
using Held = MajoranaMonomialClass::Held;

// The flag is stored as passed and not compared with the mask; products, in contrast, derive
// theirs from the pairing of the result.
PyObject* monomial_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr auto kParams =
      py::params("MajoranaMonomial.__new__", {"modes", "n_modes", "is_number_preserving"}, 2);
  return py::entry(kParams, args, kwargs, [&](const auto& a) -> PyObject* {
    // n_modes and the flag are converted before modes, so when several arguments are bad, the
    // error for n_modes comes first.
    uint64_t n_modes = py::convert_arg("n_modes", [&] { return py::to_u64(a[1]); });
    bool number_preserving =
        a.given(2) ? py::convert_arg("is_number_preserving", [&] { return py::to_bool(a[2]); }) : true;
    Bitset modes = py::bitset_from_int(a[0]);
    return py::new_instance(type, make_majorana_monomial(std::move(modes), n_modes, number_preserving))
        .release();
  });
}

// Both the Held and the conversion run inside py::guard, so a getter needs no error handling of
// its own; release() gives the caller the new reference that a getter must return.
template <typename F>
PyObject* getter(PyObject* self, F&& read) {
  return py::guard([&] { return read(Held(self).value).release(); });
}

PyObject* get_modes(PyObject* self, void*) {
  return getter(self, [](const MajoranaMonomial& m) { return py::bitset_to_int(m.modes); });
}
PyObject* get_n_modes(PyObject* self, void*) {
  return getter(self, [](const MajoranaMonomial& m) { return py::from_u64(m.n_modes); });
}
PyObject* get_is_number_preserving(PyObject* self, void*) {
  return getter(self, [](const MajoranaMonomial& m) { return py::from_bool(m.is_number_preserving); });
}
PyObject* get_length(PyObject* self, void*) {
  return getter(self, [](const MajoranaMonomial& m) { return py::from_u64(majorana_length(m)); });
}
// Returns the stored field, computed when the value was made; nothing is recounted here.
PyObject* get_weight(PyObject* self, void*) {
  return getter(self, [](const MajoranaMonomial& m) { return py::from_u64(m.weight); });
}

/// A method taking one other monomial: `rule(self, other)` gives the Python result.
template <size_t N, typename Rule>
PyObject* with_other(const py::Params<N>& params, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, Rule&& rule) {
  return py::entry(params, args, nargs, kwnames, [&](const auto& a) {
    Held held(self);
    // The type check must come before the second Held, which reads the object as a monomial. For
    // m.overlap(m) both Helds refer to the same object.
    py::convert_arg("other", [&] { py::expect_instance(a[0], majorana_monomial_type()); });
    Held other(a[0]);
    return rule(held.value, other.value).release();
  });
}

PyObject* overlap(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = py::params("overlap", {"other"}, 1);
  return with_other(kParams, self, args, nargs, kwnames,
                    [](const auto& a, const auto& b) { return py::from_u64(majorana_overlap(a, b)); });
}

// The mode counts play no part. Masks 0b01 and 0b10 give 1·1 + 0 = 1, odd, so False; 0b0011 and
// 0b0100 give 2·1 + 0 = 2, even, so True.
PyObject* commutes_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = py::params("commutes_with", {"other"}, 1);
  return with_other(kParams, self, args, nargs, kwnames,
                    [](const auto& a, const auto& b) { return py::from_bool(majorana_commutes(a, b)); });
}

// The weight is taken on self's mode count, so swapping the operands can change the result when
// their counts differ. With 0b01 and 0b10 on two modes the product mask is 0b11, a Z on one site,
// and the weight is 1.
PyObject* resulting_weight(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = py::params("resulting_weight", {"other"}, 1);
  return with_other(kParams, self, args, nargs, kwnames, [](const auto& a, const auto& b) {
    return py::from_u64(majorana_resulting_weight(a, b));
  });
}

// Mask 0b11 gives 1.0 for state 1 and -1.0 for state 0. With two pairs the sign in the monomial's
// definition enters as well: mask 0b1111 in state 0b11 has no clear site, but 2 / 2 = 1 is odd, so
// the result is -1.0.
PyObject* trace_with_fock(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = py::params("trace_with_fock_state", {"fock_state"}, 1);
  return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
    Held held(self);
    Bitset state = py::bitset_from_int(a[0]);
    return py::from_f64(majorana_trace_with_fock_state(held.value, state)).release();
  });
}

PyObject* to_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = py::params("to_bytes");
  return py::entry(kParams, args, nargs, kwnames, [&](const auto&) {
    Held held(self);
    uint64_t n = majorana_key_bytes(held.value.n_modes);
    // A count above PY_SSIZE_T_MAX would turn negative in the cast below, so it is reported as a
    // failed allocation.
    if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    // A null source leaves the bytes uninitialised; the encoder then writes all n of them, padding
    // with zeros. With n_modes = 10 and mask 0x201, n is 2 and the bytes are 01 02.
    py::Ref bytes = py::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
    encode_majorana_key_into(held.value, held.value.n_modes,
                             reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes.get())));
    return bytes.release();
  });
}

py::ClassSpec build_spec() {
  // The tables are static because the type's descriptors keep pointing into them after this
  // function returns; the all-null row ends each table.
  static PyMethodDef methods[] = {
      py::fastcall_method("overlap", overlap, kOverlapDoc),
      py::fastcall_method("commutes_with", commutes_with, kCommutesDoc),
      py::fastcall_method("resulting_weight", resulting_weight, kResultingWeightDoc),
      py::fastcall_method("trace_with_fock_state", trace_with_fock, kTraceDoc),
      py::fastcall_method("to_bytes", to_bytes, kToBytesDoc),
      {nullptr, nullptr, 0, nullptr},
  };
  static PyGetSetDef getset[] = {
      {"modes", get_modes, nullptr, "The active mode indices as a Python integer bitmask.", nullptr},
      {"n_modes", get_n_modes, nullptr, "The number of Majorana modes in the system ", nullptr},
      {"is_number_preserving", get_is_number_preserving, nullptr,
       "Whether or not the monomial preserves particle number (i.e. fully paired).", nullptr},
      {"length", get_length, nullptr,
       "Number of active Majorana modes in the monomial (popcount of the mode bitmask).", nullptr},
      {"weight", get_weight, nullptr, "Pauli weight of this monomial under the Jordan-Wigner mapping.",
       nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  py::ClassSpec spec = py::class_spec<MajoranaMonomial>(
      "MajoranaMonomial", "(modes, n_modes, is_number_preserving=True)", kClassDoc, false);
  spec.slots = {
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {Py_tp_hash, reinterpret_cast<void*>(&MajoranaMonomialClass::hash)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&MajoranaMonomialClass::richcompare)},
      {Py_nb_matrix_multiply, reinterpret_cast<void*>(&MajoranaMonomialClass::matmul)},
  };
  spec.tp_new = monomial_new;
  return spec;
}

py::TypeCell g_cell{&build_spec};

}  // namespace

py::TypeCell& majorana_monomial_type() { return g_cell; }

// The result is a reference, so the caller keeps `o` alive while using it;
// extract_majorana_monomial returns a value of its own instead.
const MajoranaMonomial& majorana_monomial_value(PyObject* o) { return MajoranaMonomialClass::value(o); }

MajoranaMonomial extract_majorana_monomial(PyObject* o) { return MajoranaMonomialClass::extract(o); }

py::Ref new_majorana_monomial_object(MajoranaMonomial value) {
  return MajoranaMonomialClass::new_object(std::move(value));
}

}  // namespace velkor
