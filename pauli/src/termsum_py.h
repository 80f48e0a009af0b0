// The Python classes PauliTermSum and PauliTermStreamer, and what other classes use of them.
#pragma once

#include <Python.h>

#include "module/termsum_class.h"
#include "pauli/src/string_py.h"
#include "pauli/src/terms.h"

namespace velkor {

/// What the generic term-sum classes need to know of the Pauli kind.
struct PauliSumSpec {
  using Terms = PauliTerms;

  static constexpr const char* kSumName = "PauliTermSum";
  static constexpr const char* kSumNew = "PauliTermSum.__new__";
  static constexpr const char* kStreamerName = "PauliTermStreamer";
  static constexpr const char* kMergeDtypeError = "cannot merge PauliTermSums with different dtypes";
  // clang-format off
  static constexpr const char* kSumDoc =
      "A mutable, weighted sum of Pauli strings with real coefficients.\n"
      "\n"
      "Arguments:\n"
      "    terms: Optional initial mapping of PauliString to real coefficient.\n"
      "    dtype: Coefficient precision, \"float64\" (default) or \"float32\".";
  // clang-format on
  // clang-format off
  static constexpr const char* kAddDoc =
      "add($self, term, coeff)\n"
      "--\n"
      "\n"
      "Add *coeff* x *term* to the sum, accumulating if the monomial is already present.";
  // clang-format on
  static constexpr const char* kTruncateDoc = "truncate($self, policy)\n--\n\n";
  // clang-format off
  static constexpr const char* kSumFromFileDoc =
      "from_file(path)\n"
      "--\n"
      "\n"
      "Load a PauliTermSum from a gzip-compressed binary file saved by `propagate` or\n"
      "`expectation_value`. Always loads as float64 (the file format's precision).\n"
      "\n"
      "Arguments:\n"
      "    path: Path to the file written by the `filename` parameter.";
  // clang-format on
  // clang-format off
  static constexpr const char* kMergeFromFileDoc =
      "merge_from_file($self, streamer)\n"
      "--\n"
      "\n"
      "Stream terms from a file and merge them into this sum one at a time,\n"
      "accumulating coefficients for strings already present. The file is\n"
      "always f64; values are cast down if this sum is float32.\n"
      "\n"
      "Arguments:\n"
      "    streamer: A PauliTermStreamer opened with PauliTermStreamer.from_file().";
  // clang-format on
  // clang-format off
  static constexpr const char* kStreamerFromFileDoc =
      "from_file(path)\n"
      "--\n"
      "\n"
      "Open a gzip-compressed binary file for lazy streaming.\n"
      "\n"
      "Arguments:\n"
      "    path: Path to a file written by `PauliTermSum.save()`.";
  // clang-format on

  static PauliString extract_term(PyObject* o) { return extract_pauli_string(o); }
  static const PauliString& term_value(PyObject* o) { return pauli_string_value(o); }
  static py::Ref new_term_object(PauliString s) { return new_pauli_string_object(std::move(s)); }
};

using PauliTermSumClass = TermSumClass<PauliSumSpec>;

/// The PauliTermSum type cell.
py::TypeCell& pauli_term_sum_type();
/// The PauliTermStreamer type cell.
py::TypeCell& pauli_term_streamer_type();

/// A new PauliTermSum object (never of a subclass) holding `value`.
inline py::Ref new_pauli_term_sum_object(PauliTermSum value) {
  return PauliTermSumClass::new_sum_object(std::move(value));
}

/// The value inside a PauliTermSum instance; TypeError "'T' object cannot be converted to 'PauliTermSum'"
/// for other objects. Take the instance's borrow (py::borrow_flag<PauliTermSum>) around its use.
inline PauliTermSum& pauli_term_sum_value(PyObject* o) { return PauliTermSumClass::sum_value(o); }

}  // namespace velkor
