// The module's members, in registration order.
#pragma once

#include <Python.h>

#include <vector>

#include "module/binding/types.h"

namespace velkor {

/// One row of the registration table: a class (through its type cell) or a module function.
struct Member {
  const char* name;
  py::TypeCell* type;     // classes
  PyMethodDef* function;  // functions
};

/// The registration table, in order. Rows of classes not in this build are absent. Defined above every
/// layer (extension/members.cc), since it names the classes of all of them.
std::vector<Member> registration_table();

}  // namespace velkor
