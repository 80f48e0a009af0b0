// PauliTermSum and PauliTermStreamer: the generic term-sum classes instantiated for Pauli strings.
#include "pauli/src/termsum_py.h"

namespace velkor {

py::TypeCell& pauli_term_sum_type() { return PauliTermSumClass::sum_type(); }
py::TypeCell& pauli_term_streamer_type() { return PauliTermSumClass::streamer_type(); }

}  // namespace velkor
