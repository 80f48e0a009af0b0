// What the term-sum classes of every kind share outside their template.
#include "module/termsum_class.h"

namespace velkor {

std::optional<PolicyCutoffs> truncation_policy_cutoffs(PyObject* policy) {
  try {
    return read_policy_cutoffs(policy);
  } catch (velkor::RuntimeError&) {
    return std::nullopt;  // being changed right now: asked as any other policy object
  }
}

}  // namespace velkor
