// The Python class PauliPropagator.
#pragma once

#include "module/binding/types.h"

namespace velkor {

/// The PauliPropagator type cell (created on first use). Instances hold a PropagatorState.
py::TypeCell& pauli_propagator_type();

}  // namespace velkor
