// The module's members, in registration order.
#pragma once

#include <Python.h>

#include "module/binding/types.h"

namespace velkor {

/// One row of the registration table: a class (through its type cell) or a module function.
struct Member {
  const char* name;
  py::TypeCell* type;     // classes
  PyMethodDef* function;  // functions
};

}  // namespace velkor
