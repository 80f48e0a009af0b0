// MajoranaTermSum and MajoranaTermStreamer: the generic term-sum classes instantiated for Majorana
// monomials.
#include "majorana/src/termsum_py.h"

namespace velkor {

py::TypeCell& majorana_term_sum_type() { return MajoranaTermSumClass::sum_type(); }
py::TypeCell& majorana_term_streamer_type() { return MajoranaTermSumClass::streamer_type(); }

}  // namespace velkor
