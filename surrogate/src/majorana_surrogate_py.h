// MajoranaSurrogateModel and MajoranaSurrogatePropagator.
#pragma once

#include "module/binding/types.h"

namespace velkor {

py::TypeCell& majorana_surrogate_model_type();
py::TypeCell& majorana_surrogate_propagator_type();

}  // namespace velkor
