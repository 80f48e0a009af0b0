// PauliTermStreamer: a term-sum file read one record at a time (the class is shared with PauliTermSum).
#include "pauli/src/termsum_py.h"

namespace velkor {

py::TypeCell& pauli_term_streamer_type() { return PauliTermSumClass::streamer_type(); }

}  // namespace velkor
