// The Python classes MajoranaTermSum and MajoranaTermStreamer, and what other classes use of them.
#pragma once

#include <Python.h>

#include "majorana/src/monomial_py.h"
#include "majorana/src/terms.h"
#include "module/termsum_class.h"

namespace velkor {

/// What the generic term-sum classes need to know of the Majorana kind: its names and texts.
struct MajoranaSumSpec {
  using Terms = MajoranaTerms;

  static constexpr const char* kSumName = "MajoranaTermSum";
  static constexpr const char* kSumNew = "MajoranaTermSum.__new__";
  static constexpr const char* kStreamerName = "MajoranaTermStreamer";
  static constexpr const char* kMergeDtypeError = "cannot merge MajoranaTermSums with different dtypes";
  static constexpr const char* kSumDoc =
      R"(A mutable, weighted sum of Majorana monomials with real coefficients.

Arguments:
    terms: Optional initial mapping of MajoranaMonomial to real coefficient.
    dtype: Coefficient precision, "float64" (default) or "float32".)";
  static constexpr const char* kAddDoc = R"(add($self, term, coeff)
--

Add *coeff* * *term* to the sum, accumulating if the monomial is already present.)";
  static constexpr const char* kTruncateDoc = R"(truncate($self, policy)
--

Deduplicate and remove terms according to *policy*.)";
  static constexpr const char* kSumFromFileDoc = R"(from_file(path)
--

Load a MajoranaTermSum from a gzip-compressed binary file saved by `propagate` or
`expectation_value`. Always loads as float64 (the file format's precision).

Arguments:
    path: Path to the file written by the `filename` parameter.)";
  static constexpr const char* kMergeFromFileDoc = R"(merge_from_file($self, streamer)
--

Stream terms from a file and merge them into this sum one at a time,
accumulating coefficients for monomials already present. The file is
always f64; values are cast down if this sum is float32.

Arguments:
    streamer: A MajoranaTermStreamer opened with MajoranaTermStreamer.from_file().)";
  static constexpr const char* kStreamerFromFileDoc = R"(from_file(path)
--

Open a gzip-compressed binary file for lazy streaming.

Arguments:
    path: Path to a file written by `MajoranaTermSum.save()`.)";

  static MajoranaMonomial extract_term(PyObject* o) { return extract_majorana_monomial(o); }
  static const MajoranaMonomial& term_value(PyObject* o) { return majorana_monomial_value(o); }
  static py::Ref new_term_object(MajoranaMonomial m) { return new_majorana_monomial_object(std::move(m)); }
};

using MajoranaTermSumClass = TermSumClass<MajoranaSumSpec>;

/// The MajoranaTermSum type cell.
py::TypeCell& majorana_term_sum_type();
/// The MajoranaTermStreamer type cell.
py::TypeCell& majorana_term_streamer_type();

/// A new MajoranaTermSum object (never of a subclass) holding `value`.
inline py::Ref new_majorana_term_sum_object(MajoranaTermSum value) {
  return MajoranaTermSumClass::new_sum_object(std::move(value));
}

/// The value inside a MajoranaTermSum instance; TypeError
/// "'T' object cannot be converted to 'MajoranaTermSum'" for other objects. Take the instance's borrow
/// (py::borrow_flag<MajoranaTermSum>) around its use.
inline MajoranaTermSum& majorana_term_sum_value(PyObject* o) { return MajoranaTermSumClass::sum_value(o); }

}  // namespace velkor
