// Logger (where a run's JSON Lines events go) and PropagationResult (what expectation_value returns).
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "module/binding/types.h"

namespace velkor {

struct LoggerValue {
  std::string filename;    // UTF-8
  uint64_t log_every = 1;  // at least 1
};

struct PropagationResultValue {
  std::vector<uint64_t> n_terms;  // the term count after every gate
  double expectation_value = 0.0;
};

py::TypeCell& logger_type();
py::TypeCell& propagation_result_type();

/// A copy of the settings of a Logger instance (checked by the caller), under a shared borrow.
LoggerValue read_logger(PyObject* o);

/// A new PropagationResult owning `n_terms`.
py::Ref new_propagation_result(std::vector<uint64_t>&& n_terms, double expectation_value);

}  // namespace velkor
