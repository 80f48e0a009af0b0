// The module function hybrid_expectation.
#pragma once

#include <Python.h>

namespace velkor {

/// The method description of `hybrid_expectation(observable, mps_arrays)`, for the registration table.
PyMethodDef* hybrid_expectation_def();

}  // namespace velkor
