// What the term-sum classes of every kind share outside their template.
#include "module/termsum_class.h"

#include <cstring>

namespace velkor {

std::string path_argument(PyObject* o) {
  std::string path = py::convert_arg("path", [&] { return py::to_string(o); });
  if (std::memchr(path.data(), '\0', path.size())) throw ValueError("embedded null byte");
  return path;
}

std::optional<PolicyCutoffs> truncation_policy_cutoffs(PyObject* policy) {
  try {
    return read_policy_cutoffs(policy);
  } catch (velkor::RuntimeError&) {
    return std::nullopt;  // being changed right now: asked as any other policy object
  }
}

}  // namespace velkor
