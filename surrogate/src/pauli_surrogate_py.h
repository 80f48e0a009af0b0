// PauliSurrogateModel and PauliSurrogatePropagator.
#pragma once

#include "module/binding/types.h"

namespace velkor {

py::TypeCell& pauli_surrogate_model_type();
py::TypeCell& pauli_surrogate_propagator_type();

}  // namespace velkor
