// The Python class PauliString and the conversions other classes use to take and return strings.
#pragma once

#include <Python.h>

#include "module/binding/types.h"
#include "pauli/src/string.h"

namespace velkor {

/// The PauliString type cell (created on first use).
py::TypeCell& pauli_string_type();

/// An owned copy of the value in a PauliString instance; TypeError
/// "'T' object cannot be converted to 'PauliString'" for any other object.
PauliString extract_pauli_string(PyObject* o);

/// The value inside a PauliString instance, checked as `extract_pauli_string` checks it. Instances are
/// immutable, so the reference stays valid while the object is alive.
const PauliString& pauli_string_value(PyObject* o);

/// A new PauliString object holding `value`.
py::Ref new_pauli_string_object(PauliString value);

}  // namespace velkor
