// The noise model classes UniformNoiseModel and GateNoiseModel.
#pragma once

#include <Python.h>

#include "module/binding/ref.h"
#include "module/binding/types.h"

namespace velkor {

struct UniformNoiseValue {
  double damping = 0.0;
};

struct GateNoiseValue {
  py::Ref inner;  // any object, None included
};

py::TypeCell& uniform_noise_model_type();
py::TypeCell& gate_noise_model_type();

/// A new UniformNoiseModel (of the base class) with the given rate.
py::Ref new_uniform_noise_model(double damping);

}  // namespace velkor
