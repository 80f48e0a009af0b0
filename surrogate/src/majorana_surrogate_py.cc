/*
 * Instantiates the shared surrogate class template for Majorana terms and hands out its two Python
 * type cells. The spec struct is the template's sole argument: it supplies the term kind, the gate
 * generator and term sum types, the Python names and doc strings, and the access from a Python
 * object to its term sum. The two functions at the end forward to that one instantiation.
 */
#include "surrogate/src/majorana_surrogate_py.h"

#include "majorana/src/circuit_py.h"
#include "majorana/src/kind.h"
#include "majorana/src/termsum_py.h"
#include "surrogate/src/surrogate_class.h"

namespace velkor {

namespace {

struct MajoranaSurrogateSpec {
  using Kind = MajoranaKind;
  using GateKind = MajoranaGateGenerator;
  using Sum = MajoranaTermSum;

  static constexpr const char* kModelName = "MajoranaSurrogateModel";
  static constexpr const char* kModelDoc = "Compiled surrogate model for Majorana observables.";
  static constexpr const char* kEvaluateDoc =
      "Evaluate the expectation value. `params[i]` is the angle (radians) for parameter `i`.";
  static constexpr const char* kEvaluateBatchDoc = nullptr;
  static constexpr const char* kSaveDoc = nullptr;
  static constexpr const char* kLoadDoc = nullptr;
  static constexpr const char* kNParamsDoc = nullptr;
  static constexpr const char* kNTermsDoc = nullptr;
  static constexpr const char* kNMonomialsDoc = nullptr;
  static constexpr const char* kPropagatorName = "MajoranaSurrogatePropagator";
  static constexpr const char* kPropagatorDoc = "Back-propagates Majorana observables symbolically.";
  static constexpr const char* kBuildDoc = nullptr;

  // The result is a reference, not a copy, so it must not be used after the owner of the sum is
  // gone.
  static const Sum& sum_value(PyObject* o) { return majorana_term_sum_value(o); }
};

using Classes = SurrogateClasses<MajoranaSurrogateSpec>;

}  // namespace

py::TypeCell& majorana_surrogate_model_type() { return Classes::model_type(); }
py::TypeCell& majorana_surrogate_propagator_type() { return Classes::propagator_type(); }

}  // namespace velkor
