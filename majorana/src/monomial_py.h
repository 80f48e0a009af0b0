// The Python class MajoranaMonomial and the conversions other classes use to take and return monomials.
#pragma once

#include <Python.h>

#include "majorana/src/monomial.h"
#include "module/binding/types.h"

namespace velkor {

/// The MajoranaMonomial type cell (created on first use).
py::TypeCell& majorana_monomial_type();

/// An owned copy of the value in a MajoranaMonomial instance; TypeError
/// "'T' object cannot be converted to 'MajoranaMonomial'" for any other object.
MajoranaMonomial extract_majorana_monomial(PyObject* o);

/// The value inside a MajoranaMonomial instance, checked as `extract_majorana_monomial` checks it.
/// Instances are immutable, so the reference stays valid while the object is alive.
const MajoranaMonomial& majorana_monomial_value(PyObject* o);

/// A new MajoranaMonomial object holding `value`.
py::Ref new_majorana_monomial_object(MajoranaMonomial value);

}  // namespace velkor
