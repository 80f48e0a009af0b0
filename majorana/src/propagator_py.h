// The Python class MajoranaPropagator.
#pragma once

#include "module/binding/types.h"

namespace velkor {

/// The MajoranaPropagator type cell (created on first use). Instances hold a PropagatorState.
py::TypeCell& majorana_propagator_type();

}  // namespace velkor
