// Reading duck-typed circuit objects: the `layers` sequence and the attributes every gate reader shares.
#pragma once

#include <Python.h>

#include <vector>

#include "module/binding/ref.h"

namespace velkor::py {

/// A non-str sequence's items, taken by iterating it (its length is only a capacity hint). A str gives
/// TypeError "Can't extract `str` to `Vec`"; a non-sequence "'T' object cannot be converted to
/// 'Sequence'"; errors of the iteration pass unchanged.
std::vector<Ref> sequence_items(PyObject* o);

/// The circuit's `layers` as lists of gate objects, layers and gates in circuit order. The lookup's
/// error passes unchanged (AttributeError for a circuit without `layers`).
std::vector<std::vector<Ref>> read_circuit_layers(PyObject* circuit);

/// A gate's "angle" as f64: an exact float directly, anything else through the interpreter's float
/// conversion (so ints and objects with __float__ or __index__ are taken). -1.0 is a valid angle.
double read_angle(PyObject* gate);

}  // namespace velkor::py
