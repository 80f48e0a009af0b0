// Number formatting for reprs.
#pragma once

#include <string>

namespace velkor::py {

/// The shortest decimal that reads back to `v`, positional (no exponent), without a trailing ".0":
/// 1.0 -> "1", 0.1 -> "0.1", -0.0 -> "-0"; NaN -> "NaN", infinities -> "inf" / "-inf".
std::string format_float_plain(double v);

}  // namespace velkor::py
